"""The report over a recorded run (testdata/smoke-run.json, a smoke run of run-bench.sh):
its text, its goals against their thresholds, merging a results folder, and --compare.

After a deliberate change to the report's text, write the expected page again with
    cd bench && python3 -m report render testdata/smoke-run.json --no-plot \
        --markdown testdata/smoke-run.md --plot /dev/null
and read the diff before committing it.
"""

import copy
import json
import os

import pytest

from report import __main__ as command
from report import compare, figures, markdown, run

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDED = os.path.join(HERE, "testdata", "smoke-run.json")
EXPECTED = os.path.join(HERE, "testdata", "smoke-run.md")


@pytest.fixture
def recorded():
    with open(RECORDED) as f:
        return json.load(f)


def report(document):
    """The page, the goals by key, and the lookups of a run document."""
    loaded = run.Run(document)
    found = figures.Figures(loaded)
    derived = figures.derive(found)
    goals = figures.goals(derived)
    return markdown.render(loaded, found, derived, goals), {g.key: g for g in goals}, found


def records(document, name, **match):
    chosen = [r for r in document["records"]
              if r["name"] == name and all(r.get(k) == v for k, v in match.items())]
    assert chosen, f"no {name} {match} in the recorded run"
    return chosen


def set_field(document, name, field, value, **match):
    for record in records(document, name, **match):
        record[field] = value


def test_the_recorded_run_renders_as_expected(recorded):
    text, _, found = report(recorded)
    assert found.missing == []
    with open(EXPECTED) as f:
        assert text == f.read()


def test_a_figure_missing_from_the_run_writes_no_report(recorded, tmp_path):
    recorded["records"] = [r for r in recorded["records"] if r["name"] != "jni.floor"]
    found = figures.Figures(run.Run(recorded))
    figures.derive(found)
    assert "jni.floor p50_us" in found.missing
    path = tmp_path / "run.json"
    run.save(recorded, path)
    page = tmp_path / "benchmarks.md"
    assert command.main(["render", str(path), "--no-plot", "--markdown", str(page),
                         "--plot", str(tmp_path / "plot.png")]) == 1
    assert not page.exists()


UHD = {"bytes": figures.UHD}
PAINT_1080 = figures.paint_key(figures.PAINT_LOADED)


def sleeping_rate(document):
    return records(document, "library.rtt.sleeping")[0]["per_second"]


def raw_floor(document):
    _, goals, found = report(document)
    return figures.derive(found).raw_floor


def uhd_library_transport(document):
    return records(document, "sweep.library.transport", **UHD)[0]["p50_us"]


FORMAT_1080 = {"width": 1920, "height": 1080, "fps": 60}
GRAY_1080 = dict(FORMAT_1080, format="gray")
FORMAT_LABEL = "1920×1080 at 60 fps"


def bgrx_widget(document, field):
    return records(document, "paint.format", format="bgrx", **FORMAT_1080)[0][field]


def bgrx_e2e(document):
    return records(document, "format.e2e", format="bgrx", bytes=1920 * 1080 * 4)[0]["p50_us"]


# Each goal, the figure that moves it, and where that figure crosses the threshold: the
# goal is met on one side and missed on the other.
CROSSINGS = [
    # goal key, record name, field, record match, the crossing value, met above it?
    ("idle.worst_view", "idle.view", "ms_per_minute", {},
     lambda d: figures.IDLE_MS_PER_MINUTE, False),
    ("library.watch_speedup", "library.rtt", "per_second", {},
     lambda d: figures.WATCH_SPEEDUP * sleeping_rate(d), True),
    ("library.p50_vs_raw_floor", "library.rtt", "p50_us", {},
     lambda d: figures.LIBRARY_VS_RAW_FLOOR * raw_floor(d), False),
    ("sweep.uhd_transport_vs_socket", "sweep.socket.transport", "p50_us", UHD,
     lambda d: figures.UHD_TRANSPORT_SPEEDUP * uhd_library_transport(d), True),
    ("paint.loaded.producer", "paint.loaded", "producer_fps_lowest", PAINT_1080,
     lambda d: figures.PRODUCER_UNDER_LOAD * figures.PAINT_LOADED[2], True),
    (f"paint.latency_p50 {figures.case_label(figures.PAINT_LOADED)}", "paint.widget",
     "latency_p50_ms", PAINT_1080, lambda d: figures.PAINT_LATENCY[figures.PAINT_LOADED][0],
     False),
    (f"paint.latency_p99 {figures.case_label(figures.PAINT_LOADED)}", "paint.widget",
     "latency_p99_ms", PAINT_1080, lambda d: figures.PAINT_LATENCY[figures.PAINT_LOADED][1],
     False),
    # Gray 8-bit against BGRx in the same run.
    (f"format.gray_bytes {FORMAT_LABEL}", "paint.format", "frame_bytes", GRAY_1080,
     lambda d: figures.GRAY_BYTES * bgrx_widget(d, "frame_bytes"), False),
    (f"format.gray_e2e {FORMAT_LABEL}", "format.e2e", "p50_us",
     {"format": "gray", "bytes": 1920 * 1080},
     lambda d: figures.GRAY_E2E * bgrx_e2e(d), False),
    (f"format.worker_copy {FORMAT_LABEL} gray", "paint.format", "worker_cpu_p50_ms", GRAY_1080,
     lambda d: figures.COPY_VS_BGRX["gray"] * bgrx_widget(d, "worker_cpu_p50_ms"), False),
    (f"format.ui {FORMAT_LABEL} gray", "paint.format", "ui_cpu_ms_per_painted_frame", GRAY_1080,
     lambda d: figures.UI_VS_BGRX * bgrx_widget(d, "ui_cpu_ms_per_painted_frame"), False),
]


@pytest.mark.parametrize("key, name, field, match, crossing, met_above", CROSSINGS,
                         ids=[c[0] for c in CROSSINGS])
def test_a_goal_flips_where_its_figure_crosses_the_threshold(recorded, key, name, field, match,
                                                             crossing, met_above):
    threshold = crossing(recorded)
    for factor, above in ((1.05, True), (0.95, False)):
        document = copy.deepcopy(recorded)
        set_field(document, name, field, threshold * factor, **match)
        text, goals, _ = report(document)
        goal = goals[key]
        assert goal.met is (above == met_above), (factor, goal)
        row = next(line for line in text.splitlines() if line.startswith(f"| {goal.target} |"))
        assert row.endswith("**met** |" if goal.met else "**missed** |")


def view_records(name, ui, floor_ui):
    """One repetition of a view's run and its floor's at 1080p60."""
    common = {"rep": 1, "name": name, "width": 1920, "height": 1080, "fps": 60.0, "seconds": 1.0,
              "received_per_second": 60.0, "painted_per_second": 60.0, "painted_ratio": 1.0,
              "latency_p50_ms": 3.0, "latency_p99_ms": 4.0}
    return [dict(common, kind="view", ui_cpu_ms_per_painted_frame=ui),
            dict(common, kind="floor", ui_cpu_ms_per_painted_frame=floor_ui)]


@pytest.mark.parametrize("factor, met", [(1.45, True), (1.55, False)])
def test_a_view_is_held_against_its_own_floor_when_the_run_has_it(recorded, factor, met):
    recorded["records"] += view_records("paint.swing", factor * 0.8, 0.8)
    text, goals, found = report(recorded)
    assert found.missing == []
    goal = goals["paint.swing.ui_vs_floor 1920x1080@60"]
    assert goal.met is met
    assert "### Painting: the Swing and JavaFX views against their floors" in text
    assert f"| {goal.target} | {goal.measured} |" in text
    # The JavaFX view was not measured in this run: neither goals nor rows for it.
    assert not any(key.startswith("paint.fx.") for key in goals)
    views = text.split("### Painting: the Swing and JavaFX views")[1].split("\n### ")[0]
    assert "| JavaFX view," not in views


def test_a_full_run_needs_every_format_at_4k_where_a_smoke_run_has_1080p_only(recorded):
    _, goals, found = report(recorded)
    assert found.missing == []
    assert not any("3840×2160" in key for key in goals if key.startswith("format."))
    recorded["mode"] = "full"
    _, _, found = report(recorded)
    assert "paint.format frame_bytes {'format': 'gray', 'width': 3840, 'height': 2160, " \
           "'fps': 30}" in found.missing


def test_a_goal_without_its_figure_is_not_measured(recorded):
    recorded["records"] = [r for r in recorded["records"]
                           if not r["name"].startswith("handshake.raw.two_cpus")]
    text, goals, _ = report(recorded)
    goal = goals["library.p50_vs_raw_floor"]
    assert goal.met is None
    assert "(one processor: no two-CPU floor)" in goal.measured
    assert f"| {goal.target} | {goal.measured} | not measured |" in text


def test_figures_are_medians_over_repetitions_and_the_noise_shows_their_spread(recorded):
    first = records(recorded, "handshake.raw")[0]
    p50 = first["p50_us"]
    for rep, factor in ((2, 2.0), (3, 0.5)):
        recorded["records"].append(dict(first, rep=rep, p50_us=p50 * factor))
    text, _, found = report(recorded)
    figure = found.get("handshake.raw", "p50_us")
    assert (figure.median, figure.low, figure.high) == (p50, p50 * 0.5, p50 * 2.0)
    assert "each is the median over its repetitions (3 for the cheap runs" in text
    noise = text.split("## Noise")[1]
    assert f"| `handshake.raw` | {markdown.us(p50)} | {markdown.us(p50 * 0.5)} | " \
           f"{markdown.us(p50 * 2.0)} | 150 % |" in noise


def test_merge_takes_the_bench_lines_with_their_suffix_and_google_benchmark_copies(tmp_path):
    (tmp_path / "rep1.bench").write_text(
        'BENCH {"name":"library.rtt","p50_us":41.5}\n'
        'BENCH {"name":"jni.floor","p50_us":12}\n')
    (tmp_path / "rep2.bench").write_text('BENCH {"name":"library.rtt","p50_us":43}\n')
    (tmp_path / "rep1.same_cpu.bench").write_text('BENCH {"name":"library.rtt","p50_us":30}\n')
    (tmp_path / "memory-rep1.json").write_text(json.dumps({"benchmarks": [
        {"name": "BM_Memcpy/4096", "run_type": "iteration", "real_time": 250.0,
         "time_unit": "ns"},
        {"name": "BM_Memcpy/4096_mean", "run_type": "aggregate", "real_time": 1.0,
         "time_unit": "ns"},
        {"name": "BM_ReadPass/33177600/min_time:0.100", "run_type": "iteration",
         "real_time": 2.5, "time_unit": "ms"}]}))
    (tmp_path / "start.txt").write_text("loadavg 1.00 2.00 3.00 1/100 5\ncpu 1 2 3 4 5 6 7 8\n")
    (tmp_path / "duration.txt").write_text("seconds 12\n")
    document = run.merge(str(tmp_path), "smoke", "abc1234", "Release")
    got = sorted((r["name"], r["rep"], r.get("bytes"), r["p50_us"])
                 for r in document["records"])
    assert got == [("copy.memcpy", 1, 4096, 0.25), ("copy.read", 1, 33177600, 2500.0),
                   ("jni.floor", 1, None, 12), ("library.rtt", 1, None, 41.5),
                   ("library.rtt", 2, None, 43), ("library.rtt.same_cpu", 1, None, 30)]
    assert document["seconds"] == "12"
    assert document["load"]["start"] == {"loadavg": ["1.00", "2.00", "3.00"],
                                         "cpu": [1, 2, 3, 4, 5, 6, 7, 8]}
    assert document["load"]["end"] == {"loadavg": None, "cpu": None}
    saved = tmp_path / "run.json"
    run.save(document, saved)
    assert run.load(saved).records == document["records"]


def test_compare_shows_each_figure_old_to_new_and_the_goals_that_changed(recorded):
    newer = copy.deepcopy(recorded)
    rtt = records(newer, "library.rtt")[0]
    old_p50 = rtt["p50_us"]
    rtt["p50_us"] = old_p50 * 1.1
    set_field(newer, "idle.view", "ms_per_minute", 2 * figures.IDLE_MS_PER_MINUTE)
    del newer["records"][newer["records"].index(records(newer, "handshake.raw")[0])]
    text = compare.compare(run.Run(recorded), run.Run(newer))
    lines = text.splitlines()
    assert f"| `library.rtt` bytes={rtt['bytes']} p50_us | {old_p50:.6g} | " \
           f"{old_p50 * 1.1:.6g} | +10.0 % |" in lines
    old_raw = records(recorded, "handshake.raw")[0]["p50_us"]
    assert f"| `handshake.raw` p50_us | {old_raw:.6g} | – | – |" in lines
    idle = next(line for line in lines if line.startswith("| Idle view"))
    worst = max(r["ms_per_minute"] for r in records(recorded, "idle.view"))
    assert idle.endswith(f"| {figures.IDLE_MS_PER_MINUTE:g} | **met** ({worst:.4g}) | "
                         f"**missed** ({2 * figures.IDLE_MS_PER_MINUTE:.4g}) | changed |")
    unchanged = [line for line in lines if line.startswith("| 4K transport alone")]
    assert len(unchanged) == 1 and unchanged[0].endswith(" |  |")


def test_compare_on_the_command_line(recorded, tmp_path, capsys):
    path = tmp_path / "run.json"
    run.save(recorded, path)
    assert command.main(["--compare", str(path), str(path)]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"# Benchmarks: `{recorded['commit']}`")
    assert "changed" not in out
    assert "| +0.0 % |" in out
