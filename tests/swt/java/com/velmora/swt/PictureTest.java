package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.eclipse.swt.graphics.ImageData;
import org.junit.jupiter.api.extension.ExtendWith;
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
}
