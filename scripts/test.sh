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
# The end-to-end runs write down who they are; once they have ended, nothing
# of theirs may be left: no file with capabilities, control group, mount or
# process.
runs=$(mktemp)
trap 'rm -f "$runs"' EXIT
QUELLOR_E2E_TRACE=$runs ctest --test-dir build --output-on-failure -j"$jobs"
# shellcheck disable=SC2046
scripts/check-no-leftovers.sh $(cat "$runs")

# The portable build (every executable fully static): the helper and
# quellorctl link with no reachable call into NSS or the dynamic loader, and
# carry no dynamic part. (Its whole suite takes a second full build: it runs
# in scripts/distro-check.sh --portable.)
cmake -S . -B build-portable --preset portable
cmake --build build-portable -j"$jobs" --target quellor quellorctl
ctest --test-dir build-portable --output-on-failure -R '^portable_fully_static$'

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUELLOR_SANITIZE=ON -DQUELLOR_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" -L unit

# Fuzzing under ASan and UBSan (clang): replay each target's committed corpus,
# then fuzz for a bounded time, shared out between the targets.
scripts/fuzz.sh --share "${QUELLOR_FUZZ_SECONDS:-60}"
