#pragma once

#include "audiooutput.h"

#include <deque>
#include <functional>
#include <vector>

namespace audio {

/// An output on a manual clock, for tests. Time moves only through advanceTo(); the fake then
/// "plays" its queued frames, one slot per frame from the start instant, and records what was
/// heard in each slot. A slot with nothing queued plays silence (an underrun) and is recorded as
/// such, so that later frames are heard later, as on a real device.
///
/// Its device clock runs at exactly OutputRate unless setRateOffsetPpm() makes it run off
/// nominal, like a sound card's crystal; nextFrameHeardAtNs() always tells the truth about it.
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
    bool failed() const override { return failing_ && started_; }

    int64_t nowNs() const { return now_; }
    /// Moves the clock forward (never back), playing every slot that starts before `ns`.
    void advanceTo(int64_t ns);
    /// The wall clock jumps by `deltaNs` (either way) while the device plays on: every instant
    /// the fake tells from now on is shifted by as much.
    void stepWallClock(int64_t deltaNs);

    /// The device plays `ppm` millionths faster (negative: slower) than OutputRate.
    void setRateOffsetPpm(double ppm) { rate_ = 1.0 + ppm / 1e6; }
    /// When set, nextFrameHeardAtNs() leaves the start lag out until the device really starts:
    /// a device that learns only then how late it is (and knows it for every later start).
    void setStartLagHidden(bool hidden) { lagHidden_ = hidden; }
    /// When set, start() gets the device nowhere: failed() is true and writes take nothing.
    void setFailing(bool failing) { failing_ = failing; }
    /// When set, each heard slot goes to `sink` instead of into heard() (for long runs).
    void setHeardSink(std::function<void(const Heard &)> sink) { sink_ = std::move(sink); }

    bool started() const { return started_; }
    int64_t startNs() const { return start_; }
    const std::vector<Heard> &heard() const { return heard_; }
    size_t queued() const { return queue_.size() / 2; }

private:
    int64_t slotInstant(int64_t slot) const;

    int64_t now_;
    int64_t latency_;
    int64_t startLag_;
    size_t capacity_;
    double rate_ = 1.0;
    bool lagHidden_ = false;
    bool lagShown_ = false;
    bool failing_ = false;
    bool started_ = false;
    int64_t start_ = 0;
    int64_t slotsPlayed_ = 0;
    std::deque<float> queue_;
    std::vector<Heard> heard_;
    std::function<void(const Heard &)> sink_;
};

} // namespace audio
