#pragma once

// The tally of the Windows checks: each check() counts, and summary() prints the last line,
// "N passed, M failed", that windows-checks.sh reads.

#include <cstdio>
#include <string>

namespace checks {

inline int passed = 0;
inline int failed = 0;

inline void check(bool ok, const std::string &what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL: %s\n", what.c_str());
    }
}

/// Prints the tally; the exit code of the check program.
inline int summary() {
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

} // namespace checks
