#pragma once

#include <cstdint>

namespace audio {

/// The engine's one output format: interleaved stereo float at 48 kHz.
constexpr int OutputRate = 48000;
constexpr int OutputChannels = 2;

/// Something that delivers a song's frames in the output format, from any sample on.
class FrameSource {
public:
    virtual ~FrameSource() = default;

    /// Moves so that the next read starts with frame `frame` (0 is the song's first frame).
    /// Returns false when the source cannot get there (it is then at its end).
    virtual bool seekToSample(int64_t frame) = 0;

    /// Fills `out` with up to `frames` frames; fewer only at the end. Returns the frames given.
    virtual int64_t read(float *out, int64_t frames) = 0;
};

} // namespace audio
