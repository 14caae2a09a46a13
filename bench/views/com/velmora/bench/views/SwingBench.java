package com.velmora.bench.views;

import java.awt.AWTEvent;
import java.awt.BorderLayout;
import java.awt.Dimension;
import java.awt.EventQueue;
import java.awt.Graphics;
import java.awt.Graphics2D;
import java.awt.GraphicsEnvironment;
import java.awt.Toolkit;
import java.awt.geom.AffineTransform;
import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.awt.image.DirectColorModel;
import java.awt.image.Raster;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.ByteBuffer;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.LongSupplier;

import javax.swing.JComponent;
import javax.swing.JFrame;
import javax.swing.JPanel;
import javax.swing.SwingUtilities;

import com.velmora.framecaster.swing.FramecasterPanel;

/**
 * How the Swing panel keeps up with framecast at 1:1, against a floor: a component that
 * paints a prepared image of the frame's size, asked to repaint at the same rate, with no
 * channel.
 *
 * <pre>
 *   SwingBench FRAME_W FRAME_H FPS WARMUP_SECONDS SECONDS NAME view|floor [FORMAT]
 * </pre>
 * It counts the frames received and painted, the event thread's processor time per painted
 * frame (less the round trips below) and the latency from the panel's render (the floor's
 * tick) to the end of the event that painted the frame, after one round trip to the X
 * server (Toolkit.sync). With a FORMAT (framecast's --format) the frames come in that
 * format, and the line also gives the bytes of the panel's frame buffer and its worker's
 * time in render per frame. Prints one BENCH line.
 */
public final class SwingBench {
    private static final DirectColorModel RGB = new DirectColorModel(24, 0xff0000, 0xff00, 0xff);

    private SwingBench() {
    }

    /** The panel, noting when each frame reached it. */
    private static final class TimedPanel extends FramecasterPanel {
        private static final long serialVersionUID = 1L;
        final transient Stats stats;

        TimedPanel(Stats stats) {
            this.stats = stats;
        }

        @Override
        protected void start(int width, int height, int bytesPerPixel, ByteBuffer frame) {
            stats.copies.started(frame.capacity());
            super.start(width, height, bytesPerPixel, frame);
        }

        @Override
        protected void render() {
            stats.rendered(getFramesReceived() + 1);
            stats.copies.time(super::render);
        }
    }

    /** The floor: a prepared image of the frame's size painted 1:1 in device pixels at each tick. */
    private static final class Floor extends JComponent {
        private static final long serialVersionUID = 1L;
        private final transient BufferedImage image;
        private final AtomicBoolean pending = new AtomicBoolean();
        volatile long ticks;
        volatile long painted;
        volatile long shown;

        Floor(int width, int height) {
            int[] pixels = new int[width * height];
            for (int i = 0; i < pixels.length; i++) {
                pixels[i] = i;
            }
            DataBufferInt data = new DataBufferInt(pixels, pixels.length);
            image = new BufferedImage(RGB, Raster.createPackedRaster(data, width, height, width, RGB.getMasks(), null),
                    false, null);
            setOpaque(true);
        }

        void tick(Stats stats) {
            long number = ticks + 1;
            stats.rendered(number);
            ticks = number;
            if (pending.compareAndSet(false, true)) {
                repaint();
            }
        }

        @Override
        protected void paintComponent(Graphics graphics) {
            Graphics2D g = (Graphics2D) graphics.create();
            AffineTransform user = g.getTransform();
            g.setTransform(AffineTransform.getTranslateInstance(Math.round(user.getTranslateX()),
                    Math.round(user.getTranslateY())));
            pending.set(false);
            long number = ticks;
            g.drawImage(image, 0, 0, null);
            g.dispose();
            if (number != shown) {
                painted++;
                shown = number;
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int width = Integer.parseInt(args[0]);
        int height = Integer.parseInt(args[1]);
        double fps = Double.parseDouble(args[2]);
        double warmup = Double.parseDouble(args[3]);
        double seconds = Double.parseDouble(args[4]);
        String name = args[5];
        boolean floor = args[6].equals("floor");
        String format = args.length > 7 ? args[7] : null;
        double scale = GraphicsEnvironment.getLocalGraphicsEnvironment().getDefaultScreenDevice()
                .getDefaultConfiguration().getDefaultTransform().getScaleX();

        Stats stats = new Stats();
        TimedPanel panel = floor ? null : new TimedPanel(stats);
        Floor floorView = floor ? new Floor(width, height) : null;
        JComponent shownComponent = floor ? floorView : panel;
        LongSupplier shown = floor ? () -> floorView.shown : panel::getFrameShown;
        LongSupplier painted = floor ? () -> floorView.painted : panel::getFramesPainted;
        LongSupplier received = floor ? () -> floorView.ticks : panel::getFramesReceived;

        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        long[] syncCpu = {0};
        long[] eventThread = {0};
        SwingUtilities.invokeAndWait(() -> {
            eventThread[0] = Thread.currentThread().getId();
            // After each event, the frame it painted is timed once the X server has taken it.
            Toolkit.getDefaultToolkit().getSystemEventQueue().push(new EventQueue() {
                @Override
                protected void dispatchEvent(AWTEvent event) {
                    super.dispatchEvent(event);
                    long now = shown.getAsLong();
                    if (stats.changed(now)) {
                        long c0 = threads.getCurrentThreadCpuTime();
                        Toolkit.getDefaultToolkit().sync();
                        stats.shown(now);
                        syncCpu[0] += threads.getCurrentThreadCpuTime() - c0;
                    }
                }
            });
            JFrame window = new JFrame("SwingBench");
            window.setUndecorated(true);
            JPanel content = new JPanel(new BorderLayout());
            content.add(shownComponent);
            content.setPreferredSize(new Dimension((int) Math.round(width / scale), (int) Math.round(height / scale)));
            window.setContentPane(content);
            window.pack();
            window.setLocation(0, 0);
            window.setVisible(true);
        });

        Process producer = null;
        ScheduledExecutorService ticker = null;
        if (floor) {
            ticker = Executors.newSingleThreadScheduledExecutor();
            ticker.scheduleAtFixedRate(() -> floorView.tick(stats), 0, Math.round(1e9 / fps), TimeUnit.NANOSECONDS);
        } else {
            int channel = Stats.channel();
            panel.init(channel);
            producer = Stats.framecast(channel, width, height, fps, warmup + seconds + 1, format);
        }
        Thread.sleep(Math.round(warmup * 1000));
        long received0 = received.getAsLong();
        long painted0 = painted.getAsLong();
        long cpu0 = threads.getThreadCpuTime(eventThread[0]);
        long sync0 = syncCpu[0];
        long t0 = System.nanoTime();
        stats.measuring = true;
        stats.copies.measuring(true);
        Thread.sleep(Math.round(seconds * 1000));
        stats.copies.measuring(false);
        stats.measuring = false;
        double elapsed = (System.nanoTime() - t0) / 1e9;
        long cpu = threads.getThreadCpuTime(eventThread[0]) - cpu0 - (syncCpu[0] - sync0);
        long receivedFrames = received.getAsLong() - received0;
        long paintedFrames = painted.getAsLong() - painted0;
        if (ticker != null) {
            ticker.shutdownNow();
        }
        if (producer != null) {
            producer.waitFor(30, TimeUnit.SECONDS);
        }
        if (receivedFrames == 0) {
            throw new IllegalStateException("no frame came");
        }
        System.out.println(Stats.line(name, floor ? "floor" : "view", width, height, fps, elapsed, receivedFrames,
                paintedFrames, cpu / 1e6, stats, format));
        System.exit(0);
    }
}
