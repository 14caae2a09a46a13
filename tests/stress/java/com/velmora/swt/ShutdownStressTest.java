package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

class ShutdownStressTest {
    /** unInit's wait for the worker is 1 s; anything far beyond it would be a hang. */
    private static final long WAIT_BOUND_MS = 1000 + 4000;

    /** Runs the tasks at once, one thread each; gives their results in order. */
    private static <T> List<T> atOnce(List<Callable<T>> tasks) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(tasks.size());
        try {
            List<T> results = new ArrayList<>();
            for (Future<T> future : pool.invokeAll(tasks, 5, TimeUnit.MINUTES)) {
                results.add(future.get());
            }
            return results;
        } finally {
            pool.shutdownNow();
        }
    }

    /** unInit, with the moment it returned: no callback may begin after it. */
    private static final class UnInit {
        final long tookMs;
        final long returnedAt;

        UnInit(CheckingView view) {
            long began = System.nanoTime();
            view.unInit();
            returnedAt = System.nanoTime();
            tookMs = (returnedAt - began) / 1_000_000;
        }

        /** How long after unInit returned the view's last callback began, in µs; negative when before. */
        long lateMicros(CheckingView view) {
            return (view.lastCallbackStart - returnedAt) / 1000;
        }
    }

    /** Callbacks that began after their unInit returned, as "channel: µs" entries. */
    private static final class Late {
        private final List<String> cases = new ArrayList<>();

        synchronized void check(UnInit unInit, CheckingView view) {
            if (view.lastCallbackStart >= unInit.returnedAt) {
                cases.add("channel " + view.channel + ": " + unInit.lateMicros(view) + " µs");
            }
        }

        synchronized int count() {
            return cases.size();
        }

        synchronized void assertNone() {
            assertEquals(List.of(), cases, "callbacks began after unInit had returned");
        }
    }

    /** Waits until this process holds none of the files any more: the worker has released its record. */
    private static void awaitReleased(Set<String> files, CheckingView view, int seconds) throws InterruptedException {
        StressSupport.await(() -> !StressSupport.holdsAny(files), seconds,
                "the worker to release channel " + view.channel);
    }

    @Test
    void unInitDuringCallbacksBlockedForThreeSecondsReturnsAfterItsWait() throws Exception {
        StressSupport.Snapshot before = StressSupport.Snapshot.take();
        int copies = StressSupport.count(2, 8);
        List<String> kinds = new ArrayList<>();
        for (int i = 0; i < copies; i++) {
            kinds.addAll(List.of("start", "render", "stop"));
        }
        List<CheckingView> views = new ArrayList<>();
        List<TestSupport.Child> producers = new ArrayList<>();
        List<CheckingView.Stall> stalls = new ArrayList<>();
        for (String kind : kinds) {
            CheckingView view = new CheckingView(StressSupport.channel());
            stalls.add(view.stallNext(kind, 3000));
            view.init();
            views.add(view);
            producers.add(StressSupport.startProducer("stream", view.channel, 3, 64, 64, 4));
        }
        List<Set<String>> files = new ArrayList<>();
        for (int i = 0; i < views.size(); i++) {
            stalls.get(i).awaitEntered(30);
            files.add(StressSupport.objectFiles(views.get(i).channel));
        }
        long blockedAt = System.nanoTime();
        List<Callable<UnInit>> unInits = new ArrayList<>();
        views.forEach(view -> unInits.add(() -> new UnInit(view)));
        List<UnInit> results = atOnce(unInits);

        long minMs = Long.MAX_VALUE;
        long maxMs = 0;
        Late late = new Late();
        for (int i = 0; i < views.size(); i++) {
            String what = kinds.get(i) + " on channel " + views.get(i).channel;
            UnInit result = results.get(i);
            minMs = Math.min(minMs, result.tookMs);
            maxMs = Math.max(maxMs, result.tookMs);
            assertTrue(result.tookMs > 500 && result.tookMs < 2900, what + ": unInit took " + result.tookMs + " ms");
            // The blocked command is acknowledged after quit is back in the block, so it bears no
            // done mark: the producer finds the channel closed at that command.
            TestSupport.Output output = producers.get(i).finish(60);
            String expected = kinds.get(i).equals("stop") ? "3 result=acknowledged" : "0 result=channel closed by the view";
            assertEquals(expected, StressSupport.after(output, "renders="), what + "\n" + output);
            String blocked = kinds.get(i).equals("render") ? "renders=0" : kinds.get(i) + " channel closed by the view";
            assertTrue(output.stdout.contains(blocked), what + "\n" + output);
            awaitReleased(files.get(i), views.get(i), 30);
            late.check(result, views.get(i));
            assertEquals(0, views.get(i).badFrames.get(), views.get(i).firstFault);
            assertFalse(TestSupport.channelObjectsExist(views.get(i).channel), what + ": the channel is still open");
        }
        long releasedMs = StressSupport.millisSince(blockedAt);
        StressSupport.Snapshot after = before.settle(2, 20);
        StressSupport.figure("shutdown: unInit of %d views at once, each blocked 3 s in start, render or stop:"
                + " unInit took %d–%d ms, every blocked command acknowledged, all channels released by their"
                + " workers %.1f s after unInit began, %d callbacks began after unInit returned, %s", views.size(),
                minMs, maxMs, releasedMs / 1000.0, late.count(), after.change(before));
        after.assertFlat(before, 2);
        late.assertNone();
    }

    /** How often one lane sets its race up again when its producer never put render over quit. */
    private static final int RACE_ATTEMPTS = 5;

    /**
     * One lane of the quit race: a producer that puts render back whenever the block reads quit.
     * Gives {unInit ms, replacements, ms from unInit's return to the channel's release, attempts}.
     */
    private static long[] replaceQuitLane(boolean stopAtOnce, Late late) throws Exception {
        for (int attempt = 1;; attempt++) {
            CheckingView view = new CheckingView(StressSupport.channel());
            view.init();
            Set<String> files = StressSupport.objectFiles(view.channel);
            TestSupport.Child producer = StressSupport.startProducer("replace-quit", view.channel);
            StressSupport.await(() -> view.callbacks.get() >= 200, 60, "renders from the producer");
            UnInit unInit = new UnInit(view);
            String what = (stopAtOnce ? "stopped" : "going on") + " producer, channel " + view.channel;
            assertTrue(unInit.tookMs < WAIT_BOUND_MS, what + ": unInit took " + unInit.tookMs + " ms");
            // Whether or not unInit gave up, the view no longer names a record.
            FramecasterException second = assertThrows(FramecasterException.class, view::unInit, what);
            assertEquals("framecaster==NULL (error_code=0)", second.getDetail());
            if (stopAtOnce) {
                producer.send("stop");
            }
            // A worker that unInit gave up on ends at once, producer signalling or not; 30 s is only a bound.
            awaitReleased(files, view, 30);
            long releasedMs = (System.nanoTime() - unInit.returnedAt) / 1_000_000;
            if (!stopAtOnce) {
                producer.send("stop");
            }
            TestSupport.Output output = producer.finish(30);
            assertEquals(0, output.exitCode, output.toString());
            long replacedQuit = Long.parseLong(StressSupport.after(output, "acks=").replaceAll(".*replaced=", ""));
            late.check(unInit, view);
            assertFalse(TestSupport.channelObjectsExist(view.channel), what + ": the channel is still open");
            if (replacedQuit > 0 || attempt == RACE_ATTEMPTS) {
                return new long[] {unInit.tookMs, replacedQuit, releasedMs, attempt};
            }
        }
    }

    @Test
    void aProducerThatPutsRenderBackOverQuitCannotHoldUnInit() throws Exception {
        StressSupport.Snapshot before = StressSupport.Snapshot.take();
        int rounds = StressSupport.count(2, 10);
        long maxMs = 0;
        long maxReleasedMs = 0;
        long replaced = 0;
        int raced = 0;
        int abandoned = 0;
        int attempts = 0;
        Late late = new Late();
        for (int round = 0; round < rounds; round++) {
            // Half the producers go on after unInit, half stop the moment it returns.
            List<Callable<long[]>> lanes = new ArrayList<>();
            for (int lane = 0; lane < 4; lane++) {
                boolean stopAtOnce = lane % 2 == 1;
                lanes.add(() -> replaceQuitLane(stopAtOnce, late));
            }
            for (long[] result : atOnce(lanes)) {
                maxMs = Math.max(maxMs, result[0]);
                replaced += result[1];
                raced += result[1] > 0 ? 1 : 0;
                maxReleasedMs = Math.max(maxReleasedMs, result[2]);
                abandoned += result[0] >= 900 ? 1 : 0;
                attempts += (int) result[3];
            }
        }
        StressSupport.Snapshot after = before.settle(2, 20);
        StressSupport.figure("shutdown: %d producers putting render back over quit (%d of them raced, %d replacements,"
                + " %d set-ups): unInit took at most %d ms (%d gave up waiting), every channel released at most %d ms"
                + " after unInit returned, %d callbacks began after unInit returned, %s", rounds * 4, raced, replaced,
                attempts, maxMs, abandoned, maxReleasedMs, late.count(), after.change(before));
        after.assertFlat(before, 2);
        late.assertNone();
        assumeTrue(raced > 0, "in " + attempts + " set-ups no producer put render back over quit: the race never"
                + " happened");
    }

    @Test
    void unInitAtRandomPointsOfStreams() throws Exception {
        int iterations = StressSupport.count(100, 1000);
        long seed = Long.getLong("framecaster.stress.seed", System.nanoTime());
        System.out.println("seed " + seed);
        int lanes = 4;
        int[] channels = new int[lanes];
        for (int lane = 0; lane < lanes; lane++) {
            channels[lane] = StressSupport.channel();
        }
        int[] counts = new int[4]; // before any callback, during the stream, gave up waiting, frames checked
        Late late = new Late();
        // One round of lanes first, so that the baseline holds this many child processes' traces.
        runLanes(channels, lanes, new Random(seed), new int[4], late);
        StressSupport.Snapshot before = StressSupport.Snapshot.take();
        Random random = new Random(seed + 1);
        for (int done = 0; done < iterations; done += lanes) {
            runLanes(channels, Math.min(lanes, iterations - done), random, counts, late);
        }
        StressSupport.Snapshot after = before.settle(2, 20);
        List<Integer> all = new ArrayList<>();
        for (int channel : channels) {
            all.add(channel);
        }
        int held = StressSupport.heldObjects(all);
        StressSupport.figure("shutdown: %d unInits at random points of streams (seed %d; %d before any callback, %d"
                + " mid-stream, %d while a callback blocked 1.2 s), %d frames checked, %d callbacks began after"
                + " unInit returned, %s, named objects held %d", iterations, seed, counts[0], counts[1], counts[2],
                counts[3], late.count(), after.change(before), held);
        after.assertFlat(before, 2);
        assertEquals(0, held);
        late.assertNone();
    }

    private static void runLanes(int[] channels, int lanes, Random random, int[] counts, Late late)
            throws Exception {
        List<Callable<int[]>> tasks = new ArrayList<>();
        for (int lane = 0; lane < lanes; lane++) {
            int channel = channels[lane];
            int delayMs = random.nextInt(30);
            int mode = random.nextInt(100);
            long viewSeed = random.nextLong();
            tasks.add(() -> unInitAtRandom(channel, delayMs, mode, new Random(viewSeed), late));
        }
        for (int[] result : atOnce(tasks)) {
            for (int i = 0; i < counts.length; i++) {
                counts[i] += result[i];
            }
        }
    }

    /** mode < 5: the third render blocks 1.2 s; < 25: renders take up to 1 ms; otherwise as fast as they come. */
    private static int[] unInitAtRandom(int channel, int delayMs, int mode, Random random, Late late)
            throws Exception {
        CheckingView view = new CheckingView(channel) {
            private int renders;

            @Override
            protected void during(String kind) {
                if (!kind.equals("render")) {
                    return;
                }
                renders++;
                long pauseMs = mode < 5 && renders == 3 ? 1200 : mode < 25 ? random.nextInt(2) : 0;
                try {
                    Thread.sleep(pauseMs);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        };
        view.init();
        Set<String> files = StressSupport.objectFiles(channel);
        TestSupport.Child producer = StressSupport.startProducer("stream", channel, 1_000_000_000, 64, 64, 4,
                "timeout=200");
        Thread.sleep(delayMs);
        int callbacksBefore = view.callbacks.get();
        UnInit unInit = new UnInit(view);
        String what = "channel " + channel + " after " + delayMs + " ms, mode " + mode;
        assertTrue(unInit.tookMs < WAIT_BOUND_MS, what + ": unInit took " + unInit.tookMs + " ms");
        producer.finish(30);
        awaitReleased(files, view, 30);
        late.check(unInit, view);
        assertEquals(0, view.badFrames.get(), view.firstFault);
        boolean gaveUp = unInit.tookMs >= 900;
        return new int[] {callbacksBefore == 0 ? 1 : 0, callbacksBefore > 0 && !gaveUp ? 1 : 0, gaveUp ? 1 : 0,
            view.goodFrames.get()};
    }
}
