#!/usr/bin/env bash
# Runs a JVM with JNI checks on and fails when the check complains, whatever the
# JVM's own exit code says.
set -o pipefail
java=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$java" -Xcheck:jni "$@" 2>&1 | tee "$log"
status=$?
if grep -q -E "WARNING in native method|FATAL ERROR in native method" "$log"; then
  echo "run_junit: the JNI check complained (see above)" >&2
  exit 1
fi
exit $status
