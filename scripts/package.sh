#!/bin/sh
# Builds the Debian package quellor_<version>_<arch>.deb and checks it with
# lintian. Installs what it needs first (scripts/deps.sh, idempotent).
#
#   scripts/package.sh [--arch ARCH] [--test] [--build-dir DIR] [--out DIR] [--no-lintian]
#
# --arch       the package's architecture: this machine's (the default), or
#              arm64, cross-built on amd64 (cmake/toolchain-arm64.cmake).
# --test       builds the unit tests in the same tree and runs them before
#              packaging; a cross-built tree runs them under qemu-user.
# --build-dir  a release tree that is already built (for example the one
#              scripts/test.sh has just tested): its binaries are packaged as
#              they are. Without it, a tree is configured and built in
#              build-package/ (build-package-ARCH/ when cross-building; the
#              helper and quellorctl only, unless --test).
# --out        where the .deb files go (default: the given build directory,
#              else build-package/).
# Prints the path of the package as its last line.
set -eu

usage() {
  echo "usage: $0 [--arch ARCH] [--test] [--build-dir DIR] [--out DIR] [--no-lintian]" >&2
  exit 2
}
build=""
out=""
lint=yes
test=no
native=$(dpkg --print-architecture)
arch=$native
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
    --test) test=yes; shift ;;
    --build-dir) [ $# -ge 2 ] || usage; build=$(realpath -m -- "$2"); shift 2 ;;
    --out) [ $# -ge 2 ] || usage; out=$(realpath -m -- "$2"); shift 2 ;;
    --no-lintian) lint=no; shift ;;
    *) usage ;;
  esac
done
cd "$(dirname "$0")/.."

toolchain=""
if [ "$arch" != "$native" ]; then
  [ "$native" = amd64 ] && [ -f "cmake/toolchain-$arch.cmake" ] ||
    { echo "package.sh: cannot cross-build for $arch on $native" >&2; exit 2; }
  toolchain=$(pwd)/cmake/toolchain-$arch.cmake
  scripts/deps.sh --arch "$arch"
else
  scripts/deps.sh  # debhelper and lintian among them
fi

if [ -z "$build" ]; then
  build=$(pwd)/build-package
  [ -z "$toolchain" ] || build=$build-$arch
  out=${out:-$(pwd)/build-package}
  testing=OFF
  [ "$test" = no ] || testing=ON
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=$testing -DQUELLOR_BENCHMARKS=OFF \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >/dev/null
  if [ "$test" = yes ]; then
    cmake --build "$build" -j"$(nproc)"
  else
    cmake --build "$build" -j"$(nproc)" --target quellor quellorctl
  fi
fi
for f in agents/quellor/quellor tools/quellorctl; do
  [ -x "$build/$f" ] || { echo "package.sh: $build/$f is not built" >&2; exit 1; }
done
if [ "$test" = yes ]; then
  # The unit tests; the end-to-end ones need the helper installed on this
  # machine (scripts/test.sh).
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -L unit >&2
fi
out=${out:-$build}
mkdir -p "$out"

# The package's version is the project's; the changelog must name it.
version=$(sed -n 's/^project(quellor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
logged=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$version" != "$logged" ]; then
  echo "package.sh: the project's version is $version but debian/changelog names $logged" >&2
  exit 1
fi

# dh works in a copy of debian/, so the source tree stays as it is. A
# cross-built package is made with the target's architecture variables (and
# its strip and shared-library tools).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/quellor-$version"
cp -a debian "$work/quellor-$version/"
(
  cd "$work/quellor-$version"
  QUELLOR_BUILD_DIR="$build" QUELLOR_DEB_DIR="$out" DEB_BUILD_OPTIONS=noautodbgsym \
    dpkg-architecture -a"$arch" -f -c debian/rules binary >"$work/dh.log" 2>&1 ||
    { cat "$work/dh.log" >&2; exit 1; }
)
deb="$out/quellor_${version}_$arch.deb"
[ -f "$deb" ] || { echo "package.sh: $deb was not made" >&2; exit 1; }

if [ "$lint" = yes ]; then
  # Every tag that remains is explained beside its override
  # (debian/quellor.lintian-overrides): errors and warnings fail the build.
  root=""
  [ "$(id -u)" -ne 0 ] || root=--allow-root
  lintian $root --fail-on error,warning --display-info "$deb"
fi
echo "$deb"
