#!/usr/bin/env bash
# Runs a JVM with JNI checks on and fails when the check complains, whatever the
# JVM's own exit code says. Complaints about AWT's own X11 and Java2D natives are not ours and
# do not count: the check blames whichever JDK native next makes a JNI call on the thread after
# AWT's event loop trips it, which is now and then a Java2D blit under a view's paint, or the
# toolkit's sync (UNIXToolkit.nativeSync) that a test calls before reading the screen.
set -o pipefail
java=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$java" -Xcheck:jni "$@" 2>&1 | tee "$log"
status=$?
if awk '/WARNING in native method|FATAL ERROR in native method/ { pending = 1; next }
        pending { if ($0 !~ /^[[:space:]]+at sun\.(awt\.X11|awt\.UNIXToolkit|java2d)\./) found = 1; pending = 0 }
        END { exit !(found || pending) }' "$log"; then
  echo "run_junit: the JNI check complained (see above)" >&2
  exit 1
fi
exit $status
