package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.List;
import org.junit.jupiter.api.Test;

class BindingTest {
    static final String NO_RECORD = "Can't get the Framecaster structure attached to this object";

    @Test
    void initBindsARecordAndUnInitReleasesIt() throws Exception {
        RecordingView view = new RecordingView();
        int channel = TestSupport.channel();
        view.init(channel);
        assertNotEquals(0L, view.address());
        assertTrue(TestSupport.channelObjectsExist(channel));
        view.unInit();
        assertFalse(TestSupport.channelObjectsExist(channel), "unInit left channel objects behind");
    }

    @Test
    void unInitWithoutARecordRaisesWithCodeZero() {
        FramecasterException e = assertThrows(FramecasterException.class, () -> new RecordingView().unInit());
        assertEquals(NO_RECORD, e.getMessage());
        assertEquals("framecaster==NULL (error_code=0)", e.getDetail());
    }

    @Test
    void aSecondUnInitRaisesInsteadOfReleasingTheRecordAgain() throws Exception {
        int channel = TestSupport.channel();
        RecordingView first = new RecordingView();
        first.init(channel);
        // A view whose init failed on the channel, and one whose init succeeded.
        RecordingView failed = new RecordingView();
        assertThrows(FramecasterException.class, () -> failed.init(channel));
        for (RecordingView view : List.of(failed, first)) {
            view.unInit();
            assertEquals(0L, view.address());
            FramecasterException e = assertThrows(FramecasterException.class, view::unInit);
            assertEquals(NO_RECORD, e.getMessage());
            assertEquals("framecaster==NULL (error_code=0)", e.getDetail());
        }
        assertFalse(TestSupport.channelObjectsExist(channel));
    }

    @Test
    void unInitFindsTheRecordThroughTheStoredLong() throws Exception {
        RecordingView owner = new RecordingView();
        int channel = TestSupport.channel();
        owner.init(channel);
        RecordingView other = new RecordingView();
        other.init(TestSupport.channel());
        assertNotEquals(owner.address(), other.address());

        // Handing the long to another object hands it the record.
        RecordingView stranger = new RecordingView();
        stranger.setCMemoryStructure(owner.address());
        stranger.unInit();
        assertFalse(TestSupport.channelObjectsExist(channel));
        other.unInit();
    }

    @Test
    void aSetterThatThrowsLeavesNoChannelAndAnEmptyRecordForUnInit() throws Exception {
        class ThrowingSetter extends RecordingView {
            @Override
            protected void setCMemoryStructure(long address) {
                super.setCMemoryStructure(address);
                throw new IllegalStateException("setter throws on purpose");
            }
        }
        ThrowingSetter view = new ThrowingSetter();
        int channel = TestSupport.channel();
        IllegalStateException e = assertThrows(IllegalStateException.class, () -> view.init(channel));
        assertEquals("setter throws on purpose", e.getMessage());
        assertFalse(TestSupport.channelObjectsExist(channel));
        assertNotEquals(0L, view.address());
        // unInit clears the stored long through the same setter, whose exception it leaves pending.
        e = assertThrows(IllegalStateException.class, view::unInit);
        assertEquals("setter throws on purpose", e.getMessage());
        assertEquals(0L, view.address());

        RecordingView next = new RecordingView();
        next.init(channel);
        next.unInit();
    }

    @Test
    void aMissingExceptionClassWritesTheLineAndTheJvmErrorReachesTheCaller() throws Exception {
        String classPath = TestSupport.jar("framecaster.testsJar") + File.pathSeparator
                + TestSupport.jar("framecaster.noExceptionJar");
        TestSupport.Output output = TestSupport.startJvm(classPath, "com.velmora.swt.ViewHost", "uninit-fresh")
                .finish(60);
        TestSupport.assertNoJniComplaints(output);
        assertTrue(output.stderr.contains("Framecaster: failed to throw exception " + NO_RECORD
                + ": framecaster==NULL (error_code=0)\n"), output.toString());
        assertTrue(output.stdout.contains("thrown java.lang.NoClassDefFoundError: com/velmora/swt/FramecasterException"),
                output.toString());
    }

    @Test
    void aViewWithoutTheSetterGetsTheJvmErrorAndLeavesTheChannelFree() throws Exception {
        int channel = TestSupport.channel();
        String classPath = TestSupport.jar("framecaster.testsJar") + File.pathSeparator
                + TestSupport.jar("framecaster.noSetterJar");
        TestSupport.Output output = TestSupport.startJvm(classPath, "com.velmora.swt.ViewHost", "init-twice",
                Integer.toString(channel)).finish(60);
        TestSupport.assertNoJniComplaints(output);
        // Twice the same error, not the 183 of a channel still taken by the first attempt.
        assertEquals(2, output.lines().stream().filter(l -> l.equals("thrown java.lang.NoSuchMethodError")).count(),
                output.toString());
        assertFalse(TestSupport.channelObjectsExist(channel));
        assertSame(0, output.exitCode);
    }
}
