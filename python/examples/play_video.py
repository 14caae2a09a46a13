#!/usr/bin/env python3
"""Plays a video file into the Framecaster view listening on a channel, through OpenCV.

    python3 play_video.py --channel 7 video.mp4 [--size 640x480] [--fps F] [--loop]

OpenCV (Debian's python3-opencv) decodes the file into B G R frames, the layout the view
takes but for alpha; framecaster.Producer.send adds the alpha and renders. Frames are
paced to the video's own rate unless --fps says otherwise (0: as fast as acknowledged).
Ctrl-C ends the stream after the frame being shown, with the stop and the count.
"""

import argparse
import signal
import sys
import threading
import time

import cv2

import framecaster


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("video")
    parser.add_argument("--channel", type=int, required=True)
    parser.add_argument("--size", metavar="WxH", help="scale frames to this size")
    parser.add_argument("--fps", type=float, help="frame rate, default the video's")
    parser.add_argument("--loop", action="store_true", help="start again at the end")
    options = parser.parse_args(argv)

    capture = cv2.VideoCapture(options.video)
    if not capture.isOpened():
        print(f"play_video: cannot open {options.video}", file=sys.stderr)
        return 1
    ok, picture = capture.read()
    if not ok:
        print(f"play_video: no frames in {options.video}", file=sys.stderr)
        return 1
    if options.size:
        width, height = (int(part) for part in options.size.split("x"))
    else:
        height, width = picture.shape[:2]
    fps = options.fps if options.fps is not None else capture.get(cv2.CAP_PROP_FPS) or 25.0
    period = 1.0 / fps if fps > 0 else 0.0

    frames = 0
    interrupted = threading.Event()
    signal.signal(signal.SIGINT, lambda signum, frame: interrupted.set())
    try:
        with framecaster.Producer(channel=options.channel, width=width,
                                  height=height) as producer:
            next_frame = time.monotonic()
            while ok and not interrupted.is_set():
                if picture.shape[:2] != (height, width):
                    picture = cv2.resize(picture, (width, height), interpolation=cv2.INTER_AREA)
                producer.send(picture)
                frames += 1
                ok, picture = capture.read()
                if not ok and options.loop:
                    capture.set(cv2.CAP_PROP_POS_FRAMES, 0)
                    ok, picture = capture.read()
                next_frame += period
                interrupted.wait(max(0.0, next_frame - time.monotonic()))
    except framecaster.FramecasterError as error:
        print(f"play_video: {error}", file=sys.stderr)
        return 1
    finally:
        capture.release()
    print(f"play_video: frames {frames}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
