#pragma once

#include "env/playlistitem.h"

#include <QString>

class Clock;

/// The slot the playback engine is playing or about to play. Its derived values are read
/// against the clock at every use.
class SongPart {
public:
    /// `dirPath` is the song store's directory; the day start is fixed from the moment of making.
    SongPart(PlayListItem item, QString dirPath, const Clock &clock);

    const PlayListItem &item() const { return m_item; }
    QString dirPath() const { return m_dirPath; }
    qint64 dayBegin() const { return m_dayBegin; }

    /// `<dirPath>/<songID>.mp3`; empty when the songID is not a safe file name.
    QString path() const;
    /// Whole milliseconds elapsed in the slot (negative before it starts).
    qint64 msFromBegin() const;
    /// Milliseconds left in the slot.
    qint64 msToEnd() const;
    /// Share of the slot that has passed (below 0 before, above 1 after it).
    double completeValue() const;

private:
    PlayListItem m_item;
    QString m_dirPath;
    qint64 m_dayBegin;
    const Clock *m_clock;
};
