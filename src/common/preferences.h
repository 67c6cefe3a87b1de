#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

// Writes to the preferences store, each judged by its own outcome.
//
// A QSettings object keeps the first error it meets for good: after one failed sync its status()
// stays AccessError although later syncs write the file. So a write is made through a fresh handle
// on the same store, whose status starts clean and after its own sync tells how this write went.
// Handles on one file share its contents in memory, so `preferences` sees the new value at once,
// and its own status is not touched by the writes.

/// Sets `key` to `value` and syncs. True when this write reached the store.
bool writePreference(QSettings &preferences, const QString &key, const QVariant &value);

/// Removes `key` and syncs. True when this removal reached the store.
bool removePreference(QSettings &preferences, const QString &key);

/// Where a preferences store lies: enough to write it through a fresh handle on a worker thread
/// (distinct handles on one file may be used from different threads at once).
struct PreferencesFile {
    QString fileName;
    QSettings::Format format = QSettings::NativeFormat;

    static PreferencesFile of(const QSettings &preferences);
};

bool writePreference(const PreferencesFile &file, const QString &key, const QVariant &value);
bool removePreference(const PreferencesFile &file, const QString &key);
