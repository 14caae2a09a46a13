package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

import org.eclipse.swt.graphics.ImageData;
import org.eclipse.swt.graphics.RGB;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Frames of each format, from the script producer, read back from the screen pixel for
 * pixel at 1:1. The producer's frame K holds byte {@code (i * 131 + K * 7 + i / 256) mod 256}
 * at offset i, so neighbouring bytes differ and a byte taken from the wrong place shows.
 */
@ExtendWith(SwtSupport.Windows.class)
class FormatTest {
    static int frameByte(int frame, int i) {
        return i * 131 + frame * 7 + (i >>> 8) & 0xff;
    }

    /** Frames 1 to {@code count} one after another in {@code file}, as a raw video file holds them. */
    static Path writeFrames(Path file, int width, int height, int bytesPerPixel, int count) throws IOException {
        int frameBytes = width * height * bytesPerPixel;
        byte[] frames = new byte[count * frameBytes];
        for (int frame = 1; frame <= count; frame++) {
            for (int i = 0; i < frameBytes; i++) {
                frames[(frame - 1) * frameBytes + i] = (byte) frameByte(frame, i);
            }
        }
        return Files.write(file, frames);
    }

    /** What pixel {@code p} of frame {@code frame} should look like; a window of 0, 0 is the default. */
    private static RGB expected(int frame, int bytesPerPixel, int p, int low, int high) {
        int at = p * bytesPerPixel;
        switch (bytesPerPixel) {
            case 1:
                int y = frameByte(frame, at);
                return new RGB(y, y, y);
            case 2:
                int value = frameByte(frame, at) | frameByte(frame, at + 1) << 8;
                int shade = high == 0 ? value >> 8
                        : (int) Math.round((Math.min(Math.max(value, low), high) - low) * 255.0 / (high - low));
                return new RGB(shade, shade, shade);
            default:
                return new RGB(frameByte(frame, at + 2), frameByte(frame, at + 1), frameByte(frame, at));
        }
    }

    /** Every pixel of the frame where it lands at 1:1, centred in the view. */
    static void assertFrame(Framecaster view, int frame, int width, int height, int bytesPerPixel, int low,
            int high) {
        ImageData shown = SwtSupport.grab(view);
        int left = (view.getSize().x - width) / 2;
        int top = (view.getSize().y - height) / 2;
        int wrong = 0;
        String first = null;
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                RGB want = expected(frame, bytesPerPixel, y * width + x, low, high);
                RGB got = SwtSupport.rgb(shown, left + x, top + y);
                if (!want.equals(got)) {
                    wrong++;
                    if (first == null) {
                        first = "pixel " + x + "," + y + ": expected " + want + ", shown " + got;
                    }
                }
            }
        }
        if (wrong > 0) {
            fail(wrong + " of " + width * height + " pixels wrong (" + bytesPerPixel + " bytes a pixel); first " + first);
        }
    }

    private static String[] oneFrame(int width, int height, int bytesPerPixel) {
        return new String[] {"image", Integer.toString(width * height * bytesPerPixel), "fill", "1", "start",
            Integer.toString(width), Integer.toString(height), Integer.toString(bytesPerPixel), "render"};
    }

    @ParameterizedTest(name = "{0} bytes a pixel, window {1}..{2}")
    @CsvSource({
        "1, 0, 0",
        "2, 0, 0",
        "2, 1000, 40000",
        "2, 0, 65535",
        "3, 0, 0",
        "4, 0, 0",
    })
    void eachFormatShowsItsPixels(int bytesPerPixel, int low, int high) throws Exception {
        Framecaster view = SwtSupport.openView(320, 240);
        if (high != 0) {
            view.setGrayWindow(low, high);
        }
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Output output = TestSupport.produce(channel, oneFrame(320, 240, bytesPerPixel));
        assertTrue(output.stdout.contains("render ack"), output.toString());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() == 1, 10_000), "no frame was painted");
        SwtSupport.drain();
        assertEquals(1, view.getFramesReceived());
        assertFrame(view, 1, 320, 240, bytesPerPixel, low, high == 0 ? 0 : high);
    }

    /**
     * framecast --format with --input, as ffmpeg writes each pix_fmt: two frames of the
     * pattern, and the second one, which starts at 2 frames' worth of bytes, on the screen.
     */
    @ParameterizedTest(name = "framecast --format {0}")
    @CsvSource({
        "gray, 1",
        "gray16, 2",
        "bgr, 3",
        "bgrx, 4",
    })
    void framecastSendsEachFormatAsItIs(String format, int bytesPerPixel, @TempDir Path dir) throws Exception {
        Path input = writeFrames(dir.resolve("frames." + format), 320, 240, bytesPerPixel, 2);
        Framecaster view = SwtSupport.openView(320, 240);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Output output = SwtSupport.finish(SwtSupport.framecast(channel, "--input", input.toString(),
                "--size", "320x240", "--format", format, "--fps", "0"), 60);
        assertEquals(0, output.exitCode, output.toString());
        assertTrue(output.stdout.startsWith("frames 2,"), output.toString());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFrameShown() == 2, 10_000), "shown " + view.getFrameShown());
        SwtSupport.drain();
        assertEquals(2, view.getFramesReceived());
        assertFrame(view, 2, 320, 240, bytesPerPixel, 0, 0);
    }

    @Test
    void aWindowMustBeOrdered() {
        Framecaster view = SwtSupport.openView(32, 24);
        for (int[] window : new int[][] {{-1, 100}, {100, 100}, {200, 100}, {0, 65536}}) {
            try {
                view.setGrayWindow(window[0], window[1]);
                fail("accepted " + window[0] + ", " + window[1]);
            } catch (IllegalArgumentException expected) {
                // refused, as it should be
            }
        }
    }

    /** Gray at 320x120, then BGR at 320x240 from the same producer: the second replaces the first whole. */
    @Test
    void aNewFormatAndSizeReplaceTheOld() throws Exception {
        Framecaster view = SwtSupport.openView(320, 240);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Child producer = TestSupport.startProducer(channel, "image", Integer.toString(320 * 120), "fill",
                "1", "start", "320", "120", "1", "render", "hold", "stop", "drop-image", "image",
                Integer.toString(320 * 240 * 3), "fill", "2", "start", "320", "240", "3", "render");
        producer.awaitStdout("render ack", 30);
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() == 1, 10_000), "no gray frame was painted");
        SwtSupport.drain();
        assertFrame(view, 1, 320, 120, 1, 0, 0);
        SwtSupport.assertColour(view.getBackground().getRGB(), SwtSupport.rgb(SwtSupport.grab(view), 160, 30), 0,
                "the margin above the gray frame");
        producer.send("go");
        TestSupport.Output output = producer.finish(60);
        assertTrue(output.stdout.endsWith("render ack\n"), output.toString());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() == 2, 10_000), "no BGR frame was painted");
        SwtSupport.drain();
        assertFrame(view, 2, 320, 240, 3, 0, 0);
    }

    /**
     * A stream of 5 bytes a pixel after a shown one: one line says why, its frames are
     * counted, and the widget shows its background, not the old picture nor the new bytes.
     */
    @Test
    void anUnknownFormatShowsNothingAndSaysSo() throws Exception {
        Framecaster view = SwtSupport.openView(320, 240);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Child producer = TestSupport.startProducer(channel, "image", Integer.toString(320 * 240 * 3),
                "fill", "1", "start", "320", "240", "3", "render", "hold", "stop", "drop-image", "image",
                Integer.toString(320 * 240 * 5), "fill", "2", "start", "320", "240", "5", "render", "render");
        producer.awaitStdout("render ack", 30);
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() == 1, 10_000), "no frame was painted");

        PrintStream before = System.err;
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        System.setErr(new PrintStream(said, true, StandardCharsets.UTF_8));
        TestSupport.Output output;
        try {
            producer.send("go");
            output = producer.finish(60);
        } finally {
            System.setErr(before);
        }
        assertTrue(output.stdout.endsWith("render ack\nrender ack\n"), output.toString());
        assertEquals(3, view.getFramesReceived());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFrameShown() == 0, 10_000), "still shows " + view.getFrameShown());
        SwtSupport.drain();
        String text = said.toString(StandardCharsets.UTF_8);
        assertEquals(1, text.lines().filter(line -> line.contains("5 bytes a pixel are not shown")).count(), text);
        assertEquals(1, view.getFramesPainted());
        ImageData shown = SwtSupport.grab(view);
        RGB background = view.getBackground().getRGB();
        for (int y = 0; y < 240; y += 7) {
            for (int x = 0; x < 320; x += 3) {
                SwtSupport.assertColour(background, SwtSupport.rgb(shown, x, y), 0, "pixel " + x + "," + y);
            }
        }
    }
}
