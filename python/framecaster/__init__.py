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

Errors are :class:`FramecasterError` and its subclasses :class:`NoView`,
:class:`Timeout` and :class:`ChannelGone`. The binding loads ``libframecaster_producer.so.1``
on first use: from ``FRAMECASTER_PRODUCER_LIBRARY`` if set, otherwise next to the package,
in the source tree's ``build/``, in the prefix the package is installed in, or through the
system's loader; :class:`LibraryNotFound` names each place tried.
"""

import ctypes

import numpy as np

from ._library import LibraryNotFound, library
from ._version import __version__

__all__ = [
    "Producer", "FramecasterError", "NoView", "Timeout", "ChannelGone", "LibraryNotFound",
]

_FC_OK, _FC_TIMEOUT, _FC_CHANNEL_GONE, _FC_NO_VIEW, _FC_ERROR = range(5)
_ERROR_ALREADY_EXISTS = 183
_BYTES_PER_PIXEL = 4


class FramecasterError(Exception):
    """A command on a channel failed.

    Attributes: ``channel``, the channel number; ``operation``, what was being done
    ("open", "start", "render", ...); ``reason``, the SDK's words for the result; and
    ``error``, the system error code where a system call failed, else 0.
    """

    def __init__(self, channel, operation, reason, error=0):
        self.channel = channel
        self.operation = operation
        self.reason = reason
        self.error = error
        message = f"channel {channel}: {operation}: {reason}"
        if error:
            message += f" (system error {error})"
        super().__init__(message)


class NoView(FramecasterError):
    """No view listens on the channel."""


class Timeout(FramecasterError):
    """The view did not acknowledge a command in time: it is busy, or it died."""


class ChannelGone(FramecasterError):
    """The view closed the channel (it called ``unInit``)."""


_ERRORS = {_FC_TIMEOUT: Timeout, _FC_CHANNEL_GONE: ChannelGone, _FC_NO_VIEW: NoView}


def _check_size(width, height):
    for name, value in (("width", width), ("height", height)):
        if not isinstance(value, (int, np.integer)) or isinstance(value, bool):
            raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
        if value <= 0:
            raise ValueError(f"{name} must be positive, not {value}")
    if width * height * _BYTES_PER_PIXEL > 0xFFFFFFFF:
        raise ValueError(f"a frame of {width}x{height} pixels is larger than 4 GiB")
    return int(width), int(height)


def _milliseconds(seconds):
    if not seconds > 0:
        raise ValueError(f"timeout must be positive, not {seconds}")
    return max(1, min(round(seconds * 1000), 0xFFFFFFFE))


class Producer:
    """The producer of one channel: its frame segment and its commands.

    ``Producer(channel, width, height)`` opens the channel of the view listening on
    ``channel``, creates a frame segment of ``width * height * 4`` bytes and sends start
    (width, height, 4). Each command waits up to ``timeout`` seconds for the view's
    acknowledgement. Leaving a ``with`` block, or :meth:`close`, sends stop and releases
    everything. One producer is used from one thread at a time.
    """

    def __init__(self, channel, width, height, timeout=2.0):
        if not isinstance(channel, (int, np.integer)) or isinstance(channel, bool):
            raise TypeError(f"channel must be an integer, not {type(channel).__name__}")
        if not -2**31 <= channel < 2**31:
            raise ValueError(f"channel {channel} is not a 32-bit number")
        width, height = _check_size(width, height)
        self._timeout_ms = _milliseconds(timeout)
        self._sdk = library()
        self._channel = int(channel)
        self._handle = None
        self._frame = None
        self._started = False
        handle = ctypes.c_void_p()
        result = self._sdk.fc_open(self._channel, ctypes.byref(handle))
        if result != _FC_OK:
            self._raise("open", result, self._sdk.fc_thread_error())
        self._handle = handle
        try:
            self._begin(width, height)
        except BaseException:
            self._sdk.fc_close(self._handle)
            self._handle = None
            raise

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
    def timeout(self):
        """Seconds each command waits for the view's acknowledgement; may be set."""
        return self._timeout_ms / 1000

    @timeout.setter
    def timeout(self, seconds):
        self._timeout_ms = _milliseconds(seconds)

    @property
    def closed(self):
        """Whether :meth:`close` has run."""
        return self._handle is None

    @property
    def frame(self):
        """The frame: a writable (height, width, 4) uint8 array, B G R A, no row padding.

        It lies over the shared segment that the view reads, so what is written into it
        is what the next :meth:`render` shows. Write only between renders. The array is
        valid until :meth:`resize` or :meth:`close`: do not keep it beyond them.
        """
        self._check_open()
        return self._frame

    def render(self):
        """Tells the view that the frame is ready; returns once the view has shown it."""
        self._check_open()
        self._command("render", self._sdk.fc_render(self._handle, self._timeout_ms))

    def send(self, picture):
        """Copies ``picture`` into the frame, then renders.

        ``picture`` is a uint8 array of shape (height, width, 4), B G R A, or
        (height, width, 3), B G R (as OpenCV gives), whose alpha becomes 255. Any other
        shape or dtype raises ValueError and sends nothing.
        """
        self._check_open()
        picture = np.asarray(picture)
        four = (self._height, self._width, 4)
        three = (self._height, self._width, 3)
        if picture.shape not in (four, three):
            raise ValueError(
                f"picture of shape {picture.shape} fits neither {four} nor {three}")
        if picture.dtype != np.uint8:
            raise ValueError(f"picture of dtype {picture.dtype} is not uint8")
        if picture.shape == four:
            self._frame[...] = picture
        else:
            self._frame[..., :3] = picture
            self._frame[..., 3] = 255
        self.render()

    def resize(self, width, height):
        """Stops, makes a frame segment of the new size and starts again.

        The array that :attr:`frame` gave before is invalid afterwards.
        """
        self._check_open()
        width, height = _check_size(width, height)
        self._stop()
        self._begin(width, height)

    def close(self):
        """Sends stop (unless the view has gone) and releases the channel and the frame.

        Calling it again does nothing. A stop that times out raises :class:`Timeout`
        after everything is released.
        """
        if self._handle is None:
            return
        try:
            self._stop()
        except ChannelGone:
            pass
        finally:
            self._frame = None
            self._sdk.fc_close(self._handle)
            self._handle = None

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
        state = "closed" if self.closed else f"{self._width}x{self._height}"
        return f"<framecaster.Producer channel={self._channel} {state}>"

    def _begin(self, width, height):
        size = width * height * _BYTES_PER_PIXEL
        address = ctypes.c_void_p()
        result = self._sdk.fc_create_image(self._handle, size, ctypes.byref(address))
        if result == _FC_ERROR and self._sdk.fc_last_error(self._handle) == _ERROR_ALREADY_EXISTS:
            # The view still maps an earlier producer's frame that was never stopped.
            self._command("stop", self._sdk.fc_stop(self._handle, self._timeout_ms))
            result = self._sdk.fc_create_image(self._handle, size, ctypes.byref(address))
        self._command("create the frame segment", result)
        memory = (ctypes.c_uint8 * size).from_address(address.value)
        self._width, self._height = width, height
        self._frame = np.frombuffer(memory, dtype=np.uint8).reshape(height, width, 4)
        self._command("start", self._sdk.fc_start(
            self._handle, width, height, _BYTES_PER_PIXEL, self._timeout_ms))
        self._started = True

    def _stop(self):
        if not self._started:
            return
        self._started = False
        self._command("stop", self._sdk.fc_stop(self._handle, self._timeout_ms))

    def _check_open(self):
        if self._handle is None:
            raise ValueError(f"the producer of channel {self._channel} is closed")

    def _command(self, operation, result):
        if result != _FC_OK:
            self._raise(operation, result, self._sdk.fc_last_error(self._handle))

    def _raise(self, operation, result, error):
        reason = self._sdk.fc_result_text(result).decode()
        if result == _FC_TIMEOUT:
            reason += f" after {self._timeout_ms} ms"
        kind = _ERRORS.get(result)
        if kind:
            raise kind(self._channel, operation, reason)
        raise FramecasterError(self._channel, operation, reason, error)
