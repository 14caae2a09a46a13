package com.velmora.framecaster.view;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.IntBuffer;

/**
 * The frames of one stream on their way from a channel's worker to a view's UI thread, for
 * the Swing and JavaFX views. Three pictures take turns: the worker copies each frame into
 * {@code back} and publishes it as {@code ready}, replacing one not yet taken, so frames are
 * dropped, never queued; the UI thread takes the newest as {@code front} and shows it. Each
 * picture belongs to one thread at a time and changes hands only under this object's lock,
 * held for the swap alone: the worker never waits for the UI thread's work.
 *
 * <p>Pixels are {@code int}s read little-endian from the frame's B, G, R, x bytes, so
 * {@code 0xXXRRGGBB}, or converted to {@code 0xffRRGGBB} from frames of another
 * {@link FrameFormat} as they are copied: Java2D's {@code TYPE_INT_RGB} and, with the top
 * byte forced to 0xff, JavaFX's premultiplied ARGB.
 */
public final class FrameExchange {
    public final int width;
    public final int height;
    /** The frames' format, as {@link FrameFormat} names it. */
    public final int bytesPerPixel;
    private final boolean opaque;
    /** The frame as pixels, for BGRx; null for the formats converted through the chunks. */
    private final IntBuffer source;
    private final ByteBuffer bytes;
    /** A chunk of a frame that is not BGRx, as the worker converts it; worker only. */
    private final byte[] chunk;

    private Picture back;
    private Picture ready;
    private boolean fresh;
    private Picture front;
    /** What the UI thread last asked for; the worker makes it of each frame. */
    private volatile Wanted wanted = new Wanted(0, 0, 0, false);

    /**
     * Halvings, then a picture resampled to {@code width × height} when that is not 0, from
     * the nearest pixel or bilinearly.
     */
    private record Wanted(int halvings, int width, int height, boolean nearest) {
    }

    /**
     * For frames of {@code width × height} pixels in {@code frame} (4 bytes each); with
     * {@code opaque} every pixel's top byte is set to 0xff, and the picture shown is also
     * kept as bytes ({@link Level#bytes()}), which JavaFX writes into its images fastest.
     */
    public FrameExchange(int width, int height, ByteBuffer frame, boolean opaque) {
        this(width, height, 4, frame, opaque);
    }

    /**
     * As {@link #FrameExchange(int, int, ByteBuffer, boolean)}, for frames of
     * {@code bytesPerPixel}, 1 to 4, as {@link FrameFormat} names them.
     */
    public FrameExchange(int width, int height, int bytesPerPixel, ByteBuffer frame, boolean opaque) {
        this.width = width;
        this.height = height;
        this.bytesPerPixel = bytesPerPixel;
        this.opaque = opaque;
        bytes = frame.duplicate().clear();
        boolean bgrx = bytesPerPixel == 4;
        source = bgrx ? bytes.order(ByteOrder.LITTLE_ENDIAN).asIntBuffer() : null;
        chunk = bgrx ? null : new byte[FrameFormat.CHUNK_PIXELS * bytesPerPixel];
        back = new Picture(width, height);
        ready = new Picture(width, height);
        front = new Picture(width, height);
    }

    /**
     * Worker: copies the frame in the buffer given at construction, with the halvings the UI
     * thread last asked for, and makes it frame {@code number}, the newest, in place of one
     * the UI thread has not taken.
     */
    public void publish(long number) {
        publish(number, FrameFormat.TOP_BITS);
    }

    /** As {@link #publish(long)}, with the shade of each 16-bit gray value from {@code shades}. */
    public void publish(long number, byte[] shades) {
        Picture filled = back;
        if (source != null) {
            source.get(0, filled.pixels);
            if (opaque) {
                forceOpaque(filled.pixels);
            }
        } else {
            convert(filled.pixels, shades);
        }
        filled.made = 0;
        filled.resampled = false;
        filled.mirrored = null;
        Wanted asked = wanted;
        filled.prepare(asked, opaque);
        filled.number = number;
        synchronized (this) {
            back = ready;
            ready = filled;
            fresh = true;
        }
    }

    /**
     * UI thread: the newest picture, with {@code halvings} of it made (here, if the worker
     * made fewer, as after a resize); null before the first frame.
     */
    public Picture take(int halvings) {
        return take(halvings, 0, 0, false);
    }

    /**
     * UI thread: as {@link #take(int)}, and with the last halving resampled to
     * {@code width × height} ({@link Picture#resampled()}), bilinearly or from the
     * {@code nearest} pixel, for a toolkit that should put pictures on the screen at their
     * own size.
     */
    public Picture take(int halvings, int width, int height, boolean nearest) {
        Wanted asked = new Wanted(halvings, width, height, nearest);
        if (!asked.equals(wanted)) {
            wanted = asked;
        }
        synchronized (this) {
            if (fresh) {
                Picture newest = ready;
                ready = front;
                front = newest;
                fresh = false;
            }
        }
        if (front.number == 0) {
            return null;
        }
        front.prepare(asked, opaque);
        return front;
    }

    /**
     * Halvings to make of a frame shown at {@code shownWidth × shownHeight}: each one averages
     * 2 × 2 pixels, until what remains is scaled by a half or more, where bilinear sampling
     * takes every pixel into account.
     */
    public static int halvings(int frameWidth, int frameHeight, int shownWidth, int shownHeight) {
        int count = 0;
        for (int w = frameWidth, h = frameHeight; 2 * shownWidth < w && 2 * shownHeight < h; w /= 2, h /= 2) {
            count++;
        }
        return count;
    }

    /**
     * Where a frame goes in an area, all in device pixels: scaled to fit, its aspect ratio
     * kept, centred, with margins on two sides.
     */
    public static Fit fit(int frameWidth, int frameHeight, int areaWidth, int areaHeight) {
        double scale = Math.min((double) areaWidth / frameWidth, (double) areaHeight / frameHeight);
        int width = Math.max(1, (int) Math.round(frameWidth * scale));
        int height = Math.max(1, (int) Math.round(frameHeight * scale));
        return new Fit((areaWidth - width) / 2, (areaHeight - height) / 2, width, height);
    }

    /** A frame's place in its view's area. */
    public record Fit(int x, int y, int width, int height) {
    }

    /** The frame read once, a chunk at a time, and written once as pixels, already opaque. */
    private void convert(int[] pixels, byte[] shades) {
        for (int done = 0; done < pixels.length;) {
            int count = Math.min(FrameFormat.CHUNK_PIXELS, pixels.length - done);
            bytes.get(done * bytesPerPixel, chunk, 0, count * bytesPerPixel);
            FrameFormat.convert(chunk, bytesPerPixel, shades, pixels, done, count);
            done += count;
        }
    }

    private static void forceOpaque(int[] pixels) {
        for (int i = 0; i < pixels.length; i++) {
            pixels[i] |= 0xff000000;
        }
    }

    /** One frame, and the pictures at a half, a quarter... of its size made from it so far. */
    public static final class Picture {
        private final Level[] levels;
        private final int[] pixels;
        /** The frame's number, counted from 1 since the view's init; 0 while it holds none. */
        public long number;
        /** How many of {@link #levels} beyond the frame itself hold this frame. */
        private int made;
        private Level fitted;
        private boolean fittedNearest;
        /** Whether {@link #fitted} holds this frame. */
        private boolean resampled;
        /** The level whose bytes hold this frame, or null. */
        private Level mirrored;

        Picture(int width, int height) {
            int count = 1;
            for (int w = width, h = height; w >= 2 && h >= 2; w /= 2, h /= 2) {
                count++;
            }
            levels = new Level[count];
            levels[0] = new Level(width, height);
            pixels = levels[0].pixels;
        }

        /** The frame after {@code halvings} halvings, as many as its size allows. */
        public Level level(int halvings) {
            return levels[Math.min(halvings, levels.length - 1)];
        }

        /** The picture resampled at the size last asked for; null when none was. */
        public Level resampled() {
            return fitted;
        }

        void prepare(Wanted asked, boolean opaque) {
            halve(asked.halvings(), opaque);
            if (asked.width() != 0) {
                fit(asked, opaque);
            }
            if (opaque) {
                mirror(asked);
            }
        }

        private void fit(Wanted asked, boolean opaque) {
            if (fitted == null || fitted.width != asked.width() || fitted.height != asked.height()
                    || fittedNearest != asked.nearest()) {
                fitted = new Level(asked.width(), asked.height());
                fittedNearest = asked.nearest();
                resampled = false;
            }
            if (!resampled) {
                resample(level(asked.halvings()), fitted, asked.nearest(), opaque);
                resampled = true;
            }
        }

        /** The level a view shows for {@code asked}, copied into its bytes once per frame. */
        private void mirror(Wanted asked) {
            Level shown = asked.width() == 0 ? level(asked.halvings()) : fitted;
            if (mirrored != shown) {
                shown.mirror();
                mirrored = shown;
            }
        }

        /**
         * Bilinear sampling at each pixel's centre, in 1/256ths: at half size it averages
         * 2 × 2 pixels, so it is used from half size up only. The nearest pixel is the one
         * under the centre.
         */
        private static void resample(Level from, Level to, boolean nearest, boolean opaque) {
            int[] x0 = new int[to.width];
            int[] x1 = new int[to.width];
            int[] wx = new int[to.width];
            for (int x = 0; x < to.width; x++) {
                double centre = (x + 0.5) * from.width / to.width;
                double at = nearest ? Math.floor(centre) : Math.max(0, centre - 0.5);
                x0[x] = Math.min((int) at, from.width - 1);
                x1[x] = Math.min(x0[x] + 1, from.width - 1);
                wx[x] = (int) Math.round((at - (int) at) * 256);
            }
            int[] in = from.pixels;
            int[] out = to.pixels;
            int top = opaque ? 0xff000000 : 0;
            for (int y = 0; y < to.height; y++) {
                double centre = (y + 0.5) * from.height / to.height;
                double at = nearest ? Math.floor(centre) : Math.max(0, centre - 0.5);
                int y0 = Math.min((int) at, from.height - 1) * from.width;
                int y1 = Math.min((int) at + 1, from.height - 1) * from.width;
                int wy = (int) Math.round((at - (int) at) * 256);
                int o = y * to.width;
                for (int x = 0; x < to.width; x++, o++) {
                    int a = in[y0 + x0[x]];
                    int b = in[y0 + x1[x]];
                    int c = in[y1 + x0[x]];
                    int d = in[y1 + x1[x]];
                    int pixel = top;
                    for (int shift = 0; shift < 24; shift += 8) {
                        int upper = (a >> shift & 0xff) * (256 - wx[x]) + (b >> shift & 0xff) * wx[x];
                        int lower = (c >> shift & 0xff) * (256 - wx[x]) + (d >> shift & 0xff) * wx[x];
                        pixel |= ((upper * (256 - wy) + lower * wy + 32768) >> 16) << shift;
                    }
                    out[o] = pixel;
                }
            }
        }

        void halve(int halvings, boolean opaque) {
            int wanted = Math.min(halvings, levels.length - 1);
            for (; made < wanted; made++) {
                Level from = levels[made];
                if (levels[made + 1] == null) {
                    levels[made + 1] = new Level(from.width / 2, from.height / 2);
                }
                halve(from, levels[made + 1], opaque);
            }
        }

        /** Each pixel of {@code to} is the mean of a 2 × 2 block of {@code from}, rounded. */
        private static void halve(Level from, Level to, boolean opaque) {
            int[] in = from.pixels;
            int[] out = to.pixels;
            int top = opaque ? 0xff000000 : 0;
            for (int y = 0; y < to.height; y++) {
                int row = 2 * y * from.width;
                int below = row + from.width;
                int o = y * to.width;
                for (int x = 0; x < to.width; x++, o++) {
                    int a = in[row + 2 * x];
                    int b = in[row + 2 * x + 1];
                    int c = in[below + 2 * x];
                    int d = in[below + 2 * x + 1];
                    // Red and blue side by side, green alone: four of 255 still fit their fields.
                    int redBlue = (a & 0xff00ff) + (b & 0xff00ff) + (c & 0xff00ff) + (d & 0xff00ff) + 0x020002;
                    int green = (a & 0xff00) + (b & 0xff00) + (c & 0xff00) + (d & 0xff00) + 0x0200;
                    out[o] = top | (redBlue >>> 2 & 0xff00ff) | (green >>> 2 & 0xff00);
                }
            }
        }
    }

    /** One size of a frame: {@code width × height} pixels, rows top to bottom. */
    public static final class Level {
        public final int width;
        public final int height;
        public final int[] pixels;
        /** The view's image over these pixels, made once by its UI thread. */
        public Object image;
        private ByteBuffer bytes;

        Level(int width, int height) {
            this.width = width;
            this.height = height;
            pixels = new int[width * height];
        }

        /**
         * The pixels as B, G, R, A bytes in a direct buffer, where the exchange is opaque and
         * this is the level shown of the frame taken last; null before.
         */
        public ByteBuffer bytes() {
            return bytes;
        }

        void mirror() {
            if (bytes == null) {
                bytes = ByteBuffer.allocateDirect(pixels.length * 4).order(ByteOrder.LITTLE_ENDIAN);
            }
            bytes.asIntBuffer().put(0, pixels);
        }
    }
}
