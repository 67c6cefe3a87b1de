#pragma once

// Plain Win32, no Qt: the "apps use light theme" choice of the signed-in user.

#include <optional>

namespace win32 {

/// HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize, value AppsUseLightTheme.
constexpr const wchar_t *PersonalizeKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr const wchar_t *AppsUseLightThemeValue = L"AppsUseLightTheme";

/// True for light, false for dark; none when the value is missing or is not a DWORD
/// (Windows versions before the setting existed, or a damaged profile).
std::optional<bool> appsUseLightTheme();

} // namespace win32
