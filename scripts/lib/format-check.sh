#!/usr/bin/env bash
# Checks that the project's C and C++ sources and headers follow .clang-format, and names the
# ones that do not. It changes nothing; `clang-format -i FILE` formats a file in place.
#
# Usage: scripts/lib/format-check.sh [FILE...]
#   (without arguments: every source and header in src/, tests/, service/ and bench/)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

if ! command -v clang-format >/dev/null; then
    echo "format-check: clang-format is missing (Debian: clang-format)" >&2
    exit 2
fi

if [[ $# -gt 0 ]]; then
    files=("$@")
else
    mapfile -t files < <(find src tests service bench -type f \
        \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) | sort)
fi

unformatted=0
for file in "${files[@]}"; do
    # --dry-run reports each place that differs as a warning; --Werror makes that a failure.
    if ! report=$(clang-format --dry-run --Werror "$file" 2>&1); then
        places=$(grep -c ': error: ' <<<"$report" || true)
        echo "not formatted: $file ($places places)"
        unformatted=$((unformatted + 1))
    fi
done

echo "format-check: $((${#files[@]} - unformatted)) of ${#files[@]} files formatted ($(clang-format --version))"
[[ $unformatted -eq 0 ]]
