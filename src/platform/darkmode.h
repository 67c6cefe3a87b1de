#pragma once

/// The operating system's light/dark appearance setting.
class DarkModeSource {
public:
    virtual ~DarkModeSource() = default;
    virtual bool isDark() const = 0;
};

/// Reads the setting the desktop publishes: on Windows the "AppsUseLightTheme" registry value,
/// on Linux the freedesktop appearance portal, falling back to the palette Qt derived from the
/// desktop theme.
class SystemDarkMode final : public DarkModeSource {
public:
    SystemDarkMode();
    bool isDark() const override;

private:
    bool m_portalAvailable = false;
};

/// A setting tests flip by hand.
class FakeDarkMode final : public DarkModeSource {
public:
    bool dark = false;
    bool isDark() const override { return dark; }
};
