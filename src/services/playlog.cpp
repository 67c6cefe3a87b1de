/*
 * Turns playback events into lines of JSON and keeps them in one file per local day. The three
 * event methods each build only the members peculiar to their event and pass them to append, which
 * adds the time, slot and song and writes the line. The current day is held between calls, and
 * when it changes, the files that fall out of the kept range are removed, as they are once at
 * construction. Failures end up in the application log, and callers get no result to check.
 */
#include "services/playlog.h"

#include "common/json.h"
#include "common/logging.h"
#include "platform/clock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <exception>

namespace {

const char *name(PlayLog::Start cause) {
    switch (cause) {
    case PlayLog::Start::slot:
        return "slot";
    case PlayLog::Start::resume:
        return "resume";
    case PlayLog::Start::watchdogRestart:
        return "watchdogRestart";
    case PlayLog::Start::outputChange:
        return "outputChange";
    case PlayLog::Start::clockStep:
        return "clockStep";
    }
    // Reached only by a value outside the enumerators. These names go into the JSON without
    // escaping, so they must hold no quotes or backslashes.
    return "unknown";
}

const char *name(PlayLog::End cause) {
    switch (cause) {
    case PlayLog::End::slotEnd:
        return "slotEnd";
    case PlayLog::End::operatorStop:
        return "operatorStop";
    case PlayLog::End::lowBuffer:
        return "lowBuffer";
    case PlayLog::End::error:
        return "error";
    case PlayLog::End::watchdogRestart:
        return "watchdogRestart";
    case PlayLog::End::outputChange:
        return "outputChange";
    case PlayLog::End::clockStep:
        return "clockStep";
    case PlayLog::End::cleared:
        return "cleared";
    case PlayLog::End::exit:
        return "exit";
    }
    return "unknown";
}

QDateTime localTime(qint64 wallMicros) {
    return QDateTime::fromMSecsSinceEpoch(wallMicros / 1000);
}

/// Local time with milliseconds and the zone's offset, e.g. 2026-12-16T14:00:03.120+03:00.
QByteArray timeStamp(qint64 wallMicros) {
    const QDateTime local = localTime(wallMicros);
    // An offset of -12600 s gives -210 minutes, written as -03:30. The sign is written separately
    // because for -30 minutes the hour part is 0 and would lose it.
    const int offsetMinutes = local.offsetFromUtc() / 60;
    const int absolute = qAbs(offsetMinutes);
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toLatin1() +
           (offsetMinutes < 0 ? '-' : '+') +
           QByteArray::number(absolute / 60).rightJustified(2, '0') + ':' +
           QByteArray::number(absolute % 60).rightJustified(2, '0');
}

const QRegularExpression &dailyFileName() {
    // Compiled once, on first use. The form must agree with what fileFor builds, or old files
    // would no longer be found for removal.
    static const QRegularExpression pattern(
        QStringLiteral("^play-(\\d{4}-\\d{2}-\\d{2})\\.jsonl$"));
    return pattern;
}

} // namespace

PlayLog::PlayLog(QString directory, const Clock &clock)
    : m_directory(std::move(directory))
    , m_clock(clock) {
    try {
        if (!QDir().mkpath(m_directory))
            qCWarning(lcPlayLog) << "the play log directory" << m_directory << "cannot be created";
        m_day = localTime(m_clock.nowMicros()).date();
        // Today counts as one of the kept days: with KeepDays at 31, 16 December gives 16 November
        // as the first day kept.
        removeFilesBefore(m_day.addDays(1 - KeepDays));
    } catch (const std::exception &error) {
        qCWarning(lcPlayLog) << "play log set-up failed:" << error.what();
    }
}

QString PlayLog::directory() const {
    return m_directory;
}

QString PlayLog::fileFor(qint64 wallMicros) const {
    return m_directory + QStringLiteral("/play-") +
           localTime(wallMicros).date().toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(".jsonl");
}

void PlayLog::started(const QString &slotID, const QString &songID, qint64 fromMs, Start cause) {
    append("start", slotID, songID,
           ",\"from\":" + QByteArray::number(fromMs) + ",\"cause\":\"" + name(cause) + '"');
}

void PlayLog::ended(const QString &slotID, const QString &songID, End cause) {
    // The QByteArray is needed here because two plain C strings cannot be joined with +.
    append("end", slotID, songID, QByteArray(",\"cause\":\"") + name(cause) + '"');
}

void PlayLog::watchdog(const QString &slotID, const QString &songID, int restart, bool gaveUp) {
    append("watchdog", slotID, songID,
           ",\"restart\":" + QByteArray::number(restart) +
               ",\"gaveUp\":" + (gaveUp ? "true" : "false"));
}

void PlayLog::append(const char *event, const QString &slotID, const QString &songID,
                     const QByteArray &members) {
    // Playback goes on whatever happens here.
    try {
        const qint64 now = m_clock.nowMicros();
        const QDate day = localTime(now).date();
        // Any change of date counts, so a clock set back past midnight also comes through here.
        if (day != m_day) {
            m_day = day;
            removeFilesBefore(day.addDays(1 - KeepDays));
        }
        // The members bring their own leading comma, and json::quote has to supply the quotes
        // around both IDs.
        const QByteArray line = "{\"at\":\"" + timeStamp(now) + "\",\"event\":\"" + event +
                                "\",\"slot\":" + json::quote(slotID) +
                                ",\"song\":" + json::quote(songID) + members + "}\n";
        // Repeated for each line, so logging recovers if the directory disappears while the player
        // runs.
        QDir().mkpath(m_directory);
        // Opened and closed for each line: a line written is on disk even if the player is
        // killed right after.
        QFile file(fileFor(now));
        // A partial write counts as a failure, and the flush brings out errors that buffering
        // would hide until the file closes.
        const bool written = file.open(QIODevice::WriteOnly | QIODevice::Append) &&
                             file.write(line) == line.size() && file.flush();
        if (!written) {
            // Only the first of a run of failed writes is logged; the next success reports the
            // recovery and resets the flag.
            if (!m_failing)
                qCWarning(lcPlayLog)
                    << "cannot append to" << file.fileName() << ":" << file.errorString();
            m_failing = true;
            return;
        }
        if (m_failing)
            qCInfo(lcPlayLog) << "the play log is written again";
        m_failing = false;
    } catch (const std::exception &error) {
        qCWarning(lcPlayLog) << "play log line lost:" << error.what();
    }
}

void PlayLog::removeFilesBefore(QDate firstKept) {
    const QDir directory(m_directory);
    for (const QString &fileName : directory.entryList(QDir::Files)) {
        const QRegularExpressionMatch match = dailyFileName().match(fileName);
        if (!match.hasMatch())
            continue;
        const QDate date = QDate::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd"));
        // A name with an impossible date, such as 2026-02-30, is left alone, as are files dated
        // after today.
        if (!date.isValid() || date >= firstKept)
            continue;
        if (!QFile::remove(directory.filePath(fileName)))
            qCWarning(lcPlayLog) << "cannot remove the old play log" << fileName;
    }
}
