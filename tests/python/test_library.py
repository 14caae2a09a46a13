"""The binding's look-up of the producer SDK under Windows' names, on any system."""

import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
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


def test_pip_builds_with_no_setuptools_wheel_or_network_and_finds_the_trees_sdk(tmp_path):
    """A venv of its own has ensurepip's setuptools without the wheel package, as a Python
    other than Debian's has: a setuptools build fails there with "invalid command
    'bdist_wheel'". The installed binding finds the SDK that its source tree built."""
    source = pathlib.Path(__file__).resolve().parents[2]
    tree = tmp_path / "tree"
    shutil.copytree(source / "python", tree / "python",
                    ignore=shutil.ignore_patterns("__pycache__"))
    (tree / "producer").mkdir()
    shutil.copy(source / "producer" / "framecaster_producer.h", tree / "producer")
    built = tree / "build" / "producer" / _library.SONAME
    built.parent.mkdir(parents=True)
    shutil.copy(SDK, built)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    python = str(venv / "bin" / "python")
    install = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                              "--no-deps", "--no-cache-dir", "--disable-pip-version-check",
                              str(tree / "python")], cwd=tmp_path, capture_output=True,
                             text=True, timeout=300, check=False)
    assert install.returncode == 0, install.stdout + install.stderr
    env = {key: value for key, value in os.environ.items()
           if key not in (_library.ENVIRONMENT_VARIABLE, "LD_LIBRARY_PATH")}
    # Debian's numpy, which the venv does not see.
    env["PYTHONPATH"] = str(pathlib.Path(np.__file__).parents[1])
    found = subprocess.run([python, "-c", "import framecaster._library as l\n"
                            "print(l.library()._name)\n"
                            "print(*(place for place, _ in l.candidates()), sep='|')\n"],
                           cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60,
                           check=False)
    assert found.returncode == 0, found.stderr
    loaded, places = found.stdout.splitlines()
    assert loaded == str(built)
    assert places.split("|") == ["next to the package", "in the build tree",
                                 "in the build tree it was installed from",
                                 "in the installed prefix", "through the system's loader"]
    assert not any(path.name.endswith(".egg-info") or path.name == "build"
                   for path in (tree / "python").iterdir())
