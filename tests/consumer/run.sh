#!/usr/bin/env bash
# Installs the build in BUILD into a fresh prefix, then builds and runs the
# consumer twice: found with find_package(cmifare CONFIG), and with
# pkg-config. Then the installed programs, the manual page and the bash
# completion, in the places Debian gives them.
# usage: run.sh BUILD C_COMPILER
set -euo pipefail
build=$1 compiler=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name libcmifare.so | head -1)")

cmake -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_COMPILER="$compiler" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake/consumer"

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
"$compiler" "$here/consumer.c" -o "$work/consumer-pc" $(pkg-config --cflags --libs cmifare)
LD_LIBRARY_PATH=$libdir "$work/consumer-pc"
echo "found and linked both ways"

# Taken in with add_subdirectory: the library, and nothing that needs the
# JSON library, GoogleTest or the JDK's compiler.
cmake -S "$here/subdirectory" -B "$work/tree" -DCMIFARE_SOURCE="$here/../.." \
  -DCMAKE_C_COMPILER="$compiler" >/dev/null
for needed in GTest nlohmann Java_JAVAC; do
  ! grep -q "$needed" "$work/tree/CMakeCache.txt" ||
    { echo "add_subdirectory: the library's build looked for $needed" >&2; exit 1; }
done
cmake --build "$work/tree" >/dev/null
[ ! -e "$work/tree/cmifare/tools" ] || { echo "add_subdirectory: the tools were built" >&2; exit 1; }
"$work/tree/consumer"
echo "built in another project's tree, alone"

prefix=$work/prefix
fail() { echo "install: $*" >&2; exit 1; }
"$prefix/bin/cmifare" --version | grep -qx 'cmifare [0-9.]*' || fail "no cmifare in bin/"
"$prefix/bin/cmifare-sim" --help | grep -q '^usage: cmifare-sim' || fail "no cmifare-sim in bin/"

page=$prefix/share/man/man1/cmifare.1
[ -f "$page" ] || fail "no manual page at share/man/man1/cmifare.1"
head -1 "$page" | grep -q '^\.TH CMIFARE 1 ' || fail "cmifare.1 has no title line"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS 'FILE FORMATS' 'EXIT STATUS' EXAMPLES; do
  grep -qx "\.SH $section" "$page" || fail "cmifare.1 lacks the section $section"
done
for command in seek auth read write keys dump restore raw value mad ndef format view diff acl; do
  grep -q "^\.B $command\b" "$page" || fail "cmifare.1 does not describe $command"
  grep -q "^\.B cmifare $command\b" "$page" || fail "cmifare.1 has no example of $command"
done
for option in device baud size trace json quiet help version no-default trailers dry-run \
              allow-irreversible force allow-size-mismatch format set address add sub uri text \
              lang file key-b encode; do
  roff="\\-\\-${option//-/\\-}"
  grep '^\.B ' "$page" | grep -qF -- "$roff" || fail "cmifare.1 does not describe --$option"
done
for format in bin eml json mct dictionary 'binary key file'; do
  grep -q "^\.B $format\b" "$page" || fail "cmifare.1 does not describe the $format format"
done
if command -v groff >/dev/null; then
  groff -man -Tutf8 -ww -z "$page" 2>"$work/groff.err"
  [ ! -s "$work/groff.err" ] || fail "groff warns on cmifare.1: $(cat "$work/groff.err")"
fi

# The completion, asked as bash asks it: the words so far and the one under
# the cursor.
completion=$prefix/share/bash-completion/completions/cmifare
[ -f "$completion" ] || fail "no completion at share/bash-completion/completions/cmifare"
touch "$work/site.dic" "$work/site.eml"
completes() {
  local expected=$1
  shift
  local got
  got=$(bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _cmifare
                 for word in "${COMPREPLY[@]}"; do echo "$word"; done | sort | tr "\n" " "' \
        _ "$completion" "$@")
  [ "$got" = "$expected" ] || fail "completing '$*': got '$got', expected '$expected'"
}
completes 'raw read restore ' cmifare r
completes '--device ' cmifare --dev
completes 'read ' cmifare --device /dev/ttyS1 --json rea
completes '--trace --trailers ' cmifare restore card.eml --tr
completes 'json ' cmifare dump card.json --format j
completes '1k ' cmifare --size 1
completes "$work/site.dic " cmifare keys -d "$work/site.d"
completes "$work/site.eml " cmifare view "$work/site.e"
completes 'format read write ' cmifare ndef ''
completes '' cmifare seek ''
echo "programs, manual page and completion installed"
