#!/bin/sh
# Builds the Windows tree of one architecture and its zip (cmake/build-windows.sh) and tests
# them: the export and import tables of the binaries, the scenarios of wine_host.exe under
# Wine in a fresh prefix (and of wine_channel_host.exe, the same for libFramecasterChannel.dll),
# then the zip unpacked: C producers built against its SDK as a user builds them, run with its
# framecast.exe against its libFramecaster.dll under the same host.
# Ends with the line "N passed, M failed"; exits 1 on any failure.
#
#   tests/wine/run-wine-tests.sh BUILD_DIR x86|x64 JAR
#
# JAR is framecaster.jar of the Linux build, for the zip. Needs wine, clang-14 and lld-14;
# for x86 g++-mingw-w64-i686 and wine32 (Debian: wine32:i386), for x64 g++-mingw-w64-x86-64
# and wine64. CMAKE and CPACK name the cmake and cpack to use (default: those on the PATH).
set -u

if [ $# -ne 3 ]; then
    echo "usage: $0 BUILD_DIR x86|x64 JAR" >&2
    exit 2
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
build_dir=$(cd "$1" && pwd)
arch=$2
jar=$3
case $arch in
    x86) tools=i686-w64-mingw32 WINEARCH=win32 symbol_prefix=_ msvc=i686-pc-windows-msvc ;;
    x64) tools=x86_64-w64-mingw32 WINEARCH=win64 symbol_prefix= msvc=x86_64-pc-windows-msvc ;;
    *) echo "$0: the architecture is x86 or x64, not $arch" >&2; exit 2 ;;
esac
windows_dir=$build_dir/windows-$arch
bin=$windows_dir/bin
run_dir=$build_dir/wine-run-$arch
objdump=$tools-objdump
header=$source_dir/producer/framecaster_producer.h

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
    timeout 30 wineserver -k >/dev/null 2>&1
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
    exit $?
}
# Lines that differ between two sorted lists, marked as the first's (-) or the second's (+).
show_difference() {
    printf '%s\n' "$1" >"$run_dir/first"
    printf '%s\n' "$2" >"$run_dir/second"
    diff "$run_dir/first" "$run_dir/second" | grep '^[<>]' | sed 's/^</    -/; s/^>/    +/'
}

rm -rf "$run_dir"
mkdir -p "$run_dir"

log=$run_dir/build.log
begin=$(date +%s)
if zip=$("$source_dir/cmake/build-windows.sh" "$build_dir" "$arch" "$jar" 2>"$log"); then
    echo "built the $arch Windows tree and its zip in $(($(date +%s) - begin)) s"
else
    fail "$arch windows build"
    sed 's/^/    | /' "$log"
    finish
fi

export_table() {
    "$objdump" -p "$1" |
        awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
             table && NF == 0 { table = 0 }
             table { print $NF }' | sort
}

# The natives under their plain names and nothing else: HotSpot finds neither MinGW's
# Name@N nor a decorated C++ name, and DllMain is the entry point, not an export.
for library in libFramecaster.dll:com_velmora_swt_Framecaster \
        libFramecasterChannel.dll:com_velmora_framecaster_FrameChannel; do
    dll=${library%%:*}
    jni_class=${library#*:}
    exports=$(export_table "$bin/$dll")
    expected_exports="Java_${jni_class}_init
Java_${jni_class}_unInit"
    if [ "$exports" = "$expected_exports" ]; then
        pass "$dll exports exactly the two natives"
    else
        fail "$dll exports"
        show_difference "$expected_exports" "$exports"
    fi
done

# The SDK's functions, as the header declares them today: the name before the "(" of each
# FC_API line once the comments are gone (the static inline helpers export nothing).
functions=$(perl -0777 -pe 's{/\*.*?\*/}{}gs; s{//[^\n]*}{}g' "$header" | grep '^FC_API\b' |
    grep -o '\bfc_[a-z0-9_]*[[:space:]]*(' | tr -d ' (' | sort -u)
exports=$(export_table "$bin/framecaster_producer.dll")
if [ -n "$functions" ] && [ "$exports" = "$functions" ]; then
    pass "framecaster_producer.dll exports exactly the header's $(echo "$functions" | wc -l) functions"
else
    fail "framecaster_producer.dll exports (-: declared only, +: exported only)"
    show_difference "$functions" "$exports"
fi

# The Visual C++ import library: for each function the symbol a call links to and the
# __imp_ pointer that a __declspec(dllimport) call goes through, decorated as Visual C++
# decorates __cdecl names on this architecture.
msvc_lib=$windows_dir/producer/framecaster_producer.lib
expected_symbols=$(for f in $functions; do
    echo "I __imp_$symbol_prefix$f"
    echo "T $symbol_prefix$f"
done | sort)
symbols=$("$tools-nm" "$msvc_lib" | awk '$2 == "T" || $2 == "I" { print $2, $3 }' |
    grep -E ' (__imp_)?_?fc_' | sort)
if [ "$symbols" = "$expected_symbols" ]; then
    pass "framecaster_producer.lib defines the header's functions and their __imp_ pointers"
else
    fail "framecaster_producer.lib symbols (-: expected only, +: defined only)"
    show_difference "$expected_symbols" "$symbols"
fi

# Nothing may need a MinGW runtime DLL (libgcc_s, libstdc++, libwinpthread) beside it; the
# C producers that link the SDK's DLL need that one.
for binary in libFramecaster.dll libFramecasterChannel.dll framecaster_producer.dll \
        framecast.exe script_producer.exe wine_host.exe wine_channel_host.exe c_producer.exe \
        c_producer_lib.exe c_producer_static.exe; do
    foreign=$("$objdump" -p "$bin/$binary" | awk '/DLL Name:/ { print $3 }' |
        grep -viE '^(kernel32|msvcrt|advapi32|user32|ntdll)\.dll$')
    case $binary in
        c_producer.exe|c_producer_lib.exe) wanted=framecaster_producer.dll ;;
        *) wanted= ;;
    esac
    if [ "$foreign" = "$wanted" ]; then
        pass "$binary imports Windows system DLLs${wanted:+ and $wanted} only"
    else
        fail "$binary imports $(echo "$foreign" | tr '\n' ' ')"
    fi
done

# A prefix of its own, made afresh; no display is used.
WINEPREFIX=$build_dir/wine-prefix-$arch
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
begin=$(date +%s)
if timeout 120 wineboot -i >"$run_dir/wineboot.log" 2>&1; then
    echo "made the $WINEARCH wine prefix in $(($(date +%s) - begin)) s"
else
    fail "wine prefix"
    sed 's/^/    | /' "$run_dir/wineboot.log"
    finish
fi

# A Visual C++ caller: clang in Microsoft's ABI, linked by lld-link, which behaves as
# Microsoft's linker does, with its default /SAFESEH on x86. There the probe is compiled with
# stdcall as its default convention (cl's /Gz, clang's -mrtd): only the header's __cdecl
# makes its calls link, to the names the import library defines.
msvc_dir=$run_dir/msvc
mkdir -p "$msvc_dir"
cp "$bin/framecaster_producer.dll" "$msvc_dir/"
case $arch in
    x86) msvc_flags=-mrtd machine=x86 ;;
    x64) msvc_flags= machine=x64 ;;
esac
# shellcheck disable=SC2086
if clang-14 --target=$msvc $msvc_flags -ffreestanding -O1 -Wall -Wextra -Werror \
        -I"$source_dir/producer" -I"$windows_dir/producer/include" \
        -c "$source_dir/tests/wine/msvc_probe.c" \
        -o "$msvc_dir/msvc_probe.obj" >"$msvc_dir/build.log" 2>&1 &&
    lld-link-14 /entry:start /subsystem:console /nodefaultlib /machine:$machine \
        "$msvc_dir/msvc_probe.obj" "$windows_dir/producer/framecaster_producer.lib" \
        /out:"$msvc_dir/msvc_probe.exe" >>"$msvc_dir/build.log" 2>&1; then
    (cd "$run_dir" && timeout 60 wine "$msvc_dir/msvc_probe.exe") >"$msvc_dir/run.log" 2>&1
    status=$?
    if [ "$status" -eq 0 ]; then
        pass "a Visual C++ caller links against framecaster_producer.lib and calls the DLL"
    else
        fail "the Visual C++ caller failed its check $status"
        sed 's/^/    | /' "$msvc_dir/run.log"
    fi
else
    fail "a Visual C++ caller against framecaster_producer.lib"
    sed 's/^/    | /' "$msvc_dir/build.log"
fi

# Each scenario runs in a child process of the host, which prints PASS or FAIL for it; the
# channel host's lines are marked as its own.
for host in wine_host wine_channel_host; do
    host_dir=$run_dir/$host
    mkdir -p "$host_dir"
    case $host in
        wine_host) mark= ;;
        *) mark="libFramecasterChannel.dll: " ;;
    esac
    (cd "$host_dir" && timeout 240 wine "$bin/$host.exe") >"$host_dir/$host.log" 2>&1
    status=$?
    output=$host_dir/$host.out
    sed "s/^\(PASS\|FAIL\) /\1 $mark/" "$host_dir/$host.log" >"$output"
    cat "$output"
    scenarios_passed=$(grep -c '^PASS ' "$output")
    scenarios_failed=$(grep -c '^FAIL ' "$output")
    passed=$((passed + scenarios_passed))
    failed=$((failed + scenarios_failed))
    if [ "$status" -ne 0 ] && [ "$scenarios_failed" -eq 0 ]; then
        fail "$host.exe exited with $status"
    fi
done

# The zip as a user gets it, unpacked as Windows unpacks it: every entry a plain file, so
# that a symbolic link in the zip shows as a file of a few bytes.
unpacked=$run_dir/zip
mkdir -p "$unpacked"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
    "$zip" "$unpacked"
package=$unpacked/$(basename "$zip" .zip)
contents=$(cd "$package" 2>/dev/null && find . -type f | sed 's|^\./||' | sort)
expected_contents="LICENSE
README-windows.txt
bin/framecast.exe
bin/framecaster_producer.dll
bin/libFramecaster.dll
bin/libFramecasterChannel.dll
include/framecaster_producer.h
include/framecaster_version.h
java/framecaster-channel.jar
java/framecaster-fx.jar
java/framecaster-swing.jar
java/framecaster.jar
lib/framecaster_producer.lib
lib/libframecaster_producer.a
lib/libframecaster_producer.dll.a"
if [ "$contents" = "$expected_contents" ]; then
    pass "$(basename "$zip") holds $(echo "$contents" | wc -l) files in $(basename "$package")/"
else
    fail "$(basename "$zip") contents (-: expected only, +: in the zip only)"
    show_difference "$expected_contents" "$contents"
    finish
fi

# The zip's jar: a view class compiled against it and run, on this machine's JVM with the
# Linux build's library (no JVM runs under Wine here), showing a stream of the build's
# framecast. JAVAC, JAVA, SWT_JAR and LINUX_LIBRARY come from the test's environment.
view_dir=$run_dir/zip-view
mkdir -p "$view_dir/classes"
view_classpath=$package/java/framecaster.jar:$SWT_JAR
if "$JAVAC" -cp "$view_classpath" -d "$view_dir/classes" \
        "$source_dir/tests/install/java/InstalledView.java" >"$view_dir/build.log" 2>&1; then
    channel=$((20000 + $$ % 10000))
    mkfifo "$view_dir/input"
    "$source_dir/tests/support/with_xvfb.sh" "$JAVA" \
        -Dorg.eclipse.swt.internal.SessionManagerDBus.disable=true \
        -Dframecaster.library="$LINUX_LIBRARY" -cp "$view_classpath:$view_dir/classes" \
        InstalledView "$channel" <"$view_dir/input" >"$view_dir/view.out" 2>"$view_dir/view.err" &
    view=$!
    exec 9>"$view_dir/input"
    for _ in $(seq 600); do
        grep -q '^listening$' "$view_dir/view.out" && break
        kill -0 "$view" 2>/dev/null || break
        sleep 0.1
    done
    "$build_dir/producer/framecast" --channel "$channel" --size 64x48 --fps 0 --frames 5 \
        --quiet >"$view_dir/framecast.out" 2>&1
    exec 9>&-
    for _ in $(seq 600); do
        kill -0 "$view" 2>/dev/null || break
        sleep 0.1
    done
    kill "$view" 2>/dev/null
    wait "$view"
    if grep -qx 'received 5' "$view_dir/view.out"; then
        pass "a view class built against the zip's jar shows a stream"
    else
        fail "a view class from the zip's jar"
        cat "$view_dir/view.out" "$view_dir/view.err" "$view_dir/framecast.out" | sed 's/^/    | /'
    fi
else
    fail "a view class against the zip's jar"
    sed 's/^/    | /' "$view_dir/build.log"
fi

# The producer built as README-windows.txt tells, three ways, beside the zip's DLLs; the host
# comes from the build tree and takes the zip's libFramecaster.dll and framecast.exe.
producer_source=$source_dir/tests/wine/c_producer.c
cc=$tools-gcc
if (cd "$package" &&
    $cc "$producer_source" -Iinclude -Llib -lframecaster_producer -o bin/c_producer.exe &&
    $cc "$producer_source" -Iinclude lib/framecaster_producer.lib -o bin/c_producer_lib.exe &&
    $cc "$producer_source" -DFRAMECASTER_PRODUCER_STATIC -Iinclude lib/libframecaster_producer.a \
        -static -lstdc++ -o bin/c_producer_static.exe) >"$run_dir/zip-producers.log" 2>&1; then
    pass "C producers link against the zip's import libraries and static archive"
else
    fail "C producers against the zip"
    sed 's/^/    | /' "$run_dir/zip-producers.log"
fi
cp "$bin/wine_host.exe" "$package/bin/"
cp "$bin/wine_channel_host.exe" "$package/bin/"
for run in wine_host:framecast wine_host:c-producer wine_host:c-producer-lib \
        wine_host:c-producer-static wine_channel_host:framecast; do
    host=${run%%:*}
    scenario=${run#*:}
    scenario_output=$run_dir/zip-$host-$scenario.out
    if (cd "$run_dir" && timeout 60 wine "$package/bin/$host.exe" "$scenario") \
            >"$scenario_output" 2>&1; then
        pass "$scenario with the zip's binaries ($host)"
    else
        fail "$scenario with the zip's binaries ($host)"
        sed 's/^/    | /' "$scenario_output"
    fi
done
if (cd "$package/java" && cmake -E tar tf framecaster-channel.jar) 2>&1 |
        grep -qx 'com/velmora/framecaster/FrameChannel.class'; then
    pass "the zip's framecaster-channel.jar holds FrameChannel"
else
    fail "the zip's framecaster-channel.jar holds no FrameChannel"
fi
finish
