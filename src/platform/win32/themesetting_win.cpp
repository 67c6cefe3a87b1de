#include "platform/win32/themesetting_win.h"

#include <windows.h>

namespace win32 {

std::optional<bool> appsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof(value);
    // RRF_RT_REG_DWORD makes the call fail on any other type instead of handing back bytes.
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, PersonalizeKey, AppsUseLightThemeValue,
                                        RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return value != 0;
}

} // namespace win32
