package com.velmora.swt;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;

import org.eclipse.swt.graphics.Image;
import org.eclipse.swt.graphics.ImageData;
import org.eclipse.swt.graphics.PaletteData;
import org.eclipse.swt.widgets.Display;

/**
 * The image that a widget shows its frames from, kept from one frame to the next; UI thread
 * only.
 *
 * <p>Making an SWT image from an {@code ImageData} converts every pixel, which costs more
 * than a frame's interval at 4K. Where SWT draws with cairo (GTK), an image made once from
 * an opaque 32-bit {@code ImageData} keeps its pixels in a cairo image surface laid out as
 * the producer's frames are (B, G, R, one unused byte, rows packed), so each later frame is
 * one copy into that surface. Where the surface cannot be reached (another SWT platform, or
 * a layout that differs), each frame makes a new image the portable way.
 */
final class FramePicture {
    /** The producer's byte order B, G, R, A, as SWT reads a 32-bit pixel (most significant byte first). */
    private static final PaletteData BGRA = new PaletteData(0x0000FF00, 0x00FF0000, 0xFF000000);
    /** Null where SWT keeps no cairo surface in its images. */
    private static final Surfaces SURFACES = Surfaces.find();

    final int width;
    final int height;
    private final Display display;
    private Image image;
    /** The pixel memory of {@code image}'s surface; 0 when frames go the portable way. */
    private long pixels;

    FramePicture(Display display, int width, int height) {
        this.display = display;
        this.width = width;
        this.height = height;
    }

    /** The image of the last {@link #show}n frame; null before the first. */
    Image image() {
        return image;
    }

    /** Makes {@code frame}, {@code width * height * 4} bytes in B, G, R, A order, the image's pixels. */
    void show(byte[] frame) {
        if (pixels != 0) {
            SURFACES.copy(image, pixels, frame);
            return;
        }
        Image next = new Image(display, new ImageData(width, height, 32, BGRA, 4, frame));
        if (image != null) {
            image.dispose();
        }
        image = next;
        if (SURFACES != null) {
            pixels = SURFACES.pixels(next, width, height);
        }
    }

    void dispose() {
        if (image != null) {
            image.dispose();
            image = null;
        }
        pixels = 0;
    }

    /**
     * SWT's cairo calls on GTK, looked up by name so that the widget also builds and runs
     * against SWT for other platforms. Cairo wants to be told before and after its surface's
     * memory is written behind its back.
     */
    private static final class Surfaces {
        private static final int CAIRO_SURFACE_TYPE_IMAGE = 0;
        private static final int CAIRO_FORMAT_RGB24 = 1;

        private final MethodHandle surface;
        private final MethodHandle type;
        private final MethodHandle format;
        private final MethodHandle stride;
        private final MethodHandle data;
        private final MethodHandle flush;
        private final MethodHandle markDirty;
        private final MethodHandle memmove;

        private Surfaces(MethodHandles.Lookup lookup, Class<?> cairo, Class<?> c) throws ReflectiveOperationException {
            MethodType intOfSurface = MethodType.methodType(int.class, long.class);
            MethodType voidOfSurface = MethodType.methodType(void.class, long.class);
            surface = lookup.findGetter(Image.class, "surface", long.class);
            type = lookup.findStatic(cairo, "cairo_surface_get_type", intOfSurface);
            format = lookup.findStatic(cairo, "cairo_image_surface_get_format", intOfSurface);
            stride = lookup.findStatic(cairo, "cairo_image_surface_get_stride", intOfSurface);
            data = lookup.findStatic(cairo, "cairo_image_surface_get_data", MethodType.methodType(long.class, long.class));
            flush = lookup.findStatic(cairo, "cairo_surface_flush", voidOfSurface);
            markDirty = lookup.findStatic(cairo, "cairo_surface_mark_dirty", voidOfSurface);
            memmove = lookup.findStatic(c, "memmove", MethodType.methodType(void.class, long.class, byte[].class, long.class));
        }

        static Surfaces find() {
            try {
                return new Surfaces(MethodHandles.publicLookup(), Class.forName("org.eclipse.swt.internal.cairo.Cairo"),
                        Class.forName("org.eclipse.swt.internal.C"));
            } catch (ReflectiveOperationException | LinkageError | SecurityException notGtk) {
                return null;
            }
        }

        /** The pixel memory of {@code image} if it is laid out as a frame is; 0 otherwise. */
        long pixels(Image image, int width, int height) {
            try {
                long s = (long) surface.invokeExact(image);
                if (s == 0 || (int) type.invokeExact(s) != CAIRO_SURFACE_TYPE_IMAGE
                        || (int) format.invokeExact(s) != CAIRO_FORMAT_RGB24
                        || (int) stride.invokeExact(s) != width * 4) {
                    return 0;
                }
                return (long) data.invokeExact(s);
            } catch (Throwable unexpected) {
                return 0;
            }
        }

        void copy(Image image, long pixels, byte[] frame) {
            try {
                long s = (long) surface.invokeExact(image);
                flush.invokeExact(s);
                memmove.invokeExact(pixels, frame, (long) frame.length);
                markDirty.invokeExact(s);
            } catch (Error | RuntimeException e) {
                throw e;
            } catch (Throwable impossible) {
                // The handles declare Throwable; the calls they stand for throw nothing checked.
                throw new IllegalStateException(impossible);
            }
        }
    }
}
