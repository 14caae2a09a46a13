package com.velmora.bench.swt;

import java.io.File;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import org.eclipse.swt.SWT;
import org.eclipse.swt.graphics.Point;
import org.eclipse.swt.graphics.Rectangle;
import org.eclipse.swt.internal.gtk.GDK;
import org.eclipse.swt.layout.GridData;
import org.eclipse.swt.layout.GridLayout;
import org.eclipse.swt.widgets.Composite;
import org.eclipse.swt.widgets.Display;
import org.eclipse.swt.widgets.Shell;

import com.velmora.bench.common.WorkerCopy;
import com.velmora.swt.Framecaster;

/**
 * How the SWT widget keeps up with framecast's moving pattern: a window of COLUMNS × ROWS
 * widgets of VIEW_W × VIEW_H pixels, each fed by a framecast of its own at FPS frames of
 * FRAME_W × FRAME_H a second.
 *
 * <pre>
 *   PaintBench FRAME_W FRAME_H FPS VIEW_W VIEW_H COLUMNS ROWS WARMUP_SECONDS SECONDS NAME [load|FORMAT]
 * </pre>
 * It counts received and painted frames per widget, the UI thread's processor time per
 * painted frame, and the latency from the widget's render (the producer's fc_render, plus
 * the channel's few microseconds) to the end of the paint that first shows the frame: after
 * the paint, one round trip to the X server (the pointer's position) makes sure the server
 * has taken every request before the clock is read. Where each widget shows its frames at
 * their own size, framecast stamps each frame's send time into its first pixels
 * ({@code --stamp}), and the same round trip reads them back from the screen: the glass
 * latency, from the producer's fc_render to the pixels on the X server. With {@code load}, a busy loop runs in a
 * child process on every processor for SECONDS, and the run goes on for as long again
 * without it, measuring how soon the widgets show the newest frame once it ends. With a
 * FORMAT (framecast's --format: gray, gray16, bgr, bgrx) the frames come in that format,
 * unstamped, and the line also gives the bytes of the widgets' frame buffer and the worker's
 * time in render per frame: its copy of the frame, converted to the widget's picture.
 *
 * <p>The window sits at the screen's top left corner; the screen must hold it whole.
 * framecast is named by the system property {@code framecaster.framecast}. Prints one BENCH
 * line.
 */
public final class PaintBench {
    // The name prefix of a channel's command segment.
    private static final String COMMAND_SEGMENT = "swt_event_data_";
    private static final Pattern SUMMARY = Pattern.compile("^frames (\\d+), ([0-9.]+) fps", Pattern.MULTILINE);
    /**
     * framecast's stamp (producer/send_stamp.h): 4 pixels whose B, G, R bytes hold the send
     * time in microseconds of the monotonic clock, least significant first, "FCS", and the
     * XOR of the bytes before.
     */
    private static final int STAMP_PIXELS = 4;
    private static final byte[] STAMP_MARK = {'F', 'C', 'S'};
    /** framecast's names of the pixel formats. */
    private static final List<String> FORMATS = List.of("gray", "gray16", "bgr", "bgrx");

    private PaintBench() {
    }

    /**
     * Reads {@code bgr.length / 3} pixels of the screen's row {@code y} from {@code x} on,
     * as B, G, R, through the X connection {@code display}; false if the server gave none.
     * From bench/screen_pixels.cpp, loaded from the file named by {@code bench.screen}.
     */
    private static native boolean readScreen(long display, int x, int y, byte[] bgr);

    /** A widget that notes when each frame reached it. */
    private static final class TimedView extends Framecaster {
        /** Render times by frame number, a ring large enough for any delay measured here. */
        final long[] renderedAt = new long[1 << 14];
        long lastShown;
        final List<Long> latencies = new ArrayList<>();

        final WorkerCopy copies;

        TimedView(Composite parent, WorkerCopy copies) {
            super(parent, SWT.NONE);
            this.copies = copies;
        }

        @Override
        protected void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
            copies.started(frame.capacity());
            super.start(width, height, bytesPerPixel, frame);
        }

        @Override
        protected void render() {
            renderedAt[(int) ((getFramesReceived() + 1) % renderedAt.length)] = System.nanoTime();
            copies.time(super::render);
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 10 && !(args.length == 11 && (args[10].equals("load") || FORMATS.contains(args[10])))) {
            System.err.println("usage: PaintBench FRAME_W FRAME_H FPS VIEW_W VIEW_H COLUMNS ROWS WARMUP_SECONDS SECONDS NAME "
                    + "[load|" + String.join("|", FORMATS) + "]");
            System.exit(2);
        }
        int frameWidth = Integer.parseInt(args[0]);
        int frameHeight = Integer.parseInt(args[1]);
        double fps = Double.parseDouble(args[2]);
        int viewWidth = Integer.parseInt(args[3]);
        int viewHeight = Integer.parseInt(args[4]);
        int columns = Integer.parseInt(args[5]);
        int rows = Integer.parseInt(args[6]);
        double warmup = Double.parseDouble(args[7]);
        double seconds = Double.parseDouble(args[8]);
        String name = args[9];
        boolean load = args.length == 11 && args[10].equals("load");
        String format = args.length == 11 && !load ? args[10] : null;
        // framecast stamps B, G, R pixels only: the formats' runs go unstamped alike.
        boolean stamped = frameWidth == viewWidth && frameHeight == viewHeight && format == null;
        if (stamped) {
            System.load(new File(System.getProperty("bench.screen")).getAbsolutePath());
        }

        Display display = new Display();
        Rectangle screen = display.getPrimaryMonitor().getBounds();
        int width = viewWidth * columns;
        int height = viewHeight * rows;
        if (screen.width < width || screen.height < height) {
            throw new IllegalStateException("the screen " + screen.width + "x" + screen.height
                    + " does not hold a window of " + width + "x" + height);
        }
        Shell shell = new Shell(display, SWT.NO_TRIM);
        GridLayout layout = new GridLayout(columns, true);
        layout.marginWidth = layout.marginHeight = layout.horizontalSpacing = layout.verticalSpacing = 0;
        shell.setLayout(layout);
        TimedView[] views = new TimedView[columns * rows];
        WorkerCopy copies = new WorkerCopy();
        for (int i = 0; i < views.length; i++) {
            views[i] = new TimedView(shell, copies);
            views[i].setLayoutData(new GridData(SWT.FILL, SWT.FILL, true, true));
        }
        shell.setBounds(0, 0, width, height);
        shell.open();
        Point size = new Point(viewWidth, viewHeight);
        pump(display, 10, () -> Arrays.stream(views).allMatch(v -> v.getSize().equals(size)));
        for (TimedView view : views) {
            if (!view.getSize().equals(size)) {
                throw new IllegalStateException("a widget is " + view.getSize() + ", not " + size);
            }
        }

        double producerSeconds = warmup + seconds * (load ? 2 : 1) + 1;
        List<Process> producers = new ArrayList<>();
        int channel = 9_000_000 + (int) (ProcessHandle.current().pid() % 1_000_000) * 10;
        // The layer keeps each user's named objects in a directory of their own.
        String objects = namesDirectory();
        for (TimedView view : views) {
            while (new File(objects + "/" + COMMAND_SEGMENT + channel).exists()) {
                channel++;
            }
            view.init(channel);
            List<String> command = new ArrayList<>(List.of(System.getProperty("framecaster.framecast"),
                    "--channel", Integer.toString(channel), "--quiet", "--size", frameWidth + "x" + frameHeight,
                    "--fps", Double.toString(fps), "--seconds", Double.toString(producerSeconds)));
            if (stamped) {
                command.add("--stamp");
            }
            if (format != null) {
                command.addAll(List.of("--format", format));
            }
            producers.add(new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start());
            channel++;
        }

        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        Meter meter = new Meter(display, views, threads, stamped);
        pump(display, warmup, meter);
        meter.begin();
        copies.measuring(true);
        List<Process> spinners = load ? spin() : List.of();
        pump(display, seconds, meter);
        copies.measuring(false);
        meter.end();
        for (Process spinner : spinners) {
            spinner.destroy();
        }
        for (Process spinner : spinners) {
            spinner.waitFor();
        }
        double loadEnded = System.nanoTime();
        double caughtUp = -1;
        long paintedAfter0 = 0;
        long receivedAfter0 = 0;
        if (load) {
            long[] newest = new long[views.length];
            for (int i = 0; i < views.length; i++) {
                newest[i] = views[i].getFramesReceived();
            }
            // Caught up: every widget shows a frame at least as new as the newest one received when the load ended.
            pump(display, seconds, () -> {
                meter.getAsBoolean();
                for (int i = 0; i < views.length; i++) {
                    if (views[i].getFrameShown() < newest[i]) {
                        return false;
                    }
                }
                return true;
            });
            caughtUp = (System.nanoTime() - loadEnded) / 1e6;
            paintedAfter0 = total(views, true);
            receivedAfter0 = total(views, false);
            pump(display, seconds / 2, meter);
        }
        double afterSeconds = (System.nanoTime() - loadEnded) / 1e9;
        long paintedAfter = total(views, true) - paintedAfter0;
        long receivedAfter = total(views, false) - receivedAfter0;

        List<Double> producerRates = new ArrayList<>();
        for (Process producer : producers) {
            boolean ended = producer.waitFor(60, TimeUnit.SECONDS);
            String out = new String(producer.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            Matcher summary = SUMMARY.matcher(out);
            if (!ended || producer.exitValue() != 0 || !summary.find()) {
                producer.destroyForcibly();
                throw new IllegalStateException("framecast failed: " + out);
            }
            producerRates.add(Double.parseDouble(summary.group(2)));
        }
        shell.dispose();
        display.dispose();

        double elapsed = meter.seconds();
        double worstRatio = Double.MAX_VALUE;
        for (int i = 0; i < views.length; i++) {
            long received = meter.received(i);
            if (received == 0) {
                throw new IllegalStateException("a widget received no frame");
            }
            worstRatio = Math.min(worstRatio, (double) meter.painted(i) / received);
        }
        long[] latencies = meter.latencies.stream().mapToLong(Long::longValue).sorted().toArray();
        StringBuilder line = new StringBuilder(String.format(Locale.ROOT,
                "BENCH {\"name\":\"%s\",\"width\":%d,\"height\":%d,\"fps\":%.6g,\"view_width\":%d,\"view_height\":%d,"
                        + "\"views\":%d,\"seconds\":%.6g,\"received_per_second\":%.6g,\"painted_per_second\":%.6g,"
                        + "\"worst_painted_ratio\":%.6g,\"ui_cpu_ms_per_painted_frame\":%.6g,"
                        + "\"producer_fps_lowest\":%.6g,\"latency_p50_ms\":%.6g,\"latency_p99_ms\":%.6g",
                name, frameWidth, frameHeight, fps, viewWidth, viewHeight, views.length, elapsed,
                meter.totalReceived() / elapsed / views.length, meter.totalPainted() / elapsed / views.length,
                worstRatio, meter.totalPainted() == 0 ? 0 : meter.uiCpuNs() / 1e6 / meter.totalPainted(),
                producerRates.stream().mapToDouble(Double::doubleValue).min().orElse(0),
                percentile(latencies, 0.50) / 1e6, percentile(latencies, 0.99) / 1e6));
        if (stamped) {
            long[] glass = meter.glass.stream().mapToLong(Long::longValue).sorted().toArray();
            line.append(String.format(Locale.ROOT,
                    ",\"stamps_read\":%d,\"stamps_unread\":%d,\"glass_latency_p50_ms\":%.6g,\"glass_latency_p99_ms\":%.6g",
                    glass.length, meter.unread, percentile(glass, 0.50) / 1e6, percentile(glass, 0.99) / 1e6));
        }
        if (format != null) {
            line.append(copies.fields(format));
        }
        if (load) {
            line.append(String.format(Locale.ROOT,
                    ",\"processors_loaded\":%d,\"caught_up_ms\":%.6g,\"painted_after_per_second\":%.6g,"
                            + "\"received_after_per_second\":%.6g",
                    spinners.size(), caughtUp, paintedAfter / afterSeconds / views.length,
                    receivedAfter / afterSeconds / views.length));
        }
        System.out.println(line.append('}'));
    }

    /** What the widgets received and painted in the measured window, and the latency of each painted frame. */
    private static final class Meter implements BooleanSupplier {
        private final Display display;
        private final TimedView[] views;
        private final ThreadMXBean threads;
        final List<Long> latencies = new ArrayList<>();
        /** From each stamp read back to the clock after the read, in the measured window. */
        final List<Long> glass = new ArrayList<>();
        /** Frames shown in the measured window whose stamp could not be read back. */
        long unread;
        /** Whether the frames carry stamps. */
        private final boolean stamped;
        /** SWT's connection to the X server, on which the stamps are read. */
        private final long xDisplay = GDK.gdk_x11_display_get_xdisplay(GDK.gdk_display_get_default());
        private boolean measuring;
        private long[] received0;
        private long[] painted0;
        private long[] received1;
        private long[] painted1;
        private long cpu0;
        private long cpu;
        private long syncCpu;
        private long t0;
        private long t1;

        Meter(Display display, TimedView[] views, ThreadMXBean threads, boolean stamped) {
            this.display = display;
            this.views = views;
            this.threads = threads;
            this.stamped = stamped;
        }

        void begin() {
            received0 = counts(false);
            painted0 = counts(true);
            syncCpu = 0;
            latencies.clear();
            glass.clear();
            unread = 0;
            measuring = true;
            cpu0 = threads.getCurrentThreadCpuTime();
            t0 = System.nanoTime();
        }

        void end() {
            t1 = System.nanoTime();
            cpu = threads.getCurrentThreadCpuTime() - cpu0;
            received1 = counts(false);
            painted1 = counts(true);
            measuring = false;
        }

        double seconds() {
            return (t1 - t0) / 1e9;
        }

        long received(int i) {
            return received1[i] - received0[i];
        }

        long painted(int i) {
            return painted1[i] - painted0[i];
        }

        long totalReceived() {
            return Arrays.stream(received1).sum() - Arrays.stream(received0).sum();
        }

        long totalPainted() {
            return Arrays.stream(painted1).sum() - Arrays.stream(painted0).sum();
        }

        /** The UI thread's processor time, less what the latency's round trips to the X server took. */
        long uiCpuNs() {
            return cpu - syncCpu;
        }

        private long[] counts(boolean painted) {
            long[] out = new long[views.length];
            for (int i = 0; i < views.length; i++) {
                out[i] = painted ? views[i].getFramesPainted() : views[i].getFramesReceived();
            }
            return out;
        }

        /** Called after each dispatched event: notes the frames that a paint has just shown. */
        @Override
        public boolean getAsBoolean() {
            boolean changed = false;
            for (TimedView view : views) {
                changed |= view.getFrameShown() != view.lastShown;
            }
            if (!changed) {
                return false;
            }
            long c0 = threads.getCurrentThreadCpuTime();
            // A read of the screen is a round trip too.
            long[] sent = new long[views.length];
            for (int i = 0; i < views.length; i++) {
                sent[i] = stamped && views[i].getFrameShown() != views[i].lastShown ? readStamp(views[i]) : -1;
            }
            if (!stamped) {
                display.getCursorLocation();
            }
            long now = System.nanoTime();
            syncCpu += threads.getCurrentThreadCpuTime() - c0;
            for (int i = 0; i < views.length; i++) {
                TimedView view = views[i];
                long shown = view.getFrameShown();
                if (shown != view.lastShown) {
                    view.lastShown = shown;
                    if (measuring) {
                        latencies.add(now - view.renderedAt[(int) (shown % view.renderedAt.length)]);
                        if (sent[i] >= 0) {
                            glass.add(now - sent[i]);
                        } else if (stamped) {
                            unread++;
                        }
                    }
                }
            }
            return false;
        }

        /**
         * The send time, in System.nanoTime's clock, that framecast --stamp wrote into the
         * first pixels of the frame the widget shows, read from the X server; -1 if they hold
         * none. The widget shows the frame at its own size from its top left corner.
         */
        private long readStamp(TimedView view) {
            Point corner = view.toDisplay(0, 0);
            byte[] bytes = new byte[STAMP_PIXELS * 3];
            if (!readScreen(xDisplay, corner.x, corner.y, bytes)) {
                return -1;
            }
            byte check = 0;
            long micros = 0;
            for (int i = 0; i < bytes.length; i++) {
                if (i < 8) {
                    micros |= (bytes[i] & 0xffL) << (8 * i);
                } else if (i < bytes.length - 1 && bytes[i] != STAMP_MARK[i - 8]) {
                    return -1;
                }
                check ^= bytes[i];
            }
            return check == 0 ? micros * 1000 : -1;
        }
    }

    private static long total(TimedView[] views, boolean painted) {
        long sum = 0;
        for (TimedView view : views) {
            sum += painted ? view.getFramesPainted() : view.getFramesReceived();
        }
        return sum;
    }

    /** The directory of this user's named objects, as the layer's framecaster-names-dir gives it. */
    private static String namesDirectory() throws Exception {
        Process tool = new ProcessBuilder(System.getProperty("framecaster.namesDir"))
                .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String out = new String(tool.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
        if (tool.waitFor() != 0 || out.isEmpty()) {
            throw new IllegalStateException("framecaster-names-dir gave no directory of names");
        }
        return out;
    }

    /** A busy loop on every processor this process may use, each in a shell of its own. */
    private static List<Process> spin() throws Exception {
        List<Process> spinners = new ArrayList<>();
        for (int i = 0; i < Runtime.getRuntime().availableProcessors(); i++) {
            spinners.add(new ProcessBuilder("sh", "-c", "while :; do :; done").start());
        }
        return spinners;
    }

    private static double percentile(long[] sorted, double fraction) {
        if (sorted.length == 0) {
            return 0;
        }
        int rank = Math.min(Math.max((int) Math.ceil(fraction * sorted.length), 1), sorted.length);
        return sorted[rank - 1];
    }

    /** Dispatches events for {@code seconds}, or until {@code done} holds; asks {@code done} after every event. */
    private static void pump(Display display, double seconds, BooleanSupplier done) {
        long deadline = System.nanoTime() + (long) (seconds * 1e9);
        Runnable wake = () -> {
        };
        while (!done.getAsBoolean() && System.nanoTime() < deadline) {
            if (!display.readAndDispatch()) {
                // sleep() waits for an event: the timer makes sure one comes by the deadline.
                // No earlier, as an application's loop sleeps: the widget must wake it itself.
                display.timerExec((int) Math.max(1, (deadline - System.nanoTime()) / 1_000_000 + 1), wake);
                display.sleep();
            }
        }
    }
}
