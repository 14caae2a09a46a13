"""The Debian packages: built by debian/build.sh, judged by lintian, then installed on this
machine, used the way a user would with nothing set, and removed without a trace.

Installing puts the SDK where every process finds it, so ctest runs this alone (RUN_SERIAL)
and the packages are removed whatever the test's outcome.
"""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import HERE, run
from view_host import channel

VERSION = os.environ["FRAMECASTER_VERSION"]
SOURCE = HERE.parents[1]
MULTIARCH = "usr/lib/x86_64-linux-gnu"
PACKAGES = ("libframecaster-producer1", "libframecaster-producer-dev", "libframecaster-jni",
            "libframecaster-channel-jni", "libframecaster-swing-java", "libframecaster-fx-java",
            "gstreamer1.0-framecast", "python3-framecaster", "framecaster-tools")
# The packages with binaries, whose debug symbols are in PACKAGE-dbgsym.
STRIPPED = ("libframecaster-producer1", "libframecaster-jni", "libframecaster-channel-jni",
            "gstreamer1.0-framecast", "framecaster-tools")
# What a user's programs look for, by package.
LAYOUT = {
    "libframecaster-producer1": [f"{MULTIARCH}/libframecaster_producer.so.1",
                                 f"{MULTIARCH}/libframecaster_producer.so.{VERSION}"],
    "libframecaster-producer-dev": [
        "usr/include/framecaster_producer.h", "usr/include/framecaster_version.h",
        f"{MULTIARCH}/libframecaster_producer.so", f"{MULTIARCH}/libframecaster_producer.a",
        f"{MULTIARCH}/pkgconfig/framecaster-producer.pc",
        f"{MULTIARCH}/cmake/FramecasterProducer/FramecasterProducerConfig.cmake",
        "usr/share/doc/libframecaster-producer-dev/sdk.md.gz",
        "usr/share/doc/libframecaster-producer-dev/protocol.md.gz",
        "usr/share/doc/libframecaster-producer-dev/linux.md.gz"],
    "libframecaster-jni": ["usr/lib/jni/libFramecaster.so",
                           f"usr/share/java/framecaster-{VERSION}.jar",
                           "usr/share/java/framecaster.jar",
                           "usr/share/doc/libframecaster-jni/view.md.gz",
                           "usr/share/doc/libframecaster-jni/protocol.md.gz",
                           "usr/share/doc/libframecaster-jni/linux.md.gz",
                           "usr/share/doc/libframecaster-jni/api/index.html",
                           "usr/share/doc/libframecaster-jni/api/com/velmora/swt/Framecaster.html"],
    "libframecaster-channel-jni": ["usr/lib/jni/libFramecasterChannel.so",
                                   f"usr/share/java/framecaster-channel-{VERSION}.jar",
                                   "usr/share/java/framecaster-channel.jar"],
    "libframecaster-swing-java": [f"usr/share/java/framecaster-swing-{VERSION}.jar",
                                  "usr/share/java/framecaster-swing.jar"],
    "libframecaster-fx-java": [f"usr/share/java/framecaster-fx-{VERSION}.jar",
                               "usr/share/java/framecaster-fx.jar"],
    "gstreamer1.0-framecast": [f"{MULTIARCH}/gstreamer-1.0/libgstframecast.so",
                               "usr/share/doc/gstreamer1.0-framecast/gstreamer.md.gz"],
    "python3-framecaster": ["usr/lib/python3/dist-packages/framecaster/__init__.py",
                            "usr/lib/python3/dist-packages/framecaster/py.typed",
                            "usr/share/doc/python3-framecaster/examples/play_video.py",
                            "usr/share/doc/python3-framecaster/python.md.gz"],
    "framecaster-tools": ["usr/bin/framecast", "usr/share/man/man1/framecast.1.gz",
                          "usr/share/doc/framecaster-tools/sdk.md.gz"],
}
# A user's environment: none of the build's or the tests' settings.
CLEAN_ENV = {key: value for key, value in os.environ.items()
             if not key.startswith(("FRAMECASTER_", "GST_", "PYTHON", "JAVA_TOOL", "JDK_JAVA"))
             and key not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH",
                             "CLASSPATH")}


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    """The packages built from this source tree: {package name: path}."""
    output = tmp_path_factory.mktemp("debs")
    run([str(SOURCE / "debian" / "build.sh"), str(output)])
    return {path.name.split("_")[0]: path for path in output.glob("*.deb")}


def contents(deb):
    """{path: dpkg-deb's line} of a package's files."""
    listing = run(["dpkg-deb", "-c", str(deb)])
    return {line.split()[5][2:]: line for line in listing.splitlines()}


def control_file(deb, name, tmp_path):
    folder = tmp_path / deb.stem
    if not folder.exists():
        run(["dpkg-deb", "-e", str(deb), str(folder)])
    path = folder / name
    return path.read_text() if path.exists() else None


def test_each_package_satisfies_lintian(debs):
    assert set(debs) == set(PACKAGES) | {name + "-dbgsym" for name in STRIPPED}
    for name, deb in sorted(debs.items()):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", str(deb)],
                                capture_output=True, text=True, timeout=300, check=False)
        complaints = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        assert result.returncode == 0 and not complaints, f"{name}:\n{result.stdout}"


def test_the_split_layout_and_debian_files(debs, tmp_path):
    for name, paths in LAYOUT.items():
        files = contents(debs[name])
        for path in paths:
            assert path in files, f"{path} not in {name}:\n" + "\n".join(files)
        assert f"usr/share/doc/{name}/copyright" in files
        assert f"usr/share/doc/{name}/changelog.gz" in files
        assert not any("__pycache__" in path for path in files)
        assert run(["dpkg-deb", "-f", str(debs[name]), "Version"]) == f"{VERSION}\n"
    jni = contents(debs["libframecaster-jni"])
    assert jni["usr/share/java/framecaster.jar"].endswith(f"-> framecaster-{VERSION}.jar")
    assert not any("channel" in path for path in jni)
    channel_jni = contents(debs["libframecaster-channel-jni"])
    assert channel_jni["usr/share/java/framecaster-channel.jar"].endswith(
        f"-> framecaster-channel-{VERSION}.jar")
    # openjfx is the JavaFX view's alone; both views run on FrameChannel's package.
    for name in PACKAGES:
        depends = run(["dpkg-deb", "-f", str(debs[name]), "Depends"])
        assert ("openjfx" in depends) == (name == "libframecaster-fx-java"), f"{name}: {depends}"
        if name.endswith(("-swing-java", "-fx-java")):
            assert f"libframecaster-channel-jni (>= {VERSION})" in depends, f"{name}: {depends}"

    library = "libframecaster-producer1"
    symbols = control_file(debs[library], "symbols", tmp_path)
    assert symbols.startswith(f"libframecaster_producer.so.1 {library} #MINVER#")
    # Each function with the version that brought it.
    assert " fc_version@Base 1.0.0" in symbols
    assert " fc_open_wait@Base 1.1.0" in symbols
    assert control_file(debs[library], "shlibs", tmp_path).strip() == (
        f"libframecaster_producer 1 {library} (>= {VERSION})")
    assert "activate-noawait ldconfig" in control_file(debs[library], "triggers", tmp_path)
    dev = run(["dpkg-deb", "-f", str(debs["libframecaster-producer-dev"]), "Depends"])
    assert f"{library} (= {VERSION})" in dev
    # The example play_video.py needs OpenCV.
    suggests = run(["dpkg-deb", "-f", str(debs["python3-framecaster"]), "Suggests"])
    assert "python3-opencv" in suggests
    # dh_python3 byte-compiles on install and cleans up on removal.
    assert "py3compile" in control_file(debs["python3-framecaster"], "postinst", tmp_path)
    assert "py3clean" in control_file(debs["python3-framecaster"], "prerm", tmp_path)


def test_binaries_are_stripped_with_their_debug_symbols_apart(debs, tmp_path):
    for name in STRIPPED:
        root = tmp_path / name
        run(["dpkg-deb", "-x", str(debs[name]), str(root)])
        debug_root = tmp_path / (name + "-dbgsym")
        run(["dpkg-deb", "-x", str(debs[name + "-dbgsym"]), str(debug_root)])
        elves = [path for path in root.rglob("*") if path.is_file() and not path.is_symlink()
                 and path.read_bytes()[:4] == b"\x7fELF" and path.suffix != ".a"]
        assert elves, name
        for elf in elves:
            # Nothing in them names the folder they were built in (the plugin's debug text
            # names its source files).
            strings = run(["readelf", "-p", ".rodata", str(elf)], errors="replace")
            assert str(debs[name].parent) not in strings, elf
            sections = run(["readelf", "-S", "-n", str(elf)])
            assert ".debug_info" not in sections and ".symtab" not in sections, elf
            build_id = re.search(r"Build ID: ([0-9a-f]+)", sections).group(1)
            debug = (debug_root / "usr/lib/debug/.build-id" / build_id[:2]
                     / (build_id[2:] + ".debug"))
            assert ".debug_info" in run(["readelf", "-S", str(debug)]), debug


def apt(*arguments):
    """apt-get, waiting as long as another apt holds the lock."""
    command = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=900", *arguments]
    result = subprocess.run(command, capture_output=True, text=True, timeout=1200, check=False,
                            env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    assert result.returncode == 0, f"{command}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


def installed_of(names):
    """Those of the packages that are installed, or whose configuration is left."""
    listing = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status} ${Package}\\n",
                              *names], capture_output=True, text=True, check=False).stdout
    return [line.split()[1] for line in listing.splitlines()
            if line.split()[0] != "not-installed"]


@pytest.fixture
def installed(debs):
    """Installs the packages on this machine for the test and purges them afterwards,
    whatever happened. Gives (the paths they hold, those of them that existed before)."""
    if os.geteuid() != 0:
        pytest.skip("installing the packages needs root")
    assert not installed_of(debs), "framecaster packages are installed already"
    paths = {pathlib.Path("/" + path) for deb in debs.values() for path in contents(deb)}
    existed = {path for path in paths if path.exists() or path.is_symlink()}
    files = [str(deb) for deb in debs.values()]
    # Their dependencies are on the machine already: nothing else is installed.
    simulated = apt("install", "--no-install-recommends", "--simulate", *files)
    assert sorted(re.findall(r"^Inst (\S+)", simulated, re.MULTILINE)) == sorted(debs), simulated
    apt("install", "--no-install-recommends", *files)
    try:
        yield paths, existed, list(debs)
    finally:
        left = installed_of(debs)
        if left:
            apt("purge", *left)


def stream_into_installed_view(tmp_path, producers):
    """Starts the installed widget from the installed jar under an Xvfb, runs each producer
    command (given the view's channel) into it, and gives the frames the view received."""
    javac = pathlib.Path(os.path.realpath(shutil.which("java"))).with_name("javac")
    classes = tmp_path / "classes"
    run([str(javac), "-cp", "/usr/share/java/framecaster.jar", "-d", str(classes),
         str(HERE / "java" / "InstalledView.java")], env=CLEAN_ENV)
    number = channel()
    view = subprocess.Popen(
        [str(SOURCE / "tests" / "support" / "with_xvfb.sh"), "java",
         "-Dorg.eclipse.swt.internal.SessionManagerDBus.disable=true",
         "-cp", f"/usr/share/java/framecaster.jar:{classes}", "InstalledView", str(number)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=CLEAN_ENV)
    try:
        assert view.stdout.readline() == "listening\n", view.stderr.read()
        for producer in producers:
            run(producer(number), env=CLEAN_ENV, cwd=tmp_path)
        out, err = view.communicate("\n", timeout=60)
    finally:
        view.kill()
        view.wait()
    assert view.returncode == 0, err
    return int(re.fullmatch(r"received (\d+)\n", out).group(1))


def test_installed_packages_work_with_nothing_set_and_leave_nothing_behind(installed,
                                                                           tmp_path):
    # The plugin where GStreamer looks, with the project's licence.
    element = run(["gst-inspect-1.0", "framecastsink"], env=CLEAN_ENV)
    assert re.search(r"^  License\s+MIT/X11$", element, re.MULTILINE), element

    # The SDK through pkg-config and through find_package, and the binding from python3.
    assert run(["pkg-config", "--modversion", "framecaster-producer"], env=CLEAN_ENV) == (
        VERSION + "\n")
    by_pkg_config = tmp_path / "producer"
    run(["cc", str(HERE / "producer.c"), "-o", str(by_pkg_config),
         *run(["pkg-config", "--cflags", "--libs", "framecaster-producer"],
              env=CLEAN_ENV).split()], env=CLEAN_ENV)
    consumer = tmp_path / "consumer"
    run(["cmake", "-S", str(HERE / "consumer"), "-B", str(consumer)], env=CLEAN_ENV)
    run(["cmake", "--build", str(consumer)], env=CLEAN_ENV)
    python = ("import sys, framecaster\n"
              "with framecaster.Producer(int(sys.argv[1]), 8, 4) as producer:\n"
              "    for value in range(3):\n"
              "        producer.frame[:] = value\n"
              "        producer.render()\n")
    frames = stream_into_installed_view(tmp_path, [
        lambda number: [str(by_pkg_config), str(number), "2"],
        lambda number: [str(consumer / "producer_shared"), str(number), "2"],
        lambda number: [str(consumer / "producer_static"), str(number), "2"],
        lambda number: ["/usr/bin/python3", "-c", python, str(number)],
    ])
    assert frames == 2 + 2 + 2 + 3

    # Every place shows the one version.
    versions = {
        "framecast": run(["framecast", "--version"], env=CLEAN_ENV).strip(),
        "fc_version": run(["/usr/bin/python3", "-c",
                           "import ctypes; f = ctypes.CDLL('libframecaster_producer.so.1')"
                           ".fc_version; f.restype = ctypes.c_char_p; print(f().decode())"],
                          env=CLEAN_ENV).strip(),
        "python": run(["/usr/bin/python3", "-c",
                       "import framecaster, importlib.metadata as m; "
                       "print(framecaster.__version__, m.version('framecaster'))"],
                      env=CLEAN_ENV, cwd=tmp_path).strip(),
        "gst-inspect": re.search(r"^  Version\s+(\S+)$", element, re.MULTILINE).group(1),
        "dpkg -s": re.findall(r"^Version: (\S+)$", run(["dpkg", "-s", *PACKAGES]),
                              re.MULTILINE),
    }
    assert versions == {"framecast": f"framecast {VERSION}", "fc_version": VERSION,
                        "python": f"{VERSION} {VERSION}", "gst-inspect": VERSION,
                        "dpkg -s": [VERSION] * len(PACKAGES)}

    # Removal takes everything the packages brought, the byte code of the imports too.
    pycache = pathlib.Path("/usr/lib/python3/dist-packages/framecaster/__pycache__")
    assert pycache.is_dir()
    paths, existed, debs = installed
    apt("remove", *debs)
    left = sorted(str(path) for path in paths - existed if path.exists() or path.is_symlink())
    assert not left, left
    assert not pycache.parent.exists()
