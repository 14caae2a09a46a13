package com.velmora.swt;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Field;
import java.nio.Buffer;
import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicLong;

import com.velmora.framecaster.view.FrameFormat;

/**
 * Frames kept in cairo image surfaces, where SWT draws with cairo (GTK): the worker copies
 * each frame straight into a surface, and the UI thread only paints one. SWT's cairo calls
 * are looked up by name so that the widget also builds and runs against SWT for other
 * platforms; {@link #find()} gives null there, and the widget goes the portable way.
 *
 * <p>Surfaces are made by any thread (an image surface touches no display) and destroyed
 * on the UI thread only: once painted to the screen, cairo may have cached an uploaded copy
 * on the X server with them.
 */
final class CairoFrames {
    private static final int CAIRO_FORMAT_RGB24 = 1;
    private static final int CAIRO_OPERATOR_SOURCE = 1;
    private static final int CAIRO_EXTEND_PAD = 3;
    private static final int CAIRO_FILL_RULE_EVEN_ODD = 1;
    /** Cairo's filters: NEAREST for speed, BILINEAR, and GOOD, which averages what it shrinks. */
    static final int FILTER_NEAREST = 3;
    static final int FILTER_BILINEAR = 4;
    static final int FILTER_GOOD = 1;

    private static final CairoFrames INSTANCE = find();

    private final MethodHandle create;
    private final MethodHandle stride;
    private final MethodHandle data;
    private final MethodHandle destroy;
    private final MethodHandle markDirty;
    private final MethodHandle flush;
    private final MethodHandle context;
    private final MethodHandle destroyContext;
    private final MethodHandle paintAll;
    private final MethodHandle save;
    private final MethodHandle restore;
    private final MethodHandle translate;
    private final MethodHandle scale;
    private final MethodHandle setSource;
    private final MethodHandle getSource;
    private final MethodHandle setFilter;
    private final MethodHandle setExtend;
    private final MethodHandle setOperator;
    private final MethodHandle rectangle;
    private final MethodHandle fill;
    private final MethodHandle copyBytes;
    private final MethodHandle copyMemory;
    private final MethodHandle copyInts;
    private final MethodHandle getMatrix;
    private final MethodHandle getTarget;
    private final MethodHandle getDeviceScale;
    private final MethodHandle setSourceRgb;
    private final MethodHandle setFillRule;
    /** Whether the widget may draw on its window between exposes: on X11, where a window's pixels are the server's. */
    private final boolean paintsDirectly;
    /** Surfaces made and not yet destroyed, all streams together. */
    private final AtomicLong surfaces = new AtomicLong();
    /** Reads a direct buffer's address; null where the JVM does not let us, and frames bounce through an array. */
    private final DirectAddress addresses;

    private CairoFrames(MethodHandles.Lookup lookup, Class<?> cairo, Class<?> c) throws ReflectiveOperationException {
        MethodType ofLong = MethodType.methodType(void.class, long.class);
        MethodType ofLongInt = MethodType.methodType(void.class, long.class, int.class);
        MethodType ofLongDoubles = MethodType.methodType(void.class, long.class, double.class, double.class);
        create = lookup.findStatic(cairo, "cairo_image_surface_create",
                MethodType.methodType(long.class, int.class, int.class, int.class));
        stride = lookup.findStatic(cairo, "cairo_image_surface_get_stride", MethodType.methodType(int.class, long.class));
        data = lookup.findStatic(cairo, "cairo_image_surface_get_data", MethodType.methodType(long.class, long.class));
        destroy = lookup.findStatic(cairo, "cairo_surface_destroy", ofLong);
        markDirty = lookup.findStatic(cairo, "cairo_surface_mark_dirty", ofLong);
        flush = lookup.findStatic(cairo, "cairo_surface_flush", ofLong);
        context = lookup.findStatic(cairo, "cairo_create", MethodType.methodType(long.class, long.class));
        destroyContext = lookup.findStatic(cairo, "cairo_destroy", ofLong);
        paintAll = lookup.findStatic(cairo, "cairo_paint", ofLong);
        save = lookup.findStatic(cairo, "cairo_save", ofLong);
        restore = lookup.findStatic(cairo, "cairo_restore", ofLong);
        translate = lookup.findStatic(cairo, "cairo_translate", ofLongDoubles);
        scale = lookup.findStatic(cairo, "cairo_scale", ofLongDoubles);
        setSource = lookup.findStatic(cairo, "cairo_set_source_surface",
                MethodType.methodType(void.class, long.class, long.class, double.class, double.class));
        getSource = lookup.findStatic(cairo, "cairo_get_source", MethodType.methodType(long.class, long.class));
        setFilter = lookup.findStatic(cairo, "cairo_pattern_set_filter", ofLongInt);
        setExtend = lookup.findStatic(cairo, "cairo_pattern_set_extend", ofLongInt);
        setOperator = lookup.findStatic(cairo, "cairo_set_operator", ofLongInt);
        rectangle = lookup.findStatic(cairo, "cairo_rectangle", MethodType.methodType(void.class, long.class,
                double.class, double.class, double.class, double.class));
        fill = lookup.findStatic(cairo, "cairo_fill", ofLong);
        copyBytes = lookup.findStatic(c, "memmove", MethodType.methodType(void.class, long.class, byte[].class, long.class));
        copyMemory = lookup.findStatic(c, "memmove", MethodType.methodType(void.class, long.class, long.class, long.class));
        copyInts = lookup.findStatic(c, "memmove", MethodType.methodType(void.class, long.class, int[].class, long.class));
        getMatrix = lookup.findStatic(cairo, "cairo_get_matrix", MethodType.methodType(void.class, long.class,
                double[].class));
        getTarget = lookup.findStatic(cairo, "cairo_get_target", MethodType.methodType(long.class, long.class));
        getDeviceScale = lookup.findStatic(cairo, "cairo_surface_get_device_scale", MethodType.methodType(void.class,
                long.class, double[].class, double[].class));
        setSourceRgb = lookup.findStatic(cairo, "cairo_set_source_rgb", MethodType.methodType(void.class, long.class,
                double.class, double.class, double.class));
        setFillRule = lookup.findStatic(cairo, "cairo_set_fill_rule", ofLongInt);
        String way = System.getProperty("framecaster.paint");
        addresses = "array".equals(way) ? null : DirectAddress.find();
        paintsDirectly = !"expose".equals(way) && isX11();
    }

    private static boolean isX11() {
        try {
            return (boolean) MethodHandles.publicLookup().findStatic(Class.forName("org.eclipse.swt.internal.gtk.OS"),
                    "isX11", MethodType.methodType(boolean.class)).invokeExact();
        } catch (Throwable notKnown) {
            return false;
        }
    }

    /**
     * The system property {@code framecaster.paint} set to {@code portable} takes the portable
     * way on GTK too, {@code array} copies each frame through an array, and {@code expose}
     * paints only when GTK asks: so each stays tested.
     */
    private static CairoFrames find() {
        if ("portable".equals(System.getProperty("framecaster.paint"))) {
            return null;
        }
        try {
            return new CairoFrames(MethodHandles.publicLookup(), Class.forName("org.eclipse.swt.internal.cairo.Cairo"),
                    Class.forName("org.eclipse.swt.internal.C"));
        } catch (ReflectiveOperationException | LinkageError | SecurityException notGtk) {
            return null;
        }
    }

    /** The cairo calls, or null where SWT does not draw with cairo. */
    static CairoFrames get() {
        return INSTANCE;
    }

    /** Whether frames are copied straight out of the producer's buffer, with no array between. */
    boolean copiesDirectly() {
        return addresses != null;
    }

    /**
     * Whether a frame may be painted as soon as it is ready, through a GC of the widget's own,
     * rather than at GTK's next frame: X11 shows what is drawn on a window at once.
     */
    boolean paintsDirectly() {
        return paintsDirectly;
    }

    /** Surfaces made and not destroyed yet, over all widgets: what the widgets hold outside the heap. */
    long surfaces() {
        return surfaces.get();
    }

    /** A new surface of {@code width × height} pixels laid out as a frame is; 0 if cairo cannot make one. */
    long create(int width, int height) {
        try {
            long surface = (long) create.invokeExact(CAIRO_FORMAT_RGB24, width, height);
            // A surface cairo failed to make has no pixels.
            if ((long) data.invokeExact(surface) != 0 && (int) stride.invokeExact(surface) == width * 4) {
                surfaces.incrementAndGet();
                return surface;
            }
            destroy.invokeExact(surface);
            return 0;
        } catch (Throwable unexpected) {
            return 0;
        }
    }

    /** UI thread only. */
    void destroy(long surface) {
        invoke(() -> {
            destroy.invokeExact(surface);
        });
        surfaces.decrementAndGet();
    }

    /**
     * Device pixels per unit of {@code cr}'s user space: GTK's scale of the window (2 with
     * {@code GDK_SCALE=2}) times whatever scale the context itself carries.
     */
    double deviceScale(long cr) {
        double[] matrix = new double[6];
        double[] x = new double[1];
        double[] y = new double[1];
        invoke(() -> {
            getMatrix.invokeExact(cr, matrix);
            getDeviceScale.invokeExact((long) getTarget.invokeExact(cr), x, y);
        });
        double scale = matrix[0] * x[0];
        return scale > 0 ? scale : 1;
    }

    /**
     * Copies the frame in {@code source} into {@code surface}, made by {@link #create} at the
     * frame's size; {@code bounce}, as large, is used where the buffer's address is unknown.
     */
    void copy(long surface, ByteBuffer source, byte[] bounce) {
        invoke(() -> {
            long pixels = (long) data.invokeExact(surface);
            long bytes = source.capacity();
            if (addresses != null) {
                copyMemory.invokeExact(pixels, addresses.of(source), bytes);
                return;
            }
            source.get(0, bounce, 0, (int) bytes);
            copyBytes.invokeExact(pixels, bounce, bytes);
        });
    }

    /**
     * Copies {@code pixels} pixels of {@code bytesPerPixel} bytes (1 to 3) from {@code source}
     * into {@code surface}, converting them a chunk at a time through {@code from} and
     * {@code to} ({@link FrameFormat#CHUNK_PIXELS} pixels each), which stay in the cache: the
     * frame is read once and the surface written once.
     */
    void convert(long surface, ByteBuffer source, int bytesPerPixel, int pixels, byte[] shades, byte[] from,
            int[] to) {
        invoke(() -> {
            long into = (long) data.invokeExact(surface);
            for (int done = 0; done < pixels;) {
                int count = Math.min(FrameFormat.CHUNK_PIXELS, pixels - done);
                source.get(done * bytesPerPixel, from, 0, count * bytesPerPixel);
                FrameFormat.convert(from, bytesPerPixel, shades, to, 0, count);
                copyInts.invokeExact(into + 4L * done, to, 4L * count);
                done += count;
            }
        });
    }

    /** UI thread: drops what cairo keeps of {@code surface} for the X server, before someone writes it. */
    void forget(long surface) {
        invoke(() -> {
            markDirty.invokeExact(surface);
        });
    }

    /**
     * Paints {@code surface} ({@code width × height}) into the rectangle {@code x, y, shownWidth ×
     * shownHeight} of the cairo context {@code cr}, scaled with {@code filter}; UI thread only.
     * Coordinates are device pixels, {@code deviceScale} of them to a unit of {@code cr}, so that
     * a surface as large as the rectangle lands on the screen pixel for pixel. With
     * {@code margins} ({@code x, y, width, height}) their area but the frame's is filled with
     * {@code background} (0xRRGGBB) first. Cairo is told first that the surface was written
     * behind its back.
     */
    void paint(long cr, double deviceScale, long surface, int width, int height, int x, int y, int shownWidth,
            int shownHeight, int filter, int[] margins, int background) {
        invoke(() -> {
            markDirty.invokeExact(surface);
            save.invokeExact(cr);
            if (deviceScale != 1) {
                scale.invokeExact(cr, 1 / deviceScale, 1 / deviceScale);
            }
            if (margins != null) {
                rectangle.invokeExact(cr, (double) margins[0], (double) margins[1], (double) margins[2],
                        (double) margins[3]);
                rectangle.invokeExact(cr, (double) x, (double) y, (double) shownWidth, (double) shownHeight);
                setFillRule.invokeExact(cr, CAIRO_FILL_RULE_EVEN_ODD);
                setSourceRgb.invokeExact(cr, (background >> 16 & 0xff) / 255.0, (background >> 8 & 0xff) / 255.0,
                        (background & 0xff) / 255.0);
                setOperator.invokeExact(cr, CAIRO_OPERATOR_SOURCE);
                fill.invokeExact(cr);
            }
            rectangle.invokeExact(cr, (double) x, (double) y, (double) shownWidth, (double) shownHeight);
            fillScaled(cr, surface, width, height, x, y, shownWidth, shownHeight, filter);
            fill.invokeExact(cr);
            restore.invokeExact(cr);
        });
    }

    /** Any thread: draws all of {@code from} ({@code width × height}) into all of {@code to}, scaled with {@code filter}. */
    void draw(long from, int width, int height, long to, int toWidth, int toHeight, int filter) {
        invoke(() -> {
            long cr = (long) context.invokeExact(to);
            fillScaled(cr, from, width, height, 0, 0, toWidth, toHeight, filter);
            paintAll.invokeExact(cr);
            destroyContext.invokeExact(cr);
            flush.invokeExact(to);
        });
    }

    /** Makes {@code surface}, placed at {@code x, y} and scaled to {@code shownWidth × shownHeight}, the source of {@code cr}. */
    private void fillScaled(long cr, long surface, int width, int height, int x, int y, int shownWidth,
            int shownHeight, int filter) throws Throwable {
        translate.invokeExact(cr, (double) x, (double) y);
        if (shownWidth != width || shownHeight != height) {
            scale.invokeExact(cr, (double) shownWidth / width, (double) shownHeight / height);
        }
        setSource.invokeExact(cr, surface, 0.0, 0.0);
        long pattern = (long) getSource.invokeExact(cr);
        setFilter.invokeExact(pattern, filter);
        // The edges take their own pixels, not the transparent black beyond them.
        setExtend.invokeExact(pattern, CAIRO_EXTEND_PAD);
        setOperator.invokeExact(cr, CAIRO_OPERATOR_SOURCE);
    }

    /** A cairo call through a handle, which declares Throwable although the call throws nothing checked. */
    private interface Call {
        void run() throws Throwable;
    }

    private static void invoke(Call call) {
        try {
            call.run();
        } catch (Error | RuntimeException e) {
            throw e;
        } catch (Throwable impossible) {
            throw new IllegalStateException(impossible);
        }
    }

    /**
     * The address of a direct buffer's memory, from the JDK's own field, read through
     * {@code sun.misc.Unsafe}; checked against a buffer of known content before it is trusted.
     */
    private static final class DirectAddress {
        private final Object unsafe;
        private final MethodHandle getLong;
        private final MethodHandle getByte;
        private final long offset;

        private DirectAddress(Class<?> unsafeClass) throws ReflectiveOperationException {
            Field theUnsafe = unsafeClass.getDeclaredField("theUnsafe");
            theUnsafe.setAccessible(true);
            unsafe = theUnsafe.get(null);
            MethodHandles.Lookup lookup = MethodHandles.publicLookup();
            Field address = Buffer.class.getDeclaredField("address");
            offset = (long) unsafeClass.getMethod("objectFieldOffset", Field.class).invoke(unsafe, address);
            getLong = lookup.findVirtual(unsafeClass, "getLong", MethodType.methodType(long.class, Object.class, long.class))
                    .bindTo(unsafe);
            getByte = lookup.findVirtual(unsafeClass, "getByte", MethodType.methodType(byte.class, long.class))
                    .bindTo(unsafe);
        }

        static DirectAddress find() {
            try {
                DirectAddress found = new DirectAddress(Class.forName("sun.misc.Unsafe"));
                ByteBuffer probe = ByteBuffer.allocateDirect(2);
                probe.put(0, (byte) 0x5a).put(1, (byte) 0xa5);
                long address = found.of(probe);
                if (address != 0 && (byte) found.getByte.invokeExact(address) == (byte) 0x5a
                        && (byte) found.getByte.invokeExact(address + 1) == (byte) 0xa5) {
                    return found;
                }
                return null;
            } catch (Throwable notAllowed) {
                return null;
            }
        }

        long of(ByteBuffer buffer) throws Throwable {
            return (long) getLong.invokeExact((Object) buffer, offset);
        }
    }
}
