#!/bin/sh
# Lists what end-to-end test runs left behind on this machine: their
# directories (with any file that still holds capabilities), control groups,
# mounts and processes; exits 1 when there is anything.
#
#   scripts/check-no-leftovers.sh OWNER...   # what these runs left (their owners must have ended)
#   scripts/check-no-leftovers.sh            # what any run whose owner has died left
#
# An owner is the "PID-STARTTIME" that a run's files and control groups are
# named after (tests/e2e/harness.py). Runs of other build trees may go on
# meanwhile: what belongs to a live run is never listed. To remove what dead
# runs left: /usr/bin/python3 tests/e2e/harness.py --sweep
set -eu
cd "$(dirname "$0")/.."
exec /usr/bin/python3 tests/e2e/harness.py --leftovers "$@"
