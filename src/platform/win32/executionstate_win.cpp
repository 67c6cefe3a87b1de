#include "platform/win32/executionstate_win.h"

#include <windows.h>

namespace win32 {

std::uint32_t keepDisplayOn(bool on) {
    // ES_CONTINUOUS makes the setting stick until the next call; without it the flags would
    // only reset the idle timers once.
    const EXECUTION_STATE flags =
        on ? ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED : ES_CONTINUOUS;
    return static_cast<std::uint32_t>(SetThreadExecutionState(flags));
}

} // namespace win32
