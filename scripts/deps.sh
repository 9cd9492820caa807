#!/bin/sh
# Installs what building and testing need (Debian 12). Idempotent.
set -eu
PKGS="build-essential cmake clang libfmt-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
libgtest-dev libgmock-dev libbenchmark-dev libcap2-bin util-linux iproute2 lsof python3 openssl
debhelper lintian libseccomp-dev pkgconf"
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
