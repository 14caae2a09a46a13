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
    /**
     * Where each callback leaves "KIND-K" as it begins and "KIND-K-done" as it returns (KIND
     * start, render or stop; K counts from 1).
     */
    volatile Path markerDir;
    /**
     * With a slow kind, the first slowCount callbacks of that kind last slowMs, every other one
     * pauseMs, and each records "returned KIND crc=C" as it returns: the frame's checksum then,
     * which differs from the one read on entry if the producer wrote the frame meanwhile.
     */
    volatile String slowKind;
    volatile long slowMs;
    volatile int slowCount;
    volatile long pauseMs;
    private int starts;
    private int renders;
    private int stops;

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
        starts++;
        mark("start-" + starts);
        frame = buffer;
        record("start " + arg1 + " " + arg2 + " " + arg3 + " capacity=" + buffer.capacity()
                + " direct=" + buffer.isDirect() + " crc=" + crc(buffer));
        linger("start", starts, buffer);
        mark("start-" + starts + "-done");
    }

    private static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    /** The slow kind's pause, then its "returned" record. */
    private void linger(String kind, int count, ByteBuffer buffer) {
        if (slowKind == null) {
            return;
        }
        sleep(kind.equals(slowKind) && count <= slowCount ? slowMs : pauseMs);
        record("returned " + kind + (buffer == null ? "" : " crc=" + crc(buffer)));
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
            sleep(renderSleepMs);
            record("render returned");
        }
        linger("render", renders, frame);
        mark("render-" + renders + "-done");
    }

    @Override
    protected void stop() {
        stops++;
        mark("stop-" + stops);
        record(stopReadsFrame && frame != null ? "stop crc=" + crc(frame) : "stop");
        linger("stop", stops, frame);
        mark("stop-" + stops + "-done");
        frame = null;
        if (stopThrows) {
            throw new IllegalStateException("stop throws on purpose");
        }
    }
}
