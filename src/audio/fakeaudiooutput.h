#pragma once

#include "audiooutput.h"

#include <deque>
#include <vector>

namespace audio {

/// An output on a manual clock, for tests. Time moves only through advanceTo(); the fake then
/// "plays" its queued frames at exactly OutputRate, one slot per frame from the start instant,
/// and records what was heard in each slot. A slot with nothing queued plays silence (an underrun)
/// and is recorded as such, so that later frames are heard later, as on a real device.
class FakeAudioOutput : public AudioOutput {
public:
    struct Heard {
        int64_t atNs; ///< When the slot started to sound.
        float left;   ///< The frame heard (0 for an underrun).
        float right;
        bool underrun; ///< Nothing was queued for this slot.
    };

    /// `latencyNs`: the earliest a start can sound after "now". `startLagNs`: how much later than
    /// asked the fake really starts (a device that is slower than it claims).
    explicit FakeAudioOutput(int64_t nowNs, int64_t latencyNs = 0, int64_t startLagNs = 0,
                             size_t capacityFrames = 1 << 20);

    int64_t latencyNs() const override { return latency_; }
    void start(int64_t atNs) override;
    size_t write(const float *frames, size_t count) override;
    int64_t nextFrameHeardAtNs() const override;
    void stop() override;

    int64_t nowNs() const { return now_; }
    /// Moves the clock forward (never back), playing every slot that starts before `ns`.
    void advanceTo(int64_t ns);

    bool started() const { return started_; }
    int64_t startNs() const { return start_; }
    const std::vector<Heard> &heard() const { return heard_; }
    size_t queued() const { return queue_.size() / 2; }

private:
    int64_t now_;
    int64_t latency_;
    int64_t startLag_;
    size_t capacity_;
    bool started_ = false;
    int64_t start_ = 0;
    int64_t slotsPlayed_ = 0;
    std::deque<float> queue_;
    std::vector<Heard> heard_;
};

} // namespace audio
