#!/usr/bin/env bash
# Runs every benchmark and writes the report from the run's own figures.
#
#   bench/run-bench.sh BUILD_DIR            the full run (a few minutes): writes
#                                           docs/benchmarks.md and docs/benchmarks.png
#   bench/run-bench.sh BUILD_DIR --smoke    a few seconds of each: checks that every
#                                           benchmark runs; writes into BUILD_DIR only
#
# BUILD_DIR is a CMake build of this repository; the bench targets are built first. Raw
# results stay in BUILD_DIR/bench/results-full or results-smoke, merged into run.json there
# (compare two runs with `python3 -m report --compare OLD NEW` from bench/). Exits non-zero
# when a benchmark fails to run or produces no figures.
set -euo pipefail

usage() {
  echo "usage: bench/run-bench.sh BUILD_DIR [--smoke]" >&2
  exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
mode=full
if [ $# -eq 2 ]; then
  [ "$2" = --smoke ] || usage
  mode=smoke
fi

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "$1")

# An X server of the run's own, large enough to hold a 4K window whole (a window partly
# off the screen would be drawn only in part): the run goes on under with_xvfb.sh.
if [ -z "${RUN_BENCH_ON_XVFB:-}" ]; then
  if ! command -v Xvfb >/dev/null; then
    echo "run-bench: Xvfb is missing: install the Debian package xvfb" >&2
    exit 1
  fi
  RUN_BENCH_ON_XVFB=1 exec "$root/tests/support/with_xvfb.sh" --screen 4096x2304x24 "$0" "$@"
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
paths=$build/bench/bench-paths.sh
if ! cmake --build "$build" --target bench_all -j "$(nproc)" >/dev/null || [ ! -f "$paths" ]; then
  echo "run-bench: could not build bench_all in $build" >&2
  exit 1
fi
# shellcheck source=/dev/null
. "$paths"

# The Debian python has matplotlib from python3-matplotlib; another python3 may not.
python=
for candidate in /usr/bin/python3 python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import matplotlib' 2>/dev/null; then
    python=$candidate
    break
  fi
done
plot_option=()
if [ -z "$python" ]; then
  if [ $mode = full ]; then
    echo "run-bench: matplotlib is missing: install the Debian package python3-matplotlib" >&2
    exit 1
  fi
  echo "run-bench: matplotlib is missing (python3-matplotlib): the smoke run draws no plot" >&2
  python=python3
  plot_option=(--no-plot)
fi

results=$build/bench/results-$mode
rm -rf "$results"
mkdir -p "$results"
log=$results/log.txt

if [ $mode = full ]; then
  quick_reps=5     # the cheap latency runs
  heavy_reps=3     # sweep, copies, scale, pinned variants
  handshake_iterations=30000
  memory_min_time=0.1
  floor_seconds=2
  paint_warmup=1
  paint_seconds=5
  profile_frames=40
  step_timeout=600
  gst_hd_frames=300
  gst_uhd_frames=120
  smoke_flag=()
  report_dir=$root/docs
  view_cases=("1920 1080 60" "3840 2160 30")
  format_seconds=3
  format_cases=("1920 1080 60" "3840 2160 30")
  # The Swing and JavaFX views take each format in the first repetition only.
  view_formats=(gray gray16 bgr bgrx)
else
  quick_reps=1
  heavy_reps=1
  handshake_iterations=2000
  memory_min_time=0.001
  floor_seconds=0.3
  paint_warmup=0.5
  paint_seconds=1
  profile_frames=5
  step_timeout=120
  gst_hd_frames=10
  gst_uhd_frames=4
  smoke_flag=(--smoke)
  report_dir=$results
  view_cases=("1920 1080 60")
  format_seconds=1
  format_cases=("1920 1080 60")
  view_formats=(gray)
fi

# The first and the last processor this process may use, for the pinned variants.
read -r cpu_first cpu_last < <("$python" -c \
  'import os; c = sorted(os.sched_getaffinity(0)); print(c[0], c[-1])')

jvm=("$java" -XX:-UseDynamicNumberOfCompilerThreads -XX:-UseDynamicNumberOfGCThreads
  "-Dframecaster.library=$framecaster_library" "-Dbench.jni=$bench_jni"
  "-Dbench.producer=$bench_producer" "-Dbench.producerSleeping=$bench_producer_sleeping"
  -cp "$bench_jar" com.velmora.bench.BenchMain "${smoke_flag[@]}")
paint=("$java" -Dorg.eclipse.swt.internal.SessionManagerDBus.disable=true
  "-Dframecaster.library=$framecaster_library" "-Dframecaster.framecast=$framecast"
  "-Dframecaster.namesDir=$names_dir" "-Dbench.screen=$bench_screen"
  -cp "$swt_jar:$widget_jar:$bench_swt_jar" com.velmora.bench.swt.PaintBench)
swing_view=("$java" "-Dframecaster.channel.library=$channel_library" "-Dframecaster.framecast=$framecast"
  -cp "$channel_jar:$swing_jar:$bench_swing_jar" com.velmora.bench.views.SwingBench)
fx_view=()
if [ -n "${bench_fx_jar:-}" ]; then
  fx_view=("$java" --module-path "$openjfx_dir" --add-modules javafx.controls -Dprism.order=sw
    "-Dframecaster.channel.library=$channel_library" "-Dframecaster.framecast=$framecast"
    -cp "$channel_jar:$fx_jar:$bench_fx_jar" com.velmora.bench.views.FxBench)
fi
profile=("$java" -Dorg.eclipse.swt.internal.SessionManagerDBus.disable=true
  -cp "$swt_jar:$bench_swt_jar" com.velmora.bench.swt.PaintProfile)

# step REP SUFFIX COMMAND...: runs one benchmark program, keeps its BENCH lines for
# repetition REP in repREP.bench (repREP.SUFFIX.bench when its names take .SUFFIX) and the
# rest of its output in the log.
step() {
  local file=$results/rep$1${2:+.$2}.bench out
  shift 2
  echo "run-bench: $*" >>"$log"
  out=$(mktemp)
  if ! timeout "$step_timeout" "$@" >"$out" 2>>"$log"; then
    cat "$out" >>"$log"
    rm -f "$out"
    echo "run-bench: failed: $*  (see $log)" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  cat "$out" >>"$log"
  if ! grep -q '^BENCH ' "$out"; then
    rm -f "$out"
    echo "run-bench: no figures from: $*" >&2
    exit 1
  fi
  grep '^BENCH ' "$out" >>"$file"
  rm -f "$out"
}

snapshot() {
  {
    echo "loadavg $(cat /proc/loadavg)"
    grep '^cpu ' /proc/stat
  } >"$results/$1.txt"
}

started=$(date +%s)
snapshot start
for rep in $(seq 1 $quick_reps); do
  echo "run-bench: repetition $rep of $quick_reps" >&2
  step "$rep" "" "$bench_handshake" raw 1000 $handshake_iterations
  step "$rep" "" "$bench_handshake" layer 1000 $handshake_iterations
  # The fair floor: the two ends on two processors, as the library's threads run.
  if [ "$cpu_first" != "$cpu_last" ]; then
    step "$rep" "" "$bench_handshake" raw 1000 $handshake_iterations "$cpu_first,$cpu_last"
    step "$rep" "" "$bench_handshake" layer 1000 $handshake_iterations "$cpu_first,$cpu_last"
  fi
  # The SDK that watches for acknowledgements and the one that sleeps at once, in turns
  # so that neither always goes first.
  if [ $((rep % 2)) = 1 ]; then
    step "$rep" "" "${jvm[@]}" env jni library library_sleeping breakdown breakdown_sleeping
  else
    step "$rep" "" "${jvm[@]}" env jni library_sleeping library breakdown_sleeping breakdown
  fi
  [ "$rep" -le $heavy_reps ] || continue
  # The display floor at every window size the widget is shown in, then the widget: frame
  # size and rate, window size, and the grid of widgets (one framecast each).
  for size in "1920 1080" "3840 2160" "960 540" "1280 720" "640 360"; do
    # shellcheck disable=SC2086
    step "$rep" "" "$bench_display_floor" $size $floor_seconds display.floor
  done
  # Its latency, frame by frame at the rate of the streams whose latency has a goal.
  step "$rep" "" "$bench_display_floor" 1920 1080 $floor_seconds display.floor.latency 60
  step "$rep" "" "$bench_display_floor" 3840 2160 $floor_seconds display.floor.latency 30
  for case in "1920 1080 60 1920 1080 1 1" "1920 1080 60 960 540 1 1" "1920 1080 60 3840 2160 1 1" \
    "1920 1080 60 1280 720 1 1" "3840 2160 30 3840 2160 1 1" "3840 2160 30 1920 1080 1 1" \
    "3840 2160 30 1280 720 1 1" "3840 2160 60 3840 2160 1 1" "1920 1080 30 960 540 2 2" \
    "1280 720 30 640 360 3 3"; do
    # shellcheck disable=SC2086
    step "$rep" "" "${paint[@]}" $case $paint_warmup $paint_seconds paint.widget
  done
  # The Swing and JavaFX views at 1:1, each beside its floor, in turns so that neither
  # always goes first.
  kinds=(floor view)
  [ $((rep % 2)) = 1 ] || kinds=(view floor)
  for case in "${view_cases[@]}"; do
    for kind in "${kinds[@]}"; do
      # shellcheck disable=SC2086
      step "$rep" "" "${swing_view[@]}" $case $paint_warmup $paint_seconds paint.swing "$kind"
      if [ ${#fx_view[@]} -gt 0 ]; then
        # shellcheck disable=SC2086
        step "$rep" "" "${fx_view[@]}" $case $paint_warmup $paint_seconds paint.fx "$kind"
      fi
    done
  done
  # Each pixel format into the widget at 1:1, in turns so that none always goes first.
  formats=(gray gray16 bgr bgrx)
  [ $((rep % 2)) = 1 ] || formats=(bgrx bgr gray16 gray)
  for case in "${format_cases[@]}"; do
    read -r width height fps <<<"$case"
    for format in "${formats[@]}"; do
      step "$rep" "" "${paint[@]}" "$width" "$height" "$fps" "$width" "$height" 1 1 $paint_warmup \
        $format_seconds paint.format "$format"
      if [ "$rep" != 1 ] || [[ " ${view_formats[*]} " != *" $format "* ]]; then
        continue
      fi
      step "$rep" "" "${swing_view[@]}" "$width" "$height" "$fps" $paint_warmup $format_seconds \
        paint.swing.format view "$format"
      if [ ${#fx_view[@]} -gt 0 ]; then
        step "$rep" "" "${fx_view[@]}" "$width" "$height" "$fps" $paint_warmup $format_seconds \
          paint.fx.format view "$format"
      fi
    done
  done
  step "$rep" "" "${profile[@]}" 1920 1080 1280 720 $profile_frames paint.profile
  step "$rep" "" "${profile[@]}" 3840 2160 1920 1080 $profile_frames paint.profile
  # Every processor busy in another process: once, as it slows everyone else on the machine.
  if [ "$rep" = 1 ]; then
    step "$rep" "" "${paint[@]}" 1920 1080 60 1920 1080 1 1 $paint_warmup $paint_seconds paint.loaded load
  fi
  step "$rep" "" "$bench_handshake" raw 1000 $handshake_iterations "$cpu_last,$cpu_last"
  step "$rep" "" "$bench_handshake" layer 1000 $handshake_iterations "$cpu_last,$cpu_last"
  # The JVM and the producer it starts, all on one processor.
  step "$rep" same_cpu taskset -c "$cpu_last" "${jvm[@]}" jni library
  step "$rep" "" "${jvm[@]}" sweep
  step "$rep" "" "${jvm[@]}" formats
  "$bench_memory" --benchmark_min_time=$memory_min_time --benchmark_format=json \
    --benchmark_out="$results/memory-rep$rep.json" >>"$log" 2>&1 || {
    echo "run-bench: bench_memory failed (see $log)" >&2
    exit 1
  }
  step "$rep" "" "${jvm[@]}" scale
  # framecastsink with its pool and copying, and fakesink, appsink and shmsink in its
  # place, in turns.
  if [ -n "${bench_gst_sink:-}" ]; then
    gst_runs=("fakesink fakesink" "copying framecastsink-copy" "pooled framecastsink"
              "appsink appsink" "shmsink shmsink")
    [ $((rep % 2)) = 1 ] || gst_runs=("${gst_runs[4]}" "${gst_runs[3]}" "${gst_runs[2]}"
                                      "${gst_runs[1]}" "${gst_runs[0]}")
    for run in "${gst_runs[@]}"; do
      read -r label sink <<<"$run"
      step "$rep" "" env GST_PLUGIN_PATH="$gst_plugin_dir" GST_REGISTRY="$results/gst.registry" \
        "$bench_gst_sink" "$label" "$sink" 1920 1080 "$gst_hd_frames"
      step "$rep" "" env GST_PLUGIN_PATH="$gst_plugin_dir" GST_REGISTRY="$results/gst.registry" \
        "$bench_gst_sink" "$label" "$sink" 3840 2160 "$gst_uhd_frames"
    done
  fi
done
step 1 "" "${jvm[@]}" idle
snapshot end
echo "seconds $(($(date +%s) - started))" >"$results/duration.txt"

report() {
  PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=$here${PYTHONPATH:+:$PYTHONPATH} "$python" -m report "$@"
}
report merge "$results" --out "$results/run.json" --mode $mode \
  --commit "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
  --build-type "${build_type:-unknown}"
report render "$results/run.json" "${plot_option[@]}" \
  --markdown "$report_dir/benchmarks.md" --plot "$report_dir/benchmarks.png"
echo "run-bench: wrote $report_dir/benchmarks.md and $report_dir/benchmarks.png" >&2
