#!/usr/bin/env bash
# Checks a built libcmifare.so for what its users rely on: it exports exactly
# the documented symbols, needs no C++ runtime, allocates no heap, starts no
# thread, runs no constructor of its own at load, and loads cleanly on
# current Android (no text relocations, no executable stack, 16 KB pages).
# With NODE_PREFIX set, also checks that the library names exactly the four
# device nodes NODE_PREFIX0 .. NODE_PREFIX3.
# usage: [NODE_PREFIX=/dev/ttyMT] check_library.sh LIBRARY EXPECTED_SYMBOLS [NM [READELF]]
set -u
lib=$1 expected=$2 nm=${3:-nm} readelf=${4:-readelf}
status=0
fail() { echo "FAIL: $*"; status=1; }

exported=$("$nm" -D --defined-only "$lib" | awk '{print $3}' | sort)
if ! diff <(sort "$expected") <(echo "$exported") >/dev/null; then
  fail "exported symbols differ from the documented ones (< documented, > exported):"
  diff <(sort "$expected") <(echo "$exported")
fi

undefined=$("$nm" -D --undefined-only "$lib" | awk '{print $NF}' | sed 's/@.*//')
forbidden=$(echo "$undefined" | grep -E '^(malloc|calloc|realloc|free|_Zn|_Zd|pthread_|__cxa_throw|__cxa_allocate|__gxx_personality|_ZTI|_ZTV|__dynamic_cast|__cxa_guard|__cxa_atexit|atexit)' || true)
[ -z "$forbidden" ] || fail "uses what the library must not:" $forbidden

needed=$("$readelf" -d "$lib" | awk '/NEEDED/ {print $NF}' | tr -d '[]')
for library in $needed; do
  case "$library" in
    libc.so*|libdl.so*|libm.so*) ;;
    *) fail "depends on $library" ;;
  esac
done

if "$nm" "$lib" 2>/dev/null | grep -q '_GLOBAL__sub_I'; then
  fail "has a global constructor"
fi
if "$readelf" -d "$lib" | grep -q TEXTREL; then fail "has text relocations"; fi
stack=$("$readelf" -lW "$lib" | awk '$1 == "GNU_STACK" {print $7}')
[ "$stack" = "RW" ] || fail "PT_GNU_STACK is '$stack', not RW"
for align in $("$readelf" -lW "$lib" | awk '$1 == "LOAD" {print $NF}'); do
  [ $((align)) -ge 16384 ] || fail "a LOAD segment is aligned to $align, below 16 KB"
done

if [ -n "${NODE_PREFIX:-}" ]; then
  nodes=$(strings -a "$lib" | grep -F "$NODE_PREFIX" | sort | tr '\n' ' ')
  [ "$nodes" = "${NODE_PREFIX}0 ${NODE_PREFIX}1 ${NODE_PREFIX}2 ${NODE_PREFIX}3 " ] ||
    fail "names the nodes '$nodes', not ${NODE_PREFIX}0..3"
fi

[ $status -eq 0 ] && echo "OK: $lib exports $(echo "$exported" | wc -l) documented symbols and nothing else"
exit $status
