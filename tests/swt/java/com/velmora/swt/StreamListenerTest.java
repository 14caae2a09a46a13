package com.velmora.swt;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;

import org.eclipse.swt.graphics.Point;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/** What the widget tells its application: starts with their size, stops, and its version. */
@ExtendWith(SwtSupport.Windows.class)
class StreamListenerTest {
    private static void stream(int channel, String... options) throws Exception {
        TestSupport.Child child = TestSupport.startProducer(channel, options);
        TestSupport.Output output = SwtSupport.finish(child, 60);
        assertEquals(0, output.exitCode, output.toString());
    }

    /**
     * Each start is told on the UI thread with its size, a new size included, and each stop;
     * a stream the widget ignores (3 bytes a pixel) is told neither way, and the size stays
     * that of the newest stream shown.
     */
    @Test
    void startsAndStopsAreToldWithTheirSize() throws Exception {
        Framecaster view = SwtSupport.openView(64, 48);
        List<String> told = new ArrayList<>();
        Thread ui = Thread.currentThread();
        view.addStreamListener(new StreamListener() {
            @Override
            public void streamStarted(int width, int height) {
                told.add((Thread.currentThread() == ui ? "" : "off the UI thread: ") + "start " + width + "x" + height);
            }

            @Override
            public void streamStopped() {
                told.add((Thread.currentThread() == ui ? "" : "off the UI thread: ") + "stop");
            }
        });
        int channel = TestSupport.channel();
        view.init(channel);
        assertNull(view.getFrameSize());

        stream(channel, "image", "12288", "start", "64", "48", "4", "render", "stop");
        stream(channel, "image", "2048", "start", "32", "16", "4", "render", "stop");
        stream(channel, "image", "2560", "start", "32", "16", "5", "render", "stop");
        List<String> expected = List.of("start 64x48", "stop", "start 32x16", "stop");
        SwtSupport.pumpUntil(() -> told.size() >= expected.size(), 10_000);
        SwtSupport.drain();
        assertEquals(expected, told);
        assertEquals(new Point(32, 16), view.getFrameSize());
    }

    /** The version the jar reports is the project's, as framecast reports it. */
    @Test
    void theVersionIsTheProjects() throws Exception {
        TestSupport.Output output = new TestSupport.Child(
                List.of(System.getProperty("framecaster.framecast"), "--version")).finish(30);
        assertEquals("framecast " + Framecaster.getVersion() + "\n", output.stdout, output.toString());
        assertTrue(Framecaster.getVersion().matches("\\d+\\.\\d+\\.\\d+"), Framecaster.getVersion());
    }
}
