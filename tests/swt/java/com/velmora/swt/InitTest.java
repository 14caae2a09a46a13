package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.File;
import java.util.List;

import org.eclipse.swt.SWT;
import org.eclipse.swt.SWTException;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/** A widget listens on one channel once; the library's path may be relative. */
class InitTest {
    @AfterEach
    void closeWindows() {
        SwtSupport.closeWindows();
    }

    @AfterAll
    static void disposeDisplay() {
        SwtSupport.disposeAll();
    }

    private static void assertStreams(Framecaster view, int channel, int frames) throws Exception {
        long before = view.getFramesReceived();
        TestSupport.Output output = SwtSupport.finish(SwtSupport.framecast(channel, "--pattern", "bars", "--size",
                "64x48", "--frames", Integer.toString(frames), "--fps", "0"), 60);
        assertEquals(0, output.exitCode, output.toString());
        assertEquals(before + frames, view.getFramesReceived());
    }

    /** The refused init takes no channel; the first one keeps working and is released by dispose. */
    @Test
    void aSecondInitIsRefused() throws Exception {
        Framecaster view = SwtSupport.openView(64, 48);
        int first = TestSupport.channel();
        int second = TestSupport.channel();
        view.init(first);
        assertThrows(IllegalStateException.class, () -> view.init(second));
        assertThrows(IllegalStateException.class, () -> view.init(first));
        assertFalse(TestSupport.channelObjectsExist(second), "the refused channel was opened");
        assertStreams(view, first, 3);

        view.getShell().close();
        Framecaster next = SwtSupport.openView(64, 48);
        next.init(first);
        assertStreams(next, first, 2);
    }

    @Test
    void initOnADisposedWidgetIsRefused() throws Exception {
        Framecaster view = SwtSupport.openView(64, 48);
        view.getShell().close();
        int channel = TestSupport.channel();
        SWTException refused = assertThrows(SWTException.class, () -> view.init(channel));
        assertEquals(SWT.ERROR_WIDGET_DISPOSED, refused.code);
        assertFalse(TestSupport.channelObjectsExist(channel), "a disposed widget opened its channel");
    }

    /** framecaster.library relative to the working directory, in a JVM of its own. */
    @Test
    void aRelativeLibraryPathLoads() throws Exception {
        File library = new File(System.getProperty("framecaster.library"));
        File directory = library.getParentFile();
        String relative = directory.getName() + File.separator + library.getName();
        ProcessBuilder builder = new ProcessBuilder(List.of(
                System.getProperty("java.home") + "/bin/java", "-Dframecaster.library=" + relative,
                "-cp", System.getProperty("java.class.path"), LoadLibraryMain.class.getName()));
        builder.directory(directory.getParentFile());
        TestSupport.Output output = new TestSupport.Child(builder).finish(60);
        assertEquals(0, output.exitCode, output.toString());
        assertEquals("library loaded\n", output.stdout, output.toString());
    }
}
