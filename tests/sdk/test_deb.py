"""The Debian package holds the installed tree under /usr and names its dependencies."""

import os
import subprocess

from conftest import run


def test_the_package(tmp_path):
    build = os.environ["FRAMECASTER_BUILD_DIR"]
    run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
         "-B", str(tmp_path)], cwd=build)
    packages = list(tmp_path.glob("*.deb"))
    assert len(packages) == 1, list(tmp_path.iterdir())
    deb = str(packages[0])

    listing = run(["dpkg-deb", "-c", deb])
    entries = {line.split()[5]: line for line in listing.splitlines()}
    for path in ("./usr/lib/libFramecaster.so",
                 "./usr/lib/libframecaster_producer.so.1.0.0",
                 "./usr/lib/libframecaster_producer.a",
                 "./usr/include/framecaster_producer.h",
                 "./usr/bin/framecast",
                 "./usr/share/java/framecaster.jar",
                 "./usr/lib/pkgconfig/framecaster-producer.pc",
                 "./usr/lib/cmake/FramecasterProducer/FramecasterProducerConfig.cmake",
                 "./usr/lib/cmake/FramecasterProducer/FramecasterProducerTargets.cmake",
                 "./usr/lib/python3/dist-packages/framecaster/__init__.py",
                 "./usr/lib/python3/dist-packages/framecaster/__main__.py",
                 "./usr/share/doc/framecaster/examples/play_video.py"):
        assert path in entries, f"{path} missing from\n{listing}"
        assert entries[path].startswith("-rw") or path.endswith("framecast"), entries[path]
    assert entries["./usr/bin/framecast"].startswith("-rwxr-xr-x")
    for link, target in (("./usr/lib/libframecaster_producer.so", "libframecaster_producer.so.1"),
                         ("./usr/lib/libframecaster_producer.so.1",
                          "libframecaster_producer.so.1.0.0")):
        assert entries[link].startswith("l") and entries[link].endswith(f" -> {target}")
    assert all(path == "./" or path.startswith("./usr/") for path in entries), listing
    assert not any("__pycache__" in path for path in entries)

    fields = run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture", "Depends"])
    assert "Package: framecaster\nVersion: 1.0.0\n" in fields
    for dependency in ("libc6", "libstdc++6", "python3-numpy"):
        assert dependency in fields, fields

    # The .pc file finds the tree where the package puts it.
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", deb, str(root)], check=True)
    env = {**os.environ, "PKG_CONFIG_PATH": str(root / "usr/lib/pkgconfig")}
    flags = run(["pkg-config", "--cflags", "--libs", "framecaster-producer"], env=env).split()
    assert os.path.realpath(flags[0][2:]) == str(root / "usr/include")
