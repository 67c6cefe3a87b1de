/*
 * Each failure sets when the song may be tried again. An entry whose time has run out keeps its
 * delay, so the next failure doubles it, until keepOnly or clear drops the entry.
 */
#include "services/songbackoff.h"

#include <algorithm>

void SongBackoff::failed(const QString &songID, qint64 now) {
    Entry &entry = m_songs[songID];
    // Failures give 60 s, 120 s and so on to 1,920 s, then 3,600 s instead of 3,840 s.
    entry.delay = entry.delay == 0 ? FirstMicros : std::min(entry.delay * 2, LongestMicros);
    entry.until = now + entry.delay;
}

bool SongBackoff::isSetAside(const QString &songID, qint64 now) const {
    const auto found = m_songs.constFind(songID);
    return found != m_songs.constEnd() && now < found->until;
}

void SongBackoff::keepOnly(const QSet<QString> &needed) {
    for (auto it = m_songs.begin(); it != m_songs.end();) {
        if (needed.contains(it.key()))
            ++it;
        else
            it = m_songs.erase(it);
    }
}
