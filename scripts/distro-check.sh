#!/bin/sh
# Checks the project on a Debian release other than this machine's: builds it,
# runs every test and packages it inside a chroot of that release, with the
# README's commands (scripts/test.sh, then scripts/package.sh). Run as root.
#
#   scripts/distro-check.sh [--clean] SUITE        SUITE: bookworm or trixie
#   scripts/distro-check.sh --portable [ROOT...]   ROOT: bullseye, bookworm,
#                                                  trixie, empty (default: all)
#
# --portable checks the portable build on other roots: the portable tree
# (build-portable/, with its tests) and its packages are built once, on this
# machine, and only its programs and tests run in the roots. In a chroot of
# Debian 11, 12 or 13 (the packages of the release that the tests need are
# installed into it, nothing that builds): the unit and end-to-end tests
# (ctest, against the packages made here); in the Debian 11 chroot also the
# RPM and the tarball installed there (tests/e2e/root_packages_test.py). The
# source tree is mounted at its own path inside. "empty" is a root with no C
# library and no shared object at all (tests/e2e/empty_root_test.py): it
# stands for a host of any C library, glibc of any version or musl.
#
# The chroot is made once with debootstrap (the minimal base: the README's
# commands install the rest, as they would on a fresh machine) and kept in
# $QUELLOR_DISTRO_CACHE/SUITE (default /var/cache/quellor-distro). Each run
# copies the source tree (tracked files and untracked ones git does not
# ignore, as they are in the working tree) afresh into it; the build trees
# are kept from the last run of the same suite unless --clean is given.
#
# Everything runs in a mount and PID namespace of its own: the chroot's /proc,
# /sys (with the cgroup hierarchies), /dev, /tmp and /run are mounted only
# there, and when the run ends, however it ends, the kernel takes the mounts
# and every process the run started away with the namespace.
set -eu

usage() {
  echo "usage: $0 [--clean] bookworm|trixie" >&2
  echo "       $0 --portable [bullseye|bookworm|trixie|empty]..." >&2
  exit 2
}
clean=no
portable=no
suite=""
roots=""
for arg in "$@"; do
  case "$arg" in
    --clean) clean=yes ;;
    --portable) portable=yes ;;
    bullseye | bookworm | trixie | empty) roots="$roots $arg"; [ -z "$suite" ] || [ "$portable" = yes ] || usage; suite=$arg ;;
    *) usage ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "distro-check.sh: run as root" >&2; exit 1; }
src=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUELLOR_DISTRO_CACHE:-/var/cache/quellor-distro}
mirror=${QUELLOR_DISTRO_MIRROR:-http://deb.debian.org/debian}
portable_tree=$src/build-portable

if [ "$portable" = yes ] && [ -z "${QUELLOR_DISTRO_INNER:-}" ] && [ -z "${QUELLOR_DISTRO_BUILT:-}" ]; then
  [ "$clean" = no ] || usage
  roots=${roots:-bullseye bookworm trixie empty}
  # debootstrap for the chroots; a static BusyBox is the shell of the empty
  # root's tests.
  for p in debootstrap busybox-static; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$p"; }
  done
  # Built once, here: the tree with its tests, and its packages.
  cmake -S "$src" -B "$portable_tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLOR_PORTABLE=ON -DBUILD_TESTING=ON \
    -DQUELLOR_BENCHMARKS=OFF >/dev/null
  cmake --build "$portable_tree" -j"$(nproc)" >/dev/null
  rm -rf "$portable_tree/packages"
  "$src/scripts/package.sh" --portable --build-dir "$portable_tree" --out "$portable_tree/packages" >/dev/null
  failed=""
  for r in $roots; do
    echo "distro-check: the portable build in $r" >&2
    if [ "$r" = empty ]; then
      # Python outside, the programs inside a root it makes of its own.
      unshare --mount --propagation private --pid --fork --kill-child \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 AWS_EC2_METADATA_DISABLED=true \
        QUELLOR_BUILD_DIR="$portable_tree" QUELLOR_PACKAGE_DIR="$portable_tree/packages" \
        /usr/bin/python3 "$src/tests/e2e/empty_root_test.py" -v || failed="$failed $r"
    else
      QUELLOR_DISTRO_BUILT=1 "$0" --portable "$r" || failed="$failed $r"
    fi
  done
  if [ -n "$failed" ]; then
    echo "distro-check: the portable build FAILED in:$failed" >&2
    exit 1
  fi
  echo "distro-check: the portable build passed in:$roots" >&2
  exit 0
fi
[ -n "$suite" ] || usage
case "$portable:$suite" in
  no:bullseye | no:empty | yes:empty) usage ;;
esac

if [ -z "${QUELLOR_DISTRO_INNER:-}" ]; then
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
  fi
  mkdir -p "$cache"
  # One run per suite at a time; --kill-child ends the namespace with this
  # script even when it is killed.
  QUELLOR_DISTRO_INNER=1 exec flock "$cache/$suite.lock" \
    unshare --mount --propagation private --pid --fork --kill-child "$0" "$@"
fi

root=$cache/$suite
mounted=""
cleanup() {
  # The namespace takes the mounts with it; unmounting here as well keeps a
  # run that is followed by another command in this namespace tidy.
  for m in $mounted; do umount -R "$m" 2>/dev/null || true; done
  rm -rf "$root.partial"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

step() {
  echo "distro-check: $*" >&2
}

if [ ! -f "$root/.quellor-chroot" ]; then
  step "making the $suite chroot in $root (debootstrap, minimal base)"
  rm -rf "$root" "$root.partial"
  debootstrap --variant=minbase "$suite" "$root.partial" "$mirror" >"$cache/$suite.debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache/$suite.debootstrap.log" >&2; exit 1; }
  cat >"$root.partial/etc/apt/sources.list" <<EOT
deb $mirror $suite main
deb $mirror $suite-updates main
deb ${mirror%/debian}/debian-security $suite-security main
EOT
  # No service a package brings is started inside the chroot.
  printf '#!/bin/sh\nexit 101\n' >"$root.partial/usr/sbin/policy-rc.d"
  chmod 0755 "$root.partial/usr/sbin/policy-rc.d"
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root.partial/etc/hosts"
  touch "$root.partial/.quellor-chroot"
  mv "$root.partial" "$root"
fi

# The chroot's root is a mount point of its own, so that tools inside that
# change mount propagation (unshare --mount-proc) work as on a real system.
mount --bind "$root" "$root"
mounted="$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
cp /etc/resolv.conf "$root/etc/resolv.conf"

if [ "$portable" = yes ]; then
  # What the tests need at run time (the release's own packages, installed
  # once); the source tree, with the portable tree in it, at its own path.
  need="python3 cmake libcap2-bin adduser iproute2 lsof openssl util-linux procps rpm binutils ca-certificates"
  missing=""
  for p in $need; do
    chroot "$root" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    step "installing$missing into the $suite chroot"
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
      sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends $missing" >"$cache/$suite.apt.log" 2>&1 ||
      { tail -n 30 "$cache/$suite.apt.log" >&2; exit 1; }
  fi
  mkdir -p "$root$src"
  mount --bind "$src" "$root$src"
  # The end-to-end tests' registry of what their runs made outlives a run
  # (in the cache, not in the chroot's /run): a run that was killed leaves
  # it to the next one, which undoes what that run left (its package, its
  # users).
  mkdir -p "$cache/$suite.e2e-state" "$root/run/quellor-e2e"
  mount --bind "$cache/$suite.e2e-state" "$root/run/quellor-e2e"
  release=$(. "$root/etc/os-release" && echo "$PRETTY_NAME")
  step "the portable build's tests in $release"
  runs=$root/tmp/e2e-runs
  : >"$runs"
  inner='cd "$src"
cd build-portable  # ctest before 3.20 has no --test-dir
ctest --output-on-failure -j"$(nproc)"
../scripts/check-no-leftovers.sh $(cat /tmp/e2e-runs)'
  # Every step runs, whatever the one before found.
  failed=""
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin AWS_EC2_METADATA_DISABLED=true \
    QUELLOR_E2E_TRACE=/tmp/e2e-runs QUELLOR_E2E_PACKAGE_DIR="$portable_tree/packages" \
    src="$src" sh -eu -c "$inner" </dev/null || failed="$failed tests"
  if [ "$suite" = bullseye ]; then
    step "the RPM and the tarball installed into $release"
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 AWS_EC2_METADATA_DISABLED=true \
      QUELLOR_TEST_ROOT="$root" QUELLOR_PACKAGE_DIR="$portable_tree/packages" \
      /usr/bin/python3 "$src/tests/e2e/root_packages_test.py" -v || failed="$failed packages"
  fi
  libc=$(chroot "$root" ldd --version | head -n 1)
  if [ -n "$failed" ]; then
    step "$release, $libc: the portable build FAILED:$failed"
    exit 1
  fi
  step "$release, $libc: the portable build passed"
  exit 0
fi

# The source tree, copied afresh; the build trees of the last run stay.
work=$root/srv/quellor
keep=$root/srv/quellor-builds
mkdir -p "$keep"
if [ -d "$work" ]; then
  find "$work" -mindepth 1 -maxdepth 1 -name 'build*' -type d -exec mv -t "$keep" {} +
  rm -rf "$work"
fi
[ "$clean" = no ] || rm -rf "$keep"/build*
mkdir -p "$work"
git -C "$src" ls-files -z --cached --others --exclude-standard |
  (cd "$src" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done; :' -) |
  tar -C "$src" --null --files-from=- -cf - | tar -C "$work" -xpf -
find "$keep" -mindepth 1 -maxdepth 1 -name 'build*' -type d -exec mv -t "$work" {} +

release=$(. "$root/etc/os-release" && echo "$PRETTY_NAME")
step "building, packaging and testing in $release"
# The test command first; then the package of the release tree it tested, as
# CI makes it (the end-to-end tests have installed and purged it already).
inner='cd /srv/quellor
scripts/test.sh
echo "distro-check: tested in $(( $(date +%s) - start ))s" >&2
scripts/package.sh --build-dir build
echo "distro-check: $(. /etc/os-release && echo "$PRETTY_NAME"), $(ldd --version | head -n 1), $(g++ --version | head -n 1): passed" >&2'
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  ${QUELLOR_FUZZ_SECONDS:+QUELLOR_FUZZ_SECONDS="$QUELLOR_FUZZ_SECONDS"} \
  start="$(date +%s)" sh -eu -c "$inner" </dev/null
