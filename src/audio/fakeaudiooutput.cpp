#include "fakeaudiooutput.h"

#include <algorithm>

namespace audio {

FakeAudioOutput::FakeAudioOutput(int64_t nowNs, int64_t latencyNs, int64_t startLagNs,
                                 size_t capacityFrames)
    : now_(nowNs)
    , latency_(latencyNs)
    , startLag_(startLagNs)
    , capacity_(capacityFrames) {}

void FakeAudioOutput::start(int64_t atNs) {
    started_ = true;
    start_ = std::max(atNs, now_ + latency_) + startLag_;
    slotsPlayed_ = 0;
}

size_t FakeAudioOutput::write(const float *frames, size_t count) {
    if (failing_)
        return 0;
    const size_t taken = std::min(count, capacity_ - queued());
    queue_.insert(queue_.end(), frames, frames + taken * 2);
    return taken;
}

int64_t FakeAudioOutput::slotInstant(int64_t slot) const {
    const int64_t nominal = instantOfFrame(0, slot);
    if (rate_ == 1.0)
        return start_ + nominal;
    return start_ + static_cast<int64_t>(static_cast<double>(nominal) / rate_);
}

int64_t FakeAudioOutput::nextFrameHeardAtNs() const {
    if (!started_)
        return now_ + latency_;
    // Every slot that began before now has been played (silence if nothing was queued), so the
    // next frame written goes behind the queue, in a slot that has not begun yet.
    const int64_t at = slotInstant(slotsPlayed_ + static_cast<int64_t>(queued()));
    return lagHidden_ && !lagShown_ && now_ < start_ ? at - startLag_ : at;
}

void FakeAudioOutput::advanceTo(int64_t ns) {
    now_ = std::max(now_, ns);
    if (!started_ || failing_)
        return;
    if (now_ >= start_)
        lagShown_ = true; // the device knows its lag from now on, also for later starts
    while (slotInstant(slotsPlayed_) < now_) {
        Heard slot{slotInstant(slotsPlayed_), 0.0f, 0.0f, queue_.empty()};
        if (!queue_.empty()) {
            slot.left = queue_[0];
            slot.right = queue_[1];
            queue_.pop_front();
            queue_.pop_front();
        }
        if (sink_)
            sink_(slot);
        else
            heard_.push_back(slot);
        ++slotsPlayed_;
    }
}

void FakeAudioOutput::stepWallClock(int64_t deltaNs) {
    now_ += deltaNs;
    start_ += deltaNs;
}

void FakeAudioOutput::stop() {
    started_ = false;
    queue_.clear();
}

} // namespace audio
