"""The OpenCV example plays a clip that ffmpeg makes into a real view."""

import os
import signal
import subprocess
import sys
import zlib

import cv2
import numpy as np

import view_host
from conftest import SOURCE
from view_host import render_crcs

EXAMPLE = SOURCE / "python" / "examples" / "play_video.py"


def decoded(path, size):
    """The clip's frames as OpenCV decodes them, scaled and with alpha, as the view gets them."""
    capture = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, picture = capture.read()
        if not ok:
            return frames
        if picture.shape[1::-1] != size:
            picture = cv2.resize(picture, size, interpolation=cv2.INTER_AREA)
        frames.append(np.dstack([picture, np.full(picture.shape[:2], 255, np.uint8)]))


ENV = {**os.environ, "PYTHONPATH": str(SOURCE / "python")}


def make_clip(path):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi",
                    "-i", "testsrc=size=96x64:rate=25", "-frames:v", "12",
                    "-c:v", "mjpeg", "-q:v", "3", str(path)], check=True, timeout=60)
    return path


def test_the_example_plays_a_real_video(view, tmp_path):
    clip = make_clip(tmp_path / "clip.avi")
    expected = decoded(clip, (48, 32))
    assert len(expected) == 12 and len({zlib.crc32(f) for f in expected}) > 1

    host = view()
    played = subprocess.run([sys.executable, str(EXAMPLE), "--channel", str(host.channel),
                             "--size", "48x32", "--fps", "0", str(clip)],
                            env=ENV, capture_output=True, text=True, timeout=120, check=False)
    assert played.returncode == 0, played.stderr + host.output()
    assert played.stdout.strip() == "play_video: frames 12"
    events = host.close()
    assert events[0].startswith("start 48 32 4 ")
    assert render_crcs(events) == [zlib.crc32(frame) for frame in expected]


def test_ctrl_c_ends_the_example_with_stop_and_the_count(view, tmp_path):
    clip = make_clip(tmp_path / "clip.avi")
    host = view()
    played = subprocess.Popen([sys.executable, str(EXAMPLE), "--channel", str(host.channel),
                               "--loop", str(clip)], env=ENV, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        view_host.wait_for_object(view_host.object_name(view_host.IMAGE_SEGMENT, host.channel))
        played.send_signal(signal.SIGINT)
        stdout, stderr = played.communicate(timeout=60)
    finally:
        played.kill()
    assert played.returncode == 0, stderr
    assert "Traceback" not in stderr, stderr
    words = stdout.split()
    assert words[:2] == ["play_video:", "frames"], stdout
    events = host.close()
    assert len(render_crcs(events)) == int(words[2])
    assert events[0].startswith("start 96 64 4") and events[-1] == "stop"
