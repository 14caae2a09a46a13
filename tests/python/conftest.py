"""The Python binding from the source tree, against real views in JVMs of their own."""

import pathlib
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SOURCE / "python"), str(SOURCE / "tests" / "jvm")]

import view_host  # noqa: E402


@pytest.fixture
def view():
    """Starts a view on a fresh channel; ends its JVM after the test, whatever happened."""
    started = []

    def start(render_sleep_ms=0):
        host = view_host.ViewHost(view_host.channel(), render_sleep_ms)
        started.append(host)
        return host

    yield start
    for host in started:
        host.kill()


def render_crcs(events):
    """The CRC-32 of each frame the view rendered."""
    return [int(event.split("crc=")[1]) for event in events if event.startswith("render crc=")]
