#!/usr/bin/env bash
# Fails unless the shared library's dynamic symbol table defines exactly the two natives of
# the class whose JNI name is given (com_velmora_swt_Framecaster).
set -euo pipefail
expected="Java_$2_init"$'\n'"Java_$2_unInit"
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  printf 'exports of %s:\n%s\nexpected:\n%s\n' "$1" "$actual" "$expected" >&2
  exit 1
fi
echo "exports: exactly the two natives"
