#!/usr/bin/env bash
# Builds the "release" preset, the configuration users get (the player, which the package check
# then packages, and the unit tests), and runs its unit tests and the soak test (72 simulated
# hours) inside the private test environment (scripts/lib/test-env.sh). Release builds leave
# debug logging off and compile assertions out, so a test that leans on either shows up here.
#
# Usage: scripts/lib/release-tests.sh [ctest arguments...]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source scripts/lib/packages.sh
melodeck_install_packages

started=$(date +%s)
cmake --preset release
cmake --build --preset release --target melodeck melodeck_unit_tests
echo "release build: $(($(date +%s) - started)) s"

# A test that fails is run once more: the real-audio checks share one sound server and two cores
# with everything else the run does; a second failure fails the run.
exec scripts/lib/test-env.sh ctest --preset release --label-regex '^(unit|soak)$' \
    --repeat until-pass:2 "$@"
