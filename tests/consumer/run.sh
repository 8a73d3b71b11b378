#!/usr/bin/env bash
# Installs the build in BUILD into a fresh prefix, then builds and runs the
# consumer twice: found with find_package(cmifare CONFIG), and with
# pkg-config. Then the installed programs, their manual pages and the bash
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

# A manual page: in share/man/man1/, titled, with its sections, naming the
# other program under SEE ALSO, and with nothing groff warns about. The
# markup's lines are compared with its \- read as dashes.
plain() { sed 's/\\-/-/g' "$@"; }
check_page() {
  local name=$1 other=$2 page=$prefix/share/man/man1/$1.1 section
  shift 2
  [ -f "$page" ] || fail "no manual page at share/man/man1/$name.1"
  head -1 "$page" | plain | grep -q "^\.TH ${name^^} 1 " || fail "$name.1 has no title line"
  for section in NAME SYNOPSIS DESCRIPTION "$@" EXAMPLES 'SEE ALSO'; do
    grep -qx "\.SH $section" "$page" || fail "$name.1 lacks the section $section"
  done
  sed -n '/^\.SH SEE ALSO$/,$p' "$page" | plain | grep -qxF ".BR $other (1)," ||
    fail "$name.1 does not name $other(1) under SEE ALSO"
  if command -v groff >/dev/null; then
    groff -man -Tutf8 -ww -z "$page" 2>"$work/groff.err"
    [ ! -s "$work/groff.err" ] || fail "groff warns on $name.1: $(cat "$work/groff.err")"
  fi
}

check_page cmifare cmifare-sim COMMANDS OPTIONS 'FILE FORMATS' 'EXIT STATUS'
page=$prefix/share/man/man1/cmifare.1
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

# The simulator's page is built from its usage text: every option is a
# paragraph of its own, and every word of the text is on the page as
# groff sets it (hyphenation off, lines long enough for any paragraph).
check_page cmifare-sim cmifare OPTIONS
page=$prefix/share/man/man1/cmifare-sim.1
for option in node card dump uid no-card trace fault fault-every replay replay-timing help; do
  sed -n 's/^\.B //p' "$page" | plain | grep -qE -- "^(.*, )?--$option( |,|$)" ||
    fail "cmifare-sim.1 has no paragraph for --$option"
done
"$prefix/bin/cmifare-sim" --help | sed 's/^usage: //; s/^example: //' >"$work/sim.usage"
groff -man -Tascii -P-cbou -rLL=1000n -rHY=0 "$page" >"$work/sim.txt"
while read -r word; do
  grep -qF -- "$word" "$work/sim.txt" || fail "cmifare-sim.1 lacks \"$word\" of the usage"
done < <(tr -s ' ' '\n' <"$work/sim.usage" | grep .)
grep -qF 'cmifare-sim --node /tmp/ttyMT2 --card 4k --trace -' "$work/sim.txt" ||
  fail "cmifare-sim.1 has no example"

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
echo "programs, manual pages and completion installed"
