package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * framecastsink in real gst-launch-1.0 pipelines, streaming into a view in this JVM. Every
 * frame the view receives is checked against the bytes the same GStreamer source writes to
 * a file (videotestsrc gives the same bytes on every run).
 */
class FramecastSinkTest {
    private static Path workDir;

    @BeforeAll
    static void makeWorkDir() throws IOException {
        workDir = Files.createTempDirectory("framecastsink-test");
    }

    @AfterAll
    static void removeWorkDir() throws IOException {
        try (var files = Files.list(workDir)) {
            for (Path file : files.toList()) {
                Files.delete(file);
            }
        }
        Files.delete(workDir);
    }

    /** Starts gst-launch-1.0 with the build's plugin and a registry of this test class's own. */
    private static TestSupport.Child launch(String pipeline) throws IOException {
        List<String> command = new ArrayList<>(List.of("env",
                "GST_PLUGIN_PATH=" + System.getProperty("framecaster.gstPluginPath"),
                "GST_REGISTRY=" + workDir.resolve("registry.bin"),
                "GST_DEBUG=framecastsink:5", "GST_DEBUG_NO_COLOR=1",
                System.getProperty("framecaster.gstLaunch")));
        command.addAll(Arrays.asList(pipeline.trim().split("\\s+")));
        return new TestSupport.Child(command);
    }

    private static TestSupport.Output run(String pipeline) throws IOException, InterruptedException {
        return launch(pipeline).finish(120);
    }

    /** The log entries of the frames that {@code source} produces, each {@code frameBytes} long. */
    private static List<String> framesOf(String source, int frameBytes) throws IOException, InterruptedException {
        Path file = Files.createTempFile(workDir, "frames", ".raw");
        TestSupport.Output output = run(source + " ! filesink location=" + file);
        assertEquals(0, output.exitCode, output.toString());
        return framesOf(Files.readAllBytes(file), frameBytes);
    }

    private static List<String> framesOf(byte[] bytes, int frameBytes) {
        assertEquals(0, bytes.length % frameBytes, "not whole frames of " + frameBytes + " bytes");
        List<String> frames = new ArrayList<>();
        for (int offset = 0; offset < bytes.length; offset += frameBytes) {
            frames.add(FrameLogView.frameEntry(ByteBuffer.wrap(bytes, offset, frameBytes).slice()));
        }
        return frames;
    }

    /** The log of a view that receives {@code frames} of one stream of width x height. */
    private static List<String> stream(int width, int height, List<String> frames) {
        List<String> log = new ArrayList<>();
        log.add("start " + width + "x" + height + "x4 capacity=" + width * height * 4);
        log.addAll(frames);
        log.add("stop");
        return log;
    }

    private static String sink(int channel) {
        return "framecastsink channel=" + channel;
    }

    /** Starts a pipeline that streams a moving ball into {@code channel} until it is stopped. */
    private static TestSupport.Child launchEndless(int channel) throws IOException {
        return launch("videotestsrc pattern=ball ! video/x-raw,format=BGRA,width=32,height=32 ! " + sink(channel)
                + " sync=false");
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        // The pipeline of the README and docs/gstreamer.md, with the base sink's default sync.
        "videotestsrc num-buffers=30 ! video/x-raw,format=BGRA,width=64,height=48 | 64 | 48 | ",
        // A moving pattern, BGRx, an odd width.
        "videotestsrc num-buffers=40 pattern=ball ! video/x-raw,format=BGRx,width=33,height=17 | 33 | 17 | sync=false",
    })
    void everyFrameArrivesExactAndInOrderAndEosStops(String source, int width, int height, String options)
            throws Exception {
        List<String> frames = framesOf(source, width * height * 4);
        int channel = TestSupport.channel();
        FrameLogView view = new FrameLogView();
        view.init(channel);
        try {
            TestSupport.Output output = run(source + " ! " + sink(channel) + " " + (options == null ? "" : options));
            assertEquals(0, output.exitCode, output.toString());
            assertEquals(stream(width, height, frames), view.log(), output.toString());
        } finally {
            view.unInit();
        }
    }

    @ParameterizedTest(name = "{0}x{1}, rows {2} bytes apart from byte {3}")
    @CsvSource({"33, 17, 160, 0", "33, 17, 136, 100", "1, 5, 64, 4"})
    void paddedRowsReachTheViewPacked(int width, int height, int stride, int offset) throws Exception {
        Path packed = Files.createTempFile(workDir, "packed", ".raw");
        int channel = TestSupport.channel();
        FrameLogView view = new FrameLogView();
        view.init(channel);
        try {
            TestSupport.Output output = new TestSupport.Child(List.of("env",
                    "GST_PLUGIN_PATH=" + System.getProperty("framecaster.gstPluginPath"),
                    "GST_REGISTRY=" + workDir.resolve("registry.bin"),
                    System.getProperty("framecaster.paddedFrames"), Integer.toString(channel),
                    Integer.toString(width), Integer.toString(height), Integer.toString(stride),
                    Integer.toString(offset), "6", packed.toString())).finish(120);
            assertEquals(0, output.exitCode, output.toString());
            List<String> frames = framesOf(Files.readAllBytes(packed), width * height * 4);
            assertEquals(6, frames.size());
            assertEquals(stream(width, height, frames), view.log(), output.toString());
        } finally {
            view.unInit();
        }
    }

    @Test
    void aNewFrameSizeStopsAndStartsAgain() throws Exception {
        String first = "videotestsrc num-buffers=6 pattern=ball ! video/x-raw,format=BGRA,width=64,height=48,framerate=30/1";
        // The same size at another frame rate goes on without a restart.
        String second = "videotestsrc num-buffers=3 pattern=ball ! video/x-raw,format=BGRA,width=64,height=48,framerate=15/1";
        String third = "videotestsrc num-buffers=5 pattern=smpte ! video/x-raw,format=BGRx,width=20,height=10";
        List<String> expected = new ArrayList<>();
        expected.add("start 64x48x4 capacity=12288");
        expected.addAll(framesOf(first, 64 * 48 * 4));
        expected.addAll(framesOf(second, 64 * 48 * 4));
        expected.add("stop");
        expected.addAll(stream(20, 10, framesOf(third, 20 * 10 * 4)));

        int channel = TestSupport.channel();
        FrameLogView view = new FrameLogView();
        view.init(channel);
        try {
            TestSupport.Output output = run("concat name=c ! " + sink(channel) + " sync=false  " + first + " ! c.  "
                    + second + " ! c.  " + third + " ! c.");
            assertEquals(0, output.exitCode, output.toString());
            assertEquals(expected, view.log(), output.toString());
        } finally {
            view.unInit();
        }
    }

    @Test
    void noViewIsAnElementErrorAndAFailedPipeline() throws Exception {
        int channel = TestSupport.channel();
        TestSupport.Output output = run("videotestsrc num-buffers=3 ! video/x-raw,format=BGRA ! " + sink(channel));
        assertNotEquals(0, output.exitCode, output.toString());
        assertTrue(output.stderr.contains("framecastsink0: no view listens on channel " + channel), output.toString());
    }

    @Test
    void aViewThatClosesMidStreamFailsThePipeline() throws Exception {
        int channel = TestSupport.channel();
        FrameLogView view = new FrameLogView();
        view.init(channel);
        TestSupport.Child gst = launchEndless(channel);
        boolean rendering = view.awaitRenders(10, 60);
        view.unInit();
        TestSupport.Output output = gst.finish(60);
        assertTrue(rendering, "fewer than 10 frames within 60 s:\n" + output);
        assertNotEquals(0, output.exitCode, output.toString());
        assertTrue(output.stderr.contains("the view on channel " + channel + " closed the channel"), output.toString());
    }

    @Test
    void goingToReadyStops() throws Exception {
        int channel = TestSupport.channel();
        FrameLogView view = new FrameLogView();
        view.init(channel);
        try {
            TestSupport.Child gst = launchEndless(channel);
            assertTrue(view.awaitRenders(5, 60), "fewer than 5 frames within 60 s");
            // gst-launch-1.0 sets the pipeline to NULL, through READY, on an interrupt.
            Process kill = new ProcessBuilder("kill", "-INT", Long.toString(gst.process.pid())).start();
            assertEquals(0, kill.waitFor());
            TestSupport.Output output = gst.finish(60);
            assertTrue(view.awaitEntry("stop", 10), output.toString());
            List<String> log = view.log();
            assertEquals("stop", log.get(log.size() - 1), output.toString());
        } finally {
            view.unInit();
        }
    }

    @Test
    void aPipelineAfterOneThatDiedStopsTheOldStreamFirst() throws Exception {
        String source = "videotestsrc num-buffers=10 pattern=ball ! video/x-raw,format=BGRA,width=24,height=16";
        List<String> frames = framesOf(source, 24 * 16 * 4);
        int channel = TestSupport.channel();
        FrameLogView view = new FrameLogView();
        view.init(channel);
        try {
            TestSupport.Child dying = launchEndless(channel);
            assertTrue(view.awaitRenders(5, 60), "fewer than 5 frames within 60 s");
            // Killed, it sends no stop: the view still maps its frame, under the frame's name.
            dying.process.destroyForcibly();
            dying.finish(60);
            int before = view.log().size();
            TestSupport.Output output = run(source + " ! " + sink(channel) + " sync=false");
            assertEquals(0, output.exitCode, output.toString());
            List<String> expected = new ArrayList<>(List.of("stop"));
            expected.addAll(stream(24, 16, frames));
            List<String> log = view.log();
            assertEquals(expected, log.subList(before, log.size()), output.toString());
        } finally {
            view.unInit();
        }
    }

    @ParameterizedTest(name = "timeout={0}")
    @CsvSource({"300, false", "5000, true"})
    void aSlowViewFailsOnlyPastTheTimeout(int timeoutMs, boolean passes) throws Exception {
        String source = "videotestsrc num-buffers=5 pattern=ball ! video/x-raw,format=BGRA,width=16,height=16";
        int channel = TestSupport.channel();
        FrameLogView view = new FrameLogView();
        view.stallAt = 3;
        view.stallMs = 1500;
        view.init(channel);
        try {
            TestSupport.Output output = run(source + " ! " + sink(channel) + " sync=false timeout=" + timeoutMs);
            if (passes) {
                assertEquals(0, output.exitCode, output.toString());
                assertEquals(stream(16, 16, framesOf(source, 16 * 16 * 4)), view.log(), output.toString());
            } else {
                assertNotEquals(0, output.exitCode, output.toString());
                assertTrue(output.stderr.contains("the view on channel " + channel
                        + " did not acknowledge frame 3 within 300 ms: it is still busy with it, or its process has ended"),
                        output.toString());
            }
        } finally {
            view.unInit();
        }
    }
}
