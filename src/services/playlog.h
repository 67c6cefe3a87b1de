#pragma once

#include <QDate>
#include <QString>

class Clock;

/// Appends what was played to a daily JSON-lines file, so that support can tell what played
/// at any moment of the last days. One compact JSON object per line; a failed write is logged
/// and never stops playback.
class PlayLog {
public:
    enum class Start { slot, resume, watchdogRestart, outputChange, clockStep };
    enum class End {
        slotEnd,
        operatorStop,
        lowBuffer,
        error,
        watchdogRestart,
        outputChange,
        clockStep,
        cleared,
        exit
    };
    /// Days of files kept, today's included; older ones are removed.
    static constexpr int KeepDays = 31;

    /// `directory` is where the daily files go (created when missing), e.g. <documents>/PlayLog.
    PlayLog(QString directory, const Clock &clock);
    QString directory() const;

    /// A play session began: the slot, its song, and the song position it started from (ms).
    void started(const QString &slotID, const QString &songID, qint64 fromMs, Start cause);
    /// The session of that slot ended, and why.
    void ended(const QString &slotID, const QString &songID, End cause);
    /// The watchdog found no sound moving and restarted (restart = 1..3) or gave up.
    void watchdog(const QString &slotID, const QString &songID, int restart, bool gaveUp);

    /// The file that a moment's lines go to: <directory>/play-YYYY-MM-DD.jsonl by local date.
    QString fileFor(qint64 wallMicros) const;

private:
    /// Appends one event; `members` follow "at", "event", "slot" and "song".
    void append(const char *event, const QString &slotID, const QString &songID,
                const QByteArray &members);
    void removeFilesBefore(QDate firstKept);

    QString m_directory;
    const Clock &m_clock;
    /// The local date of the last line written; a new one removes the files that fell out.
    QDate m_day;
    bool m_failing = false;
};
