/*
 * Sets or removes one key through a short-lived QSettings handle and reports whether that one
 * change was stored.
 */
#include "common/preferences.h"

#include <QSettings>

namespace {

template <typename Change> bool changeAlone(const PreferencesFile &file, Change change) {
    QSettings handle(file.fileName, file.format);
    // A store that cannot even be read now cannot take this write either.
    if (handle.status() != QSettings::NoError)
        return false;
    change(handle);
    // The change so far is only in memory; without this sync the status would be read before the
    // store is written.
    handle.sync();
    return handle.status() == QSettings::NoError;
}

} // namespace

PreferencesFile PreferencesFile::of(const QSettings &preferences) {
    return {preferences.fileName(), preferences.format()};
}

bool writePreference(const PreferencesFile &file, const QString &key, const QVariant &value) {
    return changeAlone(file, [&](QSettings &handle) { handle.setValue(key, value); });
}

bool removePreference(const PreferencesFile &file, const QString &key) {
    // QSettings::remove() also takes the keys below this one, so removing a removes a/b too; a
    // missing key is no error.
    return changeAlone(file, [&](QSettings &handle) { handle.remove(key); });
}

bool writePreference(QSettings &preferences, const QString &key, const QVariant &value) {
    return writePreference(PreferencesFile::of(preferences), key, value);
}

bool removePreference(QSettings &preferences, const QString &key) {
    return removePreference(PreferencesFile::of(preferences), key);
}
