#!/usr/bin/env bash
# Runs a JVM test program with -Xcheck:jni and fails on its exit status, on
# any JNI warning or error the VM reports, and on each --expect TEXT that its
# output (the library's own texts on standard output included) lacks.
# usage: run_jvm.sh [--expect TEXT]... -- JAVA [JVM OPTIONS] MAINCLASS [ARGS]
set -u
expects=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
    --expect) expects+=("$2"); shift 2 ;;
    *) echo "run_jvm.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
shift
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$@" >"$output" 2>&1
status=$?
cat "$output"
if grep -E -q 'WARNING in native method|FATAL ERROR in native method|^WARNING: JNI' "$output"; then
  echo "FAIL: the VM reported JNI misuse"
  status=1
fi
for text in "${expects[@]}"; do
  grep -F -q -- "$text" "$output" || { echo "FAIL: no \"$text\" in the output"; status=1; }
done
exit $status
