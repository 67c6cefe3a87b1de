#include "support/schedulefixtures.h"

#include "env/era.h"

namespace testsupport {

namespace {

constexpr qint64 DayMs = 86'400'000;
constexpr qint64 NoonMs = 12 * 3'600'000;

} // namespace

qint64 noon() {
    return env::dayStart(TestDay) + NoonMs * 1000;
}

PlayListItem slot(const QString &songID, qint64 offsetMs, qint64 lengthMs, const QString &id) {
    const qint64 fromDayStart = NoonMs + offsetMs;
    // The day the slot begins on, also for slots before midnight of the test day.
    const qint64 dayOffset =
        fromDayStart >= 0 ? fromDayStart / DayMs : -((-fromDayStart + DayMs - 1) / DayMs);
    PlayListItem item;
    item.day = TestDay + dayOffset;
    item.dayMS = fromDayStart - dayOffset * DayMs;
    item.id = id.isEmpty() ? songID + QLatin1Char('@') + QString::number(offsetMs) : id;
    item.songID = songID;
    item.size = 1000;
    item.from = 0;
    item.to = lengthMs;
    item.duration = lengthMs;
    return item;
}

} // namespace testsupport
