"""The project's one version, from CMake, wherever a user reads one; and the plugin's
licence and source file names."""

import os
import pathlib
import re
import sys
import zipfile

from conftest import HERE, run

VERSION = os.environ["FRAMECASTER_VERSION"]
SOURCE = HERE.parents[1]

VERSION_PROGRAM = r"""
#include <stdio.h>
#include <framecaster_producer.h>
int main(void) {
    printf("%d.%d.%d %s\n", FC_VERSION_MAJOR, FC_VERSION_MINOR, FC_VERSION_PATCH, fc_version());
    return 0;
}
"""


def test_the_commands_the_library_and_the_header(prefix, tmp_path):
    assert run([os.environ["FRAMECASTER_FRAMECAST"], "--version"]) == f"framecast {VERSION}\n"
    env = {**os.environ, "PKG_CONFIG_PATH": str(prefix / "lib" / "pkgconfig")}
    assert run(["pkg-config", "--modversion", "framecaster-producer"], env=env) == VERSION + "\n"
    program = tmp_path / "version.c"
    program.write_text(VERSION_PROGRAM)
    flags = run(["pkg-config", "--cflags", "--libs", "framecaster-producer"], env=env).split()
    run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", str(program), "-o",
         str(tmp_path / "version"), *flags])
    printed = run([str(tmp_path / "version")],
                  env={**os.environ, "LD_LIBRARY_PATH": str(prefix / "lib")})
    assert printed == f"{VERSION} {VERSION}\n"
    config = (prefix / "lib/cmake/FramecasterProducer/FramecasterProducerConfigVersion.cmake")
    assert f'set(PACKAGE_VERSION "{VERSION}")' in config.read_text()


def test_python_java_and_debian(prefix):
    code = "import framecaster; print(framecaster.__version__)"
    for path in (SOURCE / "python", prefix / "lib" / "python3" / "dist-packages"):
        env = {**os.environ, "PYTHONPATH": str(path)}
        assert run([sys.executable, "-c", code], env=env, cwd=path) == VERSION + "\n"
    for variable, name in (("FRAMECASTER_JAR", "framecaster"),
                           ("FRAMECASTER_CHANNEL_JAR", "framecaster-channel"),
                           ("FRAMECASTER_SWING_JAR", "framecaster-swing"),
                           ("FRAMECASTER_FX_JAR", "framecaster-fx")):
        with zipfile.ZipFile(os.environ[variable]) as jar:
            manifest = jar.read("META-INF/MANIFEST.MF").decode()
        assert f"Implementation-Version: {VERSION}" in manifest.splitlines()
        assert pathlib.Path(os.environ[variable]).name == f"{name}-{VERSION}.jar"
    changelog = run(["dpkg-parsechangelog", "-l", str(SOURCE / "debian" / "changelog"),
                     "-S", "Version"])
    assert changelog == VERSION + "\n"


def test_the_gstreamer_plugin():
    plugin = pathlib.Path(os.environ["FRAMECASTER_GST_PLUGIN"])
    env = {**os.environ, "GST_PLUGIN_PATH": str(plugin.parent),
           "GST_REGISTRY": str(plugin.parent / "registry-versions.bin")}
    details = run(["gst-inspect-1.0", str(plugin)], env=env)
    assert re.search(rf"^  Version\s+{re.escape(VERSION)}$", details, re.MULTILINE), details
    assert re.search(r"^  License\s+MIT/X11$", details, re.MULTILINE), details
    # Its debug text names the element's source from the tree's top, not this machine's path.
    strings = run(["readelf", "-p", ".rodata", str(plugin)], errors="replace")
    assert " gst/framecast/gstframecastsink.c\n" in strings
    assert str(SOURCE) not in strings

