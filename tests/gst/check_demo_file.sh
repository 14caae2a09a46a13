#!/usr/bin/env bash
# The demo plays an ordinary H.264 MP4 through, without a display, as docs/gstreamer.md runs
# it: five blue seconds and one red one, so that a demo that stops early shows blue.
#
#   tests/gst/check_demo_file.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR
#
# Needs ffmpeg (with libx264) and gstreamer1.0-libav (avdec_h264).
set -u
src=$1
build=$2
scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
video=$scratch/video.mp4
shot=$scratch/shot.png
out=$scratch/demo.out

fail() {
  echo "FAIL: $1" >&2
  cat "$out" "$scratch/demo.err" >&2 2>/dev/null
  exit 1
}

ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=blue:s=160x120:r=25:d=5 \
  -f lavfi -i color=red:s=160x120:r=25:d=1 -filter_complex "[0][1]concat=n=2:v=1" \
  -c:v libx264 -pix_fmt yuv420p "$video" || fail "ffmpeg could not make $video"

env -u DISPLAY timeout 120 "$src/java/demo/run-demo.sh" "$build" \
  --gst "filesrc location=\"$video\" ! decodebin" --screenshot "$shot" >"$out" 2>"$scratch/demo.err" ||
  fail "exit code $?"
grep -qx "gst-launch-1.0: exit code 0" "$out" || fail "gst-launch-1.0 did not end cleanly"
grep -q "before its end" "$out" && fail "the demo stopped the pipeline early"
# The window's centre as the demo ended: red, the file's last second.
pixel=$(ffmpeg -hide_banner -loglevel error -i "$shot" -vf "crop=1:1:iw/2:ih/2" -f rawvideo \
  -pix_fmt rgb24 - | od -An -tu1 | tr -s ' ')
read -r red green blue <<<"$pixel"
[ "${red:-0}" -gt 200 ] && [ "${green:-255}" -lt 50 ] && [ "${blue:-255}" -lt 50 ] ||
  fail "the last frame shown is $pixel (R G B), not the file's red end"
echo "PASS: played $(grep -o 'frames received [0-9]*' "$out")"
