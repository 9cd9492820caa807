#!/bin/sh
# Builds everything and runs every test: unit and end-to-end tests on a normal
# build, the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Run as root (end-to-end tests install the helper with file capabilities).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
# No test may reach a cloud instance metadata service.
export AWS_EC2_METADATA_DISABLED=true

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUELLOR_SANITIZE=ON -DQUELLOR_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -L unit

# Fuzzing under ASan and UBSan (clang): replay each target's committed corpus,
# then fuzz for a bounded time, shared out between the targets. New inputs go
# to scratch copies, not the committed seeds.
fuzzers="decode sock_diag"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLOR_FUZZERS=ON \
  -DQUELLOR_SANITIZE=ON -DQUELLOR_BENCHMARKS=OFF -DBUILD_TESTING=OFF
# shellcheck disable=SC2046,SC2086
cmake --build build-fuzz -j"$jobs" --target $(printf '%s_fuzzer ' $fuzzers)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck disable=SC2086
seconds=$(( ${QUELLOR_FUZZ_SECONDS:-60} / $(echo $fuzzers | wc -w) ))
for f in $fuzzers; do
  build-fuzz/tests/fuzz/"$f"_fuzzer -runs=0 tests/fuzz/corpus/"$f"
  mkdir "$scratch/$f"
  build-fuzz/tests/fuzz/"$f"_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$scratch/$f" tests/fuzz/corpus/"$f"
done
