#pragma once

#include "audiooutput.h"
#include "framesource.h"

#include <cstdint>
#include <vector>

namespace audio {

/// How to have frame `frame` heard at `atNs` from an output whose first frame sounds at
/// `firstHeardAtNs`: so many frames of silence first when early, or, when late, a later first
/// frame by as much as it is late.
struct StartPlan {
    int64_t silenceFrames;
    int64_t firstFrame;
};
StartPlan planStart(int64_t frame, int64_t atNs, int64_t firstHeardAtNs);

/// Starts an output so that a chosen frame of a source is heard at a chosen wall instant, exact
/// to the frame: it asks the output when its first frame will sound, then writes silence up to
/// the wanted instant, or, when that instant has already passed, starts further into the source
/// by as much as it is late. Single-threaded: pump() moves frames until the output is full.
class ClockedStart {
public:
    ClockedStart(FrameSource &source, AudioOutput &output);

    /// Frame `frame` of the source is to be heard at `atNs`; `nowNs` is the wall clock now.
    /// Returns false when the source cannot reach the frame it has to start with.
    bool start(int64_t frame, int64_t atNs, int64_t nowNs);

    /// Writes pending silence, then source frames, until the output takes no more or the source
    /// ends. Returns the frames written.
    size_t pump();

    /// Frames of silence written (or still to write) before the first source frame.
    int64_t silenceFrames() const { return silence_; }
    /// The source frame that is heard first.
    int64_t firstFrame() const { return first_; }
    bool sourceEnded() const { return sourceEnded_; }

private:
    FrameSource &source_;
    AudioOutput &output_;
    int64_t silence_ = 0;
    int64_t silenceLeft_ = 0;
    int64_t first_ = 0;
    bool sourceEnded_ = false;
    std::vector<float> chunk_;
    size_t chunkOffset_ = 0; // frames of chunk_ already written
};

} // namespace audio
