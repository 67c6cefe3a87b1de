#!/usr/bin/env bash
# Prints the slowest tests of the JUnit files that CTest wrote (ctest --output-junit FILE), one
# line each with its time and the file it came from (debug, release, asan).
#
# Usage: scripts/lib/slowest-tests.sh COUNT FILE...
set -euo pipefail

count=$1
shift
for file in "$@"; do
    [[ -s $file ]] || continue
    build=$(basename "$file" .xml)
    # <testcase name="apitest" classname="apitest" time="3.21" status="run">
    grep -o '<testcase name="[^"]*"[^>]* time="[0-9.]*"' "$file" |
        sed -E 's/<testcase name="([^"]*)".* time="([0-9.]*)"/\2 \1/' |
        while read -r seconds name; do
            printf '%8.1f s  %s (%s)\n' "$seconds" "$name" "$build"
        done
done | sort -rn | head -n "$count"
