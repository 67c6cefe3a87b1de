/*
 * Reads stereo frames through a pull callback and gives them out at a slightly different rate by
 * cubic interpolation. The position is index_ plus fraction_; process advances it by step_ per
 * output frame, and fill keeps the neighbouring frames it needs in a sliding buffer.
 */
#include "driftresampler.h"

#include <algorithm>
#include <cmath>

namespace audio {

namespace {
constexpr size_t BlockFrames = 1024;
}

DriftResampler::DriftResampler() {
    // At most three old frames remain when fill pulls a block, so the buffer fits without
    // reallocating.
    buffer_.reserve((BlockFrames + 4) * 2);
}

void DriftResampler::reset(int64_t frame) {
    bufferStart_ = frame;
    bufferFrames_ = 0;
    buffer_.clear();
    index_ = frame;
    fraction_ = 0.0;
    end_ = INT64_MAX;
}

// Makes the buffer reach two frames past index_, or the last frame before end_. Returns false when
// the pull gives nothing; what was buffered stays, so a later call can go on.
bool DriftResampler::fill(const Pull &pull) {
    const int64_t lastNeeded = std::min(index_ + 2, end_ - 1);
    while (bufferStart_ + static_cast<int64_t>(bufferFrames_) <= lastNeeded) {
        // Only the frame before the current one is still needed of what came before.
        const auto drop = static_cast<size_t>(
            std::clamp<int64_t>(index_ - 1 - bufferStart_, 0, static_cast<int64_t>(bufferFrames_)));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(drop * 2));
        bufferStart_ += static_cast<int64_t>(drop);
        bufferFrames_ -= drop;
        buffer_.resize((bufferFrames_ + BlockFrames) * 2);
        const size_t got = pull(buffer_.data() + bufferFrames_ * 2, BlockFrames);
        bufferFrames_ += got;
        buffer_.resize(bufferFrames_ * 2);
        if (got == 0)
            return false;
    }
    return true;
}

float DriftResampler::at(int64_t frame, int channel) const {
    // Past the end the interpolation sees silence.
    if (frame >= end_)
        return 0.0f;
    // Right after a reset there is no frame before the first; it stands in for itself.
    const int64_t i = std::max(frame, bufferStart_) - bufferStart_;
    return buffer_[static_cast<size_t>(i) * 2 + static_cast<size_t>(channel)];
}

size_t DriftResampler::process(float *out, size_t frames, const Pull &pull) {
    size_t given = 0;
    for (; given < frames && !finished(); ++given) {
        // Position and fraction are untouched here, so the next call resumes at this same output
        // frame.
        if (!fill(pull))
            break;
        for (int c = 0; c < 2; ++c) {
            float &y = out[given * 2 + static_cast<size_t>(c)];
            // On a whole frame the sample is copied unchanged; with a step of exactly 1 after a
            // reset, the sound passes through bit for bit.
            if (fraction_ == 0.0) {
                y = at(index_, c);
                continue;
            }
            const double xm1 = at(index_ - 1, c);
            const double x0 = at(index_, c);
            const double x1 = at(index_ + 1, c);
            const double x2 = at(index_ + 2, c);
            const double t = fraction_;
            // Catmull-Rom coefficients: the curve gives x0 at t = 0 and x1 at t = 1, so it passes
            // through the source samples.
            const double c1 = 0.5 * (x1 - xm1);
            const double c2 = xm1 - 2.5 * x0 + 2.0 * x1 - 0.5 * x2;
            const double c3 = 0.5 * (x2 - xm1) + 1.5 * (x0 - x1);
            y = static_cast<float>(((c3 * t + c2) * t + c1) * t + x0);
        }
        fraction_ += step_;
        // Keeps fraction_ below 1: 0.75 plus a step of 1.5 is 2.25, so index_ moves by 2 and 0.25
        // remains.
        const double whole = std::floor(fraction_);
        index_ += static_cast<int64_t>(whole);
        fraction_ -= whole;
    }
    return given;
}

} // namespace audio
