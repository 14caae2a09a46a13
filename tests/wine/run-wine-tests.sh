#!/bin/sh
# Builds the Windows tree (cmake/mingw-i686.cmake) into BUILD_DIR/windows and tests it:
# the export and import tables of the binaries, then the scenarios of wine_host.exe under
# Wine in a fresh prefix. Ends with the line "N passed, M failed"; exits 1 on any failure.
#
#   tests/wine/run-wine-tests.sh BUILD_DIR
#
# Needs i686-w64-mingw32-g++, its objdump, wine and wine32 (Debian: g++-mingw-w64-i686,
# wine, wine32:i386). CMAKE names the cmake to use (default: cmake).
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
build_dir=$(cd "$1" && pwd)
windows_dir=$build_dir/windows
bin=$windows_dir/bin
run_dir=$build_dir/wine-run
cmake=${CMAKE:-cmake}
objdump=i686-w64-mingw32-objdump

passed=0
failed=0
pass() {
    passed=$((passed + 1))
    echo "PASS $1"
}
fail() {
    failed=$((failed + 1))
    echo "FAIL $1"
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
    exit $?
}

rm -rf "$run_dir"
mkdir -p "$run_dir"

log=$run_dir/build.log
begin=$(date +%s)
if "$cmake" -S "$source_dir" -B "$windows_dir" \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-i686.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 &&
    "$cmake" --build "$windows_dir" -j "$(nproc)" >>"$log" 2>&1; then
    echo "built the Windows tree in $(($(date +%s) - begin)) s"
else
    fail "windows build"
    sed 's/^/    | /' "$log"
    finish
fi

# The natives under their plain names and nothing else: HotSpot finds neither MinGW's
# Name@N nor a decorated C++ name, and DllMain is the entry point, not an export.
exports=$("$objdump" -p "$bin/libFramecaster.dll" |
    awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
         table && NF == 0 { table = 0 }
         table { print $NF }' | sort)
expected_exports="Java_com_velmora_swt_Framecaster_init
Java_com_velmora_swt_Framecaster_unInit"
if [ "$exports" = "$expected_exports" ]; then
    pass "libFramecaster.dll exports exactly the two natives"
else
    fail "libFramecaster.dll exports"
    echo "$exports" | sed 's/^/    exported: /'
fi

# Nothing may need a MinGW runtime DLL (libgcc_s, libstdc++, libwinpthread) beside it.
for binary in libFramecaster.dll framecast.exe script_producer.exe wine_host.exe; do
    foreign=$("$objdump" -p "$bin/$binary" | awk '/DLL Name:/ { print $3 }' |
        grep -viE '^(kernel32|msvcrt|advapi32|user32|ntdll)\.dll$')
    if [ -z "$foreign" ]; then
        pass "$binary imports Windows system DLLs only"
    else
        fail "$binary imports $(echo "$foreign" | tr '\n' ' ')"
    fi
done

# A prefix of its own, made afresh; no display is used.
WINEPREFIX=$build_dir/wine-prefix
WINEARCH=win32
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
begin=$(date +%s)
if timeout 120 wineboot -i >"$run_dir/wineboot.log" 2>&1; then
    echo "made the wine prefix in $(($(date +%s) - begin)) s"
else
    fail "wine prefix"
    sed 's/^/    | /' "$run_dir/wineboot.log"
    finish
fi

# Each scenario runs in a child process of wine_host.exe, which prints PASS or FAIL for it.
output=$run_dir/wine_host.out
(cd "$run_dir" && timeout 240 wine "$bin/wine_host.exe") >"$output" 2>&1
status=$?
cat "$output"
scenarios_passed=$(grep -c '^PASS ' "$output")
scenarios_failed=$(grep -c '^FAIL ' "$output")
passed=$((passed + scenarios_passed))
failed=$((failed + scenarios_failed))
if [ "$status" -ne 0 ] && [ "$scenarios_failed" -eq 0 ]; then
    fail "wine_host.exe exited with $status"
fi
timeout 30 wineserver -k >/dev/null 2>&1
finish
