#!/bin/sh
# Installs what building and testing need (Debian 12 or 13). Idempotent.
#
#   scripts/deps.sh [--arch ARCH]
#
# --arch  also what cross-building for ARCH (arm64) and running its tests
#         under qemu-user need: the cross compiler, and the development
#         packages of ARCH beside the native ones (multiarch).
set -eu

arch=""
case "${1:-}" in
  --arch) [ $# -eq 2 ] || { echo "usage: $0 [--arch ARCH]" >&2; exit 2; }; arch=$2 ;;
  "") ;;
  *) echo "usage: $0 [--arch ARCH]" >&2; exit 2 ;;
esac

# libc-ares-dev and dpkg-dev (apt-get source): the portable build's static
# libcurl (scripts/build-curl.sh).
PKGS="build-essential cmake clang libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
libgtest-dev libgmock-dev libbenchmark-dev libcap2-bin util-linux iproute2 lsof python3 openssl
debhelper lintian libseccomp-dev pkgconf libc-ares-dev dpkg-dev"
if [ -n "$arch" ] && [ "$arch" != "$(dpkg --print-architecture)" ]; then
  case "$arch" in
    arm64) ;;
    *) echo "deps.sh: no cross build for $arch" >&2; exit 2 ;;
  esac
  PKGS="$PKGS crossbuild-essential-$arch qemu-user-static"
  for p in libfmt-dev libseccomp-dev libgtest-dev libgmock-dev libcurl4-openssl-dev libssl-dev libc-ares-dev; do
    PKGS="$PKGS $p:$arch"
  done
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
    apt-get update -qq
  fi
fi

missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq $missing
fi
