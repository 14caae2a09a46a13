package com.velmora.bench.swt;

import java.io.File;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;

import org.eclipse.swt.SWT;
import org.eclipse.swt.graphics.Point;
import org.eclipse.swt.graphics.Rectangle;
import org.eclipse.swt.layout.FillLayout;
import org.eclipse.swt.widgets.Display;
import org.eclipse.swt.widgets.Shell;

import com.velmora.swt.Framecaster;

/**
 * How many frames a second the SWT widget receives and paints when it is as large as the
 * frame and framecast streams its moving pattern into it at a given rate:
 *
 * <pre>
 *   PaintBench WIDTH HEIGHT FPS WARMUP_SECONDS SECONDS NAME
 * </pre>
 * The window sits at the screen's top left corner; the screen must hold it whole, or the X
 * server would draw only part of each frame. framecast is named by the system property
 * {@code framecaster.framecast}. Prints one BENCH line.
 */
public final class PaintBench {
    private PaintBench() {
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 6) {
            System.err.println("usage: PaintBench WIDTH HEIGHT FPS WARMUP_SECONDS SECONDS NAME");
            System.exit(2);
        }
        int width = Integer.parseInt(args[0]);
        int height = Integer.parseInt(args[1]);
        double fps = Double.parseDouble(args[2]);
        double warmup = Double.parseDouble(args[3]);
        double seconds = Double.parseDouble(args[4]);
        String name = args[5];

        Display display = new Display();
        Rectangle screen = display.getPrimaryMonitor().getBounds();
        if (screen.width < width || screen.height < height) {
            throw new IllegalStateException("the screen " + screen.width + "x" + screen.height
                    + " does not hold a window of " + width + "x" + height);
        }
        Shell shell = new Shell(display, SWT.NO_TRIM);
        shell.setLayout(new FillLayout());
        Framecaster view = new Framecaster(shell, SWT.NONE);
        shell.setBounds(0, 0, width, height);
        shell.open();
        pump(display, 10, () -> view.getSize().equals(new Point(width, height)));
        if (!view.getSize().equals(new Point(width, height))) {
            throw new IllegalStateException("the widget is " + view.getSize() + ", not the frame's size");
        }

        int channel = 9_000_000 + (int) (ProcessHandle.current().pid() % 1_000_000);
        // The layer keeps each user's named objects in a directory of their own.
        int uid = (Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid");
        // In the user's runtime directory when there is one.
        Path runtime = Path.of("/run/user", Integer.toString(uid));
        String objects = Files.isDirectory(runtime) && Files.isWritable(runtime)
                ? runtime + "/w32o" : "/dev/shm/w32o-" + uid;
        while (new File(objects + "/swt_event_data_" + channel).exists()) {
            channel++;
        }
        view.init(channel);
        Process producer = new ProcessBuilder(List.of(System.getProperty("framecaster.framecast"),
                "--channel", Integer.toString(channel), "--quiet", "--size", width + "x" + height,
                "--fps", Double.toString(fps), "--seconds", Double.toString(warmup + seconds + 1)))
                .redirectOutput(ProcessBuilder.Redirect.DISCARD).redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();

        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        pump(display, warmup, () -> false);
        long received0 = view.getFramesReceived();
        long painted0 = view.getFramesPainted();
        long cpu0 = threads.getCurrentThreadCpuTime();
        long t0 = System.nanoTime();
        pump(display, seconds, () -> false);
        double elapsed = (System.nanoTime() - t0) / 1e9;
        long uiCpu = threads.getCurrentThreadCpuTime() - cpu0;
        long received = view.getFramesReceived() - received0;
        long painted = view.getFramesPainted() - painted0;

        boolean ended = producer.waitFor(30, TimeUnit.SECONDS);
        shell.dispose();
        display.dispose();
        if (!ended || producer.exitValue() != 0) {
            producer.destroyForcibly();
            throw new IllegalStateException("framecast failed");
        }
        if (received == 0) {
            throw new IllegalStateException("the widget received no frame");
        }
        System.out.println(String.format(Locale.ROOT,
                "BENCH {\"name\":\"%s\",\"width\":%d,\"height\":%d,\"fps\":%.6g,\"seconds\":%.6g,"
                        + "\"received_per_second\":%.6g,\"painted_per_second\":%.6g,"
                        + "\"ui_cpu_ms_per_painted_frame\":%.6g}",
                name, width, height, fps, elapsed, received / elapsed, painted / elapsed,
                painted == 0 ? 0 : uiCpu / 1e6 / painted));
    }

    /** Dispatches events for {@code seconds}, or until {@code done} holds. */
    private static void pump(Display display, double seconds, java.util.function.BooleanSupplier done) {
        long deadline = System.nanoTime() + (long) (seconds * 1e9);
        Runnable wake = () -> {
        };
        while (!done.getAsBoolean() && System.nanoTime() < deadline) {
            if (!display.readAndDispatch()) {
                // sleep() waits for an event: the timer makes sure one comes.
                display.timerExec(5, wake);
                display.sleep();
            }
        }
    }
}
