// Shared by the Swing and JavaFX view tests: frames of each format from the script producer.
package com.velmora.framecaster.testing;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The script producer, and what its frames should look like. Its frame K holds byte
 * {@code (i * 131 + K * 7 + i / 256) mod 256} at offset i, so that neighbouring bytes differ
 * and a byte taken from the wrong place shows.
 */
public final class ScriptFrames {
    private final Process process;
    private final StringBuffer stdout = new StringBuffer();
    private final Thread reader;

    private ScriptFrames(Process process) {
        this.process = process;
        reader = new Thread(() -> {
            byte[] buffer = new byte[4096];
            try (InputStream in = process.getInputStream()) {
                for (int n; (n = in.read(buffer)) > 0;) {
                    stdout.append(new String(buffer, 0, n, StandardCharsets.UTF_8));
                }
            } catch (IOException closed) {
                // the producer ended
            }
        });
        reader.setDaemon(true);
        reader.start();
    }

    /** The script producer started on {@code channel} with {@code steps}; its standard error is the test's. */
    public static ScriptFrames start(int channel, List<String> steps) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("framecaster.scriptProducer"));
        command.add(Integer.toString(channel));
        command.addAll(steps);
        return new ScriptFrames(new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start());
    }

    /** The steps that make frame {@code frame} of a new image, and start a stream of it and render it once. */
    public static List<String> stream(int width, int height, int bytesPerPixel, int frame) {
        return List.of("image", Integer.toString(width * height * bytesPerPixel), "fill", Integer.toString(frame),
                "start", Integer.toString(width), Integer.toString(height), Integer.toString(bytesPerPixel), "render");
    }

    /** Waits until the producer has printed {@code count} lines that end in " ack"; fails after 30 s. */
    public void awaitAcks(int count) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        while (stdout.toString().lines().filter(line -> line.endsWith(" ack")).count() < count) {
            if (System.nanoTime() > deadline || !process.isAlive() && !reader.isAlive()) {
                throw new AssertionError("the producer acknowledged fewer than " + count + " steps:\n" + stdout);
            }
            Thread.sleep(5);
        }
    }

    /** Lets a {@code hold} step go on. */
    public void proceed() throws IOException {
        OutputStream in = process.getOutputStream();
        in.write('\n');
        in.flush();
    }

    /** Waits for the producer's end; its standard output. Fails unless it ends well within 60 s. */
    public String finish() throws InterruptedException {
        if (!process.waitFor(60, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("the producer did not end:\n" + stdout);
        }
        reader.join();
        if (process.exitValue() != 0) {
            throw new AssertionError("the producer ended with " + process.exitValue() + ":\n" + stdout);
        }
        return stdout.toString();
    }

    private static int frameByte(int frame, int i) {
        return i * 131 + frame * 7 + (i >>> 8) & 0xff;
    }

    /**
     * Pixel {@code p} of frame {@code frame} as 0xRRGGBB, 16-bit gray through the window
     * {@code low, high}, or its top byte when {@code high} is 0.
     */
    public static int expected(int frame, int bytesPerPixel, int p, int low, int high) {
        int at = p * bytesPerPixel;
        switch (bytesPerPixel) {
            case 1:
                return frameByte(frame, at) * 0x010101;
            case 2:
                int value = frameByte(frame, at) | frameByte(frame, at + 1) << 8;
                int shade = high == 0 ? value >> 8
                        : (int) Math.round((Math.min(Math.max(value, low), high) - low) * 255.0 / (high - low));
                return shade * 0x010101;
            default:
                return frameByte(frame, at + 2) << 16 | frameByte(frame, at + 1) << 8 | frameByte(frame, at);
        }
    }

    /**
     * Checks that the area {@code left, top, areaWidth × areaHeight} of {@code screen} shows
     * frame {@code frame} ({@code width × height}) pixel for pixel, centred, with the rest of
     * the area in {@code background}; null if so, else what is wrong.
     */
    public static String check(ViewTesting.Screen screen, int left, int top, int areaWidth, int areaHeight,
            int frame, int width, int height, int bytesPerPixel, int low, int high, int background) {
        int frameLeft = (areaWidth - width) / 2;
        int frameTop = (areaHeight - height) / 2;
        int wrong = 0;
        String first = null;
        for (int y = 0; y < areaHeight; y++) {
            for (int x = 0; x < areaWidth; x++) {
                int fx = x - frameLeft;
                int fy = y - frameTop;
                boolean inFrame = fx >= 0 && fx < width && fy >= 0 && fy < height;
                int want = inFrame ? expected(frame, bytesPerPixel, fy * width + fx, low, high) : background;
                int got = screen.rgb(left + x, top + y);
                if (want != got) {
                    wrong++;
                    if (first == null) {
                        first = "pixel " + x + "," + y + (inFrame ? "" : " (margin)") + ": expected "
                                + ViewTesting.hex(want) + ", shown " + ViewTesting.hex(got);
                    }
                }
            }
        }
        return wrong == 0 ? null : wrong + " pixels wrong (" + bytesPerPixel + " bytes a pixel); first " + first;
    }
}
