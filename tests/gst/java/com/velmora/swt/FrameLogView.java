package com.velmora.swt;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.zip.CRC32;

/**
 * A view that logs its callbacks as "start WxHxB capacity=C", "frame CRC" (the CRC-32 of the
 * whole frame, read inside render) and "stop", and can be made to stall in one render.
 */
class FrameLogView extends Framecaster {
    private final List<String> log = new ArrayList<>();
    private ByteBuffer frame;
    private int renders;
    /** Render number {@code stallAt} (from 1) sleeps {@code stallMs} before it returns. */
    volatile int stallAt;
    volatile long stallMs;

    static String frameEntry(ByteBuffer bytes) {
        CRC32 crc = new CRC32();
        crc.update(bytes.duplicate().clear());
        return String.format("frame %08x", crc.getValue());
    }

    private synchronized void note(String entry) {
        log.add(entry);
        notifyAll();
    }

    synchronized List<String> log() {
        return new ArrayList<>(log);
    }

    /** Waits until the log holds {@code entry}; gives false after {@code seconds}. */
    synchronized boolean awaitEntry(String entry, int seconds) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (!log.contains(entry)) {
            long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
            if (left <= 0) {
                return false;
            }
            wait(left);
        }
        return true;
    }

    /** Waits until {@code count} renders have been logged; gives false after {@code seconds}. */
    synchronized boolean awaitRenders(int count, int seconds) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (renders < count) {
            long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
            if (left <= 0) {
                return false;
            }
            wait(left);
        }
        return true;
    }

    @Override
    protected void start(int width, int height, int bytesPerPixel, ByteBuffer buffer) {
        frame = buffer;
        note("start " + width + "x" + height + "x" + bytesPerPixel + " capacity=" + buffer.capacity());
    }

    @Override
    protected void render() {
        int number;
        synchronized (this) {
            number = ++renders;
        }
        note(frame == null ? "frame without a start" : frameEntry(frame));
        if (number == stallAt) {
            try {
                Thread.sleep(stallMs);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    @Override
    protected void stop() {
        frame = null;
        note("stop");
    }
}
