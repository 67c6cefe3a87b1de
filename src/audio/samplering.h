#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace audio {

#ifdef _MSC_VER
#pragma warning(push)
#pragma warning(disable : 4324) // padded on purpose: the indices sit on cache lines of their own
#endif

/// A ring of interleaved float frames between one producer thread (the decoder) and one consumer
/// thread (the output's callback), without locks. Each side only ever moves its own index; the
/// indices count frames forever and are masked into the buffer, whose capacity is a power of two.
class SampleRing {
public:
    /// Room for at least `minFrames` frames of `channels` samples each.
    explicit SampleRing(size_t minFrames, int channels = 2);

    size_t capacity() const { return mask_ + 1; }
    int channels() const { return channels_; }

    /// Producer: copies up to `frames` frames in; returns how many fitted.
    size_t write(const float *in, size_t frames);
    /// Consumer: copies up to `frames` frames out; returns how many there were.
    size_t read(float *out, size_t frames);

    /// Frames waiting to be read (exact for the consumer, a lower bound for the producer).
    size_t readable() const;
    /// Free frames (exact for the producer, a lower bound for the consumer).
    size_t writable() const;

private:
    std::vector<float> buffer_;
    size_t mask_;
    int channels_;
    // Apart, so that the two threads do not share a cache line for their own index.
    alignas(64) std::atomic<size_t> writeIndex_{0};
    alignas(64) std::atomic<size_t> readIndex_{0};
};

#ifdef _MSC_VER
#pragma warning(pop)
#endif

} // namespace audio
