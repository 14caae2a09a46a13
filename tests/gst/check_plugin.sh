#!/usr/bin/env bash
# Checks the built plugin as a user meets it: it exports only GStreamer's two plugin entry
# points, needs none of our libraries beside it, and, installed by cmake --install into
# lib/gstreamer-1.0/, gst-inspect-1.0 describes framecastsink with its properties and lists
# framecastsrc and the device provider beside it, and the existence check that
# docs/gstreamer.md gives says yes for framecastsink and no for an element that is not there.
#
#   check_plugin.sh BUILD_DIR PLUGIN_FILE
set -euo pipefail
build=$1
plugin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expected=$'gst_plugin_framecast_get_desc\ngst_plugin_framecast_register'
actual=$(nm -D --defined-only "$plugin" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  printf 'exports of %s:\n%s\nexpected:\n%s\n' "$plugin" "$actual" "$expected" >&2
  exit 1
fi
if readelf -d "$plugin" | grep NEEDED | grep -i -E 'framecast|win32'; then
  echo "check_plugin: $plugin needs a library of ours beside it" >&2
  exit 1
fi

cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed=$(find "$work/prefix" -path '*/lib*/gstreamer-1.0/libgstframecast.so')
if [ -z "$installed" ]; then
  echo "check_plugin: cmake --install put no libgstframecast.so into lib/gstreamer-1.0/" >&2
  exit 1
fi

inspect=$(GST_PLUGIN_PATH=$(dirname "$installed") GST_REGISTRY=$work/registry.bin \
  gst-inspect-1.0 framecastsink 2>&1) || {
  printf 'gst-inspect-1.0 framecastsink failed:\n%s\n' "$inspect" >&2
  exit 1
}
for want in "Filename                 $installed" "channel  " "timeout  " \
            "force-copy  " \
            "Unsigned Integer. Range: 0 - 2147483647 Default: 2000" "format: { (string)GRAY8, (string)GRAY16_LE, (string)BGR, (string)BGRA, (string)BGRx }"; do
  if ! grep -q -F -- "$want" <<<"$inspect"; then
    printf 'gst-inspect-1.0 framecastsink does not show "%s":\n%s\n' "$want" "$inspect" >&2
    exit 1
  fi
done
features=$(GST_PLUGIN_PATH=$(dirname "$installed") GST_REGISTRY=$work/registry.bin \
  gst-inspect-1.0 framecast 2>&1)
for want in "framecastsink: " "framecastsrc: " "framecastdeviceprovider: "; do
  if ! grep -q -F -- "$want" <<<"$features"; then
    printf 'gst-inspect-1.0 framecast does not list "%s":\n%s\n' "$want" "$features" >&2
    exit 1
  fi
done
# The docs' command, as a user copies it from the page.
docs=$(dirname "$0")/../../docs/gstreamer.md
exists=$(grep -m1 -E '^gst-inspect-1\.0 --exists' "$docs") || {
  echo "check_plugin: $docs gives no gst-inspect-1.0 --exists command" >&2
  exit 1
}
run_exists() {
  GST_PLUGIN_PATH=$(dirname "$installed") GST_REGISTRY=$work/registry.bin bash -c "$1"
}
status=0
run_exists "$exists" || status=$?
if [ "$status" != 0 ]; then
  echo "check_plugin: \`$exists\` exits $status with the plugin installed" >&2
  exit 1
fi
if run_exists "${exists/framecastsink/framecastnosuchsink}"; then
  echo "check_plugin: \`$exists\` says yes for an element that does not exist" >&2
  exit 1
fi
echo "check_plugin: two exports, nothing of ours needed, installed to $(dirname "${installed#"$work/prefix/"}"), described and found by \`$exists\`"
