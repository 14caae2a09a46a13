package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.BooleanSupplier;

import org.eclipse.swt.SWT;
import org.eclipse.swt.graphics.GC;
import org.eclipse.swt.graphics.Image;
import org.eclipse.swt.graphics.ImageData;
import org.eclipse.swt.graphics.Point;
import org.eclipse.swt.graphics.RGB;
import org.eclipse.swt.graphics.Rectangle;
import org.eclipse.swt.layout.FillLayout;
import org.eclipse.swt.widgets.Control;
import org.eclipse.swt.widgets.Display;
import org.eclipse.swt.widgets.Shell;
import org.junit.jupiter.api.extension.AfterAllCallback;
import org.junit.jupiter.api.extension.AfterEachCallback;
import org.junit.jupiter.api.extension.ExtensionContext;

/** The display, windows, screen reads and framecast runs shared by the SWT tests. */
final class SwtSupport {
    private static final Runnable WAKE = () -> {
    };
    private static Display display;

    private SwtSupport() {
    }

    /** The display, created on the first caller's thread, which becomes the UI thread. */
    static Display display() {
        if (display == null) {
            display = new Display();
        }
        return display;
    }

    /** Disposes every window (and so every widget's channel), then the display. */
    static void disposeAll() {
        if (display != null) {
            closeWindows();
            display.dispose();
            display = null;
        }
    }

    static void closeWindows() {
        for (Shell shell : display().getShells()) {
            shell.dispose();
        }
    }

    /** For {@code @ExtendWith} on a test class: no window outlives its test, nor the display its class. */
    static final class Windows implements AfterEachCallback, AfterAllCallback {
        @Override
        public void afterEach(ExtensionContext context) {
            closeWindows();
        }

        @Override
        public void afterAll(ExtensionContext context) {
            disposeAll();
        }
    }

    /** Dispatches events until {@code condition} holds; gives false after {@code timeoutMs}. */
    static boolean pumpUntil(BooleanSupplier condition, long timeoutMs) {
        Display d = display();
        long deadline = System.nanoTime() + timeoutMs * 1_000_000;
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > deadline) {
                return false;
            }
            if (!d.readAndDispatch()) {
                // sleep() waits for an event: the timer makes sure one comes.
                d.timerExec(10, WAKE);
                d.sleep();
            }
        }
        return true;
    }

    /** Runs everything queued on the display: posted runnables and the paints they cause. */
    static void drain() {
        while (display().readAndDispatch()) {
            // keep dispatching
        }
    }

    /** A window whose client area, filled by a widget, is {@code width} × {@code height}. */
    static Framecaster openView(int width, int height) {
        Shell shell = new Shell(display());
        shell.setLayout(new FillLayout());
        Framecaster view = new Framecaster(shell, SWT.NONE);
        Rectangle trim = shell.computeTrim(0, 0, width, height);
        shell.setSize(trim.width, trim.height);
        shell.open();
        pumpUntil(() -> view.getSize().equals(new Point(width, height)), 10_000);
        assertEquals(new Point(width, height), view.getSize(), "the widget's size");
        drain();
        return view;
    }

    /** The window's client area set to {@code width × height}, with everything that causes painted. */
    static void resize(Framecaster view, int width, int height) {
        Rectangle trim = view.getShell().computeTrim(0, 0, width, height);
        view.getShell().setSize(trim.width, trim.height);
        assertTrue(pumpUntil(() -> view.getSize().equals(new Point(width, height)), 10_000),
                "the widget is " + view.getSize());
        pumpUntil(() -> false, 300);
        drain();
    }

    /** The pixels the window shows, read back from the screen. */
    static ImageData grab(Control control) {
        Point size = control.getSize();
        Image image = new Image(control.getDisplay(), size.x, size.y);
        GC gc = new GC(control);
        try {
            gc.copyArea(image, 0, 0);
            return image.getImageData();
        } finally {
            gc.dispose();
            image.dispose();
        }
    }

    static RGB rgb(ImageData image, int x, int y) {
        return image.palette.getRGB(image.getPixel(x, y));
    }

    static boolean near(RGB expected, RGB actual, int tolerance) {
        return Math.abs(expected.red - actual.red) <= tolerance && Math.abs(expected.green - actual.green) <= tolerance
                && Math.abs(expected.blue - actual.blue) <= tolerance;
    }

    static void assertColour(RGB expected, RGB actual, int tolerance, String where) {
        assertTrue(near(expected, actual, tolerance), where + ": expected " + expected + ", shown " + actual);
    }

    /**
     * A frame of columns one pixel wide, white and black in turn (white at even x), written
     * to {@code file} as framecast's --input takes it.
     */
    static Path stripes(Path file, int width, int height) throws IOException {
        byte[] frame = new byte[width * height * 4];
        for (int i = 0; i < width * height; i++) {
            byte level = (byte) ((i % width) % 2 == 0 ? 255 : 0);
            frame[4 * i] = level;
            frame[4 * i + 1] = level;
            frame[4 * i + 2] = level;
            frame[4 * i + 3] = (byte) 255;
        }
        Files.write(file, frame);
        return file;
    }

    /** The X server's own pixels, read with xwd: device pixels, whatever GTK's scale. */
    static final class Screen {
        final int width;
        final int height;
        private final byte[] pixels;
        private final int offset;
        private final int bytesPerLine;
        private final int bytesPerPixel;
        /** Where this part of the screen begins. */
        private final int left;
        private final int top;

        private Screen(Screen whole, int left, int top, int width, int height) {
            this.width = width;
            this.height = height;
            pixels = whole.pixels;
            offset = whole.offset;
            bytesPerLine = whole.bytesPerLine;
            bytesPerPixel = whole.bytesPerPixel;
            this.left = whole.left + left;
            this.top = whole.top + top;
        }

        private Screen(byte[] file) {
            ByteBuffer header = ByteBuffer.wrap(file).order(ByteOrder.BIG_ENDIAN);
            int headerSize = header.getInt(0);
            width = header.getInt(16);
            height = header.getInt(20);
            int bitsPerPixel = header.getInt(44);
            if (header.getInt(28) != 0 || (bitsPerPixel != 24 && bitsPerPixel != 32)) {
                throw new IllegalStateException("xwd gave pixels that are not 24 or 32 bits LSB first: byte order "
                        + header.getInt(28) + ", " + bitsPerPixel + " bits a pixel");
            }
            int colours = header.getInt(76);
            offset = headerSize + colours * 12;
            bytesPerPixel = bitsPerPixel / 8;
            // At 24 bits a pixel xwd packs the rows, although its header's bytes per line counts 4 a pixel.
            bytesPerLine = (file.length - offset) / height;
            if (bytesPerLine < width * bytesPerPixel) {
                throw new IllegalStateException("xwd gave " + (file.length - offset) + " bytes of pixels for " + width
                        + "x" + height);
            }
            pixels = file;
            left = 0;
            top = 0;
        }

        /** The part of the screen at {@code x, y}, {@code width × height} device pixels. */
        Screen crop(int x, int y, int width, int height) {
            if (x < 0 || y < 0 || x + width > this.width || y + height > this.height) {
                throw new IllegalArgumentException("not on the screen: " + width + "x" + height + " at " + x + "," + y);
            }
            return new Screen(this, x, y, width, height);
        }

        /** Reads the whole screen after everything queued on the display has run. */
        static Screen read() throws IOException, InterruptedException {
            drain();
            display().update();
            Process xwd = new ProcessBuilder("xwd", "-root", "-silent").redirectError(ProcessBuilder.Redirect.INHERIT)
                    .start();
            byte[] file = xwd.getInputStream().readAllBytes();
            assertEquals(0, xwd.waitFor(), "xwd's exit code");
            return new Screen(file);
        }

        RGB rgb(int x, int y) {
            int at = offset + (top + y) * bytesPerLine + (left + x) * bytesPerPixel;
            return new RGB(pixels[at + 2] & 0xff, pixels[at + 1] & 0xff, pixels[at] & 0xff);
        }
    }

    /** Starts framecast on {@code channel} with {@code options}, quietly. */
    static TestSupport.Child framecast(int channel, String... options) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("framecaster.framecast"));
        command.addAll(List.of("--channel", Integer.toString(channel), "--quiet"));
        command.addAll(Arrays.asList(options));
        return new TestSupport.Child(command);
    }

    /** Waits for a child while dispatching events, then collects its output. */
    static TestSupport.Output finish(TestSupport.Child child, int seconds) throws InterruptedException {
        pumpUntil(() -> !child.process.isAlive(), seconds * 1000L);
        return child.finish(5);
    }
}
