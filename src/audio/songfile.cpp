/*
 * Gives sequential reads, seeks and a size query on one file through the system's own calls, with
 * one set of method bodies for Windows and one for POSIX. The open handle or descriptor is the
 * only state, and the system keeps the read position with it, so a seek decides where the next
 * read starts. Opening closes the old file first, so a failed open leaves nothing open, and reads,
 * seeks and size queries then return -1.
 */
#include "songfile.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace audio {

SongFile::~SongFile() {
    close();
}

#ifdef _WIN32

namespace {

std::wstring widen(const std::string &utf8) {
    if (utf8.empty())
        return {};
    // This first call only measures. The byte count is passed explicitly, so the length includes
    // no terminating zero: the two UTF-8 bytes of "é" give 1. Malformed UTF-8 gives 0 because of
    // the flag, instead of replacement characters that would name another file.
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                           static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), length);
    return wide;
}

} // namespace

bool SongFile::open(const std::string &path, std::string *error) {
    close();
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        *error = "the path is not valid UTF-8";
        return false;
    }
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = "cannot open the file (Windows error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // Only a valid handle is stored: CreateFileW reports failure as INVALID_HANDLE_VALUE, while
    // the other methods test for null.
    handle_ = handle;
    return true;
}

void SongFile::close() {
    if (handle_)
        CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool SongFile::isOpen() const {
    return handle_ != nullptr;
}

int64_t SongFile::read(uint8_t *buffer, int64_t size) {
    if (!handle_ || size < 0)
        return -1;
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a larger request is cut to 0x40000000 bytes before the
    // cast could wrap it. The caller then gets fewer bytes than it asked for and must read on.
    const DWORD want = static_cast<DWORD>(size > 0x40000000 ? 0x40000000 : size);
    if (!ReadFile(static_cast<HANDLE>(handle_), buffer, want, &got, nullptr))
        return -1;
    // At the end of the file ReadFile succeeds with a count of 0, which keeps the end apart from
    // the -1 of an error.
    return static_cast<int64_t>(got);
}

int64_t SongFile::seek(int64_t offset, int whence) {
    if (!handle_)
        return -1;
    const DWORD method = whence == SEEK_CUR   ? FILE_CURRENT
                         : whence == SEEK_END ? FILE_END
                                              : FILE_BEGIN;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER moved;
    if (!SetFilePointerEx(static_cast<HANDLE>(handle_), distance, &moved, method))
        return -1;
    return moved.QuadPart;
}

int64_t SongFile::size() const {
    LARGE_INTEGER length;
    if (!handle_ || !GetFileSizeEx(static_cast<HANDLE>(handle_), &length))
        return -1;
    return length.QuadPart;
}

#else

bool SongFile::open(const std::string &path, std::string *error) {
    close();
    // O_CLOEXEC keeps the descriptor from passing to a program started with exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open the file: ") + std::strerror(errno);
        return false;
    }
    fd_ = fd;
    return true;
}

void SongFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // The closed mark is -1 because 0 is a valid descriptor; setting it also makes a second close
    // harmless.
    fd_ = -1;
}

bool SongFile::isOpen() const {
    return fd_ >= 0;
}

int64_t SongFile::read(uint8_t *buffer, int64_t size) {
    if (fd_ < 0 || size < 0)
        return -1;
    while (true) {
        const ssize_t got = ::read(fd_, buffer, static_cast<size_t>(size));
        if (got >= 0)
            return got;
        // A signal that arrives before any byte is read ends the call with EINTR; nothing was
        // consumed, so the same read is repeated.
        if (errno != EINTR)
            return -1;
    }
}

int64_t SongFile::seek(int64_t offset, int whence) {
    if (fd_ < 0)
        return -1;
    return ::lseek(fd_, static_cast<off_t>(offset), whence);
}

int64_t SongFile::size() const {
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0)
        return -1;
    return info.st_size;
}

#endif

} // namespace audio
