package com.velmora.bench.swt;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.ByteBuffer;
import java.util.Locale;
import java.util.function.Consumer;

import org.eclipse.swt.SWT;
import org.eclipse.swt.graphics.GC;
import org.eclipse.swt.graphics.Image;
import org.eclipse.swt.graphics.ImageData;
import org.eclipse.swt.graphics.PaletteData;
import org.eclipse.swt.internal.C;
import org.eclipse.swt.internal.cairo.Cairo;
import org.eclipse.swt.internal.gtk3.GTK3;
import org.eclipse.swt.layout.FillLayout;
import org.eclipse.swt.widgets.Canvas;
import org.eclipse.swt.widgets.Display;
import org.eclipse.swt.widgets.Shell;

/**
 * Where a frame's milliseconds go on the way to the screen, step by step, with SWT's cairo
 * calls on GTK: the widget's way before (the worker copies the frame into an array, the UI
 * thread copies it into the image and SWT's {@code drawImage} paints it) and now (the worker
 * copies it into a cairo surface, the UI thread paints that surface with one cairo fill
 * from a GC of its own as soon as the frame is ready; frames shown smaller are shrunk off
 * the UI thread first). It also times the waits on the way: from a worker's
 * {@code asyncExec} to the runnable on the idle UI thread, and from {@code redraw} to the
 * paint that GTK's frame clock lets it make.
 *
 * <pre>
 *   PaintProfile FRAME_W FRAME_H SCALED_W SCALED_H FRAMES NAME
 * </pre>
 * Each figure is a mean over FRAMES frames in milliseconds. Prints one BENCH line.
 */
public final class PaintProfile {
    private static final PaletteData BGRA = new PaletteData(0x0000FF00, 0x00FF0000, 0xFF000000);

    private final Display display;
    private final Shell shell;
    private final Canvas canvas;
    private final ThreadMXBean threads = ManagementFactory.getThreadMXBean();
    private Consumer<GC> painter = gc -> {
    };
    private long listenerCpu;
    private int paints;
    private long lastPaintAt;

    private PaintProfile(int width, int height) {
        display = new Display();
        shell = new Shell(display, SWT.NO_TRIM);
        shell.setLayout(new FillLayout());
        canvas = new Canvas(shell, SWT.NO_BACKGROUND);
        canvas.addPaintListener(event -> {
            long c0 = threads.getCurrentThreadCpuTime();
            lastPaintAt = System.nanoTime();
            painter.accept(event.gc);
            listenerCpu += threads.getCurrentThreadCpuTime() - c0;
            paints++;
        });
        resize(width, height);
        shell.open();
        settle();
    }

    private void resize(int width, int height) {
        shell.setBounds(0, 0, width, height);
        settle();
    }

    private void settle() {
        long deadline = System.nanoTime() + 500_000_000L;
        while (System.nanoTime() < deadline) {
            if (!display.readAndDispatch()) {
                display.timerExec(5, () -> {
                });
                display.sleep();
            }
        }
    }

    /** Means over {@code frames} paints with {@code paint}: the listener's processor time, the whole paint's, and the server's wait. */
    private double[] paints(int frames, Consumer<GC> paint) {
        painter = paint;
        double listener = 0;
        double cycle = 0;
        double server = 0;
        for (int i = -3; i < frames; i++) {
            listenerCpu = 0;
            int before = paints;
            long c0 = threads.getCurrentThreadCpuTime();
            canvas.redraw();
            while (paints == before) {
                if (!display.readAndDispatch()) {
                    display.timerExec(1, () -> {
                    });
                    display.sleep();
                }
            }
            long c1 = threads.getCurrentThreadCpuTime();
            long t0 = System.nanoTime();
            display.getCursorLocation();
            long t1 = System.nanoTime();
            display.getCursorLocation();
            long t2 = System.nanoTime();
            if (i >= 0) {
                listener += listenerCpu;
                cycle += c1 - c0 - listenerCpu;
                // The first round trip waits for what the paint sent; the second is an idle one.
                server += Math.max(0, (t1 - t0) - (t2 - t1));
            }
        }
        painter = gc -> {
        };
        return new double[] {listener / frames / 1e6, cycle / frames / 1e6, server / frames / 1e6};
    }

    private static double time(int frames, Runnable step) {
        for (int i = 0; i < 3; i++) {
            step.run();
        }
        long t0 = System.nanoTime();
        for (int i = 0; i < frames; i++) {
            step.run();
        }
        return (System.nanoTime() - t0) / 1e6 / frames;
    }

    /**
     * Means over {@code frames} paints straight from a GC of the canvas's own, outside GTK's
     * paint: the UI thread's processor time for the GC alone (SWT's and GTK's own work), for
     * the GC and {@code paint}, and the server's wait after it.
     */
    private double[] directPaints(int frames, Consumer<GC> paint) {
        double gcOnly = 0;
        double painted = 0;
        double server = 0;
        for (int i = -3; i < frames; i++) {
            long c0 = threads.getCurrentThreadCpuTime();
            new GC(canvas).dispose();
            long c1 = threads.getCurrentThreadCpuTime();
            GC gc = new GC(canvas);
            paint.accept(gc);
            gc.dispose();
            long c2 = threads.getCurrentThreadCpuTime();
            long t0 = System.nanoTime();
            display.getCursorLocation();
            long t1 = System.nanoTime();
            display.getCursorLocation();
            long t2 = System.nanoTime();
            if (i >= 0) {
                gcOnly += c1 - c0;
                painted += c2 - c1;
                server += Math.max(0, (t1 - t0) - (t2 - t1));
            }
        }
        return new double[] {gcOnly / frames / 1e6, painted / frames / 1e6, server / frames / 1e6};
    }

    /** Mean wall time in ms from a pool thread's asyncExec to the runnable on the idle UI thread. */
    private double asyncWaits(int frames) {
        long[] ran = new long[1];
        double total = 0;
        for (int i = -3; i < frames; i++) {
            long before = ran[0];
            long[] posted = new long[1];
            Thread poster = new Thread(() -> {
                // Long enough for the UI thread to be asleep in its loop.
                sleepMs(5);
                posted[0] = System.nanoTime();
                display.asyncExec(() -> ran[0] = System.nanoTime());
            });
            poster.start();
            while (ran[0] == before) {
                if (!display.readAndDispatch()) {
                    display.sleep();
                }
            }
            joinQuietly(poster);
            if (i >= 0) {
                total += ran[0] - posted[0];
            }
        }
        return total / frames / 1e6;
    }

    /** Mean wall time in ms from {@code redraw} to GTK's paint of the canvas, on an otherwise idle UI thread. */
    private double redrawWaits(int frames) {
        painter = gc -> {
        };
        double total = 0;
        for (int i = -3; i < frames; i++) {
            // Paints come at frame times of their own: start from a moment unrelated to them.
            sleepMs(1 + Math.floorMod(i, 7));
            int before = paints;
            long t0 = System.nanoTime();
            canvas.redraw();
            while (paints == before) {
                if (!display.readAndDispatch()) {
                    display.timerExec(20, () -> {
                    });
                    display.sleep();
                }
            }
            if (i >= 0) {
                total += lastPaintAt - t0;
            }
        }
        return total / frames / 1e6;
    }

    private static void sleepMs(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static void joinQuietly(Thread thread) {
        try {
            thread.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static long surface(int width, int height) {
        return Cairo.cairo_image_surface_create(Cairo.CAIRO_FORMAT_RGB24, width, height);
    }

    /** The widget's own cairo fill: surface at 0, 0, scaled to the rectangle, with {@code filter}. */
    private static void fill(long cr, long surface, int width, int height, int shownWidth, int shownHeight,
            int filter) {
        Cairo.cairo_surface_mark_dirty(surface);
        Cairo.cairo_save(cr);
        Cairo.cairo_rectangle(cr, 0, 0, shownWidth, shownHeight);
        if (shownWidth != width) {
            Cairo.cairo_scale(cr, (double) shownWidth / width, (double) shownHeight / height);
        }
        Cairo.cairo_set_source_surface(cr, surface, 0, 0);
        Cairo.cairo_pattern_set_filter(Cairo.cairo_get_source(cr), filter);
        Cairo.cairo_pattern_set_extend(Cairo.cairo_get_source(cr), Cairo.CAIRO_EXTEND_PAD);
        Cairo.cairo_set_operator(cr, Cairo.CAIRO_OPERATOR_SOURCE);
        Cairo.cairo_fill(cr);
        Cairo.cairo_restore(cr);
    }

    private static void draw(long from, int width, int height, long to, int toWidth, int toHeight, int filter) {
        long cr = Cairo.cairo_create(to);
        fill(cr, from, width, height, toWidth, toHeight, filter);
        Cairo.cairo_destroy(cr);
        Cairo.cairo_surface_flush(to);
    }

    public static void main(String[] args) {
        if (args.length != 6) {
            System.err.println("usage: PaintProfile FRAME_W FRAME_H SCALED_W SCALED_H FRAMES NAME");
            System.exit(2);
        }
        int width = Integer.parseInt(args[0]);
        int height = Integer.parseInt(args[1]);
        int scaledWidth = Integer.parseInt(args[2]);
        int scaledHeight = Integer.parseInt(args[3]);
        int frames = Integer.parseInt(args[4]);
        int bytes = width * height * 4;

        PaintProfile profile = new PaintProfile(width, height);
        ByteBuffer shared = ByteBuffer.allocateDirect(bytes);
        byte[] array = new byte[bytes];
        for (int i = 0; i < bytes; i++) {
            array[i] = (byte) (i * 7 + i / 4096);
        }
        shared.put(0, array);
        Image image = new Image(profile.display, new ImageData(width, height, 32, BGRA, 4, array));
        long other = surface(width, height);
        long frame = surface(width, height);
        long scratch = surface(width, height);
        long frameData = Cairo.cairo_image_surface_get_data(frame);
        long otherData = Cairo.cairo_image_surface_get_data(other);

        double copyOut = time(frames, () -> shared.get(0, array));
        double copyIn = time(frames, () -> C.memmove(frameData, array, bytes));
        double directCopy = time(frames, () -> C.memmove(frameData, otherData, bytes));
        double compose = time(frames, () -> draw(frame, width, height, scratch, width, height, Cairo.CAIRO_FILTER_NEAREST));
        double[] drawImage = profile.paints(frames, gc -> gc.drawImage(image, 0, 0));
        double[] paint = profile.paints(frames,
                gc -> fill(gc.handle, frame, width, height, width, height, Cairo.CAIRO_FILTER_NEAREST));
        GTK3.gtk_widget_set_double_buffered(profile.canvas.handle, false);
        double[] unbuffered = profile.paints(frames,
                gc -> fill(gc.handle, frame, width, height, width, height, Cairo.CAIRO_FILTER_NEAREST));
        GTK3.gtk_widget_set_double_buffered(profile.canvas.handle, true);
        double[] direct = profile.directPaints(frames,
                gc -> fill(gc.handle, frame, width, height, width, height, Cairo.CAIRO_FILTER_NEAREST));
        double async = profile.asyncWaits(frames);
        double redrawWait = profile.redrawWaits(frames);

        profile.resize(scaledWidth, scaledHeight);
        double[] drawImageScaled = profile.paints(frames,
                gc -> gc.drawImage(image, 0, 0, width, height, 0, 0, scaledWidth, scaledHeight));
        long half = surface((width + 1) / 2, (height + 1) / 2);
        long shrunk = surface(scaledWidth, scaledHeight);
        double shrink = time(frames, () -> {
            if (scaledWidth * 2 < width) {
                draw(frame, width, height, half, (width + 1) / 2, (height + 1) / 2, Cairo.CAIRO_FILTER_BILINEAR);
                draw(half, (width + 1) / 2, (height + 1) / 2, shrunk, scaledWidth, scaledHeight, Cairo.CAIRO_FILTER_BILINEAR);
            } else {
                draw(frame, width, height, shrunk, scaledWidth, scaledHeight, Cairo.CAIRO_FILTER_BILINEAR);
            }
        });
        double[] paintShrunk = profile.paints(frames,
                gc -> fill(gc.handle, shrunk, scaledWidth, scaledHeight, scaledWidth, scaledHeight,
                        Cairo.CAIRO_FILTER_NEAREST));
        double[] directShrunk = profile.directPaints(frames,
                gc -> fill(gc.handle, shrunk, scaledWidth, scaledHeight, scaledWidth, scaledHeight,
                        Cairo.CAIRO_FILTER_NEAREST));

        image.dispose();
        for (long s : new long[] {other, frame, scratch, half, shrunk}) {
            Cairo.cairo_surface_destroy(s);
        }
        profile.display.dispose();
        System.out.println(String.format(Locale.ROOT,
                "BENCH {\"name\":\"%s\",\"width\":%d,\"height\":%d,\"scaled_width\":%d,\"scaled_height\":%d,"
                        + "\"frames\":%d,\"copy_out_ms\":%.6g,\"copy_in_ms\":%.6g,\"direct_copy_ms\":%.6g,"
                        + "\"compose_ms\":%.6g,\"drawimage_ms\":%.6g,\"drawimage_cycle_ms\":%.6g,"
                        + "\"drawimage_server_ms\":%.6g,\"paint_ms\":%.6g,\"paint_cycle_ms\":%.6g,"
                        + "\"paint_server_ms\":%.6g,\"unbuffered_paint_ms\":%.6g,\"unbuffered_cycle_ms\":%.6g,"
                        + "\"unbuffered_server_ms\":%.6g,\"drawimage_scaled_ms\":%.6g,\"shrink_ms\":%.6g,"
                        + "\"paint_shrunk_ms\":%.6g,\"paint_shrunk_cycle_ms\":%.6g,\"direct_gc_ms\":%.6g,"
                        + "\"direct_paint_ms\":%.6g,\"direct_server_ms\":%.6g,\"direct_shrunk_gc_ms\":%.6g,"
                        + "\"direct_shrunk_ms\":%.6g,\"async_wait_ms\":%.6g,\"redraw_wait_ms\":%.6g}",
                args[5], width, height, scaledWidth, scaledHeight, frames, copyOut, copyIn, directCopy, compose,
                drawImage[0], drawImage[1], drawImage[2], paint[0], paint[1], paint[2], unbuffered[0], unbuffered[1],
                unbuffered[2], drawImageScaled[0], shrink, paintShrunk[0], paintShrunk[1], direct[0], direct[1],
                direct[2], directShrunk[0], directShrunk[1], async, redrawWait));
    }
}
