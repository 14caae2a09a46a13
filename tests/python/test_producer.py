"""framecaster.Producer streaming numpy frames into a real view."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import zlib

import numpy as np
import pytest

import framecaster
import view_host
from conftest import SOURCE
from view_host import render_crcs

rng = np.random.default_rng(13)


def picture(height, width, channels=4):
    return rng.integers(0, 256, (height, width, channels), dtype=np.uint8)


def test_frames_arrive_with_their_checksums(view):
    host = view()
    sent = []
    with framecaster.Producer(channel=host.channel, width=33, height=7) as producer:
        frame = producer.frame
        assert frame.shape == (7, 33, 4) and frame.dtype == np.uint8
        for _ in range(5):
            frame[:] = picture(7, 33)
            producer.render()
            sent.append(zlib.crc32(frame))
        four = picture(7, 33)
        producer.send(four)
        sent.append(zlib.crc32(four))
        three = picture(7, 33, 3)
        producer.send(three)
        sent.append(zlib.crc32(np.dstack([three, np.full((7, 33), 255, np.uint8)])))
    events = host.close()
    assert events[0].startswith("start 33 7 4 capacity=924 direct=true")
    assert render_crcs(events) == sent
    assert events[-1] == "stop"


def test_a_write_into_the_frame_is_what_the_view_reads(view):
    host = view()
    with framecaster.Producer(channel=host.channel, width=16, height=8) as producer:
        frame = producer.frame
        assert frame is producer.frame and not frame.flags.owndata and frame.flags.writeable
        frame[3, 5] = (1, 2, 3, 4)
        frame[7, 15, 0] = 99
        # The segment's file (after the layer's 4096-byte header) holds the write at once.
        with open(view_host.object_path(view_host.object_name(view_host.IMAGE_SEGMENT, host.channel)), "rb") as segment:
            segment.seek(4096)
            assert segment.read(frame.nbytes) == frame.tobytes()
        producer.render()
        expected = zlib.crc32(frame)
    assert render_crcs(host.close()) == [expected]


@pytest.mark.parametrize("bad", [
    np.zeros((8, 16, 2), np.uint8),
    np.zeros((16, 8, 4), np.uint8),
    np.zeros((8, 16), np.uint8),
    np.zeros((8, 16, 4), np.uint16),
    np.zeros((8, 16, 3), np.float32),
    [[1, 2, 3]],
], ids=["two-channels", "transposed", "flat", "uint16", "float32", "list"])
def test_a_wrong_picture_raises_and_sends_nothing(view, bad):
    host = view()
    with framecaster.Producer(channel=host.channel, width=16, height=8) as producer:
        producer.frame[:] = 7
        with pytest.raises(ValueError) as raised:
            producer.send(bad)
        message = str(raised.value)
        if np.asarray(bad).shape in ((8, 16, 4), (8, 16, 3)):
            assert "uint8" in message
        else:
            assert "(8, 16, 4)" in message and "(8, 16, 3)" in message
            assert str(np.asarray(bad).shape) in message
        assert (producer.frame == 7).all()
    assert not render_crcs(host.close())


# Each format: its frame's shape and dtype, its start's bytes per pixel, and a picture of a
# shape that another format takes.
FORMATS = [
    ("gray", 1, (7, 33), np.uint8, (7, 33, 3)),
    ("gray16", 2, (7, 33), np.uint16, (7, 33, 4)),
    ("bgr", 3, (7, 33, 3), np.uint8, (7, 33, 4)),
    (1, 1, (7, 33), np.uint8, (7, 33, 4)),
    (np.int32(2), 2, (7, 33), np.uint16, (7, 33, 3)),
    (3, 3, (7, 33, 3), np.uint8, (7, 33)),
    (4, 4, (7, 33, 4), np.uint8, (7, 33)),
]


@pytest.mark.parametrize("format, bytes_per_pixel, shape, dtype, other",
                         FORMATS, ids=[str(f[0]) for f in FORMATS])
def test_each_format_goes_out_as_it_is(view, format, bytes_per_pixel, shape, dtype, other):
    host = view()
    sent = []
    top = 65536 if dtype == np.uint16 else 256
    with framecaster.Producer(channel=host.channel, width=33, height=7,
                              format=format) as producer:
        assert producer.format == ["gray", "gray16", "bgr", "bgrx"][bytes_per_pixel - 1]
        frame = producer.frame
        assert frame.shape == shape and frame.dtype == dtype
        assert frame.nbytes == 33 * 7 * bytes_per_pixel
        frame[:] = rng.integers(0, top, shape).astype(dtype)
        producer.render()
        sent.append(zlib.crc32(frame))
        picture_ = rng.integers(0, top, shape).astype(dtype)
        producer.send(picture_)
        sent.append(zlib.crc32(picture_.tobytes()))
        # Another format's shape, or the right shape in another width of integer, is refused
        # with what the format wants, and nothing is sent.
        wrong_dtype = np.uint8 if dtype == np.uint16 else np.uint16
        for wrong in (np.zeros(other, dtype), np.zeros(shape, wrong_dtype),
                      np.zeros(shape, np.float32)):
            with pytest.raises(ValueError) as raised:
                producer.send(wrong)
            if bytes_per_pixel < 4:
                assert f"want shape {shape} and dtype {np.dtype(dtype).name}" in \
                    str(raised.value)
        assert zlib.crc32(producer.frame) == sent[-1]
    events = host.close()
    assert events[0].startswith(
        f"start 33 7 {bytes_per_pixel} capacity={33 * 7 * bytes_per_pixel}")
    assert render_crcs(events) == sent


# Gray 16-bit is little-endian in the segment whatever the machine, and a picture in the
# other byte order goes in by its values.
def test_gray16_is_little_endian_in_the_segment(view):
    host = view()
    with framecaster.Producer(channel=host.channel, width=4, height=2,
                              format="gray16") as producer:
        picture_ = np.arange(0x1200, 0x1208, dtype=">u2").reshape(2, 4)
        producer.send(picture_)
        with open(view_host.object_path(view_host.object_name(view_host.IMAGE_SEGMENT, host.channel)), "rb") as segment:
            segment.seek(4096)
            assert segment.read(16) == b"".join(
                bytes([value & 0xFF, value >> 8]) for value in range(0x1200, 0x1208))
    expected = zlib.crc32(np.arange(0x1200, 0x1208, dtype="<u2").tobytes())
    assert render_crcs(host.close()) == [expected]


# A resize may change the format too: the stream stops and starts again in it.
def test_resize_into_another_format(view):
    host = view()
    with framecaster.Producer(channel=host.channel, width=8, height=4) as producer:
        producer.send(picture(4, 8))
        producer.resize(6, 2, format="gray16")
        assert producer.format == "gray16" and producer.frame.shape == (2, 6)
        gray16 = np.full((2, 6), 40000, np.uint16)
        producer.send(gray16)
        producer.resize(5, 3)
        assert producer.format == "gray16" and producer.frame.shape == (3, 5)
        producer.resize(5, 3, format="bgr")
        bgr = picture(3, 5, 3)
        producer.send(bgr)
        assert "5x3 bgr" in repr(producer)
    events = host.close()
    assert [event.split(" capacity")[0] for event in events if not event.startswith("render")] \
        == ["start 8 4 4", "stop", "start 6 2 2", "stop", "start 5 3 2", "stop", "start 5 3 3",
            "stop"]
    assert render_crcs(events)[1:] == [zlib.crc32(gray16), zlib.crc32(bgr)]


def test_no_view():
    channel = view_host.channel()
    with pytest.raises(framecaster.NoView) as raised:
        framecaster.Producer(channel=channel, width=4, height=4)
    assert raised.value.channel == channel
    message = str(raised.value)
    block = view_host.object_name(view_host.COMMAND_SEGMENT, channel)
    assert message.startswith(f"channel {channel}: open: no view listens on the channel "
                              f"({block}: "), message
    assert f"not in {view_host.object_path('')}" in message
    assert isinstance(raised.value, framecaster.FramecasterError)


def test_a_second_producer_on_a_live_channel_is_refused(view):
    host = view()
    with framecaster.Producer(channel=host.channel, width=4, height=4) as producer:
        producer.send(np.full((4, 4, 4), 1, np.uint8))
        with pytest.raises(framecaster.InUse) as raised:
            framecaster.Producer(channel=host.channel, width=2, height=2)
        producer.send(np.full((4, 4, 4), 2, np.uint8))
    assert isinstance(raised.value, framecaster.FramecasterError)
    assert str(raised.value) == (f"channel {host.channel}: open: "
                                 "channel in use by another producer")
    events = host.close()
    assert [event.split(" capacity")[0].split(" crc")[0] for event in events] == [
        "start 4 4 4", "render", "render", "stop"]
    assert render_crcs(events) == [zlib.crc32(bytes([k]) * 64) for k in (1, 2)]


def test_a_busy_view_times_out(view):
    host = view(render_sleep_ms=1500)
    with pytest.raises(framecaster.Timeout) as raised:
        with framecaster.Producer(channel=host.channel, width=4, height=4,
                                  timeout=30) as producer:
            producer.timeout = 0.2
            producer.render()
    assert str(raised.value) == (f"channel {host.channel}: render: "
                                 "acknowledgement timed out after 200 ms")
    assert isinstance(raised.value, TimeoutError)
    assert len(render_crcs(host.close())) == 1


def test_a_view_that_closes_mid_stream(view):
    host = view()
    sent = []
    acknowledged = []
    seen = []
    closer = threading.Thread(target=lambda: seen.extend(host.close()))
    with pytest.raises(framecaster.ChannelGone) as raised:
        with framecaster.Producer(channel=host.channel, width=64, height=48) as producer:
            for i in range(100000):
                producer.frame[:] = i % 251
                sent.append(zlib.crc32(producer.frame))
                producer.render()
                acknowledged.append(sent[-1])
                if i == 5:
                    closer.start()
    closer.join()
    assert raised.value.channel == host.channel
    assert "channel closed by the view" in str(raised.value)
    # The view printed what it had received before it began closing: renders that were
    # acknowledged, and perhaps the next one, whose done mark the view's quit replaced.
    assert len(acknowledged) >= 6 and seen[0].startswith("start 64 48 4")
    renders = render_crcs(seen)
    assert renders == sent[:len(renders)]
    assert 6 <= len(renders) <= len(acknowledged) + 1
    # The channel's objects went with the view and with our handles.
    with pytest.raises(framecaster.NoView):
        framecaster.Producer(channel=host.channel, width=4, height=4)


def test_resize_stops_and_starts_at_the_new_size(view):
    host = view()
    with framecaster.Producer(channel=host.channel, width=8, height=4) as producer:
        old = producer.frame
        producer.send(picture(4, 8))
        producer.resize(5, 3)
        assert producer.frame.shape == (3, 5, 4) and producer.frame is not old
        second = picture(3, 5, 3)
        producer.send(second)
        with pytest.raises(ValueError):
            producer.send(picture(4, 8))
        crc = zlib.crc32(producer.frame)
    events = host.close()
    assert [event.split(" capacity")[0] for event in events if not event.startswith("render")] \
        == ["start 8 4 4", "stop", "start 5 3 4", "stop"]
    assert render_crcs(events)[1] == crc


def test_a_closed_producer_refuses_commands(view):
    host = view()
    producer = framecaster.Producer(channel=host.channel, width=4, height=4)
    producer.close()
    producer.close()
    assert producer.closed
    for call in (producer.render, lambda: producer.frame, lambda: producer.resize(2, 2)):
        with pytest.raises(ValueError, match="closed"):
            call()
    assert host.close() == [f"start 4 4 4 capacity=64 direct=true crc={zlib.crc32(bytes(64))}",
                            "stop"]


# Scripts that keep frame arrays past their frame and write through them while later frames
# stream: each prints the checksums of the frames it meant the view to get.
STALE_ARRAYS = {
    "after the block": """
with framecaster.Producer(channel, 16, 8) as producer:
    stale = producer.frame
    part = stale[2:5, 3:]
    producer.send(filled(1, 8, 16))
meant = [crc(1, 8, 16)]
stale[:] = 2
part[:] = 3
assert stale.shape == (8, 16, 4) and stale.sum() >= 0
with framecaster.Producer(channel, 16, 8) as producer:
    for value in (4, 5):
        producer.frame[:] = value
        stale[:] = 6
        part[:] = 7
        producer.render()
        meant.append(crc(value, 8, 16))
stale[:] = 8
""",
    "after resize": """
with framecaster.Producer(channel, 16, 8) as producer:
    stale = producer.frame
    meant = []
    for width, height in ((16, 8), (16, 8), (4, 2)):
        producer.resize(width, height)
        for value in (4, 5):
            producer.frame[:] = value
            stale[:] = 6
            producer.render()
            meant.append(crc(value, height, width))
        previous = producer.frame
    previous[:] = 7
stale[:] = 8
previous[:] = 9
""",
}


@pytest.mark.parametrize("kept", STALE_ARRAYS)
def test_arrays_kept_past_their_frame_neither_crash_nor_reach_the_view(view, kept):
    host = view()
    script = ("import sys, zlib\n"
              "import numpy as np\n"
              "import framecaster\n"
              "channel = int(sys.argv[1])\n"
              "def filled(value, height, width):\n"
              "    return np.full((height, width, 4), value, np.uint8)\n"
              "def crc(value, height, width):\n"
              "    return zlib.crc32(filled(value, height, width))\n"
              + STALE_ARRAYS[kept] + "print(*meant)\n")
    # In a process of its own, so that a fault fails the test instead of ending pytest.
    result = subprocess.run([sys.executable, "-c", script, str(host.channel)],
                            env={**os.environ, "PYTHONPATH": str(SOURCE / "python")},
                            capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr}"
    assert render_crcs(host.close()) == [int(word) for word in result.stdout.split()]


# A producer that nobody closed: dropped and collected, or still open at exit.
FORGOTTEN = {
    "collected": """
producer = framecaster.Producer(channel, 4, 4)
producer.render()
frame = producer.frame
del producer
gc.collect()
frame[:] = 1
with framecaster.Producer(channel, 2, 2) as producer:
    producer.render()
""",
    "left open at exit": """
producer = framecaster.Producer(channel, 4, 4)
producer.render()
""",
}


@pytest.mark.parametrize("forgotten", FORGOTTEN)
def test_a_producer_never_closed_ends_its_stream_with_a_resource_warning(view, forgotten):
    host = view()
    script = ("import gc, sys\nimport framecaster\nchannel = int(sys.argv[1])\n"
              + FORGOTTEN[forgotten])
    result = subprocess.run([sys.executable, "-W", "always::ResourceWarning", "-c", script,
                             str(host.channel)],
                            env={**os.environ, "PYTHONPATH": str(SOURCE / "python")},
                            capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stderr.count(
        f"ResourceWarning: unclosed framecaster.Producer of channel {host.channel}") == 1, \
        result.stderr
    events = [event.split(" capacity")[0].split(" crc")[0] for event in host.close()]
    stream = ["start 4 4 4", "render", "stop"]
    assert events == (stream + ["start 2 2 4", "render", "stop"] if forgotten == "collected"
                      else stream)


@pytest.mark.parametrize("arguments, error", [
    (dict(channel="7", width=4, height=4), TypeError),
    (dict(channel=2**31, width=4, height=4), ValueError),
    (dict(channel=1, width=0, height=4), ValueError),
    (dict(channel=1, width=4, height=4.0), TypeError),
    (dict(channel=1, width=40000, height=40000), ValueError),
    (dict(channel=1, width=4, height=4, timeout=0), ValueError),
    (dict(channel=1, width=4, height=4, format="rgb"), ValueError),
    (dict(channel=1, width=4, height=4, format="GRAY"), ValueError),
    (dict(channel=1, width=4, height=4, format=0), ValueError),
    (dict(channel=1, width=4, height=4, format=5), ValueError),
    (dict(channel=1, width=4, height=4, format=True), TypeError),
    (dict(channel=1, width=4, height=4, format=2.0), TypeError),
    (dict(channel=1, width=4, height=4, format=None), TypeError),
    # 4 GiB counts the format's bytes: this size passes in gray and fails in gray16.
    (dict(channel=1, width=65536, height=65536, format="gray16"), ValueError),
])
def test_bad_arguments(arguments, error):
    with pytest.raises(error):
        framecaster.Producer(**arguments)


def run_python(code, env):
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=60, check=False)


@pytest.fixture
def package_copy(tmp_path):
    """The package copied into a source-tree layout of its own, and an environment that
    finds it there and names no library."""
    package = tmp_path / "python" / "framecaster"
    package.mkdir(parents=True)
    for module in (SOURCE / "python" / "framecaster").glob("*.py"):
        (package / module.name).write_text(module.read_text())
    env = {key: value for key, value in os.environ.items()
           if key not in ("FRAMECASTER_PRODUCER_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(tmp_path / "python")
    return package, env


LOAD = "import framecaster._library as l; print(l.library()._name)"


def test_the_library_is_looked_for_beside_the_package_then_in_the_build_tree(package_copy):
    package, env = package_copy
    built = open(os.environ["FRAMECASTER_PRODUCER_LIBRARY"], "rb").read()
    beside = package / "libframecaster_producer.so.1"
    in_build_tree = package.parents[1] / "build" / "producer" / "libframecaster_producer.so.1"
    in_build_tree.parent.mkdir(parents=True)
    for copy in (beside, in_build_tree):
        copy.write_bytes(built)
    found = run_python(LOAD, env)
    assert found.stdout.strip() == str(beside), found.stderr

    beside.unlink()
    found = run_python(LOAD, env)
    assert found.stdout.strip() == str(in_build_tree), found.stderr

    chosen = run_python(LOAD, {**env, "FRAMECASTER_PRODUCER_LIBRARY": str(in_build_tree)})
    assert chosen.stdout.strip() == str(in_build_tree), chosen.stderr


def test_a_library_found_nowhere_names_every_place_tried(package_copy):
    package, env = package_copy
    # A name that no machine has, so that a copy installed system-wide is not found either.
    absent = "libframecaster_producer_absent.so.1"
    missing = run_python("import framecaster, framecaster._library as l\n"
                         f"l.SONAME = {absent!r}\n"
                         "try:\n"
                         "    l.library()\n"
                         "except framecaster.FramecasterError as error:\n"
                         "    assert isinstance(error, framecaster.LibraryNotFound)\n"
                         "    assert isinstance(error, OSError)\n"
                         "    print(error)\n", env)
    assert missing.returncode == 0, missing.stderr
    for place in ("next to the package", "in the build tree", "in the installed prefix",
                  "through the system's loader", "FRAMECASTER_PRODUCER_LIBRARY"):
        assert place in missing.stdout, missing.stdout
    assert str(package / absent) in missing.stdout

    nothing = package.parent / "nothing.so"
    wrong = run_python(LOAD, {**env, "FRAMECASTER_PRODUCER_LIBRARY": str(nothing)})
    assert "LibraryNotFound" in wrong.stderr and str(nothing) in wrong.stderr


def test_a_producer_after_one_that_died_without_stop(view):
    host = view()
    env = {**os.environ, "PYTHONPATH": str(SOURCE / "python")}
    died = run_python("import os, framecaster\n"
                      f"p = framecaster.Producer(channel={host.channel}, width=4, height=4)\n"
                      "p.render()\n"
                      "os._exit(0)\n", env)
    assert died.returncode == 0, died.stderr
    # The view still maps the dead producer's frame: the new one stops it first.
    with framecaster.Producer(channel=host.channel, width=2, height=2) as producer:
        producer.send(np.full((2, 2, 4), 3, np.uint8))
    events = host.close()
    assert [event.split(" capacity")[0].split(" crc")[0] for event in events] == [
        "start 4 4 4", "render", "stop", "start 2 2 4", "render", "stop"]
    assert render_crcs(events)[1] == zlib.crc32(bytes([3]) * 16)


def mapped_inodes():
    """The inodes of the shared files this process maps."""
    inodes = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and fields[1].endswith("s"):
                inodes.add(int(fields[4]))
    return inodes


def test_after_resize_a_stale_array_lets_the_old_segment_go(view):
    host = view()
    with framecaster.Producer(channel=host.channel, width=16, height=8) as producer:
        stale = producer.frame
        stale[:] = 9
        producer.render()
        old_segment = os.stat(view_host.object_path(view_host.object_name(view_host.IMAGE_SEGMENT, host.channel))).st_ino
        producer.resize(16, 8)
        # Private pages of its own: not the old frame's bytes, and the old segment unmapped.
        assert not stale.any()
        assert old_segment not in mapped_inodes()
        stale[:] = 7
        producer.frame[:] = 3
        producer.render()
    assert render_crcs(host.close()) == [zlib.crc32(bytes([9]) * 512),
                                         zlib.crc32(bytes([3]) * 512)]


# Handlers that atexit runs after the producers' finalisers (registered before any) and that
# read and write frames kept past their producer.
AT_EXIT = {
    "left open": """
producer = framecaster.Producer(channel, 4, 4)
kept.append(producer.frame)
producer.send(np.full((4, 4, 4), 5, np.uint8))
""",
    "closed": """
with framecaster.Producer(channel, 4, 4) as producer:
    kept.append(producer.frame)
    producer.send(np.full((4, 4, 4), 5, np.uint8))
""",
}


@pytest.mark.parametrize("kept", AT_EXIT)
def test_a_frame_kept_past_exit_is_readable_in_later_atexit_handlers(view, kept):
    host = view()
    script = ("import atexit, sys\n"
              "kept = []\n"
              "def touch():\n"
              "    kept[0][:] += 1\n"
              "    print(int(kept[0].sum()), flush=True)\n"
              "atexit.register(touch)\n"
              "import numpy as np\n"
              "import framecaster\n"
              "channel = int(sys.argv[1])\n" + AT_EXIT[kept])
    result = subprocess.run([sys.executable, "-W", "ignore::ResourceWarning", "-c", script,
                             str(host.channel)],
                            env={**os.environ, "PYTHONPATH": str(SOURCE / "python")},
                            capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr}"
    # Private zero pages, plus the handler's 1 in each of 64 bytes.
    assert result.stdout == "64\n"
    events = [event.split(" capacity")[0].split(" crc")[0] for event in host.close()]
    assert events == ["start 4 4 4", "render", "stop"]


def test_a_producer_that_fails_to_begin_releases_the_channel_at_once(view):
    host = view()
    # The file-size limit fails the frame segment's allocation; the failed producer stays
    # referenced by the exception's traceback, so only an explicit release frees the channel.
    script = ("import resource, sys\n"
              "import numpy as np\n"
              "import framecaster\n"
              "channel = int(sys.argv[1])\n"
              "soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, hard))\n"
              "try:\n"
              "    framecaster.Producer(channel, 1024, 1024)\n"
              "except framecaster.FramecasterError as error:\n"
              "    failed = error\n"
              "    print(error.operation)\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))\n"
              "with framecaster.Producer(channel, 4, 4) as producer:\n"
              "    producer.send(np.full((4, 4, 4), 6, np.uint8))\n")
    result = subprocess.run([sys.executable, "-c", script, str(host.channel)],
                            env={**os.environ, "PYTHONPATH": str(SOURCE / "python")},
                            capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "create the frame segment\n"
    events = host.close()
    assert [event.split(" capacity")[0].split(" crc")[0] for event in events] == [
        "start 4 4 4", "render", "stop"]
    assert render_crcs(events) == [zlib.crc32(bytes([6]) * 64)]


# A parent that streams on while its forked children end, running the finalisers and the
# with block's exit there: they must send nothing and leave the parent the channel.
FORKS = {
    "a child that exits": """
with framecaster.Producer(channel, 4, 4) as producer:
    send(producer, 1)
    child = os.fork()
    if child == 0:
        try:
            producer.render()
        except ValueError as error:
            assert "a forked child may only close it" in str(error), error
        else:
            os._exit(3)
        sys.exit(0)
    assert os.waitpid(child, 0)[1] == 0
    stream_on(producer)
""",
    "a daemon, by a double fork": """
producer = framecaster.Producer(channel, 4, 4)
send(producer, 1)
done, gone = os.pipe()
child = os.fork()
if child == 0:
    os.close(done)
    if os.fork() == 0:
        os.setsid()
        producer.close()
        sys.exit(0)
    sys.exit(0)
os.close(gone)
assert os.waitpid(child, 0)[1] == 0
# The daemon holds the pipe's other end until it has exited.
assert os.read(done, 1) == b""
stream_on(producer)
producer.close()
""",
}


@pytest.mark.parametrize("fork", FORKS)
def test_forked_children_leave_the_parents_stream_alone(view, fork):
    host = view()
    script = ("import os, sys\n"
              "import numpy as np\n"
              "import framecaster\n"
              "channel = int(sys.argv[1])\n"
              "def send(producer, value):\n"
              "    producer.send(np.full((4, 4, 4), value, np.uint8))\n"
              "def stream_on(producer):\n"
              "    send(producer, 2)\n"
              "    try:\n"
              "        framecaster.Producer(channel, 2, 2)\n"
              "    except framecaster.InUse:\n"
              "        pass\n"
              "    else:\n"
              "        sys.exit('a second producer took the channel')\n"
              "    send(producer, 3)\n" + FORKS[fork])
    result = subprocess.run([sys.executable, "-W", "error::ResourceWarning", "-c", script,
                             str(host.channel)],
                            env={**os.environ, "PYTHONPATH": str(SOURCE / "python")},
                            capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == 0, result.stderr
    events = host.close()
    assert [event.split(" capacity")[0].split(" crc")[0] for event in events] == [
        "start 4 4 4", "render", "render", "render", "stop"]
    assert render_crcs(events) == [zlib.crc32(bytes([value]) * 64) for value in (1, 2, 3)]


def test_ctrl_c_reaches_the_code_while_the_view_is_still_in_its_render(view, tmp_path):
    host = view(render_sleep_ms=8000, markers=str(tmp_path))
    script = ("import sys\n"
              "import framecaster\n"
              "try:\n"
              "    with framecaster.Producer(int(sys.argv[1]), 4, 4, timeout=30) as producer:\n"
              "        producer.render()\n"
              "except KeyboardInterrupt:\n"
              "    print('interrupted')\n")
    process = subprocess.Popen([sys.executable, "-c", script, str(host.channel)],
                               env={**os.environ, "PYTHONPATH": str(SOURCE / "python")},
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        host.wait_for_render(1)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
    assert not (tmp_path / "render-1-done").exists(), "the wait outlasted Ctrl-C"
    assert process.returncode == 0 and stdout == "interrupted\n", stderr
    # Once the view is done with that render, the channel's next producer stops it.
    view_host.wait_for_path(tmp_path / "render-1-done")
    with framecaster.Producer(channel=host.channel, width=2, height=2):
        pass
    events = [event.split(" capacity")[0].split(" crc")[0] for event in host.close()]
    assert events == ["start 4 4 4", "render", "render returned", "stop", "start 2 2 4", "stop"]


def test_a_producer_that_waits_streams_into_a_view_that_comes_later():
    number = view_host.channel()
    done = {}

    def produce():
        try:
            with framecaster.Producer(channel=number, width=8, height=4, wait=120) as producer:
                producer.send(picture(4, 8))
            done["ok"] = True
        except BaseException as error:  # reported by the assertion below
            done["error"] = error

    thread = threading.Thread(target=produce)
    thread.start()
    host = view_host.ViewHost(number)
    try:
        thread.join(120)
        assert done == {"ok": True}
        events = host.close()
    finally:
        host.kill()
    assert events[0].startswith("start 8 4 4") and events[-1] == "stop"
    assert len(render_crcs(events)) == 1


@pytest.mark.parametrize("wait, reason", [
    (0, "no view listens on the channel"),
    (0.2, "no view listens on the channel after waiting 0.2 s"),
])
def test_no_view_within_the_wait(wait, reason):
    number = view_host.channel()
    with pytest.raises(framecaster.NoView) as raised:
        framecaster.Producer(channel=number, width=4, height=4, wait=wait)
    # Then where the SDK looked, in brackets.
    assert str(raised.value).startswith(f"channel {number}: open: {reason} ({view_host.COMMAND_SEGMENT}")


@pytest.mark.parametrize("wait, error", [(-1, ValueError), (float("nan"), ValueError),
                                         ("5", TypeError), (True, TypeError)])
def test_a_wait_that_is_no_time_is_refused(wait, error):
    with pytest.raises(error):
        framecaster.Producer(channel=1, width=4, height=4, wait=wait)


def test_ctrl_c_ends_the_wait_for_a_view_at_once():
    number = view_host.channel()
    script = ("import sys, framecaster\n"
              "print('waiting', flush=True)\n"
              "try:\n"
              f"    framecaster.Producer(channel={number}, width=4, height=4, wait=float('inf'))\n"
              "except KeyboardInterrupt:\n"
              "    print('interrupted', flush=True)\n")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": str(SOURCE / "python")})
    try:
        assert child.stdout.readline() == "waiting\n"
        # A moment for the wait to begin; the interrupt ends it wherever it is.
        threading.Event().wait(0.3)
        begin = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline() == "interrupted\n"
        elapsed = time.monotonic() - begin
        print(f"FIGURE Producer(wait=inf) interrupted after {elapsed * 1000:.1f} ms")
        assert elapsed < 10
    finally:
        child.kill()
        child.wait()


def test_channels_shows_a_live_stream_and_leaves_it_alone(view):
    host = view()
    idle = view()
    with framecaster.Producer(channel=host.channel, width=12, height=8) as producer:
        producer.render()
        listed = {entry.channel: entry for entry in framecaster.channels()}
        producer.render()
    assert listed[host.channel] == framecaster.Channel(host.channel, "listening", True, True,
                                                       12, 8, 4, "render")
    assert listed[idle.channel] == framecaster.Channel(idle.channel, "listening", False,
                                                       False, 0, 0, 0, "none")
    # What framecast --list --json says is the same.
    result = subprocess.run([os.environ["FRAMECASTER_FRAMECAST"], "--list", "--json"],
                            capture_output=True, text=True, check=True, timeout=60)
    entries = {entry["channel"]: entry for entry in json.loads(result.stdout)}
    assert entries[idle.channel]["view"] == "listening" and not entries[idle.channel]["producer"]
    events = host.close()
    assert [event.split()[0] for event in events] == ["start", "render", "render", "stop"]
