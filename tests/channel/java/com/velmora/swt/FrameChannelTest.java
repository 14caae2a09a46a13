package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velmora.framecaster.FrameChannel;
import com.velmora.framecaster.FramecasterException;
import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import java.util.zip.CRC32;
import org.junit.jupiter.api.Test;

/** FrameChannel with no toolkit, fed by the script producer in a process of its own. */
class FrameChannelTest {
    /** Records every callback as a line, with the checksum of the frame it could read. */
    static class RecordingListener implements FrameChannel.Listener {
        final List<String> events = Collections.synchronizedList(new ArrayList<>());
        final List<Thread> threads = Collections.synchronizedList(new ArrayList<>());
        /** Runs inside render, after the line is recorded. */
        Consumer<Integer> onRender = frame -> {
        };
        final AtomicInteger mostAtOnce = new AtomicInteger();
        private final AtomicInteger running = new AtomicInteger();
        private ByteBuffer frame;
        private int renders;

        private void enter() {
            threads.add(Thread.currentThread());
            int now = running.incrementAndGet();
            mostAtOnce.accumulateAndGet(now, Math::max);
        }

        @Override
        public void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
            enter();
            this.frame = frame;
            events.add("start " + width + " " + height + " " + bytesPerPixel + " capacity=" + frame.capacity()
                    + " direct=" + frame.isDirect() + " readOnly=" + frame.isReadOnly() + " crc=" + crc(frame));
            running.decrementAndGet();
        }

        @Override
        public void render() {
            enter();
            events.add("render crc=" + crc(frame));
            try {
                onRender.accept(++renders);
            } finally {
                running.decrementAndGet();
            }
        }

        @Override
        public void stop() {
            enter();
            // The buffer is still valid while stop runs.
            events.add("stop crc=" + crc(frame));
            frame = null;
            running.decrementAndGet();
        }
    }

    static String crc(ByteBuffer buffer) {
        byte[] bytes = new byte[buffer.capacity()];
        buffer.duplicate().clear().get(bytes);
        CRC32 crc = new CRC32();
        crc.update(bytes);
        return Long.toString(crc.getValue());
    }

    /** The checksum the producer printed for frame {@code frame}. */
    static String crcOf(TestSupport.Output output, int frame) {
        String prefix = "fill " + frame + " crc=";
        return output.lines().stream().filter(l -> l.startsWith(prefix)).findFirst()
                .map(l -> l.substring(prefix.length())).orElseThrow(() -> new AssertionError(output.toString()));
    }

    static List<String> acks(TestSupport.Output output) {
        List<String> acks = new ArrayList<>(output.lines());
        acks.removeIf(l -> l.startsWith("fill"));
        return acks;
    }

    /** Steps that stream {@code frames} frames of width × height BGRA pixels, each filled afresh. */
    static List<String> streamSteps(int width, int height, int frames) {
        List<String> steps = new ArrayList<>(List.of("image", Integer.toString(width * height * 4), "fill", "0",
                "start", Integer.toString(width), Integer.toString(height), "4"));
        for (int frame = 1; frame <= frames; frame++) {
            steps.addAll(List.of("fill", Integer.toString(frame), "render"));
        }
        steps.add("stop");
        return steps;
    }

    static TestSupport.Output produce(int channel, List<String> steps) throws Exception {
        return TestSupport.produce(channel, steps.toArray(new String[0]));
    }

    @Test
    void everyFrameReachesTheListenerOnOneWorkerThread() throws Exception {
        RecordingListener listener = new RecordingListener();
        int channel = TestSupport.channel();
        int frames = 120;
        TestSupport.Output output;
        try (FrameChannel frameChannel = new FrameChannel(listener)) {
            frameChannel.init(channel);
            output = produce(channel, streamSteps(64, 48, frames));
        }
        List<String> expected = new ArrayList<>(
                List.of("start 64 48 4 capacity=12288 direct=true readOnly=true crc=" + crcOf(output, 0)));
        for (int frame = 1; frame <= frames; frame++) {
            expected.add("render crc=" + crcOf(output, frame));
        }
        expected.add("stop crc=" + crcOf(output, frames));
        assertEquals(expected, listener.events);
        assertFalse(acks(output).stream().anyMatch(l -> !l.endsWith(" ack")), output.toString());

        // The worker attaches for each callback, so each has a Thread object of its own.
        assertEquals(frames + 2, listener.threads.size());
        assertFalse(listener.threads.contains(Thread.currentThread()), "a callback on the thread of init");
        assertEquals(1, listener.mostAtOnce.get(), "callbacks overlapped");
        assertFalse(TestSupport.channelObjectsExist(channel), "close left the channel's objects");
    }

    @Test
    void aNewStartReplacesTheBufferAndTheBufferIsReadOnly() throws Exception {
        List<Object> seen = Collections.synchronizedList(new ArrayList<>());
        RecordingListener listener = new RecordingListener() {
            @Override
            public void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
                super.start(width, height, bytesPerPixel, frame);
                seen.add(assertThrows(ReadOnlyBufferException.class, () -> frame.put(0, (byte) 1)));
            }
        };
        int channel = TestSupport.channel();
        TestSupport.Output output;
        try (FrameChannel frameChannel = new FrameChannel(listener)) {
            frameChannel.init(channel);
            // The second stream is a prefix of the same segment: 4 × 3 pixels of 1 byte.
            output = TestSupport.produce(channel, "image", "96", "fill", "1", "start", "4", "6", "4", "fill", "2",
                    "start", "4", "3", "1", "render", "stop");
        }
        String prefixCrc = crcOfPrefix(2, 12);
        assertEquals(List.of("start 4 6 4 capacity=96 direct=true readOnly=true crc=" + crcOf(output, 1),
                "start 4 3 1 capacity=12 direct=true readOnly=true crc=" + prefixCrc, "render crc=" + prefixCrc,
                "stop crc=" + prefixCrc), listener.events);
        assertEquals(2, seen.size());
    }

    /** The checksum of the first {@code size} bytes of frame {@code frame}, as the producer fills it. */
    static String crcOfPrefix(int frame, int size) {
        byte[] bytes = new byte[size];
        for (int i = 0; i < size; i++) {
            bytes[i] = (byte) (i * 131 + frame * 7 + (i >> 8));
        }
        CRC32 crc = new CRC32();
        crc.update(bytes);
        return Long.toString(crc.getValue());
    }

    @Test
    void aListenerThatThrowsGoesToTheUncaughtHandlerAndTheStreamGoesOn() throws Exception {
        List<Throwable> uncaught = Collections.synchronizedList(new ArrayList<>());
        Thread.UncaughtExceptionHandler previous = Thread.getDefaultUncaughtExceptionHandler();
        Thread.setDefaultUncaughtExceptionHandler((thread, e) -> uncaught.add(e));
        RecordingListener listener = new RecordingListener();
        listener.onRender = frame -> {
            if (frame == 2) {
                throw new IllegalArgumentException("frame 2");
            }
        };
        int channel = TestSupport.channel();
        TestSupport.Output output;
        try (FrameChannel frameChannel = new FrameChannel(listener)) {
            frameChannel.init(channel);
            output = produce(channel, streamSteps(8, 8, 3));
        } finally {
            Thread.setDefaultUncaughtExceptionHandler(previous);
        }
        assertEquals(List.of("start ack", "render ack", "render ack", "render ack", "stop ack"), acks(output));
        assertEquals(5, listener.events.size(), listener.events.toString());
        assertEquals(1, uncaught.size(), uncaught.toString());
        assertEquals("frame 2", uncaught.get(0).getMessage());
    }

    @Test
    void aSecondChannelObjectOnATakenChannelFailsAndLeavesTheFirstAlone() throws Exception {
        RecordingListener first = new RecordingListener();
        RecordingListener second = new RecordingListener();
        int channel = TestSupport.channel();
        try (FrameChannel owner = new FrameChannel(first)) {
            owner.init(channel);
            FrameChannel intruder = new FrameChannel(second);
            FramecasterException e = assertThrows(FramecasterException.class, () -> intruder.init(channel));
            assertEquals("createSharedMemorySegment", e.getMessage());
            assertEquals("failed (error_code=183)", e.getDetail());
            // close releases what the failed init left, once, without touching the owner's objects.
            intruder.close();
            intruder.close();
            assertThrows(IllegalStateException.class, () -> intruder.init(channel));

            TestSupport.Output output = produce(channel, streamSteps(8, 4, 2));
            assertEquals(List.of("start ack", "render ack", "render ack", "stop ack"), acks(output));
            assertEquals("render crc=" + crcOf(output, 2), first.events.get(2));
            assertTrue(second.events.isEmpty(), second.events.toString());
        }
        assertFalse(TestSupport.channelObjectsExist(channel), "the channel's objects outlived both objects");
    }

    @Test
    void aChannelObjectIsInitialisedOnceAndClosedOnce() throws Exception {
        RecordingListener listener = new RecordingListener();
        int channel = TestSupport.channel();
        int otherChannel = TestSupport.channel();
        FrameChannel frameChannel = new FrameChannel(listener);
        frameChannel.init(channel);
        assertThrows(IllegalStateException.class, () -> frameChannel.init(otherChannel));
        assertFalse(TestSupport.channelObjectsExist(otherChannel), "a refused init opened its channel");
        // The refused init left the channel working.
        TestSupport.Output output = produce(channel, streamSteps(4, 4, 1));
        assertEquals(List.of("start ack", "render ack", "stop ack"), acks(output));

        frameChannel.unInit();
        assertFalse(TestSupport.channelObjectsExist(channel), "unInit left the channel's objects");
        FramecasterException e = assertThrows(FramecasterException.class, frameChannel::unInit);
        assertEquals("Can't get the Framecaster structure attached to this object", e.getMessage());
        assertEquals("framecaster==NULL (error_code=0)", e.getDetail());
        assertDoesNotThrow(frameChannel::close);
        assertThrows(IllegalStateException.class, () -> frameChannel.init(channel));

        // close on an object that never had init does nothing, and rules init out after it.
        FrameChannel unused = new FrameChannel(listener);
        unused.close();
        assertThrows(IllegalStateException.class, () -> unused.init(channel));
        assertFalse(TestSupport.channelObjectsExist(channel));
    }

    @Test
    void closeFromInsideACallbackIsRefusedAndTheCommandStillAcknowledged() throws Exception {
        List<Throwable> refusals = Collections.synchronizedList(new ArrayList<>());
        RecordingListener listener = new RecordingListener();
        int channel = TestSupport.channel();
        try (FrameChannel frameChannel = new FrameChannel(listener)) {
            listener.onRender = frame -> refusals.add(assertThrows(IllegalStateException.class, frameChannel::close));
            frameChannel.init(channel);
            TestSupport.Output output = produce(channel, streamSteps(4, 4, 2));
            assertEquals(List.of("start ack", "render ack", "render ack", "stop ack"), acks(output));
        }
        assertEquals(2, refusals.size());
    }

    /** Loads FrameChannel in a JVM of its own and prints what happened. */
    public static final class LoadProbe {
        public static void main(String[] args) {
            try {
                new FrameChannel(new RecordingListener()).close();
                System.out.println("loaded");
            } catch (UnsatisfiedLinkError e) {
                System.out.println("UnsatisfiedLinkError: " + e.getMessage());
            }
        }
    }

    @Test
    void theLibraryIsLoadedFromThePropertyOrTheLibraryPath() throws Exception {
        String library = System.getProperty("framecaster.channel.library.file");
        String javaCommand = Path.of(System.getProperty("java.home"), "bin", "java").toString();
        String[][] cases = {
            // property, library path, what the probe prints
            {library, "/nonexistent", "loaded"},
            {null, Path.of(library).getParent().toString(), "loaded"},
            {"/nonexistent/libFramecasterChannel.so", "/nonexistent", "UnsatisfiedLinkError"},
            {null, "/nonexistent", "UnsatisfiedLinkError"},
        };
        for (String[] c : cases) {
            List<String> command = new ArrayList<>(List.of(javaCommand, "-Xcheck:jni", "-Djava.library.path=" + c[1]));
            if (c[0] != null) {
                command.add("-Dframecaster.channel.library=" + c[0]);
            }
            command.addAll(List.of("-cp", TestSupport.classPath(), LoadProbe.class.getName()));
            TestSupport.Output output = new TestSupport.Child(command).finish(60);
            String description = String.join(" ", command) + "\n" + output;
            assertEquals(0, output.exitCode, description);
            assertTrue(output.stdout.startsWith(c[2]), description);
            if (c[2].equals("UnsatisfiedLinkError")) {
                assertTrue(output.stdout.contains("-Dframecaster.channel.library=PATH"), description);
            }
            TestSupport.assertNoJniComplaints(output);
        }
    }
}
