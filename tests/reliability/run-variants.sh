#!/usr/bin/env bash
# Builds and tests the reliability variants of CMakePresets.json, each in build/variants/NAME:
#   i386  the whole tree for 32-bit x86, its JVM tests on the 32-bit JDK; not swt.* and demo.*,
#         as Debian's SWT natives are 64-bit only
#   asan  the layer, JNI host, producer and security suites under AddressSanitizer + UBSan
#         (the JVM cannot load a sanitized library, so nothing that needs one)
#   tsan  the same under ThreadSanitizer
#   fuzz  fuzz_commands (clang-14, libFuzzer + ASan + UBSan): the suite's run of 2000 inputs,
#         then FUZZ_SECONDS (default 60) of fuzzing from tests/reliability/corpus
#   all   all four, one after the other
# Prints ctest's summary and the wall time of each variant, and fails if any variant does.
#
#   tests/reliability/run-variants.sh [i386|asan|tsan|fuzz|all]
set -uo pipefail

usage() {
  echo "usage: $0 [i386|asan|tsan|fuzz|all]" >&2
  exit 2
}
[ $# -le 1 ] || usage
case ${1:-all} in
  i386 | asan | tsan | fuzz) variants=("$1") ;;
  all) variants=(i386 asan tsan fuzz) ;;
  *) usage ;;
esac
cd "$(dirname "$0")/../.." || exit 2
mkdir -p build/variants
jobs=$(nproc)
status=0

for variant in "${variants[@]}"; do
  start=$SECONDS
  log=build/variants/$variant.log
  options=()
  [ "$variant" = fuzz ] && options=(-DFRAMECASTER_FUZZ_SECONDS="${FUZZ_SECONDS:-60}")
  if cmake --preset "$variant" "${options[@]}" >"$log" 2>&1 &&
    cmake --build --preset "$variant" -j "$jobs" >>"$log" 2>&1 &&
    ctest --preset "$variant" -j "$jobs" --no-tests=error >>"$log" 2>&1; then
    result=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  else
    status=1
    result="failed, see $log"
    tail -n 40 "$log" >&2
  fi
  echo "$variant: $result ($((SECONDS - start)) s)"
done
exit $status
