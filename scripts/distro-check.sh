#!/bin/sh
# Checks the project on a Debian release other than this machine's: builds it,
# runs every test and packages it inside a chroot of that release, with the
# README's commands (scripts/test.sh, then scripts/package.sh). Run as root.
#
#   scripts/distro-check.sh [--clean] SUITE        SUITE: bookworm or trixie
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
  exit 2
}
clean=no
suite=""
for arg in "$@"; do
  case "$arg" in
    --clean) clean=yes ;;
    bookworm | trixie) [ -z "$suite" ] || usage; suite=$arg ;;
    *) usage ;;
  esac
done
[ -n "$suite" ] || usage
[ "$(id -u)" -eq 0 ] || { echo "distro-check.sh: run as root" >&2; exit 1; }
src=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUELLOR_DISTRO_CACHE:-/var/cache/quellor-distro}
mirror=${QUELLOR_DISTRO_MIRROR:-http://deb.debian.org/debian}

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
