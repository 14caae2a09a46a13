"""The binding's look-up of the producer SDK under Windows' names, on any system."""

import os
import shutil

import pytest

from framecaster import _library

DLL = "framecaster_producer.dll"
SDK = os.environ[_library.ENVIRONMENT_VARIABLE]  # the Linux build's, from ctest
look_up = _library.candidates


@pytest.fixture
def path_folders(monkeypatch, tmp_path):
    """Look-ups as on Windows, with a PATH of two folders around an empty entry."""
    folders = [tmp_path / "first", tmp_path / "second"]
    for folder in folders:
        folder.mkdir()
    monkeypatch.setenv("PATH", os.pathsep.join([str(folders[0]), "", str(folders[1])]))
    monkeypatch.delenv(_library.ENVIRONMENT_VARIABLE)
    monkeypatch.setattr(_library, "candidates", lambda: look_up(windows=True))
    monkeypatch.setattr(_library, "_library", None)
    return folders


def test_windows_looks_beside_the_package_then_in_each_folder_of_path(path_folders):
    assert _library.candidates() == [
        ("next to the package", _library._PACKAGE_DIR / DLL),
        ("on PATH", path_folders[0] / DLL),
        ("on PATH", path_folders[1] / DLL),
    ]


def test_windows_loads_the_dll_on_path_and_without_one_names_every_place(path_folders):
    with pytest.raises(_library.LibraryNotFound) as missing:
        _library.library()
    for place in (_library._PACKAGE_DIR / DLL, path_folders[0] / DLL, path_folders[1] / DLL):
        assert f"{place} (no such file)" in str(missing.value)

    # The Linux SDK under the Windows name: ctypes loads a path whatever its suffix.
    shutil.copy(SDK, path_folders[1] / DLL)
    assert _library.library()._name == str(path_folders[1] / DLL)


def test_elsewhere_every_place_names_the_shared_object():
    assert all(str(path).endswith(_library.SONAME) for _, path in look_up(windows=False))
