#pragma once

#include <QHash>
#include <QSet>
#include <QString>

/// Songs whose download failed, each set aside for a time of its own, so that one broken song
/// is not asked for again and again while the songs after it wait. The first failure sets the
/// song aside for a minute; each further failure doubles the time, up to an hour. Instants are
/// monotonic-clock readings in microseconds.
class SongBackoff {
public:
    static constexpr qint64 FirstMicros = 60'000'000;
    static constexpr qint64 LongestMicros = 3'600'000'000;

    /// A download of the song failed at `now`.
    void failed(const QString &songID, qint64 now);
    /// The song is set aside at `now`.
    bool isSetAside(const QString &songID, qint64 now) const;
    /// Forgets every song that is not in `needed` (downloaded, or no longer scheduled).
    void keepOnly(const QSet<QString> &needed);
    /// Forgets every song.
    void clear() { m_songs.clear(); }
    bool isEmpty() const { return m_songs.isEmpty(); }

private:
    struct Entry {
        qint64 until = 0;
        qint64 delay = 0;
    };
    QHash<QString, Entry> m_songs;
};
