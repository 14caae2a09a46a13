"""Finds and loads the producer SDK once (libframecaster_producer.so, or
framecaster_producer.dll on Windows), and declares its functions."""

import ctypes
import os
import pathlib
import threading
from typing import List, Optional, Tuple, Union

from ._errors import LibraryNotFound

SONAME = "libframecaster_producer.so.1"
WINDOWS_NAME = "framecaster_producer.dll"
ENVIRONMENT_VARIABLE = "FRAMECASTER_PRODUCER_LIBRARY"
# Written by the package's build backend into a wheel: the source tree it was built from.
SOURCE_TREE_FILE = "_source_tree.txt"

_PACKAGE_DIR = pathlib.Path(__file__).resolve().parent
_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def candidates(windows: Optional[bool] = None) -> List[Tuple[str, Union[pathlib.Path, str]]]:
    """The places tried, in order: (description, path or bare name for the loader).
    windows: whether to look for the Windows DLL; by default, whether this is Windows."""
    if windows is None:
        windows = os.name == "nt"
    if windows:
        # ctypes on Windows does not search PATH for a bare name: look there ourselves.
        folders = [folder for folder in os.environ.get("PATH", "").split(os.pathsep) if folder]
        return ([("next to the package", _PACKAGE_DIR / WINDOWS_NAME)]
                + [("on PATH", pathlib.Path(folder) / WINDOWS_NAME) for folder in folders])
    places = [("next to the package", _PACKAGE_DIR / SONAME)]
    # A source tree: python/framecaster beside build/ (the build folder of ./run).
    places.append(("in the build tree", _PACKAGE_DIR.parents[1] / "build" / "producer" / SONAME))
    # Installed by pip from a source tree: the tree that its build recorded.
    recorded = _PACKAGE_DIR / SOURCE_TREE_FILE
    if recorded.is_file():
        tree = pathlib.Path(recorded.read_text(encoding="utf-8").strip())
        places.append(("in the build tree it was installed from",
                       tree / "build" / "producer" / SONAME))
    # An installed tree: PREFIX/LIBDIR/python3/dist-packages/framecaster.
    if len(_PACKAGE_DIR.parents) > 2:
        places.append(("in the installed prefix", _PACKAGE_DIR.parents[2] / SONAME))
    places.append(("through the system's loader", SONAME))
    return places


class ChannelInfo(ctypes.Structure):
    """fc_channel_info of framecaster_producer.h."""
    _fields_ = [("channel", ctypes.c_int32), ("view", ctypes.c_int32),
                ("producer", ctypes.c_int32), ("command", ctypes.c_uint32),
                ("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("bytes_per_pixel", ctypes.c_int32)]


def _load(path: Union[pathlib.Path, str]) -> ctypes.CDLL:
    library = ctypes.CDLL(str(path))
    producer_p = ctypes.c_void_p
    signatures = {
        "fc_open": (ctypes.c_int, [ctypes.c_int32, ctypes.POINTER(producer_p)]),
        "fc_open_wait": (ctypes.c_int,
                         [ctypes.c_int32, ctypes.c_uint32, ctypes.POINTER(producer_p)]),
        "fc_list_channels": (ctypes.c_int, [ctypes.POINTER(ChannelInfo), ctypes.c_uint32,
                                            ctypes.POINTER(ctypes.c_uint32)]),
        "fc_create_image": (ctypes.c_int,
                            [producer_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p)]),
        "fc_start": (ctypes.c_int, [producer_p, ctypes.c_int32, ctypes.c_int32,
                                    ctypes.c_int32, ctypes.c_uint32]),
        "fc_render": (ctypes.c_int, [producer_p, ctypes.c_uint32]),
        "fc_stop": (ctypes.c_int, [producer_p, ctypes.c_uint32]),
        "fc_wait_pending": (ctypes.c_int, [producer_p, ctypes.c_uint32]),
        "fc_cancel": (None, [producer_p]),
        "fc_cancel_clear": (None, [producer_p]),
        "fc_last_error": (ctypes.c_uint32, [producer_p]),
        "fc_thread_error": (ctypes.c_uint32, []),
        "fc_thread_error_text": (ctypes.c_char_p, []),
        "fc_close": (None, [producer_p]),
        "fc_result_text": (ctypes.c_char_p, [ctypes.c_int]),
        "fc_version": (ctypes.c_char_p, []),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


def library() -> ctypes.CDLL:
    """The loaded SDK. Raises LibraryNotFound naming every place it looked."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        chosen = os.environ.get(ENVIRONMENT_VARIABLE)
        if chosen:
            places = [(ENVIRONMENT_VARIABLE, pathlib.Path(chosen))]
        else:
            places = candidates()
        tried = []
        for description, path in places:
            if isinstance(path, pathlib.Path) and not path.exists():
                tried.append(f"  {description}: {path} (no such file)")
                continue
            try:
                _library = _load(path)
                return _library
            except (OSError, AttributeError) as error:
                tried.append(f"  {description}: {path} ({error})")
        raise LibraryNotFound(
            "cannot load the Framecaster producer library; looked\n"
            + "\n".join(tried)
            + f"\nset {ENVIRONMENT_VARIABLE} to the library's path")
