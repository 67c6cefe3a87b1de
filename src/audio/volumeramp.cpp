#include "volumeramp.h"

namespace audio {

VolumeRamp::VolumeRamp(float gain)
    : gain_(gain)
    , target_(gain)
    , from_(gain) {}

void VolumeRamp::setTarget(float target) {
    from_ = gain_;
    target_ = target;
    framesLeft_ = RampFrames;
}

void VolumeRamp::jumpTo(float gain) {
    gain_ = gain;
    target_ = gain;
    from_ = gain;
    framesLeft_ = 0;
}

void VolumeRamp::apply(float *frames, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (framesLeft_ > 0) {
            // Each gain from the ramp's ends, not from the previous one: no rounding builds up.
            --framesLeft_;
            const double done = static_cast<double>(RampFrames - framesLeft_) / RampFrames;
            gain_ = static_cast<float>(from_ + (static_cast<double>(target_) - from_) * done);
        }
        frames[i * 2] *= gain_;
        frames[i * 2 + 1] *= gain_;
    }
}

} // namespace audio
