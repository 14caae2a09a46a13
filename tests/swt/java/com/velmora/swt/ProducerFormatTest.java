package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.io.IOException;
import java.nio.file.Path;
import java.util.List;

import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Each format from the producers that are not framecast, on the screen pixel for pixel:
 * the Python binding's {@code Producer(format=...)} sending arrays of the format's shape and
 * dtype, and framecastsink fed raw video of each format it takes, with no conversion on the
 * way. Both send FormatTest's frames 1 and 2 from a file; frame 2 must be what is shown.
 */
@ExtendWith(SwtSupport.Windows.class)
class ProducerFormatTest {
    private static final int WIDTH = 320;
    private static final int HEIGHT = 240;

    /** Sends every frame of the file with one Producer, each as an array of its format's shape. */
    private static final String SEND_FRAMES = String.join("\n",
            "import sys",
            "import numpy as np",
            "import framecaster",
            "channel, width, height, form, path = sys.argv[1:]",
            "width, height = int(width), int(height)",
            "shape, dtype = {'gray': ((height, width), np.uint8), 'gray16': ((height, width), np.uint16),",
            "                'bgr': ((height, width, 3), np.uint8), 'bgrx': ((height, width, 4), np.uint8)}[form]",
            "pictures = np.fromfile(path, dtype).reshape((-1,) + shape)",
            "with framecaster.Producer(int(channel), width, height, format=form) as producer:",
            "    for picture in pictures:",
            "        producer.send(picture)",
            "print('sent', len(pictures))");

    @TempDir
    static Path registryDir;

    private static String property(String name) {
        String value = System.getProperty("framecaster." + name, "");
        assumeFalse(value.isEmpty(), "framecaster." + name + " is not set: the build found no such producer");
        return value;
    }

    /** Runs the producer into a fresh widget, then checks what the screen shows. */
    private static void assertShown(int bytesPerPixel, ProducerCommand producer) throws Exception {
        Framecaster view = SwtSupport.openView(WIDTH, HEIGHT);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Output output = SwtSupport.finish(new TestSupport.Child(producer.command(channel)), 120);
        assertEquals(0, output.exitCode, output.toString());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFrameShown() == 2, 10_000),
                "shown " + view.getFrameShown() + "\n" + output);
        SwtSupport.drain();
        assertEquals(2, view.getFramesReceived());
        FormatTest.assertFrame(view, 2, WIDTH, HEIGHT, bytesPerPixel, 0, 0);
    }

    private interface ProducerCommand {
        List<String> command(int channel) throws IOException;
    }

    @ParameterizedTest(name = "Producer(format=\"{0}\")")
    @CsvSource({"gray, 1", "gray16, 2", "bgr, 3", "bgrx, 4"})
    void pythonSendsEachFormatAsItIs(String format, int bytesPerPixel, @TempDir Path dir) throws Exception {
        String python = property("python");
        Path frames = FormatTest.writeFrames(dir.resolve("frames"), WIDTH, HEIGHT, bytesPerPixel, 2);
        assertShown(bytesPerPixel, channel -> List.of("env", "PYTHONPATH=" + property("pythonPath"),
                "FRAMECASTER_PRODUCER_LIBRARY=" + property("producerLibrary"), "PYTHONDONTWRITEBYTECODE=1", python,
                "-c", SEND_FRAMES, Integer.toString(channel), Integer.toString(WIDTH), Integer.toString(HEIGHT),
                format, frames.toString()));
    }

    /** The caps filter before the sink makes sure the format reaches it as it is. */
    @ParameterizedTest(name = "framecastsink, {0}")
    @CsvSource({"GRAY8, gray8, 1", "GRAY16_LE, gray16-le, 2", "BGR, bgr, 3", "BGRA, bgra, 4", "BGRx, bgrx, 4"})
    void framecastsinkSendsEachFormatAsItIs(String caps, String parseFormat, int bytesPerPixel, @TempDir Path dir)
            throws Exception {
        String gstLaunch = property("gstLaunch");
        Path frames = FormatTest.writeFrames(dir.resolve("frames"), WIDTH, HEIGHT, bytesPerPixel, 2);
        assertShown(bytesPerPixel, channel -> List.of("env", "GST_PLUGIN_PATH=" + property("gstPluginPath"),
                "GST_REGISTRY=" + registryDir.resolve("registry.bin"), gstLaunch, "filesrc",
                "location=" + frames, "!", "rawvideoparse", "format=" + parseFormat, "width=" + WIDTH,
                "height=" + HEIGHT, "framerate=30/1", "!", "video/x-raw,format=" + caps, "!", "framecastsink",
                "channel=" + channel, "sync=false"));
    }
}
