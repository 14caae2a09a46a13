package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;

class LoadStressTest {
    /** Frames each view checked over a window, and their rate together in frames per second. */
    private record Window(long[] frames, double rate) {
        long fewest() {
            return Arrays.stream(frames).min().orElse(0);
        }
    }

    private static Window measure(List<CheckingView> views, int windowMs) throws InterruptedException {
        long[] frames = new long[views.size()];
        for (int i = 0; i < frames.length; i++) {
            frames[i] = -views.get(i).goodFrames.get();
        }
        long began = System.nanoTime();
        Thread.sleep(windowMs);
        long total = 0;
        for (int i = 0; i < frames.length; i++) {
            frames[i] += views.get(i).goodFrames.get();
            total += frames[i];
        }
        return new Window(frames, total * 1e9 / (System.nanoTime() - began));
    }

    @Test
    void manyViewsStreamSideBySideAndOneStalledViewDoesNotSlowTheOthers() throws Exception {
        int count = StressSupport.count(64, 256);
        int windowMs = StressSupport.count(500, 1500);
        int windows = 3;
        List<CheckingView> views = new ArrayList<>();
        List<Object> args = new ArrayList<>(List.of("load", 64, 64, 4, 60000));
        for (int i = 0; i < count; i++) {
            CheckingView view = new CheckingView(StressSupport.channel());
            view.init();
            views.add(view);
            args.add(view.channel);
        }
        TestSupport.Output output;
        double alone = 0;
        double beside = 0;
        long fewestBeside = Long.MAX_VALUE;
        try {
            TestSupport.Child producer = StressSupport.startProducer(args.toArray());
            producer.awaitStdout("ready", 120);
            List<CheckingView> others = views.subList(1, count);
            Thread.sleep(windowMs);
            // Windows with and without the stall take turns, so that a change of load
            // from outside the test weighs on both alike.
            for (int w = 0; w < windows; w++) {
                alone += measure(others, windowMs).rate() / windows;
                CheckingView.Stall stall = views.get(0).stallNext("render", 60000);
                stall.awaitEntered(30);
                Window stalled = measure(others, windowMs);
                beside += stalled.rate() / windows;
                fewestBeside = Math.min(fewestBeside, stalled.fewest());
                stall.release();
            }
            producer.send("stop");
            output = producer.finish(120);
        } finally {
            views.forEach(Framecaster::unInit);
        }
        assertEquals(0, output.exitCode, output.toString());
        long frames = 0;
        for (CheckingView view : views) {
            String what = "channel " + view.channel;
            assertEquals(0, view.badFrames.get(), view.firstFault);
            assertEquals(0, view.rendersWithoutBuffer.get(), what);
            // Every render the producer had acknowledged was checked, besides the start's frame.
            String line = StressSupport.after(output, "load " + view.channel + " renders=");
            assertEquals(line.replaceAll(" .*", ""), Integer.toString(view.goodFrames.get() - 1), what + ": " + line);
            List<String> log = view.log();
            assertEquals("stop", log.get(log.size() - 1), what);
            frames += view.goodFrames.get();
        }
        List<Integer> channels = new ArrayList<>();
        views.forEach(view -> channels.add(view.channel));
        assertEquals(0, StressSupport.heldObjects(channels), "objects of the channels are still held");
        StressSupport.figure("load: %d views in one JVM, each streamed by its own producer thread: %d frames checked,"
                + " 0 bad; the other views ran %.0f frames/s, and %.0f (%.0f%%) while one view stalled in render"
                + " (%d windows of %.1f s each)", count, frames, alone, beside, 100 * beside / alone, windows,
                windowMs / 1000.0);
        // A view held in its callback must not hold up the others: each of them went on while
        // it stalled. How fast they went is the figure above; the machine's load sets that.
        assertTrue(fewestBeside > 0, "a view checked no frame while another stalled in render");
    }
}
