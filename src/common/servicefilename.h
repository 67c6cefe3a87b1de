#pragma once

#include <QString>

/// The one check for every name that comes from the service and becomes a file name (songs,
/// the installer). It is the strictest platform's rule, so that a name safe here is safe on
/// Windows and on Linux alike: not empty, not "." or "..", no path separator, no control
/// character, none of \ : * ? " < > |, no trailing dot or space (Windows drops them), no device
/// name (CON, NUL, COM1, ...: Windows opens the device whatever the extension), and short
/// enough that the name with the longest suffix the player adds still fits in 255 bytes.
namespace ServiceFileName {

/// The longest suffix the player appends to such a name: ".mp3" and then the ".XXXXXX" of the
/// temporary file it is written to first.
inline constexpr int SuffixReserveBytes = 11;
/// File systems limit a name to 255 bytes (Linux) or 255 UTF-16 units (Windows); the bytes of
/// UTF-8 are never fewer than the units, so counting bytes suits both.
inline constexpr int MaxNameBytes = 255 - SuffixReserveBytes;

bool isSafe(const QString &name);

} // namespace ServiceFileName
