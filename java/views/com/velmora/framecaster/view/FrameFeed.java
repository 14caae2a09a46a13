package com.velmora.framecaster.view;

import java.nio.ByteBuffer;

/**
 * The worker's side of a Swing or JavaFX view: the stream's {@link FrameExchange}, the copy
 * of each frame into it, and the frames received. {@link #start}, {@link #render} and
 * {@link #stop} run on the channel's worker thread, one at a time; what they return tells the
 * view what its UI thread must do. The UI thread reads {@link #shown} and
 * {@link #framesReceived}; the gray window may be set from any thread.
 */
public final class FrameFeed {
    /** What the view's UI thread has to do after a callback. */
    public enum Change {
        /** Nothing new to show. */
        NONE,
        /** The stream's format is not shown: the view now shows only its background. */
        CLEARED,
        /** The picture's size or content changed from one stream to another: lay out, repaint. */
        LAYOUT,
        /** A new frame of the same stream: repaint. */
        FRAME
    }

    private final String viewName;
    private final boolean opaque;
    // The exchange that the UI thread shows; the worker's own until the stream's first frame.
    private volatile FrameExchange shown;
    private FrameExchange streaming;
    private long framesCopied;
    // The stream has a format that is not shown: its frames are counted, the background shown.
    private boolean unshown;
    private volatile byte[] shades = FrameFormat.TOP_BITS;
    private volatile long framesReceived;

    /** viewName begins the view's messages; opaque pictures have their top byte forced to 0xff. */
    public FrameFeed(String viewName, boolean opaque) {
        this.viewName = viewName;
        this.opaque = opaque;
    }

    /** The exchange whose pictures the view shows, or null while it shows only its background. */
    public FrameExchange shown() {
        return shown;
    }

    public long framesReceived() {
        return framesReceived;
    }

    /** The 16-bit gray window (FrameFormat.window); throws IllegalArgumentException as it does. */
    public void setGrayWindow(int low, int high) {
        shades = FrameFormat.window(low, high);
    }

    /** A stream begins. A format that is not shown is told on standard error, once. */
    public Change start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
        streaming = null;
        unshown = false;
        if (!FrameFormat.known(bytesPerPixel)) {
            System.err.println(FrameFormat.unknown(viewName, bytesPerPixel));
            unshown = true;
            shown = null;
            return Change.CLEARED;
        }
        long bytes = (long) width * height * bytesPerPixel;
        if (width <= 0 || height <= 0 || bytes != frame.capacity()) {
            System.err.println(viewName + ": ignoring a stream of " + width + "x" + height + " pixels of "
                    + bytesPerPixel + " bytes (" + frame.capacity() + " bytes given)");
            return Change.NONE;
        }
        streaming = new FrameExchange(width, height, bytesPerPixel, frame, opaque);
        return Change.NONE;
    }

    /** A new frame is in the buffer: copied now, as the buffer is valid only during callbacks. */
    public Change render() {
        if (unshown) {
            framesCopied++;
            framesReceived = framesCopied;
            return Change.NONE;
        }
        FrameExchange target = streaming;
        if (target == null) {
            return Change.NONE;
        }
        framesCopied++;
        target.publish(framesCopied, shades);
        framesReceived = framesCopied;
        if (shown == target) {
            return Change.FRAME;
        }
        // The first frame of a stream: the view shows the old stream's last one until now.
        shown = target;
        return Change.LAYOUT;
    }

    /** The stream ends; its buffer goes away when this returns. The last frame stays shown. */
    public void stop() {
        streaming = null;
        unshown = false;
    }
}
