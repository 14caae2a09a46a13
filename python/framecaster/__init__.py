"""Stream numpy frames into a Java Framecaster view.

A view listening on a channel (``Framecaster.init(channel)`` in the Java process) shows
the frames that a producer writes into shared memory. :class:`Producer` is that producer::

    import framecaster

    with framecaster.Producer(channel=7, width=640, height=480) as producer:
        frame = producer.frame          # (480, 640, 4) uint8, B G R A, over shared memory
        for i in range(100):
            frame[:] = make_picture(i)  # write in place: no copy
            producer.render()           # the view shows it; returns once it has
        producer.send(other_picture)    # copies an (H, W, 4) or (H, W, 3) array, renders

``format`` picks the pixels, as cameras and OpenCV give them: ``"gray"`` (the frame is
(H, W) uint8), ``"gray16"`` ((H, W) uint16), ``"bgr"`` ((H, W, 3) uint8) or ``"bgrx"``
(the default, (H, W, 4) uint8); or their bytes per pixel, 1 to 4, which the start names.

An array taken from :attr:`Producer.frame` is valid until :meth:`Producer.resize` or
:meth:`Producer.close` (or the end of the ``with`` block). Kept beyond them it is harmless:
it then lies over private memory of its own, which no view reads and no later frame uses
(on Linux, where the binding loads the SDK; see ``framecaster._memory``).
A producer that is never closed is closed when it is collected, or at exit, with a
:class:`ResourceWarning`, as an unclosed file is.

Ctrl-C ends a wait for the view at once, whatever the timeout: the call raises
:class:`KeyboardInterrupt` (or what another signal's handler raises). The view may then
still be carrying the command out; the next command waits for it first, and :meth:`close`
sends stop only if the view answers at once. A producer belongs to the process that opened
it: in a child made by ``os.fork()`` its commands raise ValueError, and closing it, or its
finaliser, lets go of the child's copy only, so that the parent's stream goes on.

Errors are :class:`FramecasterError` and its subclasses :class:`NoView`,
:class:`Timeout` (also a :class:`TimeoutError`), :class:`ChannelGone`, :class:`InUse`
and :class:`LibraryNotFound` (also an :class:`OSError`). The binding loads
``libframecaster_producer.so.1`` on first use: from ``FRAMECASTER_PRODUCER_LIBRARY`` if
set, otherwise next to the package, in the source tree's ``build/``, in the build of the
source tree that pip installed it from, in the prefix the package is installed in, or
through the system's loader; :class:`LibraryNotFound` names each place tried.
"""

import ctypes
import os
import math
import time
import warnings
import weakref

import numpy as np

from ._channels import Channel, channels
from ._errors import FramecasterError, LibraryNotFound
from ._library import library
from . import _waiting
from ._memory import FrameMemory
from ._version import __version__

__all__ = [
    "Producer", "FramecasterError", "NoView", "Timeout", "ChannelGone", "InUse",
    "LibraryNotFound", "channels", "Channel",
]

_FC_OK, _FC_TIMEOUT, _FC_CHANNEL_GONE, _FC_NO_VIEW, _FC_ERROR, _FC_IN_USE, _FC_CANCELLED = \
    range(7)
# The formats by name, their bytes per pixel (the start's third argument), and the frame's
# trailing shape and dtype; gray 16-bit is little-endian in the segment.
_FORMATS = {
    "gray": (1, (), np.dtype(np.uint8)),
    "gray16": (2, (), np.dtype("<u2")),
    "bgr": (3, (3,), np.dtype(np.uint8)),
    "bgrx": (4, (4,), np.dtype(np.uint8)),
}
_FORMAT_NAMES = {bytes_per_pixel: name for name, (bytes_per_pixel, _, _) in _FORMATS.items()}
# How long close waits for the view to answer a command whose wait Ctrl-C cut short, in
# ms: a view that answers at all does so at once; one stuck in its callback is left alone.
_OWED_GRACE_MS = 20


class NoView(FramecasterError):
    """No view listens on the channel."""


class Timeout(FramecasterError, TimeoutError):
    """The view did not acknowledge a command in time: it is busy, or it died."""


class ChannelGone(FramecasterError):
    """The view closed the channel (it called ``unInit``)."""


class InUse(FramecasterError):
    """The channel is in use by another producer, which is still running; it was left alone."""


_ERRORS = {_FC_TIMEOUT: Timeout, _FC_CHANNEL_GONE: ChannelGone, _FC_NO_VIEW: NoView,
           _FC_IN_USE: InUse}


def _format_name(format):
    """The name of a format given by name or by its bytes per pixel."""
    if isinstance(format, str):
        if format not in _FORMATS:
            raise ValueError(f"unknown format {format!r}: want 'gray', 'gray16', 'bgr' or "
                             "'bgrx'")
        return format
    if not isinstance(format, (int, np.integer)) or isinstance(format, bool):
        raise TypeError(f"format must be a name or a number of bytes per pixel, not "
                        f"{type(format).__name__}")
    if int(format) not in _FORMAT_NAMES:
        raise ValueError(f"unknown format {format}: want 1 (gray), 2 (gray16), 3 (bgr) or "
                         "4 (bgrx) bytes per pixel")
    return _FORMAT_NAMES[int(format)]


def _check_size(width, height, format):
    for name, value in (("width", width), ("height", height)):
        if not isinstance(value, (int, np.integer)) or isinstance(value, bool):
            raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
        if value <= 0:
            raise ValueError(f"{name} must be positive, not {value}")
    if width * height * _FORMATS[format][0] > 0xFFFFFFFF:
        raise ValueError(f"a {format} frame of {width}x{height} pixels is larger than 4 GiB")
    return int(width), int(height)


def _milliseconds(seconds):
    if not seconds > 0:
        raise ValueError(f"timeout must be positive, not {seconds}")
    return max(1, min(round(seconds * 1000), 0xFFFFFFFE))


class _Held:
    """What a producer holds, apart from the Producer so that its finaliser can let it go."""

    def __init__(self, sdk, handle, timeout_ms):
        self.sdk = sdk
        self.handle = handle
        self.timeout_ms = timeout_ms
        self.memory = None
        self.started = False
        # A forked child shares the parent's channel objects and their locks: only the
        # process that opened the channel may send or close anything.
        self.pid = os.getpid()
        # The command whose wait a signal cut short before the view acknowledged it, while
        # that acknowledgement is owed; else None.
        self.owed = None
        # The renders the view acknowledged: what python3 -m framecaster counts.
        self.renders = 0

    def in_opener(self):
        return os.getpid() == self.pid

    def call(self, operation, function, *args):
        """``function(handle, *args)``, a command or a wait; its result. Ctrl-C ends it."""
        def noted(interrupted):
            if interrupted.result == _FC_OK:
                self.acknowledged(operation)
            elif interrupted.begun and interrupted.result == _FC_CANCELLED:
                self.owed = operation
            else:
                return
            # The view has the stream, or is starting it: it is to be stopped.
            self.started = self.started or operation == "start"
        result = _waiting.call(self.sdk, self.handle, noted, function, self.handle, *args)
        if result == _FC_OK:
            self.acknowledged(operation)
        return result

    def acknowledged(self, operation):
        # A command acknowledged has had the owed acknowledgement first.
        if self.owed == "render":
            self.renders += 1
        self.owed = None
        if operation == "render":
            self.renders += 1

    def end_stream(self):
        """Sends stop if started: (result, the command still owed when it was not sent)."""
        if not self.started:
            return _FC_OK, None
        self.started = False
        owed = self.owed
        if owed is not None:
            result = self.call("wait", self.sdk.fc_wait_pending, _OWED_GRACE_MS)
            if result != _FC_OK:
                return result, owed
        return self.call("stop", self.sdk.fc_stop, self.timeout_ms), None

    def retire_frame(self):
        if self.memory is not None:
            self.memory.retire()
            self.memory = None

    def release(self):
        """Retires the frame and closes the handle; sends nothing. In a forked child it
        only forgets the handle: closing it there could take the parent's channel away."""
        handle, self.handle = self.handle, None
        self.retire_frame()
        if self.in_opener():
            self.sdk.fc_close(handle)


def _close_forgotten(held, channel):
    if not held.in_opener():
        return
    warnings.warn(f"unclosed framecaster.Producer of channel {channel}", ResourceWarning)
    try:
        # The stream ends as close ends it; nobody is left to hear of a failed stop.
        held.end_stream()
    finally:
        held.release()


class Producer:
    """The producer of one channel: its frame segment and its commands.

    ``Producer(channel, width, height)`` opens the channel of the view listening on
    ``channel``, creates a frame segment of ``width * height * 4`` bytes and sends start
    (width, height, 4). ``format`` is one of ``"gray"``, ``"gray16"``, ``"bgr"`` and
    ``"bgrx"`` (the default), or its bytes per pixel, 1 to 4: the segment then holds
    ``width * height`` times that many bytes, and the start names it. With ``wait`` it
    first waits up to that many seconds for a view to listen (``math.inf``: no limit), so
    that it may start before the view; Ctrl-C ends that wait at once. Each command waits
    up to ``timeout`` seconds for the view's acknowledgement. Leaving a ``with`` block, or :meth:`close`, sends stop and releases
    everything; a producer collected or left open at exit is closed so, with a
    :class:`ResourceWarning`. One producer is used from one thread at a time.
    """

    def __init__(self, channel, width, height, timeout=2.0, wait=0.0, format="bgrx"):
        if not isinstance(channel, (int, np.integer)) or isinstance(channel, bool):
            raise TypeError(f"channel must be an integer, not {type(channel).__name__}")
        if not -2**31 <= channel < 2**31:
            raise ValueError(f"channel {channel} is not a 32-bit number")
        format = _format_name(format)
        width, height = _check_size(width, height, format)
        if isinstance(wait, bool) or not isinstance(wait, (int, float, np.integer, np.floating)):
            raise TypeError(f"wait must be a number of seconds, not {type(wait).__name__}")
        if not wait >= 0:
            raise ValueError(f"wait must be zero or more seconds, not {wait}")
        self._channel = int(channel)
        self._held = _Held(library(), None, _milliseconds(timeout))
        handle = ctypes.c_void_p()
        result = self._open_waiting(handle, wait)
        if result != _FC_OK:
            where = self._sdk.fc_thread_error_text().decode(errors="replace")
            if result == _FC_NO_VIEW and wait > 0:
                raise NoView(self._channel, "open",
                             f"no view listens on the channel after waiting {wait:g} s"
                             + (f" ({where})" if where else ""))
            self._raise("open", result, self._sdk.fc_thread_error(), where)
        self._held.handle = handle
        try:
            # The channel is released at once when the frame or the start fails.
            self._begin(width, height, format)
        except BaseException:
            try:
                # A start that Ctrl-C cut short may have reached the view.
                self._held.end_stream()
            finally:
                self._held.release()
            raise
        self._finalizer = weakref.finalize(self, _close_forgotten, self._held, self._channel)

    @property
    def channel(self):
        """The channel number."""
        return self._channel

    @property
    def width(self):
        """The frame's width in pixels."""
        return self._width

    @property
    def height(self):
        """The frame's height in pixels."""
        return self._height

    @property
    def format(self):
        """The pixel format's name: ``"gray"``, ``"gray16"``, ``"bgr"`` or ``"bgrx"``."""
        return self._format

    @property
    def timeout(self):
        """Seconds each command waits for the view's acknowledgement; may be set."""
        return self._held.timeout_ms / 1000

    @timeout.setter
    def timeout(self, seconds):
        self._held.timeout_ms = _milliseconds(seconds)

    @property
    def closed(self):
        """Whether :meth:`close` has run."""
        return self._held.handle is None

    @property
    def frame(self):
        """The frame: a writable array, no row padding, of the producer's format: for
        ``"bgrx"`` (height, width, 4) uint8, B G R A; ``"bgr"`` (height, width, 3) uint8;
        ``"gray"`` (height, width) uint8; ``"gray16"`` (height, width) uint16.

        It lies over the shared segment that the view reads, so what is written into it
        is what the next :meth:`render` shows. Write only between renders. The array is
        the frame until :meth:`resize` or :meth:`close`; an array kept beyond them lies
        over private memory of its own: what it reads and writes reaches no view and no
        later frame (on Linux; elsewhere it is unsafe to use).
        """
        return self._frame_array()

    def render(self):
        """Tells the view that the frame is ready; returns once the view has shown it."""
        self._check_open()
        self._command("render", self._held.call("render", self._sdk.fc_render,
                                                self._held.timeout_ms))

    def send(self, picture):
        """Copies ``picture`` into the frame, then renders.

        ``picture`` has the frame's shape and dtype: for ``"gray"`` (height, width) uint8,
        ``"gray16"`` (height, width) uint16, ``"bgr"`` (height, width, 3) uint8 as OpenCV
        gives it, each copied as it is. For ``"bgrx"`` it is a uint8 array of shape
        (height, width, 4), B G R A, or (height, width, 3), B G R, whose alpha becomes
        255. Any other shape or dtype raises ValueError, naming what the format wants, and
        sends nothing.
        """
        frame = self._frame_array()
        picture = np.asarray(picture)
        if self._format != "bgrx":
            if picture.shape != frame.shape or picture.dtype.kind != "u" or \
                    picture.dtype.itemsize != frame.dtype.itemsize:
                raise ValueError(
                    f"picture of shape {picture.shape} and dtype {picture.dtype} does not fit "
                    f"format {self._format!r}: want shape {frame.shape} and dtype "
                    f"{frame.dtype.name}")
            frame[...] = picture
            self.render()
            return
        four = (self._height, self._width, 4)
        three = (self._height, self._width, 3)
        if picture.shape not in (four, three):
            raise ValueError(
                f"picture of shape {picture.shape} fits neither {four} nor {three}")
        if picture.dtype != np.uint8:
            raise ValueError(f"picture of dtype {picture.dtype} is not uint8")
        if picture.shape == four:
            frame[...] = picture
        else:
            frame[..., :3] = picture
            frame[..., 3] = 255
        self.render()

    def resize(self, width, height, format=None):
        """Stops, makes a frame segment of the new size and starts again; in ``format``
        if given, else in the same one.

        The array that :attr:`frame` gave before is no longer the frame afterwards: it
        lies over private memory of its own.
        """
        self._check_open()
        format = self._format if format is None else _format_name(format)
        width, height = _check_size(width, height, format)
        self._stop()
        self._held.retire_frame()
        self._begin(width, height, format)

    def close(self):
        """Sends stop (unless the view has gone) and releases the channel and the frame.

        Calling it again does nothing. A stop that times out raises :class:`Timeout`
        after everything is released. After Ctrl-C cut a command's wait short, stop waits
        only a moment for the view to finish that command: a view still busy with it gets
        no stop (:class:`Timeout` says so), and the next producer on the channel stops it.
        In a forked child, close sends nothing and only lets go of the child's copy.
        """
        if self.closed:
            return
        self._finalizer.detach()
        try:
            if self._held.in_opener():
                result, owed = self._held.end_stream()
                if owed is not None and result == _FC_TIMEOUT:
                    raise Timeout(self._channel, "stop",
                                  f"not sent: the view is still busy with the interrupted {owed}")
                if result != _FC_CHANNEL_GONE:
                    self._command("stop", result)
        finally:
            self._held.release()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        try:
            self.close()
        except FramecasterError:
            # The error that left the block matters more than the stop's.
            if exc_type is None:
                raise

    def __repr__(self):
        state = "closed" if self.closed else f"{self._width}x{self._height} {self._format}"
        return f"<framecaster.Producer channel={self._channel} {state}>"

    @property
    def _sdk(self):
        return self._held.sdk

    @property
    def _handle(self):
        return self._held.handle

    def _begin(self, width, height, format):
        bytes_per_pixel, channels, dtype = _FORMATS[format]
        size = width * height * bytes_per_pixel
        timeout_ms = self._held.timeout_ms
        address = ctypes.c_void_p()
        # It may first stop a stream that an earlier producer left in the view.
        result = self._held.call("create the frame segment", self._sdk.fc_create_image,
                                 size, ctypes.byref(address))
        self._command("create the frame segment", result)
        self._held.memory = FrameMemory(address.value, size, (height, width) + channels, dtype)
        self._width, self._height, self._format = width, height, format
        self._command("start", self._held.call("start", self._sdk.fc_start, width, height,
                                               bytes_per_pixel, timeout_ms))
        self._held.started = True

    def _stop(self):
        if not self._held.started:
            return
        self._held.started = False
        self._command("stop", self._held.call("stop", self._sdk.fc_stop, self._held.timeout_ms))

    def _frame_array(self):
        self._check_open()
        if self._held.memory is None:
            raise ValueError(f"the producer of channel {self._channel} has no frame: "
                             "its last resize failed")
        return self._held.memory.array

    # Slices of the wait for a view: Python raises KeyboardInterrupt between two of them.
    _WAIT_SLICE = 0.05

    def _open_waiting(self, handle, wait):
        deadline = time.monotonic() + wait
        while True:
            left = deadline - time.monotonic()
            slice_ms = 0 if left <= 0 else max(1, round(min(left, self._WAIT_SLICE) * 1000))
            result = self._sdk.fc_open_wait(self._channel, slice_ms, ctypes.byref(handle))
            if result not in (_FC_NO_VIEW, _FC_CHANNEL_GONE) or left <= 0 or (
                    not math.isinf(wait) and time.monotonic() >= deadline):
                return result

    def _check_open(self):
        if self.closed:
            raise ValueError(f"the producer of channel {self._channel} is closed")
        if not self._held.in_opener():
            raise ValueError(f"the producer of channel {self._channel} belongs to process "
                             f"{self._held.pid}, which opened it: a forked child may only "
                             "close it")

    def _command(self, operation, result):
        if result != _FC_OK:
            self._raise(operation, result, self._sdk.fc_last_error(self._handle))

    def _raise(self, operation, result, error, where=""):
        reason = self._sdk.fc_result_text(result).decode()
        if result == _FC_TIMEOUT:
            reason += f" after {self._held.timeout_ms} ms"
        if where:
            reason += f" ({where})"
        kind = _ERRORS.get(result)
        if kind:
            raise kind(self._channel, operation, reason)
        raise FramecasterError(self._channel, operation, reason, error)
