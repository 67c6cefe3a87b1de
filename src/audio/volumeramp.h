#pragma once

#include "framesource.h"

#include <cstddef>

namespace audio {

/// A gain on interleaved stereo frames that moves to each new target in a straight line across
/// RampFrames frames, so that volume steps sent every 10 ms join into one smooth fade and no
/// two consecutive frames differ in gain by more than the ramp's slope.
class VolumeRamp {
public:
    static constexpr int RampFrames = OutputRate / 100;

    explicit VolumeRamp(float gain = 1.0f);

    /// Starts a ramp from the gain now to `target`.
    void setTarget(float target);
    /// Takes `gain` at once, with no ramp: for a start from silence, where nothing is heard
    /// that could click.
    void jumpTo(float gain);
    float target() const { return target_; }
    float gain() const { return gain_; }

    /// Multiplies `count` frames by the gain, moving it along the ramp frame by frame.
    void apply(float *frames, size_t count);

private:
    float gain_;
    float target_;
    float from_;         // the gain the ramp started from
    int framesLeft_ = 0; // frames until the ramp reaches the target
};

} // namespace audio
