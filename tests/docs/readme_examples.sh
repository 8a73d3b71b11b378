#!/usr/bin/env bash
# The README's smallest programs, taken from the README itself: the Java one
# compiled with the classes an app copies and run with -Xcheck:jni, the C one
# compiled with warnings as errors and linked to the library; each against
# the simulator on this test's nodes, each printing what the card holds.
# usage: readme_examples.sh SOURCE SIMULATOR NODE_LIBRARY_DIR NODE_DIR CC [CFLAGS...]
set -euo pipefail
source=$1 simulator_program=$2 library_dir=$3 node_dir=$4 cc=$5
shift 5
work=$(mktemp -d)
simulator=""
trap '[ -z "$simulator" ] || kill "$simulator" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "readme_examples: $*" >&2; exit 1; }

# The fenced block of language $1 in the section of the smallest programs.
example() {
  awk -v fence="\`\`\`$1" '/^## / { inside = ($0 == "## The smallest programs") }
    inside && $0 == fence { fenced = 1; next }
    inside && fenced && /^```$/ { exit }
    inside && fenced' "$source/README.md"
}

# Runs "$@" and checks that it succeeds and prints exactly $expected.
expect_output() {
  local got status=0
  got=$("$@" 2>"$work/err") || status=$?
  [ "$status" -eq 0 ] || fail "exit $status: $*: $got $(cat "$work/err")"
  [ "$got" = "$expected" ] || fail "$*: printed \"$got\", not \"$expected\""
  if grep -qE 'WARNING in native method|FATAL ERROR in native method|^WARNING: JNI' "$work/err"; then
    fail "the VM reported JNI misuse: $(cat "$work/err")"
  fi
}

java_program=$(example java)
class=$(printf '%s\n' "$java_program" | sed -n 's/^public final class \([A-Za-z]*\) {$/\1/p')
[ -n "$class" ] || fail "no Java program of a public final class in the README"
mkdir "$work/classes"
printf '%s\n' "$java_program" >"$work/$class.java"
javac -Xlint:all -Werror -d "$work/classes" "$source"/java/android/zarn/*.java "$work/$class.java"
c_program=$(example c)
[ -n "$c_program" ] || fail "no C program in the README"
printf '%s\n' "$c_program" >"$work/seek.c"
"$cc" -Wall -Wextra -Werror "$@" -I"$source/include" "$work/seek.c" -L"$library_dir" -lcmifare \
  -Wl,-rpath,"$library_dir" -o "$work/seek"

"$simulator_program" --node "$node_dir/ttyMT2" --card 1k --trace "$work/trace" >"$work/ready" &
simulator=$!
for _ in $(seq 100); do grep -qx ready "$work/ready" && break; sleep 0.1; done
grep -qx ready "$work/ready" || fail "the simulator did not start"

# The C program first: its seek is the only command on the wire, the frame
# its comment shows.
expected="card A1 B2 C3 D4"
expect_output "$work/seek"
[ "$(grep ' cmd ' "$work/trace")" = "$(grep -m1 ' cmd ' "$work/trace")" ] &&
  grep -qx '[0-9.]* cmd 1E 00 08 05 00 FF 30 5A' "$work/trace" ||
  fail "the C program's frames are not one seek: $(cat "$work/trace")"
expected="block 4 read, 16 bytes"
expect_output java -Xcheck:jni -Djava.library.path="$library_dir" -cp "$work/classes" "$class"
echo "the README's Java and C programs ran as written"
