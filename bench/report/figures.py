"""The figures of a run and its goals, as data.

A figure is the median over repetitions; its spread is (largest - smallest) / median. Each
goal is one row: its key, what it holds, the measured value against its threshold (both as
the report prints them), and whether it was met.
"""

import os
import statistics
from dataclasses import dataclass
from math import isfinite
from types import SimpleNamespace


def prose():
    """The blocks of prose.md by name."""
    with open(os.path.join(os.path.dirname(__file__), "prose.md")) as f:
        blocks = f.read().split("\n@@ ")[1:]
    return {b.split("\n", 1)[0]: b.split("\n", 1)[1].strip("\n") for b in blocks}


PROSE = prose()
# Each table's header row, by name.
HEADERS = dict(line.split(" ", 1) for line in PROSE["tables"].splitlines())
# Each kind of goal: what it holds and what was measured, filled in by goal().
GOAL_WORDS = {kind: words for kind, *words in
              (line.split(" | ") for line in PROSE["goals"].splitlines())}


def us(value):
    """Microseconds, in µs or ms with three significant digits or so."""
    if value is None:
        return "–"
    if value >= 1000:
        return f"{value / 1000:.2f} ms"
    digits = 0 if value >= 100 else 1 if value >= 10 else 2
    return f"{value:.{digits}f} µs"


def figure_us(figure):
    return us(figure.median) if figure else "–"


def number(value, digits=0):
    return "–" if value is None else f"{value:,.{digits}f}"


def ms(value, digits=2):
    return f"{number(value, digits)} ms"


def spread(figure):
    return f"{figure.spread() * 100:.0f} %" if figure else "–"


def ratio(value):
    return "–" if value is None else f"{value:.2f}×"


def verdict(met):
    if met is None:
        return "not measured"
    if met == "n/a":
        return "not required here (the floor leaves no room)"
    return "**met**" if met else "**missed**"


def table(header, rows):
    """A markdown table under the header row named in prose.md, or of the given columns."""
    if isinstance(header, str):
        header = HEADERS[header]
    else:
        header = "| " + " | ".join(header) + " |"
    lines = [header, "|" + "---|" * (header.count("|") - 1)]
    return "\n".join(lines + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows])


def case_label(case):
    """A painting run: frame size and rate, the window, and the wall if there is one."""
    fw, fh, fps, vw, vh, cols, rows = case
    where = "1:1" if (vw, vh) == (fw, fh) else f"in {vw}×{vh}"
    wall = f"{cols}×{rows} wall of " if cols * rows > 1 else ""
    return f"{wall}{fw}×{fh} at {fps} fps {where}"

FRAMES = [(64, "64 B"), (4096, "4 KiB"), (65536, "64 KiB"), (1048576, "1 MiB"),
          (640 * 480 * 4, "640×480×4"), (1920 * 1080 * 4, "1920×1080×4"),
          (3840 * 2160 * 4, "3840×2160×4")]
HD = 1920 * 1080 * 4
UHD = 3840 * 2160 * 4
SCALE_VIEWS = [1, 64, 256]
# The widget's painting runs: frame width, height and rate, window width and height, and
# the grid of widgets (one stream each).
PAINTS = [(1920, 1080, 60, 1920, 1080, 1, 1), (1920, 1080, 60, 960, 540, 1, 1),
          (1920, 1080, 60, 3840, 2160, 1, 1), (1920, 1080, 60, 1280, 720, 1, 1),
          (3840, 2160, 30, 3840, 2160, 1, 1), (3840, 2160, 30, 1920, 1080, 1, 1),
          (3840, 2160, 30, 1280, 720, 1, 1), (3840, 2160, 60, 3840, 2160, 1, 1),
          (1920, 1080, 30, 960, 540, 2, 2), (1280, 720, 30, 640, 360, 3, 3)]
# The Swing and JavaFX views at 1:1, each against its own floor (the toolkit's drawing of a
# prepared frame with no channel): frame width, height and rate.
VIEWS = [("paint.swing", "Swing panel"), ("paint.fx", "JavaFX view")]
VIEW_CASES = [(1920, 1080, 60), (3840, 2160, 30)]
# The loaded run, and the runs whose latency has a target: p50 and p99 at most, in ms
# (None: no target), against the display floor's own latency at the same size and rate.
PAINT_LOADED = (1920, 1080, 60, 1920, 1080, 1, 1)
PAINT_LATENCY = {(1920, 1080, 60, 1920, 1080, 1, 1): (4.0, 8.0),
                 (3840, 2160, 30, 3840, 2160, 1, 1): (8.0, None)}
PROFILES = [(1920, 1080, 1280, 720), (3840, 2160, 1920, 1080)]
PERCENTILES = ("p50_us", "p99_us", "p999_us", "max_us")
JNI_STEPS = ("attach", "find_class", "get_method_id", "call", "detach")
GST_SIZES = [(1920, 1080), (3840, 2160)]
# Each pixel format, framecast's name and bytes a pixel, sent at 1:1 into the widget and
# through the channel; Swing and JavaFX take them in one repetition. Every figure is held
# against BGRx's of the same run.
FORMATS = [("gray", 1, "gray 8-bit"), ("gray16", 2, "gray 16-bit"), ("bgr", 3, "BGR"),
           ("bgrx", 4, "BGRx")]
FORMAT_TITLES = {fmt: title for fmt, _, title in FORMATS}
FORMAT_CASES = [(1920, 1080, 60), (3840, 2160, 30)]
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
        self.low, self.high = min(values), max(values)

    def spread(self):
        return (self.high - self.low) / self.median if self.median else 0.0


def median(figure):
    return figure.median if figure else None


def div(a, b):
    return None if a is None or b is None or b == 0 else a / b


def add(*values):
    return None if any(v is None for v in values) else sum(values)


def less(a, b):
    """a - b, or nothing when either is missing."""
    return None if a is None or b is None else a - b


class Figures:
    """Looks figures up in a run's records, keeping those used (for the noise table) and
    those required but missing (a report with a hole is not written)."""

    def __init__(self, run):
        self.run, self.records = run, run.records
        self.reps = max([r["rep"] for r in self.records], default=0)
        self.missing, self.used = [], []

    def values(self, name, field, **match):
        return [float(r[field]) for r in self.records
                if r["name"] == name and all(r.get(k) == v for k, v in match.items())
                and isinstance(r.get(field), (int, float)) and isfinite(r[field])]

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

    def m(self, name, field, required=True, **match):
        """The median of a figure, or None."""
        return median(self.get(name, field, required, **match))

    def text(self, name, field):
        return next((str(r[field]) for r in self.records if r["name"] == name and field in r),
                    "unknown")


def paint_key(case):
    fw, fh, fps, vw, vh, cols, rows = case
    return dict(width=fw, height=fh, fps=fps, view_width=vw, view_height=vh, views=cols * rows)


def derive(f):
    """The figures that both the goals and the page hold, looked up once."""
    d = SimpleNamespace(figures=f)
    d.lib = {q: f.get("library.rtt", q) for q in PERCENTILES + ("per_second",)}
    d.sleeping = {q: f.get("library.rtt.sleeping", q) for q in PERCENTILES + ("per_second",)}
    d.jni = {q: f.get("jni.floor", q) for q in PERCENTILES}
    d.layer = f.m("handshake.layer", "p50_us")
    lib_p50, jni_p50 = median(d.lib["p50_us"]), median(d.jni["p50_us"])
    # The fair floor: the handshake with its two ends on two processors, as the library's
    # producer and worker run; absent when the run had one processor.
    d.layer_two = {q: f.get("handshake.layer.two_cpus", q, False) for q in ("p50_us", "p99_us")}
    d.raw_two = f.get("handshake.raw.two_cpus", "p50_us", False)
    d.floor_p50 = add(median(d.layer_two["p50_us"]), jni_p50)
    d.floor_p99 = add(median(d.layer_two["p99_us"]), median(d.jni["p99_us"]))
    d.raw_floor = add(median(d.raw_two), jni_p50)
    d.ratio_p50 = div(lib_p50, d.floor_p50)
    d.ratio_p99 = div(median(d.lib["p99_us"]), d.floor_p99)
    d.ratio_raw = div(lib_p50, d.raw_floor)
    d.speedup = div(median(d.lib["per_second"]), median(d.sleeping["per_second"]))
    d.paints = {case: paint(f, case) for case in PAINTS}
    d.loaded = lambda field: f.m("paint.loaded", field, **paint_key(PAINT_LOADED))
    d.views = {(name, *case, kind): view for name, _ in VIEWS for case in VIEW_CASES
               for kind in ("view", "floor")
               if (view := view_of(f, name, case, kind=kind))}
    d.formats = formats(f)
    d.sweep = {(key, size): f.m(key, "p50_us", bytes=size) for size, _ in FRAMES
               for key in ("sweep.library.transport", "sweep.library.e2e",
                           "sweep.socket.transport", "sweep.socket.e2e", "copy.memcpy",
                           "copy.memcpy_read", "copy.read", "read.native")}
    d.uhd_bound = add(d.sweep["read.native", UHD], lib_p50)
    d.idle = f.get("idle.view", "ms_per_minute")
    d.memory = {n: tuple(f.m("scale.memory", k, views=n) for k in ("rss_kb", "threads"))
                for n in [0] + SCALE_VIEWS}
    d.kib_per_view = {(a, b): div(less(d.memory[b][0], d.memory[a][0]), b - a)
                      for a, b in ((0, 1), (1, 64), (64, 256))}
    return d


def paint(f, case):
    """A painting run's figures by field, with the display floor's time per frame."""
    fields = ["received_per_second", "painted_per_second", "worst_painted_ratio",
              "ui_cpu_ms_per_painted_frame", "producer_fps_lowest", "latency_p50_ms",
              "latency_p99_ms"]
    if case[:2] == case[3:5] and case[5] * case[6] == 1:
        fields += ["glass_latency_p50_ms", "glass_latency_p99_ms", "stamps_unread"]
    found = {k: f.m("paint.widget", k, **paint_key(case)) for k in fields}
    found["per_second"] = f.m("display.floor", "per_second", width=case[3], height=case[4])
    found["floor"] = div(1000.0, found["per_second"])
    return found


def view_of(f, name, case, **match):
    """A view's figures at 1:1, if the run measured them (runs from before had none)."""
    w, h, fps = case
    found = {k: f.m(name, k, False, width=w, height=h, fps=fps, **match)
             for k in ("received_per_second", "painted_per_second", "painted_ratio",
                       "ui_cpu_ms_per_painted_frame", "latency_p50_ms", "latency_p99_ms",
                       "frame_bytes", "worker_cpu_p50_ms", "worker_copy_p99_ms")}
    return found if any(found.values()) else None


def formats(f):
    """Each format's figures in each view that took it and through the channel; the 4K
    formats are left out of a smoke run."""
    found = {}
    for case in FORMAT_CASES:
        required = case == FORMAT_CASES[0] or f.run.mode == "full"
        w, h, _ = case
        for fmt, depth, _ in FORMATS:
            for name, _ in FORMAT_VIEWS:
                view = view_of(f, name, case, format=fmt)
                if name == "paint.format" and required and not view:
                    f.get(name, "frame_bytes", format=fmt, width=w, height=h, fps=case[2])
                if view:
                    found[name, case, fmt] = view
            for way in ("transport", "e2e"):
                found[way, case, fmt] = {"p50": f.m(f"format.{way}", "p50_us", required,
                                                    format=fmt, bytes=w * h * depth)}
    return found


def against_bgrx(d, name, case, fmt, field):
    """A format's figure, BGRx's in the same run, and the first over the second."""
    a, b = (d.formats.get((name, case, x), {}).get(field) for x in (fmt, "bgrx"))
    return a, b, div(a, b)


@dataclass
class Goal:
    """One goal of the run. met is True, False, None when not measured, or "n/a" when the
    floor leaves it no room."""
    target: str
    measured: str
    met: object
    value: float = None
    threshold: float = None
    key: str = ""


def goal(key, value, threshold, at_least=False, met=None, kind=None, **words):
    """A goal met where value is at most (or at least) threshold, unless met says otherwise;
    not measured without its value. Its words are those of its kind in prose.md (the key's
    first word unless named), filled in with words and the threshold as limit."""
    target, measured = GOAL_WORDS[kind or key.split()[0]]
    words.setdefault("limit", threshold)
    if met is None and value is not None:
        met = value >= threshold if at_least else value <= threshold
    return Goal(target.format(**words), measured.format(**words), None if value is None else met,
                value, threshold, key)


def versus(a, b, unit, value):
    """The words of one figure against another: a, b and their ratio r."""
    return {"a": unit(a), "b": unit(b), "r": ratio(value)}


def frames(p):
    """The words of frames painted of those received a second."""
    return {k: number(p[f"{k}_per_second"], 1) for k in ("painted", "received")}


def paint_goals(d):
    """The display path's goals, per painting run, then under load."""
    rows = []
    for case, p in d.paints.items():
        fw, fh, fps, vw, vh, cols, n = case
        label, views, interval = case_label(case), cols * n, 1000.0 / fps
        limit = UI_VS_FLOOR_1TO1 if (vw, vh) == (fw, fh) else UI_VS_FLOOR_SCALED
        ui, floor = p["ui_cpu_ms_per_painted_frame"], p["floor"]
        if views == 1:
            rows.append(goal(f"paint.ui_vs_floor {label}", div(ui, floor), limit, label=label,
                             vw=vw, vh=vh, **versus(ui, floor, ms, div(ui, floor))))
        allowed = None if floor is None else views * limit * floor
        fits = allowed is not None and allowed <= interval
        need, got = (EVERY_FRAME if views == 1 else WALL_EVERY_FRAME), p["worst_painted_ratio"]
        rows.append(goal(
            f"paint.every_frame {label}", got, need, True, None if fits else "n/a", label=label,
            who="painted / received" + ("" if views == 1 else " in the worst widget"),
            views=f"{views}×" if views > 1 else "", ui_limit=limit,
            interval=number(interval, 1), r=ratio(got), allowed=number(allowed, 2),
            **frames(p)))
    for case, limits in PAINT_LATENCY.items():
        floor = [number(div(d.figures.m("display.floor.latency", q, width=case[0],
                                        height=case[1], fps=case[2]), 1000), 2)
                 for q in ("p50_us", "p99_us")]
        for q, limit in zip(("p50", "p99"), limits):
            got = d.paints[case][f"latency_{q}_ms"]
            if limit is not None:
                rows.append(goal(f"paint.latency_{q} {case_label(case)}", got, limit,
                                 kind="paint.latency", label=case_label(case), q=q,
                                 limit=number(limit), got=number(got, 2), p50=floor[0],
                                 p99=floor[1]))
    fps, loaded = PAINT_LOADED[2], d.loaded
    producer, caught = loaded("producer_fps_lowest"), loaded("caught_up_ms")
    after = div(loaded("painted_after_per_second"), loaded("received_after_per_second"))
    return rows + [
        goal("paint.loaded.producer", producer, PRODUCER_UNDER_LOAD * fps, True,
             limit=PRODUCER_UNDER_LOAD, fps=fps, got=number(producer, 2),
             **frames({k: loaded(k) for k in ("painted_per_second", "received_per_second")})),
        goal("paint.loaded.catch_up", None if after is None else caught, CATCH_UP_MS,
             met=after is not None and caught is not None and 0 <= caught <= CATCH_UP_MS
             and after >= EVERY_FRAME, need=EVERY_FRAME, got=number(caught, 1), r=ratio(after))]


def view_goals(d):
    """The Swing and JavaFX views' goals, against their floors, where the run has them."""
    rows = []
    for name, title in VIEWS:
        for w, h, fps in VIEW_CASES:
            view, floor = (d.views.get((name, w, h, fps, kind)) for kind in ("view", "floor"))
            if view is None or floor is None:
                continue
            at, interval = f"{w}x{h}@{fps}", 1000 / fps
            label = f"{title}, {w}×{h} at {fps} fps, 1:1"
            ui, floor_ui = (v["ui_cpu_ms_per_painted_frame"] for v in (view, floor))
            fits = floor_ui is not None and UI_VS_FLOOR_1TO1 * floor_ui <= interval
            got, p50 = view["painted_ratio"], view["latency_p50_ms"]
            rows += [
                goal(f"{name}.ui_vs_floor {at}", div(ui, floor_ui), UI_VS_FLOOR_1TO1,
                     kind="view.ui_vs_floor", label=label,
                     **versus(ui, floor_ui, ms, div(ui, floor_ui))),
                goal(f"{name}.every_frame {at}", got, EVERY_FRAME, True,
                     None if fits else "n/a", kind="view.every_frame", label=label,
                     ui_limit=UI_VS_FLOOR_1TO1, interval=number(interval, 1), r=ratio(got),
                     **frames(view)),
                goal(f"{name}.latency {at}", p50, interval, kind="view.latency", label=label,
                     interval=number(interval, 1), p50=number(p50, 2),
                     p99=number(view["latency_p99_ms"], 2))]
    return rows


def format_goals(d):
    """The formats against BGRx: gray's bytes and its time through the channel, and each
    format's worker copy and UI thread in the widget."""
    rows = []
    for case in FORMAT_CASES:
        if ("paint.format", case, "bgrx") not in d.formats:
            continue
        label = f"{case[0]}×{case[1]} at {case[2]} fps"
        # Each goal: its kind, the figure held against BGRx's, its unit and its limit.
        checks = [("gray_bytes", "gray", "paint.format", "frame_bytes", number, GRAY_BYTES),
                  ("gray_e2e", "gray", "e2e", "p50", us, GRAY_E2E)]
        for fmt, _, _ in FORMATS[:-1]:
            checks += [("worker_copy", fmt, "paint.format", "worker_cpu_p50_ms", ms,
                        COPY_VS_BGRX[fmt]),
                       ("ui", fmt, "paint.format", "ui_cpu_ms_per_painted_frame", ms,
                        UI_VS_BGRX)]
        for kind, fmt, name, field, unit, limit in checks:
            a, b, share = against_bgrx(d, name, case, fmt, field)
            key = f"format.{kind} {label}" + ("" if kind.startswith("gray") else f" {fmt}")
            rows.append(goal(key, share, limit, label=label, title=FORMAT_TITLES[fmt],
                             **versus(a, b, unit, share)))
    return rows


def library_goals(d):
    """The channel's goals: round trips against the floors, frames against the socket,
    idle views and memory."""
    one_cpu = " (one processor: no two-CPU floor)" if d.raw_two is None else ""
    lib = {q: median(v) for q, v in d.lib.items()}
    sweep = {k[0][6:]: v for k, v in d.sweep.items() if k[1] == UHD and k[0].startswith("sweep")}
    transport = div(sweep["socket.transport"], sweep["library.transport"])
    e2e = div(sweep["socket.e2e"], sweep["library.e2e"])
    bound = div(sweep["library.e2e"], d.uhd_bound)
    worst = d.idle.high if d.idle else None
    low, high = d.kib_per_view[1, 64], d.kib_per_view[64, 256]
    # One figure against another: key, the two, their unit, their ratio, the limit, and
    # whether the ratio must reach the limit rather than stay under it.
    ratios = [
        ("library.p50_vs_raw_floor", lib["p50_us"], d.raw_floor, us, d.ratio_raw,
         LIBRARY_VS_RAW_FLOOR, False),
        ("library.watch_speedup", lib["per_second"], median(d.sleeping["per_second"]), number,
         d.speedup, WATCH_SPEEDUP, True),
        ("library.p50_vs_fair_floor", lib["p50_us"], d.floor_p50, us, d.ratio_p50,
         LIBRARY_VS_FAIR_FLOOR, False),
        ("library.p99_vs_fair_floor", lib["p99_us"], d.floor_p99, us, d.ratio_p99,
         LIBRARY_VS_FAIR_FLOOR, False),
        ("sweep.uhd_transport_vs_socket", sweep["library.transport"], sweep["socket.transport"],
         us, transport, UHD_TRANSPORT_SPEEDUP, True),
        ("sweep.uhd_e2e_vs_socket", sweep["library.e2e"], sweep["socket.e2e"], us, e2e,
         UHD_E2E_SPEEDUP, True),
        ("sweep.uhd_e2e_vs_read_bound", sweep["library.e2e"], d.uhd_bound, us, bound,
         UHD_VS_READ_BOUND, False)]
    return [goal(key, value, limit, at_least, one_cpu=one_cpu, **versus(a, b, unit, value))
            for key, a, b, unit, value, limit, at_least in ratios] + [
        goal("idle.worst_view", worst, IDLE_MS_PER_MINUTE,
             met=worst is not None and worst < IDLE_MS_PER_MINUTE,
             median=number(median(d.idle), 4), worst=number(worst, 4)),
        goal("scale.memory_growth", div(high, low), MEMORY_GROWTH,
             met=None not in (low, high) and high <= MEMORY_GROWTH * max(low, 1.0),
             low=number(low, 1), high=number(high, 1)),
    ]


def goals(derived):
    """Every goal of the run, in the order the report lists them."""
    return (paint_goals(derived) + view_goals(derived) + format_goals(derived)
            + library_goals(derived))
