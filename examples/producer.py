"""The Python producer of README.md and docs/python.md, whole: 100 moving frames of 640 x 480
pixels into the view listening on CHANNEL, waiting up to WAIT seconds for it to listen.

    python3 examples/producer.py CHANNEL [WAIT]
"""

import sys

import numpy as np

# [doc:producer:begin]
import framecaster
# [doc:producer:end]

WIDTH, HEIGHT = 640, 480


def make_picture(i):
    """Frame i: B G R A, a gradient that moves a pixel a frame."""
    x = (np.arange(WIDTH, dtype=np.uint32) + i) % 256
    picture = np.empty((HEIGHT, WIDTH, 4), np.uint8)
    picture[..., 0] = x
    picture[..., 1] = (np.arange(HEIGHT) % 256)[:, None]
    picture[..., 2] = 255 - x
    picture[..., 3] = 255
    return picture


def main():
    channel = int(sys.argv[1])
    wait = float(sys.argv[2]) if len(sys.argv) > 2 else 0
    bgr_picture = make_picture(0)[..., :3]
    # [doc:stream:begin]
    with framecaster.Producer(channel=channel, width=640, height=480, wait=wait) as producer:
        frame = producer.frame            # (480, 640, 4) uint8, B G R A, over the shared segment
        for i in range(100):
            frame[:] = make_picture(i)    # written in place: the view reads this very memory
            producer.render()             # returns once the view's render has returned
        producer.send(bgr_picture)        # copies an (H, W, 4) or (H, W, 3) uint8 array, renders
        producer.resize(320, 240)         # stop, a new segment, start
    # leaving the block sends stop and closes
    # [doc:stream:end]
    print("sent 101 frames")


if __name__ == "__main__":
    main()
