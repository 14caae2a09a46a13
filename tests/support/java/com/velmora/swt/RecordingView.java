// Shared by the JVM and stress suites and view_host.py: a plain view that records every callback.
package com.velmora.swt;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.zip.CRC32;

/** A view that records every callback, with the frame's checksum read inside it. */
class RecordingView extends Framecaster {
    private final List<String> events = new ArrayList<>();
    private ByteBuffer frame;
    volatile long renderSleepMs;
    volatile boolean stopThrows;
    /** Whether stop reads the frame it still holds, and records its checksum. */
    volatile boolean stopReadsFrame;
    /** Where render leaves "render-K" as it begins and "render-K-done" as it returns. */
    volatile Path markerDir;
    private int renders;

    static long crc(ByteBuffer buffer) {
        CRC32 crc = new CRC32();
        crc.update(buffer.duplicate().clear());
        return crc.getValue();
    }

    private synchronized void record(String event) {
        events.add(event);
        notifyAll();
    }

    synchronized List<String> events() {
        return new ArrayList<>(events);
    }

    /** Waits until {@code count} callbacks have been recorded; gives them all. */
    synchronized List<String> awaitEvents(int count, int seconds) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (events.size() < count && System.nanoTime() < deadline) {
            wait(50);
        }
        return new ArrayList<>(events);
    }

    long address() {
        return getCMemoryStructure();
    }

    @Override
    protected void start(int arg1, int arg2, int arg3, ByteBuffer buffer) {
        frame = buffer;
        record("start " + arg1 + " " + arg2 + " " + arg3 + " capacity=" + buffer.capacity()
                + " direct=" + buffer.isDirect() + " crc=" + crc(buffer));
    }

    private void mark(String name) {
        if (markerDir == null) {
            return;
        }
        try {
            Files.createFile(markerDir.resolve(name));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    @Override
    protected void render() {
        renders++;
        mark("render-" + renders);
        record("render" + (frame == null ? "" : " crc=" + crc(frame)));
        if (renderSleepMs > 0) {
            try {
                Thread.sleep(renderSleepMs);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            record("render returned");
        }
        mark("render-" + renders + "-done");
    }

    @Override
    protected void stop() {
        record(stopReadsFrame && frame != null ? "stop crc=" + crc(frame) : "stop");
        frame = null;
        if (stopThrows) {
            throw new IllegalStateException("stop throws on purpose");
        }
    }
}
