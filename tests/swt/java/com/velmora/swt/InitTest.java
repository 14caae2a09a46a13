package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.List;

import org.eclipse.swt.SWT;
import org.eclipse.swt.SWTException;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/** A widget listens on one channel once; the library's path may be relative. */
@ExtendWith(SwtSupport.Windows.class)
class InitTest {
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

    /**
     * A refused init frees what it made: over a million refusals resident memory stays flat.
     * A record kept for each would be 120 MB on x86-64.
     */
    @Test
    void aMillionRefusedInitsLeaveResidentMemoryFlat() throws Exception {
        int refusals = 1_000_000;
        ProcessBuilder builder = new ProcessBuilder(List.of(
                System.getProperty("java.home") + "/bin/java", "-Xcheck:jni", "-Xms64m", "-Xmx64m",
                "-XX:+AlwaysPreTouch", "-Dorg.eclipse.swt.internal.SessionManagerDBus.disable=true",
                "-Dframecaster.library=" + System.getProperty("framecaster.library"),
                "-cp", System.getProperty("java.class.path"), RefusedInitsMain.class.getName(),
                Integer.toString(TestSupport.channel()), Integer.toString(refusals)));
        TestSupport.Output output = new TestSupport.Child(builder).finish(240);
        assertEquals(0, output.exitCode, output.toString());
        assertFalse(output.toString().contains("WARNING in native method"), output.toString());
        // -Xcheck:jni also reports the signal handlers that GTK changed: take the result line.
        String result = output.lines().stream().filter(line -> line.startsWith("refusals "))
                .findFirst().orElseThrow(() -> new AssertionError(output.toString()));
        String[] words = result.split(" ");
        assertEquals(Integer.toString(refusals), words[1], output.toString());
        long grownKb = Long.parseLong(words[4]) - Long.parseLong(words[3]);
        System.out.println("FIGURE refused inits: " + refusals + " refusals, resident memory "
                + words[3] + " kB -> " + words[4] + " kB");
        assertTrue(grownKb < 16 * 1024, "resident memory grew by " + grownKb + " kB");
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

    /**
     * A library that does not load names the property that points at it, whichever way it was
     * looked for, and keeps the JVM's own error as the cause.
     */
    @Test
    void aLibraryThatDoesNotLoadNamesTheProperty() throws Exception {
        String missing = new File(System.getProperty("java.io.tmpdir"), "no-such-dir/libFramecaster.so").getPath();
        // A library path with SWT's libraries only, as a user's that lacks ours.
        java.nio.file.Path swtOnly = java.nio.file.Files.createTempDirectory("swt-only");
        try (java.nio.file.DirectoryStream<java.nio.file.Path> jni =
                java.nio.file.Files.newDirectoryStream(java.nio.file.Path.of("/usr/lib/jni"), "libswt-*")) {
            for (java.nio.file.Path library : jni) {
                java.nio.file.Files.createSymbolicLink(swtOnly.resolve(library.getFileName()), library);
            }
        }
        List<List<String>> ways = List.of(
                List.of("-Dframecaster.library=" + missing),
                List.of("-Djava.library.path=" + swtOnly));
        for (List<String> way : ways) {
            List<String> command = new java.util.ArrayList<>();
            command.add(System.getProperty("java.home") + "/bin/java");
            command.addAll(way);
            command.addAll(List.of("-cp", System.getProperty("java.class.path"), LoadLibraryMain.class.getName()));
            TestSupport.Output output = new TestSupport.Child(new ProcessBuilder(command)).finish(60);
            assertEquals(1, output.exitCode, output.toString());
            String first = output.stderr.lines().filter(line -> line.contains("UnsatisfiedLinkError")).findFirst()
                    .orElseThrow(() -> new AssertionError(output.toString()));
            assertTrue(first.contains("-Dframecaster.library="), way + ": " + first);
            assertTrue(output.stderr.contains("Caused by: java.lang.UnsatisfiedLinkError"), output.toString());
        }
        try (java.util.stream.Stream<java.nio.file.Path> links = java.nio.file.Files.list(swtOnly)) {
            for (java.nio.file.Path link : (Iterable<java.nio.file.Path>) links::iterator) {
                java.nio.file.Files.delete(link);
            }
        }
        java.nio.file.Files.delete(swtOnly);
    }
}
