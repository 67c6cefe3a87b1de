#pragma once

#include <QString>
#include <QtGlobal>

class Clock;

/// The schedule's time base: instants and durations in microseconds of absolute time, days
/// counted from `era`, local midnight at the start of 2 April 1971.
namespace env {

inline constexpr qint64 MicrosPerDay = 86'400'000'000;

/// Local midnight at the start of 2 April 1971, in microseconds since the Unix epoch. Fixed on
/// first use for the life of the process.
qint64 era();

/// Whole days from `era` to the instant, truncated toward zero.
qint64 getDayByDate(qint64 dTime);
/// Day index of the clock's current time.
qint64 getDayByDate(const Clock &clock);

/// Day start of day index d: `era` plus d whole days of absolute time.
qint64 dayStart(qint64 day);

/// "hh:mm:ss" of a duration, hours taken modulo 24.
QString formatDurationHHMMSS(qint64 durationMicros);
/// "d:" for a duration of one whole day or more, otherwise the empty text.
QString formatDurationDD(qint64 durationMicros);

} // namespace env
