"""python3 -m framecaster: streams a test pattern or raw frames into a view, as framecast.

The patterns are framecast's, byte for byte, so either command can stand in for the other.
"""

import argparse
import math
import signal
import sys
import threading
import time
import zlib

import numpy as np

import framecaster
from framecaster import _waiting

PATTERNS = ("bars", "gradient", "moving")
FORMATS = ("gray", "gray16", "bgr", "bgrx")
_BYTES_PER_PIXEL = {"gray": 1, "gray16": 2, "bgr": 3, "bgrx": 4}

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


def _luma(bgra):
    """BT.601 luma in integers, as framecast gives gray: white 255, black 0."""
    colour = bgra.astype(np.int32)
    return ((29 * colour[..., 0] + 150 * colour[..., 1] + 77 * colour[..., 2] + 128)
            >> 8).astype(np.uint8)


def _gray_gradient(height, width):
    """The gradient in gray 16-bit: 0 at the top left to 65535 at the bottom right."""
    def ramp(length):
        if length <= 1:
            return np.zeros(length, dtype=np.int64)
        return np.arange(length, dtype=np.int64) * 65535 // (length - 1)
    return ((ramp(width)[np.newaxis, :] + ramp(height)[:, np.newaxis]) // 2).astype(np.uint16)


def fill_pattern_in_format(frame, pattern, index, format):
    """Writes frame ``index`` of ``pattern`` into ``frame`` of ``format`` (the shapes of
    :attr:`framecaster.Producer.frame`), in place, as framecast --format does."""
    if format == "bgrx":
        fill_pattern(frame, pattern, index)
        return
    height, width = frame.shape[:2]
    if format in ("gray", "gray16") and pattern == "gradient":
        gray16 = _gray_gradient(height, width)
        frame[:] = gray16 if format == "gray16" else (gray16 >> 8).astype(np.uint8)
        return
    bgra = np.empty((height, width, 4), dtype=np.uint8)
    fill_pattern(bgra, pattern, index)
    if format == "bgr":
        frame[:] = bgra[..., :3]
    elif format == "gray":
        frame[:] = _luma(bgra)
    else:
        frame[:] = _luma(bgra).astype(np.uint16) * 257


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
    if width <= 0 or height <= 0 or width * height > 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f"bad size {text} (positive, at most 4 GiB a frame)")
    return width, height


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m framecaster",
        description="Streams frames into the view listening on channel N. Prints a summary "
                    "line on standard output at the end.")
    parser.add_argument("--version", action="version",
                        version=f"framecaster {framecaster.__version__}",
                        help="print the version and exit")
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
                        help="raw frames of W*H*bytes per pixel from FILE, '-' for standard "
                             "input")
    parser.add_argument("--format", choices=FORMATS, default="bgrx",
                        help="the pixels: gray (1 byte), gray16 (2, little-endian), bgr (3) or "
                             "bgrx (4, the default); ffmpeg's gray, gray16le, bgr24 or bgra")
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
    """Ctrl-C or SIGTERM, as framecast takes them: the stream ends at once, stop and the
    summary follow. The handler raises KeyboardInterrupt only inside a wait, for input or
    for the view (which then ends within milliseconds); elsewhere the loop sees the event
    between frames, so that each frame is either wholly sent or not at all. A second
    signal raises wherever it finds the program."""

    def __init__(self):
        self.event = threading.Event()
        self.reading = False

    def __call__(self, signum, frame):
        again = self.event.is_set()
        self.event.set()
        if again or self.reading or _waiting.waiting:
            raise KeyboardInterrupt


def _read_or_interrupt(interrupt, source, frame):
    interrupt.reading = True
    try:
        return _read_frame(source, frame)
    except KeyboardInterrupt:
        return False
    finally:
        interrupt.reading = False


class LatencyStats:
    """Acknowledgement latencies in bounded memory, as framecast keeps them: exact below
    1024 us, within 0.2 % above."""

    def __init__(self):
        self.buckets = {}
        self.count = 0
        self.max = 0

    @staticmethod
    def _bucket(value):
        if value < 1024:
            return value
        shift = value.bit_length() - 10
        return 1024 + (shift - 1) * 512 + (value >> shift) - 512

    @staticmethod
    def _lowest(bucket):
        if bucket < 1024:
            return bucket
        above = bucket - 1024
        return (above % 512 + 512) << (above // 512 + 1)

    def add(self, microseconds):
        bucket = self._bucket(microseconds)
        self.buckets[bucket] = self.buckets.get(bucket, 0) + 1
        self.count += 1
        self.max = max(self.max, microseconds)

    def percentile(self, fraction):
        """The nearest-rank percentile in microseconds; 0 when empty."""
        if not self.count:
            return 0
        rank = max(1, math.ceil(fraction * self.count))
        seen = 0
        for bucket in sorted(self.buckets):
            seen += self.buckets[bucket]
            if seen >= rank:
                return min(self._lowest(bucket), self.max)
        return self.max


class Progress:
    """A line each second on standard error, rewritten in place on a terminal."""

    def __init__(self, quiet):
        self.quiet = quiet
        self.terminal = sys.stderr.isatty()
        self.last = time.monotonic()
        self.reported = 0
        self.printed = False

    def frame_done(self, frames, latency_us):
        now = time.monotonic()
        if self.quiet or now - self.last < 1.0:
            return
        rate = (frames - self.reported) / (now - self.last)
        print(f"{chr(13) if self.terminal else ''}framecaster: frame {frames}, {rate:.2f} fps, "
              f"last ack {latency_us / 1000:.2f} ms", end="   " if self.terminal else "\n",
              file=sys.stderr, flush=True)
        self.printed = True
        self.last, self.reported = now, frames

    def finish(self):
        if self.printed and self.terminal:
            print(file=sys.stderr, flush=True)
            self.printed = False


def stream(options, producer, source, checksums, interrupt, latencies):
    """Renders frames until the limit, the end of the input, or Ctrl-C; gives the time span
    from the first acknowledgement to the last."""
    frame = producer.frame
    pattern = options.pattern or "moving"
    period = 1.0 / options.fps if options.fps > 0 else 0.0
    begin = slot = time.monotonic()
    first_ack = last_ack = None
    frames = 0
    progress = Progress(options.quiet)
    try:
        while options.frames is None or frames < options.frames:
            if interrupt.event.is_set():
                break
            if options.seconds is not None and time.monotonic() - begin >= options.seconds:
                break
            if source is not None:
                if not _read_or_interrupt(interrupt, source, frame):
                    break
            elif frames == 0 or pattern == "moving":
                fill_pattern_in_format(frame, pattern, frames, options.format)
            if checksums:
                checksums.write(f"{zlib.crc32(frame)}\n")
            sent = time.monotonic()
            try:
                producer.render()
            except KeyboardInterrupt:
                break
            last_ack = time.monotonic()
            first_ack = first_ack or last_ack
            latency_us = round((last_ack - sent) * 1e6)
            latencies.add(latency_us)
            frames += 1
            progress.frame_done(frames, latency_us)
            if period:
                # After a stall, resume the rate instead of rushing to catch up.
                slot = max(slot + period, time.monotonic() - period)
                delay = slot - time.monotonic()
                if delay > 0:
                    interrupt.event.wait(delay)
    finally:
        progress.finish()
    return last_ack - first_ack if first_ack else 0.0


def main(argv=None):
    """The command line; gives the exit code: 0, 1 on a failure, 2 for bad options."""
    options = _parser().parse_args(argv)
    if options.timeout <= 0:
        _parser().error("--timeout must be positive")
    width, height = options.size
    if width * height * _BYTES_PER_PIXEL[options.format] > 0xFFFFFFFF:
        _parser().error(f"bad size {width}x{height} (positive, at most 4 GiB a frame)")
    source = None
    checksums = None
    interrupt = Interrupt()
    previous_handlers = {number: signal.signal(number, interrupt)
                         for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        if options.input == "-":
            source = sys.stdin.buffer
        elif options.input:
            source = open(options.input, "rb")
        if options.checksums:
            checksums = open(options.checksums, "w", encoding="ascii")
        latencies = LatencyStats()
        interrupted_stop = None
        try:
            producer = framecaster.Producer(options.channel, width, height,
                                            timeout=options.timeout / 1000,
                                            format=options.format)
        except KeyboardInterrupt:
            # Ctrl-C while the view started: the Producer has stopped it again.
            producer = None
        try:
            span = stream(options, producer, source, checksums, interrupt,
                          latencies) if producer else 0.0
        except BaseException:
            # The error that ended the stream matters more than the stop's.
            try:
                producer.close()
            except framecaster.FramecasterError:
                pass
            raise
        try:
            if producer:
                producer.close()
        except framecaster.Timeout as error:
            # Ctrl-C left the view inside a callback: it gets its stop from the next
            # producer, as after one that was killed.
            if not interrupt.event.is_set():
                raise
            interrupted_stop = error
        frames = producer._held.renders if producer else 0
        rate = (latencies.count - 1) / span if latencies.count > 1 and span > 0 else 0.0
        print(f"framecaster: frames {frames}, {rate:.2f} fps, ack latency "
              f"p50 {latencies.percentile(0.50) / 1000:.2f} ms "
              f"p99 {latencies.percentile(0.99) / 1000:.2f} ms "
              f"max {latencies.max / 1000:.2f} ms", flush=True)
        if interrupted_stop is not None:
            print(f"framecaster: {interrupted_stop}; the next producer on the channel stops "
                  "it", file=sys.stderr)
        return 0
    except (framecaster.FramecasterError, framecaster.LibraryNotFound, OSError,
            EOFError) as error:
        print(f"framecaster: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("framecaster: interrupted", file=sys.stderr)
        return 1
    finally:
        for number, handler in previous_handlers.items():
            signal.signal(number, handler)
        if source is not None and source is not sys.stdin.buffer:
            source.close()
        if checksums is not None:
            checksums.close()


if __name__ == "__main__":
    sys.exit(main())
