"""A real view for tests written in Python: ViewHost's "serve" mode in a JVM of its own,
with JNI checks on. It records every callback with the CRC-32 of the frame, read inside it.

The JVM, the class path (the plain view and the JVM tests' classes), the folder of
libFramecaster.so and the layer's framecaster-names-dir come from the environment that ctest
sets: FRAMECASTER_JAVA, FRAMECASTER_VIEW_CLASSPATH, FRAMECASTER_LIBRARY_DIR and
FRAMECASTER_NAMES_DIR.
"""

import functools
import itertools
import os
import pathlib
import subprocess
import threading
import time

# The channel's object names (docs/protocol.md): a prefix and the channel number.
COMMAND_SEGMENT = "swt_event_data_"
COMMAND_EVENT = "swt_event_"
ACK_EVENT = "swt_ack_"
IMAGE_SEGMENT = "swt_image_data_"

_channels = itertools.count(1)


def channel():
    """A channel number no other test process on this machine uses at the same time."""
    return (os.getpid() % 200000) * 100 + next(_channels) % 100


def object_name(prefix, channel):
    """The name of a channel's object: ``object_name(IMAGE_SEGMENT, 7)``."""
    return f"{prefix}{channel}"


@functools.lru_cache(maxsize=None)
def object_directory():
    """The directory in which the Linux layer keeps this user's named objects, as the layer's
    own framecaster-names-dir gives it."""
    out = subprocess.run([os.environ["FRAMECASTER_NAMES_DIR"]], check=True,
                         capture_output=True, text=True, timeout=30).stdout.strip()
    if not out:
        raise AssertionError("framecaster-names-dir printed no directory")
    return pathlib.Path(out)


def object_path(name):
    """The file in which the Linux layer keeps the named object ``name``."""
    return object_directory() / name


def wait_for_path(path, seconds=60):
    """Returns once ``path`` exists."""
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() >= deadline:
            raise AssertionError(f"no {path} after {seconds} s")
        time.sleep(0.01)


def wait_for_object(name, seconds=60):
    """Returns once the named object exists: a producer has got that far."""
    wait_for_path(object_path(name), seconds)


class ViewHost:
    """``ViewHost(channel)`` starts the JVM and returns once its view listens."""

    def __init__(self, channel, render_sleep_ms=0, library_dir=None, markers=None, slow=None,
                 pause_ms=0):
        self.channel = channel
        command = [
            os.environ["FRAMECASTER_JAVA"], "-Xcheck:jni",
            "-Djava.library.path=" + (library_dir or os.environ["FRAMECASTER_LIBRARY_DIR"]),
            "-cp", os.environ["FRAMECASTER_VIEW_CLASSPATH"],
            "com.velmora.swt.ViewHost", "serve", str(channel),
        ]
        if render_sleep_ms:
            command.append(f"renderSleep={render_sleep_ms}")
        # ("start" | "render" | "stop", MS, COUNT): the first COUNT callbacks of that kind last
        # MS, every other one pause_ms, and each also records "returned KIND crc=C".
        if slow:
            command += [f"slow={slow[0]}:{slow[1]}:{slow[2]}", f"pause={pause_ms}"]
        # A folder where each callback leaves "KIND-K" as it begins: see wait_for_render.
        self._markers = markers
        if markers:
            command.append(f"markers={markers}")
        self._process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
        self._stdout = []
        self._stderr = []
        self._changed = threading.Condition()
        self._pumps = [self._pump(self._process.stdout, self._stdout),
                       self._pump(self._process.stderr, self._stderr)]
        self._wait_for("ready", 60)

    def _pump(self, stream, lines):
        def run():
            for line in stream:
                with self._changed:
                    lines.append(line.rstrip("\n"))
                    self._changed.notify_all()
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def _wait_for(self, line, seconds):
        deadline = time.monotonic() + seconds
        with self._changed:
            while line not in self._stdout:
                left = deadline - time.monotonic()
                if left <= 0 or (self._process.poll() is not None and all(
                        not pump.is_alive() for pump in self._pumps)):
                    raise AssertionError(f"no {line!r} from the view:\n{self.output()}")
                self._changed.wait(min(left, 0.1))

    def wait_for_render(self, count, seconds=60, kind="render"):
        """Waits until the view has begun its count-th render, or callback of another kind
        (needs markers)."""
        marker = os.path.join(self._markers, f"{kind}-{count}")
        deadline = time.monotonic() + seconds
        while not os.path.exists(marker):
            if time.monotonic() > deadline or self._process.poll() is not None:
                raise AssertionError(f"no {kind} {count} in the view:\n{self.output()}")
            time.sleep(0.01)

    def output(self):
        """Everything the JVM printed so far, for a failure message."""
        with self._changed:
            return ("--- view stdout\n" + "\n".join(self._stdout)
                    + "\n--- view stderr\n" + "\n".join(self._stderr))

    def close(self, seconds=60):
        """Lets the view print its callbacks and call unInit; gives the callbacks.

        Fails if the JVM's JNI check complained or the view threw.
        """
        if self._process.poll() is None:
            self._process.stdin.write("\n")
            self._process.stdin.flush()
        self._wait_for("done", seconds)
        self._process.wait(seconds)
        for pump in self._pumps:
            pump.join(seconds)
        text = self.output()
        assert "WARNING in native method" not in text and "FATAL ERROR" not in text, text
        assert not any(line.startswith("thrown ") for line in self._stdout), text
        return [line[len("event: "):] for line in self._stdout if line.startswith("event: ")]

    def kill(self):
        """Ends the JVM if it still runs: for a test's clean-up."""
        if self._process.poll() is None:
            self._process.kill()
        self._process.wait()


def started_views():
    """The body of a pytest fixture: yields a function that starts a ViewHost on a fresh
    channel (its keyword arguments go to ViewHost), then ends every JVM it started, whatever
    the test did."""
    started = []

    def start(**options):
        host = ViewHost(channel(), **options)
        started.append(host)
        return host

    yield start
    for host in started:
        host.kill()


def render_crcs(events):
    """The CRC-32 of each frame the view rendered."""
    return [int(event.split("crc=")[1]) for event in events if event.startswith("render crc=")]
