"""One producer a channel, whichever producer it is.

A second producer on a live stream is refused and touches nothing of it: the view gets
every frame of the live stream, in order, and one stop. A producer killed mid-stream frees
the channel at once, and the next one takes over what it left in the view.
"""

import os
import signal
import subprocess
import sys
import zlib

import pytest

import view_host
from conftest import SOURCE
from view_host import render_crcs

WIDTH, HEIGHT = 32, 24
FRAME_BYTES = WIDTH * HEIGHT * 4
PRODUCERS = ("framecast", "python", "framecastsink")
TIMEOUT = 120


@pytest.fixture
def view(tmp_path):
    """Starts a view whose renders leave markers in tmp_path/markers, on a fresh channel;
    ends its JVM after the test, whatever happened."""
    markers = tmp_path / "markers"
    markers.mkdir()
    views = view_host.started_views()
    start = next(views)
    yield lambda: start(markers=str(markers))
    next(views, None)


def command(producer, channel, frames, work, checksums=None):
    """The command line that streams frames of WIDTH x HEIGHT into channel, and its
    environment; frames None: until interrupted. framecast and python3 -m framecaster
    write their checksums; GStreamer keeps its registry in the folder work."""
    size = f"{WIDTH}x{HEIGHT}"
    environment = dict(os.environ)
    if producer == "framecastsink":
        if "FRAMECASTER_GST_LAUNCH" not in os.environ:
            pytest.skip("framecastsink is not built (GStreamer's development files or "
                        "gst-launch-1.0 are missing)")
        environment["GST_PLUGIN_PATH"] = os.environ["FRAMECASTER_GST_PLUGIN_DIR"]
        environment["GST_REGISTRY"] = str(work / "registry.bin")
        return [os.environ["FRAMECASTER_GST_LAUNCH"], *gst_source(frames).split(),
                "!", "framecastsink", f"channel={channel}", "sync=false"], environment
    options = ["--channel", str(channel), "--size", size, "--fps", "0", "--quiet"]
    if frames is not None:
        options += ["--frames", str(frames)]
    if checksums is not None:
        options += ["--checksums", str(checksums)]
    if producer == "framecast":
        return [os.environ["FRAMECASTER_FRAMECAST"], *options], environment
    environment["PYTHONPATH"] = str(SOURCE / "python")
    return [sys.executable, "-m", "framecaster", *options], environment


def gst_source(frames):
    return (f"videotestsrc num-buffers={frames} pattern=ball ! "
            f"video/x-raw,format=BGRA,width={WIDTH},height={HEIGHT}")


def gst_frame_crcs(frames, work):
    """The CRC-32 of each frame the GStreamer source gives: the same bytes on every run."""
    raw = work / "frames.raw"
    environment = {**os.environ, "GST_REGISTRY": str(work / "registry.bin")}
    subprocess.run([os.environ["FRAMECASTER_GST_LAUNCH"], *gst_source(frames).split(), "!",
                    "filesink", f"location={raw}"], check=True, capture_output=True,
                   timeout=TIMEOUT, env=environment)
    data = raw.read_bytes()
    assert len(data) == frames * FRAME_BYTES
    return [zlib.crc32(data[i:i + FRAME_BYTES]) for i in range(0, len(data), FRAME_BYTES)]


def sink_error(channel, work):
    """The domain, code and message of the error framecastsink posts on channel."""
    environment = {**os.environ, "GST_PLUGIN_PATH": os.environ["FRAMECASTER_GST_PLUGIN_DIR"],
                   "GST_REGISTRY": str(work / "registry.bin")}
    return subprocess.run([os.environ["FRAMECASTER_SINK_ERROR"], str(channel)], env=environment,
                          capture_output=True, text=True, timeout=TIMEOUT, check=False)


def run(producer, channel, frames, work, checksums=None):
    arguments, environment = command(producer, channel, frames, work, checksums)
    return subprocess.run(arguments, env=environment, capture_output=True, text=True,
                          timeout=TIMEOUT, check=False)


def rendered_so_far(markers):
    return sum(1 for name in os.listdir(markers)
               if name.startswith("render-") and not name.endswith("-done"))


def start_endless_framecast(channel, work, checksums=None):
    arguments, environment = command("framecast", channel, None, work, checksums)
    return subprocess.Popen(arguments, env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def kinds(events):
    """The callbacks without their arguments: start, render, stop."""
    return [event.split()[0] for event in events]


@pytest.mark.parametrize("intruder", PRODUCERS)
def test_a_second_producer_is_refused_and_the_live_stream_goes_on(view, tmp_path, intruder):
    host = view()
    checksums = tmp_path / "live.crc"
    live = start_endless_framecast(host.channel, tmp_path, checksums)
    try:
        host.wait_for_render(10)
        refused = run(intruder, host.channel, 5, tmp_path)
        if intruder == "framecastsink":
            posted = sink_error(host.channel, tmp_path)
        host.wait_for_render(rendered_so_far(tmp_path / "markers") + 10)
    finally:
        live.send_signal(signal.SIGINT)
        out, err = live.communicate(timeout=TIMEOUT)
    assert live.returncode == 0, err + host.output()
    assert out.startswith("frames ")

    words = f"channel {host.channel} is in use by another producer"
    if intruder == "framecast":
        assert (refused.returncode, refused.stderr) == (1, f"framecast: {words}\n")
    elif intruder == "python":
        assert refused.returncode == 1, refused.stderr
        assert refused.stderr == (f"framecaster: channel {host.channel}: open: "
                                  "channel in use by another producer\n")
    else:
        assert refused.returncode != 0, refused.stdout + refused.stderr
        assert f"framecastsink0: {words}" in refused.stderr, refused.stdout + refused.stderr
        # GST_RESOURCE_ERROR_BUSY is 4.
        assert (posted.returncode, posted.stdout) == (
            1, f"gst-resource-error-quark 4: {words}\n"), posted.stderr

    events = host.close()
    sent = [int(line) for line in checksums.read_text().split()]
    assert len(sent) >= 20
    assert kinds(events) == ["start"] + ["render"] * len(sent) + ["stop"], "\n".join(events)
    assert render_crcs(events) == sent


@pytest.mark.parametrize("successor", PRODUCERS)
def test_the_producer_after_a_killed_one_takes_the_channel_over(view, tmp_path, successor):
    host = view()
    killed = start_endless_framecast(host.channel, tmp_path)
    try:
        host.wait_for_render(10)
    finally:
        killed.kill()
        killed.communicate(timeout=TIMEOUT)
    assert killed.returncode == -signal.SIGKILL

    frames = 20
    checksums = tmp_path / "next.crc"
    expected = gst_frame_crcs(frames, tmp_path) if successor == "framecastsink" else None
    result = run(successor, host.channel, frames, tmp_path, checksums)
    assert result.returncode == 0, result.stdout + result.stderr + host.output()
    if expected is None:
        expected = [int(line) for line in checksums.read_text().split()]

    events = host.close()
    first_stop = kinds(events).index("stop")
    before = kinds(events)[:first_stop]
    assert before[0] == "start" and set(before[1:]) == {"render"}, "\n".join(events)
    after = events[first_stop + 1:]
    assert kinds(after) == ["start"] + ["render"] * frames + ["stop"], "\n".join(events)
    assert after[0].startswith(f"start {WIDTH} {HEIGHT} 4 ")
    assert render_crcs(after) == expected
