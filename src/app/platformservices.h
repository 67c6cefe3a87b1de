#pragma once

#include "api/api.h"

#include <QByteArray>
#include <QSettings>
#include <QString>

#include <functional>
#include <memory>

class Clock;
class CredentialStore;
class DarkModeSource;

/// What the controller takes from the platform. The player passes the real services; tests
/// pass fakes and temporary locations.
struct PlatformServices {
    Clock *clock = nullptr;
    DarkModeSource *darkMode = nullptr;
    CredentialStore *credentials = nullptr;
    ApiSettings apiSettings;
    /// Version the application is packaged with; empty when unknown.
    QString packageVersion;
    /// Opens the preferences store; throws when it cannot be had.
    std::function<std::unique_ptr<QSettings>()> openPreferences;
    /// Path of the documents directory; throws when it cannot be found.
    std::function<QString()> documentsDirectory;
};
