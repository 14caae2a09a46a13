package com.velmora.swt;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.IntBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ThreadFactory;

import com.velmora.framecaster.view.FrameFormat;

/**
 * The frames of one stream on their way from the worker to the screen; each slot belongs to
 * one thread at a time, and slots change hands only under this object's lock.
 *
 * <p>The worker copies each frame into {@code back} and publishes it as {@code ready},
 * replacing a frame not yet taken: frames are dropped, never queued. The UI thread takes
 * the newest into {@code front} and paints it. Where cairo holds the frames and the widget
 * shows them smaller than they are, a shrinker on a pool thread takes them instead into
 * {@code source}, draws them at the shown size into a picture and publishes that for the UI
 * thread in the same way, so that the UI thread only puts pictures of the window's size on
 * the screen. The pool has a thread per processor, shared by all widgets. Frames shown
 * larger are scaled as they are painted, by the X server where cairo draws through it.
 */
final class FrameStream {
    /** One frame's or picture's pixels: a cairo surface, or an array for the portable way. */
    static final class Slot {
        final long surface;
        final byte[] bytes;
        final int width;
        final int height;
        /** The frame's number, counted from 1 since the widget's init; 0 while it holds none. */
        long number;

        Slot(long surface, byte[] bytes, int width, int height) {
            this.surface = surface;
            this.bytes = bytes;
            this.width = width;
            this.height = height;
        }
    }

    private static final ThreadFactory SHRINKERS = task -> {
        Thread thread = new Thread(task, "Framecaster shrinker");
        thread.setDaemon(true);
        return thread;
    };
    private static ExecutorService pool;

    final int width;
    final int height;
    /** The frames' format, as {@link FrameFormat} names it. */
    final int bytesPerPixel;
    /** A chunk of a frame that is not BGRx, and of its picture, as the worker converts it; worker only. */
    private final byte[] chunkFrom;
    private final int[] chunkTo;
    /** Null when the frames are arrays, shown the portable way. */
    final CairoFrames cairo;
    /** Where a frame passes when the producer's buffer has no address we can read; worker only. */
    private final byte[] bounce;
    /** Asks the UI thread to paint; callable from any thread, never blocks. */
    private final Runnable repaint;
    /** Runs once the stream is closed and no shrinker holds it any more; from the shrinker's thread. */
    private final Runnable released;

    private Slot back;
    private Slot ready;
    private boolean fresh;
    private Slot front;
    /** The shrinker's frame; cairo only. */
    private Slot source;
    private Slot shrunkBack;
    private Slot shrunkReady;
    private boolean shrunkFresh;
    private Slot shrunkFront;
    /** The shrinker's pictures of its frame at a half, a quarter... of its size; shrinker only. */
    private final List<Slot> halves = new ArrayList<>();
    /** Surfaces the shrinker has given up, for the UI thread to destroy. */
    private final List<Long> dead = new ArrayList<>();
    private boolean closed;
    /** A shrinker runs or is queued for this stream. */
    private boolean shrinking;
    /** The shrinker should draw its frame again, at a new size, even with no new frame. */
    private boolean again;
    /** The shown size (width in the high half) while the UI thread wants pictures shrunk; 0 otherwise. */
    private volatile long target;
    private volatile int filter = CairoFrames.FILTER_BILINEAR;
    /** Set when cairo could not make a picture of the shown size. */
    private volatile boolean cannotShrink;

    private FrameStream(int width, int height, int bytesPerPixel, CairoFrames cairo, Runnable repaint,
            Runnable released) {
        this.width = width;
        this.height = height;
        this.bytesPerPixel = bytesPerPixel;
        this.cairo = cairo;
        this.repaint = repaint;
        this.released = released;
        boolean bgrx = bytesPerPixel == 4;
        bounce = bgrx && cairo != null && !cairo.copiesDirectly() ? new byte[width * height * 4] : null;
        chunkFrom = bgrx ? null : new byte[FrameFormat.CHUNK_PIXELS * bytesPerPixel];
        chunkTo = bgrx ? null : new int[FrameFormat.CHUNK_PIXELS];
    }

    /** Four surfaces where cairo can make them, three arrays otherwise; for frames of {@code bytesPerPixel}, 1 to 4. */
    static FrameStream create(int width, int height, int bytesPerPixel, Runnable repaint, Runnable released) {
        CairoFrames cairo = CairoFrames.get();
        Slot[] slots = new Slot[4];
        for (int i = 0; cairo != null && i < slots.length; i++) {
            long surface = cairo.create(width, height);
            if (surface == 0) {
                // Never painted: no cached copy on the X server ties them to the UI thread.
                for (int j = 0; j < i; j++) {
                    cairo.destroy(slots[j].surface);
                }
                cairo = null;
                break;
            }
            slots[i] = new Slot(surface, null, width, height);
        }
        if (cairo == null) {
            for (int i = 0; i < 3; i++) {
                slots[i] = new Slot(0, new byte[width * height * 4], width, height);
            }
        }
        FrameStream stream = new FrameStream(width, height, bytesPerPixel, cairo, repaint, released);
        stream.back = slots[0];
        stream.ready = slots[1];
        stream.front = slots[2];
        stream.source = slots[3];
        return stream;
    }

    /**
     * Worker: copies the frame in {@code buffer}, converted to B, G, R, x as it goes (16-bit
     * gray through {@code shades}), and makes it the newest.
     */
    void publish(ByteBuffer buffer, long number, byte[] shades) {
        if (bytesPerPixel != 4) {
            convert(buffer, shades);
        } else if (cairo != null) {
            cairo.copy(back.surface, buffer, bounce);
        } else {
            buffer.get(0, back.bytes);
        }
        synchronized (this) {
            Slot filled = back;
            filled.number = number;
            back = ready;
            ready = filled;
            fresh = true;
        }
        if (target != 0) {
            schedule(false);
        } else {
            repaint.run();
        }
    }

    private void convert(ByteBuffer buffer, byte[] shades) {
        int pixels = width * height;
        if (cairo != null) {
            cairo.convert(back.surface, buffer, bytesPerPixel, pixels, shades, chunkFrom, chunkTo);
            return;
        }
        IntBuffer into = ByteBuffer.wrap(back.bytes).order(ByteOrder.LITTLE_ENDIAN).asIntBuffer();
        for (int done = 0; done < pixels;) {
            int count = Math.min(FrameFormat.CHUNK_PIXELS, pixels - done);
            buffer.get(done * bytesPerPixel, chunkFrom, 0, count * bytesPerPixel);
            FrameFormat.convert(chunkFrom, bytesPerPixel, shades, chunkTo, 0, count);
            into.put(done, chunkTo, 0, count);
            done += count;
        }
    }

    /**
     * UI thread: what to paint at {@code shownWidth × shownHeight}: the newest frame or
     * picture, which may be of another size while a shrinker catches up with a resize;
     * null before the first frame.
     */
    Slot take(int shownWidth, int shownHeight, int shrinkFilter) {
        boolean shrink = cairo != null && !cannotShrink && shownWidth < width;
        filter = shrinkFilter;
        long wanted = shrink ? (long) shownWidth << 32 | shownHeight : 0;
        boolean resized = target != wanted;
        target = wanted;
        synchronized (this) {
            if (shrunkFresh) {
                forget(shrunkFront);
                Slot newest = shrunkReady;
                shrunkReady = shrunkFront;
                shrunkFront = newest;
                shrunkFresh = false;
            }
            if (fresh && !shrink) {
                forget(front);
                Slot newest = ready;
                ready = front;
                front = newest;
                fresh = false;
            }
        }
        if (shrink && resized) {
            schedule(true);
        }
        Slot picture = shrunkFront;
        if (picture == null || picture.number < front.number) {
            picture = front;
        }
        return picture.number == 0 ? null : picture;
    }

    /**
     * A slot leaves the UI thread: cairo drops any copy of it that it keeps for the X server
     * here, so that no other thread's drawing into it has to.
     */
    private void forget(Slot slot) {
        if (slot != null && slot.surface != 0) {
            cairo.forget(slot.surface);
        }
    }

    private void schedule(boolean redraw) {
        synchronized (this) {
            again |= redraw;
            if (shrinking || closed) {
                return;
            }
            shrinking = true;
        }
        shrinkers().execute(this::shrink);
    }

    private static synchronized ExecutorService shrinkers() {
        if (pool == null) {
            pool = Executors.newFixedThreadPool(Runtime.getRuntime().availableProcessors(), SHRINKERS);
        }
        return pool;
    }

    /** Pool thread: draws the newest frame at the shown size until no newer one waits. */
    private void shrink() {
        for (;;) {
            int shownWidth;
            int shownHeight;
            synchronized (this) {
                long wanted = target;
                boolean redraw = again && source.number != 0;
                again = false;
                if (closed || wanted == 0 || !(fresh || redraw)) {
                    shrinking = false;
                    if (closed) {
                        released.run();
                    }
                    return;
                }
                if (fresh) {
                    Slot newest = ready;
                    ready = source;
                    source = newest;
                    fresh = false;
                }
                shownWidth = (int) (wanted >>> 32);
                shownHeight = (int) wanted;
            }
            shrunkBack = sized(shrunkBack, shownWidth, shownHeight);
            if (shrunkBack == null || !drawShrunk(shownWidth, shownHeight)) {
                // The UI thread scales the frames itself from now on.
                cannotShrink = true;
                synchronized (this) {
                    shrinking = false;
                    if (closed) {
                        released.run();
                    }
                }
                repaint.run();
                return;
            }
            synchronized (this) {
                shrunkBack.number = source.number;
                Slot filled = shrunkBack;
                shrunkBack = shrunkReady;
                shrunkReady = filled;
                shrunkFresh = true;
            }
            repaint.run();
        }
    }

    /**
     * Draws {@code source} into {@code shrunkBack}. Bilinear sampling at half size averages
     * each 2 × 2 block, so a frame shrunk below half is first halved as often as that takes,
     * then sampled bilinearly: a little faster than cairo's averaging filter for the same
     * look. Gives false if cairo could not make a picture for a step between.
     */
    private boolean drawShrunk(int shownWidth, int shownHeight) {
        int currentFilter = filter;
        long from = source.surface;
        int fromWidth = width;
        int fromHeight = height;
        for (int level = 0; currentFilter != CairoFrames.FILTER_NEAREST && shownWidth * 2 < fromWidth; level++) {
            int halfWidth = (fromWidth + 1) / 2;
            int halfHeight = (fromHeight + 1) / 2;
            Slot half = sized(level < halves.size() ? halves.get(level) : null, halfWidth, halfHeight);
            if (half == null) {
                return false;
            }
            if (level < halves.size()) {
                halves.set(level, half);
            } else {
                halves.add(half);
            }
            cairo.draw(from, fromWidth, fromHeight, half.surface, halfWidth, halfHeight, CairoFrames.FILTER_BILINEAR);
            from = half.surface;
            fromWidth = halfWidth;
            fromHeight = halfHeight;
        }
        int last = currentFilter == CairoFrames.FILTER_NEAREST ? currentFilter : CairoFrames.FILTER_BILINEAR;
        cairo.draw(from, fromWidth, fromHeight, shrunkBack.surface, shownWidth, shownHeight, last);
        return true;
    }

    /** {@code slot} if it is {@code width × height}, else a new slot of that size (the old one goes to the UI thread to destroy); null if cairo cannot make one. */
    private Slot sized(Slot slot, int width, int height) {
        if (slot != null && slot.width == width && slot.height == height) {
            return slot;
        }
        long surface = cairo.create(width, height);
        synchronized (this) {
            if (slot != null) {
                dead.add(slot.surface);
            }
        }
        return surface == 0 ? null : new Slot(surface, null, width, height);
    }

    /** No frame comes any more; the last one stays until {@link #release}. */
    synchronized void close() {
        closed = true;
    }

    /** Whether no shrinker holds the stream: once closed, its surfaces may be released. */
    synchronized boolean idle() {
        return !shrinking;
    }

    /** UI thread: destroys what the shrinker gave up; all of it once closed and released. */
    void release(boolean all) {
        List<Long> surfaces;
        synchronized (this) {
            surfaces = new ArrayList<>(dead);
            dead.clear();
            if (all) {
                for (Slot slot : new Slot[] {back, ready, front, source, shrunkBack, shrunkReady, shrunkFront}) {
                    if (slot != null && slot.surface != 0) {
                        surfaces.add(slot.surface);
                    }
                }
                for (Slot half : halves) {
                    surfaces.add(half.surface);
                }
                halves.clear();
                back = ready = front = source = shrunkBack = shrunkReady = shrunkFront = null;
            }
        }
        for (long surface : surfaces) {
            cairo.destroy(surface);
        }
    }
}
