package com.velmora.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** A run of the native bench_producer, whose BENCH lines are passed on as they are. */
final class Producer {
    private static final Pattern CHECKSUM = Pattern.compile("\"checksum\":\"([0-9a-f]+)\"");
    private static final Pattern COUNT = Pattern.compile("\"count\":([0-9]+)");
    private static final Pattern COMMANDS = Pattern.compile("\"commands\":([0-9]+)");
    private static final long TIMEOUT_SECONDS = 120;

    private final Process process;
    private final List<String> lines = new ArrayList<>();

    private Producer(Process process) {
        this.process = process;
    }

    /** Starts bench_producer MODE with key=value arguments. */
    static Producer start(String mode, String... arguments) throws IOException {
        return startProgram(System.getProperty("bench.producer"), mode, arguments);
    }

    /** Starts {@code program}, a build of bench_producer, the same way. */
    static Producer startProgram(String program, String mode, String... arguments) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(program);
        command.add(mode);
        command.addAll(List.of(arguments));
        return new Producer(new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start());
    }

    /** Waits for the producer to end; throws unless it succeeded. */
    Producer finish() throws IOException, InterruptedException {
        try (BufferedReader out = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line = out.readLine(); line != null; line = out.readLine()) {
                lines.add(line);
                if (line.startsWith("BENCH ")) {
                    System.out.println(line);
                }
            }
        }
        if (!process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new IllegalStateException("bench_producer did not end");
        }
        System.out.flush();
        if (process.exitValue() != 0) {
            throw new IllegalStateException("bench_producer failed with exit code " + process.exitValue());
        }
        return this;
    }

    long pid() {
        return process.pid();
    }

    void kill() {
        process.destroyForcibly();
    }

    /** The checksum of the frame, from the producer's last result line. */
    String checksum() {
        return lastMatch(CHECKSUM);
    }

    /** How many commands the producer timed, from its last result line. */
    int count() {
        return Integer.parseInt(lastMatch(COUNT));
    }

    /** How many commands the producer sent in all, warm-up, start and stop included. */
    long commands() {
        return Long.parseLong(lastMatch(COMMANDS));
    }

    private String lastMatch(Pattern pattern) {
        for (int i = lines.size() - 1; i >= 0; i--) {
            Matcher m = pattern.matcher(lines.get(i));
            if (m.find()) {
                return m.group(1);
            }
        }
        throw new IllegalStateException("bench_producer reported no " + pattern);
    }
}
