"""`pip install ./python` without the network, with Debian's setuptools: into a venv that
sees the system's numpy, and into a user's site directory; and the type stub beside the
module."""

import ast
import os
import pathlib
import shutil
import sys
import zlib

import pytest

from conftest import HERE, run
from view_host import render_crcs

VERSION = os.environ["FRAMECASTER_VERSION"]
STREAM = ("import sys, numpy, framecaster\n"
          "with framecaster.Producer(int(sys.argv[1]), 8, 4) as producer:\n"
          "    for value in (1, 2, 3):\n"
          "        producer.send(numpy.full((4, 8, 3), value, numpy.uint8))\n"
          "print(framecaster.__file__)\n")
REPORT = ("import importlib.metadata as m, pathlib, framecaster\n"
          "meta = m.metadata('framecaster')\n"
          "print(framecaster.__version__, m.version('framecaster'), meta['License'],\n"
          "      m.requires('framecaster'),\n"
          "      (pathlib.Path(framecaster.__file__).parent / 'py.typed').is_file())\n")


@pytest.fixture
def source(tmp_path):
    """A copy of python/, so that pip's build leaves nothing in the tree."""
    copy = tmp_path / "python"
    shutil.copytree(HERE.parents[1] / "python", copy,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    return copy


def pip_install(python, source, *options, env=None):
    run([str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation",
         "--no-cache-dir", "--disable-pip-version-check", *options, str(source)],
        cwd=source.parent, env=env)


def expect_installed(python, home, env):
    report = run([str(python), "-c", REPORT], cwd=home, env=env).strip().split(maxsplit=3)
    assert report == [VERSION, VERSION, "MIT", "['numpy'] True"]


def test_into_a_venv_that_streams_numpy_frames(source, tmp_path, view):
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    python = venv / "bin" / "python"
    pip_install(python, source)
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    expect_installed(python, tmp_path, env)

    host = view()
    # The SDK comes from FRAMECASTER_PRODUCER_LIBRARY, which ctest sets to the build's.
    where = run([str(python), "-c", STREAM, str(host.channel)], cwd=tmp_path, env=env)
    assert pathlib.Path(where.strip()).is_relative_to(venv)
    crcs = [zlib.crc32(bytes([value, value, value, 255]) * 32) for value in (1, 2, 3)]
    assert render_crcs(host.close()) == crcs


def test_into_the_users_site_directory(source, tmp_path):
    base = tmp_path / "user"
    env = {**{key: value for key, value in os.environ.items() if key != "PYTHONPATH"},
           "PYTHONUSERBASE": str(base)}
    # Debian's python3 is marked as externally managed: a user install must say so.
    pip_install(sys.executable, source, "--user", "--break-system-packages", env=env)
    expect_installed(sys.executable, tmp_path, env)
    assert any(base.rglob("framecaster/__init__.py"))


def public_names(body):
    """The public names that a module's or a class's statements define."""
    names = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return {name for name in names if not name.startswith("_") or name == "__version__"}


def test_the_type_stub_covers_the_public_names():
    sys.path.insert(0, str(HERE.parents[1] / "python"))
    import framecaster
    stub = ast.parse((HERE.parents[1] / "python" / "framecaster" / "__init__.pyi").read_text())
    declared = public_names(stub.body)
    assert declared == set(framecaster.__all__) | {"__version__"}
    producer = next(node for node in stub.body
                    if isinstance(node, ast.ClassDef) and node.name == "Producer")
    members = {name for name in vars(framecaster.Producer) if not name.startswith("_")}
    assert public_names(producer.body) == members
