#!/bin/sh
# Builds the Debian package quellor_<version>_<arch>.deb and checks it with
# lintian. Installs what it needs first (scripts/deps.sh, idempotent).
#
#   scripts/package.sh [--build-dir DIR] [--out DIR] [--no-lintian]
#
# --build-dir  a release tree that is already built (for example the one
#              scripts/test.sh has just tested): its binaries are packaged as
#              they are. Without it, a tree is configured and built in
#              build-package/ (the helper and quellorctl only).
# --out        where the .deb files go (default: the build directory).
# Prints the path of the package as its last line.
set -eu

usage() {
  echo "usage: $0 [--build-dir DIR] [--out DIR] [--no-lintian]" >&2
  exit 2
}
build=""
out=""
lint=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || usage; build=$(realpath -m -- "$2"); shift 2 ;;
    --out) [ $# -ge 2 ] || usage; out=$(realpath -m -- "$2"); shift 2 ;;
    --no-lintian) lint=no; shift ;;
    *) usage ;;
  esac
done
cd "$(dirname "$0")/.."
scripts/deps.sh  # debhelper and lintian among them

if [ -z "$build" ]; then
  build=$(pwd)/build-package
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQUELLOR_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target quellor quellorctl
fi
for f in agents/quellor/quellor tools/quellorctl; do
  [ -x "$build/$f" ] || { echo "package.sh: $build/$f is not built" >&2; exit 1; }
done
out=${out:-$build}
mkdir -p "$out"

# The package's version is the project's; the changelog must name it.
version=$(sed -n 's/^project(quellor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
logged=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$version" != "$logged" ]; then
  echo "package.sh: the project's version is $version but debian/changelog names $logged" >&2
  exit 1
fi

# dh works in a copy of debian/, so the source tree stays as it is.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/quellor-$version"
cp -a debian "$work/quellor-$version/"
(
  cd "$work/quellor-$version"
  QUELLOR_BUILD_DIR="$build" QUELLOR_DEB_DIR="$out" DEB_BUILD_OPTIONS=noautodbgsym \
    debian/rules binary >"$work/dh.log" 2>&1 || { cat "$work/dh.log" >&2; exit 1; }
)
deb="$out/quellor_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"
[ -f "$deb" ] || { echo "package.sh: $deb was not made" >&2; exit 1; }

if [ "$lint" = yes ]; then
  # Every tag that remains is explained beside its override
  # (debian/quellor.lintian-overrides): errors and warnings fail the build.
  root=""
  [ "$(id -u)" -ne 0 ] || root=--allow-root
  lintian $root --fail-on error,warning --display-info "$deb"
fi
echo "$deb"
