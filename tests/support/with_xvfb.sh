#!/usr/bin/env bash
# Runs a command under an Xvfb of its own, on a display number Xvfb picks itself, so that
# tests running in parallel each have their own X server. The screen is 1024x768x24 unless
# --screen says otherwise.
#
#   tests/support/with_xvfb.sh [--screen WIDTHxHEIGHTxDEPTH] COMMAND...
set -u
screen=1024x768x24
if [ "${1:-}" = --screen ]; then
  screen=$2
  shift 2
fi
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$display_file"' EXIT
for _ in $(seq 200); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$display_file" ]; then
  echo "with_xvfb: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=:$(head -n1 "$display_file")
# GTK would otherwise look for an accessibility bus, which a bare X server lacks.
export NO_AT_BRIDGE=1
"$@"
