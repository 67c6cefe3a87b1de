#pragma once

#include "songsource.h"

#include <cstdint>
#include <memory>
#include <string>

namespace audio {

/// Decodes one song file (anything FFmpeg reads; the service sends MP3) into the output format,
/// interleaved stereo float at OutputRate, and reaches any sample exactly.
///
/// Frame 0 is the song's first real sample: the encoder's delay and padding (the LAME/Xing
/// header of an MP3) are left out at both ends, also after a seek, and durationFrames() counts
/// exactly the frames read() delivers from 0 to the end. The file is open from a successful
/// open() until close() or destruction; a failed open() leaves nothing open.
class SongDecoder : public SongSource {
public:
    SongDecoder();
    ~SongDecoder() override;
    SongDecoder(const SongDecoder &) = delete;
    SongDecoder &operator=(const SongDecoder &) = delete;

    /// Opens a local file (UTF-8 path) and stands at frame 0. Closes what was open before.
    Error open(const std::string &path) override;
    void close() override;
    bool isOpen() const override;
    /// What went wrong last, for the log (empty when nothing did).
    const std::string &errorText() const override;

    /// The song's length in output frames.
    int64_t durationFrames() const override;
    /// The sample rate of the file itself.
    int sourceRate() const;
    /// The frame the next read() starts with.
    int64_t position() const;
    /// True once read() has delivered the last frame.
    bool atEnd() const;

    bool seekToSample(int64_t frame) override;
    int64_t read(float *out, int64_t frames) override;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace audio
