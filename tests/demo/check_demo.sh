#!/usr/bin/env bash
# Runs java/demo/run-demo.sh as a newcomer would and checks what it prints and writes:
#   plain        without a display, streams, screenshots where --screenshot says, exits 0
#   listening    --no-producer: a framecast started beside it streams, the demo ends when
#                it stops and honours --screenshot without --seconds; docs/demo.png untouched
#   rate         the frame rate printed covers the time frames came, not the demo's run
#   bad-display  a DISPLAY with no X server behind it: one line naming it, exit 1
#   help         --help prints the usage and the options on stdout, exit 0, nothing else
#   in-use       a second demo on a channel with a view gets the library's text and what
#                its code means, exit 1
# plain:VIEW and listening:VIEW run the same with --view VIEW (swing, fx).
#
#   tests/demo/check_demo.sh MODE[:VIEW] SOURCE_DIR BUILD_DIR SCRATCH_DIR
set -u

if [ $# -ne 4 ]; then
  echo "usage: $0 plain|listening|rate|bad-display|help|in-use SOURCE_DIR BUILD_DIR SCRATCH_DIR" >&2
  exit 2
fi
mode=${1%%:*}
view=()
case $1 in *:*) view=(--view "${1#*:}") ;; esac
src=$2
build=$3
scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch"
demo=$src/java/demo/run-demo.sh
framecast=$build/producer/framecast
out=$scratch/demo.out
err=$scratch/demo.err
unset DISPLAY

fail() {
  echo "FAIL: $1" >&2
  echo "--- demo stdout" >&2
  cat "$out" >&2
  echo "--- demo stderr" >&2
  cat "$err" >&2
  exit 1
}

expect_line() {  # extended regex, file
  grep -qE -- "$1" "$2" || fail "no line matching \"$1\""
}

# A channel no other test uses, from this shell's id.
channel=$((3000000 + $$ % 1000000))

# Starts a listening demo in the background, waits until it listens.
start_listening() {
  "$demo" "$build" "${view[@]}" --no-producer --channel "$channel" "$@" >"$out" 2>"$err" &
  demo_pid=$!
  for _ in $(seq 600); do
    grep -q "listening on channel $channel" "$out" && return
    kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before it listened"
    sleep 0.05
  done
  fail "the demo did not listen within 30 s"
}

# Waits for the demo to end by itself; gives its exit code.
wait_demo() {
  for _ in $(seq 600); do
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$demo_pid" 2>/dev/null; then
    kill "$demo_pid"
    wait "$demo_pid"
    fail "the demo did not end within 30 s of the stream"
  fi
  wait "$demo_pid"
}

case $mode in
  plain)
    "$demo" "$build" "${view[@]}" --seconds 1 --screenshot "$scratch/plain.png" >"$out" 2>"$err" ||
      fail "exit code $?"
    expect_line "^FramecasterDemo: listening on channel -?[0-9]+$" "$out"
    expect_line "^FramecasterDemo: screenshot $scratch/plain.png$" "$out"
    expect_line "^frames shown [0-9]+, [0-9.]+ fps \(frames received 30\)$" "$out"
    expect_line "^framecast: frames 30, .* \(exit code 0\)$" "$out"
    expect_line "^checksum matches 30 of 30 frames sent$" "$out"
    [ -s "$scratch/plain.png" ] || fail "no $scratch/plain.png"
    ;;
  listening)
    before=$(stat -c %Y.%s "$src/docs/demo.png")
    start_listening --screenshot "$scratch/listening.png"
    "$framecast" --channel "$channel" --size 320x200 --frames 10 --fps 0 --quiet >"$scratch/framecast.out" 2>&1 ||
      fail "framecast failed: $(cat "$scratch/framecast.out")"
    wait_demo || fail "exit code $?"
    expect_line "^frames shown [0-9]+, [0-9.]+ fps \(frames received 10\)$" "$out"
    [ "$(grep -c screenshot "$out")" -eq 1 ] || fail "not one screenshot line"
    expect_line "^FramecasterDemo: screenshot $scratch/listening.png$" "$out"
    [ -s "$scratch/listening.png" ] || fail "no $scratch/listening.png"
    [ "$(stat -c %Y.%s "$src/docs/demo.png")" = "$before" ] || fail "docs/demo.png was rewritten"
    grep -q "closed by the view" "$scratch/framecast.out" && fail "the view closed under framecast"
    ;;
  rate)
    # One second of frames at 30 fps in a demo that runs for six.
    start_listening --seconds 6
    "$framecast" --channel "$channel" --size 320x200 --frames 30 --fps 30 --quiet >"$scratch/framecast.out" 2>&1 ||
      fail "framecast failed: $(cat "$scratch/framecast.out")"
    wait_demo || fail "exit code $?"
    line=$(grep -E "^frames shown [0-9]+, [0-9.]+ fps" "$out") || fail "no frames shown line"
    shown=$(echo "$line" | sed -E 's/^frames shown ([0-9]+),.*/\1/')
    rate=$(echo "$line" | sed -E 's/^frames shown [0-9]+, ([0-9.]+) fps.*/\1/')
    # Over the six seconds it would be under 5 fps; over the stream, about 30. Painting
    # that took up to three seconds for the one second of frames still passes.
    [ "$shown" -ge 2 ] || fail "only $shown frames shown"
    awk -v shown="$shown" -v rate="$rate" 'BEGIN { exit !(rate >= (shown - 1) / 3.0) }' ||
      fail "$rate fps for $shown frames: measured over more than the stream"
    ;;
  bad-display)
    number=5000
    while [ -e "/tmp/.X11-unix/X$number" ]; do number=$((number + 1)); done
    DISPLAY=:$number "$demo" "$build" >"$out" 2>"$err"
    status=$?
    [ "$status" -eq 1 ] || fail "exit code $status, not 1"
    [ "$(wc -l <"$err")" -eq 1 ] || fail "not one line on stderr"
    expect_line "^FramecasterDemo: cannot open the display DISPLAY=:$number .*unset DISPLAY" "$err"
    ;;
  help)
    "$demo" "$build" --help >"$out" 2>"$err" || fail "exit code $?"
    expect_line "^usage: FramecasterDemo " "$out"
    expect_line "^  --gst PIPELINE " "$out"
    [ -s "$err" ] && fail "something on stderr"
    ;;
  in-use)
    start_listening --seconds 60
    second=$scratch/second.out
    "$demo" "$build" --no-producer --channel "$channel" --seconds 1 >"$second" 2>"$scratch/second.err"
    status=$?
    kill "$demo_pid" 2>/dev/null
    wait "$demo_pid" 2>/dev/null
    [ "$status" -eq 1 ] || fail "the second demo's exit code is $status, not 1"
    expect_line "\(createSharedMemorySegment: failed \(error_code=183\)\): error 183 is ERROR_ALREADY_EXISTS: a view already listens on channel $channel; close it or choose another --channel" "$scratch/second.err"
    ;;
  *)
    echo "usage: $0 plain|listening|rate|bad-display|help|in-use SOURCE_DIR BUILD_DIR SCRATCH_DIR" >&2
    exit 2
    ;;
esac
echo "PASS: $mode"
