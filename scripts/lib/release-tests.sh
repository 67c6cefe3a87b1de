#!/usr/bin/env bash
# Builds the "release" preset, the configuration users get, and runs its unit tests inside the
# private test environment (scripts/lib/test-env.sh). Release builds leave debug logging off and
# compile assertions out, so a test that leans on either shows up here.
#
# Usage: scripts/lib/release-tests.sh [ctest arguments...]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source scripts/lib/packages.sh
melodeck_install_packages

started=$(date +%s)
cmake --preset release
cmake --build --preset release
echo "release build: $(($(date +%s) - started)) s"

# A test that fails is run once more: Qt 6.4's FFmpeg backend has been seen to hang once in
# QMediaPlayer::stop() under the real-audio checks (a lock inside the plugin, not ours), and a
# hang ends only at the test's function time-out.
exec scripts/lib/test-env.sh ctest --preset release --label-regex '^unit$' --repeat until-pass:2 "$@"
