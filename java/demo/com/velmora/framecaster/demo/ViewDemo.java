package com.velmora.framecaster.demo;

import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.zip.CRC32;

import javax.imageio.ImageIO;

/**
 * The demo for the Swing and JavaFX views: a window with a {@code FramecasterPanel} or a
 * {@code FramecasterView} on a channel, fed framecast's moving pattern.
 *
 * <pre>
 *   ViewDemo --view swing|fx [--channel N] [--framecast PATH | --no-producer [--until-stop]]
 *            [--seconds S] [--screenshot FILE.png]
 * </pre>
 * The options mean what they mean to the SWT demo, {@code FramecasterDemo}, and it prints
 * the same lines: the frames shown and their rate, framecast's summary, and how many
 * frames' checksums match those framecast sent.
 */
public final class ViewDemo {
    static final int WIDTH = 640;
    static final int HEIGHT = 480;
    private static final int FPS = 30;
    private static final long PRODUCER_GRACE_SECONDS = 5;

    /** What the demo needs of a view and its window, in either toolkit. */
    interface Face {
        /** Opens the window with the view listening on {@code channel}; {@code closed} runs when it has gone. */
        void open(String title, int channel, Runnable closed) throws Exception;

        /** Closes the window, which releases the view's channel; from any thread. */
        void close();

        long framesPainted();

        long framesReceived();

        /** The view's pixels, as its toolkit paints them; on the demo's thread. */
        BufferedImage picture() throws Exception;
    }

    /** The checksums of the frames a view received, and the callbacks that note them: its worker only. */
    static final class Checksums {
        private final List<Long> values = new ArrayList<>();
        private ByteBuffer frame;
        /** Runs after each stop, or null. */
        volatile Runnable onStop;

        void start(ByteBuffer buffer) {
            frame = buffer;
        }

        void render() {
            if (frame != null) {
                CRC32 crc = new CRC32();
                crc.update(frame.duplicate().clear());
                synchronized (values) {
                    values.add(crc.getValue());
                }
            }
        }

        void stop() {
            frame = null;
            Runnable action = onStop;
            if (action != null) {
                action.run();
            }
        }

        int matching(List<String> sent) {
            synchronized (values) {
                int matches = 0;
                for (int i = 0; i < Math.min(sent.size(), values.size()); i++) {
                    if (Long.parseLong(sent.get(i).trim()) == values.get(i)) {
                        matches++;
                    }
                }
                return matches;
            }
        }
    }

    private String view;
    private int channel = (int) (ProcessHandle.current().pid() % 1000000) + 1000000;
    private String framecast = System.getProperty("framecaster.framecast", "framecast");
    private boolean producer = true;
    private boolean untilStop;
    private double seconds;
    private String screenshot;

    private ViewDemo() {
    }

    public static void main(String[] args) throws Exception {
        ViewDemo demo = new ViewDemo();
        String problem = demo.parse(args);
        if (problem != null) {
            System.err.println("FramecasterDemo: " + problem);
            System.err.println("usage: ViewDemo --view swing|fx [--channel N] [--framecast PATH"
                    + " | --no-producer [--until-stop]] [--seconds S] [--screenshot FILE.png]");
            System.exit(2);
        }
        Checksums checksums = new Checksums();
        // By name: the JavaFX face needs JavaFX on the module path, the Swing one does not.
        String name = demo.view.equals("swing") ? "SwingFace" : "FxFace";
        Face face = (Face) Class.forName(ViewDemo.class.getPackageName() + "." + name)
                .getDeclaredConstructor(Checksums.class).newInstance(checksums);
        System.exit(demo.run(face, checksums));
    }

    private String parse(String[] args) {
        try {
            for (int i = 0; i < args.length; i++) {
                switch (args[i]) {
                case "--view":
                    view = args[++i];
                    break;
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
                case "--seconds":
                    seconds = Double.parseDouble(args[++i]);
                    if (!(seconds > 0 && seconds < 1e6)) {
                        return "--seconds wants a positive number";
                    }
                    break;
                case "--screenshot":
                    screenshot = args[++i];
                    break;
                case "--gst":
                    return "--gst shows a pipeline in the SWT view only (--view swt)";
                default:
                    return "unknown argument " + args[i];
                }
            }
        } catch (ArrayIndexOutOfBoundsException | NumberFormatException e) {
            return "bad or missing value: " + e.getMessage();
        }
        if (!"swing".equals(view) && !"fx".equals(view)) {
            return "--view is swing or fx";
        }
        return untilStop && producer ? "--until-stop needs --no-producer" : null;
    }

    private int run(Face face, Checksums checksums) throws Exception {
        CountDownLatch closed = new CountDownLatch(1);
        CountDownLatch stopped = new CountDownLatch(1);
        if (untilStop) {
            checksums.onStop = stopped::countDown;
        }
        try {
            face.open("Framecaster demo (" + view + "), channel " + channel, channel, closed::countDown);
        } catch (RuntimeException e) {
            System.err.println("FramecasterDemo: cannot listen on channel " + channel + " (" + e.getMessage()
                    + "): another view may be listening on it; choose another --channel");
            return 1;
        }
        System.out.println("FramecasterDemo: listening on channel " + channel);

        Process child = null;
        Path sentChecksums = Files.createTempFile("framecast-checksums", ".txt");
        sentChecksums.toFile().deleteOnExit();
        if (producer) {
            List<String> command = new ArrayList<>(List.of(framecast, "--pattern", "moving", "--channel",
                    Integer.toString(channel), "--size", WIDTH + "x" + HEIGHT, "--fps", Integer.toString(FPS),
                    "--checksums", sentChecksums.toString()));
            if (seconds > 0) {
                // A count rather than a time: the stream then always ends on the same frame.
                long frames = Math.max(1, Math.round(seconds * FPS));
                command.addAll(List.of("--frames", Long.toString(frames), "--quiet"));
            }
            child = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        }

        // The rate runs from the first frame painted to the last, as the SWT demo's does.
        long first = 0;
        long last = 0;
        long counted = 0;
        boolean timedOut = false;
        long deadline = seconds > 0 ? System.nanoTime()
                + TimeUnit.MILLISECONDS.toNanos(Math.round((seconds + (producer ? PRODUCER_GRACE_SECONDS : 0)) * 1000))
                : Long.MAX_VALUE;
        while (!closed.await(2, TimeUnit.MILLISECONDS)) {
            long painted = face.framesPainted();
            if (painted != counted) {
                counted = painted;
                last = System.nanoTime();
                first = first == 0 ? last : first;
            }
            boolean ended = child != null && seconds > 0 && !child.isAlive() || stopped.getCount() == 0;
            if (ended || System.nanoTime() > deadline) {
                timedOut = !ended && child != null;
                if (ended) {
                    // The newest frame may still be on its way to the screen.
                    Thread.sleep(200);
                }
                break;
            }
        }
        if (screenshot != null && closed.getCount() > 0) {
            save(face.picture(), screenshot);
        }
        face.close();
        closed.await(10, TimeUnit.SECONDS);
        long shown = face.framesPainted();
        double span = (last - first) / 1e9;
        double rate = shown > 1 && span > 0 ? (shown - 1) / span : 0;
        System.out.printf("frames shown %d, %.2f fps (frames received %d)%n", shown, rate, face.framesReceived());
        if (child == null) {
            return 0;
        }
        boolean ended = child.waitFor(PRODUCER_GRACE_SECONDS, TimeUnit.SECONDS);
        if (!ended) {
            child.destroyForcibly().waitFor();
        }
        int exit = ended ? child.exitValue() : -1;
        String summary = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8).lines()
                .filter(line -> line.startsWith("frames ")).reduce((a, b) -> b).orElse(null);
        System.out.println("framecast: " + (summary != null ? summary : "no summary") + " (exit code " + exit + ")");
        List<String> sent = Files.readAllLines(sentChecksums);
        int matches = checksums.matching(sent);
        System.out.printf("checksum matches %d of %d frames sent%n", matches, sent.size());
        if (seconds == 0) {
            return exit >= 0 ? 0 : 1;
        }
        if (timedOut || exit != 0 || summary == null || shown == 0 || matches != sent.size()) {
            System.err.println("FramecasterDemo: the stream did not finish as expected");
            return 1;
        }
        return 0;
    }

    private static void save(BufferedImage picture, String path) throws IOException {
        File file = new File(path).getAbsoluteFile();
        if (file.getParentFile() != null) {
            file.getParentFile().mkdirs();
        }
        ImageIO.write(picture, "png", file);
        System.out.println("FramecasterDemo: screenshot " + path);
    }
}
