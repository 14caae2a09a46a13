package com.velmora.swt;

/**
 * Told when a {@link Framecaster} widget's producer starts or stops a stream; register it
 * with {@link Framecaster#addStreamListener}. Both methods run on the widget's UI thread,
 * after the library has acknowledged the command, so they may touch widgets and never hold
 * the producer up.
 */
public interface StreamListener {
    /**
     * A stream that the widget shows has started, with frames of {@code width} × {@code height}
     * pixels: each start may bring a new size.
     */
    default void streamStarted(int width, int height) {
    }

    /** The stream has stopped; the last frame stays shown. */
    default void streamStopped() {
    }
}
