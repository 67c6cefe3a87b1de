#pragma once

#include <cstdint>
#include <string>

namespace audio {

/// A song file opened for reading that does not keep anyone from deleting it while it is open
/// (on Windows it is opened with FILE_SHARE_DELETE for that; POSIX files always allow it), so
/// that the music store can evict a song that is playing.
///
/// Its read and seek follow FFmpeg's I/O callbacks: the decoder reads the file through them.
class SongFile {
public:
    SongFile() = default;
    ~SongFile();
    SongFile(const SongFile &) = delete;
    SongFile &operator=(const SongFile &) = delete;

    /// Opens a local file by its UTF-8 path; closes what was open before. False, with the reason
    /// in `error`, when it cannot be opened.
    bool open(const std::string &path, std::string *error);
    void close();
    bool isOpen() const;

    /// Reads up to `size` bytes; the count read, 0 at the end, or a negative value on an error.
    int64_t read(uint8_t *buffer, int64_t size);
    /// Moves to `offset` from SEEK_SET, SEEK_CUR or SEEK_END; the new position, or a negative
    /// value on an error.
    int64_t seek(int64_t offset, int whence);
    /// The file's size in bytes, or a negative value on an error.
    int64_t size() const;

private:
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace audio
