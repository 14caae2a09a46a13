package com.velmora.bench;

import java.io.IOException;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.atomic.AtomicReference;

/**
 * The benchmarks that need a JVM, run in the order given:
 *
 * <pre>
 *   BenchMain [--smoke] TASK...
 *     env       the JVM's version
 *     jni       floor of the JNI work per command (attach, lookups, empty call, detach)
 *     library   round trip of the producer SDK against the library, empty render
 *     library_sleeping  the same with the SDK built to sleep at once on each acknowledgement
 *     breakdown the same with the producer's clock in the frame: how long a command takes
 *               to reach the view's render
 *     breakdown_sleeping  the same with the sleeping SDK
 *     sweep     frame sizes over the library and over a Unix domain socket
 *     formats   each pixel format at 1920x1080 and 3840x2160 over the library
 *     idle      processor time of views that have no producer
 *     scale     memory and threads for 1, 64 and 256 views; 64 views streaming at once
 * </pre>
 * System properties: framecaster.library, bench.jni, bench.producer and
 * bench.producerSleeping name the library, the JNI floor's library, the bench_producer
 * program and its build with the sleeping SDK.
 */
public final class BenchMain {
    /** Width, height and bytes per pixel of each frame size of the sweep. */
    private static final int[][] FRAMES = {
        {16, 1, 4}, {1024, 1, 4}, {16384, 1, 4}, {262144, 1, 4}, {640, 480, 4}, {1920, 1080, 4}, {3840, 2160, 4},
    };
    /** The pixel formats by their bytes per pixel, as framecast names them, and the sizes they are sent at. */
    private static final String[] FORMATS = {null, "gray", "gray16", "bgr", "bgrx"};
    private static final int[][] FORMAT_SIZES = {{1920, 1080}, {3840, 2160}};
    private static final int[] SCALE_VIEWS = {1, 64, 256};
    private static final int STREAMING_VIEWS = 64;
    private static final double STREAM_RATE_HZ = 200;

    private final boolean smoke;
    private final int channelBase;
    private int nextChannel;

    private BenchMain(boolean smoke) {
        this.smoke = smoke;
        // Negative channels, apart from the tests' positive ones, and apart per process.
        this.channelBase = -1 - (int) (ProcessHandle.current().pid() % 2_000_000) * 1024;
    }

    public static void main(String[] args) throws Exception {
        boolean smoke = args.length > 0 && args[0].equals("--smoke");
        BenchMain bench = new BenchMain(smoke);
        for (int i = smoke ? 1 : 0; i < args.length; i++) {
            bench.run(args[i]);
        }
    }

    private void run(String task) throws Exception {
        switch (task) {
        case "env":
            env();
            break;
        case "jni":
            jniFloor();
            break;
        case "library":
            library(System.getProperty("bench.producer"), "");
            break;
        case "library_sleeping":
            library(System.getProperty("bench.producerSleeping"), ".sleeping");
            break;
        case "breakdown":
            breakdown(System.getProperty("bench.producer"), "");
            break;
        case "breakdown_sleeping":
            breakdown(System.getProperty("bench.producerSleeping"), ".sleeping");
            break;
        case "sweep":
            sweep();
            break;
        case "formats":
            formats();
            break;
        case "idle":
            idle();
            break;
        case "scale":
            scale();
            break;
        default:
            throw new IllegalArgumentException("unknown task " + task);
        }
    }

    /** A channel that this run has not used yet. */
    private int channel() {
        if (nextChannel == 1024) {
            throw new IllegalStateException("out of channels");
        }
        return channelBase - nextChannel++;
    }

    private void env() {
        new Record("env.java")
            .addText("version", System.getProperty("java.version"))
            .addText("vm", System.getProperty("java.vm.name") + " " + System.getProperty("java.vm.version"))
            .add("processors", Runtime.getRuntime().availableProcessors())
            .print();
    }

    private void jniFloor() throws IOException {
        BenchView view = new BenchView(false);
        int iterations = smoke ? 2000 : 100_000;
        int warmup = smoke ? 200 : 5000;
        List<Long> serviceThreads = Proc.threadsNamed("Service Thread");
        long wakeups0 = Proc.voluntarySwitches(serviceThreads);
        long[] steps = JniFloor.run(view, warmup, iterations);
        long[] total = new long[iterations];
        for (int s = 0; s < JniFloor.STEPS.length; s++) {
            long[] step = Arrays.copyOfRange(steps, s * iterations, (s + 1) * iterations);
            for (int i = 0; i < iterations; i++) {
                total[i] += step[i];
            }
            new Record("jni.step").addText("step", JniFloor.STEPS[s]).addLatencies(step).print();
        }
        new Record("jni.floor").addLatencies(total).print();
        long wakeups = Proc.voluntarySwitches(serviceThreads) - wakeups0;
        new Record("jni.jvm")
            .add("service_thread_wakeups_per_iteration", wakeups / (double) (iterations + warmup))
            .print();
    }

    /**
     * Besides the producer's figures: the worker thread's processor time per command, how
     * often it went to sleep, and how often the JVM's Service Thread woke and young
     * collections ran meanwhile. {@code program} is a build of bench_producer; its results
     * carry {@code suffix}.
     */
    private void library(String program, String suffix) throws Exception {
        String ownName = Proc.threadName(Proc.currentThread());
        List<Long> serviceThreads = Proc.threadsNamed("Service Thread");
        BenchView view = new BenchView(false);
        Set<Long> before = Proc.threads();
        view.init(channel());
        Producer producer;
        long workerCpu;
        long serviceWakeups;
        long collections;
        long workerSleeps;
        try {
            long worker = newThread(before, ownName);
            long cpu0 = Proc.threadCpu(worker)[0];
            long sleeps0 = Proc.voluntarySwitches(List.of(worker));
            long wakeups0 = Proc.voluntarySwitches(serviceThreads);
            long collections0 = collections();
            producer = Producer.startProgram(program, "library", "channel=" + lastChannel(), "width=1024", "height=1",
                "depth=4", "warmup=" + (smoke ? 200 : 2000), "iterations=" + (smoke ? 2000 : 30_000), "seconds=10",
                "name=library.rtt" + suffix).finish();
            workerCpu = Proc.threadCpu(worker)[0] - cpu0;
            workerSleeps = Proc.voluntarySwitches(List.of(worker)) - sleeps0;
            serviceWakeups = Proc.voluntarySwitches(serviceThreads) - wakeups0;
            collections = collections() - collections0;
        } finally {
            view.unInit();
        }
        view.verify(producer.checksum());
        double commands = producer.commands();
        new Record("library.jvm" + suffix)
            .add("worker_cpu_us_per_command", workerCpu / 1e3 / commands)
            .add("worker_sleeps_per_command", workerSleeps / commands)
            .add("service_thread_wakeups_per_command", serviceWakeups / commands)
            .add("young_collections_per_1000_commands", collections * 1000 / commands)
            .print();
    }

    private static long collections() {
        long total = 0;
        for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) {
            total += Math.max(0, gc.getCollectionCount());
        }
        return total;
    }

    /**
     * Also samples, every 2 ms, the processors that the worker thread and the producer last
     * ran on, to tell how often the kernel had them share one.
     */
    private void breakdown(String program, String suffix) throws Exception {
        int iterations = smoke ? 500 : 20_000;
        String ownName = Proc.threadName(Proc.currentThread());
        StampView view = new StampView(iterations + 5000);
        Set<Long> before = Proc.threads();
        view.init(channel());
        Producer producer;
        long[] placement = new long[2];
        try {
            long worker = newThread(before, ownName);
            long self = ProcessHandle.current().pid();
            producer = Producer.startProgram(program, "library", "channel=" + lastChannel(), "width=1024", "height=1",
                "depth=4", "warmup=2000", "iterations=" + iterations, "seconds=10", "stamp=1",
                "name=library.breakdown" + suffix);
            long producerPid = producer.pid();
            Thread sampler = new Thread(() -> {
                try {
                    while (!Thread.currentThread().isInterrupted()) {
                        int mine = Proc.lastProcessor(self, worker);
                        int theirs = Proc.lastProcessor(producerPid, producerPid);
                        placement[0]++;
                        placement[1] += mine == theirs ? 1 : 0;
                        Thread.sleep(2);
                    }
                } catch (IOException | InterruptedException ended) {
                    // The producer has gone, or the run is over.
                }
            }, "placement-sampler");
            sampler.start();
            try {
                producer.finish();
            } finally {
                sampler.interrupt();
                sampler.join();
            }
        } finally {
            view.unInit();
        }
        long[] delays = view.delays(producer.count());
        if (delays.length == 0) {
            throw new IllegalStateException("the view saw no render");
        }
        new Record("library.to_render" + suffix).addLatencies(delays).print();
        new Record("library.placement" + suffix).add("samples", placement[0])
            .add("same_cpu_share", placement[0] == 0 ? 0 : placement[1] / (double) placement[0]).print();
    }

    private int lastChannel() {
        return channelBase - nextChannel + 1;
    }

    private String[] cell(int[] frame, String name) {
        return new String[] {
            "width=" + frame[0], "height=" + frame[1], "depth=" + frame[2],
            "warmup=" + (smoke ? 2 : 200), "iterations=" + (smoke ? 5 : 20_000),
            "seconds=" + (smoke ? 0.01 : 0.5), "name=" + name,
        };
    }

    private void sweep() throws Exception {
        Checksum.warmUp();
        for (int[] frame : FRAMES) {
            sweepLibrary(frame, false);
            sweepLibrary(frame, true);
            sweepSocket(frame, false);
            sweepSocket(frame, true);
        }
    }

    /**
     * Each format's frames through the library, the view touching no byte and then reading
     * each once; named format.transport and format.e2e, with the format's name.
     */
    private void formats() throws Exception {
        Checksum.warmUp();
        for (int[] size : FORMAT_SIZES) {
            for (int depth = 1; depth < FORMATS.length; depth++) {
                for (boolean readFrame : new boolean[] {false, true}) {
                    BenchView view = new BenchView(readFrame);
                    view.init(channel());
                    Producer producer;
                    try {
                        int[] frame = {size[0], size[1], depth};
                        List<String> args = new ArrayList<>(
                            List.of(cell(frame, readFrame ? "format.e2e" : "format.transport")));
                        args.add("channel=" + lastChannel());
                        args.add("format=" + FORMATS[depth]);
                        producer = Producer.start("library", args.toArray(new String[0])).finish();
                    } finally {
                        view.unInit();
                    }
                    view.verify(producer.checksum());
                }
            }
        }
    }

    private void sweepLibrary(int[] frame, boolean readFrame) throws Exception {
        BenchView view = new BenchView(readFrame);
        view.init(channel());
        Producer producer;
        try {
            String name = readFrame ? "sweep.library.e2e" : "sweep.library.transport";
            List<String> args = new ArrayList<>(List.of(cell(frame, name)));
            args.add("channel=" + lastChannel());
            if (readFrame) {
                args.add("readpass=1");
            }
            producer = Producer.start("library", args.toArray(new String[0])).finish();
        } finally {
            view.unInit();
        }
        view.verify(producer.checksum());
    }

    private void sweepSocket(int[] frame, boolean readFrame) throws Exception {
        int bytes = frame[0] * frame[1] * frame[2];
        String file = "fcbench-" + ProcessHandle.current().pid() + ".sock";
        Path path = Path.of(System.getProperty("java.io.tmpdir"), file);
        Files.deleteIfExists(path);
        try (ServerSocketChannel server = ServerSocketChannel.open(StandardProtocolFamily.UNIX)) {
            server.bind(UnixDomainSocketAddress.of(path));
            String name = readFrame ? "sweep.socket.e2e" : "sweep.socket.transport";
            List<String> args = new ArrayList<>(List.of(cell(frame, name)));
            args.add("path=" + path);
            Producer producer = Producer.start("socket", args.toArray(new String[0]));
            SocketReceiver receiver = new SocketReceiver(server, bytes, readFrame);
            Thread thread = new Thread(receiver, "socket-receiver");
            thread.start();
            try {
                producer.finish();
            } finally {
                producer.kill();
                server.close();
                thread.join();
            }
            receiver.verify(producer.checksum());
        } finally {
            Files.deleteIfExists(path);
        }
    }

    /** The Java end of the socket: reads each frame into a direct buffer and answers one byte. */
    private static final class SocketReceiver implements Runnable {
        private final ServerSocketChannel server;
        private final int bytes;
        private final boolean readFrame;
        private final AtomicReference<Throwable> failure = new AtomicReference<>();
        private long frames;
        private long checksum;
        private boolean checksumsAgree = true;

        SocketReceiver(ServerSocketChannel server, int bytes, boolean readFrame) {
            this.server = server;
            this.bytes = bytes;
            this.readFrame = readFrame;
        }

        @Override
        public void run() {
            try (SocketChannel channel = server.accept()) {
                ByteBuffer frame = ByteBuffer.allocateDirect(bytes);
                ByteBuffer ack = ByteBuffer.allocateDirect(1);
                while (receive(channel, frame)) {
                    frames++;
                    if (readFrame) {
                        long sum = Checksum.of(frame);
                        if (frames > 1 && sum != checksum) {
                            checksumsAgree = false;
                        }
                        checksum = sum;
                    }
                    ack.clear();
                    while (ack.hasRemaining()) {
                        channel.write(ack);
                    }
                }
            } catch (Throwable t) {
                failure.set(t);
            }
        }

        /** Fills the frame; false at the end of the stream between two frames. */
        private boolean receive(SocketChannel channel, ByteBuffer frame) throws IOException {
            frame.clear();
            while (frame.hasRemaining()) {
                if (channel.read(frame) < 0) {
                    if (frame.position() == 0) {
                        return false;
                    }
                    throw new IOException("the stream ended inside a frame");
                }
            }
            frame.flip();
            return true;
        }

        void verify(String producerChecksum) {
            if (failure.get() != null) {
                throw new IllegalStateException("the socket receiver failed", failure.get());
            }
            if (frames == 0) {
                throw new IllegalStateException("the socket receiver got no frame");
            }
            if (readFrame && (!checksumsAgree || checksum != Long.parseUnsignedLong(producerChecksum, 16))) {
                throw new IllegalStateException("the socket receiver read another frame than was sent");
            }
        }
    }

    /**
     * Each idle view's worker is found as the thread that its init added; its processor time
     * comes from /proc/self/task/TID/schedstat, in nanoseconds.
     */
    private void idle() throws Exception {
        int views = 3;
        long seconds = smoke ? 2 : 30;
        String ownName = Proc.threadName(Proc.currentThread());
        List<BenchView> idleViews = new ArrayList<>();
        List<Long> workers = new ArrayList<>();
        try {
            for (int i = 0; i < views; i++) {
                Set<Long> before = Proc.threads();
                BenchView view = new BenchView(false);
                view.init(channel());
                idleViews.add(view);
                workers.add(newThread(before, ownName));
            }
            long[][] start = new long[views][];
            for (int i = 0; i < views; i++) {
                start[i] = Proc.threadCpu(workers.get(i));
            }
            long processStart = Proc.processCpuNanos();
            long t0 = System.nanoTime();
            Thread.sleep(seconds * 1000);
            long elapsed = System.nanoTime() - t0;
            long processCpu = Proc.processCpuNanos() - processStart;
            for (int i = 0; i < views; i++) {
                long[] end = Proc.threadCpu(workers.get(i));
                double minutes = elapsed / 60e9;
                new Record("idle.view")
                    .add("view", i)
                    .add("seconds", elapsed / 1e9)
                    .add("cpu_ns", end[0] - start[i][0])
                    .add("ms_per_minute", (end[0] - start[i][0]) / 1e6 / minutes)
                    .add("runs", end[1] - start[i][1])
                    .add("jvm_ms_per_minute", processCpu / 1e6 / minutes)
                    .print();
            }
        } finally {
            for (BenchView view : idleViews) {
                view.unInit();
            }
        }
    }

    /** The one thread, named like this one, that has appeared since {@code before}. */
    private static long newThread(Set<Long> before, String name) throws Exception {
        for (int attempt = 0; attempt < 200; attempt++) {
            Set<Long> added = new HashSet<>();
            for (long tid : Proc.threads()) {
                if (!before.contains(tid) && Proc.threadName(tid).equals(name)) {
                    added.add(tid);
                }
            }
            if (added.size() == 1) {
                return added.iterator().next();
            }
            if (added.size() > 1) {
                throw new IllegalStateException("more than one new thread: " + added);
            }
            Thread.sleep(5);
        }
        throw new IllegalStateException("the view's worker thread did not appear");
    }

    private void scale() throws Exception {
        // Views opened and closed first load the library and the classes, and run the
        // measuring code, before the baseline is taken.
        for (int i = 0; i < 2; i++) {
            BenchView first = new BenchView(false);
            first.init(channel());
            first.unInit();
            Proc.status("VmRSS");
            Proc.status("Threads");
        }
        settle();
        long rss0 = Proc.status("VmRSS");
        long threads0 = Proc.status("Threads");
        new Record("scale.memory").add("views", 0).add("rss_kb", rss0).add("threads", threads0).print();

        List<BenchView> views = new ArrayList<>();
        List<Integer> channels = new ArrayList<>();
        try {
            for (int target : SCALE_VIEWS) {
                while (views.size() < target) {
                    BenchView view = new BenchView(false);
                    channels.add(channel());
                    view.init(channels.get(channels.size() - 1));
                    views.add(view);
                }
                settle();
                long rss = Proc.status("VmRSS");
                long threads = Proc.status("Threads");
                new Record("scale.memory").add("views", target).add("rss_kb", rss).add("threads", threads)
                    .add("kb_per_view", (rss - rss0) / (double) target)
                    .add("threads_per_view", (threads - threads0) / (double) target)
                    .print();
            }
            while (views.size() > STREAMING_VIEWS) {
                views.remove(views.size() - 1).unInit();
            }
            // Channels are consecutive from the first view's downwards: streams run upwards
            // from the lowest.
            int lowest = channels.get(STREAMING_VIEWS - 1);
            stream(lowest, STREAMING_VIEWS);
            stream(channels.get(0), 1);
            settle();
            long rss = Proc.status("VmRSS");
            new Record("scale.memory_after_streams").add("views", views.size()).add("rss_kb", rss)
                .add("threads", Proc.status("Threads"))
                .add("kb_per_view", (rss - rss0) / (double) views.size())
                .print();
            for (BenchView view : views) {
                view.verify(null);
            }
        } finally {
            for (BenchView view : views) {
                view.unInit();
            }
        }
    }

    /** Also tells how often, and for how long, the JVM collected garbage meanwhile. */
    private void stream(int lowestChannel, int count) throws Exception {
        long collections0 = collections();
        long gcMillis0 = collectionMillis();
        long t0 = System.nanoTime();
        Producer.start("streams", "channel=" + lowestChannel, "count=" + count, "width=1024", "height=1",
            "depth=4", "rate=" + STREAM_RATE_HZ, "seconds=" + (smoke ? 0.3 : 3), "name=scale.streams").finish();
        double seconds = (System.nanoTime() - t0) / 1e9;
        new Record("scale.streams_jvm").add("views", count)
            .add("collections_per_second", (collections() - collections0) / seconds)
            .add("gc_ms_per_second", (collectionMillis() - gcMillis0) / seconds)
            .print();
    }

    private static long collectionMillis() {
        long total = 0;
        for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) {
            total += Math.max(0, gc.getCollectionTime());
        }
        return total;
    }

    /** Lets new threads start and settle before memory is read. */
    private void settle() throws InterruptedException {
        Thread.sleep(smoke ? 100 : 300);
    }
}
