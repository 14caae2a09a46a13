"""`cmake --install` lays out a tree that C and Python producers build and run against."""

import os
import pathlib
import re
import subprocess
import sys
import zlib

import numpy as np

import view_host
from conftest import HERE, run
from view_host import render_crcs

FRAMES = 5


def expected_crcs():
    """The CRC-32 of each frame that producer.c sends."""
    index = np.arange(64 * 32 * 4, dtype=np.int64)
    return [zlib.crc32(((index * 31 + k * 7) % 256).astype(np.uint8)) for k in range(FRAMES)]


def stream(view, prefix, program, env=None):
    """Runs a built producer into a view that loads the installed libFramecaster.so."""
    host = view(library_dir=str(prefix / "lib"))
    result = subprocess.run([str(program), str(host.channel), str(FRAMES)], env=env,
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stderr + host.output()
    assert result.stdout == f"sent {FRAMES}\n"
    events = host.close()
    assert events[0].startswith("start 64 32 4 capacity=8192 direct=true")
    assert render_crcs(events) == expected_crcs()
    assert events[-1] == "stop"


def test_the_tree(prefix):
    for path in ("lib/libFramecaster.so", "lib/libframecaster_producer.a",
                 "include/framecaster_producer.h", "bin/framecast",
                 "share/java/framecaster.jar", "lib/libFramecasterChannel.so",
                 "share/java/framecaster-channel.jar", "share/java/framecaster-swing.jar",
                 "share/java/framecaster-fx.jar", "lib/pkgconfig/framecaster-producer.pc",
                 "lib/cmake/FramecasterProducer/FramecasterProducerConfig.cmake",
                 "lib/cmake/FramecasterProducer/FramecasterProducerConfigVersion.cmake",
                 "lib/python3/dist-packages/framecaster/__init__.py",
                 "share/doc/framecaster/examples/play_video.py",
                 "share/doc/framecaster/api/com/velmora/swt/Framecaster.html"):
        assert (prefix / path).is_file(), path
    lib = prefix / "lib"
    assert os.readlink(lib / "libframecaster_producer.so") == "libframecaster_producer.so.1"
    version = os.environ["FRAMECASTER_VERSION"]
    assert os.readlink(lib / "libframecaster_producer.so.1") == f"libframecaster_producer.so.{version}"
    dynamic = run(["readelf", "-d", str(lib / f"libframecaster_producer.so.{version}")])
    assert "Library soname: [libframecaster_producer.so.1]" in dynamic


def test_the_shared_sdk_exports_the_headers_functions_and_nothing_else(prefix):
    header = (prefix / "include" / "framecaster_producer.h").read_text()
    # The exported functions are those declared FC_API; the static inline helpers are not.
    declared = set(re.findall(r"^FC_API\b.*?\b(fc_\w+)\(", header, re.MULTILINE))
    assert {"fc_open", "fc_render", "fc_close", "fc_thread_error"} <= declared
    shared = prefix / "lib" / "libframecaster_producer.so"
    symbols = run(["nm", "-D", "--defined-only", str(shared)])
    exported = {line.split()[-1] for line in symbols.splitlines()}
    assert exported == declared


def test_the_static_sdk_brings_the_layer(prefix):
    members = run(["ar", "t", str(prefix / "lib" / "libframecaster_producer.a")]).split()
    # The SDK's own object and the layer's, one a concern, and nothing else.
    assert "framecaster_producer.cpp.o" in members
    assert all(m.startswith("posix_") for m in members if m != "framecaster_producer.cpp.o")
    defined = run(["nm", "--defined-only", str(prefix / "lib" / "libframecaster_producer.a")])
    assert re.search(r" T \S*CreateFileMappingA", defined) and " T fc_open\n" in defined


def test_a_c_producer_built_with_pkg_config(prefix, tmp_path, view):
    env = {**os.environ, "PKG_CONFIG_PATH": str(prefix / "lib" / "pkgconfig")}
    flags = run(["pkg-config", "--cflags", "--libs", "framecaster-producer"], env=env).split()
    program = tmp_path / "producer"
    run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", str(HERE / "producer.c"), "-o",
         str(program), *flags])
    stream(view, prefix, program, {**os.environ, "LD_LIBRARY_PATH": str(prefix / "lib")})

    # Static: the archive named, and what --static adds to the shared link.
    cflags = run(["pkg-config", "--cflags", "framecaster-producer"], env=env).split()
    private = run(["pkg-config", "--static", "--libs", "framecaster-producer"], env=env).split()
    private = [flag for flag in private if flag not in flags]
    assert private == ["-lstdc++", "-pthread"]
    static = tmp_path / "producer_static"
    run(["cc", "-std=c99", str(HERE / "producer.c"), "-o", str(static), *cflags,
         str(prefix / "lib" / "libframecaster_producer.a"), *private])
    assert "libframecaster_producer" not in run(["readelf", "-d", str(static)])
    stream(view, prefix, static)


def test_a_c_producer_built_with_cmake(prefix, tmp_path, view):
    build = tmp_path / "build"
    run(["cmake", "-S", str(HERE / "consumer"), "-B", str(build),
         f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror"])
    run(["cmake", "--build", str(build)])
    for variant in ("producer_shared", "producer_static"):
        needed = run(["readelf", "-d", str(build / variant)])
        assert ("libframecaster_producer.so.1" in needed) == (variant == "producer_shared")
        stream(view, prefix, build / variant)


def test_python_from_the_installed_prefix(prefix, tmp_path, view):
    host = view(library_dir=str(prefix / "lib"))
    env = {key: value for key, value in os.environ.items()
           if key not in ("FRAMECASTER_PRODUCER_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(prefix / "lib" / "python3" / "dist-packages")
    code = ("import framecaster, framecaster._library as l\n"
            "with framecaster.Producer(channel=%d, width=4, height=2) as p:\n"
            "    p.frame[:] = 9\n"
            "    p.render()\n"
            "print(l.library()._name)\n" % host.channel)
    result = subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp_path,
                            capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(prefix / "lib" / "libframecaster_producer.so.1")
    assert render_crcs(host.close()) == [zlib.crc32(bytes([9]) * 32)]


def test_framecast_into_a_frame_channel_from_the_installed_jar(prefix, tmp_path):
    java = pathlib.Path(os.environ["FRAMECASTER_JAVA"])
    jar = prefix / "share" / "java" / "framecaster-channel.jar"
    classes = tmp_path / "classes"
    javac = pathlib.Path(os.path.realpath(java)).with_name("javac")
    run([str(javac), "-cp", str(jar), "-d", str(classes),
         str(HERE / "java" / "InstalledChannel.java")])
    number = view_host.channel()
    program = subprocess.Popen(
        [str(java), "-Xcheck:jni", f"-Djava.library.path={prefix / 'lib'}",
         "-cp", f"{jar}:{classes}", "InstalledChannel", str(number)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert program.stdout.readline() == "listening\n", program.stderr.read()
        checksums = tmp_path / "checksums"
        run([str(prefix / "bin" / "framecast"), "--channel", str(number), "--size", "96x64",
             "--fps", "0", "--frames", "12", "--quiet", "--checksums", str(checksums)])
        out, err = program.communicate("\n", timeout=60)
    finally:
        program.kill()
        program.wait()
    assert program.returncode == 0 and "WARNING in native method" not in out + err, err
    sent = checksums.read_text().split()
    assert len(sent) == 12 and out.split() == sent
