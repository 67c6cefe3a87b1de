#pragma once

#include "framesource.h"

#include <cstdint>
#include <string>

namespace audio {

/// A song that is opened from a path and then read as a FrameSource. SongDecoder is the one the
/// player uses; the engine only needs this much of it.
class SongSource : public FrameSource {
public:
    enum class Error {
        None,
        CannotOpen, ///< The file cannot be opened or its format is not recognised.
        NoAudio,    ///< The file holds no audio stream, or one no decoder here can read.
        Broken,     ///< The audio is damaged: it stops before the length its header gives, or
                    ///< no sample of it decodes.
    };

    /// Opens a local file (UTF-8 path) and stands at frame 0. Closes what was open before; a
    /// failed open leaves nothing open.
    virtual Error open(const std::string &path) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    /// What went wrong last, for the log (empty when nothing did).
    virtual const std::string &errorText() const = 0;
    /// The song's length in output frames.
    virtual int64_t durationFrames() const = 0;
};

} // namespace audio
