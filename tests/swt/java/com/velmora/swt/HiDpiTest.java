package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;

import org.eclipse.swt.graphics.Point;
import org.eclipse.swt.graphics.RGB;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The picture in device pixels, read back from the X server, on a screen of GTK's scale
 * {@code GDK_SCALE} (the build runs this class at 2, and at 1 with SWT's own zoom set to
 * 150 %, which GTK does not apply to windows).
 */
@ExtendWith(SwtSupport.Windows.class)
class HiDpiTest {
    /** The widget's size in SWT's units; its device area is that times the scale. */
    private static final int VIEW_WIDTH = 160;
    private static final int VIEW_HEIGHT = 120;
    private static final RGB WHITE = new RGB(255, 255, 255);
    private static final RGB BLACK = new RGB(0, 0, 0);
    private static final RGB GREY = new RGB(128, 128, 128);

    private static int scale() {
        String value = System.getenv("GDK_SCALE");
        return value == null ? 1 : Integer.parseInt(value);
    }

    /** The widget's background, as the last {@link #showStripes} found it. */
    private static RGB background;

    /** Streams {@code width × height} stripes into a new widget and gives its part of the screen once they are shown. */
    private static SwtSupport.Screen showStripes(Path directory, int width, int height, boolean fast) throws Exception {
        Framecaster view = SwtSupport.openView(VIEW_WIDTH, VIEW_HEIGHT);
        assertEquals(100 * scale(), view.getMonitor().getZoom(), "the monitor's zoom");
        view.setFastScaling(fast);
        int channel = TestSupport.channel();
        view.init(channel);
        Path file = SwtSupport.stripes(directory.resolve("stripes.bgra"), width, height);
        TestSupport.Output output = SwtSupport.finish(SwtSupport.framecast(channel, "--input", file.toString(),
                "--size", width + "x" + height, "--fps", "0"), 60);
        assertEquals(0, output.exitCode, output.toString());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFrameShown() == 1, 10_000), "shown " + view.getFrameShown());
        assertEquals(1, view.getFramesPainted());
        background = view.getBackground().getRGB();
        SwtSupport.Screen screen = SwtSupport.Screen.read();
        Point origin = view.toDisplay(0, 0);
        return screen.crop(origin.x * scale(), origin.y * scale(), VIEW_WIDTH * scale(), VIEW_HEIGHT * scale());
    }

    /**
     * A frame as wide as the widget's device area and less high lands pixel for pixel: every
     * column keeps its full contrast with the next, and the margins above and below end on
     * the frame's first and last device rows.
     */
    @Test
    void aFrameOfTheDeviceAreasWidthIsShownPixelForPixel(@TempDir Path directory) throws Exception {
        int width = VIEW_WIDTH * scale();
        int height = VIEW_HEIGHT * scale() * 3 / 4;
        SwtSupport.Screen shown = showStripes(directory, width, height, false);
        int top = (VIEW_HEIGHT * scale() - height) / 2;
        for (int x = 0; x < width; x += 7) {
            SwtSupport.assertColour(background, shown.rgb(x, top - 1), 0, "the margin's last row at " + x);
            SwtSupport.assertColour(background, shown.rgb(x, top + height), 0, "the lower margin's first row at " + x);
            for (int y : new int[] {top, top + height / 2, top + height - 1}) {
                SwtSupport.assertColour(x % 2 == 0 ? WHITE : BLACK, shown.rgb(x, y), 0, "device pixel " + x + "," + y);
            }
        }
    }

    /**
     * Other sizes are scaled once, from the frame's pixels to the device's, with the widget's
     * filters: twice as large shrinks to grey (or takes whole columns when fast), half as large
     * grows into columns two device pixels wide when fast.
     */
    @ParameterizedTest(name = "frame {0}x the device area, fast {1}")
    @CsvSource({"2, false", "2, true", "0.5, true"})
    void otherSizesAreScaledOnceToDevicePixels(double times, boolean fast, @TempDir Path directory) throws Exception {
        int width = (int) (VIEW_WIDTH * scale() * times);
        int height = (int) (VIEW_HEIGHT * scale() * times);
        SwtSupport.Screen shown = showStripes(directory, width, height, fast);
        for (int y = 1; y < VIEW_HEIGHT * scale() - 1; y += 17) {
            for (int x = 1; x < VIEW_WIDTH * scale() - 1; x++) {
                RGB pixel = shown.rgb(x, y);
                String where = "device pixel " + x + "," + y;
                if (!fast) {
                    SwtSupport.assertColour(GREY, pixel, 16, where);
                } else if (times < 1) {
                    SwtSupport.assertColour((x / 2) % 2 == 0 ? WHITE : BLACK, pixel, 0, where);
                } else {
                    assertTrue(SwtSupport.near(WHITE, pixel, 0) || SwtSupport.near(BLACK, pixel, 0), where + ": " + pixel);
                }
            }
        }
    }
}
