package com.velmora.framecaster.swing;

import java.awt.Color;
import java.awt.Dimension;
import java.awt.Graphics;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.geom.AffineTransform;
import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.awt.image.DirectColorModel;
import java.awt.image.Raster;
import java.awt.image.WritableRaster;
import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicBoolean;

import javax.swing.JComponent;

import com.velmora.framecaster.FrameChannel;
import com.velmora.framecaster.view.FrameExchange;
import com.velmora.framecaster.view.FrameFeed;

/**
 * A Swing component that shows the frames a producer process streams on a numbered channel.
 *
 * <p>{@link #init(int)} opens the channel. Frames are width × height pixels, rows packed, of
 * 1 byte (8-bit gray), 2 (16-bit gray, little-endian: see {@link #setGrayWindow}), 3 (B, G,
 * R) or 4 (B, G, R, A; the A byte is not shown); the channel's worker thread copies each one
 * into an image whose {@code int} raster holds B, G, R, x bytes (converting the other
 * formats as it copies), and asks for a
 * repaint without waiting for the event thread. Frames that come faster than the panel
 * paints are dropped, never queued, and the last frame stays shown after the stream stops.
 *
 * <p>The panel shows the newest frame scaled to fit, keeping its aspect ratio, centred, with
 * the margins in its background colour. It works in device pixels: with
 * {@code -Dsun.java2d.uiScale=2} a frame as large as the panel's device area is shown 1:1.
 * A frame shown at another size is scaled bilinearly; shrunk below half, each halving first
 * averages 2 × 2 pixels (on the worker, as it copies) so that fine detail does not shimmer.
 * {@link #setFastScaling} takes the nearest pixel instead.
 *
 * <p>A panel listens on one channel at a time: {@code init} while it listens throws
 * {@link IllegalStateException}. Removing the panel from its window ({@code removeNotify})
 * closes the channel, as {@link #unInit()} does; {@code init} may then open one again.
 * The native library is {@code libFramecasterChannel}, loaded by {@link FrameChannel}.
 */
public class FramecasterPanel extends JComponent {
    private static final long serialVersionUID = 1L;
    private static final DirectColorModel RGB = new DirectColorModel(24, 0xff0000, 0xff00, 0xff);

    private final transient Object channelLock = new Object();
    /** Guarded by {@link #channelLock}. */
    private transient FrameChannel channel;
    /** The number {@link #channel} listens on; guarded by {@link #channelLock}. */
    private int channelNumber;
    /** The streams' frames on their way from the worker, and the frames received. */
    private final transient FrameFeed feed = new FrameFeed("FramecasterPanel", false);
    /** The number of the newest frame painted; event thread only. */
    private long paintedNumber;

    /** Set from a frame's repaint request until the paint that takes the newest frame. */
    private final AtomicBoolean repaintPending = new AtomicBoolean();

    private volatile long framesPainted;
    private volatile long frameShown;
    private volatile boolean fastScaling;

    public FramecasterPanel() {
        setOpaque(true);
        setBackground(Color.BLACK);
    }

    /**
     * Opens channel {@code channel} and starts listening for its producer; from any thread.
     * Throws {@code FramecasterException} when the channel cannot be opened.
     */
    public void init(int channel) {
        synchronized (channelLock) {
            if (this.channel != null) {
                throw new IllegalStateException("the panel listens on channel " + channelNumber);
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
     * Stops listening and releases the channel; the last frame stays shown. Called by
     * {@link #removeNotify()}; nothing happens when the panel does not listen.
     */
    public void unInit() {
        synchronized (channelLock) {
            if (channel != null) {
                channel.close();
                channel = null;
            }
        }
    }

    @Override
    public void removeNotify() {
        unInit();
        super.removeNotify();
    }

    /** Frames copied out of the producer's memory so far; readable from any thread. */
    public long getFramesReceived() {
        return feed.framesReceived();
    }

    /** Distinct frames painted so far; at most {@link #getFramesReceived()}. */
    public long getFramesPainted() {
        return framesPainted;
    }

    /** The number of the frame on the screen, counted from 1; 0 before the first is painted. */
    public long getFrameShown() {
        return frameShown;
    }

    /**
     * Whether frames shown at another size than their own take the nearest pixel (for speed)
     * rather than being scaled bilinearly and averaged below half size (for looks).
     */
    public void setFastScaling(boolean fast) {
        fastScaling = fast;
        repaint();
    }

    public boolean getFastScaling() {
        return fastScaling;
    }

    /** The newest frame's size in points at the screen's scale, or else the component's own. */
    @Override
    public Dimension getPreferredSize() {
        FrameExchange current = feed.shown();
        if (isPreferredSizeSet() || current == null) {
            return super.getPreferredSize();
        }
        AffineTransform scale = getGraphicsConfiguration() == null ? new AffineTransform()
                : getGraphicsConfiguration().getDefaultTransform();
        return new Dimension((int) Math.ceil(current.width / scale.getScaleX()),
                (int) Math.ceil(current.height / scale.getScaleY()));
    }

    @Override
    protected void paintComponent(Graphics graphics) {
        Graphics2D g = (Graphics2D) graphics.create();
        try {
            // In device pixels from here on: the frame is scaled once, from its pixels to the screen's.
            AffineTransform user = g.getTransform();
            int areaWidth = (int) Math.round(getWidth() * user.getScaleX());
            int areaHeight = (int) Math.round(getHeight() * user.getScaleY());
            g.setTransform(AffineTransform.getTranslateInstance(Math.round(user.getTranslateX()),
                    Math.round(user.getTranslateY())));
            g.setColor(getBackground());
            // Cleared before the newest frame is taken: a frame published after that asks again.
            repaintPending.set(false);
            FrameExchange current = feed.shown();
            if (current == null || areaWidth <= 0 || areaHeight <= 0) {
                g.fillRect(0, 0, areaWidth, areaHeight);
                if (current == null) {
                    frameShown = 0;
                }
                return;
            }
            FrameExchange.Fit fit = FrameExchange.fit(current.width, current.height, areaWidth, areaHeight);
            boolean fast = fastScaling;
            int halvings = fast ? 0 : FrameExchange.halvings(current.width, current.height, fit.width(), fit.height());
            FrameExchange.Picture picture = current.take(halvings);
            if (picture == null) {
                g.fillRect(0, 0, areaWidth, areaHeight);
                return;
            }
            fillAround(g, areaWidth, areaHeight, fit);
            FrameExchange.Level level = picture.level(halvings);
            boolean exact = level.width == fit.width() && level.height == fit.height();
            g.setRenderingHint(RenderingHints.KEY_INTERPOLATION, fast || exact
                    ? RenderingHints.VALUE_INTERPOLATION_NEAREST_NEIGHBOR : RenderingHints.VALUE_INTERPOLATION_BILINEAR);
            g.drawImage(image(level), fit.x(), fit.y(), fit.x() + fit.width(), fit.y() + fit.height(), 0, 0,
                    level.width, level.height, null);
            if (picture.number > paintedNumber) {
                paintedNumber = picture.number;
                framesPainted++;
            }
            frameShown = picture.number;
        } finally {
            g.dispose();
        }
    }

    /** The image over a level's pixels: a {@code TYPE_INT_RGB} raster that is the array itself. */
    private static BufferedImage image(FrameExchange.Level level) {
        if (level.image == null) {
            DataBufferInt data = new DataBufferInt(level.pixels, level.pixels.length);
            WritableRaster raster = Raster.createPackedRaster(data, level.width, level.height, level.width,
                    RGB.getMasks(), null);
            level.image = new BufferedImage(RGB, raster, false, null);
        }
        return (BufferedImage) level.image;
    }

    /** Fills the area but the frame's rectangle: what the frame covers is drawn once. */
    private static void fillAround(Graphics2D g, int width, int height, FrameExchange.Fit fit) {
        int right = fit.x() + fit.width();
        int bottom = fit.y() + fit.height();
        g.fillRect(0, 0, width, fit.y());
        g.fillRect(0, bottom, width, height - bottom);
        g.fillRect(0, fit.y(), fit.x(), fit.height());
        g.fillRect(right, fit.y(), width - right, fit.height());
    }

    /** Asks the event thread for a paint, once until that paint; never waits for it. */
    private void requestRepaint() {
        if (repaintPending.compareAndSet(false, true)) {
            repaint();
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
     * standard error, and its frames are counted but not shown: the panel shows its
     * background until the next start. A stream whose buffer is not of its size is ignored.
     * This and {@link #render} and {@link #stop} run
     * on the channel's worker thread, one at a time; subclasses may override them, calling
     * the panel's own, and must never call {@link #unInit} from inside one.
     */
    protected void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
        show(feed.start(width, height, bytesPerPixel, frame));
    }

    /** A new frame is in the buffer: copied now, as the buffer is valid only during callbacks. */
    protected void render() {
        show(feed.render());
    }

    /** The stream ends; its buffer goes away when this returns. The last frame stays shown. */
    protected void stop() {
        feed.stop();
    }

    /** Asks the event thread for what a callback changed. */
    private void show(FrameFeed.Change change) {
        if (change == FrameFeed.Change.NONE) {
            return;
        }
        if (change != FrameFeed.Change.FRAME) {
            revalidate();
        }
        requestRepaint();
    }

    /** The channel's callbacks, handed to the panel's own methods. */
    private final class Listener implements FrameChannel.Listener {
        @Override
        public void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
            FramecasterPanel.this.start(width, height, bytesPerPixel, frame);
        }

        @Override
        public void render() {
            FramecasterPanel.this.render();
        }

        @Override
        public void stop() {
            FramecasterPanel.this.stop();
        }
    }
}
