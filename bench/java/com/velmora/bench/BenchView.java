package com.velmora.bench;

import com.velmora.swt.Framecaster;
import java.nio.ByteBuffer;

/**
 * A view that either touches no byte of its frame (the transport alone) or reads the whole
 * frame once per render (end to end), and counts what it saw.
 */
class BenchView extends Framecaster {
    private final boolean readFrame;
    private ByteBuffer frame;
    private volatile long renders;
    private volatile long checksum;
    private volatile boolean checksumsAgree = true;

    BenchView(boolean readFrame) {
        this.readFrame = readFrame;
    }

    @Override
    protected void start(int width, int height, int depth, ByteBuffer buffer) {
        frame = buffer;
    }

    @Override
    protected void render() {
        long n = renders + 1;
        renders = n;
        if (readFrame) {
            long sum = Checksum.of(frame);
            if (n > 1 && sum != checksum) {
                checksumsAgree = false;
            }
            checksum = sum;
        }
    }

    @Override
    protected void stop() {
        frame = null;
    }

    /**
     * Throws unless the view saw a render and, when it reads its frame, every render saw
     * the frame whose checksum (hex) the producer reported; null will do for one that does not.
     */
    void verify(String producerChecksum) {
        if (renders == 0) {
            throw new IllegalStateException("the view saw no render");
        }
        if (readFrame && (!checksumsAgree || checksum != Long.parseUnsignedLong(producerChecksum, 16))) {
            throw new IllegalStateException("the view read another frame than the producer sent");
        }
    }
}
