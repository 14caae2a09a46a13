package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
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
