#!/usr/bin/env bash
# Builds the libFuzzer targets in the "asan" preset (clang 14 with AddressSanitizer and
# UndefinedBehaviorSanitizer; the build the sanitizer tests use) and runs each for a bounded
# time, starting from its seed inputs in tests/fuzz/corpus/<target>/, two at a time. Any finding (crash, sanitizer report, broken rule,
# time-out, memory beyond the limit) fails the run; the input that caused it is kept under
# build/asan/fuzz/findings/<target>/ and its log under build/asan/fuzz/logs/.
#
# Usage: scripts/lib/fuzz-tests.sh [target...]     (default: every target)
#   MELODECK_FUZZ_SECONDS  time per target (default 60)
#   MELODECK_FUZZ_JOBS     targets run at once (default 2)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source scripts/lib/packages.sh
melodeck_install_packages

seconds=${MELODECK_FUZZ_SECONDS:-60}
jobs=${MELODECK_FUZZ_JOBS:-2}
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    targets=(json schedule_day device_record stored_schedule manifest installer_name)
fi

cmake --preset asan
cmake --build --preset asan --parallel "${MELODECK_JOBS:-$(nproc)}" --target melodeck_fuzzers

targets_dir=build/asan/tests/fuzz
build=build/asan/fuzz
rm -rf "$build/findings" "$build/logs" "$build/work"
mkdir -p "$build/logs"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lib/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen

run_target() { # run_target NAME: the target's exit status
    local name=$1
    # New inputs go to a scratch directory; the committed seeds are only read.
    mkdir -p "$build/findings/$name" "$build/work/$name"
    "$targets_dir/fuzz_$name" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -dict=tests/fuzz/json.dict -print_final_stats=1 \
        -artifact_prefix="$build/findings/$name/" \
        "$build/work/$name" "tests/fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1
}

declare -A pids=()
failed=()
wait_one() {
    local done_pid name
    wait -n -p done_pid "${!pids[@]}" && status=0 || status=$?
    name=${pids[$done_pid]}
    unset "pids[$done_pid]"
    if [[ $status -eq 0 ]]; then
        echo "fuzz $name: no finding ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$') runs)"
    else
        echo "fuzz $name: FINDING (status $status); log: $build/logs/$name.log"
        tail -n 40 "$build/logs/$name.log"
        failed+=("$name")
    fi
}

for name in "${targets[@]}"; do
    if [[ ${#pids[@]} -ge $jobs ]]; then
        wait_one
    fi
    run_target "$name" &
    pids[$!]=$name
done
while [[ ${#pids[@]} -gt 0 ]]; do
    wait_one
done

if [[ ${#failed[@]} -gt 0 ]]; then
    echo "fuzz findings in: ${failed[*]} (inputs under $build/findings/)" >&2
    exit 1
fi
echo "fuzzing: no findings"
