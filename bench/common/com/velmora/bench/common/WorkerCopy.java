package com.velmora.bench.common;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.Arrays;
import java.util.Locale;

/**
 * What a view's worker spends on each frame: the wall and processor time of the view's own
 * render, the copy (and conversion) of the frame and its hand-off to the UI thread, while
 * measuring. The worker adds, the main thread reads once measuring has stopped.
 */
public final class WorkerCopy {
    private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();

    private final long[] wall = new long[1 << 16];
    private final long[] cpu = new long[1 << 16];
    private int count;
    private boolean measuring;
    /** The bytes of the frame buffer the view was given at its latest start. */
    private volatile long frameBytes;

    /** Worker: notes the size of the stream's buffer. */
    public void started(long bytes) {
        frameBytes = bytes;
    }

    /** Worker: runs the view's render, timed while measuring. */
    public void time(Runnable render) {
        long c0 = THREADS.getCurrentThreadCpuTime();
        long t0 = System.nanoTime();
        render.run();
        long t1 = System.nanoTime();
        long c1 = THREADS.getCurrentThreadCpuTime();
        synchronized (this) {
            if (measuring && count < wall.length) {
                wall[count] = t1 - t0;
                cpu[count] = c1 - c0;
                count++;
            }
        }
    }

    public synchronized void measuring(boolean on) {
        measuring = on;
    }

    /** The BENCH line's fields for frames of {@code format}, each starting with a comma. */
    public synchronized String fields(String format) {
        if (count == 0) {
            throw new IllegalStateException("the worker timed no frame");
        }
        return String.format(Locale.ROOT,
                ",\"format\":\"%s\",\"frame_bytes\":%d,\"worker_copy_p50_ms\":%.6g,\"worker_copy_p99_ms\":%.6g,"
                        + "\"worker_cpu_p50_ms\":%.6g,\"frames_timed\":%d",
                format, frameBytes, percentile(wall, 0.5) / 1e6, percentile(wall, 0.99) / 1e6, percentile(cpu, 0.5) / 1e6, count);
    }

    private double percentile(long[] samples, double fraction) {
        long[] sorted = Arrays.copyOf(samples, count);
        Arrays.sort(sorted);
        int rank = Math.min(Math.max((int) Math.ceil(fraction * count), 1), count);
        return sorted[rank - 1];
    }
}
