"""A take-over by each producer of this tree: behind a producer killed inside a slow Java
callback, and of a segment the view keeps open after a failed map.

The view's start, render or stop lasts 1.5 s for the killed producer's command (and a stop
for the take-over's own too); every other callback lasts a little. The killed producer's
acknowledgement then comes while the successor already waits for its own. Each callback
records the frame's checksum on entry and as it returns: a producer that took an earlier
command's acknowledgement for its own writes its next frame while the view still reads the
last one, and the two checksums differ. The successor's commands time out after 1 s: once
the take-over has returned, the view is idle, and a quick callback never comes near it.
"""

import os
import signal
import subprocess

import pytest

import view_host
from test_one_producer import PRODUCERS, TIMEOUT, command, gst_frame_crcs

SLOW_MS = 1500
PAUSE_MS = 40
FRAMES = 3
COMMAND_TIMEOUT_MS = 1000


def run(successor, channel, work, checksums):
    """The successor streams FRAMES frames, each command timing out after 1 s."""
    arguments, environment = command(successor, channel, FRAMES, work, checksums)
    arguments += ([f"timeout={COMMAND_TIMEOUT_MS}"] if successor == "framecastsink"
                  else ["--timeout", str(COMMAND_TIMEOUT_MS)])
    return subprocess.run(arguments, env=environment, capture_output=True, text=True,
                          timeout=TIMEOUT, check=False)


def victim(kind, channel, work):
    """The producer to kill: inside its start, its first render, or its stop."""
    arguments, environment = command("framecast", channel, 2 if kind == "stop" else None, work)
    return subprocess.Popen(arguments, env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def callbacks(events):
    """Each callback as (kind, checksum on entry, checksum as it returned); None without a
    frame. Fails unless every callback is followed by its own return."""
    calls = []
    for event in events:
        words = event.split()
        crc = next((int(w[4:]) for w in words if w.startswith("crc=")), None)
        if words[0] == "returned":
            assert calls and calls[-1][0] == words[1] and len(calls[-1]) == 2, events
            calls[-1] = (*calls[-1], crc)
        else:
            assert not calls or len(calls[-1]) == 3, events
            calls.append((words[0], crc))
    assert calls and len(calls[-1]) == 3, events
    return calls


@pytest.fixture
def slow_view(tmp_path):
    views = view_host.started_views()
    start = next(views)
    markers = tmp_path / "markers"
    markers.mkdir()
    yield lambda kind: start(markers=str(markers), slow=(kind, SLOW_MS, 2 if kind == "stop" else 1),
                             pause_ms=PAUSE_MS)
    next(views, None)


@pytest.mark.parametrize("successor", PRODUCERS)
@pytest.mark.parametrize("slow", ("start", "render", "stop"))
def test_a_takeover_behind_a_slow_callback_takes_only_its_own_acknowledgements(
        slow_view, tmp_path, slow, successor):
    expected = gst_frame_crcs(FRAMES, tmp_path) if successor == "framecastsink" else None
    host = slow_view(slow)
    killed = victim(slow, host.channel, tmp_path)
    try:
        host.wait_for_render(1, kind=slow)
    finally:
        killed.kill()
        killed.communicate(timeout=TIMEOUT)
    assert killed.returncode == -signal.SIGKILL

    checksums = tmp_path / "next.crc"
    result = run(successor, host.channel, tmp_path, checksums)
    assert result.returncode == 0, result.stdout + result.stderr + host.output()
    if expected is None:
        expected = [int(line) for line in checksums.read_text().split()]

    events = host.close()
    calls = callbacks(events)
    report = "\n".join(events)
    # The killed producer's callback ran to its end; the take-over's stop, and nothing of
    # its probe or its releasing start, reached Java before the new stream.
    killed_at = [kind for kind, _, _ in calls].index(slow)
    after = calls[killed_at + 1:]
    assert [kind for kind, _, _ in after] == (
        ["stop", "start"] + ["render"] * FRAMES + ["stop"]), report
    assert [entry for kind, entry, _ in after if kind == "render"] == expected, report
    # No frame changed while a callback read it: each acknowledgement came after its own
    # Java method had returned.
    for kind, entry, left in calls:
        assert entry is None or entry == left, f"{kind}: the frame changed inside it\n{report}"


@pytest.mark.parametrize("successor", PRODUCERS)
def test_a_segment_the_view_keeps_open_after_a_failed_map_is_let_go(slow_view, tmp_path,
                                                                    successor):
    expected = gst_frame_crcs(FRAMES, tmp_path) if successor == "framecastsink" else None
    # Every callback lingers a little: the slow kind names none.
    host = slow_view("none")
    # A start whose segment is too small to map: the view keeps it open, and its name
    # outlives the producer and the take-over's stop.
    left = subprocess.run([os.environ["FRAMECASTER_SCRIPT_PRODUCER"], str(host.channel),
                           "image", "16", "start", "4", "4", "4"],
                          capture_output=True, text=True, timeout=TIMEOUT, check=False)
    assert left.stdout == "start ack\n", left.stdout + left.stderr + host.output()

    checksums = tmp_path / "next.crc"
    result = run(successor, host.channel, tmp_path, checksums)
    assert result.returncode == 0, result.stdout + result.stderr + host.output()
    if expected is None:
        expected = [int(line) for line in checksums.read_text().split()]
    events = host.close()
    calls = callbacks(events)
    report = "\n".join(events) + "\n" + host.output()
    # The releasing start let go of the segment, found no other and never reached Java.
    image = view_host.object_name(view_host.IMAGE_SEGMENT, host.channel)
    assert f"OpenFileMapping ({image}) failed with error 2" in host.output(), report
    assert [kind for kind, _, _ in calls] == ["stop", "start"] + ["render"] * FRAMES + ["stop"], \
        report
    assert [entry for kind, entry, _ in calls if kind == "render"] == expected, report
    assert all(entry is None or entry == returned for _, entry, returned in calls), report
