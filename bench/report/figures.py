"""Figures over a run's repetitions, the figures derived from them, and the goals.

A figure is the median over repetitions; its spread is (largest - smallest) / median. Every
goal is a row of data: what it holds, its threshold, the measured value held against it,
and whether it was met.
"""

import math
import statistics
from dataclasses import dataclass, field
from types import SimpleNamespace

from .text import case_label, number, ratio, us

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
# The Swing and JavaFX views at 1:1, each against its own floor (the toolkit's drawing of a
# prepared frame with no channel): frame width, height and rate.
VIEWS = [("paint.swing", "Swing panel"), ("paint.fx", "JavaFX view")]
VIEW_CASES = [(1920, 1080, 60), (3840, 2160, 30)]
VIEW_FIELDS = ("received_per_second", "painted_per_second", "painted_ratio",
               "ui_cpu_ms_per_painted_frame", "latency_p50_ms", "latency_p99_ms")
# The loaded run, and the runs whose latency has a target: p50 and p99 at most, in ms
# (None: no target), against the display floor's own latency at the same size and rate.
PAINT_LOADED = (1920, 1080, 60, 1920, 1080, 1, 1)
PAINT_LATENCY = {(1920, 1080, 60, 1920, 1080, 1, 1): (4.0, 8.0),
                 (3840, 2160, 30, 3840, 2160, 1, 1): (8.0, None)}
PROFILES = [(1920, 1080, 1280, 720), (3840, 2160, 1920, 1080)]
PROFILE_FIELDS = ("copy_out_ms", "copy_in_ms", "direct_copy_ms", "compose_ms", "drawimage_ms",
                  "drawimage_cycle_ms", "drawimage_server_ms", "paint_ms", "paint_cycle_ms",
                  "paint_server_ms", "unbuffered_paint_ms", "unbuffered_cycle_ms",
                  "drawimage_scaled_ms", "shrink_ms", "paint_shrunk_ms", "paint_shrunk_cycle_ms",
                  "direct_gc_ms", "direct_paint_ms", "direct_server_ms", "direct_shrunk_gc_ms",
                  "direct_shrunk_ms", "async_wait_ms", "redraw_wait_ms")
PAINT_FIELDS = ("received_per_second", "painted_per_second", "worst_painted_ratio",
                "ui_cpu_ms_per_painted_frame", "producer_fps_lowest", "latency_p50_ms",
                "latency_p99_ms")
# Where frames are shown at their own size they carry framecast's send stamp.
GLASS_FIELDS = ("glass_latency_p50_ms", "glass_latency_p99_ms", "stamps_read", "stamps_unread")
LOADED_FIELDS = ("received_per_second", "painted_per_second", "producer_fps_lowest",
                 "caught_up_ms", "painted_after_per_second", "received_after_per_second",
                 "processors_loaded", "latency_p50_ms", "latency_p99_ms")
PERCENTILES = ("p50_us", "p99_us", "p999_us", "max_us")
JNI_STEPS = ("attach", "find_class", "get_method_id", "call", "detach")
SWEEP_TRANSPORTS = ("library.transport", "library.e2e", "socket.transport", "socket.e2e")
GST_SIZES = [(1920, 1080), (3840, 2160)]
GST_SINKS = [("gst.fakesink", "fakesink (floor)"),
             ("gst.copying", "framecastsink force-copy=true, every frame copied"),
             ("gst.pooled", "framecastsink with its pool"),
             ("gst.appsink", "appsink, each sample pulled"),
             ("gst.shmsink", "shmsink, read by shmsrc ! fakesink")]

# Each pixel format, framecast's name and bytes a pixel, sent at 1:1 into the widget and
# through the channel; Swing and JavaFX take them in one repetition. Every figure is held
# against BGRx's of the same run.
FORMATS = [("gray", 1, "gray 8-bit"), ("gray16", 2, "gray 16-bit"), ("bgr", 3, "BGR"),
           ("bgrx", 4, "BGRx")]
FORMAT_CASES = [(1920, 1080, 60), (3840, 2160, 30)]
FORMAT_FIELDS = ("frame_bytes", "worker_cpu_p50_ms", "worker_copy_p99_ms",
                 "ui_cpu_ms_per_painted_frame", "received_per_second", "painted_per_second")
FORMAT_VIEWS = [("paint.format", "SWT widget"), ("paint.swing.format", "Swing panel"),
                ("paint.fx.format", "JavaFX view")]

# The thresholds of the goals.
UI_VS_FLOOR_1TO1 = 1.5       # UI thread per painted frame / the display floor's, 1:1
UI_VS_FLOOR_SCALED = 2.0     # the same, shown at another size
EVERY_FRAME = 0.98           # painted / received, where the allowed time fits the interval
WALL_EVERY_FRAME = 0.95      # the same in every widget of a wall
PRODUCER_UNDER_LOAD = 0.98   # the producer's rate under load / the one asked for
CATCH_UP_MS = 100            # after the load, the newest frame on the screen within
LIBRARY_VS_RAW_FLOOR = 0.8   # library p50 / (raw futexes on two CPUs + floor 2)
WATCH_SPEEDUP = 1.4          # commands per second against the SDK that sleeps at once
LIBRARY_VS_FAIR_FLOOR = 1.15  # library p50 and p99 / (the layer on two CPUs + floor 2)
UHD_TRANSPORT_SPEEDUP = 50   # 4K transport, socket / library
UHD_E2E_SPEEDUP = 2.5        # 4K end to end, socket / library
UHD_VS_READ_BOUND = 1.2      # 4K end to end / (one native read pass + the round trip)
IDLE_MS_PER_MINUTE = 1.0     # the worst idle view's processor time
MEMORY_GROWTH = 1.25         # KiB per view 64→256 / KiB per view 1→64
PINNED_VS_SAME_CPU_FLOORS = 1.15  # on one CPU, library / (same-CPU floors), as prose
GRAY_BYTES = 0.25            # gray 8-bit's bytes a frame / BGRx's
GRAY_E2E = 0.5               # gray 8-bit through the channel, each byte read / BGRx's
COPY_VS_BGRX = {"gray": 4.0, "gray16": 8.0, "bgr": 8.0}  # the worker's copy / BGRx's
UI_VS_BGRX = 2.0             # the UI thread per painted frame / BGRx's


class Figure:
    """The median of a figure over repetitions, with its range."""

    def __init__(self, values):
        self.values = values
        self.median = statistics.median(values)
        self.low = min(values)
        self.high = max(values)

    def spread(self):
        return (self.high - self.low) / self.median if self.median else 0.0


def median(figure):
    return figure.median if figure else None


def div(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def add(*values):
    return None if any(v is None for v in values) else sum(values)


def less(a, b):
    """a - b, or nothing when either is missing."""
    return None if a is None or b is None else a - b


class Figures:
    """Looks figures up in a run's records, keeping those used (for the noise table) and
    those required but missing (a report with a hole is not written)."""

    def __init__(self, run):
        self.run = run
        self.records = run.records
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

    def median(self, name, field, required=True, **match):
        return median(self.get(name, field, required, **match))

    def text(self, name, field):
        for r in self.records:
            if r["name"] == name and field in r:
                return str(r[field])
        return "unknown"


def paint_key(case):
    fw, fh, fps, vw, vh, cols, rows = case
    return dict(width=fw, height=fh, fps=fps, view_width=vw, view_height=vh, views=cols * rows)


def derive(figures):
    """The figures the report shows and its goals hold, looked up once."""
    get = figures.get
    derived = SimpleNamespace()
    derived.raw = {q: get("handshake.raw", q) for q in PERCENTILES}
    derived.layer = {q: get("handshake.layer", q) for q in PERCENTILES}
    derived.jni = {q: get("jni.floor", q) for q in PERCENTILES}
    derived.lib = {q: get("library.rtt", q) for q in PERCENTILES + ("per_second",)}
    # The fair floor: the handshake with its two ends on two processors, as the library's
    # producer and worker run; absent when the run had one processor.
    derived.layer_two = {q: get("handshake.layer.two_cpus", q, required=False)
                   for q in ("p50_us", "p99_us")}
    derived.raw_two = get("handshake.raw.two_cpus", "p50_us", required=False)
    derived.floor_p50 = add(median(derived.layer_two["p50_us"]), median(derived.jni["p50_us"]))
    derived.floor_p99 = add(median(derived.layer_two["p99_us"]), median(derived.jni["p99_us"]))
    derived.ratio_p50 = div(median(derived.lib["p50_us"]), derived.floor_p50)
    derived.ratio_p99 = div(median(derived.lib["p99_us"]), derived.floor_p99)
    derived.raw_floor = add(median(derived.raw_two), median(derived.jni["p50_us"]))
    derived.ratio_raw = div(median(derived.lib["p50_us"]), derived.raw_floor)
    derived.sleeping = {q: get("library.rtt.sleeping", q) for q in PERCENTILES + ("per_second",)}
    derived.speedup = div(median(derived.lib["per_second"]), median(derived.sleeping["per_second"]))
    derived.steps = {step: get("jni.step", "p50_us", step=step) for step in JNI_STEPS}
    derived.lib_same = get("library.rtt.same_cpu", "p50_us", required=False)
    derived.to_render = get("library.to_render", "p50_us")
    derived.breakdown = get("library.breakdown", "p50_us")
    derived.producer_cpu = get("library.rtt", "cpu_us_per_command")
    derived.worker_cpu = get("library.jvm", "worker_cpu_us_per_command")
    derived.service = get("library.jvm", "service_thread_wakeups_per_command")
    derived.collections = get("library.jvm", "young_collections_per_1000_commands")

    derived.paints = {}
    for case in PAINTS:
        derived.paints[case] = {k: get("paint.widget", k, **paint_key(case)) for k in PAINT_FIELDS}
        derived.paints[case]["floor"] = get("display.floor", "per_second", width=case[3],
                                      height=case[4])
        if case[:2] == case[3:5] and case[5] * case[6] == 1:
            derived.paints[case].update(
                {k: get("paint.widget", k, **paint_key(case)) for k in GLASS_FIELDS})
    derived.floor_latency = {
        case: {q: get("display.floor.latency", q, width=case[0], height=case[1], fps=case[2])
               for q in ("p50_us", "p99_us")}
        for case in PAINT_LATENCY}
    derived.loaded = {k: get("paint.loaded", k, **paint_key(PAINT_LOADED)) for k in LOADED_FIELDS}
    # Runs from before the views had their benchmark lack these: their report leaves them out.
    derived.views = {}
    for name, _ in VIEWS:
        for (w, h, fps) in VIEW_CASES:
            for kind in ("view", "floor"):
                found = {k: get(name, k, required=False, kind=kind, width=w, height=h, fps=fps)
                         for k in VIEW_FIELDS}
                if any(found.values()):
                    derived.views[name, w, h, fps, kind] = found
    # The 4K formats are left out of a smoke run.
    derived.formats = {}
    for case in FORMAT_CASES:
        w, h, fps = case
        required = case == FORMAT_CASES[0] or figures.run.mode == "full"
        for fmt, depth, _ in FORMATS:
            for name, _ in FORMAT_VIEWS:
                found = {k: get(name, k, required and name == "paint.format", format=fmt,
                                width=w, height=h, fps=fps) for k in FORMAT_FIELDS}
                if any(found.values()):
                    derived.formats[name, case, fmt] = found
            for way in ("transport", "e2e"):
                derived.formats[way, case, fmt] = get(f"format.{way}", "p50_us", required,
                                                      format=fmt, bytes=w * h * depth)
    derived.profiles = {}
    for (fw, fh, sw, sh) in PROFILES:
        derived.profiles[fw, fh] = {k: get("paint.profile", k, width=fw, height=fh)
                              for k in PROFILE_FIELDS}
        derived.profiles[fw, fh]["scaled"] = (sw, sh)

    derived.sweep = {}
    for size, _ in FRAMES:
        for key in SWEEP_TRANSPORTS:
            derived.sweep[key, size] = (get("sweep." + key, "p50_us", bytes=size),
                                  get("sweep." + key, "per_second", bytes=size))
        for key in ("copy.memcpy", "copy.memcpy_read", "copy.read"):
            derived.sweep[key, size] = (get(key, "p50_us", bytes=size), None)
        derived.sweep["read.native", size] = (get("read.native", "p50_us", bytes=size), None)
    derived.uhd_transport = div(sweep_p50(derived, "socket.transport", UHD),
                          sweep_p50(derived, "library.transport", UHD))
    derived.uhd_e2e = div(sweep_p50(derived, "socket.e2e", UHD),
                          sweep_p50(derived, "library.e2e", UHD))
    derived.uhd_bound = add(sweep_p50(derived, "read.native", UHD), median(derived.lib["p50_us"]))
    derived.uhd_vs_bound = div(sweep_p50(derived, "library.e2e", UHD), derived.uhd_bound)

    derived.idle = get("idle.view", "ms_per_minute")
    derived.idle_runs = get("idle.view", "runs")
    derived.idle_seconds = get("idle.view", "seconds")
    derived.idle_jvm = get("idle.view", "jvm_ms_per_minute")

    derived.memory = {n: (get("scale.memory", "rss_kb", views=n),
                          get("scale.memory", "threads", views=n))
                for n in [0] + SCALE_VIEWS}
    derived.kib_per_view = {(a, b): memory_per_view(derived.memory, a, b)
                      for a, b in ((0, 1), (1, 64), (64, 256))}
    derived.memory_flat = None
    if derived.kib_per_view[1, 64] is not None and derived.kib_per_view[64, 256] is not None:
        derived.memory_flat = (derived.kib_per_view[64, 256]
                               <= MEMORY_GROWTH * max(derived.kib_per_view[1, 64], 1.0))
    return derived


def sweep_p50(derived, key, size):
    return median(derived.sweep[key, size][0])


def memory_per_view(memory, a, b):
    """KiB of VmRSS per view added from a views to b."""
    return div(less(median(memory[b][0]), median(memory[a][0])), b - a)


def floor_ms(paint):
    """The display floor's time per frame at the window's size."""
    return div(1000.0, median(paint["floor"]))


@dataclass
class Goal:
    """One goal of the run: what it holds, the measured value against its threshold (both
    as the report prints them), and whether it was met: True, False, None when not
    measured, or "n/a" when the floor leaves it no room."""
    target: str
    measured: str
    met: object
    value: float = None
    threshold: float = None
    key: str = field(default="")


def at_most(value, threshold):
    return None if value is None else value <= threshold


def at_least(value, threshold):
    return None if value is None else value >= threshold


def paint_goals(derived):
    """The display path's goals, per painting run, then under load."""
    goals = []
    for case, paint in derived.paints.items():
        fw, fh, fps, vw, vh, cols, rows = case
        views = cols * rows
        limit = UI_VS_FLOOR_1TO1 if (vw, vh) == (fw, fh) else UI_VS_FLOOR_SCALED
        ui, floor = median(paint["ui_cpu_ms_per_painted_frame"]), floor_ms(paint)
        if views == 1:
            goals.append(Goal(
                f"{case_label(case)}: UI thread per painted frame ≤ {limit} × the display "
                f"floor's time per frame at {vw}×{vh}",
                f"{number(ui, 2)} ms vs {number(floor, 2)} ms: {ratio(div(ui, floor))}",
                None if ui is None or floor is None else ui <= limit * floor,
                div(ui, floor), limit, f"paint.ui_vs_floor {case_label(case)}"))
        interval = 1000.0 / fps
        allowed = None if floor is None else views * limit * floor
        need = EVERY_FRAME if views == 1 else WALL_EVERY_FRAME
        got = median(paint["worst_painted_ratio"])
        fits = allowed is not None and allowed <= interval
        who = "painted / received" if views == 1 else "painted / received in the worst widget"
        goals.append(Goal(
            f"{case_label(case)}: {who} ≥ {need} where {views if views > 1 else ''}"
            f"{'×' if views > 1 else ''}{limit} × the floor fits the {number(interval, 1)} ms "
            "interval",
            f"{ratio(got)} ({number(median(paint['painted_per_second']), 1)} painted of "
            f"{number(median(paint['received_per_second']), 1)} a second); allowed "
            f"{number(allowed, 2)} ms a frame",
            None if got is None else (got >= need if fits else "n/a"),
            got, need, f"paint.every_frame {case_label(case)}"))
    for case, (p50_limit, p99_limit) in PAINT_LATENCY.items():
        paint = derived.paints[case]
        floor = derived.floor_latency[case]
        p50 = median(paint["latency_p50_ms"])
        p99 = median(paint["latency_p99_ms"])
        floor_text = (f"; display floor p50 {number(div(median(floor['p50_us']), 1000), 2)} ms, "
                      f"p99 {number(div(median(floor['p99_us']), 1000), 2)} ms")
        goals.append(Goal(
            f"{case_label(case)}: latency from render to the paint on the X server, p50 ≤ "
            f"{number(p50_limit, 0)} ms",
            f"p50 {number(p50, 2)} ms{floor_text}",
            at_most(p50, p50_limit), p50, p50_limit, f"paint.latency_p50 {case_label(case)}"))
        if p99_limit is not None:
            goals.append(Goal(
                f"{case_label(case)}: latency from render to the paint on the X server, p99 ≤ "
                f"{number(p99_limit, 0)} ms",
                f"p99 {number(p99, 2)} ms{floor_text}",
                at_most(p99, p99_limit), p99, p99_limit, f"paint.latency_p99 {case_label(case)}"))
    loaded = derived.loaded
    fps = PAINT_LOADED[2]
    producer = median(loaded["producer_fps_lowest"])
    goals.append(Goal(
        f"Every processor busy: the producer keeps ≥ {PRODUCER_UNDER_LOAD} × its {fps} fps",
        f"{number(producer, 2)} fps; the widget painted "
        f"{number(median(loaded['painted_per_second']), 1)} of "
        f"{number(median(loaded['received_per_second']), 1)} received a second",
        at_least(producer, PRODUCER_UNDER_LOAD * fps), producer, PRODUCER_UNDER_LOAD * fps,
        "paint.loaded.producer"))
    caught = median(loaded["caught_up_ms"])
    after = div(median(loaded["painted_after_per_second"]),
                median(loaded["received_after_per_second"]))
    goals.append(Goal(
        f"After the load: the newest frame shown within {CATCH_UP_MS} ms, then painted ≥ "
        f"{EVERY_FRAME} × received",
        f"{number(caught, 1)} ms; then {ratio(after)}",
        None if caught is None or after is None else (0 <= caught <= CATCH_UP_MS
                                                      and after >= EVERY_FRAME),
        caught, CATCH_UP_MS, "paint.loaded.catch_up"))
    return goals


def no_more_than(key, target, measured, value, threshold):
    return Goal(target, measured, at_most(value, threshold), value, threshold, key)


def no_less_than(key, target, measured, value, threshold):
    return Goal(target, measured, at_least(value, threshold), value, threshold, key)


def library_goals(derived):
    """The channel's goals: round trips against the floors, frames against the socket,
    idle views and memory."""
    one_cpu = " (one processor: no two-CPU floor)" if derived.raw_two is None else ""
    lib_p50, lib_p99 = median(derived.lib["p50_us"]), median(derived.lib["p99_us"])
    library_e2e = sweep_p50(derived, "library.e2e", UHD)
    library_transport = sweep_p50(derived, "library.transport", UHD)
    idle_worst = derived.idle.high if derived.idle else None
    per_view = derived.kib_per_view
    return [
        no_more_than(
            "library.p50_vs_raw_floor",
            f"Library round trip p50 ≤ {LIBRARY_VS_RAW_FLOOR} × (raw futexes on two CPUs + "
            "floor 2)",
            f"{us(lib_p50)} vs {us(derived.raw_floor)}: {ratio(derived.ratio_raw)}{one_cpu}",
            derived.ratio_raw, LIBRARY_VS_RAW_FLOOR),
        no_less_than(
            "library.watch_speedup",
            f"Commands per second ≥ {WATCH_SPEEDUP} × those of the SDK that sleeps at once",
            f"{number(median(derived.lib['per_second']))} vs "
            f"{number(median(derived.sleeping['per_second']))}: {ratio(derived.speedup)}",
            derived.speedup, WATCH_SPEEDUP),
        no_more_than(
            "library.p50_vs_fair_floor",
            f"Library round trip p50 ≤ {LIBRARY_VS_FAIR_FLOOR} × (floor 1 with the layer on "
            "two CPUs + floor 2)",
            f"{us(lib_p50)} vs {us(derived.floor_p50)}: {ratio(derived.ratio_p50)}{one_cpu}",
            derived.ratio_p50, LIBRARY_VS_FAIR_FLOOR),
        no_more_than(
            "library.p99_vs_fair_floor",
            f"Library round trip p99 ≤ {LIBRARY_VS_FAIR_FLOOR} × (floor 1 with the layer on "
            "two CPUs + floor 2)",
            f"{us(lib_p99)} vs {us(derived.floor_p99)}: {ratio(derived.ratio_p99)}{one_cpu}",
            derived.ratio_p99, LIBRARY_VS_FAIR_FLOOR),
        no_less_than(
            "sweep.uhd_transport_vs_socket",
            f"4K transport alone: library ≥ {UHD_TRANSPORT_SPEEDUP}× faster than the socket",
            f"{us(library_transport)} vs {us(sweep_p50(derived, 'socket.transport', UHD))}: "
            f"{ratio(derived.uhd_transport)}",
            derived.uhd_transport, UHD_TRANSPORT_SPEEDUP),
        no_less_than(
            "sweep.uhd_e2e_vs_socket",
            f"4K end to end: library ≥ {UHD_E2E_SPEEDUP}× faster than the socket",
            f"{us(library_e2e)} vs {us(sweep_p50(derived, 'socket.e2e', UHD))}: "
            f"{ratio(derived.uhd_e2e)}",
            derived.uhd_e2e, UHD_E2E_SPEEDUP),
        no_more_than(
            "sweep.uhd_e2e_vs_read_bound",
            f"4K end to end: library ≤ {UHD_VS_READ_BOUND} × (one native read pass + the "
            "round trip)",
            f"{us(library_e2e)} vs {us(derived.uhd_bound)}: {ratio(derived.uhd_vs_bound)}",
            derived.uhd_vs_bound, UHD_VS_READ_BOUND),
        Goal(f"Idle view < {IDLE_MS_PER_MINUTE:.0f} ms of processor time per minute",
             f"{number(median(derived.idle), 4)} ms per minute "
             f"(worst view {number(idle_worst, 4)})",
             None if idle_worst is None else idle_worst < IDLE_MS_PER_MINUTE,
             idle_worst, IDLE_MS_PER_MINUTE, "idle.worst_view"),
        Goal(f"Memory per view flat as views grow (64→256 increment ≤ {MEMORY_GROWTH} × the "
             "1→64 one)",
             f"{number(per_view[1, 64], 1)} KiB per view for 1→64, "
             f"{number(per_view[64, 256], 1)} KiB for 64→256",
             derived.memory_flat, div(per_view[64, 256], per_view[1, 64]), MEMORY_GROWTH,
             "scale.memory_growth"),
    ]


def view_goals(derived):
    """The Swing and JavaFX views' goals, against their floors, where the run has them."""
    goals = []
    for name, title in VIEWS:
        for (w, h, fps) in VIEW_CASES:
            view = derived.views.get((name, w, h, fps, "view"))
            floor = derived.views.get((name, w, h, fps, "floor"))
            if view is None or floor is None:
                continue
            label = f"{title}, {w}×{h} at {fps} fps, 1:1"
            ui = median(view["ui_cpu_ms_per_painted_frame"])
            ui_floor = median(floor["ui_cpu_ms_per_painted_frame"])
            goals.append(Goal(
                f"{label}: UI thread per painted frame ≤ {UI_VS_FLOOR_1TO1} × its floor's",
                f"{number(ui, 2)} ms vs {number(ui_floor, 2)} ms: {ratio(div(ui, ui_floor))}",
                None if ui is None or ui_floor is None else ui <= UI_VS_FLOOR_1TO1 * ui_floor,
                div(ui, ui_floor), UI_VS_FLOOR_1TO1, f"{name}.ui_vs_floor {w}x{h}@{fps}"))
            interval = 1000.0 / fps
            got = median(view["painted_ratio"])
            fits = ui_floor is not None and UI_VS_FLOOR_1TO1 * ui_floor <= interval
            goals.append(Goal(
                f"{label}: painted / received ≥ {EVERY_FRAME} where {UI_VS_FLOOR_1TO1} × the "
                f"floor fits the {number(interval, 1)} ms interval",
                f"{ratio(got)} ({number(median(view['painted_per_second']), 1)} painted of "
                f"{number(median(view['received_per_second']), 1)} a second)",
                None if got is None else (got >= EVERY_FRAME if fits else "n/a"),
                got, EVERY_FRAME, f"{name}.every_frame {w}x{h}@{fps}"))
            p50 = median(view["latency_p50_ms"])
            goals.append(Goal(
                f"{label}: latency p50 ≤ one frame interval ({number(interval, 1)} ms)",
                f"p50 {number(p50, 2)} ms, p99 {number(median(view['latency_p99_ms']), 2)} ms",
                at_most(p50, interval), p50, interval, f"{name}.latency {w}x{h}@{fps}"))
    return goals


def format_ratio(derived, key, case, fmt, field=None):
    """A format's figure over BGRx's in the same run."""
    def value(f):
        found = derived.formats.get((key, case, f))
        return median(found if field is None or found is None else found[field])
    return value(fmt), value("bgrx"), div(value(fmt), value("bgrx"))


def format_goals(derived):
    """The formats against BGRx: gray's bytes and its time through the channel, and each
    format's worker copy and UI thread in the widget."""
    goals = []
    for case in FORMAT_CASES:
        if ("paint.format", case, "bgrx") not in derived.formats:
            continue
        w, h, fps = case
        label = f"{w}×{h} at {fps} fps"
        gray, bgrx, share = format_ratio(derived, "paint.format", case, "gray", "frame_bytes")
        goals.append(no_more_than(
            f"format.gray_bytes {label}",
            f"{label}: gray 8-bit moves ≤ {GRAY_BYTES} × BGRx's bytes a frame",
            f"{number(gray)} vs {number(bgrx)} bytes: {ratio(share)}", share, GRAY_BYTES))
        gray, bgrx, share = format_ratio(derived, "e2e", case, "gray")
        goals.append(no_more_than(
            f"format.gray_e2e {label}",
            f"{label}: gray 8-bit through the channel, each byte read, ≤ {GRAY_E2E} × BGRx's",
            f"{us(gray)} vs {us(bgrx)}: {ratio(share)}", share, GRAY_E2E))
        for fmt, _, title in FORMATS[:-1]:
            copy, copy_bgrx, copy_ratio = format_ratio(derived, "paint.format", case, fmt,
                                                       "worker_cpu_p50_ms")
            goals.append(no_more_than(
                f"format.worker_copy {label} {fmt}",
                f"{label}, {title}: the widget's worker copy ≤ {COPY_VS_BGRX[fmt]} × BGRx's",
                f"{number(copy, 2)} ms vs {number(copy_bgrx, 2)} ms: {ratio(copy_ratio)}",
                copy_ratio, COPY_VS_BGRX[fmt]))
            ui, ui_bgrx, ui_ratio = format_ratio(derived, "paint.format", case, fmt,
                                                 "ui_cpu_ms_per_painted_frame")
            goals.append(no_more_than(
                f"format.ui {label} {fmt}",
                f"{label}, {title}: the widget's UI thread per painted frame ≤ {UI_VS_BGRX} × "
                "BGRx's",
                f"{number(ui, 2)} ms vs {number(ui_bgrx, 2)} ms: {ratio(ui_ratio)}",
                ui_ratio, UI_VS_BGRX))
    return goals


def goals(derived):
    """Every goal of the run, in the order the report lists them."""
    return (paint_goals(derived) + view_goals(derived) + format_goals(derived)
            + library_goals(derived))
