package com.velmora.bench;

import com.velmora.swt.Framecaster;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Arrays;

/**
 * A view that tells how long each render command took to reach it: the producer writes
 * its monotonic clock into the frame's first 8 bytes just before it signals, and render
 * reads the same clock (System.nanoTime is CLOCK_MONOTONIC on Linux) on entry.
 */
final class StampView extends Framecaster {
    private final long[] delays;
    private ByteBuffer frame;
    private volatile int count;

    StampView(int capacity) {
        delays = new long[capacity];
    }

    @Override
    protected void start(int width, int height, int depth, ByteBuffer buffer) {
        frame = buffer.order(ByteOrder.LITTLE_ENDIAN);
    }

    @Override
    protected void render() {
        long now = System.nanoTime();
        int n = count;
        if (n < delays.length) {
            delays[n] = now - frame.getLong(0);
            count = n + 1;
        }
    }

    @Override
    protected void stop() {
        frame = null;
    }

    /** The delays of the last renders, warm-up left out. */
    long[] delays(int measured) {
        int n = count;
        return Arrays.copyOfRange(delays, Math.max(0, n - measured), n);
    }
}
