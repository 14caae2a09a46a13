package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

import org.eclipse.swt.SWT;
import org.eclipse.swt.graphics.ImageData;
import org.eclipse.swt.graphics.RGB;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** What the window shows is the producer's frame, read back from the screen. */
@ExtendWith(SwtSupport.Windows.class)
class PictureTest {
    /**
     * Samples an 8 × 5 grid of frame points (the centres of the eight bars) where the
     * widget should show them: scaled to fit, aspect kept, centred; the margins show the
     * widget's background.
     */
    @ParameterizedTest(name = "{0} {1}x{2} in {3}x{4}")
    @CsvSource({
        "bars,     320, 240, 320, 240",
        "gradient, 256, 192, 256, 192",
        "bars,     160, 120, 320, 240",
        "gradient, 320, 120, 320, 240",
        "gradient, 480, 360, 320, 240",
        "bars,     640, 480, 320, 240",
    })
    void showsThePatternsPixels(String pattern, int frameWidth, int frameHeight, int viewWidth, int viewHeight)
            throws Exception {
        Framecaster view = SwtSupport.openView(viewWidth, viewHeight);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Output output = SwtSupport.finish(SwtSupport.framecast(channel, "--pattern", pattern,
                "--size", frameWidth + "x" + frameHeight, "--frames", "2", "--fps", "0"), 60);
        assertEquals(0, output.exitCode, output.toString());
        assertTrue(output.stdout.startsWith("frames 2,"), output.toString());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() > 0, 10_000), "no frame was painted");

        ImageData shown = SwtSupport.grab(view);
        double scale = Math.min((double) viewWidth / frameWidth, (double) viewHeight / frameHeight);
        int left = (int) Math.round((viewWidth - frameWidth * scale) / 2);
        int top = (int) Math.round((viewHeight - frameHeight * scale) / 2);
        for (int row = 0; row < 5; row++) {
            for (int column = 0; column < 8; column++) {
                int x = (2 * column + 1) * frameWidth / 16;
                int y = (2 * row + 1) * frameHeight / 10;
                int viewX = left + (int) ((x + 0.5) * scale);
                int viewY = top + (int) ((y + 0.5) * scale);
                SwtSupport.assertColour(Patterns.pixel(pattern, frameWidth, frameHeight, x, y),
                        SwtSupport.rgb(shown, viewX, viewY), 3,
                        "frame pixel " + x + "," + y + " at " + viewX + "," + viewY);
            }
        }
        if (top > 0) {
            SwtSupport.assertColour(view.getBackground().getRGB(), SwtSupport.rgb(shown, viewWidth / 2, top / 2), 0,
                    "the margin above the frame");
            SwtSupport.assertColour(view.getBackground().getRGB(),
                    SwtSupport.rgb(shown, viewWidth / 2, viewHeight - 1 - top / 2), 0, "the margin below the frame");
        }
    }

    /**
     * Columns one pixel wide, black and white in turn, shrunk to half or less: each pixel
     * shown covers as much of one as of the other, so it is grey unless the user asked for
     * speed, when it takes one of them whole. At 0.4 sampling alone would alias, taking
     * three parts of one column to one of the next in turns.
     */
    @ParameterizedTest(name = "to {0}x{1}, fast {2}")
    @CsvSource({"320, 240, false", "320, 240, true", "256, 192, false", "256, 192, true"})
    void shrinkingAveragesUnlessAskedForSpeed(int viewWidth, int viewHeight, boolean fast, @TempDir Path directory)
            throws Exception {
        int frameWidth = 640;
        int frameHeight = 480;
        // The portable way leaves scaling to SWT, whose own filter is what it is below half.
        assumeTrue(CairoFrames.get() != null || viewWidth * 2 == frameWidth, "SWT scales the portable way");
        Path file = SwtSupport.stripes(directory.resolve("columns.bgra"), frameWidth, frameHeight);

        Framecaster view = SwtSupport.openView(viewWidth, viewHeight);
        view.setFastScaling(fast);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Output output = SwtSupport.finish(SwtSupport.framecast(channel, "--input", file.toString(),
                "--size", frameWidth + "x" + frameHeight, "--fps", "0"), 60);
        assertEquals(0, output.exitCode, output.toString());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() > 0, 10_000), "no frame was painted");
        SwtSupport.drain();

        ImageData shown = SwtSupport.grab(view);
        for (int y = 10; y < viewHeight - 10; y += 37) {
            for (int x = 10; x < viewWidth - 10; x++) {
                RGB pixel = SwtSupport.rgb(shown, x, y);
                String where = "pixel " + x + "," + y + ": " + pixel;
                if (fast) {
                    assertTrue(SwtSupport.near(new RGB(0, 0, 0), pixel, 16) || SwtSupport.near(new RGB(255, 255, 255), pixel, 16),
                            where);
                } else {
                    assertTrue(SwtSupport.near(new RGB(128, 128, 128), pixel, 16), where);
                }
            }
        }
    }

    private static void assertBars(Framecaster view, int width, int height) {
        ImageData shown = SwtSupport.grab(view);
        for (int bar = 0; bar < 8; bar++) {
            int x = (2 * bar + 1) * width / 16;
            SwtSupport.assertColour(Patterns.pixel("bars", width, height, x, height / 2),
                    SwtSupport.rgb(shown, x, height / 2), 3, "bar " + bar + " in " + width + "x" + height);
        }
    }

    /**
     * A paint listener of the application's draws over every frame painted (here a red
     * square in the corner), and sees the newest frame's number when it does.
     */
    @Test
    void theApplicationsPaintListenersDrawOverEachFrame() throws Exception {
        Framecaster view = SwtSupport.openView(320, 240);
        List<Long> seen = new ArrayList<>();
        view.addPaintListener(event -> {
            seen.add(view.getFrameShown());
            event.gc.setBackground(view.getDisplay().getSystemColor(SWT.COLOR_RED));
            event.gc.fillRectangle(0, 0, 10, 10);
        });
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Output output = SwtSupport.finish(SwtSupport.framecast(channel, "--pattern", "moving",
                "--size", "320x240", "--frames", "20", "--fps", "40"), 60);
        assertEquals(0, output.exitCode, output.toString());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFrameShown() == 20, 10_000), "shown " + view.getFrameShown());
        SwtSupport.drain();
        long distinct = seen.stream().filter(number -> number > 0).distinct().count();
        assertTrue(distinct >= view.getFramesPainted(),
                "the listener saw " + distinct + " of the " + view.getFramesPainted() + " frames painted");
        ImageData shown = SwtSupport.grab(view);
        SwtSupport.assertColour(new RGB(255, 0, 0), SwtSupport.rgb(shown, 5, 5), 0, "the listener's square");
        SwtSupport.assertColour(Patterns.MOVING_BACKGROUND, SwtSupport.rgb(shown, 15, 120), 3, "the frame beside it");
    }

    /**
     * After the stream has ended, the last frame follows the window to a smaller size and
     * back; painting it again counts no frame.
     */
    @Test
    void theLastFrameFollowsTheWindowsSize() throws Exception {
        Framecaster view = SwtSupport.openView(320, 240);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Output output = SwtSupport.finish(SwtSupport.framecast(channel, "--pattern", "bars",
                "--size", "320x240", "--frames", "2", "--fps", "0"), 60);
        assertEquals(0, output.exitCode, output.toString());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() > 0, 10_000), "no frame was painted");
        SwtSupport.drain();
        long painted = view.getFramesPainted();
        assertBars(view, 320, 240);
        for (int i = 0; i < 3; i++) {
            view.redraw();
            view.update();
        }
        SwtSupport.resize(view, 160, 120);
        assertBars(view, 160, 120);
        SwtSupport.resize(view, 320, 240);
        assertBars(view, 320, 240);
        assertEquals(2, view.getFrameShown());
        assertEquals(painted, view.getFramesPainted(), "distinct frames painted, after repaints of the last one");
    }
}
