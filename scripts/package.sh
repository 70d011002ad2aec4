#!/usr/bin/env bash
# Builds the Debian package from a clean clone of this repository's HEAD
# (commit first: uncommitted changes are not in it) and leaves the .deb in
# OUTDIR (default: dist/).
#
#   scripts/package.sh [OUTDIR]
#
# The binaries get Debian's hardening flags (dpkg-buildflags); CPack's DEB
# generator strips them and computes the dependencies with dpkg-shlibdeps.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/dist}")
work=$(mktemp -d /tmp/vorn-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

git clone --quiet --no-hardlinks "$root" "$work/src"
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath"
eval "$(dpkg-buildflags --export=sh)"
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF -DVORN_BENCH=OFF \
  -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j"$(nproc)" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
(cd "$work/build" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
mkdir -p "$out"
cp "$work"/build/vorn_*.deb "$out"/
ls "$out"/vorn_*.deb
