package com.velmora.framecaster;

import java.io.File;
import java.nio.ByteBuffer;
import java.util.Objects;

/**
 * The frames a producer process streams on a numbered channel, handed to a
 * {@link Listener}, with no toolkit: for analysis, recording, tests, or a view of any kind
 * built on top.
 *
 * <p>{@link #init(int)} opens the channel; from then on the channel's worker thread calls
 * the listener's {@link Listener#start start}, {@link Listener#render render} and
 * {@link Listener#stop stop} as the producer sends commands, one at a time, and the
 * producer waits for each call to return. {@link #close()} (or {@link #unInit()}) closes
 * the channel.
 *
 * <p>A channel object listens on one channel for its life: {@code init} a second time
 * throws {@link IllegalStateException}, even after a failed one or a {@code close}. A
 * failed {@code init} throws {@link FramecasterException} (a second object on a channel
 * already taken: {@code "createSharedMemorySegment"}, {@code "failed (error_code=183)"});
 * {@link #close()} releases what it left. Call {@code init}, {@code unInit} and
 * {@code close} from one thread at a time, and never from inside a listener's callback.
 * The library holds the object from {@code init} until it is closed, so an object that is
 * never closed keeps its channel and its worker for the life of the process.
 *
 * <p>The native library is loaded from the file named by the system property
 * {@code framecaster.channel.library} (a relative name is taken from the working directory)
 * when it is set, otherwise from {@code java.library.path} as
 * {@code libFramecasterChannel.so}, or {@code libFramecasterChannel.dll} on Windows. The
 * class must be on the class path: the library finds it by name through the system class
 * loader.
 */
public class FrameChannel implements AutoCloseable {
    /** The system property that names the native library's file. */
    public static final String LIBRARY_PROPERTY = "framecaster.channel.library";

    static {
        String path = System.getProperty(LIBRARY_PROPERTY);
        try {
            if (path != null) {
                System.load(new File(path).getAbsolutePath());
            } else if (File.separatorChar == '\\') {
                // The Windows DLL is libFramecasterChannel.dll, and loadLibrary adds no prefix there.
                System.loadLibrary("libFramecasterChannel");
            } else {
                System.loadLibrary("FramecasterChannel");
            }
        } catch (UnsatisfiedLinkError e) {
            UnsatisfiedLinkError named = new UnsatisfiedLinkError(e.getMessage()
                    + " (set -D" + LIBRARY_PROPERTY + "=PATH to the file of libFramecasterChannel)");
            named.initCause(e);
            throw named;
        }
    }

    /**
     * What the channel's frames go to. Every method is called on the channel's worker
     * thread, one call at a time, and the producer waits until it returns. The worker
     * attaches to the JVM for each call, so each call sees a {@link Thread} object of its
     * own (and thread-locals do not carry from one call to the next).
     */
    public interface Listener {
        /**
         * A stream begins: {@code frame} holds {@code width * height * bytesPerPixel} bytes,
         * rows top to bottom (BGRA for 4 bytes a pixel, by convention). It is read-only and
         * lies over the producer's memory: read it only while a callback of this listener
         * runs, and keep no copy of the buffer itself. A start replaces the buffer of any
         * earlier stream, whose memory is gone by then.
         */
        void start(int width, int height, int bytesPerPixel, ByteBuffer frame);

        /** A new frame is in the buffer given to {@link #start}. */
        void render();

        /** The stream ends; the buffer's memory goes when this returns. */
        void stop();
    }

    private final Listener listener;
    private final Object closeLock = new Object();

    /** The native record's address; 0 while there is none. */
    private volatile long cMemoryStructure;
    /** A record was once bound: the object has had its init. */
    private volatile boolean initialised;
    private volatile boolean closed;
    /** The worker thread while it is inside a listener's callback, else null. */
    private volatile Thread callbackThread;

    public FrameChannel(Listener listener) {
        this.listener = Objects.requireNonNull(listener, "listener");
    }

    /**
     * Opens channel {@code channel} and starts listening for its producer.
     *
     * @throws FramecasterException when the channel's objects cannot be created
     * @throws IllegalStateException on a second {@code init}, or after {@link #close()}
     */
    public native void init(int channel);

    /**
     * Stops listening and releases the channel. Once only, and never from inside a callback;
     * {@link #close()} is the safe way.
     *
     * @throws FramecasterException when the object holds no channel
     */
    public native void unInit();

    /** Closes the channel if it is open; does nothing after the first call or a failed init. */
    @Override
    public void close() {
        if (Thread.currentThread() == callbackThread) {
            throw new IllegalStateException("a FrameChannel cannot be closed from inside its listener");
        }
        synchronized (closeLock) {
            closed = true;
            if (cMemoryStructure != 0) {
                unInit();
                cMemoryStructure = 0;
            }
        }
    }

    /**
     * Called by {@code init} before it creates anything, so this is where a second or late
     * {@code init} is refused: the exception ends it, and the library frees the record it had
     * made for that call.
     */
    protected void setCMemoryStructure(long address) {
        if (address != 0) {
            if (closed) {
                throw new IllegalStateException("init after close on this FrameChannel");
            }
            if (initialised) {
                throw new IllegalStateException("init was already called on this FrameChannel");
            }
            initialised = true;
        }
        cMemoryStructure = address;
    }

    protected long getCMemoryStructure() {
        return cMemoryStructure;
    }

    protected void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
        // The memory is mapped read-only: a write would end the process, a read-only buffer
        // throws instead.
        ByteBuffer readOnly = frame.asReadOnlyBuffer();
        deliver(() -> listener.start(width, height, bytesPerPixel, readOnly));
    }

    protected void render() {
        deliver(listener::render);
    }

    protected void stop() {
        deliver(listener::stop);
    }

    /**
     * Runs a callback of the listener. What it throws goes to the thread's uncaught exception
     * handler: the library would drop it, and the channel goes on.
     */
    private void deliver(Runnable callback) {
        Thread worker = Thread.currentThread();
        callbackThread = worker;
        try {
            callback.run();
        } catch (Throwable e) {
            worker.getUncaughtExceptionHandler().uncaughtException(worker, e);
        } finally {
            callbackThread = null;
        }
    }
}
