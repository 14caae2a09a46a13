"""The package's own build backend (PEP 517 and PEP 660), from the standard library alone.

``pip install ./python`` then needs neither setuptools nor wheel, nor the network, with
any Python that has pip: a setuptools older than 70.1 without the wheel package fails
with "invalid command 'bdist_wheel'". The wheel also records the source tree it was built
from, so that the installed binding finds that tree's build of the SDK.
"""

import base64
import hashlib
import io
import pathlib
import re
import tarfile
import zipfile

HERE = pathlib.Path(__file__).resolve().parents[1]
PACKAGE = HERE / "framecaster"
NAME = "framecaster"
VERSION = re.search(r'__version__ = "([^"]+)"',
                    (PACKAGE / "_version.py").read_text(encoding="utf-8")).group(1)
DIST_INFO = f"{NAME}-{VERSION}.dist-info"
TAG = "py3-none-any"
# Where the installed package looks for the SDK of the tree it came from.
SOURCE_TREE_FILE = "_source_tree.txt"

METADATA = f"""Metadata-Version: 2.1
Name: {NAME}
Version: {VERSION}
Summary: Stream numpy frames into a Java Framecaster view through shared memory
License: MIT
Classifier: License :: OSI Approved :: MIT License
Classifier: Operating System :: POSIX :: Linux
Classifier: Programming Language :: Python :: 3
Classifier: Topic :: Multimedia :: Video
Classifier: Typing :: Typed
Requires-Python: >=3.9
Requires-Dist: numpy
"""

WHEEL = f"""Wheel-Version: 1.0
Generator: framecaster_build
Root-Is-Purelib: true
Tag: {TAG}
"""


def _package_files():
    return sorted(path for path in PACKAGE.iterdir()
                  if path.is_file() and path.suffix in (".py", ".pyi", ".typed"))


def _write_wheel(directory, contents):
    """Writes the wheel of (name in the archive, bytes) pairs and its RECORD."""
    filename = f"{NAME}-{VERSION}-{TAG}.whl"
    contents = contents + [
        (f"{DIST_INFO}/METADATA", METADATA.encode()),
        (f"{DIST_INFO}/WHEEL", WHEEL.encode()),
        (f"{DIST_INFO}/top_level.txt", f"{NAME}\n".encode()),
        (f"{DIST_INFO}/licenses/LICENSE", (HERE / "LICENSE").read_bytes()),
    ]
    record = []
    with zipfile.ZipFile(pathlib.Path(directory) / filename, "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for name, data in contents:
            wheel.writestr(name, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            record.append(f"{name},sha256={digest.decode()},{len(data)}")
        record.append(f"{DIST_INFO}/RECORD,,")
        wheel.writestr(f"{DIST_INFO}/RECORD", "\n".join(record) + "\n")
    return filename


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    contents = [(f"{NAME}/{path.name}", path.read_bytes()) for path in _package_files()]
    # Only a source tree has a build to find; an unpacked sdist is gone after the install.
    if (HERE.parent / "producer" / "framecaster_producer.h").is_file():
        contents.append((f"{NAME}/{SOURCE_TREE_FILE}", f"{HERE.parent}\n".encode()))
    return _write_wheel(wheel_directory, contents)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file: the package is imported from the tree itself, which finds its build.
    return _write_wheel(wheel_directory, [(f"{NAME}.pth", f"{HERE}\n".encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{VERSION}"
    filename = f"{base}.tar.gz"
    with tarfile.open(pathlib.Path(sdist_directory) / filename, "w:gz") as sdist:
        for path in [HERE / "pyproject.toml", HERE / "LICENSE", *_package_files(),
                     pathlib.Path(__file__).resolve()]:
            sdist.add(path, f"{base}/{path.relative_to(HERE)}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = METADATA.encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return filename
