/*
 * Reports dark only when the light-theme value exists and is off.
 */
#include "platform/darkmode_win.h"

#include "platform/win32/themesetting_win.h"

bool WindowsDarkMode::isDark() const {
    const std::optional<bool> light = win32::appsUseLightTheme();
    return light.has_value() && !*light;
}
