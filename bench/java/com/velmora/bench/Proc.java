package com.velmora.bench;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.stream.Stream;

/** What Linux tells about this process and its threads under /proc/self. */
final class Proc {
    private Proc() {
    }

    /** A field of /proc/self/status in its own unit (kB for memory), e.g. VmRSS or Threads. */
    static long status(String field) throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith(field + ":")) {
                return Long.parseLong(line.substring(field.length() + 1).trim().split("\\s+")[0]);
            }
        }
        throw new IllegalStateException("no " + field + " in /proc/self/status");
    }

    static Set<Long> threads() throws IOException {
        Set<Long> ids = new HashSet<>();
        try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
            tasks.forEach(p -> ids.add(Long.parseLong(p.getFileName().toString())));
        }
        return ids;
    }

    static List<Long> threadsNamed(String name) throws IOException {
        List<Long> named = new ArrayList<>();
        for (long tid : threads()) {
            try {
                if (threadName(tid).equals(name)) {
                    named.add(tid);
                }
            } catch (NoSuchFileException e) {
                // The thread ended between the listing and the read.
            }
        }
        return named;
    }

    /** How often the threads have gone to sleep of their own accord: one per wake-up. */
    static long voluntarySwitches(List<Long> tids) throws IOException {
        long total = 0;
        for (long tid : tids) {
            for (String line : Files.readAllLines(Path.of("/proc/self/task/" + tid + "/status"))) {
                if (line.startsWith("voluntary_ctxt_switches:")) {
                    total += Long.parseLong(line.substring(line.indexOf(':') + 1).trim());
                }
            }
        }
        return total;
    }

    static String threadName(long tid) throws IOException {
        return Files.readString(Path.of("/proc/self/task/" + tid + "/comm")).trim();
    }

    static long currentThread() throws IOException {
        return Long.parseLong(Files.readSymbolicLink(Path.of("/proc/thread-self")).getFileName().toString());
    }

    /** A thread's processor time in nanoseconds and how often it was put on a processor. */
    static long[] threadCpu(long tid) throws IOException {
        String[] fields = Files.readString(Path.of("/proc/self/task/" + tid + "/schedstat")).trim().split("\\s+");
        return new long[] {Long.parseLong(fields[0]), Long.parseLong(fields[2])};
    }

    /** The processor that a thread (of any process) last ran on. */
    static int lastProcessor(long pid, long tid) throws IOException {
        String stat = Files.readString(Path.of("/proc/" + pid + "/task/" + tid + "/stat"));
        return Integer.parseInt(stat.substring(stat.lastIndexOf(')') + 2).split("\\s+")[36]);
    }

    /** The whole process's processor time in nanoseconds, at clock-tick resolution (USER_HZ is 100). */
    static long processCpuNanos() throws IOException {
        String stat = Files.readString(Path.of("/proc/self/stat"));
        String[] fields = stat.substring(stat.lastIndexOf(')') + 2).split("\\s+");
        long ticks = Long.parseLong(fields[11]) + Long.parseLong(fields[12]);
        return ticks * 10_000_000L;
    }
}
