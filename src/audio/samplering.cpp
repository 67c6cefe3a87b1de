/*
 * Moves frames through a power-of-two buffer in at most two copies per call; write() and read()
 * each publish their index only after copying, and that release, paired with the other side's
 * acquire, hands slots over.
 */
#include "samplering.h"

#include <algorithm>
#include <bit>

namespace audio {

// A request for 1000 frames gives capacity 1024 and mask 1023; zero is raised to one.
SampleRing::SampleRing(size_t minFrames, int channels)
    : mask_(std::bit_ceil(std::max<size_t>(minFrames, 1)) - 1)
    , channels_(channels) {
    buffer_.resize(capacity() * static_cast<size_t>(channels_));
}

size_t SampleRing::readable() const {
    // Unsigned subtraction keeps the difference right even after the counters wrap.
    return writeIndex_.load(std::memory_order_acquire) - readIndex_.load(std::memory_order_acquire);
}

size_t SampleRing::writable() const {
    return capacity() - readable();
}

size_t SampleRing::write(const float *in, size_t frames) {
    const size_t writeAt = writeIndex_.load(std::memory_order_relaxed);
    const size_t readAt = readIndex_.load(std::memory_order_acquire);
    const size_t count = std::min(frames, capacity() - (writeAt - readAt));
    const size_t channels = static_cast<size_t>(channels_);
    const size_t start = writeAt & mask_;
    // With capacity 8, start 6 and count 5, two frames go to the end and three to the front.
    const size_t first = std::min(count, capacity() - start);
    std::copy_n(in, first * channels, buffer_.begin() + static_cast<ptrdiff_t>(start * channels));
    std::copy_n(in + first * channels, (count - first) * channels, buffer_.begin());
    writeIndex_.store(writeAt + count, std::memory_order_release);
    return count;
}

size_t SampleRing::read(float *out, size_t frames) {
    const size_t readAt = readIndex_.load(std::memory_order_relaxed);
    const size_t writeAt = writeIndex_.load(std::memory_order_acquire);
    // An empty ring gives zero, so nothing is copied and the index stays put.
    const size_t count = std::min(frames, writeAt - readAt);
    const size_t channels = static_cast<size_t>(channels_);
    const size_t start = readAt & mask_;
    const size_t first = std::min(count, capacity() - start);
    const auto from = buffer_.begin() + static_cast<ptrdiff_t>(start * channels);
    std::copy_n(from, first * channels, out);
    std::copy_n(buffer_.begin(), (count - first) * channels, out + first * channels);
    // Stored earlier, this would let the producer overwrite frames still being copied out.
    readIndex_.store(readAt + count, std::memory_order_release);
    return count;
}

} // namespace audio
