#!/usr/bin/env bash
# The stress tests with their full counts: each class in a JVM of its own, one after the
# other, then the FIGURE lines of the run.
#   tests/stress/run-long.sh BUILD_DIR [CLASS...]
# BUILD_DIR is a configured build of the project; CLASS defaults to every *StressTest.
# -Dframecaster.stress.seed=N in FRAMECASTER_STRESS_OPTS repeats a seeded run.
set -uo pipefail
build=$(cd "${1:?usage: run-long.sh BUILD_DIR [CLASS...]}" && pwd) || exit 2
shift
settings=$build/tests/stress/stress-settings.sh
if [ ! -f "$settings" ]; then
  echo "run-long: no $settings: the build does not include tests/stress" >&2
  exit 2
fi
cmake --build "$build" --target framecaster_stress || exit 2
# shellcheck source=/dev/null
source "$settings"
if [ $# -gt 0 ]; then
  classes=("$@")
fi
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
failed=()
for class in "${classes[@]}"; do
  echo "=== $class"
  # shellcheck disable=SC2086
  "$run_junit" "$java" -Dframecaster.stress.long=true -Dframecaster.stress.figures="$figures" \
    ${FRAMECASTER_STRESS_OPTS:-} "${jvm_args[@]}" --select-class "com.velmora.swt.$class" || failed+=("$class")
done
echo
cat "$figures"
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-long: failed: ${failed[*]}" >&2
  exit 1
fi
