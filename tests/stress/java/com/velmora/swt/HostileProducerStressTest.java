package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.TreeMap;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;

class HostileProducerStressTest {
    /** Reads its whole buffer in every callback and records what it saw. */
    static final class ReadingView extends Framecaster {
        private final List<String> events = new ArrayList<>();
        private ByteBuffer frame;

        private static String contents(ByteBuffer buffer) {
            return " cap=" + buffer.capacity() + " crc=" + RecordingView.crc(buffer);
        }

        synchronized List<String> events() {
            return new ArrayList<>(events);
        }

        @Override
        protected synchronized void start(int arg1, int arg2, int arg3, ByteBuffer buffer) {
            frame = buffer;
            events.add("start " + arg1 + " " + arg2 + " " + arg3 + contents(buffer));
        }

        @Override
        protected synchronized void render() {
            events.add(frame == null ? "render nobuf" : "render" + contents(frame));
        }

        @Override
        protected synchronized void stop() {
            frame = null;
            events.add("stop");
        }
    }

    @Test
    void aHostileProducerChainCrashesNothingAndEveryCommandIsAcknowledged() throws Exception {
        long seed = Long.getLong("framecaster.stress.seed", System.nanoTime());
        System.out.println("seed " + seed);
        int producers = StressSupport.count(4, 20);
        int steps = StressSupport.count(400, 1000);
        Random random = new Random(seed);
        int channel = StressSupport.channel();
        ReadingView view = new ReadingView();
        view.init(channel);
        List<String> expected = new ArrayList<>();
        TreeMap<String, Long> totals = new TreeMap<>();
        TreeMap<String, Integer> endings = new TreeMap<>();
        // What the view holds when a producer takes over: no segment, nothing gone.
        String state = "0:0:0:0:0:0";
        try {
            for (int i = 0; i < producers; i++) {
                boolean last = i == producers - 1;
                long producerSeed = random.nextLong() & Long.MAX_VALUE;
                TestSupport.Output output = StressSupport.startProducer("hostile", channel, producerSeed, steps, state,
                        last ? "last" : "more").finish(300);
                String what = "producer " + i + " (seed " + producerSeed + ")";
                List<String> problems = output.lines().stream()
                        .filter(l -> l.startsWith("unacked") || l.startsWith("model")).collect(Collectors.toList());
                assertEquals(List.of(), problems, what + "\n" + output.stderr);
                boolean killed = output.stdout.endsWith("at end\n");
                assertEquals(killed ? 128 + 9 : 0, output.exitCode, what + "\n" + output);
                endings.merge(last ? "quit" : killed ? "killed" : StressSupport.after(output, "ending "), 1,
                        Integer::sum);
                if (last) {
                    assertEquals("channel closed by the view", StressSupport.after(output, "quit "), what);
                }
                output.lines().stream().filter(l -> l.startsWith("expect ")).map(l -> l.substring(7))
                        .forEach(expected::add);
                state = StressSupport.after(output, "state ");
                for (String field : StressSupport.after(output, "summary ").split(" ")) {
                    String[] pair = field.split("=");
                    totals.merge(pair[0], Long.parseLong(pair[1]), Long::sum);
                }
                // Each command was acknowledged, so each callback has returned by now.
                List<String> events = view.events();
                for (int e = 0; e < Math.max(expected.size(), events.size()); e++) {
                    String want = e < expected.size() ? expected.get(e) : "nothing";
                    String got = e < events.size() ? events.get(e) : "nothing";
                    assertEquals(want, got, what + ": callback " + e);
                }
            }
        } finally {
            view.unInit();
        }
        assertFalse(TestSupport.channelObjectsExist(channel));
        assertTrue(totals.get("started") > 0 && totals.get("refused") > 0, "the run never reached: " + totals);
        StressSupport.figure("hostile: seed %d, %d producers %s, %d commands all acknowledged %s, %d callbacks read"
                + " their whole buffer and matched the producers' model", seed, producers, endings,
                totals.get("commands"), totals, expected.size());
    }
}
