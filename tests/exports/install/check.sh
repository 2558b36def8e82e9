#!/usr/bin/env bash
# The installed package as a user gets it: `cmake --install` of a build into
# a temporary prefix, then a C host built with pkg-config and a C++ host
# built with find_package(orbel), both run on a rendered frame.
#
#   bash tests/exports/install/check.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: check.sh BUILD_DIR}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name 'libvantiro-orbel-x86.so' | head -1)")"
# The SONAME carries the interface's major version.
soname="$(objdump -p "$libdir/libvantiro-orbel-x86.so" | awk '/SONAME/ {print $2}')"
[ "$soname" = "libvantiro-orbel-x86.so.3" ] || { echo "SONAME is '$soname'"; exit 1; }

# A rendered frame.
"$build/tools/handrender/orbel-handrender" scenes --out "$work/scene" --count 1 \
    --size 640x480 --max-hands 2 --seed 7 >/dev/null 2>&1
frame="$work/scene/000000.png"

# C++ with find_package (also writes the frame as PGM for the C host).
cmake -S "$here" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cxx" >/dev/null
"$work/cxx/cxx_consumer" "$frame" "$work/frame.pgm"

# C with pkg-config.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Werror "$here/c_consumer.c" -o "$work/c_consumer" \
   $(pkg-config --cflags --libs orbel) -Wl,-rpath,"$(pkg-config --variable=libdir orbel)"
"$work/c_consumer" "$work/frame.pgm"
echo "install check: passed ($prefix)"
