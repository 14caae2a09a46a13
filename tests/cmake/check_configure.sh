#!/usr/bin/env bash
# Configures SOURCE_DIR into a fresh SCRATCH_DIR the way a newcomer would, and checks it:
#   plain  JAVA_HOME unset, only JAVAC's JDK on the PATH, GoogleTest and Google Benchmark
#          hidden: the JDK comes from javac, the tests and benchmarks are left out
#   i386   -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake and nothing else: the toolchain
#          finds the 32-bit JDK, and the benchmarks turn themselves off (no 32-bit Google
#          Benchmark); skipped (77) without the 32-bit JDK or compiler
#
#   tests/cmake/check_configure.sh plain|i386 SOURCE_DIR SCRATCH_DIR JAVAC
set -u

if [ $# -ne 4 ]; then
  echo "usage: $0 plain|i386 SOURCE_DIR SCRATCH_DIR JAVAC" >&2
  exit 2
fi
mode=$1
src=$2
scratch=$3
jdk=$(dirname "$(dirname "$(readlink -f "$4")")")
rm -rf "$scratch"
log=$scratch.log

fail() {
  echo "FAIL: $1" >&2
  cat "$log" >&2
  exit 1
}

expect_line() {
  grep -qF -- "$1" "$log" || fail "no line \"$1\" in the configure output"
}

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$scratch/CMakeCache.txt"
}

# Whether the program is a 32-bit x86 ELF, as a 32-bit JDK's java is.
is_i386() {
  readelf -h "$1" 2>/dev/null | grep -q 'Machine: *Intel 80386'
}

case $mode in
  plain)
    env -u JAVA_HOME PATH="$jdk/bin:/usr/bin:/bin" cmake -S "$src" -B "$scratch" \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
      >"$log" 2>&1 || fail "configure failed"
    expect_line "JAVA_HOME is not set: using the JDK of $jdk/bin/javac, $jdk"
    expect_line "No tests, GoogleTest or JUnit 5 not found"
    expect_line "No benchmarks, Google Benchmark or Xext not found"
    [ "$(cache_value JAVA_INCLUDE_PATH)" = "$jdk/include" ] ||
      fail "JAVA_INCLUDE_PATH is $(cache_value JAVA_INCLUDE_PATH), not $jdk/include"
    ;;
  i386)
    has_jdk32=
    for java in $(update-alternatives --list java 2>/dev/null); do
      is_i386 "$java" && has_jdk32=1
    done
    if [ -z "$has_jdk32" ] ||
       ! echo 'int main() { return 0; }' | g++ -m32 -x c++ -o /dev/null - 2>/dev/null; then
      echo "SKIP: no 32-bit JDK or g++ -m32 (g++-multilib openjdk-17-jdk-headless:i386)"
      exit 77
    fi
    env -u JAVA_HOME cmake -S "$src" -B "$scratch" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/linux-i386.cmake" \
      >"$log" 2>&1 || fail "configure failed"
    expect_line "No benchmarks, Google Benchmark or Xext not found"
    include=$(cache_value JAVA_INCLUDE_PATH)
    is_i386 "$(dirname "$include")/bin/java" ||
      fail "JAVA_INCLUDE_PATH is $include, not a 32-bit JDK's"
    ;;
  *)
    echo "usage: $0 plain|i386 SOURCE_DIR SCRATCH_DIR JAVAC" >&2
    exit 2
    ;;
esac
echo "PASS: $mode configure"
