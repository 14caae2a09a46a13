package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

import org.eclipse.swt.graphics.ImageData;
import org.eclipse.swt.graphics.RGB;
import org.eclipse.swt.widgets.Display;
import org.eclipse.swt.widgets.Synchronizer;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Streams of many frames: every frame is received, the newest is painted, none piles up. */
@ExtendWith(SwtSupport.Windows.class)
class StreamTest {
    private static final int WIDTH = 320;
    private static final int HEIGHT = 240;

    /**
     * How the window differs from moving frame {@code index} at its bar and beside it, the
     * frame scaled to fit the widget as it is now; null if it shows it.
     */
    private static String differenceFromMovingFrame(Framecaster view, int index) {
        ImageData shown = SwtSupport.grab(view);
        double scale = Math.min((double) shown.width / WIDTH, (double) shown.height / HEIGHT);
        double left = (shown.width - WIDTH * scale) / 2;
        double top = (shown.height - HEIGHT * scale) / 2;
        // Filters blur the bar's edges when it is scaled; its middle and the background beside it keep their colours.
        int tolerance = scale == 1 ? 3 : 8;
        int barLeft = Patterns.movingBarLeft(WIDTH, index);
        int barWidth = Patterns.movingBarWidth(WIDTH);
        int[] xs = {barLeft + barWidth / 2, (barLeft + WIDTH - barWidth / 2) % WIDTH,
            (barLeft + barWidth * 3 / 2) % WIDTH};
        RGB[] expected = {Patterns.MOVING_BAR, Patterns.MOVING_BACKGROUND, Patterns.MOVING_BACKGROUND};
        int y = (int) (top + HEIGHT / 2 * scale);
        StringBuilder difference = new StringBuilder();
        for (int i = 0; i < xs.length; i++) {
            int x = (int) (left + (xs[i] + 0.5) * scale);
            RGB actual = SwtSupport.rgb(shown, x, y);
            if (!SwtSupport.near(expected[i], actual, tolerance)) {
                difference.append(" at ").append(x).append(',').append(y).append(": ").append(actual)
                        .append(" instead of ").append(expected[i]);
            }
        }
        return difference.length() == 0 ? null
                : "frame " + index + " is not shown in " + shown.width + "x" + shown.height + ":" + difference;
    }

    private static TestSupport.Child stream(int channel, int frames) throws Exception {
        return SwtSupport.framecast(channel, "--pattern", "moving", "--size", WIDTH + "x" + HEIGHT,
                "--frames", Integer.toString(frames), "--fps", "0");
    }

    /** At its own size, and shrunk, to half and below, where each new frame goes through the shrinker. */
    @ParameterizedTest(name = "in {0}x{1}")
    @CsvSource({"320, 240", "160, 120", "100, 75"})
    void keepsUpWithAStreamAsFastAsItIsAcknowledged(int viewWidth, int viewHeight) throws Exception {
        Framecaster view = SwtSupport.openView(viewWidth, viewHeight);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Output output = SwtSupport.finish(stream(channel, 300), 120);
        assertEquals(0, output.exitCode, output.toString());
        assertTrue(output.stdout.startsWith("frames 300,"), output.toString());
        assertEquals(300, view.getFramesReceived());
        SwtSupport.pumpUntil(() -> differenceFromMovingFrame(view, 299) == null, 10_000);
        assertNull(differenceFromMovingFrame(view, 299));
        assertTrue(view.getFramesPainted() > 0 && view.getFramesPainted() <= 300,
                "painted " + view.getFramesPainted() + " of 300");
    }

    /**
     * Frames painted one after another each replace the picture before them, and a stream
     * of another size after them is shown at its own size.
     */
    @Test
    void eachPaintedFrameReplacesTheOneBeforeAndANewSizeIsShownAsSuch() throws Exception {
        Framecaster view = SwtSupport.openView(WIDTH, HEIGHT);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Output output = SwtSupport.finish(SwtSupport.framecast(channel, "--pattern", "moving",
                "--size", WIDTH + "x" + HEIGHT, "--frames", "20", "--fps", "40"), 60);
        assertEquals(0, output.exitCode, output.toString());
        SwtSupport.pumpUntil(() -> differenceFromMovingFrame(view, 19) == null, 10_000);
        assertNull(differenceFromMovingFrame(view, 19));
        long painted = view.getFramesPainted();
        assertTrue(painted > 1, "painted " + painted + " of 20: the picture was never replaced");

        output = SwtSupport.finish(SwtSupport.framecast(channel, "--pattern", "bars", "--size", "160x120",
                "--frames", "1"), 60);
        assertEquals(0, output.exitCode, output.toString());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() > painted, 10_000), "the new stream was not painted");
        // The window may still show the paint before last for a moment.
        SwtSupport.pumpUntil(() -> differenceFromDoubledBars(view) == null, 10_000);
        assertNull(differenceFromDoubledBars(view));
    }

    /**
     * The window grows to the frame's size while the stream runs: the frames shown then are
     * the stream's newest at full size, not the last picture shrunk for the smaller window.
     */
    @Test
    void aWindowThatGrowsMidStreamShowsTheNewestFrames() throws Exception {
        Framecaster view = SwtSupport.openView(WIDTH / 2, HEIGHT / 2);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Child producer = SwtSupport.framecast(channel, "--pattern", "moving", "--size", WIDTH + "x" + HEIGHT,
                "--frames", "150", "--fps", "30");
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() >= 5, 30_000), "painted " + view.getFramesPainted());
        SwtSupport.resize(view, WIDTH, HEIGHT);
        assertTrue(producer.process.isAlive(), "the stream ended before the window grew");
        TestSupport.Output output = SwtSupport.finish(producer, 60);
        assertEquals(0, output.exitCode, output.toString());
        // Frames next to each other look alike where they are sampled: the number tells them apart.
        SwtSupport.pumpUntil(() -> view.getFrameShown() == 150 && differenceFromMovingFrame(view, 149) == null, 10_000);
        assertEquals(150, view.getFrameShown());
        assertNull(differenceFromMovingFrame(view, 149));
    }

    /** How the window differs from the 160x120 bars shown at double size; null if it shows them. */
    private static String differenceFromDoubledBars(Framecaster view) {
        ImageData shown = SwtSupport.grab(view);
        StringBuilder difference = new StringBuilder();
        for (int bar = 0; bar < 8; bar++) {
            int x = (2 * bar + 1) * 160 / 16;
            RGB expected = Patterns.pixel("bars", 160, 120, x, 60);
            RGB actual = SwtSupport.rgb(shown, 2 * x + 1, HEIGHT / 2);
            if (!SwtSupport.near(expected, actual, 3)) {
                difference.append(" bar ").append(bar).append(": expected ").append(expected).append(", shown ")
                        .append(actual);
            }
        }
        return difference.length() == 0 ? null : difference.toString();
    }

    /** Streams {@code frames} frames of {@code pattern} and waits until the newest one is painted. */
    private static void streamAndPaint(Framecaster view, int channel, String pattern, int width, int height)
            throws Exception {
        long painted = view.getFramesPainted();
        TestSupport.Output output = SwtSupport.finish(SwtSupport.framecast(channel, "--pattern", pattern,
                "--size", width + "x" + height, "--frames", "2", "--fps", "0"), 60);
        assertEquals(0, output.exitCode, output.toString());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() > painted, 10_000),
                "the " + width + "x" + height + " stream was not painted");
        SwtSupport.drain();
    }

    /**
     * Two streams of the same width and different heights, the taller after the shorter:
     * the picture kept for the first must not take the second's frames.
     */
    @Test
    void aStreamOfTheSameWidthAndAnotherHeightGetsAPictureOfItsOwn() throws Exception {
        Framecaster view = SwtSupport.openView(WIDTH, HEIGHT);
        int channel = TestSupport.channel();
        view.init(channel);
        streamAndPaint(view, channel, "bars", WIDTH, HEIGHT / 2);
        ImageData shown = SwtSupport.grab(view);
        for (int bar = 0; bar < 8; bar++) {
            int x = (2 * bar + 1) * WIDTH / 16;
            SwtSupport.assertColour(Patterns.pixel("bars", WIDTH, HEIGHT / 2, x, 0), SwtSupport.rgb(shown, x, HEIGHT / 2),
                    3, "bar " + bar);
        }

        streamAndPaint(view, channel, "gradient", WIDTH, HEIGHT);
        shown = SwtSupport.grab(view);
        for (int y : new int[] {0, HEIGHT / 4, HEIGHT / 2, HEIGHT - 1}) {
            for (int x : new int[] {0, WIDTH / 3, WIDTH - 1}) {
                SwtSupport.assertColour(Patterns.pixel("gradient", WIDTH, HEIGHT, x, y), SwtSupport.rgb(shown, x, y), 3,
                        "pixel " + x + "," + y);
            }
        }
    }

    /** Counts what other threads hand the UI thread. */
    private static final class CountingSynchronizer extends Synchronizer {
        final AtomicInteger posted = new AtomicInteger();
        final AtomicInteger waitedFor = new AtomicInteger();

        CountingSynchronizer(Display display) {
            super(display);
        }

        @Override
        protected void asyncExec(Runnable runnable) {
            posted.incrementAndGet();
            super.asyncExec(runnable);
        }

        @Override
        protected void syncExec(Runnable runnable) {
            waitedFor.incrementAndGet();
            super.syncExec(runnable);
        }
    }

    /**
     * With the UI thread busy the stream still runs to its end at full speed, one repaint
     * request waits for the UI thread, not one per frame, and once the UI thread is free
     * only the newest frame is painted.
     */
    @Test
    void aBusyUiThreadDelaysNoFrameAndGetsOneRepaintRequest() throws Exception {
        Framecaster view = SwtSupport.openView(WIDTH, HEIGHT);
        int channel = TestSupport.channel();
        view.init(channel);
        Display display = view.getDisplay();
        Synchronizer original = display.getSynchronizer();
        CountingSynchronizer counting = new CountingSynchronizer(display);
        display.setSynchronizer(counting);
        try {
            TestSupport.Child producer = stream(channel, 200);
            boolean ended = producer.process.waitFor(120, TimeUnit.SECONDS);
            TestSupport.Output output = producer.finish(5);
            assertTrue(ended);
            assertEquals(0, output.exitCode, output.toString());
            assertEquals(200, view.getFramesReceived());
            assertEquals(0, view.getFramesPainted());
            assertEquals(1, counting.posted.get(), "repaint requests for 200 frames");
            assertEquals(0, counting.waitedFor.get(), "callbacks that waited for the UI thread");

            assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() > 0, 10_000), "no frame was painted");
            // Whatever else was queued gets its chance to paint.
            SwtSupport.pumpUntil(() -> false, 500);
            assertEquals(1, view.getFramesPainted());
            assertNull(differenceFromMovingFrame(view, 199));
        } finally {
            display.setSynchronizer(original);
        }
    }

    /**
     * A start of a pixel size no format has is counted but not shown; the renders after it
     * do not touch the released buffer of the stream before, and the next start of 4 bytes a
     * pixel is shown again.
     */
    @Test
    void aStreamOfAnUnknownPixelSizeIsNotShownUntilTheNextStart() throws Exception {
        Framecaster view = SwtSupport.openView(WIDTH, HEIGHT);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Child producer = TestSupport.startProducer(channel, "image", "80", "fill", "1",
                "start", "4", "4", "4", "render",
                "start", "4", "4", "5", "render", "render",
                "start", "4", "4", "4", "render", "stop");
        TestSupport.Output output = SwtSupport.finish(producer, 60);
        assertEquals(0, output.exitCode, output.toString());
        assertEquals(8, output.lines().stream().filter(line -> line.endsWith(" ack")).count(), output.toString());
        assertEquals(4, view.getFramesReceived());
        assertTrue(SwtSupport.pumpUntil(() -> view.getFrameShown() == 4, 10_000), "shown " + view.getFrameShown());
    }
}
