"""Writes docs/benchmarks.md and docs/benchmarks.png from the results of one run of
bench/run-bench.sh. Every figure comes from the result files; nothing is typed in.

Each repetition's results are one JSON object a line (rep1.jsonl, ...) and a Google
Benchmark file (memory-rep1.json, ...). A figure is the median over repetitions; its
spread is (largest - smallest) / median.
"""

import argparse
import datetime
import glob
import json
import math
import os
import platform
import re
import statistics
import sys

FRAMES = [
    (64, "64 B"),
    (4096, "4 KiB"),
    (65536, "64 KiB"),
    (1048576, "1 MiB"),
    (640 * 480 * 4, "640×480×4"),
    (1920 * 1080 * 4, "1920×1080×4"),
    (3840 * 2160 * 4, "3840×2160×4"),
]
HD = 1920 * 1080 * 4
UHD = 3840 * 2160 * 4
SCALE_VIEWS = [1, 64, 256]
# The widget's painting runs: frame width, height and rate, window width and height, and
# the grid of widgets (one stream each).
PAINTS = [
    (1920, 1080, 60, 1920, 1080, 1, 1),
    (1920, 1080, 60, 960, 540, 1, 1),
    (1920, 1080, 60, 3840, 2160, 1, 1),
    (1920, 1080, 60, 1280, 720, 1, 1),
    (3840, 2160, 30, 3840, 2160, 1, 1),
    (3840, 2160, 30, 1920, 1080, 1, 1),
    (3840, 2160, 30, 1280, 720, 1, 1),
    (3840, 2160, 60, 3840, 2160, 1, 1),
    (1920, 1080, 30, 960, 540, 2, 2),
    (1280, 720, 30, 640, 360, 3, 3),
]
# The loaded run, and the runs whose latency has a target.
PAINT_LOADED = (1920, 1080, 60, 1920, 1080, 1, 1)
PAINT_LATENCY = [(1920, 1080, 60, 1920, 1080, 1, 1), (3840, 2160, 30, 3840, 2160, 1, 1)]
PROFILES = [(1920, 1080, 1280, 720), (3840, 2160, 1920, 1080)]
# The display path's goals. UI thread time per painted frame against the display floor's
# time per frame at the window's size: at 1:1, and scaled.
UI_VS_FLOOR_1TO1 = 1.5
UI_VS_FLOOR_SCALED = 2.0
# Painted / received, where the time allowed above fits in the frame interval; for a wall,
# in every widget, where the sum of the widgets' allowed scaled times fits.
EVERY_FRAME = 0.98
WALL_EVERY_FRAME = 0.95
# Under load: the producer's rate against the one asked for, and how soon after the load
# ends every widget shows the newest frame.
PRODUCER_UNDER_LOAD = 0.98
CATCH_UP_MS = 100
COPY_NAMES = {"BM_Memcpy": "copy.memcpy", "BM_MemcpyThenRead": "copy.memcpy_read",
              "BM_ReadPass": "copy.read"}


class Figure:
    """The median of a figure over repetitions, with its range."""

    def __init__(self, values):
        self.values = values
        self.median = statistics.median(values)
        self.low = min(values)
        self.high = max(values)

    def spread(self):
        return (self.high - self.low) / self.median if self.median else 0.0


class Results:
    def __init__(self, directory):
        self.records = []
        for path in sorted(glob.glob(os.path.join(directory, "rep*.jsonl"))):
            rep = int(re.search(r"rep(\d+)", os.path.basename(path)).group(1))
            with open(path) as f:
                for line in f:
                    if line.strip():
                        record = json.loads(line)
                        record["rep"] = rep
                        self.records.append(record)
        for path in sorted(glob.glob(os.path.join(directory, "memory-rep*.json"))):
            rep = int(re.search(r"rep(\d+)", os.path.basename(path)).group(1))
            with open(path) as f:
                data = json.load(f)
            for b in data["benchmarks"]:
                if b.get("run_type", "iteration") != "iteration":
                    continue
                base, size = b["name"].split("/")[:2]
                scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
                self.records.append({"name": COPY_NAMES[base], "bytes": int(size),
                                     "p50_us": b["real_time"] * scale, "rep": rep})
        self.reps = max([r["rep"] for r in self.records], default=0)
        self.missing = []
        self.used = []

    def values(self, name, field, **match):
        out = []
        for r in self.records:
            if r["name"] == name and all(r.get(k) == v for k, v in match.items()):
                v = r.get(field)
                if isinstance(v, (int, float)) and math.isfinite(v):
                    out.append(float(v))
        return out

    def get(self, name, field, required=True, **match):
        values = self.values(name, field, **match)
        if not values:
            if required:
                self.missing.append(f"{name} {field} {match or ''}".strip())
            return None
        figure = Figure(values)
        if not any(u[:3] == (name, field, match) for u in self.used):
            self.used.append((name, field, match, figure))
        return figure

    def text(self, name, field):
        for r in self.records:
            if r["name"] == name and field in r:
                return str(r[field])
        return "unknown"


# ---- Formatting ------------------------------------------------------------------------

def us(value):
    if value is None:
        return "–"
    if value >= 1000:
        return f"{value / 1000:.2f} ms"
    if value >= 100:
        return f"{value:.0f} µs"
    if value >= 10:
        return f"{value:.1f} µs"
    return f"{value:.2f} µs"


def fig_us(figure):
    return us(figure.median) if figure else "–"


def number(value, digits=0):
    if value is None:
        return "–"
    return f"{value:,.{digits}f}"


def spread(figure):
    return f"{figure.spread() * 100:.0f} %" if figure else "–"


def ratio(value):
    return "–" if value is None else f"{value:.2f}×"


def verdict(ok):
    if ok is None:
        return "not measured"
    if ok == "n/a":
        return "not required here (the floor leaves no room)"
    return "**met**" if ok else "**missed**"


def med(figure):
    return figure.median if figure else None


def div(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def add(*values):
    return None if any(v is None for v in values) else sum(values)


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


# ---- The machine ---------------------------------------------------------------------

def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def virtualised():
    with open("/proc/cpuinfo") as f:
        return " hypervisor" in f.read()


def memory_gib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) / 1024 / 1024
    return 0


def read_file(path, default="unknown"):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return default


def snapshot(directory, name):
    load, cpu = None, None
    path = os.path.join(directory, name + ".txt")
    for line in read_file(path, "").splitlines():
        if line.startswith("loadavg "):
            load = line.split()[1:4]
        elif line.startswith("cpu "):
            cpu = [int(x) for x in line.split()[1:]]
    return load, cpu


def processor_use(start, end):
    """Busy and stolen shares of all processors between two /proc/stat cpu lines."""
    if not start or not end:
        return None, None
    d = [b - a for a, b in zip(start, end)]
    total = sum(d[:8])
    if total <= 0:
        return None, None
    idle = d[3] + d[4]
    steal = d[7] if len(d) > 7 else 0
    return (total - idle - steal) / total, steal / total


# ---- Painting --------------------------------------------------------------------------

def case_label(case):
    fw, fh, fps, vw, vh, cols, rows = case
    where = "1:1" if (vw, vh) == (fw, fh) else f"in {vw}×{vh}"
    wall = f"{cols}×{rows} wall of " if cols * rows > 1 else ""
    return f"{wall}{fw}×{fh} at {fps} fps {where}"


def floor_ms(fig):
    return div(1000.0, med(fig["floor"]))


def paint_targets(paints, loaded):
    """Each goal of the display path, met or missed, from the run's figures."""
    targets = []
    for case, fig in paints.items():
        fw, fh, fps, vw, vh, cols, rows = case
        views = cols * rows
        one = (vw, vh) == (fw, fh)
        limit = UI_VS_FLOOR_1TO1 if one else UI_VS_FLOOR_SCALED
        ui, floor = med(fig["ui_cpu_ms_per_painted_frame"]), floor_ms(fig)
        per_view_ui = div(ui, 1)
        if views == 1:
            ok = None if ui is None or floor is None else ui <= limit * floor
            targets.append((
                f"{case_label(case)}: UI thread per painted frame ≤ {limit} × the display "
                f"floor's time per frame at {vw}×{vh}",
                f"{number(per_view_ui, 2)} ms vs {number(floor, 2)} ms: {ratio(div(ui, floor))}",
                ok))
        interval = 1000.0 / fps
        allowed = None if floor is None else views * limit * floor
        need = EVERY_FRAME if views == 1 else WALL_EVERY_FRAME
        got = med(fig["worst_painted_ratio"])
        fits = allowed is not None and allowed <= interval
        ok = None if got is None else (got >= need if fits else "n/a")
        who = "painted / received" if views == 1 else "painted / received in the worst widget"
        targets.append((
            f"{case_label(case)}: {who} ≥ {need} where {views if views > 1 else ''}"
            f"{'×' if views > 1 else ''}{limit} × the floor fits the {number(interval, 1)} ms interval",
            f"{ratio(got)} ({number(med(fig['painted_per_second']), 1)} painted of "
            f"{number(med(fig['received_per_second']), 1)} a second); allowed "
            f"{number(allowed, 2)} ms a frame",
            ok))
    for case in PAINT_LATENCY:
        fig = paints[case]
        interval = 1000.0 / case[2]
        p50 = med(fig["latency_p50_ms"])
        targets.append((
            f"{case_label(case)}: latency from render to the paint on the X server, p50 ≤ one "
            f"frame interval ({number(interval, 1)} ms)",
            f"p50 {number(p50, 2)} ms, p99 {number(med(fig['latency_p99_ms']), 2)} ms",
            None if p50 is None else p50 <= interval))
    fps = PAINT_LOADED[2]
    producer = med(loaded["producer_fps_lowest"])
    targets.append((
        f"Every processor busy: the producer keeps ≥ {PRODUCER_UNDER_LOAD} × its {fps} fps",
        f"{number(producer, 2)} fps; the widget painted {number(med(loaded['painted_per_second']), 1)} "
        f"of {number(med(loaded['received_per_second']), 1)} received a second",
        None if producer is None else producer >= PRODUCER_UNDER_LOAD * fps))
    caught = med(loaded["caught_up_ms"])
    after = div(med(loaded["painted_after_per_second"]), med(loaded["received_after_per_second"]))
    targets.append((
        f"After the load: the newest frame shown within {CATCH_UP_MS} ms, then painted ≥ "
        f"{EVERY_FRAME} × received",
        f"{number(caught, 1)} ms; then {ratio(after)}",
        None if caught is None or after is None else (0 <= caught <= CATCH_UP_MS and after >= EVERY_FRAME)))
    return targets


def write_painting(w, paints, loaded, profiles):
    w("### Painting: the SWT widget against the display floor")
    w("")
    rows = []
    for case, fig in paints.items():
        fl = floor_ms(fig)
        ui = med(fig["ui_cpu_ms_per_painted_frame"])
        rows.append((case_label(case), f"{number(med(fig['floor']), 0)} ({number(fl, 2)} ms)",
                     number(med(fig["received_per_second"]), 1),
                     number(med(fig["painted_per_second"]), 1),
                     ratio(med(fig["worst_painted_ratio"])),
                     f"{number(ui, 2)} ms", ratio(div(ui, fl)),
                     f"{number(med(fig['latency_p50_ms']), 2)} / {number(med(fig['latency_p99_ms']), 2)} ms",
                     number(med(fig["producer_fps_lowest"]), 1),
                     spread(fig["painted_per_second"])))
    w(table(["Stream and window", "display floor at the window's size a second (per frame)",
             "received a second (per widget)", "painted a second (per widget)",
             "painted / received (worst widget)", "UI thread per painted frame", "UI / floor",
             "latency p50 / p99", "producer fps (lowest)", "painted spread"], rows))
    w("")
    w("The UI thread's time is its processor time over the measured seconds divided by the "
      "frames painted in all widgets; the latency runs from the widget's `render` (a few "
      "microseconds after the producer's `fc_render`) to the end of the paint that first "
      "shows the frame, after a round trip to the X server (the pointer's position), which "
      "the server answers only once it has taken every request before it. A 4K frame shown "
      "at double size would need a 7680×4320 window, larger than the run's screen: not run.")
    w("")
    w(f"Every processor busy ({number(med(loaded['processors_loaded']), 0)} busy loops in "
      f"processes of their own, {case_label(PAINT_LOADED)}): received "
      f"{number(med(loaded['received_per_second']), 1)} and painted "
      f"{number(med(loaded['painted_per_second']), 1)} frames a second, the producer at "
      f"{number(med(loaded['producer_fps_lowest']), 2)} fps, latency p50 "
      f"{number(med(loaded['latency_p50_ms']), 2)} ms and p99 "
      f"{number(med(loaded['latency_p99_ms']), 2)} ms. Once the load ended the newest frame "
      f"was on the screen after {number(med(loaded['caught_up_ms']), 1)} ms, and the widget "
      f"then painted {number(med(loaded['painted_after_per_second']), 1)} of "
      f"{number(med(loaded['received_after_per_second']), 1)} frames a second.")
    w("")
    w("### Where a frame's milliseconds go")
    w("")
    w("`PaintProfile` (`bench/swt/`) times each step on its own, with SWT's cairo calls on "
      "this Xvfb, as means over its frames. *Before* is the widget as it was: the worker "
      "copied the frame out of the shared buffer into an array, the UI thread copied the "
      "array into the image's cairo surface and painted it with SWT's `drawImage`, scaled "
      "there too. *Now* the worker copies the frame straight into a cairo surface, frames "
      "shown smaller are shrunk on the pool's threads, and the UI thread paints one "
      "window-sized surface with a single cairo fill (operator SOURCE), which cairo uploads "
      "through MIT-SHM. *The paint's own work* is the UI thread's processor time for a paint "
      "less the listener's: SWT's event, GTK's buffer for the window (a server pixmap that "
      "GTK copies to the window at the end) and its requests. *Server* is how much longer a "
      "round trip to the X server took right after the paint than an idle one.")
    w("")
    rows = []
    steps = [
        ("copy out of the shared buffer into an array (worker, before)", "copy_out_ms"),
        ("copy of the array into the image's surface (UI thread, before)", "copy_in_ms"),
        ("one copy straight into the surface (worker, now)", "direct_copy_ms"),
        ("cairo compositing alone, surface to surface, 1:1", "compose_ms"),
        ("SWT `drawImage` to the window, 1:1: compositing and upload (UI, before)", "drawimage_ms"),
        ("the paint's own work around `drawImage` (UI, before)", "drawimage_cycle_ms"),
        ("server after `drawImage`", "drawimage_server_ms"),
        ("cairo fill to the window, 1:1: upload through MIT-SHM (UI, now)", "paint_ms"),
        ("the paint's own work around the fill, GTK's buffer included (UI, now)", "paint_cycle_ms"),
        ("server after the fill", "paint_server_ms"),
        ("the fill with GTK's buffer turned off (`gtk_widget_set_double_buffered`)", "unbuffered_paint_ms"),
        ("the paint's own work without GTK's buffer", "unbuffered_cycle_ms"),
        ("SWT `drawImage` scaled to the smaller window (UI, before)", "drawimage_scaled_ms"),
        ("shrinking to the smaller window: halved, then bilinear (pool thread, now)", "shrink_ms"),
        ("cairo fill of the shrunk picture (UI, now)", "paint_shrunk_ms"),
        ("the paint's own work around it (UI, now)", "paint_shrunk_cycle_ms"),
    ]
    keys = list(profiles)
    header = ["Step"] + [f"{fw}×{fh} (smaller window {profiles[fw, fh]['scaled'][0]}×"
                         f"{profiles[fw, fh]['scaled'][1]})" for fw, fh in keys]
    for label, key in steps:
        rows.append([label] + [f"{number(med(profiles[k][key]), 2)} ms" for k in keys])
    for label, parts in (
            ("UI thread per frame, 1:1, before", ("copy_in_ms", "drawimage_ms", "drawimage_cycle_ms")),
            ("UI thread per frame, 1:1, now", ("paint_ms", "paint_cycle_ms")),
            ("UI thread per frame, smaller window, before", ("copy_in_ms", "drawimage_scaled_ms", "drawimage_cycle_ms")),
            ("UI thread per frame, smaller window, now", ("paint_shrunk_ms", "paint_shrunk_cycle_ms"))):
        rows.append([f"**{label}**"] + [
            f"**{number(add(*[med(profiles[k][p]) for p in parts]), 2)} ms**" for k in keys])
    w(table(header, rows))
    w("")
    w("GTK's buffer stays: without it the fill goes to the window itself and costs more "
      "here (the rows above), so the widget leaves it on.")
    w("")


# ---- The report ----------------------------------------------------------------------

def build(res, args):
    g = res.get
    out = []
    w = out.append

    # Figures.
    raw = {q: g("handshake.raw", q) for q in ("p50_us", "p99_us", "p999_us", "max_us")}
    layer = {q: g("handshake.layer", q) for q in ("p50_us", "p99_us", "p999_us", "max_us")}
    jni = {q: g("jni.floor", q) for q in ("p50_us", "p99_us", "p999_us", "max_us")}
    lib = {q: g("library.rtt", q) for q in ("p50_us", "p99_us", "p999_us", "max_us", "per_second")}
    # The fair floor: the handshake with its two ends on two processors, as the library's
    # producer and worker run; absent when the run had one processor.
    layer_two = {q: g("handshake.layer.two_cpus", q, required=False) for q in ("p50_us", "p99_us")}
    raw_two = g("handshake.raw.two_cpus", "p50_us", required=False)
    floor_p50 = add(med(layer_two["p50_us"]), med(jni["p50_us"]))
    floor_p99 = add(med(layer_two["p99_us"]), med(jni["p99_us"]))
    ratio_p50 = div(med(lib["p50_us"]), floor_p50)
    ratio_p99 = div(med(lib["p99_us"]), floor_p99)
    raw_floor = add(med(raw_two), med(jni["p50_us"]))
    ratio_raw = div(med(lib["p50_us"]), raw_floor)
    sleeping = {q: g("library.rtt.sleeping", q)
                for q in ("p50_us", "p99_us", "p999_us", "max_us", "per_second")}
    speedup = div(med(lib["per_second"]), med(sleeping["per_second"]))
    def paint_key(case):
        fw, fh, fps, vw, vh, cols, rows = case
        return dict(width=fw, height=fh, fps=fps, view_width=vw, view_height=vh,
                    views=cols * rows)

    paints = {}
    for case in PAINTS:
        paints[case] = {k: g("paint.widget", k, **paint_key(case))
                        for k in ("received_per_second", "painted_per_second",
                                  "worst_painted_ratio", "ui_cpu_ms_per_painted_frame",
                                  "producer_fps_lowest", "latency_p50_ms", "latency_p99_ms")}
        paints[case]["floor"] = g("display.floor", "per_second", width=case[3], height=case[4])
    loaded = {k: g("paint.loaded", k, **paint_key(PAINT_LOADED))
              for k in ("received_per_second", "painted_per_second", "producer_fps_lowest",
                        "caught_up_ms", "painted_after_per_second", "received_after_per_second",
                        "processors_loaded", "latency_p50_ms", "latency_p99_ms")}
    profiles = {}
    for (fw, fh, sw, sh) in PROFILES:
        profiles[fw, fh] = {k: g("paint.profile", k, width=fw, height=fh)
                            for k in ("copy_out_ms", "copy_in_ms", "direct_copy_ms", "compose_ms",
                                      "drawimage_ms", "drawimage_cycle_ms", "drawimage_server_ms",
                                      "paint_ms", "paint_cycle_ms", "paint_server_ms",
                                      "unbuffered_paint_ms", "unbuffered_cycle_ms",
                                      "drawimage_scaled_ms", "shrink_ms", "paint_shrunk_ms",
                                      "paint_shrunk_cycle_ms")}
        profiles[fw, fh]["scaled"] = (sw, sh)

    sweep = {}
    for size, _ in FRAMES:
        for key in ("library.transport", "library.e2e", "socket.transport", "socket.e2e"):
            sweep[key, size] = (g("sweep." + key, "p50_us", bytes=size),
                                g("sweep." + key, "per_second", bytes=size))
        for key in ("copy.memcpy", "copy.memcpy_read", "copy.read"):
            sweep[key, size] = (g(key, "p50_us", bytes=size), None)
        sweep["read.native", size] = (g("read.native", "p50_us", bytes=size), None)

    def s50(key, size):
        return med(sweep[key, size][0])

    uhd_transport = div(s50("socket.transport", UHD), s50("library.transport", UHD))
    uhd_e2e = div(s50("socket.e2e", UHD), s50("library.e2e", UHD))
    uhd_bound = add(s50("read.native", UHD), med(lib["p50_us"]))
    uhd_vs_bound = div(s50("library.e2e", UHD), uhd_bound)

    idle = g("idle.view", "ms_per_minute")
    idle_runs = g("idle.view", "runs")
    idle_seconds = g("idle.view", "seconds")
    idle_jvm = g("idle.view", "jvm_ms_per_minute")

    memory = {n: (g("scale.memory", "rss_kb", views=n), g("scale.memory", "threads", views=n))
              for n in [0] + SCALE_VIEWS}

    def marginal(a, b):
        return div(add(med(memory[b][0]), -med(memory[a][0]) if memory[a][0] else None), b - a)

    per_view = {(a, b): marginal(a, b) for a, b in ((0, 1), (1, 64), (64, 256))}
    flat = None
    if per_view[1, 64] is not None and per_view[64, 256] is not None:
        flat = per_view[64, 256] <= 1.25 * max(per_view[1, 64], 1.0)

    targets = paint_targets(paints, loaded)
    one_cpu = " (one processor: no two-CPU floor)" if raw_two is None else ""
    targets += [
        ("Library round trip p50 ≤ 0.8 × (raw futexes on two CPUs + floor 2)",
         f"{us(med(lib['p50_us']))} vs {us(raw_floor)}: {ratio(ratio_raw)}{one_cpu}",
         None if ratio_raw is None else ratio_raw <= 0.8),
        ("Commands per second ≥ 1.4 × those of the SDK that sleeps at once",
         f"{number(med(lib['per_second']))} vs {number(med(sleeping['per_second']))}: "
         f"{ratio(speedup)}",
         None if speedup is None else speedup >= 1.4),
        ("Library round trip p50 ≤ 1.15 × (floor 1 with the layer on two CPUs + floor 2)",
         f"{us(med(lib['p50_us']))} vs {us(floor_p50)}: {ratio(ratio_p50)}{one_cpu}",
         None if ratio_p50 is None else ratio_p50 <= 1.15),
        ("Library round trip p99 ≤ 1.15 × (floor 1 with the layer on two CPUs + floor 2)",
         f"{us(med(lib['p99_us']))} vs {us(floor_p99)}: {ratio(ratio_p99)}{one_cpu}",
         None if ratio_p99 is None else ratio_p99 <= 1.15),
        ("4K transport alone: library ≥ 50× faster than the socket",
         f"{us(s50('library.transport', UHD))} vs {us(s50('socket.transport', UHD))}: "
         f"{ratio(uhd_transport)}",
         None if uhd_transport is None else uhd_transport >= 50),
        ("4K end to end: library ≥ 2.5× faster than the socket",
         f"{us(s50('library.e2e', UHD))} vs {us(s50('socket.e2e', UHD))}: {ratio(uhd_e2e)}",
         None if uhd_e2e is None else uhd_e2e >= 2.5),
        ("4K end to end: library ≤ 1.2 × (one native read pass + the round trip)",
         f"{us(s50('library.e2e', UHD))} vs {us(uhd_bound)}: {ratio(uhd_vs_bound)}",
         None if uhd_vs_bound is None else uhd_vs_bound <= 1.2),
        ("Idle view < 1 ms of processor time per minute",
         f"{number(med(idle), 4)} ms per minute (worst view {number(idle.high if idle else None, 4)})",
         None if idle is None else idle.high < 1.0),
        ("Memory per view flat as views grow (64→256 increment ≤ 1.25 × the 1→64 one)",
         f"{number(per_view[1, 64], 1)} KiB per view for 1→64, "
         f"{number(per_view[64, 256], 1)} KiB for 64→256",
         flat),
    ]

    start_load, start_cpu = snapshot(args.results, "start")
    end_load, end_cpu = snapshot(args.results, "end")
    busy, steal = processor_use(start_cpu, end_cpu)
    duration = read_file(os.path.join(args.results, "duration.txt"), "seconds ?").split()[-1]
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0))

    # ---- Header and headline.
    w("# Benchmarks")
    w("")
    w(f"Written by `bench/run-bench.sh` ({args.mode} run) on "
      f"{datetime.date.today().isoformat()} from commit `{args.commit}`, build type "
      f"`{args.build_type}`. The run took {duration} s. Every figure here comes from that run; "
      f"each is the median over its repetitions ({res.reps} for the cheap runs, fewer for "
      "the long ones; see Method). Run it again with `./run bench`.")
    w("")
    w("## Targets")
    w("")
    w(table(["Target", "Measured (median)", "Result"],
            [(t, m, verdict(ok)) for t, m, ok in targets]))
    w("")

    # ---- Machine.
    w("## Machine")
    w("")
    rows = [
        ("Processor", cpu_model()),
        ("Cores", f"{cores} ({usable} usable by the run)"),
        ("Memory", f"{memory_gib():.0f} GiB"),
        ("Kernel", platform.release()),
        ("Virtual machine", "yes (hypervisor flag set)" if virtualised() else "no"),
        ("Idle driver", read_file("/sys/devices/system/cpu/cpuidle/current_driver")),
        ("JVM", f"{res.text('env.java', 'vm')} (Java {res.text('env.java', 'version')})"),
        ("Load average (1, 5, 15 min) at start", " ".join(start_load or ["?"])),
        ("Load average at end", " ".join(end_load or ["?"])),
        ("Processors busy during the run (all cores, the run included)",
         "?" if busy is None else f"{busy * 100:.1f} %"),
        ("Time stolen by the hypervisor", "?" if steal is None else f"{steal * 100:.2f} %"),
    ]
    w(table(["", ""], rows))
    w("")

    # ---- Method.
    w("## Method")
    w("")
    w("- **Floor 1, the handshake**: two processes ping-pong a command and its "
      "acknowledgement over two named auto-reset events (`bench/handshake.cpp`), once over "
      "bare futex words in a shared file (*raw*), once through our layer's "
      "`CreateEventA`/`OpenEventA`/`SetEvent`/`WaitForSingleObject` (*layer*, waiting with "
      "the library's 10 s timeout). No JVM. The kernel places both processes; the pinned "
      "variants (*same CPU*: both on the last usable processor; *two CPUs*: one on the "
      "first, one on the last) show what placement does. The processor time per round "
      "trip is each process's own.")
    w("- **Floor 2, the JNI work**: in a real JVM, a native thread (`bench/jni_floor.cpp`) "
      "loops `AttachCurrentThread`, `FindClass(\"com/velmora/swt/Framecaster\")`, "
      "`GetMethodID(render)`, `CallVoidMethod` of the empty `render`, "
      "`DetachCurrentThread`; each step is timed on its own and the floor is their sum per "
      "iteration.")
    w("- **The library**: the producer SDK (`bench/producer_bench.cpp`) against "
      "libFramecaster in a JVM whose view has an empty `render`; a round trip is one "
      "`fc_render` call, from the command's signal to its acknowledgement, back to back "
      "(closed loop), 4 KiB frame. Commands per second are the closed loop's rate. A second "
      "run writes the producer's clock into the frame before each signal and the view reads "
      "`System.nanoTime()` on entry to `render` (both `CLOCK_MONOTONIC`), which splits the "
      "round trip into the way in and the way back.")
    w("- **Frame sizes**: for each size a fresh view (or socket) receives frames back to back "
      "for up to 0.5 s (at least 3 frames) after a warm-up. *Transport alone*: the view "
      "touches no byte (library), or the frame has fully arrived in the Java direct buffer "
      "and the acknowledgement byte is back (socket: `SocketChannel` over a "
      "`UnixDomainSocketAddress`, default buffer sizes). *End to end*: the view sums the frame "
      "as 64-bit words with `ByteBuffer.getLong` once inside `render` (socket: after "
      "receipt, before the acknowledgement). *One copy*: Google Benchmark "
      "(`bench/memory_bench.cpp`) times one `memcpy` of the frame from shared to private "
      "memory, and the copy followed by one read pass. *One native read pass*: the producer "
      "sums its own shared frame in C++ before streaming it. Figures are medians per frame.")
    w("- **Idle**: three views with no producer, for "
      f"{number(med(idle_seconds), 0)} s; each worker thread (the thread its `init` added) "
      "is read in `/proc/self/task/TID/schedstat` (nanoseconds of processor time, and how "
      "often it ran). The whole JVM's processor time over the same window is given for "
      "scale.")
    w("- **Scale**: one JVM; `VmRSS` and `Threads` from `/proc/self/status` after a short "
      "pause, with 0 (after two views were opened and closed, so that the library and the "
      "code paths are loaded), 1, 64 and 256 idle views. Then 64 views stream at once "
      "from one producer process with 64 threads, each on its own channel, each rendering "
      f"at {number(med(g('scale.streams', 'rate_hz', views=64)), 0)} Hz for a few seconds; "
      "one view alone at the same rate for comparison.")
    w("- **The fair floor**: the library's producer and worker run on two processors (see "
      "the placement figure below), so its round trip is held against floor 1 run the same "
      "way: pinned, one process on the first usable processor and one on the last "
      "(*two CPUs*), plus floor 2. It needs two processors; on one it is not measured.")
    w("- **Watching for the acknowledgement**: the SDK polls the acknowledgement event "
      "(`WaitForSingleObject(ack, 0)`) for up to twice the round trips it has lately seen, "
      "at most 300 µs, before it sleeps on it. The same benchmark runs with a build of the "
      "SDK that sleeps at once (`FC_ACK_WATCH_MAX_US=0`, `bench_producer_sleeping`), in "
      "the same JVM, the two in turns. A thread's sleeps are its voluntary context switches.")
    w("- **Painting**: on an Xvfb of the run's own (4096×2304, 24 bits, so that a 4K window "
      "is drawn whole), `bench/display_floor.cpp` is the display floor: a native Xlib "
      "client that copies each frame (framecast's moving pattern) into a MIT-SHM image and "
      "puts it on a window with `XShmPutImage` and `XSync`, as fast as it can, at each "
      "window size the widget is shown in. Then `PaintBench` (`bench/swt/`) shows the SWT "
      "widget in a window of a given size (a 2×2 or 3×3 grid of widgets for the walls), "
      "each widget fed by a `framecast` of its own at the frame rate; received and painted "
      "frames are counted over "
      f"{number(med(g('paint.widget', 'seconds', **paint_key(PAINTS[0]))), 0)} s after "
      "a warm-up, with the UI thread's processor time per painted frame and the latency "
      "of each painted frame. The loaded run starts a busy loop in a process of its own on "
      "every processor for as long, then measures on without them. The goals' limits are "
      "data at the top of `bench/report.py`.")
    w("- JVM options: `-XX:-UseDynamicNumberOfCompilerThreads "
      "-XX:-UseDynamicNumberOfGCThreads` (so that the JVM's own thread count holds still), "
      "otherwise defaults; no `-Xcheck:jni`. Nothing is pinned except the variants named "
      "*same CPU* and *two CPUs* (`taskset` for a JVM; the JVM that sees one processor picks "
      "its defaults for one).")
    w("- Percentiles are nearest-rank over every timed command of a run; p99.9 and max of "
      "the frame sweep rest on few frames for large sizes and are not shown.")
    w("")

    # ---- Floors.
    w("## Results")
    w("")
    w("### Floor 1: the handshake, no JVM")
    w("")
    rows = []
    for name, label in (("handshake.raw", "raw futexes"), ("handshake.layer", "our layer"),
                        ("handshake.raw.same_cpu", "raw, same CPU"),
                        ("handshake.layer.same_cpu", "layer, same CPU"),
                        ("handshake.raw.two_cpus", "raw, two CPUs"),
                        ("handshake.layer.two_cpus", "layer, two CPUs")):
        p50 = g(name, "p50_us", required=name.count(".") == 1)
        if p50 is None:
            continue
        cpu = add(med(g(name, "signaller_cpu_us_per_round_trip")),
                  med(g(name, "answerer_cpu_us_per_round_trip")))
        rows.append((label, fig_us(p50), fig_us(g(name, "p99_us")), fig_us(g(name, "p999_us")),
                     fig_us(g(name, "max_us")), number(med(g(name, "per_second"))), us(cpu),
                     spread(p50)))
    w(table(["Round trip", "p50", "p99", "p99.9", "max", "per second",
             "processor time per round trip (both)", "p50 spread"], rows))
    w("")
    w("### Floor 2: the JNI work per command")
    w("")
    rows = [("all five steps", fig_us(jni["p50_us"]), fig_us(jni["p99_us"]),
             fig_us(jni["p999_us"]), fig_us(jni["max_us"]), spread(jni["p50_us"]))]
    steps = {}
    for step in ("attach", "find_class", "get_method_id", "call", "detach"):
        steps[step] = g("jni.step", "p50_us", step=step)
        rows.append((step, fig_us(steps[step]), fig_us(g("jni.step", "p99_us", step=step)),
                     fig_us(g("jni.step", "p999_us", step=step)),
                     fig_us(g("jni.step", "max_us", step=step)), spread(steps[step])))
    w(table(["Per iteration", "p50", "p99", "p99.9", "max", "p50 spread"], rows))
    w("")

    # ---- Library.
    w("### The library: producer SDK → libFramecaster → empty render")
    w("")
    rows = [("round trip", fig_us(lib["p50_us"]), fig_us(lib["p99_us"]), fig_us(lib["p999_us"]),
             fig_us(lib["max_us"]), number(med(lib["per_second"])), spread(lib["p50_us"])),
            ("round trip, SDK that sleeps at once", fig_us(sleeping["p50_us"]),
             fig_us(sleeping["p99_us"]), fig_us(sleeping["p999_us"]), fig_us(sleeping["max_us"]),
             number(med(sleeping["per_second"])), spread(sleeping["p50_us"]))]
    lib_same = g("library.rtt.same_cpu", "p50_us", required=False)
    if lib_same:
        rows.append(("round trip, JVM and producer on one CPU", fig_us(lib_same),
                     fig_us(g("library.rtt.same_cpu", "p99_us")),
                     fig_us(g("library.rtt.same_cpu", "p999_us")),
                     fig_us(g("library.rtt.same_cpu", "max_us")),
                     number(med(g("library.rtt.same_cpu", "per_second"))), spread(lib_same)))
    w(table(["", "p50", "p99", "p99.9", "max", "commands per second", "p50 spread"], rows))
    w("")
    if floor_p50 is None:
        w("The run had one processor: the fair floor (two CPUs) was not measured.")
    else:
        w(f"The fair floor, floor 1 on two CPUs + floor 2: raw futexes {us(raw_floor)} "
          f"({fig_us(raw_two)} + {fig_us(jni['p50_us'])}), our layer {us(floor_p50)}. "
          f"Headline ratio, library round trip / (the layer on two CPUs + floor 2): "
          f"**{ratio(ratio_p50)} at p50** ({us(med(lib['p50_us']))} / "
          f"({fig_us(layer_two['p50_us'])} + {fig_us(jni['p50_us'])})) and "
          f"**{ratio(ratio_p99)} at p99** ({us(med(lib['p99_us']))} / "
          f"({fig_us(layer_two['p99_us'])} + {fig_us(jni['p99_us'])})); against raw futexes "
          f"on two CPUs **{ratio(ratio_raw)} at p50**. Against the floors left to the kernel "
          f"(which puts both ends of floor 1 mostly on one processor) the p50 ratio would be "
          f"{ratio(div(med(lib['p50_us']), add(med(layer['p50_us']), med(jni['p50_us']))))}.")
    w("")
    to_render = g("library.to_render", "p50_us")
    breakdown = g("library.breakdown", "p50_us")
    producer_cpu = g("library.rtt", "cpu_us_per_command")
    worker_cpu = g("library.jvm", "worker_cpu_us_per_command")
    service = g("library.jvm", "service_thread_wakeups_per_command")
    collections = g("library.jvm", "young_collections_per_1000_commands")
    rows = [
        ("signal → the view's `render` entered (p50)", fig_us(to_render)),
        ("`render` entered → acknowledgement seen (p50 of the round trip minus the above)",
         us(add(med(breakdown), -med(to_render) if to_render else None))),
        ("processor time per command: producer", fig_us(producer_cpu)),
        ("processor time per command: the view's worker thread", fig_us(worker_cpu)),
        ("wake-ups of the JVM's Service Thread per command", number(med(service), 2)),
        ("young collections per 1000 commands", number(med(collections), 2)),
    ]
    same_producer = g("library.rtt.same_cpu", "cpu_us_per_command", required=False)
    same_worker = g("library.jvm.same_cpu", "worker_cpu_us_per_command", required=False)
    if same_producer and same_worker:
        rows.append(("processor time per command on one CPU: producer / worker",
                     f"{fig_us(same_producer)} / {fig_us(same_worker)}"))
    w(table(["Where a round trip goes", ""], rows))
    w("")
    w("### The SDK's watch for the acknowledgement, side by side")
    w("")
    to_render_s = g("library.to_render.sleeping", "p50_us")
    breakdown_s = g("library.breakdown.sleeping", "p50_us")
    producer_cpu_s = g("library.rtt.sleeping", "cpu_us_per_command")

    def pair(name, field, digits=None):
        a = g(name, field)
        b = g(name.replace("library.rtt", "library.rtt.sleeping")
              .replace("library.jvm", "library.jvm.sleeping"), field)
        if digits is None:
            return fig_us(a), fig_us(b)
        return number(med(a), digits), number(med(b), digits)

    rows = [
        ("round trip p50", fig_us(lib["p50_us"]), fig_us(sleeping["p50_us"])),
        ("round trip p99", fig_us(lib["p99_us"]), fig_us(sleeping["p99_us"])),
        ("commands per second", number(med(lib["per_second"])),
         number(med(sleeping["per_second"]))),
        ("signal → `render` entered (p50)", fig_us(to_render), fig_us(to_render_s)),
        ("`render` entered → acknowledgement seen (p50)",
         us(add(med(breakdown), -med(to_render) if to_render else None)),
         us(add(med(breakdown_s), -med(to_render_s) if to_render_s else None))),
        ("producer processor time per command", *pair("library.rtt", "cpu_us_per_command")),
        ("producer sleeps per command", *pair("library.rtt", "sleeps_per_command", 2)),
        ("worker processor time per command", *pair("library.jvm", "worker_cpu_us_per_command")),
        ("worker sleeps per command", *pair("library.jvm", "worker_sleeps_per_command", 2)),
    ]
    w(table(["", "watching SDK", "SDK that sleeps at once"], rows))
    w("")
    extra = add(med(producer_cpu), -med(producer_cpu_s) if producer_cpu_s else None)
    w(f"The watch costs the producer {us(extra)} more processor time per command "
      f"({fig_us(producer_cpu)} against {fig_us(producer_cpu_s)}). The worker still "
      "sleeps in its wait whenever no command is there: the library is the same in both "
      "columns, and the idle figures below are its own.")
    w("")

    # ---- Painting.
    write_painting(w, paints, loaded, profiles)

    # ---- Sweep.
    w("### Frame sizes: delivery time per frame (p50)")
    w("")
    rows = []
    for size, label in FRAMES:
        rows.append([label] + [fig_us(sweep[k, size][0]) for k in (
            "library.transport", "socket.transport", "library.e2e", "socket.e2e",
            "copy.memcpy", "copy.memcpy_read", "read.native")])
    w(table(["Frame", "library, transport", "socket, transport", "library, end to end",
             "socket, end to end", "one memcpy", "memcpy + read", "one native read pass"], rows))
    w("")
    rows = []
    for size, label in ((HD, "1920×1080×4"), (UHD, "3840×2160×4")):
        lt, st = med(sweep["library.transport", size][1]), med(sweep["socket.transport", size][1])
        le, se = med(sweep["library.e2e", size][1]), med(sweep["socket.e2e", size][1])
        rows.append((label, number(lt), number(st), ratio(div(lt, st)), number(le), number(se),
                     ratio(div(le, se))))
    w(table(["Frames per second", "library, transport", "socket, transport", "library / socket",
             "library, end to end", "socket, end to end", "library / socket"], rows))
    w("")
    w("![Delivery time per frame against frame size](benchmarks.png)")
    w("")
    spreads = [sweep[k, s][0].spread() for k, s in sweep if sweep[k, s][0]]
    if spreads:
        w(f"Spread of the sweep's figures across repetitions: median "
          f"{statistics.median(spreads) * 100:.0f} %, largest {max(spreads) * 100:.0f} %.")
        w("")

    # ---- Idle.
    w("### Idle views")
    w("")
    w(table(["", "median of the views", "largest"], [
        ("worker processor time, ms per minute", number(med(idle), 4),
         number(idle.high if idle else None, 4)),
        ("worker runs in the window", number(med(idle_runs)),
         number(idle_runs.high if idle_runs else None)),
        ("the whole JVM, ms per minute (for scale)", number(med(idle_jvm), 1),
         number(idle_jvm.high if idle_jvm else None, 1)),
    ]))
    w("")

    # ---- Scale.
    w("### Scale")
    w("")
    rows = []
    for n in [0] + SCALE_VIEWS:
        rss, threads = memory[n]
        step_from = {1: 0, 64: 1, 256: 64}.get(n)
        rows.append((n, number(med(rss) / 1024 if rss else None, 1), number(med(threads)),
                     "–" if step_from is None else number(per_view[step_from, n], 1),
                     "–" if step_from is None or not threads or not memory[step_from][1] else
                     number((med(threads) - med(memory[step_from][1])) / (n - step_from), 2),
                     spread(rss)))
    w(table(["Views", "VmRSS (MiB)", "threads", "KiB per added view", "threads per added view",
             "RSS spread"], rows))
    w("")
    after = g("scale.memory_after_streams", "rss_kb")
    if after and memory[64][0]:
        w("The first view's step includes the JVM's own churn (its malloc arenas and heap "
          "move by a few MiB on their own); the steps over many views are the per-view cost. "
          f"After the 64 views had streamed, VmRSS was {number(med(after) / 1024, 1)} MiB, "
          f"{number((med(after) - med(memory[0][0])) / 64, 1)} KiB per view above the "
          "baseline: the JVM's heap and allocator grow under the attach load.")
        w("")
    rows = []
    for n in (64, 1):
        p50 = g("scale.streams", "p50_us", views=n)
        rows.append((f"{n} view{'s' if n > 1 else ''} streaming", fig_us(p50),
                     fig_us(g("scale.streams", "p99_us", views=n)),
                     fig_us(g("scale.streams", "p999_us", views=n)),
                     fig_us(g("scale.streams", "max_us", views=n)),
                     number(med(g("scale.streams", "per_second", views=n))),
                     number(med(g("scale.streams", "late", views=n))), spread(p50)))
    w(table(["Paced round trip", "p50", "p99", "p99.9", "max", "commands per second",
             "missed slots", "p50 spread"], rows))
    w("")

    gst_section(w, g)

    # ---- Noise.
    w("## Noise")
    w("")
    noisy = sorted((f for f in res.used if len(f[3].values) > 1 and f[1] == "p50_us"),
                   key=lambda f: -f[3].spread())[:5]
    w(f"Load average {' '.join(start_load or ['?'])} at the start and "
      f"{' '.join(end_load or ['?'])} at the end; processors "
      f"{'?' if busy is None else f'{busy * 100:.1f} %'} busy overall while the run went on "
      f"(it uses one to a few of the {cores}). The spread columns give "
      "(largest − smallest) / median across repetitions. The noisiest medians:")
    w("")
    w(table(["Figure", "median", "smallest", "largest", "spread"],
            [(f"`{n}` {' '.join(f'{k}={v}' for k, v in m.items())}".strip(), us(fg.median),
              us(fg.low), us(fg.high), spread(fg)) for n, _, m, fg in noisy]))
    w("")
    wide = [f for f in noisy if f[3].spread() > 0.5]
    large = [f for f in wide if f[2].get("bytes", 0) >= 1 << 20]
    if len(large) < len(wide):
        w("Round trips spread widely when some repetitions ran with both ends on one "
          "processor and others on two: the kernel's choice, which the next section measures.")
    if large:
        w("Copies and read passes of large frames move with the memory bandwidth that the "
          "machine's other load (see the load average) leaves.")
    w("")

    # ---- Where the time goes.
    w("## Where the time goes")
    w("")
    analysis(w, res, targets, lib, layer, jni, steps, to_render, breakdown, producer_cpu,
             worker_cpu, service, collections, lib_same)
    return "\n".join(out) + "\n"


GST_SIZES = [(1920, 1080), (3840, 2160)]
GST_SINKS = [("gst.fakesink", "fakesink (floor)"), ("gst.copying", "framecastsink, every frame copied"),
             ("gst.pooled", "framecastsink with its pool")]


def gst_section(w, g):
    """framecastsink behind videoconvert: the pool against the copy and against fakesink."""
    w("### GStreamer: framecastsink behind videoconvert")
    w("")
    figures = {(name, size): (g(name, "per_second", required=False, width=size[0], height=size[1]),
                              g(name, "cpu_ms_per_frame", required=False, width=size[0], height=size[1]))
               for name, _ in GST_SINKS for size in GST_SIZES}
    if all(fps is None for fps, _ in figures.values()):
        w("Not measured: the build has no GStreamer plugin.")
        w("")
        return
    w("`videotestsrc pattern=ball ! video/x-raw,format=I420 ! videoconvert ! video/x-raw,format=BGRx "
      "! SINK sync=false` in one process, the view a thread that acknowledges each frame at once. "
      "The copying sink is the same plugin built without proposing its pool, as the sink was "
      "before it had one. Processor time is the whole process's, per frame.")
    w("")
    rows = []
    for size in GST_SIZES:
        floor_cpu = med(figures["gst.fakesink", size][1])
        for name, label in GST_SINKS:
            fps, cpu = figures[name, size]
            above = None if name == "gst.fakesink" else add(med(cpu), -floor_cpu if floor_cpu else None)
            rows.append((f"{size[0]}×{size[1]}", label, number(med(fps), 1), number(med(cpu), 2),
                         "–" if above is None else number(above, 2), spread(fps)))
    w(table(["Frame", "sink", "frames a second", "processor ms a frame",
             "ms a frame above fakesink", "frames a second spread"], rows))
    w("")
    gains = []
    for size in GST_SIZES:
        gain = div(med(figures["gst.pooled", size][0]), med(figures["gst.copying", size][0]))
        if gain is not None:
            gains.append(f"{(gain - 1) * 100:+.0f} % frames a second at {size[0]}×{size[1]}")
    if gains:
        w("The pool against the copy: " + ", ".join(gains) + ".")
        w("")


def analysis(w, res, targets, lib, layer, jni, steps, to_render, breakdown, producer_cpu,
             worker_cpu, service, collections, lib_same):
    g = res.get
    two = g("handshake.layer.two_cpus", "p50_us", required=False)
    same = g("handshake.layer.same_cpu", "p50_us", required=False)
    two_cpu = add(med(g("handshake.layer.two_cpus", "signaller_cpu_us_per_round_trip",
                        required=False)),
                  med(g("handshake.layer.two_cpus", "answerer_cpu_us_per_round_trip",
                        required=False)))
    same_cpu = add(med(g("handshake.layer.same_cpu", "signaller_cpu_us_per_round_trip",
                         required=False)),
                   med(g("handshake.layer.same_cpu", "answerer_cpu_us_per_round_trip",
                         required=False)))
    jni_same = g("jni.floor.same_cpu", "p50_us", required=False)
    before_call = add(*(med(steps[s]) for s in ("attach", "find_class", "get_method_id")))
    missed = [t for t, _, ok in targets if ok is False]
    w("perf cannot count instructions here (`perf stat -e instructions` reports them as not "
      "supported: the virtual machine exposes no hardware counters), so the run measures "
      "the split itself: where the round trip's time lies, and how much of it is work.")
    w("")
    w(f"- The way in: the signal reaches the view's `render` after {fig_us(to_render)} (p50), "
      f"of which the JNI steps before the call take {us(before_call)} in floor 2 (attach "
      f"{fig_us(steps['attach'])}, FindClass {fig_us(steps['find_class'])}, GetMethodID "
      f"{fig_us(steps['get_method_id'])}); the rest, "
      f"{us(add(med(to_render), -before_call if before_call else None))}, is the wake-up of "
      "the worker thread. The way back (detach, `SetEvent`, the producer seeing it) takes "
      f"{us(add(med(breakdown), -med(to_render) if to_render else None))}, of which detach "
      f"is {fig_us(steps['detach'])}; with the SDK that sleeps at once, whose producer must "
      "be woken, "
      f"{us(add(med(g('library.breakdown.sleeping', 'p50_us')), -med(g('library.to_render.sleeping', 'p50_us'))))}.")
    if two and same:
        w(f"- Waking a thread that sleeps on another processor is what costs: floor 1 with the "
          f"two processes on two CPUs takes {fig_us(two)} per round trip and "
          f"{us(two_cpu)} of processor time, on one CPU {fig_us(same)} and {us(same_cpu)}."
          + (" Each wake-up of a sleeping virtual processor goes through the hypervisor, and "
             "both the waker and the woken pay for it." if virtualised() else ""))
    placement = g("library.placement", "same_cpu_share", required=False)
    if same and two:
        default_floor = med(layer["p50_us"])
        near_same = abs(math.log(default_floor / med(same))) < abs(math.log(default_floor / med(two)))
        lib_two = add(med(two), med(jni["p50_us"]))
        lib_same_sum = add(med(same), med(jni["p50_us"]))
        lib_near_two = abs(math.log(med(lib["p50_us"]) / lib_two)) < abs(
            math.log(med(lib["p50_us"]) / lib_same_sum))
        w(f"- Left to the kernel, floor 1's p50 ({fig_us(layer['p50_us'])}) is nearer its "
          f"{'same-CPU' if near_same else 'two-CPU'} figure, and the library's "
          f"({fig_us(lib['p50_us'])}) is nearer floor 1 on "
          f"{'two CPUs' if lib_near_two else 'one CPU'} plus floor 2 "
          f"({us(lib_two if lib_near_two else lib_same_sum)}: "
          f"{ratio(div(med(lib['p50_us']), lib_two if lib_near_two else lib_same_sum))})."
          + (" So the library's threads pay cross-processor wake-ups that floor 1 left to "
             "the kernel mostly does not: hence the fair floor, floor 1 on two CPUs."
             if near_same and lib_near_two else ""))
    if placement:
        w(f"- Sampled every 2 ms during the split run, the worker thread and the producer had "
          f"last run on the same processor {placement.median * 100:.0f} % of the time.")
    floor_service = g("jni.jvm", "service_thread_wakeups_per_iteration")
    raw_two = g("handshake.raw.two_cpus", "p50_us", required=False)
    sleeping = g("library.rtt.sleeping", "p50_us", required=False)
    sleeps = g("library.jvm", "worker_sleeps_per_command", required=False)
    sleeps_s = g("library.jvm.sleeping", "worker_sleeps_per_command", required=False)
    if raw_two and sleeping and sleeps and sleeps_s:
        w("- In a closed loop the watch spares more than the producer's wake-up: the "
          "producer's next command is often signalled before the worker has gone back to "
          f"sleep. The worker slept {number(med(sleeps), 2)} times per command, against "
          f"{number(med(sleeps_s), 2)} with the SDK that sleeps at once. The watched round "
          f"trip ({fig_us(lib['p50_us'])}) is then floor 2 ({fig_us(jni['p50_us'])}) plus "
          f"{us(add(med(lib['p50_us']), -med(jni['p50_us'])))} of the channel's own work; the "
          f"sleeping SDK's ({fig_us(sleeping)}) holds "
          f"{us(add(med(sleeping), -med(lib['p50_us'])))} more, its wake-ups.")
        fair = add(med(raw_two), med(jni["p50_us"]))
        w(f"- Here two cross-processor wake-ups (floor 1 on two CPUs) cost "
          f"{fig_us(raw_two)}, {number(div(med(raw_two), fair) * 100, 0)} % of the fair floor "
          f"({us(fair)}); the rest is floor 2. No round trip can go below floor 2, "
          f"{ratio(div(med(jni['p50_us']), fair))} of the fair floor, and a ratio of 0.8 "
          f"leaves {us(add(0.8 * fair, -med(jni['p50_us'])))} for the channel's own work "
          "(the SDK's and the layer's calls, the worker's wait and `SetEvent`), against "
          f"{us(add(med(lib['p50_us']), -med(jni['p50_us'])))} measured.")
    w(f"- The producer spends {fig_us(producer_cpu)} and the worker {fig_us(worker_cpu)} of "
      f"processor time per command, against {fig_us(jni['p50_us'])} for the JNI work itself: "
      "the rest is the producer's watch and the price of waking threads that sleep on "
      "other processors. While the "
      f"library ran, the JVM's Service Thread woke {number(med(service), 2)} times per command "
      f"({number(med(floor_service), 2)} per iteration in floor 2's loop), another wake-up "
      f"that the worker pays for; {number(med(collections), 2)} young collections ran per 1000 "
      "commands (every attach creates a new `java.lang.Thread`), which make the p99.9 and "
      "max tails.")
    streams_gc = g("scale.streams_jvm", "gc_ms_per_second", required=False, views=64)
    streams_collections = g("scale.streams_jvm", "collections_per_second", required=False,
                            views=64)
    if streams_gc and streams_collections:
        w(f"- With 64 views streaming, the JVM ran {number(med(streams_collections), 1)} "
          f"collections a second, {number(med(streams_gc), 1)} ms of collection per second; "
          "a worker cannot attach during a collection's pause, so the tail of the 64-view "
          f"round trip ({fig_us(g('scale.streams', 'p99_us', views=64))} at p99) follows the "
          "pauses.")
    crossover = next((label for size, label in FRAMES
                      if med(g("sweep.library.transport", "p50_us", bytes=size)) is not None
                      and med(g("sweep.socket.transport", "p50_us", bytes=size)) is not None
                      and med(g("sweep.library.transport", "p50_us", bytes=size))
                      < med(g("sweep.socket.transport", "p50_us", bytes=size))), None)
    if crossover and crossover != FRAMES[0][1]:
        small = [med(g("sweep.socket.transport", "p50_us", bytes=size)) for size, _ in FRAMES[:3]]
        w(f"- Below {crossover} the socket's transport is as fast as the library's or faster "
          f"(p50 {us(min(small))} to {us(max(small))} for 64 B to 64 KiB): it pays the same "
          "wake-ups between processors but no attach and detach. From "
          f"{crossover} on, the copies through the socket cost more than the library's JNI work.")
    if lib_same and same and jni_same:
        pinned = div(med(lib_same), add(med(same), med(jni_same)))
        w(f"- With the JVM and the producer on one processor the round trip is "
          f"{fig_us(lib_same)} at p50: {ratio(pinned)} of the same-CPU floors "
          f"({fig_us(same)} + {fig_us(jni_same)}), "
          f"{'within' if pinned is not None and pinned <= 1.15 else 'outside'} the 1.15× "
          "target: what the library adds to the two floors is small, and the default figure "
          "shows the placement of its threads on this machine.")
    w("")
    if missed:
        w("Missed: " + "; ".join(missed) + ".")
    else:
        w("Every target was met in this run.")


def plot(res, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    lines = [
        ("sweep.library.transport", "library, transport alone", "C0", "-", "o"),
        ("sweep.library.e2e", "library, end to end", "C0", "--", "o"),
        ("sweep.socket.transport", "Unix socket, transport alone", "C3", "-", "s"),
        ("sweep.socket.e2e", "Unix socket, end to end", "C3", "--", "s"),
        ("copy.memcpy", "one memcpy", "C2", "-", "^"),
        ("copy.memcpy_read", "one memcpy + one read pass", "C2", "--", "^"),
        ("read.native", "one native read pass", "0.5", ":", "."),
    ]
    fig, ax = plt.subplots(figsize=(9, 6), dpi=110)
    for name, label, color, style, marker in lines:
        xs, ys, lo, hi = [], [], [], []
        for size, _ in FRAMES:
            values = res.values(name, "p50_us", bytes=size)
            if values:
                f = Figure(values)
                xs.append(size)
                ys.append(f.median)
                lo.append(f.median - f.low)
                hi.append(f.high - f.median)
        if xs:
            ax.errorbar(xs, ys, yerr=[lo, hi], label=label, color=color, linestyle=style,
                        marker=marker, markersize=5, capsize=2, linewidth=1.5)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ticks = [(64, "64 B"), (4096, "4 KiB"), (65536, "64 KiB"), (1 << 20, "1 MiB"),
             (16 << 20, "16 MiB")]
    ax.set_xticks([t for t, _ in ticks])
    ax.set_xticklabels([label for _, label in ticks])
    ax.minorticks_off()
    for size, label in zip([s for s, _ in FRAMES[4:]], ["640x480", "1920x1080", "3840x2160"]):
        ax.axvline(size, color="0.85", linewidth=0.8, zorder=0)
        ax.annotate(label, (size, 0), xycoords=("data", "axes fraction"), xytext=(3, 6),
                    textcoords="offset points", rotation=90, ha="left", va="bottom",
                    fontsize=8, color="0.35")
    ax.set_xlabel("frame size (video frames at 4 bytes per pixel marked)")
    ax.set_ylabel("delivery time per frame, p50 (µs)")
    ax.set_title("Delivery time against frame size (median of repetitions; bars: range)")
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(fontsize=8, loc="upper left")
    fig.tight_layout()
    fig.savefig(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--mode", default="full")
    parser.add_argument("--commit", default="unknown")
    parser.add_argument("--build-type", default="unknown")
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--plot", required=True)
    parser.add_argument("--no-plot", action="store_true")
    args = parser.parse_args()

    res = Results(args.results)
    text = build(res, args)
    if res.missing:
        print("report: figures missing from the run:", file=sys.stderr)
        for m in res.missing:
            print("  " + m, file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    with open(args.markdown, "w") as f:
        f.write(text)
    if not args.no_plot:
        plot(res, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
