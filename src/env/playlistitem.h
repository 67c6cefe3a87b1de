#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

/// One scheduled slot: song `songID` plays from position `from` to `to` (ms), starting `dayMS`
/// milliseconds after the day start of `day`.
struct PlayListItem {
    qint64 day = 0;
    qint64 dayMS = 0;
    QString id;
    QString songID;
    qint64 size = 0;
    qint64 from = 0;
    qint64 to = 0;
    qint64 duration = 0;

    /// How far from today an item's day may lie, either way.
    static constexpr qint64 DaysAroundToday = 36'500;
    /// Largest song position `to` (and `from`): 36,500 days in milliseconds.
    static constexpr qint64 MaxPositionMs = DaysAroundToday * 86'400'000;

    /// Reads a decoded JSON object (see json::parse), `today` being the current day index.
    /// Throws JsonError on the first member that is missing, null or of the wrong type, and for
    /// an item out of range: `day` more than DaysAroundToday from today, `dayMS` outside
    /// [0, 86,400,000), not 0 <= from < to <= MaxPositionMs, or an `id` or `songID` with a
    /// control character (below U+0020, or U+007F). Within these ranges begin(), end() and the
    /// differences between any two items' instants stay far inside 64 bits.
    static PlayListItem fromJson(const QVariantMap &object, qint64 today);
    /// Compact JSON object, members in the stored order ("dayMS" last).
    QByteArray toJson() const;

    /// Instant (µs since the epoch) at which the slot starts.
    qint64 begin() const;
    /// Instant at which the slot ends: begin() plus the slot's length.
    qint64 end() const;
    /// Length of the slot in milliseconds.
    qint64 lengthMs() const { return to - from; }

    friend bool operator==(const PlayListItem &, const PlayListItem &) = default;
};

/// Compact JSON array of items, each written by PlayListItem::toJson.
QByteArray playListToJson(const QList<PlayListItem> &items);
