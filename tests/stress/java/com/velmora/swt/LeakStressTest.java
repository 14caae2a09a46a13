package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;

class LeakStressTest {
    private static final int FRAMES = 20;

    private int streamed;
    private int leftStarted;
    private long framesChecked;

    /**
     * One cycle on the channel: init and unInit, with a producer streaming every 100th
     * cycle and, 50 cycles later, one that leaves its frame started at unInit.
     */
    private void cycle(int channel, int index) throws Exception {
        CheckingView view = new CheckingView(channel);
        view.init();
        if (index % 100 == 0) {
            TestSupport.Output output = StressSupport.startProducer("stream", channel, FRAMES, 64, 64, 4).finish(60);
            assertEquals(0, output.exitCode, output.toString());
            assertEquals("stop", view.log().get(FRAMES + 1));
            streamed++;
        } else if (index % 100 == 50) {
            TestSupport.Child producer = StressSupport.startProducer("stream", channel, FRAMES, 64, 64, 4, "hold");
            producer.awaitStdout("holding", 60);
            java.util.Set<String> files = StressSupport.objectFiles(channel);
            assertEquals(5, files.size(), "the channel's objects, its frame segment and the producer's hold");
            view.unInit();
            assertFalse(StressSupport.holdsAny(files), "unInit left the channel or its frame open");
            producer.send("go");
            assertEquals(0, producer.finish(60).exitCode);
            leftStarted++;
        }
        if (index % 100 == 0 || index % 100 == 50) {
            assertEquals(0, view.badFrames.get(), view.firstFault);
            assertEquals(FRAMES + 1, view.goodFrames.get());
            framesChecked += view.goodFrames.get();
        }
        if (index % 100 != 50) {
            view.unInit();
        }
    }

    @Test
    void initUnInitCyclesWithAndWithoutStreamsLeaveNothingBehind() throws Exception {
        int cycles = StressSupport.count(1000, 10000);
        int channel = StressSupport.channel();
        // Classes, compiled code and the JVM's process reaper are in place before the baseline.
        for (int i = 0; i < 200; i++) {
            cycle(channel, i);
        }
        streamed = 0;
        leftStarted = 0;
        framesChecked = 0;
        StressSupport.Snapshot before = StressSupport.Snapshot.take();
        int heldBefore = StressSupport.heldObjects(List.of(channel));

        for (int i = 0; i < cycles; i++) {
            cycle(channel, i);
        }

        StressSupport.Snapshot after = before.settle(2, 20);
        int heldAfter = StressSupport.heldObjects(List.of(channel));
        StressSupport.figure("leaks: %d init/unInit cycles (%d streamed, %d ended by unInit with a started frame,"
                + " %d frames checked), %s, named objects %d→%d", cycles, streamed, leftStarted, framesChecked,
                after.change(before), heldBefore, heldAfter);
        after.assertFlat(before, 2);
        assertEquals(0, heldAfter, "named objects of the channel are still held");
        assertFalse(TestSupport.channelObjectsExist(channel), "the channel's objects can still be opened");
        // The heap is resident from the start (see CMakeLists.txt): what grows is native memory.
        assertTrue(after.rssMb - before.rssMb < 48, "resident memory grew by " + (after.rssMb - before.rssMb) + " MB");
    }
}
