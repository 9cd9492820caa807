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

# Fuzzing under ASan and UBSan (clang): replay the committed corpus, then fuzz
# for a bounded time. New inputs go to a scratch copy, not the committed seeds.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLOR_FUZZERS=ON \
  -DQUELLOR_SANITIZE=ON -DQUELLOR_BENCHMARKS=OFF -DBUILD_TESTING=OFF
cmake --build build-fuzz -j"$jobs" --target decode_fuzzer
build-fuzz/tests/fuzz/decode_fuzzer -runs=0 tests/fuzz/corpus/decode
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build-fuzz/tests/fuzz/decode_fuzzer -max_total_time="${QUELLOR_FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$scratch" tests/fuzz/corpus/decode
