#include "volumeramp.h"

namespace audio {

VolumeRamp::VolumeRamp(float gain)
    : gain_(gain)
    , target_(gain) {}

void VolumeRamp::setTarget(float target) {
    target_ = target;
    slope_ = (target_ - gain_) / RampFrames;
    framesLeft_ = RampFrames;
}

void VolumeRamp::apply(float *frames, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (framesLeft_ > 0) {
            // The last step lands on the target itself, whatever rounding did on the way.
            gain_ = --framesLeft_ == 0 ? target_ : gain_ + slope_;
        }
        frames[i * 2] *= gain_;
        frames[i * 2 + 1] *= gain_;
    }
}

} // namespace audio
