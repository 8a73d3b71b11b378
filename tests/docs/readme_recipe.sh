#!/usr/bin/env bash
# The README's "Try it without hardware" recipe, run as written against the
# simulator, its lines taken from the README itself: the first block (the
# simulator) started as in a terminal of its own, then each line of the
# second block from the repository's root, each of which must succeed and,
# where it carries a comment, print the comment's text. Then Ctrl-C stops
# the simulator, whose trace shows the frames.
# The commands' build/ is a tree of this test's own, laid out as build/ is:
# the build's programs, and this test's library and nodes (NODE_LIBRARY_DIR,
# NODE_DIR) as simnodes/ and dev/, so that nothing is shared with another
# test or a demo running beside it.
# usage: readme_recipe.sh SOURCE BUILD NODE_LIBRARY_DIR NODE_DIR
set -euo pipefail
source=$1 build=$2 library_dir=$3 node_dir=$4
work=$(mktemp -d)
simulator=""
trap '[ -z "$simulator" ] || kill "$simulator" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "readme_recipe: $*" >&2; exit 1; }

# The fenced sh blocks of the section, each ended by a line "--".
blocks=$(awk '/^## / { inside = ($0 == "## Try it without hardware") }
              inside && /^```sh$/ { fenced = 1; next }
              inside && fenced && /^```$/ { fenced = 0; print "--"; next }
              inside && fenced' "$source/README.md")
simulator_line=$(printf '%s\n' "$blocks" | awk '/^--$/ { exit } { print }')
commands=$(printf '%s\n' "$blocks" | awk '/^--$/ { ++block; next } block == 1')
# The simulator in the foreground of its own terminal: its trace never
# interleaves with the tool's output.
[ "$(printf '%s\n' "$simulator_line" | grep -c .)" -eq 1 ] &&
  [[ $simulator_line == build/tools/cmifare-sim\ * && $simulator_line != *"&"* ]] ||
  fail "the recipe's first block is not the one line that starts the simulator: $simulator_line"
[ -n "$commands" ] || fail "the recipe has no second block of commands"

mkdir "$work/root" "$work/root/build"
ln -s "$build/tools" "$work/root/build/tools"
ln -s "$library_dir" "$work/root/build/simnodes"
ln -s "$node_dir" "$work/root/build/dev"
for part in java tools include; do ln -s "$source/$part" "$work/root/$part"; done
cd "$work/root"

bash -c "exec $simulator_line" >"$work/simulator.out" 2>"$work/simulator.err" &
simulator=$!
for _ in $(seq 100); do grep -qx ready "$work/simulator.out" && break; sleep 0.1; done
grep -qx ready "$work/simulator.out" ||
  fail "the simulator did not start: $simulator_line: $(cat "$work/simulator.err")"

while IFS= read -r line; do
  [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
  status=0
  bash -c "$line" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 0 ] ||
    fail "exit $status: $line"$'\n'"$(cat "$work/out" "$work/err")"
  if grep -qE 'WARNING in native method|FATAL ERROR in native method|^WARNING: JNI' "$work/out" \
       "$work/err"; then
    fail "the VM reported JNI misuse: $line"$'\n'"$(cat "$work/out" "$work/err")"
  fi
  if [[ $line =~ \ \#\ (.*)$ ]]; then
    grep -qF -- "${BASH_REMATCH[1]}" "$work/out" ||
      fail "no \"${BASH_REMATCH[1]}\" in the output of: $line"$'\n'"$(cat "$work/out")"
  fi
  echo "ran: $line"
done <<<"$commands"

# Ctrl-C, as in the simulator's terminal.
kill -INT "$simulator"
status=0
wait "$simulator" || status=$?
simulator=""
[ "$status" -eq 0 ] || fail "the simulator stopped with exit $status: $(cat "$work/simulator.err")"
grep -qx '[0-9.]* cmd 1E 00 08 05 00 FF 30 5A' "$work/simulator.err" ||
  fail "the simulator's trace shows no seek: $(head -5 "$work/simulator.err")"
echo "the recipe ran as written; the simulator traced $(grep -c ' cmd ' "$work/simulator.err") commands"
