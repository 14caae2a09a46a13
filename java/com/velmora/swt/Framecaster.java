package com.velmora.swt;

import java.nio.ByteBuffer;

/**
 * A view that receives frames from a producer process on a numbered channel.
 *
 * <p>{@link #init(int)} opens the channel; from then on the native worker thread calls
 * {@link #start}, {@link #render} and {@link #stop} as the producer sends commands, one
 * at a time. The buffer given to {@code start} lies over the producer's memory: read it
 * only inside these callbacks, and never write to it. {@link #unInit()} closes the
 * channel; call it once, and never from inside a callback.
 *
 * <p>The native library is loaded from the file named by the system property
 * {@code framecaster.library} when it is set, otherwise as {@code Framecaster} from
 * {@code java.library.path}.
 */
public class Framecaster {
    static {
        String path = System.getProperty("framecaster.library");
        if (path != null) {
            System.load(path);
        } else {
            System.loadLibrary("Framecaster");
        }
    }

    /** The native record's address; 0 while there is none. */
    private long cMemoryStructure;

    /** Opens channel {@code channel} and starts listening for its producer. */
    public native void init(int channel);

    /** Stops listening and releases the channel. */
    public native void unInit();

    protected void setCMemoryStructure(long address) {
        cMemoryStructure = address;
    }

    protected long getCMemoryStructure() {
        return cMemoryStructure;
    }

    /**
     * A stream begins. By convention the arguments are width, height and bytes per
     * pixel; {@code frame} holds {@code arg1 * arg2 * arg3} bytes.
     */
    protected void start(int arg1, int arg2, int arg3, ByteBuffer frame) {
    }

    /** A new frame is in the buffer given to {@link #start}. */
    protected void render() {
    }

    /** The stream ends; the buffer's memory goes away when this returns. */
    protected void stop() {
    }
}
