#pragma once

#include "platform/darkmode.h"

/// The signed-in user's "apps use light theme" choice, read with RegGetValueW on every call
/// (the controller re-reads it once a second). Without the value (Windows before the setting
/// existed) apps are light, as Windows itself shows them.
class WindowsDarkMode final : public DarkModeSource {
public:
    bool isDark() const override;
};
