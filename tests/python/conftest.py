"""The Python binding from the source tree, against real views in JVMs of their own."""

import pathlib
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SOURCE / "python"), str(SOURCE / "tests" / "support")]

import view_host  # noqa: E402


@pytest.fixture
def view():
    """Starts a view on a fresh channel; ends its JVM after the test, whatever happened."""
    yield from view_host.started_views()
