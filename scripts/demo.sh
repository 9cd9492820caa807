#!/bin/sh
# Builds the helper and quellorctl, installs a copy the production way into a
# temporary directory (mode 0500, owned by nobody, file capabilities) and runs
# it as nobody: its informational options, then real requests through
# quellorctl, the way the monitoring agent talks to it. Run as root on Debian 12.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh

cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQUELLOR_BENCHMARKS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target quellor quellorctl

demo=$(mktemp -d /tmp/quellor-demo-XXXXXX)
listener=""
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  rm -rf "$demo"
}
trap cleanup EXIT INT TERM
chmod 0755 "$demo"
cmake --install build-demo --prefix "$demo/prefix" >/dev/null

# Production install: only the agent's user (here nobody) may run the file,
# and the capabilities belong to the file, not to a user.
install -d -m 0755 "$demo/agent"
install -m 0500 -o nobody -g nogroup "$demo/prefix/libexec/harnwick/quellor" "$demo/agent/quellor"
setcap cap_dac_read_search,cap_sys_ptrace+ep "$demo/agent/quellor"
install -m 0755 "$demo/prefix/bin/quellorctl" "$demo/agent/quellorctl"
bin="$demo/agent/quellor"
ctl="$demo/agent/quellorctl"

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

# A process of another user (root) listening on two loopback addresses: the
# helper, run by nobody, finds them through its capabilities.
/usr/bin/python3 -c '
import socket, time
a = socket.socket(); a.bind(("127.0.0.1", 0)); a.listen()
b = socket.socket(socket.AF_INET6); b.bind(("::1", 0)); b.listen()
time.sleep(120)' &
listener=$!
sleep 0.5

ask() {
  echo
  echo "\$ quellorctl $*"
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$ctl" --helper "$bin" "$@"
}
ask version
ask bindings "$listener" --sort --name demo-listener
ask --json bindings "$listener" --sort
