"""The report's text: docs/benchmarks.md from a run's figures and goals. Each section is a
list of lines, its tables rendered from rows of data; the fixed words are in prose.md."""

import math
import os
import statistics

from .figures import (FORMAT_CASES, FORMAT_VIEWS, FORMATS, FRAMES, GST_SINKS, GST_SIZES, HD,
                      JNI_STEPS, LIBRARY_VS_RAW_FLOOR, PAINT_LATENCY, PAINT_LOADED, PAINTS,
                      PERCENTILES, PINNED_VS_SAME_CPU_FLOORS, PROFILES, SCALE_VIEWS, UHD,
                      VIEW_CASES, VIEWS, add, against_bgrx, div, less, median, paint_key)
from .text import case_label, figure_us, ms, number, ratio, spread, table, us, verdict


def prose():
    """The blocks of prose.md by name."""
    with open(os.path.join(os.path.dirname(__file__), "prose.md")) as f:
        blocks = f.read().split("\n@@ ")[1:]
    return {b.split("\n", 1)[0]: b.split("\n", 1)[1].strip("\n") for b in blocks}


PROSE = prose()
# PaintProfile's steps, each a field and what it is.
PROFILE_STEPS = [line.split(" ", 1) for line in PROSE["profile_steps"].splitlines()]
# The UI thread's time per frame, as sums of steps.
PROFILE_SUMS = [
    ("UI thread per frame, 1:1, before", ("copy_in_ms", "drawimage_ms", "drawimage_cycle_ms")),
    ("UI thread per frame, 1:1, then", ("paint_ms", "paint_cycle_ms")),
    ("UI thread per frame, 1:1, now", ("direct_paint_ms",)),
    ("UI thread per frame, smaller window, before",
     ("copy_in_ms", "drawimage_scaled_ms", "drawimage_cycle_ms")),
    ("UI thread per frame, smaller window, then", ("paint_shrunk_ms", "paint_shrunk_cycle_ms")),
    ("UI thread per frame, smaller window, now", ("direct_shrunk_ms",)),
]
HANDSHAKES = [("handshake.raw", "raw futexes"), ("handshake.layer", "our layer"),
              ("handshake.raw.same_cpu", "raw, same CPU"),
              ("handshake.layer.same_cpu", "layer, same CPU"),
              ("handshake.raw.two_cpus", "raw, two CPUs"),
              ("handshake.layer.two_cpus", "layer, two CPUs")]
SWEEP_COLUMNS = [("library, transport", "sweep.library.transport"),
                 ("socket, transport", "sweep.socket.transport"),
                 ("library, end to end", "sweep.library.e2e"),
                 ("socket, end to end", "sweep.socket.e2e"), ("one memcpy", "copy.memcpy"),
                 ("memcpy + read", "copy.memcpy_read"), ("one native read pass", "read.native")]


def processor_use(start, end):
    """Busy and stolen shares of all processors between two /proc/stat cpu lines."""
    if not start or not end:
        return None, None
    deltas = [b - a for a, b in zip(start, end)]
    total = sum(deltas[:8])
    if total <= 0:
        return None, None
    steal = deltas[7] if len(deltas) > 7 else 0
    return (total - deltas[3] - deltas[4] - steal) / total, steal / total


def load_average(run, when):
    """The 1, 5 and 15 minute load averages of the run's start or end."""
    return " ".join(run.load[when]["loadavg"] or ["?"])


def two_digits(value):
    return number(value, 2)


def pair(a, b, digits=2):
    return f"{number(a, digits)} / {number(b, digits)} ms"


def percentiles(f, name, **match):
    """p50, p99, p99.9 and max of a figure, as cells."""
    return [figure_us(f.get(name, q, **match)) for q in PERCENTILES]


def render(run, figures, derived, goals):
    """The whole report, its sections in order."""
    f, d = figures, derived
    return "\n".join(header(run, f, goals) + machine(run, f) + method(f) + floors(f)
                     + library(f, d) + painting(f, d) + views(d) + formats(d) + sweep(f, d)
                     + idle(d, f) + scale(f, d) + gstreamer(f) + noise(run, f)
                     + where_the_time_goes(run, f, d, goals)) + "\n"


def header(run, f, goals):
    """The title, where the figures come from, and the goals met or missed."""
    return ["# Benchmarks", "",
            f"Written by `bench/run-bench.sh` ({run.mode} run) on {run.date} from commit "
            f"`{run.commit}`, build type `{run.build_type}`. The run took {run.seconds} s. "
            "Every figure here comes from that run; each is the median over its repetitions "
            f"({f.reps} for the cheap runs, fewer for the long ones; see Method). Run it again "
            "with `./run bench`.", "", "## Targets", "",
            table(["Target", "Measured (median)", "Result"],
                  [(g.target, g.measured, verdict(g.met)) for g in goals]), ""]


def machine(run, f):
    """What the run ran on, and how busy the machine was meanwhile."""
    m = run.machine
    busy, steal = processor_use(run.load["start"]["cpu"], run.load["end"]["cpu"])
    return ["## Machine", "", table(["", ""], [
        ("Processor", m["processor"]),
        ("Cores", f"{m['cores']} ({m['usable_cores']} usable by the run)"),
        ("Memory", f"{m['memory_gib']:.0f} GiB"), ("Kernel", m["kernel"]),
        ("Virtual machine", "yes (hypervisor flag set)" if m["virtualised"] else "no"),
        ("Idle driver", m["idle_driver"]),
        ("JVM", f"{f.text('env.java', 'vm')} (Java {f.text('env.java', 'version')})"),
        ("Load average (1, 5, 15 min) at start", load_average(run, "start")),
        ("Load average at end", load_average(run, "end")),
        ("Processors busy during the run (all cores, the run included)",
         "?" if busy is None else f"{busy * 100:.1f} %"),
        ("Time stolen by the hypervisor", "?" if steal is None else f"{steal * 100:.2f} %")]),
        ""]


def method(f):
    """How each figure is measured."""
    return ["## Method", "", PROSE["method"].format(
        idle=number(f.m("idle.view", "seconds"), 0),
        rate=number(f.m("scale.streams", "rate_hz", views=64), 0),
        paint=number(f.m("paint.widget", "seconds", **paint_key(PAINTS[0])), 0)), ""]


def floors(f):
    """Floor 1 without a JVM, floor 2 the JNI work alone."""
    one = [(label, *percentiles(f, name), number(f.m(name, "per_second")),
            us(add(f.m(name, "signaller_cpu_us_per_round_trip"),
                   f.m(name, "answerer_cpu_us_per_round_trip"))), spread(p50))
           for name, label in HANDSHAKES if (p50 := f.get(name, "p50_us", name.count(".") == 1))]
    two = [("all five steps", *percentiles(f, "jni.floor"), spread(f.get("jni.floor", "p50_us")))]
    two += [(step, *percentiles(f, "jni.step", step=step),
             spread(f.get("jni.step", "p50_us", step=step))) for step in JNI_STEPS]
    return ["## Results", "", "### Floor 1: the handshake, no JVM", "",
            table(["Round trip", "p50", "p99", "p99.9", "max", "per second",
                   "processor time per round trip (both)", "p50 spread"], one), "",
            "### Floor 2: the JNI work per command", "",
            table(["Per iteration", "p50", "p99", "p99.9", "max", "p50 spread"], two), ""]


def library(f, d):
    """The library's round trip against the floors, and the watch side by side."""
    m, lib, jni, two = f.m, d.lib, d.jni, d.layer_two
    rtts = [("round trip", "library.rtt"),
            ("round trip, SDK that sleeps at once", "library.rtt.sleeping")]
    if f.get("library.rtt.same_cpu", "p50_us", False):
        rtts.append(("round trip, JVM and producer on one CPU", "library.rtt.same_cpu"))
    kernel_floor = add(d.layer, median(jni["p50_us"]))
    fair = ("The run had one processor: the fair floor (two CPUs) was not measured."
            if d.floor_p50 is None else
            f"The fair floor, floor 1 on two CPUs + floor 2: raw futexes {us(d.raw_floor)} "
            f"({figure_us(d.raw_two)} + {figure_us(jni['p50_us'])}), our layer "
            f"{us(d.floor_p50)}. Headline ratio, library round trip / (the layer on two CPUs + "
            f"floor 2): **{ratio(d.ratio_p50)} at p50** ({us(median(lib['p50_us']))} / "
            f"({figure_us(two['p50_us'])} + {figure_us(jni['p50_us'])})) and "
            f"**{ratio(d.ratio_p99)} at p99** ({us(median(lib['p99_us']))} / "
            f"({figure_us(two['p99_us'])} + {figure_us(jni['p99_us'])})); against raw futexes on "
            f"two CPUs **{ratio(d.ratio_raw)} at p50**. Against the floors left to the kernel "
            "(which puts both ends of floor 1 mostly on one processor) the p50 ratio would be "
            f"{ratio(div(median(lib['p50_us']), kernel_floor))}.")
    way_in, way_back = m("library.to_render", "p50_us"), m("library.breakdown", "p50_us")
    goes = [("signal → the view's `render` entered (p50)", us(way_in)),
            ("`render` entered → acknowledgement seen (p50 of the round trip minus the above)",
             us(less(way_back, way_in))),
            ("processor time per command: producer", us(m("library.rtt", "cpu_us_per_command"))),
            ("processor time per command: the view's worker thread",
             us(m("library.jvm", "worker_cpu_us_per_command"))),
            ("wake-ups of the JVM's Service Thread per command",
             number(m("library.jvm", "service_thread_wakeups_per_command"), 2)),
            ("young collections per 1000 commands",
             number(m("library.jvm", "young_collections_per_1000_commands"), 2))]
    same = [m("library.rtt.same_cpu", "cpu_us_per_command", False),
            m("library.jvm.same_cpu", "worker_cpu_us_per_command", False)]
    if None not in same:
        goes.append(("processor time per command on one CPU: producer / worker",
                     f"{us(same[0])} / {us(same[1])}"))
    in_s, back_s = (m(f"library.{n}.sleeping", "p50_us") for n in ("to_render", "breakdown"))

    def both(name, field, unit=us):
        return [unit(m(name + suffix, field)) for suffix in ("", ".sleeping")]

    watch = [("round trip p50", *both("library.rtt", "p50_us")),
             ("round trip p99", *both("library.rtt", "p99_us")),
             ("commands per second", *both("library.rtt", "per_second", number)),
             ("signal → `render` entered (p50)", us(way_in), us(in_s)),
             ("`render` entered → acknowledgement seen (p50)", us(less(way_back, way_in)),
              us(less(back_s, in_s))),
             ("producer processor time per command", *both("library.rtt", "cpu_us_per_command")),
             ("producer sleeps per command",
              *both("library.rtt", "sleeps_per_command", two_digits)),
             ("worker processor time per command",
              *both("library.jvm", "worker_cpu_us_per_command")),
             ("worker sleeps per command",
              *both("library.jvm", "worker_sleeps_per_command", two_digits))]
    cpu = m("library.rtt", "cpu_us_per_command"), m("library.rtt.sleeping", "cpu_us_per_command")
    return ["### The library: producer SDK → libFramecaster → empty render", "",
            table(["", "p50", "p99", "p99.9", "max", "commands per second", "p50 spread"],
                  [(label, *percentiles(f, name), number(m(name, "per_second")),
                    spread(f.get(name, "p50_us"))) for label, name in rtts]), "", fair, "",
            table(["Where a round trip goes", ""], goes), "",
            "### The SDK's watch for the acknowledgement, side by side", "",
            table(["", "watching SDK", "SDK that sleeps at once"], watch), "",
            f"The watch costs the producer {us(less(*cpu))} more processor time per command "
            f"({us(cpu[0])} against {us(cpu[1])}). The worker still sleeps in its wait whenever "
            "no command is there: the library is the same in both columns, and the idle figures "
            "below are its own.", ""]


def painting(f, d):
    """The widget against the display floor, under load, and the profile of a frame."""
    rows = []
    for case, p in d.paints.items():
        glass = "not stamped"
        if "glass_latency_p50_ms" in p:
            glass = (f"{pair(p['glass_latency_p50_ms'], p['glass_latency_p99_ms'])} "
                     f"({number(p['stamps_unread'], 0)} unread)")
        ui = p["ui_cpu_ms_per_painted_frame"]
        rows.append((case_label(case), f"{number(p['per_second'], 0)} ({ms(p['floor'])})",
                     number(p["received_per_second"], 1), number(p["painted_per_second"], 1),
                     ratio(p["worst_painted_ratio"]), ms(ui), ratio(div(ui, p["floor"])),
                     pair(p["latency_p50_ms"], p["latency_p99_ms"]), glass,
                     number(p["producer_fps_lowest"], 1),
                     spread(f.get("paint.widget", "painted_per_second", **paint_key(case)))))
    latency = []
    for case in PAINT_LATENCY:
        p = d.paints[case]
        floor = [div(f.m("display.floor.latency", q, width=case[0], height=case[1], fps=case[2]),
                     1000) for q in ("p50_us", "p99_us")]
        latency.append((case_label(case), pair(*floor), pair(p["latency_p50_ms"],
                                                             p["latency_p99_ms"]),
                        pair(p["glass_latency_p50_ms"], p["glass_latency_p99_ms"])))
    load = {k: f.m("paint.loaded", k, **paint_key(PAINT_LOADED)) for k in (
        "processors_loaded", "received_per_second", "painted_per_second", "producer_fps_lowest",
        "latency_p50_ms", "latency_p99_ms", "caught_up_ms", "painted_after_per_second",
        "received_after_per_second")}
    profiles = {(w, h): {k: f.m("paint.profile", k, width=w, height=h) for k, _ in PROFILE_STEPS}
                for w, h, _, _ in PROFILES}
    steps = [[label] + [ms(profiles[w, h][key]) for w, h, _, _ in PROFILES]
             for key, label in PROFILE_STEPS]
    steps += [[f"**{label}**"] + [f"**{ms(add(*(profiles[w, h][k] for k in keys)))}**"
                                  for w, h, _, _ in PROFILES] for label, keys in PROFILE_SUMS]
    return [
        "### Painting: the SWT widget against the display floor", "",
        table(["Stream and window", "display floor at the window's size a second (per frame)",
               "received a second (per widget)", "painted a second (per widget)",
               "painted / received (worst widget)", "UI thread per painted frame", "UI / floor",
               "latency p50 / p99", "glass latency p50 / p99", "producer fps (lowest)",
               "painted spread"], rows), "", PROSE["painting"], "",
        table(["Stream", "display floor's latency p50 / p99",
               "widget, render to the X server p50 / p99",
               "widget, glass (fc_render to the screen) p50 / p99"], latency), "",
        PROSE["floor_latency"], "",
        f"Every processor busy ({number(load['processors_loaded'], 0)} busy loops in processes "
        f"of their own, {case_label(PAINT_LOADED)}): received "
        f"{number(load['received_per_second'], 1)} and painted "
        f"{number(load['painted_per_second'], 1)} frames a second, the producer at "
        f"{number(load['producer_fps_lowest'], 2)} fps, latency p50 "
        f"{number(load['latency_p50_ms'], 2)} ms and p99 {number(load['latency_p99_ms'], 2)} ms. "
        f"Once the load ended the newest frame was on the screen after "
        f"{number(load['caught_up_ms'], 1)} ms, and the widget then painted "
        f"{number(load['painted_after_per_second'], 1)} of "
        f"{number(load['received_after_per_second'], 1)} frames a second.", "",
        "### Where a frame's milliseconds go", "", PROSE["profile"], "",
        table(["Step"] + [f"{w}×{h} (smaller window {sw}×{sh})" for w, h, sw, sh in PROFILES],
              steps), "", PROSE["profile_after"], ""]


def views(d):
    """The Swing and JavaFX views against their floors, when the run measured them."""
    rows = []
    for name, title in VIEWS:
        for w, h, fps in VIEW_CASES:
            view, floor = (d.views.get((name, w, h, fps, kind)) for kind in ("view", "floor"))
            if view is None or floor is None:
                continue
            ui, ui_floor = (v["ui_cpu_ms_per_painted_frame"] for v in (view, floor))
            rows.append((f"{title}, {w}×{h} at {fps} fps, 1:1", ms(ui_floor), ms(ui),
                         ratio(div(ui, ui_floor)), number(view["received_per_second"], 1),
                         number(view["painted_per_second"], 1),
                         pair(view["latency_p50_ms"], view["latency_p99_ms"]),
                         ms(floor["latency_p50_ms"])))
    if not d.views:
        return []
    return ["### Painting: the Swing and JavaFX views against their floors", "",
            table(["View and stream", "floor's UI thread per frame", "view's UI thread per frame",
                   "view / floor", "received a second", "painted a second", "latency p50 / p99",
                   "floor's latency p50"], rows), "", PROSE["views"], ""]


def formats(d):
    """Each pixel format against BGRx: bytes, the channel, the worker's copy, the UI thread."""
    channel, shown = [], []
    for case in FORMAT_CASES:
        w, h, fps = case
        for fmt, depth, title in FORMATS:
            if d.formats["transport", case, fmt]["p50"] is None:
                continue
            ways = [against_bgrx(d, way, case, fmt, "p50") for way in ("transport", "e2e")]
            channel.append((f"{w}×{h}", title, number(w * h * depth), ratio(depth / 4),
                            us(ways[0][0]), ratio(ways[0][2]), us(ways[1][0]), ratio(ways[1][2])))
    for name, title in FORMAT_VIEWS:
        for case in FORMAT_CASES:
            for fmt, _, format_title in FORMATS:
                if (view := d.formats.get((name, case, fmt))) is None:
                    continue
                cells = [against_bgrx(d, name, case, fmt, field) for field in (
                    "frame_bytes", "worker_cpu_p50_ms", "ui_cpu_ms_per_painted_frame")]
                shown.append((f"{title}, {case[0]}×{case[1]} at {case[2]} fps", format_title,
                              number(cells[0][0]), ratio(cells[0][2]), ms(cells[1][0]),
                              ratio(cells[1][2]), ms(view["worker_copy_p99_ms"]), ms(cells[2][0]),
                              ratio(cells[2][2]), f"{number(view['painted_per_second'], 1)} of "
                              f"{number(view['received_per_second'], 1)}"))
    return ["### Pixel formats: each against BGRx in the same run", "",
            table(["Frame", "format", "bytes a frame", "/ BGRx", "transport alone p50", "/ BGRx",
                   "each byte read once p50", "/ BGRx"], channel), "",
            table(["View and stream", "format", "frame buffer bytes", "/ BGRx",
                   "worker's copy p50 (processor)", "/ BGRx", "worker's copy p99 (wall)",
                   "UI thread per painted frame", "/ BGRx", "painted of received a second"],
                  shown), "", PROSE["formats"], ""]


def sweep(f, d):
    """Frame sizes: the library against the socket and the copies."""
    sizes = [[label] + [us(d.sweep[name, size]) for _, name in SWEEP_COLUMNS]
             for size, label in FRAMES]
    rates = []
    for size, label in ((HD, "1920×1080×4"), (UHD, "3840×2160×4")):
        lt, st, le, se = (f.m(f"sweep.{k}", "per_second", bytes=size) for k in (
            "library.transport", "socket.transport", "library.e2e", "socket.e2e"))
        rates.append((label, number(lt), number(st), ratio(div(lt, st)), number(le), number(se),
                      ratio(div(le, se))))
    spreads = [g.spread() for g in (f.get(name, "p50_us", bytes=size) for name, size in d.sweep)
               if g]
    return ["### Frame sizes: delivery time per frame (p50)", "",
            table(["Frame"] + [label for label, _ in SWEEP_COLUMNS], sizes), "",
            table(["Frames per second", "library, transport", "socket, transport",
                   "library / socket", "library, end to end", "socket, end to end",
                   "library / socket"], rates), "",
            "![Delivery time per frame against frame size](benchmarks.png)", ""] + ([
        f"Spread of the sweep's figures across repetitions: median "
        f"{statistics.median(spreads) * 100:.0f} %, largest {max(spreads) * 100:.0f} %.", ""]
        if spreads else [])


def idle(d, f):
    """The processor time of views that nothing feeds."""
    rows = [(label, number(median(fig), digits), number(fig.high if fig else None, digits))
            for label, fig, digits in (
                ("worker processor time, ms per minute", d.idle, 4),
                ("worker runs in the window", f.get("idle.view", "runs"), 0),
                ("the whole JVM, ms per minute (for scale)",
                 f.get("idle.view", "jvm_ms_per_minute"), 1))]
    return ["### Idle views", "", table(["", "median of the views", "largest"], rows), ""]


def scale(f, d):
    """Memory and threads as views are added, then many views streaming."""
    memory, rows = d.memory, []
    for n in [0] + SCALE_VIEWS:
        (rss, threads), start = memory[n], {1: 0, 64: 1, 256: 64}.get(n)
        rows.append((n, number(rss / 1024 if rss else None, 1), number(threads),
                     "–" if start is None else number(d.kib_per_view[start, n], 1),
                     "–" if start is None or not threads or not memory[start][1] else
                     number((threads - memory[start][1]) / (n - start), 2),
                     spread(f.get("scale.memory", "rss_kb", views=n))))
    after = f.m("scale.memory_after_streams", "rss_kb")
    streams = [(f"{n} view{'s' if n > 1 else ''} streaming",
                *percentiles(f, "scale.streams", views=n),
                number(f.m("scale.streams", "per_second", views=n)),
                number(f.m("scale.streams", "late", views=n)),
                spread(f.get("scale.streams", "p50_us", views=n))) for n in (64, 1)]
    return ["### Scale", "", table(["Views", "VmRSS (MiB)", "threads", "KiB per added view",
                                    "threads per added view", "RSS spread"], rows), ""] + ([
        "The first view's step includes the JVM's own churn (its malloc arenas and heap move by a "
        "few MiB on their own); the steps over many views are the per-view cost. After the 64 "
        f"views had streamed, VmRSS was {number(after / 1024, 1)} MiB, "
        f"{number((after - memory[0][0]) / 64, 1)} KiB per view above the baseline: the JVM's "
        "heap and allocator grow under the attach load.", ""] if after and memory[64][0] else [
    ]) + [table(["Paced round trip", "p50", "p99", "p99.9", "max", "commands per second",
                 "missed slots", "p50 spread"], streams), ""]


def noise(run, f):
    """The run's load, and the figures that moved most across repetitions."""
    busy, _ = processor_use(run.load["start"]["cpu"], run.load["end"]["cpu"])
    noisy = sorted((u for u in f.used if len(u[3].values) > 1 and u[1] == "p50_us"),
                   key=lambda u: -u[3].spread())[:5]
    wide = [u for u in noisy if u[3].spread() > 0.5]
    large = [u for u in wide if u[2].get("bytes", 0) >= 1 << 20]
    return ["## Noise", "",
            f"Load average {load_average(run, 'start')} at the start and "
            f"{load_average(run, 'end')} at the end; processors "
            f"{'?' if busy is None else f'{busy * 100:.1f} %'} busy overall while the run went on "
            f"(it uses one to a few of the {run.machine['cores']}). The spread columns give "
            "(largest − smallest) / median across repetitions. The noisiest medians:", "",
            table(["Figure", "median", "smallest", "largest", "spread"],
                  [(f"`{n}` {' '.join(f'{k}={v}' for k, v in m.items())}".strip(), us(g.median),
                    us(g.low), us(g.high), spread(g)) for n, _, m, g in noisy]), ""] + [
        "Round trips spread widely when some repetitions ran with both ends on one processor "
        "and others on two: the kernel's choice, which the next section measures."] * (
            len(large) < len(wide)) + [
        "Copies and read passes of large frames move with the memory bandwidth that the "
        "machine's other load (see the load average) leaves."] * bool(large) + [""]


def gstreamer(f):
    """framecastsink behind videoconvert: the pool against the copy and against fakesink."""
    sinks = {(name, size): [f.m(name, k, False, width=size[0], height=size[1])
                            for k in ("per_second", "cpu_ms_per_frame")]
             for name, _ in GST_SINKS for size in GST_SIZES}
    top = ["### GStreamer: framecastsink behind videoconvert", ""]
    if all(fps is None for fps, _ in sinks.values()):
        return top + ["Not measured: the build has no GStreamer plugin.", ""]
    rows, gains = [], []
    for size in GST_SIZES:
        floor = sinks["gst.fakesink", size][1]
        for name, label in GST_SINKS:
            fps, cpu = sinks[name, size]
            if fps is not None:
                above = None if name == "gst.fakesink" else less(cpu, floor)
                rows.append((f"{size[0]}×{size[1]}", label, number(fps, 1), number(cpu, 2),
                             "–" if above is None else number(above, 2),
                             spread(f.get(name, "per_second", width=size[0], height=size[1]))))
        (pooled, pooled_cpu), (copying, copying_cpu) = (sinks[n, size] for n in (
            "gst.pooled", "gst.copying"))
        gain, saved = div(pooled, copying), less(copying_cpu, pooled_cpu)
        if gain is not None and saved is not None:
            gains.append(f"{(gain - 1) * 100:+.0f} % frames a second and {number(saved, 2)} ms "
                         f"less processor time a frame at {size[0]}×{size[1]}")
    return top + [PROSE["gstreamer"], "", table([
        "Frame", "sink", "frames a second", "processor ms a frame", "ms a frame above fakesink",
        "frames a second spread"], rows), ""] + (
        ["The pool against the copy: " + ", ".join(gains) + ".", ""] if gains else [])


def where_the_time_goes(run, f, d, goals):
    """Where the round trip's time lies, from the split figures: the prose after the tables."""
    m, text = f.m, PROSE.get
    lib, jni = median(d.lib["p50_us"]), median(d.jni["p50_us"])
    step = {s: m("jni.step", "p50_us", step=s) for s in JNI_STEPS}
    way_in, way_back = m("library.to_render", "p50_us"), m("library.breakdown", "p50_us")
    before_call = add(step["attach"], step["find_class"], step["get_method_id"])
    two, same = (m(f"handshake.layer.{n}", "p50_us", False) for n in ("two_cpus", "same_cpu"))
    cpu = {n: add(*(m(f"handshake.layer.{n}", f"{who}_cpu_us_per_round_trip", False)
                    for who in ("signaller", "answerer"))) for n in ("two_cpus", "same_cpu")}
    jni_same = m("jni.floor.same_cpu", "p50_us", False)
    lines = [text("way_in").format(
        way_in=us(way_in), before_call=us(before_call), wake=us(less(way_in, before_call)),
        way_back=us(less(way_back, way_in)), **{s: us(v) for s, v in step.items()},
        way_back_sleeping=us(less(m("library.breakdown.sleeping", "p50_us"),
                                  m("library.to_render.sleeping", "p50_us"))))]
    if two and same:
        near_same = abs(math.log(d.layer / same)) < abs(math.log(d.layer / two))
        sums = {"two CPUs": two + jni, "one CPU": same + jni}
        near = min(sums, key=lambda k: abs(math.log(lib / sums[k])))
        lines += [text("waking").format(two=us(two), two_cpu=us(cpu["two_cpus"]), same=us(same),
                                        same_cpu=us(cpu["same_cpu"]))
                  + text("waking_virtual") * run.machine["virtualised"],
                  text("kernel").format(layer=us(d.layer), lib=us(lib), near=near,
                                        near_floor="same-CPU" if near_same else "two-CPU",
                                        sum=us(sums[near]), ratio=ratio(div(lib, sums[near])))
                  + text("kernel_fair") * (near_same and near == "two CPUs")]
    if (placement := m("library.placement", "same_cpu_share", False)) is not None:
        lines.append(text("placement").format(share=placement * 100))
    floor_service = m("jni.jvm", "service_thread_wakeups_per_iteration")
    raw_two, sleeping = (m(n, "p50_us", False) for n in ("handshake.raw.two_cpus",
                                                         "library.rtt.sleeping"))
    sleeps = [m(f"library.jvm{s}", "worker_sleeps_per_command", False) for s in ("", ".sleeping")]
    if None not in (raw_two, sleeping, *sleeps):
        fair = raw_two + jni
        lines.append(text("watch").format(
            sleeps=number(sleeps[0], 2), sleeping=us(sleeping), lib=us(lib), jni=us(jni),
            own=us(lib - jni), more=us(sleeping - lib), raw_two=us(raw_two),
            sleeps_sleeping=number(sleeps[1], 2), share=number(raw_two / fair * 100, 0),
            fair=us(fair), jni_share=ratio(jni / fair), limit=LIBRARY_VS_RAW_FLOOR,
            room=us(LIBRARY_VS_RAW_FLOOR * fair - jni)))
    lines.append(text("work").format(
        producer=us(m("library.rtt", "cpu_us_per_command")), jni=us(jni),
        worker=us(m("library.jvm", "worker_cpu_us_per_command")),
        service=number(m("library.jvm", "service_thread_wakeups_per_command"), 2),
        floor_service=number(floor_service, 2),
        collections=number(m("library.jvm", "young_collections_per_1000_commands"), 2)))
    gc, collections = (m("scale.streams_jvm", k, False, views=64)
                       for k in ("gc_ms_per_second", "collections_per_second"))
    if gc and collections:
        lines.append(text("collections").format(collections=number(collections, 1),
                                                gc=number(gc, 1),
                                                p99=us(m("scale.streams", "p99_us", views=64))))
    transport = {size: (d.sweep["sweep.library.transport", size],
                        d.sweep["sweep.socket.transport", size]) for size, _ in FRAMES}
    crossover = next((label for size, label in FRAMES if None not in transport[size]
                      and transport[size][0] < transport[size][1]), None)
    if crossover and crossover != FRAMES[0][1]:
        small = [transport[size][1] for size, _ in FRAMES[:3]]
        lines.append(text("crossover").format(crossover=crossover, low=us(min(small)),
                                              high=us(max(small))))
    lib_same = m("library.rtt.same_cpu", "p50_us", False)
    if lib_same and same and jni_same:
        pinned = div(lib_same, same + jni_same)
        lines.append(text("pinned").format(
            lib_same=us(lib_same), ratio=ratio(pinned), same=us(same), jni_same=us(jni_same),
            within="within" if pinned <= PINNED_VS_SAME_CPU_FLOORS else "outside",
            limit=PINNED_VS_SAME_CPU_FLOORS))
    missed = [g.target for g in goals if g.met is False]
    return ["## Where the time goes", "", text("where"), ""] + lines + ["", (
        "Missed: " + "; ".join(missed) + "." if missed else "Every target was met in this run.")]
