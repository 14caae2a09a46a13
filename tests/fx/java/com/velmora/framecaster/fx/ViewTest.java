package com.velmora.framecaster.fx;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.function.IntBinaryOperator;

import javafx.application.Platform;
import javafx.geometry.Point2D;
import javafx.scene.Scene;
import javafx.scene.layout.StackPane;
import javafx.stage.Screen;
import javafx.stage.Stage;
import javafx.stage.StageStyle;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

import com.velmora.framecaster.testing.Pictures;
import com.velmora.framecaster.testing.ScriptFrames;
import com.velmora.framecaster.testing.ViewTesting;

/**
 * The view in a window, fed by framecast, read back from the X server's screen in device
 * pixels. ctest runs the class at a scale of 1 and again with {@code glass.gtk.uiScale} 2.
 */
class ViewTest {
    private static final String TITLE = "ViewTest " + ProcessHandle.current().pid();

    @TempDir
    Path directory;
    private Stage stage;

    @BeforeAll
    static void startFx() throws InterruptedException {
        CountDownLatch started = new CountDownLatch(1);
        Platform.startup(started::countDown);
        Platform.setImplicitExit(false);
        assertTrue(started.await(30, TimeUnit.SECONDS), "JavaFX did not start");
    }

    @AfterEach
    void closeWindow() throws Exception {
        if (stage != null) {
            fx(() -> {
                stage.close();
                return null;
            });
        }
    }

    /** Runs {@code task} on the FX thread and gives its result. */
    private static <T> T fx(Callable<T> task) throws Exception {
        FutureTask<T> future = new FutureTask<>(task);
        Platform.runLater(future);
        return future.get(30, TimeUnit.SECONDS);
    }

    /** A window at the screen's corner whose only content is {@code view}, {@code width × height} device pixels. */
    private void open(FramecasterView view, int width, int height) throws Exception {
        double scale = fx(() -> Screen.getPrimary().getOutputScaleX());
        fx(() -> {
            stage = new Stage(StageStyle.UNDECORATED);
            stage.setTitle(TITLE);
            stage.setX(0);
            stage.setY(0);
            stage.setScene(new Scene(new StackPane(view), width / scale, height / scale));
            stage.show();
            return null;
        });
        assertTrue(ViewTesting.await(() -> view.getWidth() == width / scale && view.getHeight() == height / scale,
                10_000), "the view is " + view.getWidth() + "x" + view.getHeight() + " points");
    }

    /** The view's device area in its window: left, top, width, height. */
    private static int[] area(FramecasterView view) throws Exception {
        return fx(() -> {
            double scale = view.getScene().getWindow().getRenderScaleX();
            Point2D at = view.localToScene(0, 0);
            return new int[] {(int) Math.round(at.getX() * scale), (int) Math.round(at.getY() * scale),
                (int) Math.round(view.getWidth() * scale), (int) Math.round(view.getHeight() * scale)};
        });
    }

    /** Reads the screen until the check passes; the last failure otherwise. */
    private static String awaitScreen(FramecasterView view, int frameWidth, int frameHeight,
            IntBinaryOperator pattern, String expected) throws Exception {
        int[] area = area(view);
        String failure = null;
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        do {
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
     * its margins. The frames' alpha bytes are 0: the view shows them opaque.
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
        FramecasterView view = fx(FramecasterView::new);
        fx(() -> {
            view.setFastScaling(fast);
            return null;
        });
        open(view, viewWidth, viewHeight);
        IntBinaryOperator pattern = Pictures.named(name, frameWidth);
        int channel = ViewTesting.channel();
        view.init(channel);
        ViewTesting.framecast(channel, "--input", ViewTesting.frameFile(directory, frameWidth, frameHeight, pattern)
                .toString(), "--size", frameWidth + "x" + frameHeight, "--fps", "0");
        assertTrue(ViewTesting.await(() -> view.getFrameShown() == 1, 10_000), "frame 1 is not shown");
        assertNull(awaitScreen(view, frameWidth, frameHeight, pattern, expected));
        assertEquals(1, view.getFramesReceived());
        assertEquals(1, view.getFramesPainted());
    }

    /** A second stream of another size replaces the first, with the margins the new size needs. */
    @Test
    void aNewSizeReplacesTheOld() throws Exception {
        FramecasterView view = fx(FramecasterView::new);
        open(view, 320, 240);
        int channel = ViewTesting.channel();
        view.init(channel);
        IntBinaryOperator wide = Pictures.bars(320);
        ViewTesting.framecast(channel, "--input", ViewTesting.frameFile(directory, 320, 120, wide).toString(),
                "--size", "320x120", "--fps", "0");
        assertNull(awaitScreen(view, 320, 120, wide, "bars"));
        IntBinaryOperator full = (x, y) -> Pictures.bars(320).applyAsInt(319 - x, y);
        ViewTesting.framecast(channel, "--input", ViewTesting.frameFile(directory, 320, 240, full).toString(),
                "--size", "320x240", "--fps", "0");
        assertNull(awaitScreen(view, 320, 240, full, "bars"));
        assertNull(awaitScreen(view, 320, 240, full, "exact"));
        assertEquals(2, view.getFrameShown());
    }

    /**
     * With the FX thread held, a stream runs to its end (the worker never waits for it);
     * once free, the FX thread writes the newest frame only.
     */
    @Test
    void framesAreDroppedWhileTheFxThreadIsBusy() throws Exception {
        FramecasterView view = fx(FramecasterView::new);
        open(view, 320, 240);
        int channel = ViewTesting.channel();
        view.init(channel);
        CountDownLatch held = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        Platform.runLater(() -> {
            held.countDown();
            try {
                release.await();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        });
        held.await();
        long paintedBefore = view.getFramesPainted();
        try {
            ViewTesting.framecast(channel, "--pattern", "moving", "--size", "320x240", "--frames", "60", "--fps", "0");
            assertEquals(60, view.getFramesReceived());
            assertEquals(paintedBefore, view.getFramesPainted(), "written while the FX thread was held");
        } finally {
            release.countDown();
        }
        assertTrue(ViewTesting.await(() -> view.getFrameShown() == 60, 10_000), "shown " + view.getFrameShown());
        fx(() -> null);
        assertTrue(view.getFramesPainted() <= paintedBefore + 2, "wrote " + view.getFramesPainted()
                + " frames, " + paintedBefore + " before the FX thread was held");
    }

    /**
     * Taking the view out of its scene closes its channel: a new view opens the same channel
     * and shows its frames, and the old one receives none of them.
     */
    @Test
    void leavingTheSceneFreesTheChannel() throws Exception {
        FramecasterView first = fx(FramecasterView::new);
        open(first, 320, 240);
        int channel = ViewTesting.channel();
        first.init(channel);
        assertThrows(IllegalStateException.class, () -> first.init(ViewTesting.channel()));
        ViewTesting.framecast(channel, "--pattern", "bars", "--size", "64x48", "--frames", "1", "--fps", "0");
        assertTrue(ViewTesting.await(() -> first.getFrameShown() == 1, 10_000), "the first view shows nothing");

        FramecasterView second = fx(() -> {
            FramecasterView next = new FramecasterView();
            ((StackPane) first.getParent()).getChildren().setAll(next);
            return next;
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
    private static String awaitFrame(FramecasterView view, int frame, int width, int height, int bytesPerPixel, int low,
            int high) throws Exception {
        int[] area = area(view);
        String failure;
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        do {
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
        FramecasterView view = new FramecasterView();
        if (high != 0) {
            view.setGrayWindow(low, high);
        }
        open(view, 320, 240);
        int channel = ViewTesting.channel();
        view.init(channel);
        ScriptFrames.start(channel, ScriptFrames.stream(320, 240, bytesPerPixel, 1)).finish();
        assertTrue(ViewTesting.await(() -> view.getFrameShown() == 1, 10_000), "frame 1 is not shown");
        assertNull(awaitFrame(view, 1, 320, 240, bytesPerPixel, low, high));
        assertEquals(1, view.getFramesReceived());
        assertThrows(IllegalArgumentException.class, () -> view.setGrayWindow(high, low));
    }

    /** Gray at 320x120, then BGR at 320x240 from the same producer: the second replaces the first whole. */
    @Test
    void aNewFormatAndSizeReplaceTheOld() throws Exception {
        FramecasterView view = new FramecasterView();
        open(view, 320, 240);
        int channel = ViewTesting.channel();
        view.init(channel);
        List<String> steps = new ArrayList<>(ScriptFrames.stream(320, 120, 1, 1));
        steps.addAll(List.of("hold", "stop", "drop-image"));
        steps.addAll(ScriptFrames.stream(320, 240, 3, 2));
        ScriptFrames producer = ScriptFrames.start(channel, steps);
        producer.awaitAcks(2);
        assertNull(awaitFrame(view, 1, 320, 120, 1, 0, 0));
        producer.proceed();
        producer.finish();
        assertNull(awaitFrame(view, 2, 320, 240, 3, 0, 0));
        assertEquals(2, view.getFrameShown());
    }

    /**
     * A stream of 5 bytes a pixel after a shown one: one line says why, its frames are
     * counted, and the view shows its background, neither the old picture nor the new bytes.
     */
    @Test
    void anUnknownFormatShowsNothingAndSaysSo() throws Exception {
        FramecasterView view = new FramecasterView();
        open(view, 320, 240);
        int channel = ViewTesting.channel();
        view.init(channel);
        List<String> steps = new ArrayList<>(ScriptFrames.stream(320, 240, 3, 1));
        steps.addAll(List.of("hold", "stop", "drop-image"));
        steps.addAll(ScriptFrames.stream(320, 240, 5, 2));
        steps.add("render");
        ScriptFrames producer = ScriptFrames.start(channel, steps);
        producer.awaitAcks(2);
        assertNull(awaitFrame(view, 1, 320, 240, 3, 0, 0));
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
        assertEquals(3, view.getFramesReceived());
        assertTrue(ViewTesting.await(() -> view.getFrameShown() == 0, 10_000), "shows " + view.getFrameShown());
        assertNull(awaitFrame(view, 0, 0, 0, 3, 0, 0));
        assertEquals(1, view.getFramesPainted());
    }
}
