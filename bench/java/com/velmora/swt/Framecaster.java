package com.velmora.swt;

import java.nio.ByteBuffer;

/**
 * The view class the library calls, as plain Java with no toolkit behind it, for the
 * benchmarks. Benchmark views extend it and override the three callbacks.
 *
 * <p>The native library is loaded from the file named by the system property
 * {@code framecaster.library}.
 */
public class Framecaster {
    static {
        System.load(System.getProperty("framecaster.library"));
    }

    private long cMemoryStructure;

    public native void init(int channel);

    public native void unInit();

    protected void setCMemoryStructure(long address) {
        cMemoryStructure = address;
    }

    protected long getCMemoryStructure() {
        return cMemoryStructure;
    }

    protected void start(int arg1, int arg2, int arg3, ByteBuffer frame) {
    }

    protected void render() {
    }

    protected void stop() {
    }
}
