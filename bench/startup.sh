#!/bin/sh
# Start-up cost of the helper's configuration stage, side by side with a
# trivial dynamic C++ program that reads standard input to its end.
#   bench/startup.sh [BUILD_DIR]   (default: build-bench, a RelWithDebInfo build)
# Needs /work/shared/bench/abrun.py (or ABRUN=path) and /usr/bin/time.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-bench}
abrun=${ABRUN:-/work/shared/bench/abrun.py}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DQUELLOR_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target quellor >/dev/null
bin="$build/agents/quellor/quellor"

work=$(mktemp -d /tmp/quellor-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
cat >"$work/trivial.cc" <<'CC'
#include <iostream>
#include <string>
int main() { std::string line; while (std::getline(std::cin, line)) {} return 0; }
CC
g++ -O2 -o "$work/trivial" "$work/trivial.cc"
printf '{"license": false, "help-json": false}\n' >"$work/a.json"

python3 "$abrun" -r 41 --label "start-up, configuration stage" \
  "trivial=$work/trivial" \
  "version=$bin -version" \
  "help=$bin -help" \
  "files=$bin -config-file=$work/a.json,$work/a.json -version"

echo
echo "# peak RSS (kB), /usr/bin/time -v"
for args in "" "-version" "-help" "-config-file=$work/a.json -version"; do
  if [ -z "$args" ]; then
    rss=$(/usr/bin/time -v "$work/trivial" </dev/null 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}')
    echo "trivial                      $rss"
  else
    # shellcheck disable=SC2086
    rss=$(/usr/bin/time -v "$bin" $args </dev/null 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}')
    printf 'quellor %-20s %s\n' "$(echo "$args" | cut -c1-20)" "$rss"
  fi
done
