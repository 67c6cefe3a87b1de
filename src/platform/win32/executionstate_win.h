#pragma once

// Plain Win32, no Qt: the display/system "keep awake" request of the calling thread.

#include <cstdint>

namespace win32 {

/// Asks Windows to keep the display and the system on (true) or drops that request (false),
/// through SetThreadExecutionState with ES_CONTINUOUS.
///
/// The request belongs to the calling thread and ends with it, so call this from a thread that
/// lives as long as the request should (the GUI thread). Gives the previous execution state, or
/// 0 when Windows refused the request.
std::uint32_t keepDisplayOn(bool on);

} // namespace win32
