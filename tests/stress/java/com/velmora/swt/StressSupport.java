package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Collection;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BooleanSupplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/** Counts, channels, the stress producer, process figures and FIGURE lines for the stress tests. */
final class StressSupport {
    /** The long version runs the full counts. */
    static final boolean LONG = Boolean.getBoolean("framecaster.stress.long");

    private static final AtomicInteger nextChannel = new AtomicInteger();
    private static final Pattern OBJECT_NAME = Pattern.compile("(?:" + String.join("|",
            Pattern.quote(TestSupport.COMMAND_SEGMENT), Pattern.quote(TestSupport.COMMAND_EVENT),
            Pattern.quote(TestSupport.ACK_EVENT), Pattern.quote(TestSupport.IMAGE_SEGMENT),
            Pattern.quote(TestSupport.PRODUCER_EVENT)) + ")(-?\\d+)");

    private StressSupport() {
    }

    static int count(int bounded, int full) {
        return LONG ? full : bounded;
    }

    /**
     * A channel no other test process uses: each process owns a block of 10,000 numbers,
     * all below any that {@link TestSupport#channel()} gives, or its negation.
     */
    static int channel() {
        int index = nextChannel.incrementAndGet();
        assertTrue(index < 10000, "out of channel numbers");
        return TestSupport.channelOfProcess(Integer.MIN_VALUE + 1, 10000, index);
    }

    static TestSupport.Child startProducer(Object... args) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("framecaster.stressProducer"));
        for (Object arg : args) {
            command.add(arg.toString());
        }
        return new TestSupport.Child(command);
    }

    /** Prints a figure line for the record, and adds it to the figures file when one is named. */
    static void figure(String format, Object... args) throws IOException {
        String line = "FIGURE " + String.format(Locale.ROOT, format, args) + (LONG ? "" : " [bounded]");
        System.out.println(line);
        String file = System.getProperty("framecaster.stress.figures");
        if (file != null) {
            Files.writeString(Path.of(file), line + "\n", StandardCharsets.UTF_8, StandardOpenOption.CREATE,
                    StandardOpenOption.APPEND);
        }
    }

    /** Waits until {@code condition} holds; fails after {@code seconds}. */
    static void await(BooleanSupplier condition, int seconds, String what) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (!condition.getAsBoolean()) {
            assertTrue(System.nanoTime() < deadline, "timed out after " + seconds + " s waiting for " + what);
            Thread.sleep(10);
        }
    }

    static long millisSince(long nanos) {
        return (System.nanoTime() - nanos) / 1_000_000;
    }

    /** The last line of {@code output} that starts with {@code prefix}, without it. */
    static String after(TestSupport.Output output, String prefix) {
        String found = null;
        for (String line : output.lines()) {
            if (line.startsWith(prefix)) {
                found = line.substring(prefix.length());
            }
        }
        assertTrue(found != null, "no \"" + prefix + "\" line:\n" + output);
        return found;
    }

    // ---- What this process holds ------------------------------------------------------

    static int openDescriptors() {
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            return (int) fds.count();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * Pools of the JVM's own that grow on demand and shrink late or never: process reapers
     * linger for a minute after each child process, GC and compiler threads are added
     * under load.
     */
    private static final Pattern JVM_POOL = Pattern.compile(
            "process reaper|GC Thread#\\d+|G1 Conc#\\d+|G1 Refine#\\d+|C[12] CompilerThre");

    /** Threads of this process, less the JVM's own pools. */
    static int threads() {
        return threadNames().size();
    }

    private static List<String> threadNames() {
        try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
            return tasks.map(StressSupport::comm).filter(c -> c != null && !JVM_POOL.matcher(c).matches()).sorted()
                    .collect(Collectors.toList());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** A thread's name, or null once it has ended. */
    private static String comm(Path task) {
        try {
            return Files.readString(task.resolve("comm")).trim();
        } catch (IOException ended) {
            return null;
        }
    }

    private static List<String> maps() {
        try {
            return Files.readAllLines(Path.of("/proc/self/maps"));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Mappings of named objects in this process, under their names or as built, unnamed. */
    static int sharedMappings() {
        return (int) maps().stream().filter(l -> l.contains("/dev/shm/")).count();
    }

    /** The channel number in a matched object name, or null for one of another test that fits no int. */
    private static Integer channelOf(Matcher m) {
        String digits = m.group(1);
        long number = digits.length() > 11 ? Long.MAX_VALUE : Long.parseLong(digits);
        return number == (int) number ? Integer.valueOf((int) number) : null;
    }

    /** "MAJOR:MINOR:INODE" of a file, as /proc/locks writes it; null once the file is gone. */
    private static String fileKey(Path file) throws IOException {
        try {
            long dev = (Long) Files.getAttribute(file, "unix:dev");
            long ino = (Long) Files.getAttribute(file, "unix:ino");
            long major = ((dev >>> 8) & 0xfff) | ((dev >>> 32) & ~0xfffL);
            long minor = (dev & 0xff) | ((dev >>> 12) & ~0xffL);
            return String.format("%02x:%02x:%d", major, minor, ino);
        } catch (java.nio.file.NoSuchFileException gone) {
            return null;
        }
    }

    /** The files of these channels' named objects that exist now, by their keys. */
    private static Set<String> objectFiles(Collection<Integer> channels) throws IOException {
        Set<String> keys = new HashSet<>();
        Path directory = TestSupport.objectDirectory();
        if (!Files.isDirectory(directory)) {
            return keys;
        }
        try (Stream<Path> files = Files.list(directory)) {
            for (Path file : (Iterable<Path>) files::iterator) {
                Matcher m = OBJECT_NAME.matcher(file.getFileName().toString());
                Integer channel = m.matches() ? channelOf(m) : null;
                String key = channel != null && channels.contains(channel) ? fileKey(file) : null;
                if (key != null) {
                    keys.add(key);
                }
            }
        }
        return keys;
    }

    /**
     * The files of a channel's objects as they are now. A process that created an object
     * knows its file as it was before it had a name, so this process's hold on them is told
     * by device and inode, not by name.
     */
    static Set<String> objectFiles(int channel) throws IOException {
        return objectFiles(List.of(channel));
    }

    /** Whether this process still has a descriptor or a mapping on any of these files. */
    static boolean holdsAny(Set<String> files) {
        for (String line : maps()) {
            String[] f = line.split("\\s+", 6);
            if (f.length > 4 && files.contains(f[3] + ":" + f[4])) {
                return true;
            }
        }
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            for (Path fd : (Iterable<Path>) fds::iterator) {
                String key = fileKey(fd);
                if (key != null && files.contains(key)) {
                    return true;
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return false;
    }

    /** Resident memory after a collection, in MB. */
    static double residentMb() throws IOException, InterruptedException {
        System.gc();
        Thread.sleep(100);
        System.gc();
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", "")) / 1024.0;
            }
        }
        throw new IllegalStateException("no VmRSS");
    }

    /**
     * Named objects of these channels that still block them: files in /dev/shm/w32o-UID on which
     * some process holds a flock. A file whose holders all died is no object any more.
     */
    static int heldObjects(Collection<Integer> channels) throws IOException {
        Set<String> locked = new HashSet<>();
        for (String line : Files.readAllLines(Path.of("/proc/locks"))) {
            String[] f = line.trim().split("\\s+");
            int at = f[1].equals("->") ? 2 : 1;
            if (f.length > at + 4 && f[at].equals("FLOCK")) {
                locked.add(f[at + 4]);
            }
        }
        Set<String> files = objectFiles(channels);
        files.retainAll(locked);
        return files.size();
    }

    /** Descriptors, threads, mappings of named objects and resident memory at one moment. */
    static final class Snapshot {
        final int fds;
        final int threads;
        final int mappings;
        final double rssMb;
        private final List<String> threadNames;

        private Snapshot(int fds, List<String> threadNames, int mappings, double rssMb) {
            this.fds = fds;
            this.threads = threadNames.size();
            this.threadNames = threadNames;
            this.mappings = mappings;
            this.rssMb = rssMb;
        }

        static Snapshot take() throws IOException, InterruptedException {
            double rss = residentMb();
            return new Snapshot(openDescriptors(), threadNames(), sharedMappings(), rss);
        }

        /**
         * Waits (at most {@code seconds}) until descriptors and threads are back within
         * {@code slack} of this baseline and the mappings at it, as whatever is still
         * ending ends; gives the figures then.
         */
        Snapshot settle(int slack, int seconds) throws IOException, InterruptedException {
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
            while ((openDescriptors() > fds + slack || threads() > threads + slack || sharedMappings() > mappings)
                    && System.nanoTime() < deadline) {
                Thread.sleep(100);
            }
            return take();
        }

        /** Asserts descriptors, threads and mappings are back within {@code slack} of {@code baseline}. */
        void assertFlat(Snapshot baseline, int slack) {
            assertTrue(Math.abs(fds - baseline.fds) <= slack, "descriptors " + baseline.fds + " -> " + fds);
            assertTrue(Math.abs(threads - baseline.threads) <= slack,
                    "threads " + baseline.threadNames + " -> " + threadNames);
            assertTrue(mappings == baseline.mappings, "mappings of named objects " + baseline.mappings + " -> " + mappings);
        }

        String change(Snapshot before) {
            return String.format(Locale.ROOT, "fds %d→%d, threads %d→%d, shm mappings %d→%d, RSS %.1f→%.1f MB",
                    before.fds, fds, before.threads, threads, before.mappings, mappings, before.rssMb, rssMb);
        }
    }
}
