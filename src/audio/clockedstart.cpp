/*
 * Lines a source up with the wall clock: start() fixes the silence and the first source frame,
 * then repeated pump() calls feed the output. What a full output refuses is remembered and offered
 * first next time.
 */
#include "clockedstart.h"

#include <algorithm>

namespace audio {

namespace {
constexpr size_t ChunkFrames = 1024;
}

// With frame 1000, a gap of 480 gives 480 frames of silence and first frame 1000; a gap of -300
// gives no silence and first frame 1300.
StartPlan planStart(int64_t frame, int64_t atNs, int64_t firstHeardAtNs) {
    // Frames between the output's first sound and the wanted instant: positive is early (fill
    // with silence), negative is late (skip as much of the song).
    const int64_t gap = framesNearest(atNs - firstHeardAtNs);
    return {std::max<int64_t>(gap, 0), frame + std::max<int64_t>(-gap, 0)};
}

ClockedStart::ClockedStart(FrameSource &source, AudioOutput &output)
    : source_(source)
    , output_(output) {}

bool ClockedStart::start(int64_t frame, int64_t atNs, int64_t nowNs) {
    // Started as early as its latency allows, and before planning, because only a running output
    // can tell when its first frame will really sound.
    output_.start(nowNs + output_.latencyNs());
    const StartPlan plan = planStart(frame, atNs, output_.nextFrameHeardAtNs());
    silence_ = plan.silenceFrames;
    silenceLeft_ = silence_;
    first_ = plan.firstFrame;
    // Frames left over from an earlier start must not be played after the seek.
    chunk_.clear();
    chunkOffset_ = 0;
    sourceEnded_ = !source_.seekToSample(first_);
    return !sourceEnded_;
}

size_t ClockedStart::pump() {
    size_t written = 0;
    static const std::vector<float> silence(ChunkFrames * OutputChannels, 0.0f);
    while (silenceLeft_ > 0) {
        const auto want = static_cast<size_t>(std::min<int64_t>(silenceLeft_, ChunkFrames));
        const size_t taken = output_.write(silence.data(), want);
        silenceLeft_ -= static_cast<int64_t>(taken);
        written += taken;
        // A short write means the output is full; silenceLeft_ holds the rest for the next call.
        if (taken < want)
            return written;
    }
    while (true) {
        // chunkOffset_ counts frames while chunk_ holds single samples, hence the factor.
        if (chunkOffset_ * OutputChannels >= chunk_.size()) {
            if (sourceEnded_)
                return written;
            chunk_.resize(ChunkFrames * OutputChannels);
            const int64_t got = source_.read(chunk_.data(), ChunkFrames);
            chunk_.resize(static_cast<size_t>(std::max<int64_t>(got, 0)) * OutputChannels);
            chunkOffset_ = 0;
            // A short read marks the end, yet the frames it did bring are still written below.
            if (got < static_cast<int64_t>(ChunkFrames))
                sourceEnded_ = true;
            if (got <= 0)
                return written;
        }
        const size_t pending = chunk_.size() / OutputChannels - chunkOffset_;
        const size_t taken = output_.write(chunk_.data() + chunkOffset_ * OutputChannels, pending);
        // If 600 of 1024 pending frames are taken, the next call offers the remaining 424.
        chunkOffset_ += taken;
        written += taken;
        if (taken < pending)
            return written;
    }
}

} // namespace audio
