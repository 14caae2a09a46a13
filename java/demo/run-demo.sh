#!/usr/bin/env bash
# Runs the demo: a window with the Framecaster widget, fed framecast's moving pattern; with
# --view swing or --view fx, the Swing panel or the JavaFX node instead (--view swt is the
# widget).
#
#   java/demo/run-demo.sh BUILD_DIR [--view swt|swing|fx] [DEMO_ARGS...]
#
# Without a display (DISPLAY unset) it starts an Xvfb of its own. There the plain demo
# streams 4 seconds of framecast's pattern (a --gst pipeline plays to its end), saves the window to docs/demo.png (the same
# picture every time: the stream always ends on the same frame) and prints the frames
# shown, the frame rate and framecast's acknowledgement latency; a listening demo
# (--no-producer) runs until its producer stops the stream, or for --seconds S. With a
# display the demo runs until the window is closed. DEMO_ARGS go to the demo (--seconds S,
# --screenshot FILE, --no-producer, --until-stop, --channel N, --gst PIPELINE to show a
# GStreamer source through framecastsink); a screenshot is saved only where --screenshot
# says, but for the plain demo's docs/demo.png.
#
# Packages: openjdk-17-jdk-headless libswt-gtk-4-java libswt-gtk-4-jni
# libswt-cairo-gtk-4-jni, openjfx for --view fx, and xvfb when there is no display.
#
# Any producer can feed the window. To show a video, let the demo only listen and, in a
# second terminal, start framecast on its channel at the video's frame rate:
#   java/demo/run-demo.sh BUILD_DIR --no-producer --channel 4242
#   ffmpeg -loglevel error -i video.mp4 -f rawvideo -pix_fmt bgra -s 640x480 - \
#     | BUILD_DIR/producer/framecast --channel 4242 --size 640x480 --fps 25 --input -
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [DEMO_ARGS...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
repo=$(cd "$(dirname "$0")/../.." && pwd)
java=${JAVA_HOME:+$JAVA_HOME/bin/}java

# --view is this script's: the rest goes to the demo.
view=swt
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --view ]; then
    [ $# -ge 2 ] || { echo "run-demo: --view wants swt, swing or fx" >&2; exit 2; }
    view=$2
    shift 2
  else
    args+=("$1")
    shift
  fi
done
case $view in
  swt|swing|fx) ;;
  *) echo "run-demo: --view is swt, swing or fx, not $view" >&2; exit 2 ;;
esac

swt_jar=
for candidate in /usr/share/java/swt4.jar /usr/lib/java/swt4.jar; do
  [ -f "$candidate" ] && swt_jar=$candidate && break
done
if [ -z "$swt_jar" ]; then
  echo "run-demo: swt4.jar not found; install libswt-gtk-4-java libswt-gtk-4-jni libswt-cairo-gtk-4-jni" >&2
  exit 1
fi
case $view in
  swt) needed=("$build/java/framecaster.jar" "$build/java/framecaster-demo.jar" "$build/src/libFramecaster.so") ;;
  *) needed=("$build/java/framecaster-$view.jar" "$build/java/framecaster-channel.jar"
             "$build/java/framecaster-view-demo.jar" "$build/src/libFramecasterChannel.so") ;;
esac
openjfx=/usr/share/openjfx/lib
if [ "$view" = fx ] && [ ! -f "$openjfx/javafx.controls.jar" ]; then
  echo "run-demo: JavaFX not found in $openjfx; install openjfx" >&2
  exit 1
fi
for file in "${needed[@]}" "$build/producer/framecast" "$build/src/framecaster-names-dir"; do
  if [ ! -e "$file" ]; then
    echo "run-demo: $file is missing; build first" >&2
    exit 1
  fi
done

has_arg() {
  local a
  for a in "${args[@]}"; do [ "$a" = "$1" ] && return 0; done
  return 1
}

# A channel whose objects do not exist yet, starting from one derived from this shell's id.
if ! has_arg --channel; then
  channel=$((7000000 + $$ % 1000000))
  # Where the layer keeps this user's names, by its own rule.
  objects=$("$build/src/framecaster-names-dir")
  while [ -e "$objects/swt_event_data_$channel" ]; do
    channel=$((channel + 1))
  done
  args+=(--channel "$channel")
fi

# Without a display the demo runs under an Xvfb of its own.
xvfb=()
if has_arg --help || has_arg -h; then
  exec "$java" -cp "$swt_jar:$build/java/framecaster.jar:$build/java/framecaster-demo.jar" \
    com.velmora.swt.demo.FramecasterDemo --help
fi
if [ -z "${DISPLAY:-}" ]; then
  if ! command -v Xvfb >/dev/null; then
    echo "run-demo: no DISPLAY and no Xvfb; install xvfb" >&2
    exit 1
  fi
  xvfb=("$repo/tests/support/with_xvfb.sh")
  # Nobody can close this window: the demo must end by itself.
  if has_arg --no-producer; then
    has_arg --seconds || has_arg --until-stop || args+=(--until-stop)
  elif has_arg --gst; then
    # A pipeline plays to its end, as with a display: a file is shown whole.
    :
  elif ! has_arg --seconds; then
    args+=(--seconds 4)
    # docs/demo.png is the SWT widget's picture.
    [ "$view" != swt ] || has_arg --screenshot || has_arg --gst || args+=(--screenshot "$repo/docs/demo.png")
  fi
fi

if [ "$view" = swing ]; then
  exec "${xvfb[@]}" "$java" \
    -Dframecaster.channel.library="$build/src/libFramecasterChannel.so" \
    -Dframecaster.framecast="$build/producer/framecast" \
    -cp "$build/java/framecaster-channel.jar:$build/java/framecaster-swing.jar:$build/java/framecaster-view-demo.jar" \
    com.velmora.framecaster.demo.ViewDemo --view swing "${args[@]}"
fi
# Without an X server of the machine's own, the software pipeline: Xvfb has no GL.
prism=()
[ -z "${xvfb[*]}" ] || prism=(-Dprism.order=sw)
if [ "$view" = fx ]; then
  NO_AT_BRIDGE=1 exec "${xvfb[@]}" "$java" --module-path "$openjfx" --add-modules javafx.controls "${prism[@]}" \
    -Dframecaster.channel.library="$build/src/libFramecasterChannel.so" \
    -Dframecaster.framecast="$build/producer/framecast" \
    -cp "$build/java/framecaster-channel.jar:$build/java/framecaster-fx.jar:$build/java/framecaster-view-demo.jar" \
    com.velmora.framecaster.demo.ViewDemo --view fx "${args[@]}"
fi

# Without a desktop session there is no accessibility bus or session manager to look for:
# GTK and SWT would each print a warning about it.
NO_AT_BRIDGE=1 exec "${xvfb[@]}" "$java" \
  -Dorg.eclipse.swt.internal.SessionManagerDBus.disable=true \
  -Dframecaster.library="$build/src/libFramecaster.so" \
  -Dframecaster.framecast="$build/producer/framecast" \
  -Dframecaster.gstPlugins="$build/gst/framecast" \
  -cp "$swt_jar:$build/java/framecaster.jar:$build/java/framecaster-demo.jar" \
  com.velmora.swt.demo.FramecasterDemo "${args[@]}"
