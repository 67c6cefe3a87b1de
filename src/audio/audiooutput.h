#pragma once

#include <cstddef>
#include <cstdint>

namespace audio {

/// A sound output that knows when what it is given will be heard. Frames are interleaved stereo
/// float at OutputRate; instants are wall-clock nanoseconds in the caller's time base.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    /// The shortest time from a write until its first frame can be heard.
    virtual int64_t latencyNs() const = 0;

    /// Starts playing: the first frame written is heard at `atNs`, or as soon after as the
    /// output can manage. nextFrameHeardAtNs() tells when it will really be.
    virtual void start(int64_t atNs) = 0;

    /// Queues frames behind those already written; returns how many were taken (fewer when the
    /// output's buffer is full).
    virtual size_t write(const float *frames, size_t count) = 0;

    /// The wall instant at which the next frame written will be heard.
    virtual int64_t nextFrameHeardAtNs() const = 0;

    /// Stops at once; what was queued is dropped.
    virtual void stop() = 0;

    /// True when the last start() could not get the device to play (no device, no server); such
    /// an output takes no frames.
    virtual bool failed() const { return false; }

    /// Called on the thread that starts, feeds and stops the output, before it first does and
    /// after it last did (an output whose system wants threads to register, as COM does).
    virtual void enterThread() {}
    virtual void leaveThread() {}
};

/// The instant, `frames` frames after `startNs`, at which a frame starts to sound (rounded down to
/// the nanosecond; exact over any length, no accumulated error).
int64_t instantOfFrame(int64_t startNs, int64_t frames);

/// The whole number of frames nearest to the interval `ns` (negative intervals included).
int64_t framesNearest(int64_t ns);

} // namespace audio
