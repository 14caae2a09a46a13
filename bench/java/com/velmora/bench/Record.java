package com.velmora.bench;

import java.util.Arrays;
import java.util.Locale;

/** One result line, {@code BENCH {"name":...}}, in the form the native programs print. */
final class Record {
    private final StringBuilder text = new StringBuilder();

    Record(String name) {
        text.append("{\"name\":\"").append(name).append('"');
    }

    Record add(String key, long value) {
        text.append(",\"").append(key).append("\":").append(value);
        return this;
    }

    Record add(String key, double value) {
        text.append(",\"").append(key).append("\":").append(String.format(Locale.ROOT, "%.6g", value));
        return this;
    }

    Record addText(String key, String value) {
        text.append(",\"").append(key).append("\":\"").append(value.replace("\"", "'")).append('"');
        return this;
    }

    /** Nearest-rank percentiles of latencies in nanoseconds, reported in microseconds. */
    Record addLatencies(long[] nanos) {
        long[] sorted = nanos.clone();
        Arrays.sort(sorted);
        add("count", sorted.length);
        if (sorted.length == 0) {
            return this;
        }
        double total = 0;
        for (long s : sorted) {
            total += s;
        }
        add("mean_us", total / sorted.length / 1000.0);
        add("p50_us", percentile(sorted, 0.50) / 1000.0);
        add("p99_us", percentile(sorted, 0.99) / 1000.0);
        add("p999_us", percentile(sorted, 0.999) / 1000.0);
        add("max_us", sorted[sorted.length - 1] / 1000.0);
        return this;
    }

    void print() {
        System.out.println("BENCH " + text + "}");
        System.out.flush();
    }

    private static double percentile(long[] sorted, double fraction) {
        int rank = (int) Math.ceil(fraction * sorted.length);
        rank = Math.min(Math.max(rank, 1), sorted.length);
        return sorted[rank - 1];
    }
}
