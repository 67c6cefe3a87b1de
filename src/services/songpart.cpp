/*
 * Places the current time within one playlist slot, from the clock and the day start fixed at
 * construction, so a slot running past midnight still counts from its own day.
 */
#include "services/songpart.h"

#include "common/servicefilename.h"
#include "env/era.h"
#include "platform/clock.h"

SongPart::SongPart(PlayListItem item, QString dirPath, const Clock &clock)
    : m_item(std::move(item))
    , m_dirPath(std::move(dirPath))
    , m_dayBegin(env::dayStart(env::getDayByDate(clock)))
    , m_clock(&clock) {}

QString SongPart::path() const {
    // Only a checked name becomes a path: an unsafe one names no file at all.
    if (!ServiceFileName::isSafe(m_item.songID))
        return {};
    return m_dirPath + QLatin1Char('/') + m_item.songID + QStringLiteral(".mp3");
}

qint64 SongPart::msFromBegin() const {
    // 36,000,500,000 µs into the day is 36,000,500 ms; a slot with dayMS 36,000,000 is then 500 ms
    // in.
    return (m_clock->nowMicros() - m_dayBegin) / 1000 - m_item.dayMS;
}

qint64 SongPart::msToEnd() const {
    return m_item.lengthMs() - msFromBegin();
}

double SongPart::completeValue() const {
    return static_cast<double>(msFromBegin()) / static_cast<double>(m_item.lengthMs());
}
