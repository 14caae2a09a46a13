"""python3 -m framecaster: streams a test pattern or raw BGRA frames into a view, as framecast.

The patterns are framecast's, byte for byte, so either command can stand in for the other.
"""

import argparse
import signal
import sys
import threading
import time
import zlib

import numpy as np

import framecaster

PATTERNS = ("bars", "gradient", "moving")

_BARS = np.array([
    (255, 255, 255, 255), (0, 255, 255, 255), (255, 255, 0, 255), (0, 255, 0, 255),
    (255, 0, 255, 255), (0, 0, 255, 255), (255, 0, 0, 255), (0, 0, 0, 255),
], dtype=np.uint8)

# 3x5 digits: one octal digit per row, top row first, high bit on the left.
_DIGITS = (0o75557, 0o26227, 0o71747, 0o71717, 0o55711, 0o74717, 0o74757, 0o71111, 0o75757,
           0o75717)


def _fill_rect(frame, x0, y0, w, h, colour):
    height, width = frame.shape[:2]
    x1 = max(0, min(x0 + w, width))
    y1 = max(0, min(y0 + h, height))
    frame[max(y0, 0):y1, max(x0, 0):x1] = colour


def _ramp(length):
    if length <= 1:
        return np.zeros(length, dtype=np.uint8)
    return (np.arange(length, dtype=np.int64) * 255 // (length - 1)).astype(np.uint8)


def _draw_counter(frame, value):
    digits = str(value)
    scale = max(frame.shape[0] // 48, 1)
    _fill_rect(frame, 0, 0, (len(digits) * 4 + 1) * scale, 7 * scale, (0, 0, 0, 255))
    for i, digit in enumerate(digits):
        glyph = _DIGITS[int(digit)]
        left = (1 + i * 4) * scale
        for row in range(5):
            for column in range(3):
                if glyph >> ((4 - row) * 3 + (2 - column)) & 1:
                    _fill_rect(frame, left + column * scale, (1 + row) * scale, scale, scale,
                               (0, 255, 255, 255))


def fill_pattern(frame, pattern, index):
    """Writes frame ``index`` of ``pattern`` into a (H, W, 4) uint8 array, in place."""
    height, width = frame.shape[:2]
    index %= 2**32
    if pattern == "bars":
        frame[:] = _BARS[np.arange(width, dtype=np.int64) * 8 // width]
    elif pattern == "gradient":
        frame[..., 0] = _ramp(width)
        frame[..., 1] = _ramp(height)[:, np.newaxis]
        frame[..., 2] = 128
        frame[..., 3] = 255
    elif pattern == "moving":
        frame[:] = (64, 32, 32, 255)
        step = max(width // 64, 1)
        bar = max(width // 16, 1)
        left = index * step % width
        _fill_rect(frame, left, 0, bar, height, (255, 255, 255, 255))
        _fill_rect(frame, left - width, 0, bar, height, (255, 255, 255, 255))
        _draw_counter(frame, index)
    else:
        raise ValueError(f"unknown pattern {pattern!r}")


def _size(text):
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"bad size {text} (want WxH)") from None
    if width <= 0 or height <= 0 or width * height * 4 > 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f"bad size {text} (positive, at most 4 GiB a frame)")
    return width, height


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m framecaster",
        description="Streams BGRA frames (4 bytes per pixel) into the view listening on "
                    "channel N. Prints a summary line on standard output at the end.")
    parser.add_argument("--channel", type=int, required=True, help="the view's channel number")
    parser.add_argument("--size", type=_size, default=(640, 480), metavar="WxH",
                        help="frame size, default 640x480")
    parser.add_argument("--fps", type=float, default=30.0,
                        help="frames per second, default 30; 0 = as fast as acknowledged")
    limit = parser.add_mutually_exclusive_group()
    limit.add_argument("--frames", type=int, metavar="K", help="stop after K frames")
    limit.add_argument("--seconds", type=float, metavar="S",
                       help="stop after S seconds (default: until input ends or Ctrl-C)")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--pattern", choices=PATTERNS, help="test pattern, default moving")
    source.add_argument("--input", metavar="FILE",
                        help="raw frames of W*H*4 bytes from FILE, '-' for standard input")
    parser.add_argument("--timeout", type=int, default=2000, metavar="MS",
                        help="acknowledgement timeout, default 2000")
    parser.add_argument("--checksums", metavar="FILE",
                        help="write the CRC-32 of each rendered frame to FILE, one a line")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    return parser


def _read_frame(stream, frame):
    """Reads one frame into ``frame`` in place: True, False at the end, or raises."""
    view = memoryview(frame).cast("B")
    got = 0
    while got < len(view):
        n = stream.readinto(view[got:])
        if not n:
            break
        got += n
    if got and got < len(view):
        raise EOFError(f"input ended inside a frame ({got} of {len(view)} bytes)")
    return got == len(view)


class Interrupt:
    """Ctrl-C, as framecast takes it: the stream ends between frames, once the render under
    way is acknowledged, and the stop and the summary follow. A wait for input or for the
    next frame's turn ends at once."""

    def __init__(self):
        self.event = threading.Event()
        self.reading = False

    def __call__(self, signum, frame):
        self.event.set()
        if self.reading:
            raise KeyboardInterrupt


def _read_or_interrupt(interrupt, source, frame):
    interrupt.reading = True
    try:
        return _read_frame(source, frame)
    except KeyboardInterrupt:
        return False
    finally:
        interrupt.reading = False


def stream(options, producer, source, checksums, interrupt):
    """Renders frames until the limit, the end of the input, or Ctrl-C; gives the count."""
    frame = producer.frame
    pattern = options.pattern or "moving"
    period = 1.0 / options.fps if options.fps > 0 else 0.0
    begin = last_report = slot = time.monotonic()
    frames = reported = 0
    while options.frames is None or frames < options.frames:
        if interrupt.event.is_set():
            break
        if options.seconds is not None and time.monotonic() - begin >= options.seconds:
            break
        if source is not None:
            if not _read_or_interrupt(interrupt, source, frame):
                break
        elif frames == 0 or pattern == "moving":
            fill_pattern(frame, pattern, frames)
        producer.render()
        frames += 1
        if checksums:
            checksums.write(f"{zlib.crc32(frame)}\n")
        now = time.monotonic()
        if not options.quiet and now - last_report >= 1.0:
            rate = (frames - reported) / (now - last_report)
            print(f"framecaster: frame {frames}, {rate:.2f} fps", file=sys.stderr, flush=True)
            last_report, reported = now, frames
        if period:
            # After a stall, resume the rate instead of rushing to catch up.
            slot = max(slot + period, time.monotonic() - period)
            delay = slot - time.monotonic()
            if delay > 0:
                interrupt.event.wait(delay)
    return frames, time.monotonic() - begin


def main(argv=None):
    """The command line; gives the exit code: 0, 1 on a failure, 2 for bad options."""
    options = _parser().parse_args(argv)
    if options.timeout <= 0:
        _parser().error("--timeout must be positive")
    width, height = options.size
    source = None
    checksums = None
    interrupt = Interrupt()
    previous_handler = signal.signal(signal.SIGINT, interrupt)
    try:
        if options.input == "-":
            source = sys.stdin.buffer
        elif options.input:
            source = open(options.input, "rb")
        if options.checksums:
            checksums = open(options.checksums, "w", encoding="ascii")
        with framecaster.Producer(options.channel, width, height,
                                  timeout=options.timeout / 1000) as producer:
            frames, seconds = stream(options, producer, source, checksums, interrupt)
        rate = frames / seconds if seconds > 0 else 0.0
        print(f"framecaster: frames {frames}, {rate:.2f} fps")
        return 0
    except (framecaster.FramecasterError, framecaster.LibraryNotFound, OSError,
            EOFError) as error:
        print(f"framecaster: {error}", file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGINT, previous_handler)
        if source is not None and source is not sys.stdin.buffer:
            source.close()
        if checksums is not None:
            checksums.close()


if __name__ == "__main__":
    sys.exit(main())
