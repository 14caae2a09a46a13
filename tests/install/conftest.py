"""An installed tree in a temporary prefix, and real views to stream into."""

import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "support"))

import view_host  # noqa: E402


def run(command, **kwargs):
    """Runs a command; fails the test with its output when it fails."""
    result = subprocess.run(command, capture_output=True, text=True, timeout=300, check=False,
                            **kwargs)
    assert result.returncode == 0, f"{command}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """`cmake --install` of this build into a fresh prefix."""
    path = tmp_path_factory.mktemp("prefix")
    run(["cmake", "--install", os.environ["FRAMECASTER_BUILD_DIR"], "--prefix", str(path)])
    return path


@pytest.fixture
def view():
    """Starts views on fresh channels; ends their JVMs after the test."""
    yield from view_host.started_views()
