#!/bin/sh
# Builds the Debian package quellor_<version>_<arch>.deb and checks it with
# lintian. Installs what it needs first (scripts/deps.sh, idempotent).
#
#   scripts/package.sh [--portable] [--arch ARCH] [--test] [--build-dir DIR] [--out DIR] [--no-lintian]
#
# --portable   packages the portable build (every executable static) for
#              every family, all from one payload: a Debian package
#              quellor_<version>~portable_<arch>.deb (the ~portable version
#              sorts below the Debian-native package of the same version,
#              which so replaces it), an RPM quellor-<version>-1.<rpm arch>.rpm
#              (rpmbuild, from packaging/rpm/quellor.spec) and
#              quellor_<version>_<arch>.tar.gz with packaging/tarball/install.sh
#              for hosts with neither. Prints the three paths, one a line.
# --arch       the package's architecture: this machine's (the default), or
#              arm64, cross-built on amd64 (cmake/toolchain-arm64.cmake).
# --test       builds the unit tests in the same tree and runs them before
#              packaging; a cross-built tree runs them under qemu-user.
# --build-dir  a release tree that is already built (for example the one
#              scripts/test.sh has just tested): its binaries are packaged as
#              they are. Without it, a tree is configured and built in
#              build-package/ (build-package-ARCH/ when cross-building; the
#              helper and quellorctl only, unless --test); with --portable, a
#              portable tree (QUELLOR_PORTABLE) in build-portable/
#              (build-portable-ARCH/), and a given tree must be one.
# --out        where the packages go (default: the given build directory,
#              else build-package/).
# Prints the path of the package as its last line (with --portable, the
# paths of the three).
set -eu

usage() {
  echo "usage: $0 [--portable] [--arch ARCH] [--test] [--build-dir DIR] [--out DIR] [--no-lintian]" >&2
  exit 2
}
build=""
out=""
lint=yes
test=no
portable=no
native=$(dpkg --print-architecture)
arch=$native
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
    --portable) portable=yes; shift ;;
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
if [ "$portable" = yes ] && ! command -v rpmbuild >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq rpm >/dev/null
fi

if [ -z "$build" ]; then
  build=$(pwd)/build-package
  [ "$portable" = no ] || build=$(pwd)/build-portable
  [ -z "$toolchain" ] || build=$build-$arch
  out=${out:-$(pwd)/build-package}
  testing=OFF
  [ "$test" = no ] || testing=ON
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=$testing -DQUELLOR_BENCHMARKS=OFF \
    -DQUELLOR_PORTABLE=$([ "$portable" = yes ] && echo ON || echo OFF) \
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
if [ "$portable" = yes ]; then
  # The payload serves on any Linux only if nothing of it needs the host's C
  # library: no ELF interpreter, no shared library.
  grep -qx 'QUELLOR_PORTABLE:BOOL=ON' "$build/CMakeCache.txt" ||
    { echo "package.sh: $build is not a portable tree (QUELLOR_PORTABLE=ON)" >&2; exit 1; }
  for f in agents/quellor/quellor tools/quellorctl; do
    if LC_ALL=C readelf -lW "$build/$f" | grep -q 'INTERP' || LC_ALL=C readelf -dW "$build/$f" | grep -q '(NEEDED)'; then
      echo "package.sh: $build/$f is not static" >&2
      exit 1
    fi
  done
fi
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
debversion=$version
payload=""
if [ "$portable" = yes ]; then
  # One payload for the three packages: the tree installed once. Man pages
  # are compressed as each family keeps them.
  payload=$work/payload
  DESTDIR="$payload" cmake --install "$build" --prefix /usr --strip >/dev/null
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
  "${strip:-strip}" --remove-section=.comment "$payload/usr/libexec/harnwick/quellor" "$payload/usr/bin/quellorctl"
  gzip -9n "$payload"/usr/share/man/man*/*.[0-9]
  ls "$payload"/usr/share/doc/quellor/licenses/* >/dev/null 2>&1 ||
    { echo "package.sh: the payload has no licence texts (usr/share/doc/quellor/licenses)" >&2; exit 1; }
  # The portable flavour of the Debian package: its own control file (no
  # library dependencies) and lintian overrides, its own version.
  debversion=$version~portable
  cp packaging/deb/control "$work/quellor-$version/debian/control"
  cat packaging/deb/quellor.lintian-overrides >>"$work/quellor-$version/debian/quellor.lintian-overrides"
fi
(
  cd "$work/quellor-$version"
  QUELLOR_BUILD_DIR="$build" QUELLOR_DEB_DIR="$out" DEB_BUILD_OPTIONS=noautodbgsym \
    QUELLOR_PAYLOAD_DIR="$payload" QUELLOR_DEB_VERSION="$debversion" \
    dpkg-architecture -a"$arch" -f -c debian/rules binary >"$work/dh.log" 2>&1 ||
    { cat "$work/dh.log" >&2; exit 1; }
)
deb="$out/quellor_${debversion}_$arch.deb"
[ -f "$deb" ] || { echo "package.sh: $deb was not made" >&2; exit 1; }

if [ "$lint" = yes ]; then
  # Every tag that remains is explained beside its override
  # (debian/quellor.lintian-overrides): errors and warnings fail the build.
  root=""
  [ "$(id -u)" -ne 0 ] || root=--allow-root
  lintian $root --fail-on error,warning --display-info "$deb"
fi
[ "$portable" = yes ] || { echo "$deb"; exit 0; }

# with_agent_user FILE: FILE with packaging/agent-user.sh where it says
# #AGENT_USER# (in a spec, every % doubled: rpm expands macros in scriptlets).
with_agent_user() {
  awk -v percent="$2" '
    FNR == NR { if (percent == "double") gsub(/%/, "%%"); lib = lib $0 "\n"; next }
    $0 == "#AGENT_USER#" { printf "%s", lib; next }
    { print }' packaging/agent-user.sh "$1"
}

# The RPM, for the same files. Its architecture names are RPM's.
case "$arch" in
  amd64) rpmarch=x86_64 ;;
  arm64) rpmarch=aarch64 ;;
  *) echo "package.sh: no RPM architecture for $arch" >&2; exit 1 ;;
esac
mkdir -p "$work/rpm/SPECS"
with_agent_user packaging/rpm/quellor.spec double >"$work/rpm/SPECS/quellor.spec"
rpmbuild -bb --quiet --target "$rpmarch-linux" --define "_topdir $work/rpm" --define "_rpmdir $out" \
  --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
  --define "quellor_version $version" --define "payload $payload" \
  "$work/rpm/SPECS/quellor.spec" >"$work/rpm.log" 2>&1 ||
  { cat "$work/rpm.log" >&2; exit 1; }
rpm="$out/quellor-$version-1.$rpmarch.rpm"
[ -f "$rpm" ] || { echo "package.sh: $rpm was not made" >&2; exit 1; }

# The tarball: the payload under its prefix, files.list naming each file,
# and install.sh. Owned by root, in a stable order and time.
name=quellor_${version}_$arch
top=$work/tar/$name
mkdir -p "$top/files"
cp -a "$payload/usr/." "$top/files/"
(cd "$top/files" && find . -type f | sed 's,^\./,,' | LC_ALL=C sort) >"$top/files.list"
with_agent_user packaging/tarball/install.sh single >"$top/install.sh"
chmod 0755 "$top/install.sh"
stamp=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
tar -C "$work/tar" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$stamp" -cf - "$name" |
  gzip -9n >"$out/$name.tar.gz"
echo "$deb"
echo "$rpm"
echo "$out/$name.tar.gz"
