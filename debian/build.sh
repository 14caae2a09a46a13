#!/usr/bin/env bash
# Builds the Debian packages from this source tree into OUTPUT_DIR with Debian's own tools
# (dpkg-buildpackage, debhelper): a copy of the tree is built there, so the tree stays
# clean and dpkg-buildpackage's output lands in OUTPUT_DIR, not beside the tree.
#
#   debian/build.sh OUTPUT_DIR
#
# The layer's and the SDK's suites run in the build (debian/rules): DEB_BUILD_OPTIONS=nocheck
# leaves them out.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: debian/build.sh OUTPUT_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
output=$(cd "$1" && pwd)
version=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version)
source_copy=$output/framecaster-$version

rm -rf "$source_copy"
mkdir -p "$source_copy"
# Everything but build trees, caches and what pip leaves behind.
tar -C "$here" --exclude=./.git --exclude='./build*' --exclude=__pycache__ \
    --exclude=./python/build --exclude='./python/*.egg-info' \
    --exclude="./${output#"$here"/}" -cf - . | tar -C "$source_copy" -xf -
rm -f "$output"/*.deb "$output"/*.buildinfo "$output"/*.changes
cd "$source_copy"
DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} parallel=${FRAMECASTER_JOBS:-$(nproc)}" \
  dpkg-buildpackage -b --no-sign
rm -rf "$source_copy"
ls "$output"/*.deb
