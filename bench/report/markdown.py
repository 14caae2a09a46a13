"""The report's text: docs/benchmarks.md from a run's figures and goals, and its plot. Each
section is its block of prose.md filled in, its tables rendered from rows of data."""

import math
import statistics

from .figures import (FORMAT_CASES, FORMAT_VIEWS, FORMATS, FRAMES, GST_SIZES, HD,
                      JNI_STEPS, LIBRARY_VS_RAW_FLOOR, PAINT_LATENCY, PAINT_LOADED, PAINTS,
                      PERCENTILES, PINNED_VS_SAME_CPU_FLOORS, PROFILES, PROSE, SCALE_VIEWS, UHD,
                      VIEW_CASES, VIEWS, Figure, add, against_bgrx, case_label, div, figure_us,
                      less, median, ms, number, paint_key, ratio, spread, table, us, verdict)

# PaintProfile's steps, each a field and what it is.
PROFILE_STEPS = [line.split(" ", 1) for line in PROSE["profile_steps"].splitlines()]
# The UI thread's time per frame, as sums of steps.
PROFILE_SUMS = [(label, keys.split()) for label, keys in
                (line.split(" | ") for line in PROSE["profile_sums"].splitlines())]
HANDSHAKES = [line.split(" ", 1) for line in PROSE["handshakes"].splitlines()]
# The sweep's columns in the table and its lines in the plot: each way of delivering a frame
# with its column's title, the plot's label, and the line's colour, style and marker.
SWEEP_COLUMNS = [line.split(" | ") for line in PROSE["sweep_columns"].splitlines()]
# The plot draws the library's lines first, the table puts the transport columns first.
SWEEP = [SWEEP_COLUMNS[i] for i in (0, 2, 1, 3, 4, 5, 6)]
# Each sink of the GStreamer benchmark, and what it is.
GST_SINKS = [line.split(" ", 1) for line in PROSE["gst_sinks"].splitlines()]


def fill(name, **words):
    """A block of prose.md with its names filled in."""
    return PROSE[name].format(**words)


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
    """The whole report, its sections in order; a section with nothing to show is left out."""
    f, d = figures, derived
    sections = [header(run, f, goals), machine(run, f), method(f), floors(f), library(f, d),
                painting(f, d), views(d), formats(d), sweep(f, d), idle(d, f), scale(f, d),
                gstreamer(f), noise(run, f), where_the_time_goes(run, f, d, goals)]
    return "\n\n".join(s for s in sections if s) + "\n"


def header(run, f, goals):
    """The title, where the figures come from, and the goals met or missed."""
    return fill("header", mode=run.mode, date=run.date, commit=run.commit,
                build_type=run.build_type, seconds=run.seconds, reps=f.reps,
                targets=table("targets", [(g.target, g.measured, verdict(g.met)) for g in goals]))


def machine(run, f):
    """What the run ran on, and how busy the machine was meanwhile."""
    busy, steal = processor_use(run.load["start"]["cpu"], run.load["end"]["cpu"])
    return fill("machine", **run.machine, jvm=f.text("env.java", "vm"),
                virtual="yes (hypervisor flag set)" if run.machine["virtualised"] else "no",
                java=f.text("env.java", "version"), start=load_average(run, "start"),
                end=load_average(run, "end"), busy="?" if busy is None else f"{busy * 100:.1f} %",
                steal="?" if steal is None else f"{steal * 100:.2f} %")


def method(f):
    """How each figure is measured."""
    return fill("method", idle=number(f.m("idle.view", "seconds"), 0),
                rate=number(f.m("scale.streams", "rate_hz", views=64), 0),
                paint=number(f.m("paint.widget", "seconds", **paint_key(PAINTS[0])), 0))


def floors(f):
    """Floor 1 without a JVM, floor 2 the JNI work alone."""
    one = [(label, *percentiles(f, name), number(f.m(name, "per_second")),
            us(add(f.m(name, "signaller_cpu_us_per_round_trip"),
                   f.m(name, "answerer_cpu_us_per_round_trip"))), spread(p50))
           for name, label in HANDSHAKES if (p50 := f.get(name, "p50_us", name.count(".") == 1))]
    two = [("all five steps", *percentiles(f, "jni.floor"), spread(f.get("jni.floor", "p50_us")))]
    two += [(step, *percentiles(f, "jni.step", step=step),
             spread(f.get("jni.step", "p50_us", step=step))) for step in JNI_STEPS]
    return fill("floors", one=table("handshakes", one), two=table("jni", two))


def library(f, d):
    """The library's round trip against the floors, and the watch side by side."""
    m, lib, jni, two = f.m, d.lib, d.jni, d.layer_two
    rtts = [("round trip", "library.rtt"),
            ("round trip, SDK that sleeps at once", "library.rtt.sleeping")]
    if f.get("library.rtt.same_cpu", "p50_us", False):
        rtts.append(("round trip, JVM and producer on one CPU", "library.rtt.same_cpu"))
    kernel_floor = add(d.layer, median(jni["p50_us"]))
    fair = fill("fair_none") if d.floor_p50 is None else fill(
        "fair", raw_floor=us(d.raw_floor), raw_two=figure_us(d.raw_two),
        jni=figure_us(jni["p50_us"]), jni_p99=figure_us(jni["p99_us"]), floor=us(d.floor_p50),
        ratio_p50=ratio(d.ratio_p50), lib_p50=us(median(lib["p50_us"])),
        two_p50=figure_us(two["p50_us"]), ratio_p99=ratio(d.ratio_p99),
        lib_p99=us(median(lib["p99_us"])), two_p99=figure_us(two["p99_us"]),
        ratio_raw=ratio(d.ratio_raw), kernel=ratio(div(median(lib["p50_us"]), kernel_floor)))
    way_in, way_back = m("library.to_render", "p50_us"), m("library.breakdown", "p50_us")
    same = [m("library.rtt.same_cpu", "cpu_us_per_command", False),
            m("library.jvm.same_cpu", "worker_cpu_us_per_command", False)]
    # The table's last row, when the run had the JVM and the producer on one CPU.
    one_cpu = "" if None in same else "\n" + fill("goes_one_cpu", producer=us(same[0]),
                                                   worker=us(same[1]))
    in_s, back_s = (m(f"library.{n}.sleeping", "p50_us") for n in ("to_render", "breakdown"))
    # The watch's table: each figure of the watching SDK and of the one that sleeps at once.
    watch = {f"{n}_{field}": [unit(m(f"library.{n}{end}", field)) for end in ("", ".sleeping")]
             for n, field, unit in (("rtt", "p50_us", us), ("rtt", "p99_us", us),
                                    ("rtt", "per_second", number),
                                    ("rtt", "cpu_us_per_command", us),
                                    ("rtt", "sleeps_per_command", two_digits),
                                    ("jvm", "worker_cpu_us_per_command", us),
                                    ("jvm", "worker_sleeps_per_command", two_digits))}
    cpu = m("library.rtt", "cpu_us_per_command"), m("library.rtt.sleeping", "cpu_us_per_command")
    rtt_rows = [(label, *percentiles(f, name), number(m(name, "per_second")),
                 spread(f.get(name, "p50_us"))) for label, name in rtts]
    return fill("library", rtts=table("rtts", rtt_rows), fair=fair, way_in=us(way_in),
                way_back=us(less(way_back, way_in)), producer=us(cpu[0]),
                worker=us(m("library.jvm", "worker_cpu_us_per_command")),
                service=number(m("library.jvm", "service_thread_wakeups_per_command"), 2),
                collections=number(m("library.jvm", "young_collections_per_1000_commands"), 2),
                one_cpu=one_cpu, way_in_sleeping=us(in_s), way_back_sleeping=us(less(back_s, in_s)),
                more=us(less(*cpu)), cpu=us(cpu[0]), cpu_sleeping=us(cpu[1]), **watch)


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
        latency.append((case_label(case), pair(*floor),
                        pair(p["latency_p50_ms"], p["latency_p99_ms"]),
                        pair(p["glass_latency_p50_ms"], p["glass_latency_p99_ms"])))
    # The loaded run's figures, each shown with as many decimals as given here.
    load = {k: number(f.m("paint.loaded", k, **paint_key(PAINT_LOADED)), digits) for k, digits in (
        ("processors_loaded", 0), ("received_per_second", 1), ("painted_per_second", 1),
        ("producer_fps_lowest", 2), ("latency_p50_ms", 2), ("latency_p99_ms", 2),
        ("caught_up_ms", 1), ("painted_after_per_second", 1), ("received_after_per_second", 1))}
    profiles = {(w, h): {k: f.m("paint.profile", k, width=w, height=h) for k, _ in PROFILE_STEPS}
                for w, h, _, _ in PROFILES}
    steps = [[label] + [ms(profiles[w, h][key]) for w, h, _, _ in PROFILES]
             for key, label in PROFILE_STEPS]
    steps += [[f"**{label}**"] + [f"**{ms(add(*(profiles[w, h][k] for k in keys)))}**"
                                  for w, h, _, _ in PROFILES] for label, keys in PROFILE_SUMS]
    columns = ["Step"] + [f"{w}×{h} (smaller window {sw}×{sh})" for w, h, sw, sh in PROFILES]
    return fill("painting", rows=table("paints", rows), latency=table("latency", latency),
                case=case_label(PAINT_LOADED), steps=table(columns, steps), **load)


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
    return fill("views", rows=table("views", rows)) if d.views else ""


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
    return fill("formats", channel=table("channel", channel), shown=table("shown", shown))


def sweep(f, d):
    """Frame sizes: the library against the socket and the copies."""
    sizes = [[label] + [us(d.sweep[line[0], size]) for line in SWEEP_COLUMNS]
             for size, label in FRAMES]
    rates = []
    for size, label in ((HD, "1920×1080×4"), (UHD, "3840×2160×4")):
        lt, st, le, se = (f.m(f"sweep.{k}", "per_second", bytes=size) for k in (
            "library.transport", "socket.transport", "library.e2e", "socket.e2e"))
        rates.append((label, number(lt), number(st), ratio(div(lt, st)), number(le), number(se),
                      ratio(div(le, se))))
    spreads = [g.spread() for g in (f.get(name, "p50_us", bytes=size) for name, size in d.sweep)
               if g]
    spread_words = "\n\n" + fill("sweep_spread", median=statistics.median(spreads) * 100,
                                 largest=max(spreads) * 100) if spreads else ""
    return fill("sweep", sizes=table(["Frame"] + [line[1] for line in SWEEP_COLUMNS], sizes),
                rates=table("rates", rates), spread=spread_words)


def plot(figures, path):
    """Each way of delivering a frame as a line over the frame sizes, with its range."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 6), dpi=110)
    for name, _, label, color, style, marker in SWEEP:
        xs, ys, lo, hi = [], [], [], []
        for size, _ in FRAMES:
            values = figures.values(name, "p50_us", bytes=size)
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


def idle(d, f):
    """The processor time of views that nothing feeds."""
    # Each row's median and largest, as many decimals as given.
    rows = {key: [number(median(fig), digits), number(fig.high if fig else None, digits)]
            for key, fig, digits in (("ms", d.idle, 4), ("runs", f.get("idle.view", "runs"), 0),
                                     ("jvm", f.get("idle.view", "jvm_ms_per_minute"), 1))}
    return fill("idle", **rows)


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
    after_words = fill("scale_after", after=number(after / 1024, 1), per_view=number(
        (after - memory[0][0]) / 64, 1)) + "\n\n" if after and memory[64][0] else ""
    return fill("scale", rows=table("scale", rows), after=after_words,
                streams=table("streams", streams))


def noise(run, f):
    """The run's load, and the figures that moved most across repetitions."""
    busy, _ = processor_use(run.load["start"]["cpu"], run.load["end"]["cpu"])
    noisy = sorted((u for u in f.used if len(u[3].values) > 1 and u[1] == "p50_us"),
                   key=lambda u: -u[3].spread())[:5]
    wide = [u for u in noisy if u[3].spread() > 0.5]
    large = [u for u in wide if u[2].get("bytes", 0) >= 1 << 20]
    rows = [(f"`{n}` {' '.join(f'{k}={v}' for k, v in m.items())}".strip(), us(g.median),
             us(g.low), us(g.high), spread(g)) for n, _, m, g in noisy]
    # Why the noisiest figures moved, each remark on a line of its own after a blank one.
    remarks = [name for name, shown in (("noise_placement", len(large) < len(wide)),
                                         ("noise_bandwidth", bool(large))) if shown]
    return fill("noise", start=load_average(run, "start"), end=load_average(run, "end"),
                busy="?" if busy is None else f"{busy * 100:.1f} %", cores=run.machine["cores"],
                rows=table("noise", rows), remarks="".join("\n" + fill(r) for r in remarks))


def gstreamer(f):
    """framecastsink behind videoconvert: the pool against the copy and against fakesink."""
    sinks = {(name, size): [f.m(name, k, False, width=size[0], height=size[1])
                            for k in ("per_second", "cpu_ms_per_frame")]
             for name, _ in GST_SINKS for size in GST_SIZES}
    if all(fps is None for fps, _ in sinks.values()):
        return fill("gstreamer_none")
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
            gains.append(fill("gstreamer_gain", gain=(gain - 1) * 100, saved=number(saved, 2),
                              width=size[0], height=size[1]))
    gain_words = "\n\n" + fill("gstreamer_gains", gains=", ".join(gains)) if gains else ""
    return fill("gstreamer", rows=table("gstreamer", rows), gains=gain_words)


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
    return fill("where_the_time_goes", lines="\n".join(lines), missed=(
        fill("missed", missed="; ".join(missed)) if missed else fill("all_met")))
