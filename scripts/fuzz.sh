#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz, replays each target's committed
# seed corpus, then fuzzes each target in turn and prints, per target, the
# executions and the coverage it started from and reached.
#
#   scripts/fuzz.sh SECONDS [TARGET...]   # every target (or those named: decode, decode:65536) for SECONDS
#   scripts/fuzz.sh --share SECONDS       # SECONDS shared out between the targets
#   scripts/fuzz.sh --replay              # the corpora only
#
# New inputs go to scratch copies, not to the committed seeds; a crash fails
# the script and its input is kept in build-fuzz/artifacts/.
set -eu
cd "$(dirname "$0")/.."

# target and the longest input to try (0: libFuzzer's default, from the seeds).
# The decoder runs twice: inputs up to 64 KiB (the large seeds cut there) go
# fast; those of several MiB cost some 100 ms each.
targets="decode:65536 decode:4194304 sock_diag:0 container_name:0 socket_table:0 option_file:0 ssm_page:0 credentials:0 reader_records:0 passwd:0"

usage() { echo "usage: scripts/fuzz.sh SECONDS [TARGET...] | --share SECONDS | --replay" >&2; exit 2; }
share=false
seconds=0
case "${1:-}" in
  --replay) [ $# -eq 1 ] || usage ;;
  --share) [ $# -eq 2 ] || usage; share=true; seconds=$2 ;;
  *)
    [ $# -ge 1 ] || usage
    seconds=$1
    shift
    if [ $# -gt 0 ]; then
      chosen=""
      for t in $targets; do
        for want in "$@"; do
          if [ "${t%%:*}" = "$want" ] || [ "$t" = "$want" ]; then chosen="$chosen $t"; fi
        done
      done
      [ -n "$chosen" ] || usage
      targets=$chosen
    fi
    ;;
esac
case "$seconds" in *[!0-9]*|'') usage ;; esac
n=$(echo "$targets" | wc -w)
if $share; then seconds=$((seconds / n)); fi
[ "${1:-}" = --replay ] || [ "$seconds" -gt 0 ] || usage

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLOR_FUZZERS=ON \
  -DQUELLOR_SANITIZE=ON -DQUELLOR_BENCHMARKS=OFF -DBUILD_TESTING=OFF >/dev/null
names=""
for t in $targets; do
  case "$names " in *" ${t%%:*}_fuzzer "*) ;; *) names="$names ${t%%:*}_fuzzer" ;; esac
done
# shellcheck disable=SC2086
cmake --build build-fuzz -j"$(nproc)" --target $names >/dev/null
mkdir -p build-fuzz/artifacts
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Scratch directories of targets whose process has gone (libFuzzer ends
# without exit handlers): quellor-fuzz-PID-STARTTIME.
sweep() {
  for d in /dev/shm/quellor-fuzz-* /tmp/quellor-fuzz-*; do
    [ -d "$d" ] || continue
    id=${d##*/quellor-fuzz-}
    [ "$(cut -d' ' -f22 /proc/"${id%%-*}"/stat 2>/dev/null)" = "${id#*-}" ] || rm -rf "$d"
  done
}

# The figure after NAME: in the first (or, with last, the last) line of log
# that holds MARK.
figure() { grep -F "$2" "$1" | { if [ "${4:-}" = last ]; then tail -n 1; else head -n 1; fi; } |
  sed -n "s/.*$3: *\([0-9]*\).*/\1/p"; }

for t in $targets; do
  f=${t%%:*}
  max=${t#*:}
  bin=build-fuzz/tests/fuzz/${f}_fuzzer
  limit=""
  [ "$max" = 0 ] || limit="-max_len=$max"
  label=$f
  [ "$max" = 0 ] || label="$f<=$((max / 1024))K"
  log=$scratch/$f-$max.log
  # The committed seeds, each once: they must all pass.
  # shellcheck disable=SC2086
  if ! "$bin" -runs=0 $limit -artifact_prefix=build-fuzz/artifacts/"$f"- tests/fuzz/corpus/"$f" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz.sh: $label: a seed fails" >&2
    exit 1
  fi
  sweep
  [ "$seconds" -gt 0 ] || { echo "$label: corpus replayed"; continue; }
  mkdir "$scratch/$f-$max"
  # shellcheck disable=SC2086
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 $limit -print_final_stats=1 \
      -artifact_prefix=build-fuzz/artifacts/"$f"- "$scratch/$f-$max" tests/fuzz/corpus/"$f" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz.sh: $label: failed; the input is in build-fuzz/artifacts/" >&2
    exit 1
  fi
  sweep
  execs=$(figure "$log" stat::number_of_executed_units number_of_executed_units)
  added=$(figure "$log" stat::new_units_added new_units_added)
  printf '%-20s %5ss %11s execs %8s/s  edges %5s -> %5s  features %6s -> %6s  new inputs %s\n' "$label" "$seconds" \
    "$execs" "$((execs / seconds))" "$(figure "$log" INITED cov)" "$(figure "$log" cov: cov last)" \
    "$(figure "$log" INITED ft)" "$(figure "$log" ft: ft last)" "$added"
done
