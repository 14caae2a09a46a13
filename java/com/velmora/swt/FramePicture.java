package com.velmora.swt;

import org.eclipse.swt.SWT;
import org.eclipse.swt.graphics.GC;
import org.eclipse.swt.graphics.Image;
import org.eclipse.swt.graphics.ImageData;
import org.eclipse.swt.graphics.PaletteData;
import org.eclipse.swt.widgets.Display;

/**
 * The image that a widget shows frames from the portable way, where SWT keeps no cairo
 * surface that the worker could fill (another SWT platform); UI thread only.
 *
 * <p>SWT has no public way to replace an image's pixels, so each painted frame makes a new
 * image; frames that were dropped make none, and the image data that describes the frame
 * is made once per stream.
 */
final class FramePicture {
    /** The producer's byte order B, G, R, A, as SWT reads a 32-bit pixel (most significant byte first). */
    private static final PaletteData BGRA = new PaletteData(0x0000FF00, 0x00FF0000, 0xFF000000);

    final int width;
    final int height;
    /** The number of the frame shown; 0 before the first. */
    long number;
    private final Display display;
    /** Made with the first frame; each later one takes its pixels in turn. */
    private ImageData data;
    private Image image;

    FramePicture(Display display, int width, int height) {
        this.display = display;
        this.width = width;
        this.height = height;
    }

    /** Makes {@code frame}, {@code width * height * 4} bytes in B, G, R, A order, the picture shown. */
    void show(byte[] frame) {
        if (data == null) {
            data = new ImageData(width, height, 32, BGRA, 4, frame);
        }
        data.data = frame;
        Image next = new Image(display, data);
        dispose();
        image = next;
    }

    /**
     * Draws the picture at {@code x, y} in {@code shownWidth × shownHeight}, scaled with SWT's
     * fastest interpolation when {@code fast}, its default otherwise; nothing before a {@link #show}.
     */
    void draw(GC gc, int x, int y, int shownWidth, int shownHeight, boolean fast) {
        if (image == null) {
            return;
        }
        if (shownWidth == width && shownHeight == height) {
            gc.drawImage(image, x, y);
        } else {
            gc.setInterpolation(fast ? SWT.NONE : SWT.DEFAULT);
            gc.drawImage(image, 0, 0, width, height, x, y, shownWidth, shownHeight);
        }
    }

    void dispose() {
        if (image != null) {
            image.dispose();
            image = null;
        }
    }
}
