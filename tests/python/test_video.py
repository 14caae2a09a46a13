"""The OpenCV example plays a clip that ffmpeg makes into a real view."""

import os
import subprocess
import sys
import zlib

import cv2
import numpy as np

from conftest import SOURCE, render_crcs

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


def test_the_example_plays_a_real_video(view, tmp_path):
    clip = tmp_path / "clip.avi"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi",
                    "-i", "testsrc=size=96x64:rate=25", "-frames:v", "12",
                    "-c:v", "mjpeg", "-q:v", "3", str(clip)], check=True, timeout=60)
    expected = decoded(clip, (48, 32))
    assert len(expected) == 12 and len({zlib.crc32(f) for f in expected}) > 1

    host = view()
    env = {**os.environ, "PYTHONPATH": str(SOURCE / "python")}
    played = subprocess.run([sys.executable, str(EXAMPLE), "--channel", str(host.channel),
                             "--size", "48x32", "--fps", "0", str(clip)],
                            env=env, capture_output=True, text=True, timeout=120, check=False)
    assert played.returncode == 0, played.stderr + host.output()
    assert played.stdout.strip() == "play_video: frames 12"
    events = host.close()
    assert events[0].startswith("start 48 32 4 ")
    assert render_crcs(events) == [zlib.crc32(frame) for frame in expected]
