package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * The cairo surfaces a widget holds outside the Java heap: a stream's four, and the
 * shrinker's pictures, are all destroyed once given up, while the widget lives on.
 */
@ExtendWith(SwtSupport.Windows.class)
class SurfacesTest {
    @BeforeEach
    void cairoHoldsTheFrames() {
        assumeTrue(CairoFrames.get() != null, "the frames are not cairo surfaces");
    }

    private static long surfaces() {
        return CairoFrames.get().surfaces();
    }

    /** Waits until the widgets hold {@code expected} surfaces, which the UI thread releases as it runs. */
    private static void assertSurfaces(long expected, String after) {
        SwtSupport.pumpUntil(() -> surfaces() == expected, 10_000);
        assertEquals(expected, surfaces(), "surfaces held " + after);
    }

    private static void stream(int channel, int width, int height) throws Exception {
        TestSupport.Output output = SwtSupport.finish(SwtSupport.framecast(channel, "--pattern", "bars",
                "--size", width + "x" + height, "--frames", "3", "--fps", "0"), 60);
        assertEquals(0, output.exitCode, output.toString());
    }

    /**
     * Each start retires the stream before it: whatever sizes came between, shown larger or
     * shrunk, a widget ends up holding the four surfaces of its last stream, and none once
     * closed.
     */
    @Test
    void eachStartReleasesTheStreamBefore() throws Exception {
        long before = surfaces();
        Framecaster view = SwtSupport.openView(320, 240);
        int channel = TestSupport.channel();
        view.init(channel);
        stream(channel, 320, 240);
        assertSurfaces(before + 4, "by a stream shown at its size");
        for (int[] size : new int[][] {{160, 120}, {640, 480}, {1280, 960}, {320, 200}, {320, 240}}) {
            stream(channel, size[0], size[1]);
            assertTrue(SwtSupport.pumpUntil(() -> view.getFrameShown() == view.getFramesReceived(), 10_000),
                    "the " + size[0] + "x" + size[1] + " stream was not shown");
        }
        assertSurfaces(before + 4, "after streams of five sizes");
        view.getShell().close();
        assertSurfaces(before, "once the window is closed");
    }

    /**
     * While a stream runs into a window resized to smaller sizes and back, the pictures that
     * the shrinker made for the sizes in between are destroyed: back at the first size, the
     * widget holds what it held there before.
     */
    @Test
    void resizesDuringAStreamReleaseTheShrunkPictures() throws Exception {
        Framecaster view = SwtSupport.openView(100, 75);
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Child producer = SwtSupport.framecast(channel, "--pattern", "moving", "--size", "320x240",
                "--seconds", "120", "--fps", "60");
        try {
            waitForFrames(view, 10);
            long atFirstSize = surfaces();
            for (int[] size : new int[][] {{120, 90}, {150, 112}, {90, 68}, {100, 75}}) {
                SwtSupport.resize(view, size[0], size[1]);
                waitForFrames(view, 10);
            }
            assertSurfaces(atFirstSize, "back at the first size");
            assertTrue(producer.process.isAlive(), "the stream ended early");
        } finally {
            producer.process.destroy();
        }
    }

    /** Pumps until {@code frames} more frames have been painted. */
    private static void waitForFrames(Framecaster view, int frames) {
        long painted = view.getFramesPainted() + frames;
        assertTrue(SwtSupport.pumpUntil(() -> view.getFramesPainted() >= painted, 30_000),
                "painted " + view.getFramesPainted() + " of " + painted);
    }
}
