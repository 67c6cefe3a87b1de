#include "common/preferences.h"

#include <QSettings>

namespace {

template <typename Change> bool changeAlone(const QSettings &preferences, Change change) {
    QSettings handle(preferences.fileName(), preferences.format());
    // A store that cannot even be read now cannot take this write either.
    if (handle.status() != QSettings::NoError)
        return false;
    change(handle);
    handle.sync();
    return handle.status() == QSettings::NoError;
}

} // namespace

bool writePreference(QSettings &preferences, const QString &key, const QVariant &value) {
    return changeAlone(preferences, [&](QSettings &handle) { handle.setValue(key, value); });
}

bool removePreference(QSettings &preferences, const QString &key) {
    return changeAlone(preferences, [&](QSettings &handle) { handle.remove(key); });
}
