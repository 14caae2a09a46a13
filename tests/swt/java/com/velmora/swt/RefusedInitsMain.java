package com.velmora.swt;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

import org.eclipse.swt.SWT;
import org.eclipse.swt.SWTException;
import org.eclipse.swt.layout.FillLayout;
import org.eclipse.swt.widgets.Display;
import org.eclipse.swt.widgets.Shell;

/**
 * Refuses {@code init} many times, half on a listening widget and half on a disposed one,
 * and prints the refusals and the resident memory before and after them, in kB:
 * "refusals N rss A B". Run in a JVM of its own with a fixed heap, resident from the start,
 * so that what grows is native memory.
 */
public final class RefusedInitsMain {
    private RefusedInitsMain() {
    }

    private static long residentKb() throws IOException {
        System.gc();
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        throw new IllegalStateException("no VmRSS");
    }

    private static void refuse(Framecaster view, int channel, Class<? extends RuntimeException> expected) {
        try {
            view.init(channel);
        } catch (RuntimeException refused) {
            if (!expected.isInstance(refused)) {
                throw refused;
            }
            return;
        }
        throw new IllegalStateException("init was not refused");
    }

    private static void refuseMany(Framecaster listening, Framecaster disposed, int channel, int count) {
        for (int i = 0; i < count; i += 2) {
            refuse(listening, channel, IllegalStateException.class);
            refuse(disposed, channel, SWTException.class);
        }
    }

    public static void main(String[] args) throws IOException {
        int channel = Integer.parseInt(args[0]);
        int count = Integer.parseInt(args[1]);
        Display display = new Display();
        Shell shell = new Shell(display);
        shell.setLayout(new FillLayout());
        Framecaster listening = new Framecaster(shell, SWT.NONE);
        Framecaster disposed = new Framecaster(shell, SWT.NONE);
        disposed.dispose();
        listening.init(channel);
        // Compiled code and the allocator's arenas are in place before the baseline.
        refuseMany(listening, disposed, channel, count / 10);
        long before = residentKb();
        refuseMany(listening, disposed, channel, count);
        long after = residentKb();
        System.out.println("refusals " + count + " rss " + before + " " + after);
        shell.dispose();
        display.dispose();
    }
}
