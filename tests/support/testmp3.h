#pragma once

// MP3 files with known contents, for the audio engine's tests.

#include <QString>

#include <string>
#include <vector>

namespace testmp3 {

/// Encodes interleaved 16-bit samples with LAME (CBR, with its Info tag that carries the encoder
/// delay and padding). Throws std::runtime_error when LAME fails.
std::string encode(const std::vector<short> &interleaved, int rate, int channels, int kbps);

/// `frames` frames of a signal full of detail (several tones that change with time), the same
/// on every channel but scaled per channel, so that channel order shows.
std::vector<short> richSignal(int frames, int channels, int rate);

/// Silence with one loud single-sample click at frame `at`, on every channel.
std::vector<short> click(int frames, int channels, int at);

/// Writes bytes to a file; false on failure.
bool writeFile(const QString &path, const std::string &bytes);

} // namespace testmp3
