/*
 * Converts between frame counts and nanoseconds in integers, splitting off whole seconds first.
 */
#include "audiooutput.h"

#include "framesource.h"

namespace audio {

namespace {

constexpr int64_t NsPerSecond = 1'000'000'000;

// C++ division truncates towards zero; this rounds down, so -7 / 2 gives -4 and the remainders
// below are never negative.
int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

int64_t instantOfFrame(int64_t startNs, int64_t frames) {
    // Whole seconds apart keep the product small for songs of any length.
    const int64_t seconds = floorDiv(frames, OutputRate);
    const int64_t rest = frames - seconds * OutputRate;
    return startNs + seconds * NsPerSecond + rest * NsPerSecond / OutputRate;
}

// Adding half a second's worth before the floor rounds to nearest.
int64_t framesNearest(int64_t ns) {
    const int64_t seconds = floorDiv(ns, NsPerSecond);
    const int64_t rest = ns - seconds * NsPerSecond;
    return seconds * OutputRate + floorDiv(rest * OutputRate + NsPerSecond / 2, NsPerSecond);
}

} // namespace audio
