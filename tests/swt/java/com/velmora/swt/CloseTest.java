package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.eclipse.swt.widgets.Shell;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Closing the window closes the widget's channel, whatever the stream is doing. */
@ExtendWith(SwtSupport.Windows.class)
class CloseTest {
    private static TestSupport.Output streamFrames(int channel, int frames) throws Exception {
        return SwtSupport.finish(SwtSupport.framecast(channel, "--pattern", "bars", "--size", "64x48",
                "--frames", Integer.toString(frames), "--fps", "0"), 60);
    }

    /** A new widget can take the channel over, and a stream reaches it. */
    private static void assertChannelFree(int channel) throws Exception {
        Framecaster next = SwtSupport.openView(64, 48);
        next.init(channel);
        TestSupport.Output output = streamFrames(channel, 3);
        assertEquals(0, output.exitCode, output.toString());
        assertEquals(3, next.getFramesReceived());
    }

    @Test
    void closingAWidgetThatNeverListenedDoesNothing() {
        Framecaster view = SwtSupport.openView(64, 48);
        view.getShell().close();
        assertTrue(view.isDisposed());
    }

    @ParameterizedTest(name = "after {0} frames")
    @ValueSource(ints = {0, 5})
    void closingReleasesTheChannel(int frames) throws Exception {
        Framecaster view = SwtSupport.openView(64, 48);
        int channel = TestSupport.channel();
        view.init(channel);
        if (frames > 0) {
            TestSupport.Output output = streamFrames(channel, frames);
            assertEquals(0, output.exitCode, output.toString());
            assertEquals(frames, view.getFramesReceived());
        }
        view.getShell().close();
        assertTrue(view.isDisposed());
        assertChannelFree(channel);
    }

    /** framecast learns at its next frame that the view has gone, and says so. */
    @Test
    void closingDuringAStreamEndsItCleanly() throws Exception {
        Framecaster view = SwtSupport.openView(320, 240);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Child producer = SwtSupport.framecast(channel, "--pattern", "moving", "--size", "320x240",
                "--seconds", "120", "--fps", "0");
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() >= 10, 60_000),
                "painted " + view.getFramesPainted());

        Shell shell = view.getShell();
        shell.close();
        assertTrue(shell.isDisposed());
        long received = view.getFramesReceived();
        TestSupport.Output output = SwtSupport.finish(producer, 30);
        assertEquals(1, output.exitCode, output.toString());
        assertTrue(output.stderr.contains("channel " + channel + " closed by the view"), output.toString());
        assertEquals(received, view.getFramesReceived(), "frames after the window closed");
        assertChannelFree(channel);
    }
}
