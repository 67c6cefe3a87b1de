#pragma once

#include "api/api.h"

#include <QByteArray>
#include <QSettings>
#include <QString>

#include <functional>
#include <memory>

class AudioPlayer;
class Battery;
class Clock;
class CredentialStore;
class DarkModeSource;
class WakeLock;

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
    /// The audio player and battery information of the playback engine.
    std::function<std::unique_ptr<AudioPlayer>()> makeAudioPlayer;
    std::function<std::unique_ptr<Battery>()> makeBattery;
    WakeLock *wakeLock = nullptr;
    /// Windows only: a play session holds the screen awake only on a low, discharging battery.
    bool batteryWakeLockRule = false;
};
