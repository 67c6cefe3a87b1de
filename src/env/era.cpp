/*
 * Turns instants into day indexes and back, and durations into text, with days of a fixed 24 hours
 * counted from one cached local midnight.
 */
#include "env/era.h"

#include "platform/clock.h"

#include <QDateTime>
#include <QTimeZone>

namespace env {

qint64 era() {
    static const qint64 value =
        QDateTime(QDate(1971, 4, 2), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch() * 1000;
    return value;
}

qint64 getDayByDate(qint64 dTime) {
    // An instant 25 hours after era is in day 1; one hour before era still gives 0, not -1.
    return (dTime - era()) / MicrosPerDay;
}

qint64 getDayByDate(const Clock &clock) {
    return getDayByDate(clock.nowMicros());
}

qint64 dayStart(qint64 day) {
    return era() + day * MicrosPerDay;
}

namespace {
QString twoDigits(qint64 value) {
    return QString::number(value).rightJustified(2, QLatin1Char('0'));
}
} // namespace

QString formatDurationHHMMSS(qint64 durationMicros) {
    // Each unit counts the whole duration and is reduced below: 90,061 seconds are 25 hours and
    // 1,501 minutes, which gives 01:01:01.
    const qint64 hours = durationMicros / 3'600'000'000;
    const qint64 minutes = durationMicros / 60'000'000;
    const qint64 seconds = durationMicros / 1'000'000;
    return twoDigits(hours % 24) + QLatin1Char(':') + twoDigits(minutes % 60) + QLatin1Char(':') +
           twoDigits(seconds % 60);
}

QString formatDurationDD(qint64 durationMicros) {
    const qint64 days = durationMicros / MicrosPerDay;
    return days != 0 ? QString::number(days) + QLatin1Char(':') : QString();
}

} // namespace env
