#!/bin/sh
# Builds the Windows tree of one architecture into BUILD_DIR/windows-ARCH and makes its zip,
# BUILD_DIR/windows-ARCH/package/framecaster-VERSION-windows-ARCH.zip, whose java/ holds JAR
# (framecaster.jar of a Linux build) and the framecaster-channel.jar, framecaster-swing.jar and
# framecaster-fx.jar beside it. Prints the
# zip's path, and all else on standard error.
#
#   cmake/build-windows.sh BUILD_DIR x86|x64 JAR
#
# Needs g++-mingw-w64-i686 (x86) or g++-mingw-w64-x86-64 (x64). CMAKE and CPACK name the
# cmake and cpack to use (default: those on the PATH).
set -eu

if [ $# -ne 3 ]; then
    echo "usage: $0 BUILD_DIR x86|x64 JAR" >&2
    exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
case $2 in
    x86) toolchain=mingw-i686.cmake ;;
    x64) toolchain=mingw-x86_64.cmake ;;
    *) echo "$0: the architecture is x86 or x64, not $2" >&2; exit 2 ;;
esac
windows_dir=$1/windows-$2
cmake=${CMAKE:-cmake}
cpack=${CPACK:-cpack}

{
    "$cmake" -S "$source_dir" -B "$windows_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$toolchain" -DFRAMECASTER_JAR="$3"
    "$cmake" --build "$windows_dir" -j "$(nproc)"
    rm -f "$windows_dir"/package/*.zip
    (cd "$windows_dir" && "$cpack" -G ZIP)
} >&2
ls "$windows_dir"/package/*.zip
