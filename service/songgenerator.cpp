/*
 * Synthesises tone songs, encodes them to MP3 in memory and measures the playing time of MP3
 * bytes. encodeSong takes its signal from songSamples, which asks toneFrequencyHz for the pitch
 * and markGain for the loudness at each sample. positionForFrequency runs the pitch formula
 * backwards for a listener, so the two must change together. mp3DurationMs stands apart: it reads
 * frame headers without decoding and accepts files from other encoders. Nothing is kept between
 * calls.
 */
#include "songgenerator.h"

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace songgen {

// Song 1 starts at 400 + 1 * 600 = 1000 Hz, so at 30000 ms of 60000 it plays 1000 + 400 * 0.5 =
// 1200 Hz. The duration must not be zero.
double toneFrequencyHz(int k, double positionMs, double durationMs) {
    return bandLowHz(k) + BandWidthHz * positionMs / durationMs;
}

// For song 1 of 60000 ms, 1200 Hz gives 200 * 60000 / 400 = 30000 ms. Nothing is clamped: a
// frequency outside the band gives a position before the start or past the end.
double positionForFrequency(int k, double frequencyHz, double durationMs) {
    return (frequencyHz - bandLowHz(k)) * durationMs / BandWidthHz;
}

std::string songID(int k) {
    return "tone" + std::to_string(k);
}

namespace {

// Gain of the second marks at a position: 0 inside a gap, linear ramps on both sides.
double markGain(double positionMs) {
    const double second = std::floor(positionMs / 1000.0);
    const double intoSecond = positionMs - second * 1000.0;
    // Second 0 has no gap; the fade in songSamples shapes the start of the song. At 2010 ms the
    // gain is 0, and at 2021 ms it is (21 - 20) / 2 = 0.5.
    if (second >= 1.0 && intoSecond < MarkGapMs)
        return 0.0;
    if (second >= 1.0 && intoSecond < MarkGapMs + MarkRampMs)
        return (intoSecond - MarkGapMs) / MarkRampMs;
    // This ramp applies in second 0 too, as it leads into the mark at 1000 ms: at 999 ms the gain
    // is 0.5.
    const double untilNext = 1000.0 - intoSecond;
    if (untilNext <= MarkRampMs)
        return untilNext / MarkRampMs;
    return 1.0;
}

} // namespace

std::vector<int16_t> songSamples(int k, int durationMs) {
    // The product is taken in 64 bits because durationMs * 32000 overflows an int beyond about 67
    // seconds.
    const auto count = static_cast<size_t>(static_cast<int64_t>(durationMs) * SampleRate / 1000);
    std::vector<int16_t> samples(count);
    double phase = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double positionMs = static_cast<double>(i) * 1000.0 / SampleRate;
        // The nearer edge of the song decides: 5 ms from either end gives 0.5, and from 10 ms
        // inwards the factor is 1.
        const double fade =
            std::min({1.0, positionMs / FadeMs, (durationMs - positionMs) / FadeMs});
        const double gain = Amplitude * fade * markGain(positionMs);
        samples[i] = static_cast<int16_t>(std::lround(32767.0 * gain * std::sin(phase)));
        // The phase is summed step by step because the frequency changes with every sample; this
        // keeps the wave continuous. It also advances through the silent gaps.
        phase += 2.0 * std::numbers::pi * toneFrequencyHz(k, positionMs, durationMs) / SampleRate;
        // Wrapping keeps the argument of sin small and precise over long songs. One subtraction is
        // enough because a step is under a full turn while the frequency stays below SampleRate.
        if (phase > 2.0 * std::numbers::pi)
            phase -= 2.0 * std::numbers::pi;
    }
    return samples;
}

std::string encodeSong(int k, int durationMs) {
    const std::vector<int16_t> samples = songSamples(k, durationMs);
    // The deleter closes the encoder on every way out, including the throws below.
    const std::unique_ptr<lame_global_flags, int (*)(lame_global_flags *)> lame(lame_init(),
                                                                                lame_close);
    if (!lame)
        throw std::runtime_error("LAME could not be initialised");
    lame_set_num_channels(lame.get(), 1);
    lame_set_in_samplerate(lame.get(), SampleRate);
    lame_set_out_samplerate(lame.get(), SampleRate);
    lame_set_mode(lame.get(), MONO);
    lame_set_VBR(lame.get(), vbr_off);
    lame_set_brate(lame.get(), BitrateKbps);
    lame_set_quality(lame.get(), 7);
    lame_set_bWriteVbrTag(lame.get(), 1); // the Info tag carries the encoder delay and padding
    // Without an automatic ID3 tag the stream begins with the frame reserved for the Info tag,
    // which the replacement at offset 0 below relies on.
    lame_set_write_id3tag_automatic(lame.get(), 0);
    if (lame_init_params(lame.get()) < 0)
        throw std::runtime_error("LAME rejected the encoder settings");

    std::string mp3;
    std::vector<unsigned char> buffer;
    constexpr size_t Block = 8192;
    for (size_t offset = 0; offset < samples.size(); offset += Block) {
        const size_t n = std::min(Block, samples.size() - offset);
        // LAME's worst case for n samples is 1.25 * n + 7200 bytes; a full block of 8192 gets
        // 17440.
        buffer.resize(n * 5 / 4 + 7200);
        const int written =
            lame_encode_buffer(lame.get(), samples.data() + offset, nullptr, static_cast<int>(n),
                               buffer.data(), static_cast<int>(buffer.size()));
        if (written < 0)
            throw std::runtime_error("LAME failed to encode");
        mp3.append(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(written));
    }
    // The flush needs room for 7200 bytes and emits the samples LAME still holds. It has to
    // precede the tag, whose totals are final only afterwards.
    buffer.resize(7200);
    const int flushed =
        lame_encode_flush(lame.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (flushed < 0)
        throw std::runtime_error("LAME failed to flush");
    mp3.append(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(flushed));

    // LAME left an empty first frame for the Info tag; put the final tag in its place.
    const size_t tagSize = lame_get_lametag_frame(lame.get(), buffer.data(), buffer.size());
    // LAME returns 0 when there is no tag, and the needed size, writing nothing, when the buffer
    // is too small.
    if (tagSize > 0 && tagSize <= buffer.size() && tagSize <= mp3.size())
        mp3.replace(0, tagSize, reinterpret_cast<const char *>(buffer.data()), tagSize);
    return mp3;
}

int64_t mp3DurationMs(const std::string &bytes) {
    static constexpr int BitratesV1[] = {0,   32,  40,  48,  56,  64,  80, 96,
                                         112, 128, 160, 192, 224, 256, 320};
    static constexpr int BitratesV2[] = {0,  8,  16, 24,  32,  40,  48, 56,
                                         64, 80, 96, 112, 128, 144, 160};
    static constexpr int RatesV1[] = {44100, 48000, 32000};

    const auto byte = [&](size_t i) {
        return static_cast<unsigned char>(bytes[i]);
    };
    size_t pos = 0;
    if (bytes.size() >= 10 && bytes.compare(0, 3, "ID3") == 0) {
        // The tag size is stored with 7 bits per byte: bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257. It
        // excludes the 10-byte header and the optional footer, which are added below.
        const size_t tagSize = (size_t(byte(6) & 0x7f) << 21) | (size_t(byte(7) & 0x7f) << 14) |
                               (size_t(byte(8) & 0x7f) << 7) | size_t(byte(9) & 0x7f);
        pos = 10 + tagSize + ((byte(5) & 0x10) ? 10 : 0);
    }

    int64_t samples = 0;
    int rate = 0;
    while (pos + 4 <= bytes.size()) {
        if (byte(pos) != 0xff || (byte(pos + 1) & 0xe0) != 0xe0) {
            ++pos;
            continue;
        }
        const int version = (byte(pos + 1) >> 3) & 3; // 3: MPEG 1, 2: MPEG 2, 0: MPEG 2.5
        const int layer = (byte(pos + 1) >> 1) & 3;   // 1: layer III
        const int bitrateIndex = byte(pos + 2) >> 4;
        const int rateIndex = (byte(pos + 2) >> 2) & 3;
        const int padding = (byte(pos + 2) >> 1) & 1;
        // Reserved values, other layers and free-format bitrates are refused before any table
        // lookup. The search resumes one byte on, since the sync pattern can also occur in other
        // data.
        if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 ||
            rateIndex == 3) {
            ++pos;
            continue;
        }
        const bool mpeg1 = version == 3;
        const int divisor = version == 3 ? 1 : version == 2 ? 2 : 4;
        rate = RatesV1[rateIndex] / divisor;
        const int bitrate = (mpeg1 ? BitratesV1 : BitratesV2)[bitrateIndex] * 1000;
        const int samplesPerFrame = mpeg1 ? 1152 : 576;
        // At 48 kbit/s and 32000 Hz a frame takes 144 * 48000 / 32000 = 216 bytes, plus one if
        // padded.
        const size_t frameLength =
            static_cast<size_t>(samplesPerFrame / 8 * bitrate / rate + padding);
        samples += samplesPerFrame;
        pos += std::max<size_t>(frameLength, 1);
    }
    // The rate of the last accepted frame is applied to the whole count: 1000 frames of 1152
    // samples at 32000 Hz give 36000 ms. An Info frame counts like any other.
    return rate == 0 ? 0 : samples * 1000 / rate;
}

} // namespace songgen
