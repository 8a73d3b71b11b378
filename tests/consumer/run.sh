#!/usr/bin/env bash
# Installs the build in BUILD into a fresh prefix, then builds and runs the
# consumer twice: found with find_package(cmifare CONFIG), and with
# pkg-config.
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
