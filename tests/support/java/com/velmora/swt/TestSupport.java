// Shared by the JVM, stress, SWT and GStreamer suites: channel numbers, child processes, output checks.
package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/** Channel numbers, child processes and output checks shared by the JVM tests. */
final class TestSupport {
    // The channel's object names (docs/protocol.md): a prefix and the channel number.
    static final String COMMAND_SEGMENT = "swt_event_data_";
    static final String COMMAND_EVENT = "swt_event_";
    static final String ACK_EVENT = "swt_ack_";
    static final String IMAGE_SEGMENT = "swt_image_data_";
    // The SDK's: held by the producer that has taken the channel.
    static final String PRODUCER_EVENT = "framecaster_producer_";
    // The code a view writes when it goes; a producer's steps may write it too.
    static final int QUIT = 255;

    private static final AtomicInteger nextChannel = new AtomicInteger();
    private static volatile Path objectDirectory;

    private TestSupport() {
    }

    /** A channel number no other test process on this machine uses at the same time. */
    static int channel() {
        return channelOfProcess(0, 100, nextChannel.incrementAndGet());
    }

    /**
     * Number {@code index} of the block of {@code perProcess} channels that this process owns
     * from {@code base} on: processes are told apart by their pid.
     */
    static int channelOfProcess(int base, int perProcess, int index) {
        long pid = ProcessHandle.current().pid();
        return base + (int) (pid % 200000) * perProcess + index;
    }

    /** The file of a named object: the layer keeps each user's names in a directory of their own. */
    static Path shm(String name) {
        return objectDirectory().resolve(name);
    }

    /** The directory of this user's named objects, as the layer's framecaster-names-dir gives it. */
    static Path objectDirectory() {
        Path known = objectDirectory;
        if (known != null) {
            return known;
        }
        try {
            Output output = new Child(List.of(System.getProperty("framecaster.namesDir"))).finish(30);
            assertTrue(output.exitCode == 0 && !output.stdout.isBlank(), output.toString());
            known = Path.of(output.stdout.strip());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
        objectDirectory = known;
        return known;
    }

    /**
     * Whether any of the channel's objects can still be opened. Asked through the platform
     * layer: a name whose last holder died may still have its file until the next open.
     */
    static boolean channelObjectsExist(int channel) throws IOException, InterruptedException {
        Output output = new Child(List.of(System.getProperty("framecaster.scriptProducer"), "probe",
                COMMAND_SEGMENT + channel, COMMAND_EVENT + channel, ACK_EVENT + channel)).finish(30);
        assertTrue(output.exitCode == 0, output.toString());
        return output.stdout.contains(" yes");
    }

    /** What a finished child process printed. */
    static final class Output {
        final int exitCode;
        final String stdout;
        final String stderr;

        Output(int exitCode, String stdout, String stderr) {
            this.exitCode = exitCode;
            this.stdout = stdout;
            this.stderr = stderr;
        }

        List<String> lines() {
            return Arrays.asList(stdout.split("\n"));
        }

        @Override
        public String toString() {
            return "exit " + exitCode + "\n--- stdout\n" + stdout + "--- stderr\n" + stderr;
        }
    }

    /** A running child whose output is collected on background threads. */
    static final class Child {
        final Process process;
        private final ByteArrayOutputStream out = new ByteArrayOutputStream();
        private final ByteArrayOutputStream err = new ByteArrayOutputStream();
        private final Thread outPump;
        private final Thread errPump;

        Child(List<String> command) throws IOException {
            this(new ProcessBuilder(command));
        }

        Child(ProcessBuilder builder) throws IOException {
            process = builder.start();
            outPump = pump(process.getInputStream(), out);
            errPump = pump(process.getErrorStream(), err);
        }

        void send(String line) throws IOException {
            OutputStream in = process.getOutputStream();
            in.write((line + "\n").getBytes(StandardCharsets.UTF_8));
            in.flush();
        }

        String stdoutSoFar() {
            synchronized (out) {
                return out.toString(StandardCharsets.UTF_8);
            }
        }

        /** Waits until standard output holds {@code text}; fails after {@code seconds}. */
        void awaitStdout(String text, int seconds) throws InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
            while (!stdoutSoFar().contains(text)) {
                assertTrue(System.nanoTime() < deadline && process.isAlive() || stdoutSoFar().contains(text),
                        "no \"" + text + "\" from the child:\n" + stdoutSoFar() + "\n" + err);
                Thread.sleep(5);
            }
        }

        Output finish(int seconds) throws InterruptedException {
            boolean ended = process.waitFor(seconds, TimeUnit.SECONDS);
            if (!ended) {
                process.destroyForcibly().waitFor();
            }
            outPump.join();
            errPump.join();
            Output output;
            synchronized (out) {
                output = new Output(process.exitValue(), out.toString(StandardCharsets.UTF_8),
                        err.toString(StandardCharsets.UTF_8));
            }
            assertTrue(ended, "child did not end within " + seconds + " s:\n" + output);
            return output;
        }

        private static Thread pump(InputStream from, ByteArrayOutputStream to) {
            Thread thread = new Thread(() -> {
                byte[] buffer = new byte[4096];
                try {
                    for (int n; (n = from.read(buffer)) > 0;) {
                        synchronized (to) {
                            to.write(buffer, 0, n);
                        }
                    }
                } catch (IOException e) {
                    // the child closed its end
                }
            });
            thread.setDaemon(true);
            thread.start();
            return thread;
        }
    }

    /** Starts the script producer on {@code channel} with {@code steps}. */
    static Child startProducer(int channel, String... steps) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("framecaster.scriptProducer"));
        command.add(Integer.toString(channel));
        command.addAll(Arrays.asList(steps));
        return new Child(command);
    }

    static Output produce(int channel, String... steps) throws IOException, InterruptedException {
        return startProducer(channel, steps).finish(60);
    }

    /** Starts a JVM of its own, with JNI checks on, running {@code mainClass}. */
    static Child startJvm(String classPath, String mainClass, String... args) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xcheck:jni");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.add("-Dframecaster.scriptProducer=" + System.getProperty("framecaster.scriptProducer"));
        command.add("-cp");
        command.add(classPath);
        command.add(mainClass);
        command.addAll(Arrays.asList(args));
        return new Child(command);
    }

    /** The class path of this JVM: the library's classes and the tests. */
    static String classPath() {
        return System.getProperty("java.class.path");
    }

    static String jar(String property) {
        return System.getProperty(property);
    }

    static void assertNoJniComplaints(Output output) {
        assertFalse(output.stdout.contains("WARNING in native method") || output.stderr.contains("WARNING in native method")
                || output.stderr.contains("FATAL ERROR in native method"), "JNI check complained:\n" + output);
    }
}
