package com.velmora.bench.views;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;

import com.velmora.bench.common.WorkerCopy;

/** What both views' benchmarks count, and their BENCH line. */
final class Stats {
    /** Render times by frame number, a ring large enough for any delay measured here. */
    final long[] renderedAt = new long[1 << 14];
    private final long[] latencies = new long[1 << 20];
    private int latencyCount;
    private long lastShown;
    boolean measuring;
    /** The view's worker, timed in each render. */
    final WorkerCopy copies = new WorkerCopy();

    /** The frame numbered {@code number} is ready to be shown, now. */
    void rendered(long number) {
        renderedAt[(int) (number % renderedAt.length)] = System.nanoTime();
    }

    /** The UI thread has put frame {@code shown} on its way to the screen, now. */
    void shown(long shown) {
        if (shown != lastShown && shown != 0) {
            lastShown = shown;
            if (measuring && latencyCount < latencies.length) {
                latencies[latencyCount++] = System.nanoTime() - renderedAt[(int) (shown % renderedAt.length)];
            }
        }
    }

    boolean changed(long shown) {
        return shown != lastShown && shown != 0;
    }

    static String line(String name, String kind, int width, int height, double fps, double seconds, long received,
            long painted, double uiCpuMs, Stats stats, String format) {
        long[] sorted = Arrays.copyOf(stats.latencies, stats.latencyCount);
        Arrays.sort(sorted);
        return String.format(Locale.ROOT,
                "BENCH {\"name\":\"%s\",\"kind\":\"%s\",\"width\":%d,\"height\":%d,\"fps\":%.6g,\"seconds\":%.6g,"
                        + "\"received_per_second\":%.6g,\"painted_per_second\":%.6g,\"painted_ratio\":%.6g,"
                        + "\"ui_cpu_ms_per_painted_frame\":%.6g,\"latency_p50_ms\":%.6g,\"latency_p99_ms\":%.6g%s}",
                name, kind, width, height, fps, seconds, received / seconds, painted / seconds,
                received == 0 ? 0 : (double) painted / received, painted == 0 ? 0 : uiCpuMs / painted,
                percentile(sorted, 0.5) / 1e6, percentile(sorted, 0.99) / 1e6,
                format == null ? "" : stats.copies.fields(format));
    }

    private static double percentile(long[] sorted, double fraction) {
        if (sorted.length == 0) {
            return 0;
        }
        int rank = Math.min(Math.max((int) Math.ceil(fraction * sorted.length), 1), sorted.length);
        return sorted[rank - 1];
    }

    /**
     * framecast streaming WIDTH × HEIGHT at FPS into {@code channel} for {@code seconds}, in
     * {@code format} (framecast's --format; null for its default, BGRx).
     */
    static Process framecast(int channel, int width, int height, double fps, double seconds, String format)
            throws Exception {
        List<String> command = new ArrayList<>(List.of(System.getProperty("framecaster.framecast"), "--channel",
                Integer.toString(channel), "--quiet", "--size", width + "x" + height, "--fps", Double.toString(fps),
                "--seconds", Double.toString(seconds)));
        if (format != null) {
            command.addAll(List.of("--format", format));
        }
        return new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
    }

    /** A channel for this run: this process's own block. */
    static int channel() {
        return 8_000_000 + (int) (ProcessHandle.current().pid() % 1_000_000);
    }
}
