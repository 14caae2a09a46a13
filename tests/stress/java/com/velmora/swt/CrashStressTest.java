package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.Test;

class CrashStressTest {
    private static final int KILLED = 128 + 9;
    private static final int FRAMES = 50;

    /** A new producer streams FRAMES checked frames; gives the callbacks the view saw meanwhile. */
    private static List<String> recover(CheckingView view) throws Exception {
        int from = view.log().size();
        TestSupport.Output output = StressSupport.startProducer("stream", view.channel, FRAMES, 64, 64, 4).finish(60);
        assertEquals(0, output.exitCode, output.toString());
        assertEquals("50 result=acknowledged", StressSupport.after(output, "renders="));
        List<String> log = view.log();
        return log.subList(from, log.size());
    }

    private static List<String> stream() {
        List<String> events = new ArrayList<>();
        events.add("start ok");
        events.addAll(Collections.nCopies(FRAMES, "render ok"));
        events.add("stop");
        return events;
    }

    @Test
    void aProducerKilledAtAnyStepOfTheHandshakeLeavesTheViewWorking() throws Exception {
        int rounds = StressSupport.count(1, 10);
        CheckingView view = new CheckingView(StressSupport.channel());
        view.init();
        int kills = 0;
        try {
            for (int round = 0; round < rounds; round++) {
                for (String command : List.of("start", "render", "stop")) {
                    for (String point : List.of("before-signal", "in-callback", "before-ack")) {
                        String step = command + " " + point + ": ";
                        int from = view.log().size();
                        CheckingView.Stall stall = point.equals("in-callback") ? view.stallNext(command, 60000) : null;
                        TestSupport.Child producer = StressSupport.startProducer("crash", view.channel, command, point);
                        if (stall != null) {
                            // The view reads the frame only after its producer is gone.
                            stall.awaitEntered(30);
                            producer.process.destroyForcibly();
                            assertEquals(KILLED, producer.finish(30).exitCode);
                            stall.release();
                        } else {
                            TestSupport.Output output = producer.finish(30);
                            assertEquals(KILLED, output.exitCode, step + output);
                            assertTrue(output.stdout.endsWith("at " + point + "\n"), step + output);
                        }
                        kills++;
                        if (!point.equals("before-signal")) {
                            // The command was delivered: its acknowledgement still comes.
                            TestSupport.Output ack = StressSupport.startProducer("await-ack", view.channel, 10000)
                                    .finish(30);
                            assertEquals("ack\n", ack.stdout, step + ack);
                        }
                        List<String> log = view.log();
                        List<String> crashed = new ArrayList<>(log.subList(from, log.size()));
                        List<String> expected = new ArrayList<>();
                        if (!command.equals("start")) {
                            expected.add("start ok");
                        }
                        if (!point.equals("before-signal")) {
                            expected.add(command.equals("stop") ? "stop" : command + " ok");
                        }
                        // Killed straight after signalling start, the producer may take its
                        // segment's name along before the view opens it: then no start.
                        if (command.equals("start") && point.equals("before-ack") && crashed.isEmpty()) {
                            expected.clear();
                        }
                        assertEquals(expected, crashed, step + "callbacks of the killed producer");

                        List<String> recovered = new ArrayList<>(stream());
                        // A frame the view still maps is released by the new producer's stop.
                        if (!crashed.isEmpty() && !crashed.get(crashed.size() - 1).equals("stop")) {
                            recovered.add(0, "stop");
                        }
                        assertEquals(recovered, recover(view), step + "callbacks of the next producer");
                        assertEquals(0, view.badFrames.get(), view.firstFault);
                    }
                }
            }
        } finally {
            view.unInit();
        }
        assertFalse(TestSupport.channelObjectsExist(view.channel));
        StressSupport.figure("crashes: producer SIGKILLed %d times (start, render, stop × before signalling,"
                + " in the callback, before reading the ack), the view carried on: %d frames checked, %d bad",
                kills, view.goodFrames.get(), view.badFrames.get());
    }

    @Test
    void aJvmKilledWhileItHoldsTheChannelLeavesNothingThatBlocksIt() throws Exception {
        int rounds = StressSupport.count(1, 5);
        int channel = StressSupport.channel();
        int kills = 0;
        int held = 0;
        for (int round = 0; round < rounds; round++) {
            for (String state : List.of("idle", "streaming", "blocked in render", "frame mapped")) {
                TestSupport.Child jvm = TestSupport.startJvm(TestSupport.classPath(), "com.velmora.swt.StressViewHost",
                        Integer.toString(channel), state.equals("blocked in render") ? "render" : "none");
                jvm.awaitStdout("ready", 60);
                TestSupport.Child producer = null;
                if (state.equals("streaming") || state.equals("blocked in render")) {
                    producer = StressSupport.startProducer("stream", channel, 1_000_000_000, 64, 64, 4, "timeout=2000");
                    jvm.awaitStdout("in render", 60);
                } else if (state.equals("frame mapped")) {
                    producer = StressSupport.startProducer("stream", channel, 1, 64, 64, 4, "hold");
                    producer.awaitStdout("holding", 60);
                }
                jvm.process.destroyForcibly();
                assertEquals(KILLED, jvm.finish(30).exitCode, state);
                kills++;
                if (producer != null) {
                    // Without its view a streaming producer times out; a holding one lets go when told.
                    if (state.equals("frame mapped")) {
                        producer.send("go");
                    }
                    producer.finish(30);
                }
                held += StressSupport.heldObjects(List.of(channel));
                assertEquals(0, held, state + ": objects of the channel are still held");

                CheckingView view = new CheckingView(channel);
                view.init();
                try {
                    assertEquals(stream(), recover(view), state);
                } finally {
                    view.unInit();
                }
                assertEquals(0, view.badFrames.get(), view.firstFault);
            }
        }
        assertFalse(TestSupport.channelObjectsExist(channel));
        StressSupport.figure("crashes: JVM SIGKILLed %d times holding its channel (idle, streaming, blocked in render,"
                + " frame mapped): %d named objects held afterwards, the channel re-inited at once and streamed"
                + " every time", kills, held);
    }
}
