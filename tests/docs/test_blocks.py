"""Every code block of README.md and docs/ is accounted for: the text of an example under
examples/ (compared here, so that the two cannot drift apart), a block run here as written,
or one named with the test that runs what it says. The examples are built and run here as
the docs tell, with a view and without one. Every link from one page of the tree to another
file, or to a heading, leads somewhere."""

import os
import pathlib
import re
import shlex
import subprocess
import sys
import textwrap

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SOURCE / "python"), str(SOURCE / "tests" / "support")]

import view_host  # noqa: E402
from view_host import render_crcs  # noqa: E402

BUILD = pathlib.Path(os.environ["FRAMECASTER_BUILD_DIR"])
EXAMPLE = re.compile(r"<!-- example: (\S+?)#(\S+) -->\n$")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)

# Blocks that are not an example's text, by page and first line: why they need no run
# here, or the test that runs what they say.
ELSEWHERE = {
    ("README.md", " producer process"): "a picture of the objects",
    ("README.md", "./run          #"): "the suite's own entry point; the demo it starts is "
                                       "demo.plain's run-demo.sh",
    ("README.md", "cmake -S . -B build"): "the build every test runs on",
    ("README.md", "./run demo --gst 'filesrc"): "gst.demo-file plays an H.264 MP4 so",
    ("README.md", "run                   the"): "a listing of the tree",
    ("docs/gstreamer.md", "./run demo --gst \"videotestsrc"): "gst.demo and gst.demo-file; "
                                                             "the camera needs a camera",
    ("docs/gstreamer.md", "# on the view's machine"): "needs a camera and a second machine",
    ("docs/gstreamer.md", "export GST_PLUGIN_PATH=$PWD/build/gst/framecast"):
        "gst.src.* and gst.network run framecastsrc so",
    ("docs/gstreamer.md", "gst-device-monitor-1.0 Video/Sink"): "gst.src.* list the devices",
    ("docs/gstreamer.md", "gst-inspect-1.0 --exists --atleast-version=1.0 framecastsink"):
        "gst.plugin runs it as the page gives it",
    ("docs/internals.md", "stateDiagram-v2"): "a picture of the worker's states",
    ("docs/internals.md", "sequenceDiagram"): "a picture of the two holders",
    ("docs/protocol.md", "current = atomic_load"): "pseudo-code",
    ("docs/protocol.md", "send(code, T):"): "pseudo-code",
    ("docs/view.md", "FramecasterView view = new FramecasterView();"):
        "fx.* tests build the JavaFX view so; not yet an example",
    ("docs/view.md", "javac --module-path /usr/share/openjfx/lib"):
        "fx.* tests run the JavaFX view so; not yet an example",
    ("docs/python.md", "python3 -m venv"): "install.pip",
    ("docs/python.md", "python3 -m framecaster --channel 4242"): "python.cli and python.video",
    ("docs/sdk.md", "PREFIX/LIBDIR/libframecaster_producer.so.1"): "a listing; install.tree "
                                                                   "checks the tree",
    ("docs/sdk.md", "export PKG_CONFIG_PATH"): "install.tree builds producer.c so",
    ("docs/sdk.md", "find_package(FramecasterProducer"): "install.tree and cmake.*",
    ("docs/sdk.md", "cc producer.c -o producer"): "install.tree links the archive so",
    ("docs/sdk.md", "./run package"): "install.deb builds and installs the packages",
    ("docs/view.md", "FramecasterDemo: listening on channel 7001860"): "the demo's output "
                                                                      "(demo.plain)",
    ("docs/view.md", "$ ./run demo --no-producer"): "a transcript (demo.listening)",
    ("docs/view.md", "$ ffmpeg -loglevel error"): "a transcript (demo.listening, python.video)",
    ("docs/windows.md", "cmake -S . -B build-windows"): "wine.windows-x86 and -x64 configure so",
    ("docs/windows.md", "framecaster-VERSION-windows-x64/"): "a listing; wine.* checks the zip",
}
# Run here as written, below.
RUN_HERE = {
    ("docs/sdk.md", "framecast --channel N"): "test_the_framecast_synopsis_is_its_usage",
    ("docs/gstreamer.md", "./run demo --no-producer --channel 4242"):
        "test_the_pipeline_into_a_listening_view",
}


def blocks():
    """(page, first line, language, text, example) of every fenced block."""
    found = []
    for page in [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]:
        text = page.read_text()
        for match in FENCE.finditer(text):
            before = text[:match.start()].splitlines(keepends=True)
            marker = EXAMPLE.search(before[-1]) if before else None
            body = match.group(2)
            found.append((str(page.relative_to(SOURCE)), body.splitlines()[0] if body else "",
                          match.group(1), body,
                          (marker.group(1), marker.group(2)) if marker else None))
    return found


LINK = re.compile(r"\]\(([^)\s]+)\)")
PAGES = ["README.md", "CONTRIBUTING.md", *sorted(f"docs/{page.name}"
                                              for page in (SOURCE / "docs").glob("*.md"))]


def anchors(page):
    """The anchors GitHub gives the page's headings: lower case, punctuation dropped, spaces
    made hyphens, a repeated one numbered."""
    seen = {}
    for heading in re.findall(r"^#+ (.*)$", FENCE.sub("", page.read_text()), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        seen[slug] = seen.get(slug, -1) + 1
        yield slug if seen[slug] == 0 else f"{slug}-{seen[slug]}"


def test_every_link_between_pages_resolves():
    broken = []
    for name in PAGES:
        page = SOURCE / name
        for target in LINK.findall(FENCE.sub("", page.read_text())):
            if re.match(r"^[a-z]+:", target):
                continue  # a web address
            path, _, anchor = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.exists():
                broken.append(f"{name}: {target} (no such file)")
            elif anchor and linked.suffix == ".md" and anchor not in set(anchors(linked)):
                broken.append(f"{name}: {target} (no such heading)")
    assert not broken, broken


def region(path, names):
    """The example's lines between [doc:NAME:begin] and [doc:NAME:end], dedented, for each
    name; regions joined by a blank line."""
    text = (SOURCE / path).read_text()
    parts = []
    for name in names.split(","):
        match = re.search(rf"^[^\n]*\[doc:{name}:begin\][^\n]*\n(.*?)^[^\n]*\[doc:{name}:end\]",
                          text, re.S | re.M)
        assert match, f"{path} has no region {name}"
        lines = match.group(1)
        # A comment's leading " * " goes, as the block shows the lines without it.
        if all(line.lstrip().startswith("*") for line in lines.splitlines()):
            lines = "".join(re.sub(r"^\s*\* ?", "", line) for line in lines.splitlines(True))
        parts.append(textwrap.dedent(lines))
    return "\n".join(parts)


def test_every_block_is_an_example_or_named_with_its_test():
    unaccounted = [(page, first) for page, first, _, _, example in blocks()
                   if example is None and not any(
                       page == known_page and first.startswith(known_first)
                       for known_page, known_first in [*ELSEWHERE, *RUN_HERE])]
    assert not unaccounted, ("blocks that nothing runs; make them an example's region or "
                             f"name the test that runs them: {unaccounted}")


def test_each_example_block_is_the_examples_text():
    examples = [(page, first, body, example) for page, first, _, body, example in blocks()
                if example]
    assert {path for _, _, _, (path, _) in examples} == {
        "examples/producer.c", "examples/producer.py", "examples/ViewApp.java",
        "examples/ChannelApp.java", "examples/SwingApp.java", "examples/gstreamer.sh"}
    for page, first, body, (path, names) in examples:
        assert body == region(path, names), f"{page}: the block at {first!r} differs from {path}"


def test_the_framecast_synopsis_is_its_usage():
    synopsis = next(body for page, first, _, body, _ in blocks()
                    if page == "docs/sdk.md" and first.startswith("framecast --channel N"))
    usage = subprocess.run([os.environ["FRAMECASTER_FRAMECAST"], "--help"], capture_output=True,
                           text=True, check=True).stdout.split("Streams")[0]
    words = lambda text: " ".join(text.replace("usage:", "").split())  # noqa: E731
    assert words(synopsis) == words(usage)


@pytest.fixture
def views():
    yield from view_host.started_views()


@pytest.fixture(scope="module")
def c_producer(tmp_path_factory):
    """examples/producer.c built against the build tree's SDK, as docs/sdk.md builds it."""
    program = tmp_path_factory.mktemp("c") / "producer"
    subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror",
                    str(SOURCE / "examples" / "producer.c"), "-o", str(program),
                    f"-I{SOURCE / 'producer'}", f"-I{BUILD / 'producer' / 'include'}",
                    str(BUILD / "producer" / "libframecaster_producer.a"), "-lstdc++",
                    "-pthread"], check=True)
    return program


def test_the_c_example_without_a_view_says_so_and_does_not_crash(c_producer):
    number = view_host.channel()
    for wait in ("0", "0.3"):
        result = subprocess.run([str(c_producer), str(number), wait], capture_output=True,
                                text=True, timeout=60)
        assert (result.returncode, result.stderr) == (
            1, f"channel {number}: no view listens on the channel\n"), wait


def test_the_c_example_streams_whichever_starts_first(c_producer, views):
    host = views()
    result = subprocess.run([str(c_producer), str(host.channel), "0", "5"], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    events = host.close()
    assert events[0].startswith("start 640 480 4") and events[-1] == "stop"
    assert len(render_crcs(events)) == 5

    # The producer first, the view later.
    number = view_host.channel()
    producer = subprocess.Popen([str(c_producer), str(number), "120", "3"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    host = view_host.ViewHost(number)
    try:
        out, err = producer.communicate(timeout=120)
        assert producer.returncode == 0, err
        assert out == "sent 3 frames\n"
        assert len(render_crcs(host.close())) == 3
    finally:
        producer.kill()
        host.kill()


def test_the_python_example(views):
    host = views()
    result = subprocess.run([sys.executable, str(SOURCE / "examples" / "producer.py"),
                             str(host.channel)], capture_output=True, text=True, timeout=120,
                            env={**os.environ, "PYTHONPATH": str(SOURCE / "python")})
    assert result.returncode == 0, result.stderr
    events = host.close()
    assert [event.split(" ")[0] for event in events] == (
        ["start"] + ["render"] * 101 + ["stop", "start", "stop"])
    assert events[-2].startswith("start 320 240 4")


def build_lines(path, names, substitutions):
    """An example's shell lines, joined where they continue, with the build folder and the
    channel of this run put in."""
    text = region(path, names).replace("\\\n", " ")
    for old, new in substitutions:
        assert old in text, (old, text)
        text = text.replace(old, new)
    return [line for line in text.splitlines() if line.strip()]


def test_the_java_example_builds_and_shows_a_stream(tmp_path):
    number = view_host.channel()
    lines = build_lines("examples/ViewApp.java", "build", [
        ("build/", f"{BUILD}/"), ("/usr/share/java/swt4.jar", os.environ["SWT_JAR"]),
        ("ViewApp 7", f"ViewApp {number}")])
    javac, java = lines
    subprocess.run(shlex.split(javac), cwd=SOURCE, check=True, timeout=120)
    view = subprocess.Popen([str(SOURCE / "tests" / "support" / "with_xvfb.sh"),
                             *shlex.split(java)], cwd=SOURCE, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert view.stdout.readline() == f"listening on channel {number}\n", view.stderr.read()
        subprocess.run([os.environ["FRAMECASTER_FRAMECAST"], "--channel", str(number),
                        "--size", "64x48", "--frames", "5", "--fps", "0", "--quiet"],
                       check=True, timeout=60, capture_output=True)
        out, err = view.communicate("", timeout=60)
    finally:
        view.kill()
        view.wait()
    assert view.returncode == 0, err
    assert out == "started 64x48\nstopped after 5 frames\n"


def test_the_channel_example_builds_and_gets_each_frame(tmp_path):
    number = view_host.channel()
    javac, java = build_lines("examples/ChannelApp.java", "build", [
        ("build/", f"{BUILD}/"), ("ChannelApp 7", f"ChannelApp {number}")])
    subprocess.run(shlex.split(javac), cwd=SOURCE, check=True, timeout=120)
    view = subprocess.Popen(shlex.split(java), cwd=SOURCE, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    checksums = tmp_path / "sent"
    try:
        assert view.stdout.readline() == f"listening on channel {number}\n", view.stderr.read()
        subprocess.run([os.environ["FRAMECASTER_FRAMECAST"], "--channel", str(number),
                        "--size", "16x8", "--frames", "4", "--fps", "0", "--quiet",
                        "--checksums", str(checksums)], check=True, timeout=60,
                       capture_output=True)
        out, err = view.communicate("", timeout=60)
    finally:
        view.kill()
        view.wait()
    assert view.returncode == 0, err
    assert out.splitlines() == (
        [f"frame crc={line}" for line in checksums.read_text().split()] + ["stop"])


def test_the_swing_example_builds_and_shows_a_stream():
    number = view_host.channel()
    javac, java = build_lines("examples/SwingApp.java", "build", [
        ("build/", f"{BUILD}/"), ("SwingApp 7", f"SwingApp {number}")])
    subprocess.run(shlex.split(javac), cwd=SOURCE, check=True, timeout=120)
    view = subprocess.Popen([str(SOURCE / "tests" / "support" / "with_xvfb.sh"),
                             *shlex.split(java)], cwd=SOURCE, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert view.stdout.readline() == f"listening on channel {number}\n", view.stderr.read()
        subprocess.run([os.environ["FRAMECASTER_FRAMECAST"], "--channel", str(number),
                        "--size", "64x48", "--frames", "5", "--fps", "0", "--quiet"],
                       check=True, timeout=60, capture_output=True)
        out, err = view.communicate("", timeout=60)
    finally:
        view.kill()
        view.wait()
    assert view.returncode == 0, err
    assert out == "received 5 frames\n"


@pytest.mark.skipif(not os.environ.get("GST_PLUGIN_DIR"), reason="no framecastsink built")
def test_the_pipeline_into_a_listening_view(views):
    """examples/gstreamer.sh's first pipeline, and docs/gstreamer.md's with its export (the
    recording of framecastsrc is gst.network's)."""
    host = views()
    pipeline = build_lines("examples/gstreamer.sh", "pipeline", [
        ("GST_PLUGIN_PATH=build/gst/framecast", f"GST_PLUGIN_PATH={os.environ['GST_PLUGIN_DIR']}"),
        ("channel=7", f"channel={host.channel}")])
    page = next(body for page, first, _, body, _ in blocks()
                if page == "docs/gstreamer.md" and first.startswith("./run demo --no-producer"))
    # The demo's line is what the view is here; the rest runs as written.
    exported = page.split("\n", 1)[1].replace("$PWD/build/gst/framecast",
                                              os.environ["GST_PLUGIN_DIR"])
    exported = exported.replace("channel=4242", f"channel={host.channel}")
    env = {**os.environ, "GST_REGISTRY": str(BUILD / "docs-gst-registry.bin")}
    for script in (pipeline[0], exported):
        subprocess.run(["sh", "-c", script], cwd=SOURCE, check=True, timeout=120, env=env,
                       capture_output=True)
    events = host.close()
    assert [event.split(" ")[0] for event in events] == (
        ["start"] + ["render"] * 30 + ["stop"]) * 2
