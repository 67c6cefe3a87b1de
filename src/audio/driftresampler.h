#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace audio {

/// Reads interleaved stereo frames at a step near 1 (input frames per output frame) through a
/// 4-point cubic (Catmull-Rom) interpolation, to pull playback a little ahead or behind without
/// a jump. It knows the exact position in the input of the next frame it gives, so the caller
/// can compare it with the clock. At a step of exactly 1 from a whole position, the output is
/// the input itself, bit for bit.
///
/// Positions count frames on the caller's timeline (the song's frames, going on through loops).
class DriftResampler {
public:
    /// Fills `out` with up to `frames` input frames; returns how many there were.
    using Pull = std::function<size_t(float *out, size_t frames)>;

    DriftResampler();

    /// Forgets all input; the next output frame is input frame `frame`, which the next pull
    /// delivers first.
    void reset(int64_t frame);
    /// The input ends before frame `frame` (nothing follows it but silence).
    void setEnd(int64_t frame) { end_ = frame; }
    void setStep(double step) { step_ = step; }
    double step() const { return step_; }

    /// The input position of the next output frame.
    double position() const { return static_cast<double>(index_) + fraction_; }
    /// True once every input frame before the end has been given.
    bool finished() const { return index_ >= end_; }

    /// Gives up to `frames` output frames; fewer when the input runs dry or ends.
    size_t process(float *out, size_t frames, const Pull &pull);

private:
    bool fill(const Pull &pull); // makes frames index_ - 1 .. index_ + 2 available
    float at(int64_t frame, int channel) const;

    std::vector<float> buffer_; // input frames from bufferStart_ on
    int64_t bufferStart_ = 0;
    size_t bufferFrames_ = 0;
    bool pulledDry_ = false; // the last pull gave less than asked
    int64_t index_ = 0;
    double fraction_ = 0.0;
    double step_ = 1.0;
    int64_t end_ = INT64_MAX;
};

} // namespace audio
