"""The report's text: docs/benchmarks.md from a run's figures and goals."""

import math
import statistics

from .figures import (FORMAT_CASES, FORMAT_VIEWS, FORMATS, FRAMES, GST_SINKS, GST_SIZES, HD,
                      JNI_STEPS, LIBRARY_VS_RAW_FLOOR, PAINTS, format_ratio,
                      PAINT_LOADED, PERCENTILES, PINNED_VS_SAME_CPU_FLOORS, SCALE_VIEWS, UHD,
                      VIEWS, VIEW_CASES, add, div, floor_ms, less, median, paint_key)
from .text import case_label, figure_us, number, ratio, spread, table, us, verdict


def processor_use(start, end):
    """Busy and stolen shares of all processors between two /proc/stat cpu lines."""
    if not start or not end:
        return None, None
    deltas = [b - a for a, b in zip(start, end)]
    total = sum(deltas[:8])
    if total <= 0:
        return None, None
    idle = deltas[3] + deltas[4]
    steal = deltas[7] if len(deltas) > 7 else 0
    return (total - idle - steal) / total, steal / total


def percentiles(figures, name, **match):
    """p50, p99, p99.9 and max of a figure, as cells."""
    return [figure_us(figures.get(name, q, **match)) for q in PERCENTILES]


def load_average(run, when):
    """The 1, 5 and 15 minute load averages of the run's start or end."""
    return " ".join(run.load[when]["loadavg"] or ["?"])


def render(run, figures, derived, goals):
    """The whole report, its sections in order."""
    out = []
    line = out.append
    write_header(line, run, figures, goals)
    write_machine(line, run, figures)
    write_method(line, figures, derived)
    write_floors(line, figures, derived)
    write_library(line, figures, derived)
    write_painting(line, derived)
    write_views(line, derived)
    write_formats(line, derived)
    write_sweep(line, derived)
    write_idle(line, derived)
    write_scale(line, figures, derived)
    write_gstreamer(line, figures)
    write_noise(line, run, figures)
    write_where_the_time_goes(line, run, figures, derived, goals)
    return "\n".join(out) + "\n"


def write_painting(line, derived):
    """The widget against the display floor, under load, and the profile of a frame."""
    paints, loaded, profiles = derived.paints, derived.loaded, derived.profiles
    line("### Painting: the SWT widget against the display floor")
    line("")
    rows = []
    for case, paint in paints.items():
        floor = floor_ms(paint)
        ui = median(paint["ui_cpu_ms_per_painted_frame"])
        latency = (f"{number(median(paint['latency_p50_ms']), 2)} / "
                   f"{number(median(paint['latency_p99_ms']), 2)} ms")
        glass = "not stamped"
        if "glass_latency_p50_ms" in paint:
            glass = (f"{number(median(paint['glass_latency_p50_ms']), 2)} / "
                     f"{number(median(paint['glass_latency_p99_ms']), 2)} ms "
                     f"({number(median(paint['stamps_unread']), 0)} unread)")
        rows.append((case_label(case),
                     f"{number(median(paint['floor']), 0)} ({number(floor, 2)} ms)",
                     number(median(paint["received_per_second"]), 1),
                     number(median(paint["painted_per_second"]), 1),
                     ratio(median(paint["worst_painted_ratio"])),
                     f"{number(ui, 2)} ms", ratio(div(ui, floor)), latency, glass,
                     number(median(paint["producer_fps_lowest"]), 1),
                     spread(paint["painted_per_second"])))
    line(table(["Stream and window", "display floor at the window's size a second (per frame)",
                "received a second (per widget)", "painted a second (per widget)",
                "painted / received (worst widget)", "UI thread per painted frame", "UI / floor",
                "latency p50 / p99", "glass latency p50 / p99", "producer fps (lowest)",
                "painted spread"], rows))
    line("")
    line("The UI thread's time is its processor time over the measured seconds divided by the "
         "frames painted in all widgets; the latency runs from the widget's `render` (a few "
         "microseconds after the producer's `fc_render`) to the end of the paint that first "
         "shows the frame, after a round trip to the X server (the pointer's position), which "
         "the server answers only once it has taken every request before it. Where a widget "
         "shows its frames at their own size, `framecast --stamp` writes each frame's send "
         "time into its first pixels and the benchmark reads them back from the X server on "
         "SWT's own connection (`bench/screen_pixels.cpp`): the *glass latency*, from "
         "`fc_render` to the pixels on the screen, with the frames whose stamp could not be "
         "read. A 4K frame shown at double size would need a 7680×4320 window, larger than the "
         "run's screen: not run.")
    line("")
    rows = []
    for case in derived.floor_latency:
        floor = derived.floor_latency[case]
        paint = paints[case]
        rows.append((case_label(case),
                     f"{number(div(median(floor['p50_us']), 1000), 2)} / "
                     f"{number(div(median(floor['p99_us']), 1000), 2)} ms",
                     f"{number(median(paint['latency_p50_ms']), 2)} / "
                     f"{number(median(paint['latency_p99_ms']), 2)} ms",
                     f"{number(median(paint['glass_latency_p50_ms']), 2)} / "
                     f"{number(median(paint['glass_latency_p99_ms']), 2)} ms"))
    line(table(["Stream", "display floor's latency p50 / p99",
                "widget, render to the X server p50 / p99",
                "widget, glass (fc_render to the screen) p50 / p99"], rows))
    line("")
    line("The display floor's latency is its own, frame by frame at the stream's rate: from the "
         "moment a frame is due to the end of the `XSync` after its copy into the shared image "
         "and its `XShmPutImage`.")
    line("")
    line(f"Every processor busy ({number(median(loaded['processors_loaded']), 0)} busy loops in "
         f"processes of their own, {case_label(PAINT_LOADED)}): received "
         f"{number(median(loaded['received_per_second']), 1)} and painted "
         f"{number(median(loaded['painted_per_second']), 1)} frames a second, the producer at "
         f"{number(median(loaded['producer_fps_lowest']), 2)} fps, latency p50 "
         f"{number(median(loaded['latency_p50_ms']), 2)} ms and p99 "
         f"{number(median(loaded['latency_p99_ms']), 2)} ms. Once the load ended the newest frame "
         f"was on the screen after {number(median(loaded['caught_up_ms']), 1)} ms, and the widget "
         f"then painted {number(median(loaded['painted_after_per_second']), 1)} of "
         f"{number(median(loaded['received_after_per_second']), 1)} frames a second.")
    line("")
    line("### Where a frame's milliseconds go")
    line("")
    line("`PaintProfile` (`bench/swt/`) times each step on its own, with SWT's cairo calls on "
         "this Xvfb, as means over its frames. *Before* is the widget as it was: the worker "
         "copied the frame out of the shared buffer into an array, the UI thread copied the "
         "array into the image's cairo surface and painted it with SWT's `drawImage`, scaled "
         "there too. *Then* the worker copied the frame straight into a cairo surface, frames "
         "shown smaller were shrunk on the pool's threads, and the UI thread painted one "
         "window-sized surface with a single cairo fill (operator SOURCE), which cairo uploads "
         "through MIT-SHM, when GTK's frame clock asked for the paint that `redraw` requested. "
         "*Now* the UI thread makes that fill as soon as the frame is ready, from a GC of the "
         "widget's own, straight to the window. *The paint's own work* is the UI thread's "
         "processor time for a paint less the listener's: SWT's event, GTK's buffer for the "
         "window (a server pixmap that GTK copies to the window at the end) and its requests; "
         "for a paint now, making and disposing of the GC. *Server* is how much longer a round "
         "trip to the X server took right after the paint than an idle one. The waits are wall "
         "time on an idle UI thread.")
    line("")
    rows = []
    steps = [
        ("copy out of the shared buffer into an array (worker, before)", "copy_out_ms"),
        ("copy of the array into the image's surface (UI thread, before)", "copy_in_ms"),
        ("one copy straight into the surface (worker, now)", "direct_copy_ms"),
        ("cairo compositing alone, surface to surface, 1:1", "compose_ms"),
        ("SWT `drawImage` to the window, 1:1: compositing and upload (UI, before)", "drawimage_ms"),
        ("the paint's own work around `drawImage` (UI, before)", "drawimage_cycle_ms"),
        ("server after `drawImage`", "drawimage_server_ms"),
        ("cairo fill to the window, 1:1: upload through MIT-SHM (UI, then)", "paint_ms"),
        ("the paint's own work around the fill, GTK's buffer included (UI, then)",
         "paint_cycle_ms"),
        ("server after the fill", "paint_server_ms"),
        ("the fill with GTK's buffer turned off (`gtk_widget_set_double_buffered`)",
         "unbuffered_paint_ms"),
        ("the paint's own work without GTK's buffer", "unbuffered_cycle_ms"),
        ("SWT `drawImage` scaled to the smaller window (UI, before)", "drawimage_scaled_ms"),
        ("shrinking to the smaller window: halved, then bilinear (pool thread)", "shrink_ms"),
        ("cairo fill of the shrunk picture (UI, then)", "paint_shrunk_ms"),
        ("the paint's own work around it (UI, then)", "paint_shrunk_cycle_ms"),
        ("cairo fill to the window from a GC of the widget's own, 1:1, the GC included (UI, now)",
         "direct_paint_ms"),
        ("of which making and disposing of the GC: SWT's and GTK's own work", "direct_gc_ms"),
        ("server after the fill from the widget's GC", "direct_server_ms"),
        ("cairo fill of the shrunk picture from the widget's GC, the GC included (UI, now)",
         "direct_shrunk_ms"),
        ("of which SWT's and GTK's own work", "direct_shrunk_gc_ms"),
        ("wait from a worker's `asyncExec` to the runnable on the UI thread", "async_wait_ms"),
        ("wait from `redraw` to GTK's paint: the frame clock (then, not now)", "redraw_wait_ms"),
    ]
    keys = list(profiles)
    header = ["Step"] + [f"{fw}×{fh} (smaller window {profiles[fw, fh]['scaled'][0]}×"
                         f"{profiles[fw, fh]['scaled'][1]})" for fw, fh in keys]
    for label, key in steps:
        rows.append([label] + [f"{number(median(profiles[k][key]), 2)} ms" for k in keys])
    for label, parts in (
            ("UI thread per frame, 1:1, before",
             ("copy_in_ms", "drawimage_ms", "drawimage_cycle_ms")),
            ("UI thread per frame, 1:1, then", ("paint_ms", "paint_cycle_ms")),
            ("UI thread per frame, 1:1, now", ("direct_paint_ms",)),
            ("UI thread per frame, smaller window, before",
             ("copy_in_ms", "drawimage_scaled_ms", "drawimage_cycle_ms")),
            ("UI thread per frame, smaller window, then",
             ("paint_shrunk_ms", "paint_shrunk_cycle_ms")),
            ("UI thread per frame, smaller window, now", ("direct_shrunk_ms",))):
        rows.append([f"**{label}**"] + [
            f"**{number(add(*[median(profiles[k][p]) for p in parts]), 2)} ms**" for k in keys])
    line(table(header, rows))
    line("")
    line("GTK's buffer stays for the paints GTK asks for (a window shown or uncovered): "
         "turned off, the fill through it costs more here (the rows above). The paints of new "
         "frames skip it, and GTK's paint cycle with it.")
    line("")


def write_views(line, derived):
    """The Swing and JavaFX views against their floors, when the run measured them."""
    if not derived.views:
        return
    line("### Painting: the Swing and JavaFX views against their floors")
    line("")
    rows = []
    for name, title in VIEWS:
        for (w, h, fps) in VIEW_CASES:
            view = derived.views.get((name, w, h, fps, "view"))
            floor = derived.views.get((name, w, h, fps, "floor"))
            if view is None or floor is None:
                continue
            ui = median(view["ui_cpu_ms_per_painted_frame"])
            ui_floor = median(floor["ui_cpu_ms_per_painted_frame"])
            rows.append((f"{title}, {w}×{h} at {fps} fps, 1:1",
                         f"{number(ui_floor, 2)} ms", f"{number(ui, 2)} ms", ratio(div(ui, ui_floor)),
                         number(median(view["received_per_second"]), 1),
                         number(median(view["painted_per_second"]), 1),
                         f"{number(median(view['latency_p50_ms']), 2)} / "
                         f"{number(median(view['latency_p99_ms']), 2)} ms",
                         f"{number(median(floor['latency_p50_ms']), 2)} ms"))
    line(table(["View and stream", "floor's UI thread per frame", "view's UI thread per frame",
                "view / floor", "received a second", "painted a second", "latency p50 / p99",
                "floor's latency p50"], rows))
    line("")
    line("`bench/views/`: each view in a window of the frame's size in device pixels, fed by "
         "framecast, and its floor, the toolkit drawing a prepared frame of the same size at "
         "the same rate with no channel: for Swing a component painting a `TYPE_INT_RGB` "
         "image in `paintComponent`, for JavaFX the same `WritableImage` update "
         "(`setPixels`, merged `Platform.runLater`) on the FX thread, with `-Dprism.order=sw`. "
         "The UI thread's time is the event thread's (the FX thread's) processor time over "
         "the measured seconds divided by the frames painted. The latency runs from the "
         "view's `render` (the floor's tick) to, for Swing, the end of the event that painted "
         "the frame after a round trip to the X server, and for JavaFX the pulse that hands "
         "it to the renderer (a post-layout pulse listener): JavaFX renders on a thread of "
         "its own.")
    line("")


def write_formats(line, derived):
    """Each pixel format against BGRx: bytes, the channel, the worker's copy, the UI thread."""
    line("### Pixel formats: each against BGRx in the same run")
    line("")
    rows = []
    for case in FORMAT_CASES:
        w, h, fps = case
        for fmt, depth, title in FORMATS:
            if ("transport", case, fmt) not in derived.formats or \
                    derived.formats["transport", case, fmt] is None:
                continue
            transport = format_ratio(derived, "transport", case, fmt)
            e2e = format_ratio(derived, "e2e", case, fmt)
            bytes_bgrx = w * h * 4
            rows.append((f"{w}×{h}", title, number(w * h * depth), ratio(w * h * depth / bytes_bgrx),
                         us(transport[0]), ratio(transport[2]), us(e2e[0]), ratio(e2e[2])))
    line(table(["Frame", "format", "bytes a frame", "/ BGRx", "transport alone p50", "/ BGRx",
                "each byte read once p50", "/ BGRx"], rows))
    line("")
    rows = []
    for name, title in FORMAT_VIEWS:
        for case in FORMAT_CASES:
            w, h, fps = case
            for fmt, _, format_title in FORMATS:
                found = derived.formats.get((name, case, fmt))
                if found is None:
                    continue
                _, _, share = format_ratio(derived, name, case, fmt, "frame_bytes")
                copy, _, copy_ratio = format_ratio(derived, name, case, fmt, "worker_cpu_p50_ms")
                ui, _, ui_ratio = format_ratio(derived, name, case, fmt,
                                               "ui_cpu_ms_per_painted_frame")
                rows.append((f"{title}, {w}×{h} at {fps} fps", format_title,
                             number(median(found["frame_bytes"])), ratio(share),
                             f"{number(copy, 2)} ms", ratio(copy_ratio),
                             f"{number(median(found['worker_copy_p99_ms']), 2)} ms",
                             f"{number(ui, 2)} ms", ratio(ui_ratio),
                             f"{number(median(found['painted_per_second']), 1)} of "
                             f"{number(median(found['received_per_second']), 1)}"))
    line(table(["View and stream", "format", "frame buffer bytes", "/ BGRx",
                "worker's copy p50 (processor)", "/ BGRx", "worker's copy p99 (wall)",
                "UI thread per painted frame", "/ BGRx", "painted of received a second"], rows))
    line("")
    line("The channel: `bench_producer` streams frames of each format through the library into "
         "a view with an empty `render` (*transport alone*: the frame stays in the shared "
         "segment, the view touches no byte), then into one that sums every byte once in "
         "`render`. The views: `framecast --format` streams its moving pattern at 1:1 into the "
         "SWT widget (`PaintBench`), the Swing panel and the JavaFX view (one repetition each); "
         "the buffer's bytes are those the view was given at the stream's start. The worker's "
         "copy is the view's own `render` on the worker thread, timed around it: the copy of "
         "the frame out of the shared segment, converted to the view's B, G, R, x picture for "
         "every format but BGRx, and its hand-off to the UI thread. The UI thread paints the "
         "same picture whatever the format.")
    line("")


def write_header(line, run, figures, goals):
    """The title, where the figures come from, and the goals met or missed."""
    line("# Benchmarks")
    line("")
    line(f"Written by `bench/run-bench.sh` ({run.mode} run) on "
         f"{run.date} from commit `{run.commit}`, build type `{run.build_type}`. The run "
         f"took {run.seconds} s. Every figure here comes from that run; "
         f"each is the median over its repetitions ({figures.reps} for the cheap runs, fewer for "
         "the long ones; see Method). Run it again with `./run bench`.")
    line("")
    line("## Targets")
    line("")
    line(table(["Target", "Measured (median)", "Result"],
               [(goal.target, goal.measured, verdict(goal.met)) for goal in goals]))
    line("")


def write_machine(line, run, figures):
    """What the run ran on, and how busy the machine was meanwhile."""
    machine = run.machine
    busy, steal = processor_use(run.load["start"]["cpu"], run.load["end"]["cpu"])
    line("## Machine")
    line("")
    rows = [
        ("Processor", machine["processor"]),
        ("Cores", f"{machine['cores']} ({machine['usable_cores']} usable by the run)"),
        ("Memory", f"{machine['memory_gib']:.0f} GiB"),
        ("Kernel", machine["kernel"]),
        ("Virtual machine", "yes (hypervisor flag set)" if machine["virtualised"] else "no"),
        ("Idle driver", machine["idle_driver"]),
        ("JVM", f"{figures.text('env.java', 'vm')} (Java {figures.text('env.java', 'version')})"),
        ("Load average (1, 5, 15 min) at start", load_average(run, "start")),
        ("Load average at end", load_average(run, "end")),
        ("Processors busy during the run (all cores, the run included)",
         "?" if busy is None else f"{busy * 100:.1f} %"),
        ("Time stolen by the hypervisor", "?" if steal is None else f"{steal * 100:.2f} %"),
    ]
    line(table(["", ""], rows))
    line("")


def write_method(line, figures, derived):
    """How each figure is measured."""
    get = figures.get
    idle_seconds = derived.idle_seconds
    line("## Method")
    line("")
    line("- **Floor 1, the handshake**: two processes ping-pong a command and its "
         "acknowledgement over two named auto-reset events (`bench/handshake.cpp`), once over "
         "bare futex words in a shared file (*raw*), once through our layer's "
         "`CreateEventA`/`OpenEventA`/`SetEvent`/`WaitForSingleObject` (*layer*, waiting with "
         "the library's 10 s timeout). No JVM. The kernel places both processes; the pinned "
         "variants (*same CPU*: both on the last usable processor; *two CPUs*: one on the "
         "first, one on the last) show what placement does. The processor time per round "
         "trip is each process's own.")
    line("- **Floor 2, the JNI work**: in a real JVM, a native thread (`bench/jni_floor.cpp`) "
         "loops `AttachCurrentThread`, `FindClass(\"com/velmora/swt/Framecaster\")`, "
         "`GetMethodID(render)`, `CallVoidMethod` of the empty `render`, "
         "`DetachCurrentThread`; each step is timed on its own and the floor is their sum per "
         "iteration.")
    line("- **The library**: the producer SDK (`bench/producer_bench.cpp`) against "
         "libFramecaster in a JVM whose view has an empty `render`; a round trip is one "
         "`fc_render` call, from the command's signal to its acknowledgement, back to back "
         "(closed loop), 4 KiB frame. Commands per second are the closed loop's rate. A second "
         "run writes the producer's clock into the frame before each signal and the view reads "
         "`System.nanoTime()` on entry to `render` (both `CLOCK_MONOTONIC`), which splits the "
         "round trip into the way in and the way back.")
    line("- **Frame sizes**: for each size a fresh view (or socket) receives frames back to back "
         "for up to 0.5 s (at least 3 frames) after a warm-up. *Transport alone*: the view "
         "touches no byte (library), or the frame has fully arrived in the Java direct buffer "
         "and the acknowledgement byte is back (socket: `SocketChannel` over a "
         "`UnixDomainSocketAddress`, default buffer sizes). *End to end*: the view sums the frame "
         "as 64-bit words with `ByteBuffer.getLong` once inside `render` (socket: after "
         "receipt, before the acknowledgement). *One copy*: Google Benchmark "
         "(`bench/memory_bench.cpp`) times one `memcpy` of the frame from shared to private "
         "memory, and the copy followed by one read pass. *One native read pass*: the producer "
         "sums its own shared frame in C++ before streaming it. Figures are medians per frame.")
    line("- **Idle**: three views with no producer, for "
         f"{number(median(idle_seconds), 0)} s; each worker thread (the thread its `init` added) "
         "is read in `/proc/self/task/TID/schedstat` (nanoseconds of processor time, and how "
         "often it ran). The whole JVM's processor time over the same window is given for "
         "scale.")
    line("- **Scale**: one JVM; `VmRSS` and `Threads` from `/proc/self/status` after a short "
         "pause, with 0 (after two views were opened and closed, so that the library and the "
         "code paths are loaded), 1, 64 and 256 idle views. Then 64 views stream at once "
         "from one producer process with 64 threads, each on its own channel, each rendering "
         f"at {number(median(get('scale.streams', 'rate_hz', views=64)), 0)} Hz for a few seconds; "
         "one view alone at the same rate for comparison.")
    line("- **The fair floor**: the library's producer and worker run on two processors (see "
         "the placement figure below), so its round trip is held against floor 1 run the same "
         "way: pinned, one process on the first usable processor and one on the last "
         "(*two CPUs*), plus floor 2. It needs two processors; on one it is not measured.")
    line("- **Watching for the acknowledgement**: the SDK polls the acknowledgement event "
         "(`WaitForSingleObject(ack, 0)`) for up to twice the round trips it has lately seen, "
         "at most 300 µs, before it sleeps on it. The same benchmark runs with a build of the "
         "SDK that sleeps at once (`FC_ACK_WATCH_MAX_US=0`, `bench_producer_sleeping`), in "
         "the same JVM, the two in turns. A thread's sleeps are its voluntary context switches.")
    line("- **Painting**: on an Xvfb of the run's own (4096×2304, 24 bits, so that a 4K window "
         "is drawn whole), `bench/display_floor.cpp` is the display floor: a native Xlib "
         "client that copies each frame (framecast's moving pattern) into a MIT-SHM image and "
         "puts it on a window with `XShmPutImage` and `XSync`, as fast as it can, at each "
         "window size the widget is shown in, and for its latency frame by frame at the rate "
         "of each stream whose latency has a goal. Then `PaintBench` (`bench/swt/`) shows the SWT "
         "widget in a window of a given size (a 2×2 or 3×3 grid of widgets for the walls), "
         "each widget fed by a `framecast` of its own at the frame rate; received and painted "
         "frames are counted over "
         f"{number(median(get('paint.widget', 'seconds', **paint_key(PAINTS[0]))), 0)} s after "
         "a warm-up, with the UI thread's processor time per painted frame and the latency "
         "of each painted frame (and its glass latency where the frames carry a stamp). The "
         "loaded run starts a busy loop in a process of its own on "
         "every processor for as long, then measures on without them. The goals' limits are "
         "data at the top of `bench/report/figures.py`.")
    line("- JVM options: `-XX:-UseDynamicNumberOfCompilerThreads "
         "-XX:-UseDynamicNumberOfGCThreads` (so that the JVM's own thread count holds still), "
         "otherwise defaults; no `-Xcheck:jni`. Nothing is pinned except the variants named "
         "*same CPU* and *two CPUs* (`taskset` for a JVM; the JVM that sees one processor picks "
         "its defaults for one).")
    line("- Percentiles are nearest-rank over every timed command of a run; p99.9 and max of "
         "the frame sweep rest on few frames for large sizes and are not shown.")
    line("")


def write_floors(line, figures, derived):
    """Floor 1 without a JVM, floor 2 the JNI work alone."""
    get = figures.get
    jni, steps = derived.jni, derived.steps
    line("## Results")
    line("")
    line("### Floor 1: the handshake, no JVM")
    line("")
    rows = []
    for name, label in (("handshake.raw", "raw futexes"), ("handshake.layer", "our layer"),
                        ("handshake.raw.same_cpu", "raw, same CPU"),
                        ("handshake.layer.same_cpu", "layer, same CPU"),
                        ("handshake.raw.two_cpus", "raw, two CPUs"),
                        ("handshake.layer.two_cpus", "layer, two CPUs")):
        p50 = get(name, "p50_us", required=name.count(".") == 1)
        if p50 is None:
            continue
        cpu = add(median(get(name, "signaller_cpu_us_per_round_trip")),
                  median(get(name, "answerer_cpu_us_per_round_trip")))
        rows.append((label, *percentiles(figures, name), number(median(get(name, "per_second"))),
                     us(cpu), spread(p50)))
    line(table(["Round trip", "p50", "p99", "p99.9", "max", "per second",
                "processor time per round trip (both)", "p50 spread"], rows))
    line("")
    line("### Floor 2: the JNI work per command")
    line("")
    rows = [("all five steps", *percentiles(figures, "jni.floor"), spread(jni["p50_us"]))]
    for step in JNI_STEPS:
        rows.append((step, *percentiles(figures, "jni.step", step=step), spread(steps[step])))
    line(table(["Per iteration", "p50", "p99", "p99.9", "max", "p50 spread"], rows))
    line("")


def write_library(line, figures, derived):
    """The library's round trip against the floors, and the watch side by side."""
    get = figures.get
    lib, sleeping, jni = derived.lib, derived.sleeping, derived.jni
    layer, layer_two = derived.layer, derived.layer_two
    raw_two, raw_floor, floor_p50 = derived.raw_two, derived.raw_floor, derived.floor_p50
    ratio_p50, ratio_p99, ratio_raw = derived.ratio_p50, derived.ratio_p99, derived.ratio_raw
    lib_same, to_render, breakdown = derived.lib_same, derived.to_render, derived.breakdown
    producer_cpu, worker_cpu = derived.producer_cpu, derived.worker_cpu
    service, collections = derived.service, derived.collections
    line("### The library: producer SDK → libFramecaster → empty render")
    line("")
    rows = [("round trip", *percentiles(figures, "library.rtt"),
             number(median(lib["per_second"])), spread(lib["p50_us"])),
            ("round trip, SDK that sleeps at once", *percentiles(figures, "library.rtt.sleeping"),
             number(median(sleeping["per_second"])), spread(sleeping["p50_us"]))]
    if lib_same:
        rows.append(("round trip, JVM and producer on one CPU",
                     *percentiles(figures, "library.rtt.same_cpu"),
                     number(median(get("library.rtt.same_cpu", "per_second"))), spread(lib_same)))
    line(table(["", "p50", "p99", "p99.9", "max", "commands per second", "p50 spread"], rows))
    line("")
    kernel_floor = add(median(layer["p50_us"]), median(jni["p50_us"]))
    if floor_p50 is None:
        line("The run had one processor: the fair floor (two CPUs) was not measured.")
    else:
        line(f"The fair floor, floor 1 on two CPUs + floor 2: raw futexes {us(raw_floor)} "
             f"({figure_us(raw_two)} + {figure_us(jni['p50_us'])}), our layer {us(floor_p50)}. "
             f"Headline ratio, library round trip / (the layer on two CPUs + floor 2): "
             f"**{ratio(ratio_p50)} at p50** ({us(median(lib['p50_us']))} / "
             f"({figure_us(layer_two['p50_us'])} + {figure_us(jni['p50_us'])})) and "
             f"**{ratio(ratio_p99)} at p99** ({us(median(lib['p99_us']))} / "
             f"({figure_us(layer_two['p99_us'])} + {figure_us(jni['p99_us'])})); against raw "
             "futexes "
             f"on two CPUs **{ratio(ratio_raw)} at p50**. Against the floors left to the kernel "
             f"(which puts both ends of floor 1 mostly on one processor) the p50 ratio would be "
             f"{ratio(div(median(lib['p50_us']), kernel_floor))}.")
    line("")
    rows = [
        ("signal → the view's `render` entered (p50)", figure_us(to_render)),
        ("`render` entered → acknowledgement seen (p50 of the round trip minus the above)",
         us(less(median(breakdown), median(to_render)))),
        ("processor time per command: producer", figure_us(producer_cpu)),
        ("processor time per command: the view's worker thread", figure_us(worker_cpu)),
        ("wake-ups of the JVM's Service Thread per command", number(median(service), 2)),
        ("young collections per 1000 commands", number(median(collections), 2)),
    ]
    same_producer = get("library.rtt.same_cpu", "cpu_us_per_command", required=False)
    same_worker = get("library.jvm.same_cpu", "worker_cpu_us_per_command", required=False)
    if same_producer and same_worker:
        rows.append(("processor time per command on one CPU: producer / worker",
                     f"{figure_us(same_producer)} / {figure_us(same_worker)}"))
    line(table(["Where a round trip goes", ""], rows))
    line("")
    line("### The SDK's watch for the acknowledgement, side by side")
    line("")
    to_render_s = get("library.to_render.sleeping", "p50_us")
    breakdown_s = get("library.breakdown.sleeping", "p50_us")
    producer_cpu_s = get("library.rtt.sleeping", "cpu_us_per_command")

    def pair(name, field, digits=None):
        a = get(name, field)
        b = get(name.replace("library.rtt", "library.rtt.sleeping")
              .replace("library.jvm", "library.jvm.sleeping"), field)
        if digits is None:
            return figure_us(a), figure_us(b)
        return number(median(a), digits), number(median(b), digits)

    rows = [
        ("round trip p50", figure_us(lib["p50_us"]), figure_us(sleeping["p50_us"])),
        ("round trip p99", figure_us(lib["p99_us"]), figure_us(sleeping["p99_us"])),
        ("commands per second", number(median(lib["per_second"])),
         number(median(sleeping["per_second"]))),
        ("signal → `render` entered (p50)", figure_us(to_render), figure_us(to_render_s)),
        ("`render` entered → acknowledgement seen (p50)",
         us(less(median(breakdown), median(to_render))),
         us(less(median(breakdown_s), median(to_render_s)))),
        ("producer processor time per command", *pair("library.rtt", "cpu_us_per_command")),
        ("producer sleeps per command", *pair("library.rtt", "sleeps_per_command", 2)),
        ("worker processor time per command", *pair("library.jvm", "worker_cpu_us_per_command")),
        ("worker sleeps per command", *pair("library.jvm", "worker_sleeps_per_command", 2)),
    ]
    line(table(["", "watching SDK", "SDK that sleeps at once"], rows))
    line("")
    extra = less(median(producer_cpu), median(producer_cpu_s))
    line(f"The watch costs the producer {us(extra)} more processor time per command "
         f"({figure_us(producer_cpu)} against {figure_us(producer_cpu_s)}). The worker still "
         "sleeps in its wait whenever no command is there: the library is the same in both "
         "columns, and the idle figures below are its own.")
    line("")


def write_sweep(line, derived):
    """Frame sizes: the library against the socket and the copies."""
    sweep = derived.sweep
    line("### Frame sizes: delivery time per frame (p50)")
    line("")
    rows = []
    for size, label in FRAMES:
        rows.append([label] + [figure_us(sweep[k, size][0]) for k in (
            "library.transport", "socket.transport", "library.e2e", "socket.e2e",
            "copy.memcpy", "copy.memcpy_read", "read.native")])
    line(table(["Frame", "library, transport", "socket, transport", "library, end to end",
                "socket, end to end", "one memcpy", "memcpy + read", "one native read pass"], rows))
    line("")
    rows = []
    for size, label in ((HD, "1920×1080×4"), (UHD, "3840×2160×4")):
        lt = median(sweep["library.transport", size][1])
        st = median(sweep["socket.transport", size][1])
        le, se = median(sweep["library.e2e", size][1]), median(sweep["socket.e2e", size][1])
        rows.append((label, number(lt), number(st), ratio(div(lt, st)), number(le), number(se),
                     ratio(div(le, se))))
    line(table(["Frames per second", "library, transport", "socket, transport", "library / socket",
                "library, end to end", "socket, end to end", "library / socket"], rows))
    line("")
    line("![Delivery time per frame against frame size](benchmarks.png)")
    line("")
    spreads = [sweep[k, s][0].spread() for k, s in sweep if sweep[k, s][0]]
    if spreads:
        line(f"Spread of the sweep's figures across repetitions: median "
             f"{statistics.median(spreads) * 100:.0f} %, largest {max(spreads) * 100:.0f} %.")
        line("")


def write_idle(line, derived):
    """The processor time of views that nothing feeds."""
    idle, idle_runs, idle_jvm = derived.idle, derived.idle_runs, derived.idle_jvm
    line("### Idle views")
    line("")
    line(table(["", "median of the views", "largest"], [
        ("worker processor time, ms per minute", number(median(idle), 4),
         number(idle.high if idle else None, 4)),
        ("worker runs in the window", number(median(idle_runs)),
         number(idle_runs.high if idle_runs else None)),
        ("the whole JVM, ms per minute (for scale)", number(median(idle_jvm), 1),
         number(idle_jvm.high if idle_jvm else None, 1)),
    ]))
    line("")


def write_scale(line, figures, derived):
    """Memory and threads as views are added, then many views streaming."""
    get = figures.get
    memory = derived.memory
    line("### Scale")
    line("")
    rows = []
    for n in [0] + SCALE_VIEWS:
        rss, threads = memory[n]
        step_from = {1: 0, 64: 1, 256: 64}.get(n)
        rows.append((n, number(median(rss) / 1024 if rss else None, 1), number(median(threads)),
                     "–" if step_from is None else number(derived.kib_per_view[step_from, n], 1),
                     "–" if step_from is None or not threads or not memory[step_from][1] else
                     number((median(threads) - median(memory[step_from][1])) / (n - step_from), 2),
                     spread(rss)))
    line(table(["Views", "VmRSS (MiB)", "threads", "KiB per added view", "threads per added view",
                "RSS spread"], rows))
    line("")
    after = get("scale.memory_after_streams", "rss_kb")
    if after and memory[64][0]:
        line("The first view's step includes the JVM's own churn (its malloc arenas and heap "
             "move by a few MiB on their own); the steps over many views are the per-view cost. "
             f"After the 64 views had streamed, VmRSS was {number(median(after) / 1024, 1)} MiB, "
             f"{number((median(after) - median(memory[0][0])) / 64, 1)} KiB per view above the "
             "baseline: the JVM's heap and allocator grow under the attach load.")
        line("")
    rows = []
    for n in (64, 1):
        p50 = get("scale.streams", "p50_us", views=n)
        rows.append((f"{n} view{'s' if n > 1 else ''} streaming",
                     *percentiles(figures, "scale.streams", views=n),
                     number(median(get("scale.streams", "per_second", views=n))),
                     number(median(get("scale.streams", "late", views=n))), spread(p50)))
    line(table(["Paced round trip", "p50", "p99", "p99.9", "max", "commands per second",
                "missed slots", "p50 spread"], rows))
    line("")


def write_noise(line, run, figures):
    """The run's load, and the figures that moved most across repetitions."""
    busy, _ = processor_use(run.load["start"]["cpu"], run.load["end"]["cpu"])
    line("## Noise")
    line("")
    noisy = sorted((f for f in figures.used if len(f[3].values) > 1 and f[1] == "p50_us"),
                   key=lambda f: -f[3].spread())[:5]
    line(f"Load average {load_average(run, 'start')} at the start and "
         f"{load_average(run, 'end')} at the end; processors "
         f"{'?' if busy is None else f'{busy * 100:.1f} %'} busy overall while the run went on "
         f"(it uses one to a few of the {run.machine['cores']}). The spread columns give "
         "(largest − smallest) / median across repetitions. The noisiest medians:")
    line("")
    line(table(["Figure", "median", "smallest", "largest", "spread"],
               [(f"`{n}` {' '.join(f'{k}={v}' for k, v in m.items())}".strip(), us(fg.median),
                 us(fg.low), us(fg.high), spread(fg)) for n, _, m, fg in noisy]))
    line("")
    wide = [f for f in noisy if f[3].spread() > 0.5]
    large = [f for f in wide if f[2].get("bytes", 0) >= 1 << 20]
    if len(large) < len(wide):
        line("Round trips spread widely when some repetitions ran with both ends on one "
             "processor and others on two: the kernel's choice, which the next section measures.")
    if large:
        line("Copies and read passes of large frames move with the memory bandwidth that the "
             "machine's other load (see the load average) leaves.")
    line("")


def write_gstreamer(line, figures):
    """framecastsink behind videoconvert: the pool against the copy and against fakesink."""
    line("### GStreamer: framecastsink behind videoconvert")
    line("")
    get = figures.get
    sinks = {(name, size): (get(name, "per_second", required=False, width=size[0],
                                height=size[1]),
                            get(name, "cpu_ms_per_frame", required=False, width=size[0],
                                height=size[1]))
             for name, _ in GST_SINKS for size in GST_SIZES}
    if all(fps is None for fps, _ in sinks.values()):
        line("Not measured: the build has no GStreamer plugin.")
        line("")
        return
    line("`videotestsrc pattern=ball ! video/x-raw,format=I420 ! videoconvert ! "
         "video/x-raw,format=BGRx "
         "! SINK sync=false` in one process, the view a thread that acknowledges each frame at "
         "once. The copying framecastsink is the same element with `force-copy=true`, as the "
         "sink was before it had a pool; appsink's samples are pulled as they come, shmsink's "
         "frames read by a `shmsrc ! fakesink` pipeline in the same process. Processor time is "
         "the whole process's, per frame.")
    line("")
    rows = []
    for size in GST_SIZES:
        floor_cpu = median(sinks["gst.fakesink", size][1])
        for name, label in GST_SINKS:
            fps, cpu = sinks[name, size]
            if fps is None:
                continue
            above = None if name == "gst.fakesink" else less(median(cpu), floor_cpu)
            rows.append((f"{size[0]}×{size[1]}", label, number(median(fps), 1),
                         number(median(cpu), 2), "–" if above is None else number(above, 2),
                         spread(fps)))
    line(table(["Frame", "sink", "frames a second", "processor ms a frame",
                "ms a frame above fakesink", "frames a second spread"], rows))
    line("")
    gains = []
    for size in GST_SIZES:
        pooled, copying = sinks["gst.pooled", size], sinks["gst.copying", size]
        gain = div(median(pooled[0]), median(copying[0]))
        saved = less(median(copying[1]), median(pooled[1]))
        if gain is not None and saved is not None:
            gains.append(f"{(gain - 1) * 100:+.0f} % frames a second and {number(saved, 2)} ms "
                         f"less processor time a frame at {size[0]}×{size[1]}")
    if gains:
        line("The pool against the copy: " + ", ".join(gains) + ".")
        line("")


def write_where_the_time_goes(line, run, figures, derived, goals):
    """Where the round trip's time lies, from the split figures: the prose after the tables."""
    line("## Where the time goes")
    line("")
    lib, layer, jni, steps = derived.lib, derived.layer, derived.jni, derived.steps
    to_render, breakdown, lib_same = derived.to_render, derived.breakdown, derived.lib_same
    producer_cpu, worker_cpu = derived.producer_cpu, derived.worker_cpu
    service, collections = derived.service, derived.collections
    get = figures.get
    two = get("handshake.layer.two_cpus", "p50_us", required=False)
    same = get("handshake.layer.same_cpu", "p50_us", required=False)
    two_cpu = add(median(get("handshake.layer.two_cpus", "signaller_cpu_us_per_round_trip",
                        required=False)),
                  median(get("handshake.layer.two_cpus", "answerer_cpu_us_per_round_trip",
                        required=False)))
    same_cpu = add(median(get("handshake.layer.same_cpu", "signaller_cpu_us_per_round_trip",
                         required=False)),
                   median(get("handshake.layer.same_cpu", "answerer_cpu_us_per_round_trip",
                         required=False)))
    jni_same = get("jni.floor.same_cpu", "p50_us", required=False)
    before_call = add(*(median(steps[s]) for s in ("attach", "find_class", "get_method_id")))
    way_back_sleeping = less(median(get("library.breakdown.sleeping", "p50_us")),
                             median(get("library.to_render.sleeping", "p50_us")))
    missed = [goal.target for goal in goals if goal.met is False]
    line("perf cannot count instructions here (`perf stat -e instructions` reports them as not "
         "supported: the virtual machine exposes no hardware counters), so the run measures "
         "the split itself: where the round trip's time lies, and how much of it is work.")
    line("")
    line(f"- The way in: the signal reaches the view's `render` after {figure_us(to_render)} "
         "(p50), "
         f"of which the JNI steps before the call take {us(before_call)} in floor 2 (attach "
         f"{figure_us(steps['attach'])}, FindClass {figure_us(steps['find_class'])}, GetMethodID "
         f"{figure_us(steps['get_method_id'])}); the rest, "
         f"{us(less(median(to_render), before_call))}, is the wake-up of "
         "the worker thread. The way back (detach, `SetEvent`, the producer seeing it) takes "
         f"{us(less(median(breakdown), median(to_render)))}, of which detach "
         f"is {figure_us(steps['detach'])}; with the SDK that sleeps at once, whose producer must "
         "be woken, "
         f"{us(way_back_sleeping)}.")
    if two and same:
        line(f"- Waking a thread that sleeps on another processor is what costs: floor 1 with the "
             f"two processes on two CPUs takes {figure_us(two)} per round trip and "
             f"{us(two_cpu)} of processor time, on one CPU {figure_us(same)} and {us(same_cpu)}."
             + (" Each wake-up of a sleeping virtual processor goes through the hypervisor, and "
                "both the waker and the woken pay for it." if run.machine["virtualised"] else ""))
    placement = get("library.placement", "same_cpu_share", required=False)
    if same and two:
        default_floor = median(layer["p50_us"])
        near_same = (abs(math.log(default_floor / median(same)))
                     < abs(math.log(default_floor / median(two))))
        lib_two = add(median(two), median(jni["p50_us"]))
        lib_same_sum = add(median(same), median(jni["p50_us"]))
        lib_near_two = abs(math.log(median(lib["p50_us"]) / lib_two)) < abs(
            math.log(median(lib["p50_us"]) / lib_same_sum))
        line(f"- Left to the kernel, floor 1's p50 ({figure_us(layer['p50_us'])}) is nearer its "
             f"{'same-CPU' if near_same else 'two-CPU'} figure, and the library's "
             f"({figure_us(lib['p50_us'])}) is nearer floor 1 on "
             f"{'two CPUs' if lib_near_two else 'one CPU'} plus floor 2 "
             f"({us(lib_two if lib_near_two else lib_same_sum)}: "
             f"{ratio(div(median(lib['p50_us']), lib_two if lib_near_two else lib_same_sum))})."
             + (" So the library's threads pay cross-processor wake-ups that floor 1 left to "
                "the kernel mostly does not: hence the fair floor, floor 1 on two CPUs."
                if near_same and lib_near_two else ""))
    if placement:
        line(f"- Sampled every 2 ms during the split run, the worker thread and the producer had "
             f"last run on the same processor {placement.median * 100:.0f} % of the time.")
    floor_service = get("jni.jvm", "service_thread_wakeups_per_iteration")
    raw_two = get("handshake.raw.two_cpus", "p50_us", required=False)
    sleeping = get("library.rtt.sleeping", "p50_us", required=False)
    sleeps = get("library.jvm", "worker_sleeps_per_command", required=False)
    sleeps_s = get("library.jvm.sleeping", "worker_sleeps_per_command", required=False)
    if raw_two and sleeping and sleeps and sleeps_s:
        line("- In a closed loop the watch spares more than the producer's wake-up: the "
             "producer's next command is often signalled before the worker has gone back to "
             f"sleep. The worker slept {number(median(sleeps), 2)} times per command, against "
             f"{number(median(sleeps_s), 2)} with the SDK that sleeps at once. The watched round "
             f"trip ({figure_us(lib['p50_us'])}) is then floor 2 ({figure_us(jni['p50_us'])}) plus "
             f"{us(less(median(lib['p50_us']), median(jni['p50_us'])))} of the channel's own "
             "work; the "
             f"sleeping SDK's ({figure_us(sleeping)}) holds "
             f"{us(less(median(sleeping), median(lib['p50_us'])))} more, its wake-ups.")
        fair = add(median(raw_two), median(jni["p50_us"]))
        line(f"- Here two cross-processor wake-ups (floor 1 on two CPUs) cost "
             f"{figure_us(raw_two)}, {number(div(median(raw_two), fair) * 100, 0)} % of the fair "
             "floor "
             f"({us(fair)}); the rest is floor 2. No round trip can go below floor 2, "
             f"{ratio(div(median(jni['p50_us']), fair))} of the fair floor, and a ratio of "
             f"{LIBRARY_VS_RAW_FLOOR} leaves "
             f"{us(less(LIBRARY_VS_RAW_FLOOR * fair, median(jni['p50_us'])))} for the "
             "channel's own work "
             "(the SDK's and the layer's calls, the worker's wait and `SetEvent`), against "
             f"{us(less(median(lib['p50_us']), median(jni['p50_us'])))} measured.")
    line(f"- The producer spends {figure_us(producer_cpu)} and the worker {figure_us(worker_cpu)} "
         "of "
         f"processor time per command, against {figure_us(jni['p50_us'])} for the JNI work itself: "
         "the rest is the producer's watch and the price of waking threads that sleep on "
         "other processors. While the "
         f"library ran, the JVM's Service Thread woke {number(median(service), 2)} times per "
         "command "
         f"({number(median(floor_service), 2)} per iteration in floor 2's loop), another wake-up "
         f"that the worker pays for; {number(median(collections), 2)} young collections ran per "
         "1000 "
         "commands (every attach creates a new `java.lang.Thread`), which make the p99.9 and "
         "max tails.")
    streams_gc = get("scale.streams_jvm", "gc_ms_per_second", required=False, views=64)
    streams_collections = get("scale.streams_jvm", "collections_per_second", required=False,
                            views=64)
    if streams_gc and streams_collections:
        line(f"- With 64 views streaming, the JVM ran {number(median(streams_collections), 1)} "
             f"collections a second, {number(median(streams_gc), 1)} ms of collection per second; "
             "a worker cannot attach during a collection's pause, so the tail of the 64-view "
             f"round trip ({figure_us(get('scale.streams', 'p99_us', views=64))} at p99) follows "
             "the "
             "pauses.")
    crossover = next((label for size, label in FRAMES
                      if median(get("sweep.library.transport", "p50_us", bytes=size)) is not None
                      and median(get("sweep.socket.transport", "p50_us", bytes=size)) is not None
                      and median(get("sweep.library.transport", "p50_us", bytes=size))
                      < median(get("sweep.socket.transport", "p50_us", bytes=size))), None)
    if crossover and crossover != FRAMES[0][1]:
        small = [median(get("sweep.socket.transport", "p50_us", bytes=size))
                 for size, _ in FRAMES[:3]]
        line(f"- Below {crossover} the socket's transport is as fast as the library's or faster "
             f"(p50 {us(min(small))} to {us(max(small))} for 64 B to 64 KiB): it pays the same "
             "wake-ups between processors but no attach and detach. From "
             f"{crossover} on, the copies through the socket cost more than the library's JNI "
             "work.")
    if lib_same and same and jni_same:
        pinned = div(median(lib_same), add(median(same), median(jni_same)))
        within = pinned is not None and pinned <= PINNED_VS_SAME_CPU_FLOORS
        line(f"- With the JVM and the producer on one processor the round trip is "
             f"{figure_us(lib_same)} at p50: {ratio(pinned)} of the same-CPU floors "
             f"({figure_us(same)} + {figure_us(jni_same)}), "
             f"{'within' if within else 'outside'} "
             f"the {PINNED_VS_SAME_CPU_FLOORS}× "
             "target: what the library adds to the two floors is small, and the default figure "
             "shows the placement of its threads on this machine.")
    line("")
    if missed:
        line("Missed: " + "; ".join(missed) + ".")
    else:
        line("Every target was met in this run.")
