"""python3 -m framecaster streams into a real view as framecast does."""

import math
import os
import re
import select
import signal
import subprocess
import sys
import time
import zlib

import numpy as np
import pytest

import framecaster
import view_host
from conftest import SOURCE
from view_host import render_crcs

ENV = {**os.environ, "PYTHONPATH": str(SOURCE / "python")}


def run(arguments, **kwargs):
    return subprocess.run([sys.executable, "-m", "framecaster", *arguments], env=ENV,
                          capture_output=True, timeout=120, check=False, **kwargs)


@pytest.mark.parametrize("pattern, size, frames, format", [
    ("bars", "37x5", 2, None),
    ("gradient", "64x1", 2, None),
    ("moving", "160x96", 14, None),
    ("moving", "3x2", 3, None),
    # The bar, 4 pixels moving 1 a frame, leaves at the right edge and enters at the left.
    ("moving", "64x8", 66, None),
    ("bars", "37x5", 2, "gray"),
    ("bars", "37x5", 2, "gray16"),
    ("bars", "37x5", 2, "bgr"),
    ("gradient", "65x33", 2, "gray"),
    ("gradient", "65x33", 2, "gray16"),
    ("gradient", "65x33", 2, "bgr"),
    ("moving", "160x96", 3, "gray"),
    ("moving", "160x96", 3, "gray16"),
    ("moving", "161x97", 3, "bgr"),
    ("moving", "3x2", 2, "bgrx"),
])
def test_patterns_are_framecasts_byte_for_byte(view, tmp_path, pattern, size, frames, format):
    host = view()
    ours = tmp_path / "python.crc"
    formats = ["--format", format] if format else []
    result = run(["--channel", str(host.channel), "--pattern", pattern, "--size", size,
                  "--frames", str(frames), "--fps", "0", "--quiet", "--checksums", str(ours),
                  *formats])
    assert result.returncode == 0, result.stderr.decode() + host.output()
    summary = result.stdout.decode()
    assert summary.startswith(f"framecaster: frames {frames}, ")
    theirs = tmp_path / "framecast.crc"
    framecast = subprocess.run([os.environ["FRAMECASTER_FRAMECAST"], "--channel",
                                str(host.channel), "--pattern", pattern, "--size", size,
                                "--frames", str(frames), "--fps", "0", "--quiet",
                                "--checksums", str(theirs), *formats], check=True,
                               timeout=120, capture_output=True)
    # The same summary, the acknowledgement latency's p50, p99 and max included.
    number = r"\d+\.\d\d"
    assert re.sub(number, "#", summary) == "framecaster: " + re.sub(
        number, "#", framecast.stdout.decode())
    p50, p99, most = (float(value) for value in re.findall(number, summary)[1:])
    assert 0 < p50 <= p99 <= most
    crcs = [int(line) for line in ours.read_text().split()]
    assert crcs == [int(line) for line in theirs.read_text().split()]
    events = host.close()
    assert render_crcs(events) == crcs + crcs
    width, height = size.split("x")
    bytes_per_pixel = {"gray": 1, "gray16": 2, "bgr": 3}.get(format, 4)
    starts = [event.split(" capacity")[0] for event in events if event.startswith("start")]
    assert starts == [f"start {width} {height} {bytes_per_pixel}"] * 2


def test_raw_frames_from_standard_input(view):
    host = view()
    frames = np.random.default_rng(5).integers(0, 256, (3, 6, 10, 4), dtype=np.uint8)
    result = run(["--channel", str(host.channel), "--size", "10x6", "--input", "-",
                  "--fps", "0", "--quiet"], input=frames.tobytes())
    assert result.returncode == 0, result.stderr.decode()
    assert render_crcs(host.close()) == [zlib.crc32(frame) for frame in frames]


@pytest.mark.parametrize("format, shape, dtype", [
    ("gray", (6, 10), np.uint8),
    ("gray16", (6, 10), "<u2"),
    ("bgr", (6, 10, 3), np.uint8),
])
def test_raw_frames_of_each_format_from_standard_input(view, format, shape, dtype):
    host = view()
    frames = np.random.default_rng(6).integers(0, 65536 if format == "gray16" else 256,
                                               (3, *shape)).astype(dtype)
    result = run(["--channel", str(host.channel), "--size", "10x6", "--input", "-",
                  "--format", format, "--fps", "0", "--quiet"], input=frames.tobytes())
    assert result.returncode == 0, result.stderr.decode()
    events = host.close()
    assert events[0].startswith(f"start 10 6 {frames[0].nbytes // 60}")
    assert render_crcs(events) == [zlib.crc32(frame.tobytes()) for frame in frames]


def test_input_that_ends_inside_a_frame(view):
    host = view()
    result = run(["--channel", str(host.channel), "--size", "10x6", "--input", "-", "--fps", "0"],
                 input=bytes(240 + 100))
    assert result.returncode == 1
    assert "input ended inside a frame (100 of 240 bytes)" in result.stderr.decode()
    assert len(render_crcs(host.close())) == 1


def test_a_view_slower_than_the_timeout(view):
    host = view(render_sleep_ms=1500)
    result = run(["--channel", str(host.channel), "--size", "8x8", "--frames", "3", "--fps", "0",
                  "--timeout", "300", "--quiet"])
    assert result.returncode == 1, result.stderr.decode()
    assert result.stderr.decode() == (f"framecaster: channel {host.channel}: render: "
                                      "acknowledgement timed out after 300 ms\n")
    assert len(render_crcs(host.close())) == 1


@pytest.mark.parametrize("arguments, code, words", [
    (["--pattern", "moving", "--frames", "1"], 1, "no view listens on the channel"),
    (["--size", "0x4"], 2, "bad size 0x4"),
    (["--pattern", "bars", "--input", "-"], 2, "not allowed with argument"),
    (["--frames", "1", "--seconds", "1"], 2, "not allowed with argument"),
])
def test_failures(arguments, code, words):
    result = run(["--channel", "-13", *arguments])
    assert result.returncode == code
    assert words in result.stderr.decode()


def test_a_slow_view_times_out_after_the_timeout_given(view):
    host = view(render_sleep_ms=1500)
    result = run(["--channel", str(host.channel), "--pattern", "bars", "--frames", "2",
                  "--fps", "0", "--timeout", "300", "--quiet"])
    assert result.returncode == 1
    assert result.stderr.decode() == (f"framecaster: channel {host.channel}: render: "
                                      "acknowledgement timed out after 300 ms\n")
    host.close()


def first_line(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    assert ready, f"no line after {seconds} s"
    return stream.readline()


@pytest.mark.parametrize("source, signal_number", [
    ("pattern", signal.SIGINT),
    ("waiting for input", signal.SIGINT),
    ("waiting for input", signal.SIGTERM),
    ("waiting for the next frame's turn", signal.SIGINT),
])
def test_ctrl_c_ends_the_stream_with_stop_and_the_summary(view, tmp_path, source,
                                                          signal_number):
    """As framecast: the render under way is acknowledged, stop is sent, the summary printed,
    and the exit status is 0; a wait for input that stays open, or for a frame's turn at
    one frame in 1000 s, ends at once."""
    host = view(markers=str(tmp_path))
    arguments = ["--channel", str(host.channel), "--size", "32x16"]
    arguments += {"pattern": ["--fps", "100"],
                  "waiting for input": ["--input", "-", "--quiet"],
                  "waiting for the next frame's turn": ["--fps", "0.001", "--quiet"]}[source]
    command = subprocess.Popen([sys.executable, "-m", "framecaster", *arguments], env=ENV,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        if source == "pattern":
            # The first progress line comes after a second of frames.
            assert first_line(command.stderr, 60).startswith(b"framecaster: frame ")
        else:
            if source == "waiting for input":
                command.stdin.write(bytes(32 * 16 * 4))
                command.stdin.flush()
            host.wait_for_render(1)
            # Time to reach the next wait, so that the signal finds it there.
            time.sleep(0.3)
        command.send_signal(signal_number)
        # Standard input stays open until the command has exited.
        command.wait(60)
        stdout, stderr = command.communicate(timeout=60)
    finally:
        command.kill()
    assert command.returncode == 0, stderr.decode()
    assert b"Traceback" not in stderr, stderr.decode()
    summary = stdout.decode().split()
    assert summary[:2] == ["framecaster:", "frames"], stdout.decode()
    frames = int(summary[2].rstrip(","))
    assert frames > 0 if source == "pattern" else frames == 1
    events = host.close()
    assert len(render_crcs(events)) == frames
    assert events[0].startswith("start 32 16 4") and events[-1] == "stop"
    assert len(events) == frames + 2


def test_ctrl_c_on_a_stalled_view_ends_at_once_and_the_next_producer_stops_it(view, tmp_path):
    """A view stuck in a render, with a 30 s timeout: Ctrl-C or SIGTERM ends the command
    while the view is still inside its render, and the channel's next producer stops it."""
    for number, signal_number in enumerate((signal.SIGINT, signal.SIGTERM)):
        markers = tmp_path / str(number)
        markers.mkdir()
        host = view(render_sleep_ms=8000, markers=str(markers))
        command = subprocess.Popen([sys.executable, "-m", "framecaster", "--channel",
                                    str(host.channel), "--size", "4x4", "--fps", "0",
                                    "--timeout", "30000", "--quiet"], env=ENV,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            host.wait_for_render(1)
            command.send_signal(signal_number)
            stdout, stderr = command.communicate(timeout=60)
        finally:
            command.kill()
        assert not (markers / "render-1-done").exists(), "the command waited for the view"
        assert command.returncode == 0, stderr.decode()
        assert stdout.decode().startswith("framecaster: frames 0, "), stdout.decode()
        assert stderr.decode() == (
            f"framecaster: channel {host.channel}: stop: not sent: the view is still busy "
            "with the interrupted render; the next producer on the channel stops it\n")
        view_host.wait_for_path(markers / "render-1-done")
        with framecaster.Producer(host.channel, 2, 2):
            pass
        events = [event.split(" capacity")[0].split(" crc")[0] for event in host.close()]
        assert events == ["start 4 4 4", "render", "render returned", "stop", "start 2 2 4",
                          "stop"]


def test_version():
    version = run(["--version"])
    assert version.returncode == 0
    assert version.stdout.decode() == f"framecaster {framecaster.__version__}\n"


@pytest.mark.parametrize("values", [
    [5],
    list(range(1, 101)),
    [3, 1023, 1024, 1025, 4095, 70000, 2_500_000, 7, 7, 7],
    [10**9 + 12345] * 3 + [17],
])
def test_latency_percentiles_as_framecast_keeps_them(values):
    """Exact below 1024 us, at most 0.2 % low above, never above the maximum."""
    from framecaster.__main__ import LatencyStats
    stats = LatencyStats()
    for value in values:
        stats.add(value)
    ordered = sorted(values)
    assert stats.max == ordered[-1]
    for fraction in (0.5, 0.99, 1.0):
        exact = ordered[max(1, math.ceil(len(values) * fraction)) - 1]
        got = stats.percentile(fraction)
        assert got == exact if exact < 1024 else exact * 0.998 <= got <= exact
