package com.velmora.swt;

import java.io.File;
import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicBoolean;

import org.eclipse.swt.SWT;
import org.eclipse.swt.SWTException;
import org.eclipse.swt.graphics.GC;
import org.eclipse.swt.graphics.Rectangle;
import org.eclipse.swt.widgets.Canvas;
import org.eclipse.swt.widgets.Composite;
import org.eclipse.swt.widgets.Display;

/**
 * An SWT widget that shows the frames a producer process streams on a numbered channel.
 *
 * <p>{@link #init(int)} opens the channel; from then on the library's worker thread calls
 * {@link #start}, {@link #render} and {@link #stop} as the producer sends commands, one at
 * a time. Frames are width × height pixels of 4 bytes in B, G, R, A order, rows top to
 * bottom; the widget shows the newest one scaled to fit its client area, keeping the
 * aspect ratio. Frames that come faster than the widget can paint are dropped.
 *
 * <p>A widget listens on one channel for its life: {@code init} a second time throws
 * {@link IllegalStateException} (even after a failed one), and on a disposed widget
 * {@link SWTException} with {@link SWT#ERROR_WIDGET_DISPOSED}. Disposing the widget closes
 * the channel: its dispose listener calls {@link #unInit()} once. Do not call
 * {@code unInit} on a widget yourself.
 *
 * <p>The native library is loaded from the file named by the system property
 * {@code framecaster.library} (a relative name is taken from the working directory) when it
 * is set, otherwise from {@code java.library.path} as {@code libFramecaster.so}, or
 * {@code libFramecaster.dll} on Windows. The class must be on the class path: the library
 * finds it by name through the system class loader.
 */
public class Framecaster extends Canvas {
    static {
        String path = System.getProperty("framecaster.library");
        if (path != null) {
            System.load(new File(path).getAbsolutePath());
        } else if (File.separatorChar == '\\') {
            // The Windows DLL is libFramecaster.dll, and loadLibrary adds no prefix there.
            System.loadLibrary("libFramecaster");
        } else {
            System.loadLibrary("Framecaster");
        }
    }

    /** The frames of one stream. The worker owns {@code back}, the UI thread {@code front}. */
    private static final class Stream {
        final int width;
        final int height;
        byte[] back;
        /** The newest complete frame; guarded by {@link Framecaster#frameLock}. */
        byte[] ready;
        /** Whether {@code ready} holds a frame not yet painted; guarded by the lock. */
        boolean fresh;
        byte[] front;
        /** Whether {@code front} holds a frame; UI thread only. */
        boolean shown;

        Stream(int width, int height) {
            this.width = width;
            this.height = height;
            int bytes = width * height * 4;
            back = new byte[bytes];
            ready = new byte[bytes];
            front = new byte[bytes];
        }
    }

    /** The native record's address; 0 while there is none. */
    private long cMemoryStructure;

    private final Display display;
    private final Object frameLock = new Object();
    /** Guarded by {@link #frameLock}. */
    private Stream stream;

    /** The buffer of the running stream, worker only; null when no stream is accepted. */
    private volatile ByteBuffer frame;
    private volatile Stream workerStream;

    /** Set from a render's repaint request until the paint that takes the newest frame. */
    private final AtomicBoolean repaintPending = new AtomicBoolean();
    private final Runnable repaint = () -> {
        if (!isDisposed()) {
            redraw();
        }
    };

    /** The image the newest frame is shown from; UI thread only. */
    private FramePicture picture;

    private volatile long framesReceived;
    private volatile long framesPainted;

    public Framecaster(Composite parent, int style) {
        super(parent, style | SWT.NO_BACKGROUND);
        display = parent.getDisplay();
        addPaintListener(event -> paint(event.gc));
        addDisposeListener(event -> closeChannel());
        addDisposeListener(event -> disposePicture());
    }

    /** Opens channel {@code channel} and starts listening for its producer. */
    public native void init(int channel);

    /** Stops listening and releases the channel. Called by the widget's dispose. */
    public native void unInit();

    /**
     * Called by {@code init} before it creates anything, so this is where a second or late
     * {@code init} is refused: the exception ends it, and the library frees the record it had
     * made for that call.
     */
    protected void setCMemoryStructure(long address) {
        if (address != 0) {
            if (isDisposed()) {
                SWT.error(SWT.ERROR_WIDGET_DISPOSED);
            }
            if (cMemoryStructure != 0) {
                throw new IllegalStateException("init was already called on this widget");
            }
        }
        cMemoryStructure = address;
    }

    protected long getCMemoryStructure() {
        return cMemoryStructure;
    }

    /** Frames copied out of the producer's memory so far; readable from any thread. */
    public long getFramesReceived() {
        return framesReceived;
    }

    /** Distinct frames painted so far; at most {@link #getFramesReceived()}. */
    public long getFramesPainted() {
        return framesPainted;
    }

    /**
     * A stream begins: {@code frame} holds {@code width * height * bytesPerPixel} bytes.
     * Only 4 bytes per pixel (BGRA) is shown; any other stream is ignored until the next
     * start.
     */
    protected void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
        this.frame = null;
        long bytes = (long) width * height * bytesPerPixel;
        if (bytesPerPixel != 4 || width <= 0 || height <= 0 || bytes != frame.capacity()) {
            System.err.println("Framecaster: ignoring a stream of " + width + "x" + height + " pixels of "
                    + bytesPerPixel + " bytes (" + frame.capacity() + " bytes given); only 4 bytes a pixel, BGRA, is shown");
            return;
        }
        Stream next = new Stream(width, height);
        synchronized (frameLock) {
            stream = next;
        }
        workerStream = next;
        this.frame = frame;
    }

    /** A new frame is in the buffer: copy it now, since the buffer is valid only during callbacks. */
    protected void render() {
        ByteBuffer source = frame;
        Stream target = workerStream;
        if (source == null || target == null) {
            return;
        }
        source.get(0, target.back);
        synchronized (frameLock) {
            byte[] filled = target.back;
            target.back = target.ready;
            target.ready = filled;
            target.fresh = true;
        }
        framesReceived++;
        if (repaintPending.compareAndSet(false, true)) {
            try {
                display.asyncExec(repaint);
            } catch (SWTException displayGone) {
                // Nothing will paint any more.
            }
        }
    }

    /** The stream ends; its buffer goes away when this returns. The last frame stays shown. */
    protected void stop() {
        frame = null;
    }

    private void paint(GC gc) {
        Rectangle area = getClientArea();
        gc.setBackground(getBackground());
        // Cleared before the newest frame is taken: a frame published after that asks again.
        repaintPending.set(false);
        Stream current;
        boolean fresh = false;
        synchronized (frameLock) {
            current = stream;
            if (current != null && current.fresh) {
                byte[] newest = current.ready;
                current.ready = current.front;
                current.front = newest;
                current.fresh = false;
                current.shown = true;
                fresh = true;
                framesPainted++;
            }
        }
        if (current == null || !current.shown || area.width <= 0 || area.height <= 0) {
            gc.fillRectangle(area);
            return;
        }
        int width = current.width;
        int height = current.height;
        if (picture == null || picture.width != width || picture.height != height) {
            disposePicture();
            picture = new FramePicture(display, width, height);
            fresh = true;
        }
        if (fresh) {
            picture.show(current.front);
        }
        double scale = Math.min((double) area.width / width, (double) area.height / height);
        int shownWidth = Math.max(1, (int) Math.round(width * scale));
        int shownHeight = Math.max(1, (int) Math.round(height * scale));
        int x = area.x + (area.width - shownWidth) / 2;
        int y = area.y + (area.height - shownHeight) / 2;
        fillAround(gc, area, x, y, shownWidth, shownHeight);
        if (shownWidth == width && shownHeight == height) {
            gc.drawImage(picture.image(), x, y);
        } else {
            gc.drawImage(picture.image(), 0, 0, width, height, x, y, shownWidth, shownHeight);
        }
    }

    /** Fills {@code area} but the frame's rectangle: what the frame covers is drawn once. */
    private static void fillAround(GC gc, Rectangle area, int x, int y, int width, int height) {
        int right = area.x + area.width;
        int bottom = area.y + area.height;
        if (y > area.y) {
            gc.fillRectangle(area.x, area.y, area.width, y - area.y);
        }
        if (bottom > y + height) {
            gc.fillRectangle(area.x, y + height, area.width, bottom - y - height);
        }
        if (x > area.x) {
            gc.fillRectangle(area.x, y, x - area.x, height);
        }
        if (right > x + width) {
            gc.fillRectangle(x + width, y, right - x - width, height);
        }
    }

    private void disposePicture() {
        if (picture != null) {
            picture.dispose();
            picture = null;
        }
    }

    /** Runs on the UI thread, as SWT disposes nowhere else: never inside a callback. */
    private void closeChannel() {
        if (getCMemoryStructure() != 0) {
            unInit();
            setCMemoryStructure(0);
        }
    }
}
