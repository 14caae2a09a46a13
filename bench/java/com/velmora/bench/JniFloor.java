package com.velmora.bench;

/** The native loop that times the JNI work of one command without the library. */
final class JniFloor {
    static {
        System.load(System.getProperty("bench.jni"));
    }

    private JniFloor() {
    }

    /** The steps of an iteration, in the order the native loop takes them. */
    static final String[] STEPS = {"attach", "find_class", "get_method_id", "call", "detach"};

    /**
     * Nanoseconds of each step of each timed iteration of attach, FindClass, GetMethodID,
     * the call of view.render(), detach: all iterations' first step, then their second...
     */
    static native long[] run(Object view, int warmup, int iterations);
}
