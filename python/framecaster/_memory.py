"""The frame's memory as numpy sees it, made so that a stale array can never do harm.

The SDK maps the frame segment and unmaps it when the frame is replaced or the producer
closes. An array over the SDK's own mapping would then fault, or write into whatever is
mapped at that address next: often the next frame. On Linux the arrays lie instead over a
second mapping of the same pages that only this module owns (``mremap`` with an old size of
0 makes one). When the frame is retired, private zero pages replace that mapping in place,
so a stale array reads and writes memory of its own; the range is unmapped only once the
last array over it has been collected.

Elsewhere (the binding loads the SDK on Linux only today) the arrays lie over the SDK's
mapping: an array kept past :meth:`Producer.resize` or :meth:`Producer.close` is unsafe.
"""

import ctypes
import mmap
import os
import sys
import weakref

import numpy as np

_MAP_FIXED = 0x10
_MREMAP_MAYMOVE = 1
_MAP_FAILED = ctypes.c_void_p(-1).value


def _libc():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mremap.restype = ctypes.c_void_p
    libc.mremap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_int]
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    libc.munmap.restype = ctypes.c_int
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    return libc


_LIBC = _libc() if sys.platform.startswith("linux") else None


def _failed(address):
    return address in (None, _MAP_FAILED)


class FrameMemory:
    """An array of ``shape`` and ``dtype`` over the ``size`` bytes at ``address``, which the
    SDK mapped; :meth:`retire` before the SDK lets that mapping go."""

    def __init__(self, address, size, shape, dtype):
        self._alias = None
        self._length = 0
        if _LIBC is not None:
            start = address - address % mmap.PAGESIZE
            self._length = -(-(address - start + size) // mmap.PAGESIZE) * mmap.PAGESIZE
            alias = _LIBC.mremap(start, 0, self._length, _MREMAP_MAYMOVE)
            if _failed(alias):
                error = ctypes.get_errno()
                raise OSError(error, f"cannot map the frame again: {os.strerror(error)}")
            self._alias = alias
            address = alias + address - start
        buffer = (ctypes.c_uint8 * size).from_address(address)
        if self._alias is not None:
            # At exit the range goes with the process: unmapping it then could fault an
            # array that a later finaliser still touches.
            unmap = weakref.finalize(buffer, _LIBC.munmap, self._alias, self._length)
            unmap.atexit = False
        self.array = np.frombuffer(buffer, dtype=dtype).reshape(shape)

    def retire(self):
        """Gives the arrays over the frame private memory of their own. Calling it again
        does nothing."""
        if self.array is None:
            return
        if self._alias is not None:
            # While self.array holds the range, no collection can unmap it under this call.
            # Should the call fail, the range still maps only this frame's pages, never a
            # later frame's: stale arrays stay harmless, the old segment merely lives on.
            _LIBC.mmap(self._alias, self._length, mmap.PROT_READ | mmap.PROT_WRITE,
                       mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | _MAP_FIXED, -1, 0)
        self.array = None
