#!/bin/sh
# Builds the helper, installs a copy the production way into a temporary
# directory (mode 0500, owned by nobody, file capabilities) and runs it as
# nobody. Run as root on Debian 12.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh

cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQUELLOR_BENCHMARKS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target quellor

demo=$(mktemp -d /tmp/quellor-demo-XXXXXX)
trap 'rm -rf "$demo"' EXIT INT TERM
chmod 0755 "$demo"
cmake --install build-demo --prefix "$demo/prefix" >/dev/null

# Production install: only the agent's user (here nobody) may run the file,
# and the capabilities belong to the file, not to a user.
install -d -m 0755 "$demo/agent"
install -m 0500 -o nobody -g nogroup "$demo/prefix/bin/quellor" "$demo/agent/quellor"
setcap cap_dac_read_search,cap_sys_ptrace+ep "$demo/agent/quellor"
bin="$demo/agent/quellor"

show() {
  echo
  echo "\$ quellor $*"
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$bin" "$@" </dev/null
}

echo
ls -l "$bin"
getcap "$bin"
show -version
show -build-version
show -help
