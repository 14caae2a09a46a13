package com.velmora.framecaster.swing;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.BorderLayout;
import java.awt.Dimension;
import java.awt.GraphicsEnvironment;
import java.awt.Point;
import java.awt.Toolkit;
import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.IntBinaryOperator;

import javax.swing.JFrame;
import javax.swing.JPanel;
import javax.swing.SwingUtilities;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

import com.velmora.framecaster.testing.Pictures;
import com.velmora.framecaster.testing.ScriptFrames;
import com.velmora.framecaster.testing.ViewTesting;

/**
 * The panel in a window, fed by framecast, read back from the X server's screen in device
 * pixels. ctest runs the class at a scale of 1 and again with {@code sun.java2d.uiScale} 2.
 */
class PanelTest {
    /** The screen's device pixels per point. */
    private static final double SCALE = GraphicsEnvironment.getLocalGraphicsEnvironment().getDefaultScreenDevice()
            .getDefaultConfiguration().getDefaultTransform().getScaleX();

    private static final String TITLE = "PanelTest " + ProcessHandle.current().pid();

    @TempDir
    Path directory;
    private JFrame window;

    @AfterEach
    void closeWindow() throws Exception {
        if (window != null) {
            SwingUtilities.invokeAndWait(window::dispose);
        }
    }

    /** A window at the screen's corner whose only content is {@code panel}, {@code width × height} device pixels. */
    private void open(FramecasterPanel panel, int width, int height) throws Exception {
        SwingUtilities.invokeAndWait(() -> {
            window = new JFrame(TITLE);
            window.setUndecorated(true);
            JPanel content = new JPanel(new BorderLayout());
            content.add(panel);
            content.setPreferredSize(new Dimension((int) (width / SCALE), (int) (height / SCALE)));
            window.setContentPane(content);
            window.pack();
            window.setLocation(0, 0);
            window.setVisible(true);
        });
        assertTrue(ViewTesting.await(() -> panel.isShowing() && panel.getWidth() > 0, 10_000), "the panel is not shown");
    }

    /** The panel's device area in its window: left, top, width, height. */
    private static int[] area(FramecasterPanel panel) throws Exception {
        AtomicReference<int[]> area = new AtomicReference<>();
        SwingUtilities.invokeAndWait(() -> {
            Point at = SwingUtilities.convertPoint(panel, 0, 0, SwingUtilities.getWindowAncestor(panel));
            area.set(new int[] {(int) Math.round(at.x * SCALE), (int) Math.round(at.y * SCALE),
                (int) Math.round(panel.getWidth() * SCALE), (int) Math.round(panel.getHeight() * SCALE)});
        });
        return area.get();
    }

    /** Reads the screen until the check passes; the last failure otherwise. */
    private static String awaitScreen(FramecasterPanel panel, int frameWidth, int frameHeight,
            IntBinaryOperator pattern, String expected) throws Exception {
        int[] area = area(panel);
        String failure = null;
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        do {
            SwingUtilities.invokeAndWait(() -> Toolkit.getDefaultToolkit().sync());
            failure = Pictures.check(ViewTesting.grab(TITLE), area[0], area[1], area[2], area[3], frameWidth, frameHeight,
                    pattern, expected);
            if (failure == null) {
                return null;
            }
            Thread.sleep(50);
        } while (System.nanoTime() < deadline);
        return "in " + area[2] + "x" + area[3] + " at " + area[0] + "," + area[1] + ": " + failure;
    }

    /**
     * One frame shown at 1:1, half size, a quarter and double size, in device pixels: kept
     * whole at 1:1, averaged when shrunk (a quarter through a 2 × 2 halving: sampling alone
     * would miss the sparse columns) but not more than its device size needs (at 0.8, fine
     * stripes keep some contrast), the nearest pixel when asked for speed, and placed with
     * its margins.
     */
    @ParameterizedTest(name = "{0} {1}x{2} in {3}x{4}, fast {5}: {6}")
    @CsvSource({
        "stripes, 320, 240, 320, 240, false, exact",
        "stripes, 640, 480, 320, 240, false, level 128",
        "stripes, 640, 480, 320, 240, true,  whole",
        "stripes, 400, 300, 320, 240, false, contrast",
        "sparse, 1280, 960, 320, 240, false, level 64",
        "sparse, 1280, 960, 320, 240, true,  whole",
        "bars,    160, 120, 320, 240, false, bars",
        "bars,    320, 120, 320, 240, false, bars",
        "bars,    640, 200, 320, 240, false, bars",
    })
    void showsTheFramesPixels(String name, int frameWidth, int frameHeight, int viewWidth, int viewHeight,
            boolean fast, String expected) throws Exception {
        FramecasterPanel panel = new FramecasterPanel();
        panel.setFastScaling(fast);
        open(panel, viewWidth, viewHeight);
        IntBinaryOperator pattern = Pictures.named(name, frameWidth);
        int channel = ViewTesting.channel();
        panel.init(channel);
        ViewTesting.framecast(channel, "--input", ViewTesting.frameFile(directory, frameWidth, frameHeight, pattern)
                .toString(), "--size", frameWidth + "x" + frameHeight, "--fps", "0");
        assertTrue(ViewTesting.await(() -> panel.getFrameShown() == 1, 10_000), "frame 1 is not shown");
        assertNull(awaitScreen(panel, frameWidth, frameHeight, pattern, expected));
        assertEquals(1, panel.getFramesReceived());
        assertEquals(1, panel.getFramesPainted());
    }

    /** A second stream of another size replaces the first, with the margins the new size needs. */
    @Test
    void aNewSizeReplacesTheOld() throws Exception {
        FramecasterPanel panel = new FramecasterPanel();
        open(panel, 320, 240);
        int channel = ViewTesting.channel();
        panel.init(channel);
        IntBinaryOperator wide = Pictures.bars(320);
        ViewTesting.framecast(channel, "--input", ViewTesting.frameFile(directory, 320, 120, wide).toString(),
                "--size", "320x120", "--fps", "0");
        assertNull(awaitScreen(panel, 320, 120, wide, "bars"));
        IntBinaryOperator full = (x, y) -> Pictures.bars(320).applyAsInt(319 - x, y);
        ViewTesting.framecast(channel, "--input", ViewTesting.frameFile(directory, 320, 240, full).toString(),
                "--size", "320x240", "--fps", "0");
        assertNull(awaitScreen(panel, 320, 240, full, "bars"));
        assertNull(awaitScreen(panel, 320, 240, full, "exact"));
        assertEquals(2, panel.getFrameShown());
    }

    /**
     * With the event thread held, a stream runs to its end (the worker never waits for
     * it); once free, the event thread paints the newest frame only.
     */
    @Test
    void framesAreDroppedWhileTheEventThreadIsBusy() throws Exception {
        FramecasterPanel panel = new FramecasterPanel();
        open(panel, 320, 240);
        int channel = ViewTesting.channel();
        panel.init(channel);
        CountDownLatch held = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        SwingUtilities.invokeLater(() -> {
            held.countDown();
            try {
                release.await();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        });
        held.await();
        long paintedBefore = panel.getFramesPainted();
        try {
            ViewTesting.framecast(channel, "--pattern", "moving", "--size", "320x240", "--frames", "60", "--fps", "0");
            assertEquals(60, panel.getFramesReceived());
            assertEquals(paintedBefore, panel.getFramesPainted(), "painted while the event thread was held");
        } finally {
            release.countDown();
        }
        assertTrue(ViewTesting.await(() -> panel.getFrameShown() == 60, 10_000), "shown " + panel.getFrameShown());
        SwingUtilities.invokeAndWait(() -> {
        });
        assertTrue(panel.getFramesPainted() <= paintedBefore + 2, "painted " + panel.getFramesPainted()
                + " frames, " + paintedBefore + " before the event thread was held");
    }

    /**
     * Removing the panel from its window closes its channel: a new panel opens the same
     * channel and shows its frames, and the old one receives none of them.
     */
    @Test
    void removingThePanelFreesItsChannel() throws Exception {
        FramecasterPanel first = new FramecasterPanel();
        open(first, 320, 240);
        int channel = ViewTesting.channel();
        first.init(channel);
        assertThrows(IllegalStateException.class, () -> first.init(ViewTesting.channel()));
        ViewTesting.framecast(channel, "--pattern", "bars", "--size", "64x48", "--frames", "1", "--fps", "0");
        assertTrue(ViewTesting.await(() -> first.getFrameShown() == 1, 10_000), "the first panel shows nothing");

        FramecasterPanel second = new FramecasterPanel();
        SwingUtilities.invokeAndWait(() -> {
            window.getContentPane().remove(first);
            window.getContentPane().add(second);
            window.validate();
        });
        second.init(channel);
        ViewTesting.framecast(channel, "--pattern", "bars", "--size", "64x48", "--frames", "3", "--fps", "0");
        assertTrue(ViewTesting.await(() -> second.getFrameShown() == 3, 10_000), "shown " + second.getFrameShown());
        assertEquals(1, first.getFramesReceived());
    }

    /**
     * Reads the screen until it shows frame {@code frame} of the script producer pixel for
     * pixel; the last failure otherwise.
     */
    private static String awaitFrame(FramecasterPanel panel, int frame, int width, int height, int bytesPerPixel, int low,
            int high) throws Exception {
        int[] area = area(panel);
        String failure;
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        do {
            SwingUtilities.invokeAndWait(() -> Toolkit.getDefaultToolkit().sync());
            failure = ScriptFrames.check(ViewTesting.grab(TITLE), area[0], area[1], area[2], area[3], frame, width,
                    height, bytesPerPixel, low, high, 0x000000);
            if (failure == null) {
                return null;
            }
            Thread.sleep(50);
        } while (System.nanoTime() < deadline);
        return "in " + area[2] + "x" + area[3] + ": " + failure;
    }

    /**
     * Each format at 1:1, every pixel: gray as (Y, Y, Y), 16-bit gray by its top byte or
     * through a window, B G R and B G R x as they are.
     */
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
        FramecasterPanel panel = new FramecasterPanel();
        if (high != 0) {
            panel.setGrayWindow(low, high);
        }
        open(panel, 320, 240);
        int channel = ViewTesting.channel();
        panel.init(channel);
        ScriptFrames.start(channel, ScriptFrames.stream(320, 240, bytesPerPixel, 1)).finish();
        assertTrue(ViewTesting.await(() -> panel.getFrameShown() == 1, 10_000), "frame 1 is not shown");
        assertNull(awaitFrame(panel, 1, 320, 240, bytesPerPixel, low, high));
        assertEquals(1, panel.getFramesReceived());
        assertThrows(IllegalArgumentException.class, () -> panel.setGrayWindow(high, low));
    }

    /** Gray at 320x120, then BGR at 320x240 from the same producer: the second replaces the first whole. */
    @Test
    void aNewFormatAndSizeReplaceTheOld() throws Exception {
        FramecasterPanel panel = new FramecasterPanel();
        open(panel, 320, 240);
        int channel = ViewTesting.channel();
        panel.init(channel);
        List<String> steps = new ArrayList<>(ScriptFrames.stream(320, 120, 1, 1));
        steps.addAll(List.of("hold", "stop", "drop-image"));
        steps.addAll(ScriptFrames.stream(320, 240, 3, 2));
        ScriptFrames producer = ScriptFrames.start(channel, steps);
        producer.awaitAcks(2);
        assertNull(awaitFrame(panel, 1, 320, 120, 1, 0, 0));
        producer.proceed();
        producer.finish();
        assertNull(awaitFrame(panel, 2, 320, 240, 3, 0, 0));
        assertEquals(2, panel.getFrameShown());
    }

    /**
     * A stream of 5 bytes a pixel after a shown one: one line says why, its frames are
     * counted, and the panel shows its background, neither the old picture nor the new bytes.
     */
    @Test
    void anUnknownFormatShowsNothingAndSaysSo() throws Exception {
        FramecasterPanel panel = new FramecasterPanel();
        open(panel, 320, 240);
        int channel = ViewTesting.channel();
        panel.init(channel);
        List<String> steps = new ArrayList<>(ScriptFrames.stream(320, 240, 3, 1));
        steps.addAll(List.of("hold", "stop", "drop-image"));
        steps.addAll(ScriptFrames.stream(320, 240, 5, 2));
        steps.add("render");
        ScriptFrames producer = ScriptFrames.start(channel, steps);
        producer.awaitAcks(2);
        assertNull(awaitFrame(panel, 1, 320, 240, 3, 0, 0));
        PrintStream before = System.err;
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        System.setErr(new PrintStream(said, true, StandardCharsets.UTF_8));
        try {
            producer.proceed();
            producer.finish();
        } finally {
            System.setErr(before);
        }
        String text = said.toString(StandardCharsets.UTF_8);
        assertEquals(1, text.lines().filter(line -> line.contains("5 bytes a pixel are not shown")).count(), text);
        assertEquals(3, panel.getFramesReceived());
        assertTrue(ViewTesting.await(() -> panel.getFrameShown() == 0, 10_000), "shows " + panel.getFrameShown());
        assertNull(awaitFrame(panel, 0, 0, 0, 3, 0, 0));
        assertEquals(1, panel.getFramesPainted());
    }
}
