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

    /// Reads a decoded JSON object (see json::parse); throws JsonError on the first member that
    /// is missing, null or of the wrong type.
    static PlayListItem fromJson(const QVariantMap &object);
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
