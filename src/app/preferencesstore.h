#pragma once

#include <QSettings>
#include <QString>

#include <functional>
#include <memory>

class Clock;

/// Opens the preferences store through `open` (which may throw). When the store is a file that
/// cannot be read (binary junk, a format error), the file is moved aside under a time-stamped
/// name beside it and kept for support, and a fresh store is opened: the player starts as a new
/// installation. The Windows registry has no file to move aside; a registry store is returned as
/// it opened. Returns the store as it finally opened; its status tells whether it is usable.
std::unique_ptr<QSettings>
openPreferencesStore(const std::function<std::unique_ptr<QSettings>()> &open, const Clock &clock);

/// Where an unreadable preferences file goes: `<file>.unreadable-yyyyMMdd-HHmmss`, local time.
QString unreadablePreferencesName(const QString &file, qint64 wallMicros);
