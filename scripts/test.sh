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
