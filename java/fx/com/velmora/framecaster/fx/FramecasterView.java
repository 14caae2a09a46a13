package com.velmora.framecaster.fx;

import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicBoolean;

import javafx.application.Platform;
import javafx.beans.value.ChangeListener;
import javafx.scene.image.ImageView;
import javafx.scene.image.PixelFormat;
import javafx.scene.image.WritableImage;
import javafx.scene.layout.Background;
import javafx.scene.layout.BackgroundFill;
import javafx.scene.layout.Region;
import javafx.scene.paint.Color;
import javafx.stage.Window;

import com.velmora.framecaster.FrameChannel;
import com.velmora.framecaster.view.FrameExchange;
import com.velmora.framecaster.view.FrameFeed;

/**
 * A JavaFX node that shows the frames a producer process streams on a numbered channel.
 *
 * <p>{@link #init(int)} opens the channel. Frames are width × height pixels, rows packed, of
 * 1 byte (8-bit gray), 2 (16-bit gray, little-endian: see {@link #setGrayWindow}), 3 (B, G,
 * R) or 4 (B, G, R, A); the channel's worker thread copies each one, converted to B, G, R, A
 * as it goes with the alpha byte forced opaque (as premultiplied BGRA bytes, which JavaFX
 * copies as they are), and asks the FX thread to write it into a {@link WritableImage},
 * which an {@link ImageView} shows.
 * Requests are merged: the FX thread writes only the newest frame,
 * once, and frames that come faster are dropped, never queued; the worker never waits for
 * the FX thread. The last frame stays shown after the stream stops.
 *
 * <p>The view shows the newest frame scaled to fit, keeping its aspect ratio, centred; the
 * margins show its background (black unless styled). It works in device pixels: at a render
 * scale of 2 ({@code -Dglass.gtk.uiScale=2}) a frame as large as the view's device area is
 * shown 1:1. A frame shown at another size is scaled bilinearly; shrunk below half, each
 * halving first averages 2 × 2 pixels (on the worker, as it copies) so that fine detail
 * does not shimmer. {@link #setFastScaling} takes the nearest pixel instead.
 *
 * <p>A view listens on one channel at a time: {@code init} while it listens throws
 * {@link IllegalStateException}. Taking the view out of its scene closes the channel, as
 * {@link #unInit()} does; {@code init} may then open one again. The native library is
 * {@code libFramecasterChannel}, loaded by {@link FrameChannel}.
 */
public class FramecasterView extends Region {
    private final Object channelLock = new Object();
    /** Guarded by {@link #channelLock}. */
    private FrameChannel channel;
    /** The number {@link #channel} listens on; guarded by {@link #channelLock}. */
    private int channelNumber;
    /** The streams' frames on their way from the worker, and the frames received. */
    private final FrameFeed feed = new FrameFeed("FramecasterView", true);

    private final ImageView imageView = new ImageView();
    /** What the image holds: a level of the frame numbered {@link #writtenNumber}; FX thread only. */
    private WritableImage image;
    private FrameExchange.Level writtenLevel;
    private long writtenNumber;

    /** Set from a frame's request until the FX thread takes the newest frame. */
    private final AtomicBoolean updatePending = new AtomicBoolean();
    private final Runnable update = () -> {
        updatePending.set(false);
        show();
    };
    private final ChangeListener<Number> rescaled = (property, before, after) -> requestLayout();
    private final ChangeListener<Window> moved = (property, before, after) -> watch(after);
    private Window watched;

    private volatile long framesPainted;
    private volatile long frameShown;
    private volatile boolean fastScaling;

    public FramecasterView() {
        setBackground(new Background(new BackgroundFill(Color.BLACK, null, null)));
        imageView.setManaged(false);
        getChildren().add(imageView);
        sceneProperty().addListener((property, before, after) -> {
            if (before != null) {
                before.windowProperty().removeListener(moved);
            }
            if (after == null) {
                unInit();
                watch(null);
            } else {
                after.windowProperty().addListener(moved);
                watch(after.getWindow());
            }
        });
    }

    /** The render scale comes from the window the view is in: followed to another screen. */
    private void watch(Window window) {
        if (watched != null) {
            watched.renderScaleXProperty().removeListener(rescaled);
            watched.renderScaleYProperty().removeListener(rescaled);
        }
        watched = window;
        if (window != null) {
            window.renderScaleXProperty().addListener(rescaled);
            window.renderScaleYProperty().addListener(rescaled);
        }
        requestLayout();
    }

    /**
     * Opens channel {@code channel} and starts listening for its producer; from any thread.
     * Throws {@code FramecasterException} when the channel cannot be opened.
     */
    public void init(int channel) {
        synchronized (channelLock) {
            if (this.channel != null) {
                throw new IllegalStateException("the view listens on channel " + channelNumber);
            }
            FrameChannel opened = new FrameChannel(new Listener());
            try {
                opened.init(channel);
            } catch (RuntimeException e) {
                opened.close();
                throw e;
            }
            this.channel = opened;
            channelNumber = channel;
        }
    }

    /**
     * Stops listening and releases the channel; the last frame stays shown. Called when the
     * view leaves its scene; nothing happens when the view does not listen.
     */
    public void unInit() {
        synchronized (channelLock) {
            if (channel != null) {
                channel.close();
                channel = null;
            }
        }
    }

    /** Frames copied out of the producer's memory so far; readable from any thread. */
    public long getFramesReceived() {
        return feed.framesReceived();
    }

    /** Distinct frames written into the image shown so far; at most {@link #getFramesReceived()}. */
    public long getFramesPainted() {
        return framesPainted;
    }

    /** The number of the frame shown, counted from 1; 0 before the first is shown. */
    public long getFrameShown() {
        return frameShown;
    }

    /**
     * Whether frames shown at another size than their own take the nearest pixel (for speed)
     * rather than being scaled bilinearly and averaged below half size (for looks). FX
     * thread.
     */
    public void setFastScaling(boolean fast) {
        fastScaling = fast;
        requestLayout();
    }

    public boolean getFastScaling() {
        return fastScaling;
    }

    @Override
    protected double computePrefWidth(double height) {
        FrameExchange current = feed.shown();
        return current == null ? super.computePrefWidth(height) : current.width / scaleX() + snappedLeftInset()
                + snappedRightInset();
    }

    @Override
    protected double computePrefHeight(double width) {
        FrameExchange current = feed.shown();
        return current == null ? super.computePrefHeight(width) : current.height / scaleY() + snappedTopInset()
                + snappedBottomInset();
    }

    @Override
    protected void layoutChildren() {
        show();
    }

    private double scaleX() {
        Window window = getScene() == null ? null : getScene().getWindow();
        return window == null ? 1 : window.getRenderScaleX();
    }

    private double scaleY() {
        Window window = getScene() == null ? null : getScene().getWindow();
        return window == null ? 1 : window.getRenderScaleY();
    }

    /**
     * FX thread: the newest frame at the size the view shows it, written into the image
     * once, and the image placed on whole device pixels.
     */
    private void show() {
        FrameExchange current = feed.shown();
        double scaleX = scaleX();
        double scaleY = scaleY();
        int areaWidth = (int) Math.round(getWidth() * scaleX);
        int areaHeight = (int) Math.round(getHeight() * scaleY);
        if (current == null && image != null) {
            // A stream of a format not shown: the background, not the old stream's picture.
            image = null;
            imageView.setImage(null);
            writtenLevel = null;
            frameShown = 0;
        }
        if (current == null || areaWidth <= 0 || areaHeight <= 0) {
            return;
        }
        FrameExchange.Fit fit = FrameExchange.fit(current.width, current.height, areaWidth, areaHeight);
        boolean fast = fastScaling;
        int halvings = fast ? 0 : FrameExchange.halvings(current.width, current.height, fit.width(), fit.height());
        // Shrunk here, not by the scene graph, whose software pipeline does not always take
        // the nearest pixel when asked to: a picture shown smaller is made at its size.
        boolean shrink = fit.width() < current.width;
        FrameExchange.Picture picture = shrink ? current.take(halvings, fit.width(), fit.height(), fast)
                : current.take(0);
        if (picture == null) {
            return;
        }
        FrameExchange.Level level = shrink ? picture.resampled() : picture.level(0);
        if (level != writtenLevel || picture.number != writtenNumber) {
            if (image == null || (int) image.getWidth() != level.width || (int) image.getHeight() != level.height) {
                image = new WritableImage(level.width, level.height);
                imageView.setImage(image);
            }
            image.getPixelWriter().setPixels(0, 0, level.width, level.height, PixelFormat.getByteBgraPreInstance(),
                    level.bytes(), level.width * 4);
            writtenLevel = level;
            if (picture.number > writtenNumber) {
                framesPainted++;
            }
            writtenNumber = picture.number;
            frameShown = picture.number;
        }
        boolean exact = level.width == fit.width() && level.height == fit.height();
        imageView.setSmooth(!fast && !exact);
        imageView.setLayoutX(fit.x() / scaleX);
        imageView.setLayoutY(fit.y() / scaleY);
        imageView.setFitWidth(fit.width() / scaleX);
        imageView.setFitHeight(fit.height() / scaleY);
    }

    /** Asks the FX thread to show the newest frame, once until it does; never waits for it. */
    private void requestUpdate() {
        if (updatePending.compareAndSet(false, true)) {
            runLater(update);
        }
    }

    private static void runLater(Runnable action) {
        try {
            Platform.runLater(action);
        } catch (IllegalStateException toolkitGone) {
            // JavaFX has exited: nothing will be shown any more.
        }
    }

    /**
     * Frames of 16-bit gray from now on show {@code low} and below as black, {@code high} and
     * above as white, and the values between on a linear scale; by default each shows its top
     * 8 bits. The frame shown keeps its look until the next one. Any thread; throws
     * IllegalArgumentException unless {@code 0 <= low < high <= 65535}.
     */
    public void setGrayWindow(int low, int high) {
        feed.setGrayWindow(low, high);
    }

    /**
     * A stream begins: {@code frame} holds {@code width * height * bytesPerPixel} bytes, and
     * is valid only while a callback runs; {@code bytesPerPixel} names their format: 1 gray,
     * 2 gray 16-bit little-endian, 3 B G R, 4 B G R x. A stream of another format is told on
     * standard error, and its frames are counted but not shown: the view shows its
     * background until the next start. A stream whose buffer is not of its size is ignored.
     * This and {@link #render} and {@link #stop} run
     * on the channel's worker thread, one at a time; subclasses may override them, calling
     * the view's own, and must never call {@link #unInit} from inside one.
     */
    protected void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
        changed(feed.start(width, height, bytesPerPixel, frame));
    }

    /** A new frame is in the buffer: copied now, as the buffer is valid only during callbacks. */
    protected void render() {
        changed(feed.render());
    }

    /** The stream ends; its buffer goes away when this returns. The last frame stays shown. */
    protected void stop() {
        feed.stop();
    }

    /** Asks the FX thread for what a callback changed. */
    private void changed(FrameFeed.Change change) {
        if (change == FrameFeed.Change.NONE) {
            return;
        }
        if (change == FrameFeed.Change.LAYOUT) {
            runLater(() -> requestLayout());
        }
        requestUpdate();
    }

    /** The channel's callbacks, handed to the view's own methods. */
    private final class Listener implements FrameChannel.Listener {
        @Override
        public void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
            FramecasterView.this.start(width, height, bytesPerPixel, frame);
        }

        @Override
        public void render() {
            FramecasterView.this.render();
        }

        @Override
        public void stop() {
            FramecasterView.this.stop();
        }
    }
}
