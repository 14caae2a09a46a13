package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;

class ChannelTest {
    private static void assertLines(TestSupport.Output output, String... expected) {
        assertEquals(List.of(expected), output.lines(), output.toString());
    }

    @Test
    void theObjectsCarryTheDocumentedNamesAndAnotherProcessCanUseThem() throws Exception {
        int channel = TestSupport.channel();
        RecordingView view = new RecordingView();
        view.init(channel);
        try {
            for (String name : List.of(TestSupport.COMMAND_SEGMENT, TestSupport.COMMAND_EVENT, TestSupport.ACK_EVENT)) {
                Path object = TestSupport.shm(name + channel);
                assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(object)),
                        name + " is not owner-only");
            }
            assertLines(TestSupport.produce(channel, "code", "0"), "code 0 ack");
        } finally {
            view.unInit();
        }
    }

    @Test
    void negativeAndZeroChannelNumbersWork() throws Exception {
        for (int channel : new int[] {-TestSupport.channel(), 0}) {
            RecordingView view = new RecordingView();
            view.init(channel);
            try {
                assertTrue(Files.exists(TestSupport.shm(TestSupport.COMMAND_SEGMENT + channel)));
                assertLines(TestSupport.produce(channel, "render"), "render ack");
                assertEquals(List.of("render"), view.events());
            } finally {
                view.unInit();
            }
        }
    }

    @Test
    void aChannelInUseFailsWith183AndLeavesTheFirstViewWorking() throws Exception {
        int channel = TestSupport.channel();
        RecordingView first = new RecordingView();
        first.init(channel);
        RecordingView second = new RecordingView();
        FramecasterException e = assertThrows(FramecasterException.class, () -> second.init(channel));
        assertEquals("createSharedMemorySegment", e.getMessage());
        assertEquals("failed (error_code=183)", e.getDetail());
        assertEquals("com.velmora.swt.FramecasterException: createSharedMemorySegment: failed (error_code=183)",
                e.toString());
        second.unInit();

        assertLines(TestSupport.produce(channel, "render"), "render ack");
        assertEquals(List.of("render"), first.events());
        assertEquals(List.of(), second.events());
        first.unInit();
        assertFalse(TestSupport.channelObjectsExist(channel));
    }

    @Test
    void anExistingCommandEventFailsInitWith183() throws Exception {
        int channel = TestSupport.channel();
        TestSupport.Child holder = new TestSupport.Child(
                List.of(System.getProperty("framecaster.scriptProducer"), "hold-event",
                        TestSupport.COMMAND_EVENT + channel));
        holder.awaitStdout("holding yes", 30);
        RecordingView view = new RecordingView();
        FramecasterException e = assertThrows(FramecasterException.class, () -> view.init(channel));
        assertEquals("CreateEvent failed ", e.getMessage());
        assertEquals(TestSupport.COMMAND_EVENT + channel + " (error_code=183)", e.getDetail());
        view.unInit();
        holder.send("done");
        assertEquals(0, holder.finish(30).exitCode);

        // Everything the failed init made was released: the channel is free again.
        RecordingView next = new RecordingView();
        next.init(channel);
        next.unInit();
    }

    @Test
    void unknownCodesAreAcknowledgedAndQuitIsNot() throws Exception {
        int channel = TestSupport.channel();
        RecordingView view = new RecordingView();
        view.init(channel);
        String quit = Integer.toString(TestSupport.QUIT);
        assertLines(TestSupport.produce(channel, "code", "0", "code", "4", "timeout", "500", "code", quit, "render"),
                "code 0 ack", "code 4 ack", "code " + quit + " timeout", "render timeout");
        // Quit from the producer ended the worker: nothing reached the view.
        assertEquals(List.of(), view.events());
        view.unInit();
        assertFalse(TestSupport.channelObjectsExist(channel));
    }

    @Test
    void aRepeatedSignalRepeatsTheCommandAndSignalsWhileBusyCountOnce() throws Exception {
        int channel = TestSupport.channel();
        Path markers = Files.createTempDirectory("framecaster-markers");
        RecordingView view = new RecordingView();
        view.markerDir = markers;
        view.renderSleepMs = 300;
        view.init(channel);
        try {
            assertLines(TestSupport.produce(channel, "render", "signal"), "render ack", "signal ack");
            assertEquals(4, view.events().size(), view.events().toString());

            // Two signals while the worker is inside render: one more render, not two.
            String firstRender = markers.resolve("render-3").toString();
            assertLines(TestSupport.produce(channel, "write", "2", "post", "await-file", firstRender, "post", "post",
                    "ack", "ack", "timeout", "1000", "ack"), "ack ack", "ack ack", "ack timeout");
            assertEquals(8, view.events().size(), view.events().toString());
        } finally {
            view.unInit();
        }
    }

    @Test
    void anIdleWorkerUsesNoProcessorTimeAndUnInitEndsItAtOnce() throws Exception {
        Set<String> before = tasks();
        int channel = TestSupport.channel();
        RecordingView view = new RecordingView();
        view.init(channel);
        Set<String> worker = tasks();
        worker.removeAll(before);
        // Threads the JVM starts meanwhile carry names of their own; the worker inherits ours.
        String ourName = Files.readString(Path.of("/proc/thread-self/comm"));
        worker.removeIf(t -> !comm(t).equals(ourName));
        assertEquals(1, worker.size(), "expected one new thread, got " + worker);
        String task = worker.iterator().next();
        long cpuBefore = cpuTicks(task);
        Thread.sleep(1500);
        assertTrue(cpuTicks(task) - cpuBefore <= 1, "the idle worker used processor time");

        view.unInit();
        // The channel goes only once the worker has ended within unInit's wait.
        assertFalse(TestSupport.channelObjectsExist(channel));
    }

    @Test
    void aKilledJvmLeavesItsChannelFree() throws Exception {
        int channel = TestSupport.channel();
        TestSupport.Child jvm = TestSupport.startJvm(TestSupport.classPath(), "com.velmora.swt.ViewHost", "serve",
                Integer.toString(channel));
        jvm.awaitStdout("ready", 60);
        jvm.process.destroyForcibly().waitFor();
        RecordingView view = new RecordingView();
        view.init(channel);
        assertLines(TestSupport.produce(channel, "render"), "render ack");
        view.unInit();
    }

    private static Set<String> tasks() throws Exception {
        try (Stream<Path> entries = Files.list(Path.of("/proc/self/task"))) {
            return entries.map(p -> p.getFileName().toString()).collect(Collectors.toCollection(HashSet::new));
        }
    }

    private static String comm(String task) {
        try {
            return Files.readString(Path.of("/proc/self/task", task, "comm"));
        } catch (java.io.IOException gone) {
            return "";
        }
    }

    /** User plus system time of one of this process's threads, in clock ticks. */
    private static long cpuTicks(String task) throws Exception {
        String stat = Files.readString(Path.of("/proc/self/task", task, "stat"));
        String[] fields = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
        return Long.parseLong(fields[11]) + Long.parseLong(fields[12]);
    }
}
