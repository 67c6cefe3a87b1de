#!/usr/bin/env bash
# Builds the unit and soak tests of the "asan" preset (clang 14 with AddressSanitizer and
# UndefinedBehaviorSanitizer on every target of the project, the same build that holds the fuzz
# targets of scripts/lib/fuzz-tests.sh) and runs them inside the private test environment
# (scripts/lib/test-env.sh). Any sanitizer report fails the run: ASan and UBSan stop
# the program at the first report, LeakSanitizer fails it at exit (leaks that arise inside system
# and Qt libraries are suppressed in scripts/lib/lsan.supp; our own code's are not).
#
# Whole-program tests (label e2e) do not run here; see docs/testing.md.
#
# Usage: scripts/lib/sanitizer-tests.sh [ctest arguments...]
#   MELODECK_SOAK_HOURS  simulated hours of the soak test (default here 30; the release run's 72
#                        take too long under the sanitizers)
#   MELODECK_JOBS        parallel compile jobs (default: the number of processors)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source scripts/lib/packages.sh
melodeck_install_packages

seconds_since() { echo $(($(date +%s) - $1)); }

started=$(date +%s)
cmake --preset asan
cmake --build --preset asan --parallel "${MELODECK_JOBS:-$(nproc)}" --target melodeck_unit_tests
built=$(date +%s)
echo "sanitizer build: $(seconds_since "$started") s"

# The report options are in the asan test preset (CMakePresets.json), so that a plain
# `ctest --preset asan` is as strict as this script.
export MELODECK_SOAK_HOURS=${MELODECK_SOAK_HOURS:-30}
echo "soak test under sanitizers: ${MELODECK_SOAK_HOURS} simulated hours"

status=0
# A test that fails is run once more: the real-audio checks measure output levels and timing,
# which the sanitizers' slow-down can push past their bounds on a busy machine. A sanitizer
# report stops the program every time, so it still fails the run.
scripts/lib/test-env.sh ctest --preset asan --label-exclude e2e --repeat until-pass:2 "$@" || status=$?
echo "sanitizer tests: $(seconds_since "$built") s (build and tests: $(seconds_since "$started") s)"
exit "$status"
