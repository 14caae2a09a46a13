package com.velmora.swt.demo;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.zip.CRC32;

import org.eclipse.swt.SWT;
import org.eclipse.swt.SWTError;
import org.eclipse.swt.SWTException;
import org.eclipse.swt.graphics.GC;
import org.eclipse.swt.graphics.Image;
import org.eclipse.swt.graphics.ImageData;
import org.eclipse.swt.graphics.ImageLoader;
import org.eclipse.swt.graphics.Point;
import org.eclipse.swt.graphics.Rectangle;
import org.eclipse.swt.layout.FillLayout;
import org.eclipse.swt.widgets.Composite;
import org.eclipse.swt.widgets.Display;
import org.eclipse.swt.widgets.Shell;

import com.velmora.swt.Framecaster;
import com.velmora.swt.FramecasterException;

/**
 * Opens a window with a {@link Framecaster} widget on a channel and streams framecast's
 * moving pattern into it, or any GStreamer source.
 *
 * <pre>
 *   FramecasterDemo [--channel N] [--framecast PATH | --gst PIPELINE | --no-producer [--until-stop]]
 *                   [--seconds S] [--screenshot FILE.png]
 * </pre>
 * framecast is found by --framecast, else the system property {@code framecaster.framecast},
 * else on the PATH. With --seconds S framecast sends S seconds' worth of frames at 30 fps,
 * and the demo ends when it has; without it the demo runs until the window closes.
 *
 * <p>With --gst the producer is gst-launch-1.0 running
 * {@code PIPELINE ! videoconvert ! videoscale ! framecastsink channel=N}, with the plugin folder named by
 * the system property {@code framecaster.gstPlugins} on GST_PLUGIN_PATH. The demo ends when
 * the pipeline does (a file at its end); with --seconds S it interrupts it after S seconds
 * and says so.
 *
 * <p>With --no-producer the demo only listens: start a producer on the channel yourself.
 * It then ends when the window closes, after S seconds with --seconds, or with --until-stop
 * when the producer stops its stream.
 *
 * <p>--screenshot saves the view as the demo ends. At the end it prints the frames shown and
 * the rate they were painted at while frames came, and framecast's summary.
 */
public final class FramecasterDemo {
    private static final int WIDTH = 640;
    private static final int HEIGHT = 480;
    private static final int FPS = 30;
    private static final long PRODUCER_GRACE_SECONDS = 5;

    private int channel = (int) (ProcessHandle.current().pid() % 1000000) + 1000000;
    private String framecast = System.getProperty("framecaster.framecast", "framecast");
    private boolean producer = true;
    private String gstPipeline;
    private boolean untilStop;
    private double seconds;
    private String screenshot;

    private FramecasterDemo() {
    }

    private static final String USAGE = "usage: FramecasterDemo [--channel N] [--framecast PATH | --gst PIPELINE"
            + " | --no-producer [--until-stop]] [--seconds S] [--screenshot FILE.png]";
    private static final String HELP = "Shows a Framecaster view in a window, fed by framecast's moving pattern.\n"
            + "  --channel N       the channel to listen on (default: one of this process's own)\n"
            + "  --framecast PATH  the framecast to run\n"
            + "  --gst PIPELINE    show a GStreamer source instead, played to its end\n"
            + "  --no-producer     only listen: start a producer on the channel yourself\n"
            + "  --until-stop      with --no-producer, end when the producer stops its stream\n"
            + "  --seconds S       end after S seconds (framecast: S seconds' worth of frames)\n"
            + "  --screenshot FILE save the view as a PNG as the demo ends\n"
            + "  --help            print this and exit";
    private static final String HELP_ARGUMENT = "--help";

    public static void main(String[] args) {
        FramecasterDemo demo = new FramecasterDemo();
        String problem = demo.parse(args);
        if (HELP_ARGUMENT.equals(problem)) {
            System.out.println(USAGE);
            System.out.println(HELP);
            System.exit(0);
        }
        if (problem != null) {
            System.err.println("FramecasterDemo: " + problem);
            System.err.println(USAGE);
            System.exit(2);
        }
        Display display;
        try {
            display = new Display();
        } catch (SWTError e) {
            System.err.println("FramecasterDemo: cannot open the display DISPLAY=" + System.getenv("DISPLAY")
                    + " (" + e.getMessage() + "): start its X server or allow this user on it,"
                    + " or unset DISPLAY to run on an Xvfb of its own");
            System.exit(1);
            return;
        }
        int status;
        try {
            status = demo.run(display);
        } catch (IOException | InterruptedException | FramecasterException e) {
            System.err.println("FramecasterDemo: " + e);
            status = 1;
        } finally {
            display.dispose();
        }
        System.exit(status);
    }

    private String parse(String[] args) {
        try {
            for (int i = 0; i < args.length; i++) {
                switch (args[i]) {
                case "--channel":
                    channel = Integer.parseInt(args[++i]);
                    break;
                case "--framecast":
                    framecast = args[++i];
                    break;
                case "--no-producer":
                    producer = false;
                    break;
                case "--until-stop":
                    untilStop = true;
                    break;
                case "--gst":
                    gstPipeline = args[++i];
                    break;
                case "--seconds":
                    seconds = Double.parseDouble(args[++i]);
                    if (!(seconds > 0 && seconds < 1e6)) {
                        return "--seconds wants a positive number";
                    }
                    break;
                case "--screenshot":
                    screenshot = args[++i];
                    break;
                case "--help":
                case "-h":
                    return HELP_ARGUMENT;
                default:
                    return "unknown argument " + args[i];
                }
            }
        } catch (ArrayIndexOutOfBoundsException | NumberFormatException e) {
            return "bad or missing value: " + e.getMessage();
        }
        if (gstPipeline != null && !producer) {
            return "--gst and --no-producer exclude each other";
        }
        return untilStop && producer ? "--until-stop needs --no-producer" : null;
    }

    /** A framecast child whose standard output is collected line by line. */
    private static final class Producer {
        final Process process;
        final List<String> lines = new ArrayList<>();
        final Thread reader;

        Producer(ProcessBuilder builder) throws IOException {
            process = builder.redirectError(ProcessBuilder.Redirect.INHERIT).start();
            reader = new Thread(() -> {
                try (BufferedReader in = new BufferedReader(
                        new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                    for (String line; (line = in.readLine()) != null;) {
                        synchronized (lines) {
                            lines.add(line);
                        }
                    }
                } catch (IOException e) {
                    // framecast closed its end
                }
            });
            reader.setDaemon(true);
            reader.start();
        }

        /** Gives framecast's exit code, or -1 when it had to be killed. */
        int finish(long waitSeconds) throws InterruptedException {
            if (!process.waitFor(waitSeconds, TimeUnit.SECONDS)) {
                process.destroyForcibly().waitFor();
                reader.join(1000);
                return -1;
            }
            reader.join(1000);
            return process.exitValue();
        }

        /** Asks gst-launch-1.0 to end as on Ctrl-C: it takes the pipeline down, and the sink sends stop. */
        void interrupt() throws IOException, InterruptedException {
            if (process.isAlive()) {
                new ProcessBuilder("kill", "-INT", Long.toString(process.pid())).start().waitFor();
            }
        }

        String summary() {
            synchronized (lines) {
                return lines.stream().filter(line -> line.startsWith("frames ")).reduce((a, b) -> b).orElse(null);
            }
        }
    }

    /** The widget, also taking the CRC-32 of every frame it receives, to check against framecast's. */
    private static final class CheckingView extends Framecaster {
        private final List<Long> checksums = new ArrayList<>();
        private ByteBuffer frame;
        /** Run on the UI thread after each stop, or null. */
        private volatile Runnable onStop;

        CheckingView(Composite parent) {
            super(parent, SWT.NONE);
        }

        @Override
        protected void start(int width, int height, int bytesPerPixel, ByteBuffer buffer) {
            frame = buffer;
            super.start(width, height, bytesPerPixel, buffer);
        }

        @Override
        protected void render() {
            if (frame != null) {
                CRC32 crc = new CRC32();
                crc.update(frame.duplicate().clear());
                synchronized (checksums) {
                    checksums.add(crc.getValue());
                }
            }
            super.render();
        }

        @Override
        protected void stop() {
            frame = null;
            super.stop();
            Runnable action = onStop;
            if (action != null) {
                try {
                    getDisplay().asyncExec(action);
                } catch (SWTException displayGone) {
                    // the demo is ending anyway
                }
            }
        }

        /** How many frames, in order, match the checksums that framecast listed. */
        int matching(List<String> sent) {
            synchronized (checksums) {
                int matches = 0;
                for (int i = 0; i < Math.min(sent.size(), checksums.size()); i++) {
                    if (Long.parseLong(sent.get(i).trim()) == checksums.get(i)) {
                        matches++;
                    }
                }
                return matches;
            }
        }
    }

    private int run(Display display) throws IOException, InterruptedException {
        Shell shell = new Shell(display);
        shell.setText("Framecaster demo, channel " + channel);
        shell.setLayout(new FillLayout());
        CheckingView view = new CheckingView(shell);
        Rectangle trim = shell.computeTrim(0, 0, WIDTH, HEIGHT);
        shell.setSize(trim.width, trim.height);
        shell.open();
        Runnable end = () -> {
            if (!shell.isDisposed()) {
                shell.close();
            }
        };
        // Before init: a producer may stream and stop as soon as the channel exists.
        if (untilStop) {
            view.onStop = end;
        }
        // The channel must exist before framecast opens it.
        try {
            view.init(channel);
        } catch (FramecasterException e) {
            // The library's text stays as it is; what its code means goes beside it.
            String meaning = e.getDetail().contains("error_code=183")
                    ? "error 183 is ERROR_ALREADY_EXISTS: a view already listens on channel " + channel
                    : "another view may be listening on it";
            System.err.println("FramecasterDemo: cannot listen on channel " + channel + " (" + e.getMessage()
                    + ": " + e.getDetail() + "): " + meaning + "; close it or choose another --channel"
                    + " (framecast --list shows the channels)");
            return 1;
        }
        System.out.println("FramecasterDemo: listening on channel " + channel);

        Producer child = null;
        Path checksums = Files.createTempFile("framecast-checksums", ".txt");
        checksums.toFile().deleteOnExit();
        if (gstPipeline != null) {
            child = startGstreamer();
            // Closing the window ends the channel: let the pipeline end first.
            Producer gst = child;
            shell.addListener(SWT.Close, event -> endGstreamer(gst));
        } else if (producer) {
            List<String> command = new ArrayList<>(List.of(framecast, "--pattern", "moving", "--channel",
                    Integer.toString(channel), "--size", WIDTH + "x" + HEIGHT, "--fps", Integer.toString(FPS),
                    "--checksums", checksums.toString()));
            if (seconds > 0) {
                // A count rather than a time: the stream then always ends on the same frame.
                long frames = Math.max(1, Math.round(seconds * FPS));
                command.addAll(List.of("--frames", Long.toString(frames), "--quiet"));
            }
            child = new Producer(new ProcessBuilder(command));
        }

        // The rate runs from the first frame painted to the last, as framecast's runs from the
        // first acknowledgement to the last: the time frames were streaming.
        long[] paintTimes = {0, 0};
        long[] lastCount = {0};
        view.addPaintListener(event -> {
            long painted = view.getFramesPainted();
            if (painted != lastCount[0]) {
                lastCount[0] = painted;
                paintTimes[1] = System.nanoTime();
                if (paintTimes[0] == 0) {
                    paintTimes[0] = paintTimes[1];
                }
            }
        });
        if (screenshot != null) {
            shell.addListener(SWT.Close, event -> {
                // The paint of the newest frame may still be queued.
                view.update();
                saveScreenshot(view, screenshot);
            });
        }
        boolean[] timedOut = {false};
        if (gstPipeline != null) {
            // A file plays to its end; --seconds cuts it short, and the summary says so.
            child.process.onExit().thenRun(() -> asyncExec(display, end));
            if (seconds > 0) {
                display.timerExec((int) Math.round(seconds * 1000), () -> {
                    timedOut[0] = !shell.isDisposed();
                    end.run();
                });
            }
        } else if (child != null && seconds > 0) {
            child.process.onExit().thenRun(() -> asyncExec(display, end));
            display.timerExec((int) Math.round((seconds + PRODUCER_GRACE_SECONDS) * 1000), () -> {
                timedOut[0] = true;
                end.run();
            });
        } else if (child == null && seconds > 0) {
            display.timerExec((int) Math.round(seconds * 1000), end);
        }
        while (!shell.isDisposed()) {
            if (!display.readAndDispatch()) {
                display.sleep();
            }
        }
        double span = (paintTimes[1] - paintTimes[0]) / 1e9;
        long shown = view.getFramesPainted();
        double rate = shown > 1 && span > 0 ? (shown - 1) / span : 0;
        System.out.printf("frames shown %d, %.2f fps (frames received %d)%n", shown, rate, view.getFramesReceived());

        if (child == null) {
            return 0;
        }
        if (gstPipeline != null) {
            int exit = child.finish(PRODUCER_GRACE_SECONDS);
            System.out.println("gst-launch-1.0: exit code " + exit);
            if (timedOut[0]) {
                System.out.printf("FramecasterDemo: --seconds %s stopped the pipeline before its end,"
                        + " after %d frames; leave --seconds out to play it through%n", seconds,
                        view.getFramesReceived());
            }
            if (seconds > 0 && (exit != 0 || shown == 0)) {
                System.err.println("FramecasterDemo: the pipeline did not run as expected");
                return 1;
            }
            return 0;
        }
        int exit = child.finish(PRODUCER_GRACE_SECONDS);
        String summary = child.summary();
        System.out.println("framecast: " + (summary != null ? summary : "no summary") + " (exit code " + exit + ")");
        List<String> sent = Files.readAllLines(checksums);
        int matches = view.matching(sent);
        System.out.printf("checksum matches %d of %d frames sent%n", matches, sent.size());
        if (seconds == 0) {
            // Closing the window ends the channel under framecast: it reports that and exits.
            return exit >= 0 ? 0 : 1;
        }
        if (timedOut[0] || exit != 0 || summary == null || shown == 0 || matches != sent.size()) {
            System.err.println("FramecasterDemo: the stream did not finish as expected");
            return 1;
        }
        return 0;
    }

    private Producer startGstreamer() throws IOException {
        String gstLaunch = System.getProperty("framecaster.gstLaunch", "gst-launch-1.0");
        // The shell splits the pipeline into gst-launch-1.0's arguments as if it were typed
        // (location="my video.mp4" stays one); exec keeps the process id for interrupt().
        String line = gstPipeline + " ! videoconvert ! videoscale ! framecastsink channel=" + channel;
        ProcessBuilder builder = new ProcessBuilder("sh", "-c",
                "exec '" + gstLaunch.replace("'", "'\\''") + "' " + line);
        String plugins = System.getProperty("framecaster.gstPlugins");
        if (plugins != null) {
            String path = builder.environment().get("GST_PLUGIN_PATH");
            builder.environment().put("GST_PLUGIN_PATH", path == null ? plugins : plugins + File.pathSeparator + path);
        }
        System.out.println("FramecasterDemo: " + gstLaunch + " " + line);
        return new Producer(builder);
    }

    /** Interrupts gst-launch-1.0 and waits a little for it, so that it stops the view before the window goes. */
    private static void endGstreamer(Producer gst) {
        try {
            gst.interrupt();
            gst.process.waitFor(PRODUCER_GRACE_SECONDS, TimeUnit.SECONDS);
        } catch (IOException e) {
            System.err.println("FramecasterDemo: cannot interrupt gst-launch-1.0: " + e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static void asyncExec(Display display, Runnable action) {
        try {
            display.asyncExec(action);
        } catch (SWTException displayGone) {
            // the demo has ended already
        }
    }

    private static void saveScreenshot(Framecaster view, String path) {
        Point size = view.getSize();
        Image image = new Image(view.getDisplay(), size.x, size.y);
        GC gc = new GC(view);
        try {
            gc.copyArea(image, 0, 0);
            ImageLoader loader = new ImageLoader();
            loader.data = new ImageData[] {image.getImageData()};
            File parent = new File(path).getAbsoluteFile().getParentFile();
            if (parent != null) {
                parent.mkdirs();
            }
            loader.save(path, SWT.IMAGE_PNG);
            System.out.println("FramecasterDemo: screenshot " + path);
        } finally {
            gc.dispose();
            image.dispose();
        }
    }
}
