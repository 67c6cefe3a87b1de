#include "app/preferencesstore.h"

#include "common/logging.h"
#include "platform/clock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {

bool isFileBacked(const QSettings &preferences) {
#ifdef Q_OS_WIN
    if (preferences.format() == QSettings::NativeFormat)
        return false; // the registry
#endif
    return QFileInfo(preferences.fileName()).isAbsolute();
}

/// Moves `file` aside; a second unreadable file within the same second gets a numbered name.
void moveAside(const QString &file, const Clock &clock) {
    const QString stamped = unreadablePreferencesName(file, clock.nowMicros());
    QString target = stamped;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = stamped + QLatin1Char('-') + QString::number(n);
    if (!QFile::rename(file, target)) {
        qCWarning(lcApp) << "the unreadable preferences file" << file << "could not be moved aside";
        return;
    }
    qCWarning(lcApp) << "the preferences file" << file << "could not be read; kept as" << target
                     << "and the player starts as new";
}

} // namespace

QString unreadablePreferencesName(const QString &file, qint64 wallMicros) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(wallMicros / 1000);
    return file + QStringLiteral(".unreadable-") +
           local.toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

std::unique_ptr<QSettings>
openPreferencesStore(const std::function<std::unique_ptr<QSettings>()> &open, const Clock &clock) {
    std::unique_ptr<QSettings> preferences = open();
    // Qt reads a file's sections only when they are first used, and only then reports a bad
    // line in one: read them all now, so that a broken file shows here and not later.
    if (preferences)
        (void)preferences->allKeys();
    if (!preferences || preferences->status() == QSettings::NoError || !isFileBacked(*preferences))
        return preferences;
    const QString file = preferences->fileName();
    if (!QFileInfo::exists(file))
        return preferences;
    // Closed before the move, so that nothing writes the junk back.
    preferences.reset();
    // When the move fails, the store opens unreadable again and start-up fails as before.
    moveAside(file, clock);
    return open();
}
