// Shared by the Swing and JavaFX view tests: channels, producers, frames and the screen.
package com.velmora.framecaster.testing;

import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BooleanSupplier;
import java.util.function.IntBinaryOperator;

/** Channel numbers, framecast runs, frame files and the X server's screen, read back with xwd. */
public final class ViewTesting {
    private static final AtomicInteger nextChannel = new AtomicInteger();

    private ViewTesting() {
    }

    /** A channel number no other test process on this machine uses at the same time. */
    public static int channel() {
        long pid = ProcessHandle.current().pid();
        return (int) (pid % 200000) * 100 + nextChannel.incrementAndGet();
    }

    /** Waits until {@code condition} holds; false after {@code timeoutMs}. */
    public static boolean await(BooleanSupplier condition, long timeoutMs) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(timeoutMs);
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > deadline) {
                return false;
            }
            Thread.sleep(10);
        }
        return true;
    }

    /** framecast on {@code channel} with {@code options}, run to its end; its output. */
    public static String framecast(int channel, String... options) throws IOException, InterruptedException {
        Process process = startFramecast(channel, options);
        String output;
        try (InputStream in = process.getInputStream()) {
            output = new String(in.readAllBytes(), StandardCharsets.UTF_8);
        }
        if (!process.waitFor(60, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("framecast did not end: " + output);
        }
        if (process.exitValue() != 0) {
            throw new AssertionError("framecast ended with " + process.exitValue() + ": " + output);
        }
        return output;
    }

    /** framecast started on {@code channel}, quietly, its output merged. */
    public static Process startFramecast(int channel, String... options) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("framecaster.framecast"));
        command.addAll(List.of("--channel", Integer.toString(channel), "--quiet"));
        command.addAll(Arrays.asList(options));
        return new ProcessBuilder(command).redirectErrorStream(true).start();
    }

    /**
     * A file of one frame of {@code width × height} for framecast's {@code --input}:
     * {@code rgb(x, y)} gives each pixel as 0xRRGGBB, written B, G, R with A 0, which views
     * must not show.
     */
    public static Path frameFile(Path directory, int width, int height, IntBinaryOperator rgb) throws IOException {
        ByteBuffer bytes = ByteBuffer.allocate(width * height * 4);
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                int pixel = rgb.applyAsInt(x, y);
                bytes.put((byte) pixel).put((byte) (pixel >> 8)).put((byte) (pixel >> 16)).put((byte) 0);
            }
        }
        Path file = Files.createTempFile(directory, "frame", ".bgra");
        Files.write(file, bytes.array());
        return file;
    }

    /** A window's pixels as the X server holds them, in device pixels. */
    public static final class Screen {
        public final int width;
        public final int height;
        private final byte[] data;
        private final int offset;
        private final int stride;
        private final int bytesPerPixel;

        private Screen(int width, int height, byte[] data, int offset, int stride, int bytesPerPixel) {
            this.width = width;
            this.height = height;
            this.data = data;
            this.offset = offset;
            this.stride = stride;
            this.bytesPerPixel = bytesPerPixel;
        }

        /** Pixel {@code x, y} as 0xRRGGBB. */
        public int rgb(int x, int y) {
            int at = offset + y * stride + x * bytesPerPixel;
            return (data[at + 2] & 0xff) << 16 | (data[at + 1] & 0xff) << 8 | data[at] & 0xff;
        }
    }

    /**
     * The window titled {@code title} through {@code xwd -name}, in its own coordinates.
     * The whole screen ({@code xwd -root}) is no use: it comes at 3 bytes a pixel, and there
     * JavaFX's windows read back with most of their rows black.
     */
    public static Screen grab(String title) throws IOException, InterruptedException {
        Process process = new ProcessBuilder("xwd", "-name", title, "-silent")
                .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        byte[] file;
        try (InputStream in = process.getInputStream()) {
            file = in.readAllBytes();
        }
        if (process.waitFor() != 0) {
            throw new IOException("xwd ended with " + process.exitValue());
        }
        ByteBuffer header = ByteBuffer.wrap(file);
        int headerSize = header.getInt(0);
        int width = header.getInt(16);
        int height = header.getInt(20);
        int padBytes = header.getInt(40) / 8;
        int bytesPerPixel = header.getInt(44) / 8;
        if (header.getInt(28) != 0 || bytesPerPixel < 3) {
            throw new IOException("xwd wrote pixels of " + bytesPerPixel + " bytes, byte order " + header.getInt(28));
        }
        int colours = header.getInt(76);
        int offset = headerSize + 12 * colours;
        int stride = (width * bytesPerPixel + padBytes - 1) / padBytes * padBytes;
        if (offset + (long) stride * height > file.length) {
            throw new IOException("xwd wrote " + file.length + " bytes for " + width + "x" + height);
        }
        return new Screen(width, height, file, offset, stride, bytesPerPixel);
    }

    /** Whether two 0xRRGGBB colours are within {@code tolerance} in each channel. */
    public static boolean near(int expected, int actual, int tolerance) {
        for (int shift = 0; shift < 24; shift += 8) {
            if (Math.abs((expected >> shift & 0xff) - (actual >> shift & 0xff)) > tolerance) {
                return false;
            }
        }
        return true;
    }

    public static String hex(int rgb) {
        return String.format("#%06x", rgb);
    }
}
