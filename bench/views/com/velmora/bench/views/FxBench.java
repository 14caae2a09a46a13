package com.velmora.bench.views;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executors;
import java.util.concurrent.FutureTask;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.LongSupplier;

import javafx.application.Platform;
import javafx.scene.Node;
import javafx.scene.Scene;
import javafx.scene.image.ImageView;
import javafx.scene.image.PixelFormat;
import javafx.scene.image.WritableImage;
import javafx.scene.layout.StackPane;
import javafx.stage.Screen;
import javafx.stage.Stage;
import javafx.stage.StageStyle;

import com.velmora.framecaster.fx.FramecasterView;

/**
 * How the JavaFX view keeps up with framecast at 1:1, against a floor: the same
 * {@code WritableImage} update, from a prepared array at each tick (merged the same way),
 * with no channel.
 *
 * <pre>
 *   FxBench FRAME_W FRAME_H FPS WARMUP_SECONDS SECONDS NAME view|floor [FORMAT]
 * </pre>
 * It counts the frames received and written, the FX thread's processor time per written
 * frame and the latency from the view's render (the floor's tick) to the pulse that hands
 * the frame to the renderer (a post-layout pulse listener). With a FORMAT (framecast's
 * --format) the frames come in that format, and the line also gives the bytes of the view's
 * frame buffer and its worker's time in render per frame. Prints one BENCH line.
 */
public final class FxBench {
    private FxBench() {
    }

    private static final class TimedView extends FramecasterView {
        final Stats stats;

        TimedView(Stats stats) {
            this.stats = stats;
        }

        @Override
        protected void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
            stats.copies.started(frame.capacity());
            super.start(width, height, bytesPerPixel, frame);
        }

        @Override
        protected void render() {
            stats.rendered(getFramesReceived() + 1);
            stats.copies.time(super::render);
        }
    }

    /** The floor: a prepared frame written into a WritableImage at each tick, merged as the view merges. */
    private static final class Floor {
        final WritableImage image;
        final ImageView node;
        private final ByteBuffer pixels;
        private final AtomicBoolean pending = new AtomicBoolean();
        volatile long ticks;
        volatile long painted;
        volatile long shown;

        Floor(int width, int height) {
            pixels = ByteBuffer.allocateDirect(width * height * 4).order(ByteOrder.LITTLE_ENDIAN);
            for (int i = 0; i < width * height; i++) {
                pixels.putInt(4 * i, 0xff000000 | i);
            }
            image = new WritableImage(width, height);
            node = new ImageView(image);
        }

        void tick(Stats stats) {
            long number = ticks + 1;
            stats.rendered(number);
            ticks = number;
            if (pending.compareAndSet(false, true)) {
                Platform.runLater(() -> {
                    pending.set(false);
                    long newest = ticks;
                    image.getPixelWriter().setPixels(0, 0, (int) image.getWidth(), (int) image.getHeight(),
                            PixelFormat.getByteBgraPreInstance(), pixels, 4 * (int) image.getWidth());
                    painted++;
                    shown = newest;
                });
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int width = Integer.parseInt(args[0]);
        int height = Integer.parseInt(args[1]);
        double fps = Double.parseDouble(args[2]);
        double warmup = Double.parseDouble(args[3]);
        double seconds = Double.parseDouble(args[4]);
        String name = args[5];
        boolean floor = args[6].equals("floor");
        String format = args.length > 7 ? args[7] : null;

        CountDownLatch started = new CountDownLatch(1);
        Platform.startup(started::countDown);
        started.await();
        Stats stats = new Stats();
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        FutureTask<Object[]> opening = new FutureTask<>(() -> {
            double scale = Screen.getPrimary().getOutputScaleX();
            Object shownNode = floor ? new Floor(width, height) : new TimedView(stats);
            Node node = floor ? ((Floor) shownNode).node : (Node) shownNode;
            Stage stage = new Stage(StageStyle.UNDECORATED);
            stage.setX(0);
            stage.setY(0);
            Scene scene = new Scene(new StackPane(node), width / scale, height / scale);
            stage.setScene(scene);
            stage.show();
            return new Object[] {shownNode, scene, Thread.currentThread().getId()};
        });
        Platform.runLater(opening);
        Object[] opened = opening.get();
        Floor floorView = floor ? (Floor) opened[0] : null;
        TimedView view = floor ? null : (TimedView) opened[0];
        long fxThread = (Long) opened[2];
        LongSupplier shown = floor ? () -> floorView.shown : view::getFrameShown;
        LongSupplier painted = floor ? () -> floorView.painted : view::getFramesPainted;
        LongSupplier received = floor ? () -> floorView.ticks : view::getFramesReceived;
        Platform.runLater(() -> ((Scene) opened[1]).addPostLayoutPulseListener(() -> stats.shown(shown.getAsLong())));

        Process producer = null;
        ScheduledExecutorService ticker = null;
        if (floor) {
            ticker = Executors.newSingleThreadScheduledExecutor();
            ticker.scheduleAtFixedRate(() -> floorView.tick(stats), 0, Math.round(1e9 / fps), TimeUnit.NANOSECONDS);
        } else {
            int channel = Stats.channel();
            view.init(channel);
            producer = Stats.framecast(channel, width, height, fps, warmup + seconds + 1, format);
        }
        Thread.sleep(Math.round(warmup * 1000));
        long received0 = received.getAsLong();
        long painted0 = painted.getAsLong();
        long cpu0 = threads.getThreadCpuTime(fxThread);
        long t0 = System.nanoTime();
        stats.measuring = true;
        stats.copies.measuring(true);
        Thread.sleep(Math.round(seconds * 1000));
        stats.copies.measuring(false);
        stats.measuring = false;
        double elapsed = (System.nanoTime() - t0) / 1e9;
        long cpu = threads.getThreadCpuTime(fxThread) - cpu0;
        long receivedFrames = received.getAsLong() - received0;
        long paintedFrames = painted.getAsLong() - painted0;
        if (ticker != null) {
            ticker.shutdownNow();
        }
        if (producer != null) {
            producer.waitFor(30, TimeUnit.SECONDS);
        }
        if (receivedFrames == 0) {
            throw new IllegalStateException("no frame came");
        }
        System.out.println(Stats.line(name, floor ? "floor" : "view", width, height, fps, elapsed, receivedFrames,
                paintedFrames, cpu / 1e6, stats, format));
        System.exit(0);
    }
}
