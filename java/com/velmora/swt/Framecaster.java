package com.velmora.swt;

import java.io.File;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.atomic.AtomicBoolean;

import org.eclipse.swt.SWT;
import org.eclipse.swt.SWTException;
import org.eclipse.swt.graphics.GC;
import org.eclipse.swt.graphics.Point;
import org.eclipse.swt.graphics.RGB;
import org.eclipse.swt.graphics.Rectangle;
import org.eclipse.swt.widgets.Canvas;
import org.eclipse.swt.widgets.Composite;
import org.eclipse.swt.widgets.Display;
import org.eclipse.swt.widgets.Event;

import com.velmora.framecaster.view.FrameFormat;

/**
 * An SWT widget that shows the frames a producer process streams on a numbered channel.
 *
 * <p>{@link #init(int)} opens the channel; from then on the library's worker thread calls
 * {@link #start}, {@link #render} and {@link #stop} as the producer sends commands, one at
 * a time. Frames are width × height pixels, rows top to bottom and packed, of 1 byte (8-bit
 * gray), 2 (16-bit gray, little-endian: see {@link #setGrayWindow}), 3 (B, G, R) or 4 (B, G,
 * R, A; A is not shown); the worker converts them to the picture as it copies them. The
 * widget shows the newest one scaled to fit its client area, keeping the aspect ratio. Frames that come faster than the widget can paint are dropped.
 *
 * <p>With SWT on GTK the worker copies each frame straight into a cairo surface, and the UI
 * thread only paints one surface of the size shown: on X11 as soon as the frame is ready,
 * from a GC of its own, not at GTK's next frame. It places and scales frames in device
 * pixels, so that on a HiDPI screen a frame as large as the widget's device area is shown
 * pixel for pixel. A frame shown smaller than it is gets
 * shrunk first on a pool of daemon threads, one per processor, shared by all widgets;
 * one shown larger is scaled as it is painted. Shrinking to half or more samples
 * bilinearly, below half each halving averages 2 × 2 pixels first, so fine detail does not
 * shimmer; {@link #setFastScaling} trades that for speed.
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
        boolean windows = File.separatorChar == '\\';
        try {
            if (path != null) {
                System.load(new File(path).getAbsolutePath());
            } else if (windows) {
                // The Windows DLL is libFramecaster.dll, and loadLibrary adds no prefix there.
                System.loadLibrary("libFramecaster");
            } else {
                System.loadLibrary("Framecaster");
            }
        } catch (UnsatisfiedLinkError e) {
            // The JVM's own text names neither the property nor the file to give it.
            String file = windows ? "libFramecaster.dll" : "libFramecaster.so";
            String hint = path != null
                ? "the file named by -Dframecaster.library=" + path + " did not load"
                : "set -Dframecaster.library=PATH/" + file + " or put " + file
                    + " in java.library.path";
            UnsatisfiedLinkError wrapped =
                new UnsatisfiedLinkError("Framecaster: " + hint + " (" + e.getMessage() + ")");
            wrapped.initCause(e);
            throw wrapped;
        }
    }

    /** The native record's address; 0 while there is none. */
    private long cMemoryStructure;

    private final Display display;
    private final Object frameLock = new Object();
    /** Guarded by {@link #frameLock}. */
    private FrameStream stream;
    /** Streams the worker has left, whose surfaces the UI thread releases; guarded by the lock. */
    private final List<FrameStream> retired = new ArrayList<>();
    private final Runnable release = () -> releaseRetired();
    /** The newest frame's number; worker only. */
    private long framesCopied;
    /** The number of the newest frame painted; UI thread only. */
    private long paintedNumber;

    /** Set while a stream of a format not shown runs: its frames are counted only; worker only. */
    private boolean unshown;
    /** The shade of each 16-bit gray value, from {@link #setGrayWindow}. */
    private volatile byte[] shades = FrameFormat.TOP_BITS;

    /** The buffer of the running stream, worker only; null when no stream is accepted. */
    private volatile ByteBuffer frame;
    private volatile FrameStream workerStream;

    /** Set from a render's repaint request until the paint that takes the newest frame. */
    private final AtomicBoolean repaintPending = new AtomicBoolean();
    private final Runnable repaint = this::paintNewest;
    /**
     * The device rectangles of the last paint, the area then the frame (x, y, width, height
     * each); null when it showed no frame. UI thread only.
     */
    private int[] shownGeometry;
    /** Set while the listeners added after the widget's own draw over a frame it has just painted. */
    private boolean paintingDirectly;

    /** The image arrays are shown from, the portable way; UI thread only. */
    private FramePicture picture;

    /** Called on the UI thread at each start and stop; see {@link #addStreamListener}. */
    private final List<StreamListener> streamListeners = new CopyOnWriteArrayList<>();
    /** The size of the newest stream shown, as {width, height}; null before the first. */
    private volatile int[] frameSize;

    private volatile long framesReceived;
    private volatile long framesPainted;
    private volatile long frameShown;
    private volatile boolean fastScaling;

    public Framecaster(Composite parent, int style) {
        super(parent, style | SWT.NO_BACKGROUND);
        display = parent.getDisplay();
        addPaintListener(event -> {
            if (!paintingDirectly) {
                paint(event.gc, false);
            }
        });
        addDisposeListener(event -> closeChannel());
        addDisposeListener(event -> releaseAll());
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

    /** The number of the frame on the screen, counted from 1 since {@code init}; 0 before the first is painted. */
    public long getFrameShown() {
        return frameShown;
    }

    /**
     * Whether frames shown at another size than their own are scaled for speed (each pixel
     * shown takes the nearest one of the frame) rather than for looks. By default a frame is
     * scaled bilinearly, and one shrunk to less than half its size is averaged, so that fine
     * detail does not shimmer.
     */
    public void setFastScaling(boolean fast) {
        checkWidget();
        fastScaling = fast;
        redraw();
    }

    public boolean getFastScaling() {
        checkWidget();
        return fastScaling;
    }

    /**
     * Frames of 16-bit gray from now on show {@code low} and below as black, {@code high} and
     * above as white, and the values between on a linear scale; by default each shows its top
     * 8 bits. The frame on the screen keeps its look until the next one. Any thread; throws
     * IllegalArgumentException unless {@code 0 <= low < high <= 65535}.
     */
    public void setGrayWindow(int low, int high) {
        shades = FrameFormat.window(low, high);
    }

    /**
     * A stream begins: {@code frame} holds {@code width * height * bytesPerPixel} bytes, and
     * {@code bytesPerPixel} names their format: 1 gray, 2 gray 16-bit little-endian, 3 B G R,
     * 4 B G R x. A stream of another format is told on standard error, and its frames are
     * counted but not shown: the widget shows its background until the next start. A stream
     * whose buffer is not of its size is ignored.
     */
    protected void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
        this.frame = null;
        unshown = false;
        if (!FrameFormat.known(bytesPerPixel)) {
            System.err.println(FrameFormat.unknown("Framecaster", bytesPerPixel));
            replaceStream(null);
            unshown = true;
            requestRepaint();
            return;
        }
        long bytes = (long) width * height * bytesPerPixel;
        if (width <= 0 || height <= 0 || bytes != frame.capacity()) {
            System.err.println("Framecaster: ignoring a stream of " + width + "x" + height + " pixels of "
                    + bytesPerPixel + " bytes (" + frame.capacity() + " bytes given)");
            return;
        }
        replaceStream(FrameStream.create(width, height, bytesPerPixel, this::requestRepaint, this::postRelease));
        this.frame = frame;
        streamStarted(width, height);
    }

    /** Worker: {@code next} (null for none) takes the place of the stream shown. */
    private void replaceStream(FrameStream next) {
        FrameStream old;
        synchronized (frameLock) {
            old = stream;
            if (old != null) {
                retired.add(old);
            }
            stream = next;
        }
        if (old != null) {
            old.close();
            postRelease();
        }
        workerStream = next;
    }

    /** A new frame is in the buffer: copy it now, since the buffer is valid only during callbacks. */
    protected void render() {
        if (unshown) {
            framesCopied++;
            framesReceived = framesCopied;
            return;
        }
        ByteBuffer source = frame;
        FrameStream target = workerStream;
        if (source == null || target == null) {
            return;
        }
        framesCopied++;
        target.publish(source, framesCopied, shades);
        framesReceived = framesCopied;
    }

    /** The stream ends; its buffer goes away when this returns. The last frame stays shown. */
    protected void stop() {
        boolean shown = frame != null;
        frame = null;
        unshown = false;
        if (shown) {
            streamStopped();
        }
    }

    /**
     * Adds a listener told on the UI thread when a stream starts, with its frame size, and
     * when it stops. UI thread only.
     */
    public void addStreamListener(StreamListener listener) {
        checkWidget();
        if (listener == null) {
            SWT.error(SWT.ERROR_NULL_ARGUMENT);
        }
        streamListeners.add(listener);
    }

    public void removeStreamListener(StreamListener listener) {
        checkWidget();
        streamListeners.remove(listener);
    }

    /**
     * The frame size of the newest stream shown, in pixels, which stays after its stop; null
     * before the first. Readable from any thread.
     */
    public Point getFrameSize() {
        int[] size = frameSize;
        return size == null ? null : new Point(size[0], size[1]);
    }

    /** The version of these classes, as "MAJOR.MINOR.PATCH". */
    public static String getVersion() {
        return FramecasterVersion.VERSION;
    }

    /** Worker thread: the listeners run later on the UI thread, so the acknowledgement is not held. */
    private void streamStarted(int width, int height) {
        frameSize = new int[] {width, height};
        notifyStreamListeners(listener -> listener.streamStarted(width, height));
    }

    private void streamStopped() {
        notifyStreamListeners(StreamListener::streamStopped);
    }

    private void notifyStreamListeners(java.util.function.Consumer<StreamListener> call) {
        if (streamListeners.isEmpty()) {
            return;
        }
        try {
            display.asyncExec(() -> {
                if (!isDisposed()) {
                    streamListeners.forEach(call);
                }
            });
        } catch (SWTException displayGone) {
            // No one is left to tell.
        }
    }

    /**
     * Paints the newest frame: {@code direct} from a GC of the widget's own as soon as the frame
     * is ready, otherwise as GTK asks. In device pixels where cairo draws (a frame as large as
     * the widget's device area lands on the screen pixel for pixel), in SWT's units elsewhere.
     */
    private void paint(GC gc, boolean direct) {
        Rectangle area = getClientArea();
        // Cleared before the newest frame is taken: a frame published after that asks again.
        repaintPending.set(false);
        releaseRetired();
        FrameStream current;
        synchronized (frameLock) {
            current = stream;
        }
        if (current == null || area.width <= 0 || area.height <= 0) {
            gc.setBackground(getBackground());
            gc.fillRectangle(area);
            shownGeometry = null;
            if (current == null) {
                frameShown = 0;
            }
            return;
        }
        current.release(false);
        double deviceScale = current.cairo != null ? current.cairo.deviceScale(gc.handle) : 1;
        int left = (int) Math.round(area.x * deviceScale);
        int top = (int) Math.round(area.y * deviceScale);
        int areaWidth = Math.max(1, (int) Math.round(area.width * deviceScale));
        int areaHeight = Math.max(1, (int) Math.round(area.height * deviceScale));
        int width = current.width;
        int height = current.height;
        double scale = Math.min((double) areaWidth / width, (double) areaHeight / height);
        int shownWidth = Math.max(1, (int) Math.round(width * scale));
        int shownHeight = Math.max(1, (int) Math.round(height * scale));
        FrameStream.Slot shown = current.take(shownWidth, shownHeight, filter(scale));
        if (shown == null) {
            gc.setBackground(getBackground());
            gc.fillRectangle(area);
            shownGeometry = null;
            return;
        }
        boolean fresh = shown.number > paintedNumber;
        if (fresh) {
            paintedNumber = shown.number;
            framesPainted++;
        }
        int x = left + (areaWidth - shownWidth) / 2;
        int y = top + (areaHeight - shownHeight) / 2;
        int[] geometry = {left, top, areaWidth, areaHeight, x, y, shownWidth, shownHeight};
        // What lies around the frame stays as it was painted last unless its shape changed.
        boolean margins = !direct || !Arrays.equals(geometry, shownGeometry);
        shownGeometry = geometry;
        if (current.cairo != null) {
            double pictureScale = (double) shownWidth / shown.width;
            RGB background = getBackground().getRGB();
            current.cairo.paint(gc.handle, deviceScale, shown.surface, shown.width, shown.height, x, y, shownWidth,
                    shownHeight, filter(pictureScale), margins ? geometry : null,
                    background.red << 16 | background.green << 8 | background.blue);
        } else {
            gc.setBackground(getBackground());
            fillAround(gc, area, x, y, shownWidth, shownHeight);
            if (picture == null || picture.width != width || picture.height != height) {
                disposePicture();
                picture = new FramePicture(display, width, height);
                fresh = true;
            }
            if (fresh || picture.number != shown.number) {
                picture.show(shown.bytes);
                picture.number = shown.number;
            }
            picture.draw(gc, x, y, shownWidth, shownHeight, fastScaling);
        }
        frameShown = shown.number;
    }

    /**
     * UI thread: paints the newest frame now where the widget may draw on its window itself,
     * so that it reaches the screen without waiting for GTK's next frame; asks for a paint
     * otherwise.
     */
    private void paintNewest() {
        if (isDisposed()) {
            return;
        }
        FrameStream current;
        synchronized (frameLock) {
            current = stream;
        }
        if (current == null || current.cairo == null || !current.cairo.paintsDirectly() || !isVisible()) {
            redraw();
            return;
        }
        GC gc = new GC(this);
        try {
            paint(gc, true);
            // The application's own paint listeners draw over each frame, as when GTK paints.
            if (getListeners(SWT.Paint).length > 1) {
                Event event = new Event();
                event.gc = gc;
                Rectangle area = getClientArea();
                event.x = area.x;
                event.y = area.y;
                event.width = area.width;
                event.height = area.height;
                paintingDirectly = true;
                try {
                    notifyListeners(SWT.Paint, event);
                } finally {
                    paintingDirectly = false;
                }
            }
        } finally {
            gc.dispose();
        }
    }

    /**
     * Bilinear sampling halfway between pixels at half size averages each 2 × 2 block; below
     * half it would skip pixels, so cairo's averaging filter takes over there.
     */
    private int filter(double scale) {
        if (scale == 1 || fastScaling) {
            return CairoFrames.FILTER_NEAREST;
        }
        return scale < 0.5 ? CairoFrames.FILTER_GOOD : CairoFrames.FILTER_BILINEAR;
    }

    /** Asks the UI thread for a paint, once until that paint; from any thread, never waiting. */
    private void requestRepaint() {
        if (repaintPending.compareAndSet(false, true)) {
            try {
                display.asyncExec(repaint);
            } catch (SWTException displayGone) {
                // Nothing will paint any more.
            }
        }
    }

    /** Asks the UI thread to release the streams left behind; from any thread, never waiting. */
    private void postRelease() {
        try {
            display.asyncExec(release);
        } catch (SWTException displayGone) {
            // The process is ending, and its memory with it.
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

    /** UI thread only: streams the worker has left, once no shrinker holds them. */
    private void releaseRetired() {
        List<FrameStream> idle = new ArrayList<>();
        synchronized (frameLock) {
            for (FrameStream old : retired) {
                if (old.idle()) {
                    idle.add(old);
                }
            }
            retired.removeAll(idle);
        }
        for (FrameStream old : idle) {
            old.release(true);
        }
    }

    /** After the channel is closed: no callback runs any more. */
    private void releaseAll() {
        disposePicture();
        FrameStream last;
        synchronized (frameLock) {
            last = stream;
            stream = null;
            if (last != null) {
                retired.add(last);
            }
        }
        workerStream = null;
        if (last != null) {
            last.close();
        }
        releaseRetired();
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
