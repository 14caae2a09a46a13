#!/usr/bin/env bash
# Builds and tests the reliability variants, each in BUILD_ROOT/VARIANT:
#   i386  the whole tree for 32-bit x86 (cmake/linux-i386.cmake); JVM tests on the 32-bit JDK
#   asan  the layer, JNI host, producer and security tests under AddressSanitizer + UBSan
#   tsan  the same under ThreadSanitizer
#   fuzz  fuzz_commands (clang, libFuzzer + ASan + UBSan): the suite's short run, then
#         FUZZ_SECONDS (default 60) of fuzzing from a small seed corpus
#   all   all four, one after the other
# Prints a figure line per variant, its wall time, and last "N passed, M failed" over all
# tests run (a variant that fails to configure or build counts as one failure).
#
#   tests/reliability/run-variants.sh BUILD_ROOT [i386|asan|tsan|fuzz|all]
set -uo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_ROOT [i386|asan|tsan|fuzz|all]" >&2
  exit 2
fi
root=$(mkdir -p "$1" && cd "$1" && pwd)
which=${2:-all}
src=$(cd "$(dirname "$0")/../.." && pwd)
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
jdk64=/usr/lib/jvm/java-17-openjdk-amd64
jdk32=/usr/lib/jvm/java-17-openjdk-i386

total_passed=0
total_skipped=0
total_failed=0
figures=()
timings=()

if ! grep -q '^ *add_subdirectory(reliability)' "$src/tests/CMakeLists.txt"; then
  echo "run-variants: tests/reliability is not in the build; add this line to tests/CMakeLists.txt:" >&2
  echo "  add_subdirectory(reliability)" >&2
  exit 2
fi

# The suites a sanitizer variant runs; the JVM cannot load a sanitized library.
sanitized_targets=(win32_test jnihost_test producer_test security_test)
sanitized_tests='^(win32|jnihost|producer|reliability)\.'

# A variant whose tools are not installed counts as one failure.
missing() {  # variant, what, packages
  echo "$1: $2 not found; install $3" >&2
  total_failed=$((total_failed + 1))
  figures+=("$1: not run, $2 not found")
}

fail_step() {  # variant, step, log
  echo "$1: $2 failed; see $3" >&2
  tail -n 30 "$3" >&2
  total_failed=$((total_failed + 1))
  figures+=("$1: $2 failed")
}

# configure VARIANT CMAKE-ARGS...: configures BUILD_ROOT/VARIANT.
configure() {
  local variant=$1
  shift
  cmake -S "$src" -B "$root/$variant" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRAMECASTER_BENCH=OFF \
    -DFRAMECASTER_GSTREAMER=OFF "$@" \
    >"$root/$variant.configure.log" 2>&1 ||
    { fail_step "$variant" configure "$root/$variant.configure.log"; return 1; }
}

build() {  # variant, targets...
  local variant=$1
  shift
  local targets=()
  local t
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$root/$variant" -j "$jobs" "${targets[@]}" >"$root/$variant.build.log" 2>&1 ||
    { fail_step "$variant" build "$root/$variant.build.log"; return 1; }
}

test_line='^ *[0-9]+/[0-9]+ Test +#[0-9]+: '

# run_ctest VARIANT CTEST-ARGS...: runs the tests and adds their counts to the totals.
run_ctest() {
  local variant=$1
  shift
  local log=$root/$variant.ctest.log
  ctest --test-dir "$root/$variant" -j "$jobs" --output-on-failure "$@" >"$log" 2>&1
  local all passed skipped failed
  all=$(grep -cE "$test_line" "$log")
  passed=$(grep -cE "$test_line.* Passed " "$log")
  skipped=$(grep -cE "$test_line.*\*\*\*Skipped " "$log")
  failed=$((all - passed - skipped))
  total_passed=$((total_passed + passed))
  total_skipped=$((total_skipped + skipped))
  total_failed=$((total_failed + failed))
  if [ "$all" -eq 0 ]; then
    echo "$variant: no tests ran; see $log" >&2
    total_failed=$((total_failed + 1))
  elif [ "$failed" -ne 0 ]; then
    echo "$variant: $failed of $all tests failed; see $log" >&2
    grep -E "$test_line" "$log" | grep -vE ' Passed |\*\*\*Skipped ' >&2
  fi
}

# "name passed/all" for the tests of each prefix, from a ctest log.
suite_counts() {
  local log=$1
  shift
  local entry suite prefix all ok skipped text
  local parts=()
  for entry in "$@"; do
    suite=${entry%%=*}
    prefix=${entry#*=}
    all=$(grep -cE "$test_line${prefix}\." "$log")
    ok=$(grep -cE "$test_line${prefix}\..* Passed " "$log")
    skipped=$(grep -cE "$test_line${prefix}\..*\*\*\*Skipped " "$log")
    text="$suite $ok/$all"
    [ "$skipped" -ne 0 ] && text="$text ($skipped skipped)"
    parts+=("$text")
  done
  local IFS=,
  echo "${parts[*]}" | sed 's/,/, /g'
}

# Counts the report headers of the given patterns in the full output of every test.
reports() {  # variant, extended regex
  local log=$root/$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || { echo 0; return; }
  grep -cE "$2" "$log"
}

timed() {  # variant, function
  local start=$SECONDS
  "$2"
  timings+=("$1 $((SECONDS - start)) s")
}

variant_i386() {
  [ -x "$jdk32/bin/java" ] || {
    missing i386 "$jdk32" "g++-multilib openjdk-17-jdk-headless:i386 (after dpkg --add-architecture i386)"
    return
  }
  JAVA_HOME=$jdk32 configure i386 -DCMAKE_TOOLCHAIN_FILE="$src/cmake/linux-i386.cmake" || return
  build i386 || return
  # Debian's SWT natives are 64-bit only: a 32-bit JVM cannot load them.
  run_ctest i386 -E '^(swt|demo)\.'
  local log=$root/i386.ctest.log
  local passed all seen
  passed=$(grep -cE "$test_line.* Passed " "$log")
  all=$(grep -cE "$test_line" "$log")
  seen=$(grep -oE 'top-bit addresses seen [0-9]+/[0-9]+' "$root/i386/Testing/Temporary/LastTest.log" |
    tail -n 1 | grep -oE '[0-9]+/[0-9]+')
  figures+=("i386: $passed/$all passed (swt.* and demo.* not run: no 32-bit SWT natives), top-bit addresses seen ${seen:-none}")
}

suites=("win32_test=win32" "jnihost_test=jnihost" "producer_test=producer" "security_test=reliability")

variant_asan() {
  # GCC's -Wmaybe-uninitialized gives false positives in <regex> under the sanitizers.
  local flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-maybe-uninitialized"
  JAVA_HOME=$jdk64 configure asan "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" \
    -DCMAKE_PROJECT_Framecaster_INCLUDE="$src/cmake/gtest-from-source.cmake" || return
  build asan "${sanitized_targets[@]}" || return
  # handle_segv=0: tests that fault on purpose expect the plain signal.
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:handle_segv=0:exitcode=66 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=67 \
    run_ctest asan -R "$sanitized_tests"
  figures+=("asan+ubsan: $(suite_counts "$root/asan.ctest.log" "${suites[@]}"), $(reports asan 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:') reports")
}

variant_tsan() {
  local flags="-fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized"
  JAVA_HOME=$jdk64 configure tsan "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" \
    -DCMAKE_PROJECT_Framecaster_INCLUDE="$src/cmake/gtest-from-source.cmake" || return
  build tsan "${sanitized_targets[@]}" || return
  TSAN_OPTIONS="halt_on_error=1:exitcode=66:handle_segv=0:second_deadlock_stack=1:suppressions=$src/tests/reliability/tsan.supp" \
    run_ctest tsan -R "$sanitized_tests"
  figures+=("tsan: $(suite_counts "$root/tsan.ctest.log" "${suites[@]}"), $(reports tsan 'WARNING: ThreadSanitizer|ERROR: ThreadSanitizer') reports")
}

# Frames, segment games and host faults, in fuzz_commands's step encoding.
write_seeds() {
  local corpus=$1
  printf '\x05\x2f\x00\x00\x04\x03\x04\x02\x06\x09\x02\x03' >"$corpus/seed-frames"
  printf '\x05\x2f\x00\x00\x04\x03\x04\x02\x07\x05\x2f\x00\x00\x04\x03\x04\x02\x08\x00\x02\x02\x02\x02\x03' \
    >"$corpus/seed-segments"
  printf '\x05\x2f\x00\x00\x04\x03\x04\x02\x09\x01\x00\x04\x03\x04\x02\x09\x00\x00\x04\x03\x04\x02\x03\x0a' \
    >"$corpus/seed-faults"
}

variant_fuzz() {
  command -v clang++-14 >/dev/null || { missing fuzz clang++-14 "clang-14 libclang-rt-14-dev"; return; }
  CC=clang-14 CXX=clang++-14 JAVA_HOME=$jdk64 configure fuzz -DFRAMECASTER_FUZZ=ON || return
  build fuzz fuzz_commands || return
  run_ctest fuzz -R '^reliability\.fuzz_commands$'

  local dir=$root/fuzz/long-run
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  write_seeds "$dir/corpus"
  local log=$root/fuzz.long-run.log
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$root/fuzz/tests/reliability/fuzz_commands" -max_total_time="$fuzz_seconds" -close_fd_mask=3 \
    -timeout=30 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$log" 2>&1
  local status=$?
  local runs seconds crashes corpus
  runs=$(grep -oE '^Done [0-9]+ runs in [0-9]+ second' "$log" | grep -oE '[0-9]+' | head -n 1)
  seconds=$(grep -oE '^Done [0-9]+ runs in [0-9]+ second' "$log" | grep -oE '[0-9]+' | tail -n 1)
  crashes=$(find "$dir/artifacts" -type f | wc -l)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  if [ "$status" -eq 0 ] && [ "$crashes" -eq 0 ] && [ -n "$runs" ]; then
    total_passed=$((total_passed + 1))
  else
    total_failed=$((total_failed + 1))
    echo "fuzz: the long run failed (exit $status); see $log and $dir/artifacts" >&2
    grep -v '^    #' "$log" | tail -n 20 >&2
  fi
  local suite
  suite=$(grep -cE "${test_line}reliability\\.fuzz_commands .* Passed " "$root/fuzz.ctest.log")
  figures+=("fuzz: ${runs:-0} runs in ${seconds:-?} s, corpus $corpus inputs, $crashes crashes (suite run of 2000: $([ "$suite" -eq 1 ] && echo passed || echo failed))")
}

case $which in
  i386 | asan | tsan | fuzz) timed "$which" "variant_$which" ;;
  all) for v in i386 asan tsan fuzz; do timed "$v" "variant_$v"; done ;;
  *)
    echo "usage: $0 BUILD_ROOT [i386|asan|tsan|fuzz|all]" >&2
    exit 2
    ;;
esac

for line in "${figures[@]}"; do echo "$line"; done
echo "wall time: $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g')"
[ "$total_skipped" -ne 0 ] && echo "$total_skipped skipped (not counted below)"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
