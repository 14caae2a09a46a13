package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

class FrameTest {
    /** Runs the producer against a fresh view in this JVM; gives the view's callbacks. */
    private static List<String> stream(RecordingView view, List<String> expectedProducerLines, String... steps)
            throws Exception {
        int channel = TestSupport.channel();
        view.init(channel);
        try {
            TestSupport.Output output = TestSupport.produce(channel, steps);
            List<String> acks = new ArrayList<>(output.lines());
            acks.removeIf(l -> l.startsWith("fill") || l.startsWith("exists"));
            assertEquals(expectedProducerLines, acks, output.toString());
            lastProducerOutput = output;
            return view.events();
        } finally {
            view.unInit();
        }
    }

    private static TestSupport.Output lastProducerOutput;

    /** The checksum the producer printed for frame {@code frame}. */
    private static String crcOf(int frame) {
        String prefix = "fill " + frame + " crc=";
        return lastProducerOutput.lines().stream().filter(l -> l.startsWith(prefix)).findFirst()
                .map(l -> l.substring(prefix.length())).orElseThrow();
    }

    @Test
    void startHandsTheViewItsArgumentsAndTheProducersBytes() throws Exception {
        List<String> events = stream(new RecordingView(), List.of("start ack", "render ack", "stop ack"),
                "image", "24", "fill", "1", "start", "2", "3", "4", "render", "stop");
        assertEquals(List.of("start 2 3 4 capacity=24 direct=true crc=" + crcOf(1), "render crc=" + crcOf(1), "stop"),
                events);
    }

    @Test
    void everyFrameTheViewSeesIsTheOneTheProducerWrote() throws Exception {
        List<String> steps = new ArrayList<>(List.of("image", "1000", "fill", "0", "start", "10", "25", "4"));
        List<String> acks = new ArrayList<>(List.of("start ack"));
        for (int frame = 1; frame <= 50; frame++) {
            steps.addAll(List.of("fill", Integer.toString(frame), "render"));
            acks.add("render ack");
        }
        steps.add("stop");
        acks.add("stop ack");
        List<String> events = stream(new RecordingView(), acks, steps.toArray(new String[0]));
        for (int frame = 1; frame <= 50; frame++) {
            assertEquals("render crc=" + crcOf(frame), events.get(frame));
        }
    }

    @Test
    void stopStillReadsTheLastFrame() throws Exception {
        RecordingView view = new RecordingView();
        view.stopReadsFrame = true;
        List<String> events = stream(view, List.of("start ack", "render ack", "stop ack"), "image", "4096", "fill",
                "1", "start", "16", "16", "16", "fill", "2", "render", "stop");
        assertEquals("stop crc=" + crcOf(2), events.get(events.size() - 1), events.toString());
    }

    @Test
    void aByteCountOfZeroGivesAnEmptyBuffer() throws Exception {
        // One argument 0, and a product that wraps to 0 in 32 bits.
        for (String[] args : new String[][] {{"0", "5", "5"}, {"65536", "65536", "1"}}) {
            List<String> events = stream(new RecordingView(), List.of("start ack", "stop ack"), "image", "100", "fill",
                    "1", "start", args[0], args[1], args[2], "stop");
            assertEquals(List.of("start " + String.join(" ", args) + " capacity=0 direct=true crc=0", "stop"), events);
        }
    }

    @Test
    void repeatedStartsReplaceTheBufferAndStopAloneReleasesNothing() throws Exception {
        List<String> events = stream(new RecordingView(),
                List.of("stop ack", "render ack", "start ack", "start ack", "render ack", "stop ack"),
                "stop", "render", "image", "24", "fill", "1", "start", "2", "3", "4", "fill", "2", "start", "4", "3",
                "1", "render", "stop");
        assertEquals(List.of("stop", "render", "start 2 3 4 capacity=24 direct=true crc=" + crcOf(1),
                "start 4 3 1 capacity=12 direct=true crc=" + crcOfPrefix(2, 12), "render crc=" + crcOfPrefix(2, 12),
                "stop"), events);
    }

    /** The checksum of the first {@code size} bytes of frame {@code frame}, as the producer fills it. */
    private static String crcOfPrefix(int frame, int size) {
        byte[] bytes = new byte[size];
        for (int i = 0; i < size; i++) {
            bytes[i] = (byte) (i * 131 + frame * 7 + (i >> 8));
        }
        java.util.zip.CRC32 crc = new java.util.zip.CRC32();
        crc.update(bytes);
        return Long.toString(crc.getValue());
    }

    @Test
    void aStopThatThrowsStillReleasesTheFrameAndIsAcknowledged() throws Exception {
        RecordingView view = new RecordingView();
        view.stopThrows = true;
        int channel = TestSupport.channel();
        String image = TestSupport.shm(TestSupport.IMAGE_SEGMENT + channel).toString();
        view.init(channel);
        try {
            // Once the producer drops its handle, the name lives only as long as the view's.
            TestSupport.Output output = TestSupport.produce(channel, "image", "24", "fill", "1", "start", "2", "3",
                    "4", "stop", "drop-image", "exists", image);
            assertEquals(List.of("fill 1 crc=" + output.lines().get(0).substring(11), "start ack", "stop ack",
                    "exists " + image + " no"), output.lines());
            assertEquals("stop", view.events().get(1));
        } finally {
            view.unInit();
        }
    }

    @Test
    void eachCommandIsAcknowledgedOnlyAfterTheJavaMethodReturned() throws Exception {
        RecordingView view = new RecordingView();
        Path markers = Files.createTempDirectory("framecaster-markers");
        view.markerDir = markers;
        view.renderSleepMs = 200;
        String done = markers.resolve("render-1-done").toString();
        stream(view, List.of("render ack"), "render", "exists", done);
        assertTrue(lastProducerOutput.stdout.contains("exists " + done + " yes"), lastProducerOutput.toString());
    }

    @Test
    void unInitDuringABlockedRenderReturnsAndTheWorkerReleasesTheRecordLater() throws Exception {
        RecordingView view = new RecordingView();
        view.renderSleepMs = 3000;
        int channel = TestSupport.channel();
        view.init(channel);
        TestSupport.Child producer = TestSupport.startProducer(channel, "timeout", "10000", "render", "timeout", "1000",
                "render", "render");
        view.awaitEvents(1, 30);

        long began = System.nanoTime();
        view.unInit();
        long tookMs = (System.nanoTime() - began) / 1_000_000;
        assertTrue(tookMs > 500 && tookMs < 2900, "unInit took " + tookMs + " ms");
        int eventsAtReturn = view.events().size();

        TestSupport.Output output = producer.finish(60);
        // The blocked render is acknowledged, with quit put back in the block where its done mark
        // would be; what the producer sends afterwards is not carried out.
        assertEquals(List.of("render unmarked", "render timeout", "render timeout"), output.lines(), output.toString());
        assertEquals(List.of("render", "render returned"), view.events());
        assertTrue(eventsAtReturn <= 2);

        // The worker released the channel when it ended.
        assertFalse(TestSupport.channelObjectsExist(channel));
    }

    @Test
    void failedStartsWriteTheirLinesAndNoCallbackSeesADeadBuffer() throws Exception {
        int channel = TestSupport.channel();
        String image = TestSupport.IMAGE_SEGMENT + channel;
        TestSupport.Child jvm = TestSupport.startJvm(TestSupport.classPath(), "com.velmora.swt.ViewHost", "serve",
                Integer.toString(channel));
        jvm.awaitStdout("ready", 60);
        TestSupport.Output producer = TestSupport.produce(channel,
                "start", "2", "3", "4",          // no segment yet
                "image", "24", "fill", "1",
                "start", "-1", "1", "1",         // asks for 4 GiB less one byte
                "start", "2", "3", "4", "render",
                "drop-image", "start", "2", "3", "4", "render", "stop", // the previous frame is gone
                "render");
        jvm.send("go");
        TestSupport.Output view = jvm.finish(60);
        TestSupport.assertNoJniComplaints(view);

        assertEquals(List.of("start ack", "fill 1 crc=" + producer.lines().get(1).substring(11), "start ack",
                "start ack", "render ack", "start ack", "render ack", "stop ack", "render ack"), producer.lines(),
                producer.toString());
        assertTrue(view.stderr.contains("OpenFileMapping (" + image
                + ") failed with error 2 the swt listener probably doesn't exist\n"), view.toString());
        assertTrue(view.stderr.contains("Could not map the shared image data file (error 5) for " + image + "\n"),
                view.toString());
        assertTrue(view.stderr.contains("Framecaster: the frame memory of the previous start is gone; renders are"
                + " skipped until a start succeeds or a stop reaches Java\n"), view.toString());
        String crc = producer.lines().get(1).substring(11);
        List<String> events = view.lines().stream().filter(l -> l.startsWith("event: ")).map(l -> l.substring(7))
                .collect(java.util.stream.Collectors.toList());
        assertEquals(List.of("start 2 3 4 capacity=24 direct=true crc=" + crc, "render crc=" + crc, "stop", "render"),
                events);
    }
}
