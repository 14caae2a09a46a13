"""A stream to another machine and back, through GStreamer's own transports, on loopback:
framecast into framecastsrc, raw video over RTP in a TCP stream, framecastsink into a Java
view. TCP loses nothing, so every frame the view renders must be framecast's, in order."""

import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import view_host  # noqa: E402

GST_LAUNCH = os.environ["FRAMECASTER_GST_LAUNCH"]
FRAMECAST = os.environ["FRAMECASTER_FRAMECAST"]
WIDTH, HEIGHT, FRAMES = 64, 48, 40
RTP_CAPS = ("application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=RAW,"
            f"sampling=BGRA,depth=(string)8,width=(string){WIDTH},height=(string){HEIGHT},"
            "payload=96")


@pytest.fixture(autouse=True)
def private_registry(tmp_path, monkeypatch):
    """A registry of the test's own, so that no stale cache hides the plugin just built."""
    monkeypatch.setenv("GST_REGISTRY", str(tmp_path / "registry.bin"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether a socket listens on the port, read from /proc: a test connection would be
    taken by tcpserversrc as its one client."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                    return True
    return False


def wait_until(predicate, what, process, seconds=60):
    deadline = time.monotonic() + seconds
    while not predicate():
        if process.poll() is not None or time.monotonic() > deadline:
            raise AssertionError(f"no {what}: {process.communicate(timeout=60)}")
        time.sleep(0.01)


def launch(line):
    return subprocess.Popen([GST_LAUNCH, "-q"] + line.split(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_every_frame_crosses_rtp_over_tcp():
    view_channel = view_host.channel()
    source_channel = view_host.channel()
    port = free_port()
    view = view_host.ViewHost(view_channel)
    receiver = sender = None
    try:
        # The view's machine listens; the sending machine connects to it.
        receiver = launch(f"tcpserversrc host=127.0.0.1 port={port} ! {RTP_CAPS} "
                          f"! rtpstreamdepay ! rtpvrawdepay ! framecastsink channel={view_channel}")
        wait_until(lambda: listening(port), f"listener on port {port}", receiver)
        sender = launch(f"framecastsrc channel={source_channel} ! rtpvrawpay "
                        f"! rtpstreampay ! tcpclientsink host=127.0.0.1 port={port}")
        block = view_host.object_path(
            view_host.object_name(view_host.COMMAND_SEGMENT, source_channel))
        wait_until(block.exists, "framecastsrc listening", sender)
        with tempfile.TemporaryDirectory() as folder:
            sums = os.path.join(folder, "sent.crc")
            subprocess.run([FRAMECAST, "--channel", str(source_channel), "--size",
                            f"{WIDTH}x{HEIGHT}", "--frames", str(FRAMES), "--fps", "0",
                            "--pattern", "moving", "--checksums", sums, "--quiet"],
                           check=True, timeout=120)
            sent = [int(line) for line in open(sums)]
        # framecast's stop is EOS in framecastsrc, which closes the connection: EOS in the
        # receiver, whose framecastsink stops the view.
        for process in (sender, receiver):
            out, err = process.communicate(timeout=120)
            assert process.returncode == 0, (out, err)
        events = view.close()
    finally:
        for process in (sender, receiver):
            if process is not None and process.poll() is None:
                process.kill()
        view.kill()
    assert len(sent) == FRAMES
    assert view_host.render_crcs(events) == sent
    assert events[0].startswith(f"start {WIDTH} {HEIGHT} 4"), events[0]
    assert events[-1] == "stop", events[-1]
