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
    const size_t taken = std::min(count, capacity_ - queued());
    queue_.insert(queue_.end(), frames, frames + taken * 2);
    return taken;
}

int64_t FakeAudioOutput::nextFrameHeardAtNs() const {
    if (!started_)
        return now_ + latency_;
    // Every slot that began before now has been played (silence if nothing was queued), so the
    // next frame written goes behind the queue, in a slot that has not begun yet.
    return instantOfFrame(start_, slotsPlayed_ + static_cast<int64_t>(queued()));
}

void FakeAudioOutput::advanceTo(int64_t ns) {
    now_ = std::max(now_, ns);
    if (!started_)
        return;
    while (instantOfFrame(start_, slotsPlayed_) < now_) {
        Heard slot{instantOfFrame(start_, slotsPlayed_), 0.0f, 0.0f, queue_.empty()};
        if (!queue_.empty()) {
            slot.left = queue_[0];
            slot.right = queue_[1];
            queue_.erase(queue_.begin(), queue_.begin() + 2);
        }
        heard_.push_back(slot);
        ++slotsPlayed_;
    }
}

void FakeAudioOutput::stop() {
    started_ = false;
    queue_.clear();
}

} // namespace audio
