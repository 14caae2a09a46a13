package com.velmora.swt;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.zip.CRC32;

/**
 * A view that checks every frame of the stress producer inside its callbacks (channel,
 * sequence, CRC-32 of the payload against the producer's, size against the capacity),
 * notes when each callback began, and can be made to stall in a callback.
 */
class CheckingView extends Framecaster {
    final int channel;
    final AtomicInteger goodFrames = new AtomicInteger();
    final AtomicInteger badFrames = new AtomicInteger();
    final AtomicInteger rendersWithoutBuffer = new AtomicInteger();
    final AtomicInteger callbacks = new AtomicInteger();
    /** System.nanoTime() at the start of the latest callback. */
    volatile long lastCallbackStart = Long.MIN_VALUE;
    volatile String firstFault;
    private final List<String> log = new ArrayList<>();
    private volatile Stall stall;
    private ByteBuffer frame;
    private int expectedSequence;

    CheckingView(int channel) {
        this.channel = channel;
    }

    /** Holds the next callback of one kind until released, or for at most {@code maxMs}. */
    static final class Stall {
        final String kind;
        final long maxMs;
        final CountDownLatch entered = new CountDownLatch(1);
        final CountDownLatch released = new CountDownLatch(1);

        Stall(String kind, long maxMs) {
            this.kind = kind;
            this.maxMs = maxMs;
        }

        void awaitEntered(int seconds) throws InterruptedException {
            if (!entered.await(seconds, TimeUnit.SECONDS)) {
                throw new AssertionError("no " + kind + " callback within " + seconds + " s");
            }
        }

        void release() {
            released.countDown();
        }
    }

    Stall stallNext(String kind, long maxMs) {
        Stall next = new Stall(kind, maxMs);
        stall = next;
        return next;
    }

    /** The callbacks so far: "start ok", "render ok", "render bad", "render nobuf", "stop", ... */
    synchronized List<String> log() {
        return new ArrayList<>(log);
    }

    void init() {
        init(channel);
    }

    private void begin() {
        lastCallbackStart = System.nanoTime();
        callbacks.incrementAndGet();
    }

    private synchronized void note(String event) {
        log.add(event);
    }

    /** Called first in every callback, before the frame is read; stalls when asked to. */
    protected void during(String kind) {
        Stall s = stall;
        if (s != null && s.kind.equals(kind)) {
            stall = null;
            s.entered.countDown();
            try {
                s.released.await(s.maxMs, TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    private boolean check(ByteBuffer buffer, int sequence) {
        ByteBuffer b = buffer.duplicate().order(ByteOrder.LITTLE_ENDIAN);
        b.clear();
        String fault = null;
        if (b.capacity() < 16) {
            fault = "capacity " + b.capacity();
        } else {
            CRC32 crc = new CRC32();
            crc.update(b.duplicate().position(16));
            if (b.getInt(0) != channel) {
                fault = "channel " + b.getInt(0);
            } else if (b.getInt(4) != sequence) {
                fault = "sequence " + b.getInt(4) + " where " + sequence + " was due";
            } else if (b.getInt(12) != b.capacity()) {
                fault = "size " + b.getInt(12) + " in a buffer of " + b.capacity();
            } else if (b.getInt(8) != (int) crc.getValue()) {
                fault = "checksum of frame " + sequence;
            }
        }
        if (fault == null) {
            goodFrames.incrementAndGet();
            return true;
        }
        badFrames.incrementAndGet();
        if (firstFault == null) {
            firstFault = "channel " + channel + ": " + fault;
        }
        return false;
    }

    @Override
    protected void start(int arg1, int arg2, int arg3, ByteBuffer buffer) {
        begin();
        during("start");
        frame = buffer;
        expectedSequence = 1;
        note(check(buffer, 0) ? "start ok" : "start bad");
    }

    @Override
    protected void render() {
        begin();
        during("render");
        if (frame == null) {
            rendersWithoutBuffer.incrementAndGet();
            note("render nobuf");
        } else {
            note(check(frame, expectedSequence++) ? "render ok" : "render bad");
        }
    }

    @Override
    protected void stop() {
        begin();
        during("stop");
        frame = null;
        note("stop");
    }
}
