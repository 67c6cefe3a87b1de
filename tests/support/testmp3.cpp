/*
 * Builds PCM test signals and turns them into MP3 bytes in memory. richSignal or click makes
 * interleaved samples, encode compresses them into one constant-bitrate stream, and writeFile
 * stores the result. encode follows the order LAME needs: settings, lame_init_params, samples,
 * flush, and last the Info tag, which is complete only after the flush.
 */
#include "testmp3.h"

#include <QFile>

#include <lame/lame.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace testmp3 {

std::string encode(const std::vector<short> &interleaved, int rate, int channels, int kbps) {
    const std::unique_ptr<lame_global_flags, int (*)(lame_global_flags *)> lame(lame_init(),
                                                                                lame_close);
    if (!lame)
        throw std::runtime_error("LAME could not be initialised");
    lame_set_num_channels(lame.get(), channels);
    lame_set_in_samplerate(lame.get(), rate);
    lame_set_out_samplerate(lame.get(), rate);
    lame_set_mode(lame.get(), channels == 1 ? MONO : STEREO);
    lame_set_VBR(lame.get(), vbr_off);
    lame_set_brate(lame.get(), kbps);
    lame_set_quality(lame.get(), 2);
    lame_set_bWriteVbrTag(lame.get(), 1);
    lame_set_write_id3tag_automatic(lame.get(), 0);
    if (lame_init_params(lame.get()) < 0)
        throw std::runtime_error("LAME rejected the encoder settings");

    const int frames = static_cast<int>(interleaved.size()) / channels;
    // LAME's worst case is 1.25 bytes a sample plus 7200, so 1152 frames get 1440 + 7200 = 8640
    // bytes. The 7200 also guarantee the room that the flush below is told it has.
    std::vector<unsigned char> buffer(static_cast<size_t>(frames) * 5 / 4 + 7200);
    const int written = channels == 1
                            ? lame_encode_buffer(lame.get(), interleaved.data(), nullptr, frames,
                                                 buffer.data(), static_cast<int>(buffer.size()))
                            : lame_encode_buffer_interleaved(
                                  lame.get(), const_cast<short *>(interleaved.data()), frames,
                                  buffer.data(), static_cast<int>(buffer.size()));
    if (written < 0)
        throw std::runtime_error("LAME failed to encode");
    std::string mp3(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(written));
    const int flushed = lame_encode_flush(lame.get(), buffer.data(), 7200);
    if (flushed < 0)
        throw std::runtime_error("LAME failed to flush");
    mp3.append(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(flushed));
    // The first frame was left empty for the Info tag; put the final tag in its place.
    const size_t tagSize = lame_get_lametag_frame(lame.get(), buffer.data(), buffer.size());
    // A size of zero means that there is no tag, and one longer than the stream would not fit over
    // its first frame; in both cases the stream stays as encoded.
    if (tagSize > 0 && tagSize <= mp3.size())
        mp3.replace(0, tagSize, reinterpret_cast<const char *>(buffer.data()), tagSize);
    return mp3;
}

std::vector<short> richSignal(int frames, int channels, int rate) {
    std::vector<short> samples(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double tones = 0.3 * std::sin(2 * std::numbers::pi * (300 + 200 * t) * t) +
                             0.2 * std::sin(2 * std::numbers::pi * 1234.5 * t) +
                             0.1 * std::sin(2 * std::numbers::pi * 5000 * t * (1 + 0.1 * t));
        for (int c = 0; c < channels; ++c) {
            // Channel 0 keeps its full level and channel 1 gets 0.6 of it. The tones add up to 0.6
            // at most, so the peak is about 19660 and the conversion to short cannot overflow.
            const double gain = 1.0 - 0.4 * c;
            samples[static_cast<size_t>(i) * channels + c] =
                static_cast<short>(std::lround(32767.0 * gain * tones));
        }
    }
    return samples;
}

std::vector<short> click(int frames, int channels, int at) {
    std::vector<short> samples(static_cast<size_t>(frames) * channels, 0);
    // `at` must lie within 0 to frames - 1, as it indexes the buffer directly.
    for (int c = 0; c < channels; ++c)
        samples[static_cast<size_t>(at) * channels + c] = 30000;
    return samples;
}

bool writeFile(const QString &path, const std::string &bytes) {
    QFile file(path);
    // Opening for writing empties an existing file first; a short write counts as failure.
    return file.open(QIODevice::WriteOnly) &&
           file.write(bytes.data(), static_cast<qint64>(bytes.size())) ==
               static_cast<qint64>(bytes.size());
}

} // namespace testmp3
