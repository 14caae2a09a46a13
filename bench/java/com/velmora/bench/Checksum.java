package com.velmora.bench;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/**
 * The frame checksum the native side computes too: the sum of the little-endian 64-bit
 * words, each byte past the last whole word added on its own. One read of every byte.
 */
final class Checksum {
    private Checksum() {
    }

    static long of(ByteBuffer frame) {
        ByteBuffer bytes = frame.duplicate().order(ByteOrder.LITTLE_ENDIAN);
        int limit = bytes.limit();
        int words = limit / 8;
        long sum = 0;
        for (int i = 0; i < words; i++) {
            sum += bytes.getLong(i * 8);
        }
        for (int i = words * 8; i < limit; i++) {
            sum += bytes.get(i) & 0xFF;
        }
        return sum;
    }

    /** Runs the loop until the JIT has compiled it, so that no benchmark pays for that. */
    static void warmUp() {
        ByteBuffer frame = ByteBuffer.allocateDirect(65536);
        long sum = 0;
        for (int i = 0; i < 3000; i++) {
            sum += of(frame);
        }
        if (sum != 0) {
            throw new IllegalStateException("a zeroed buffer summed to " + sum);
        }
    }
}
