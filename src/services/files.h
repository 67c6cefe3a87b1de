#pragma once

#include "env/playlistitem.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QFileInfoList>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class Api;
class Clock;
class Playlist;

/// The order in which the store-size check evicts cached songs: by rank, largest first. A
/// song's rank is the time in whole milliseconds from now to the end of its first unfinished
/// slot in schedule order, or Files::UnusedSongRankMs when no unfinished slot plays it. Built
/// in linear time as a heap, so that an eviction of a few songs does not sort the whole store.
class EvictionRanking {
public:
    using Entry = std::pair<QString, qint64>; // song identifier, rank in milliseconds

    EvictionRanking(const QList<PlayListItem> &schedule, const QStringList &cached,
                    qint64 nowMicros);

    bool isEmpty() const { return m_heap.empty(); }
    qsizetype size() const { return static_cast<qsizetype>(m_heap.size()); }
    /// Removes and returns the song of the largest rank; equal ranks come in no set order.
    Entry takeFirst();

private:
    std::vector<Entry> m_heap;
};

/// The music store: one file `<songID>.mp3` per scheduled song in `storeDir`, the buffer of
/// continuous cached music counted from now, the rules for deleting songs, and the per-tick
/// download scheduler (`stimulus`) that fills the store, evicts songs above the size limit and
/// tests the connection.
///
/// Everything runs on the GUI thread except what waits on the file system for every entry of the
/// store (listing it, counting sizes, deleting it), which is awaited from a worker. A listing of
/// the song identifiers is reused while the directory's times show that no entry came or went,
/// and a walk over the schedule while neither the schedule nor the listing changed.
class Files : public QObject {
    Q_OBJECT
    /// Carries no meaning of its own: it notifies on every store of `bufferDuration`, changed or
    /// not, so that listeners react to each recomputation.
    Q_PROPERTY(double bufferSignal READ bufferSignal NOTIFY bufferSignalChanged)
    Q_PROPERTY(qint64 bufferDuration READ bufferDurationMicros NOTIFY bufferSignalChanged)
    Q_PROPERTY(bool isClearing READ isClearing NOTIFY isClearingChanged)

public:
    static constexpr qint64 StoreLimitBytes = 500'000'000;
    static constexpr double StorePressureThreshold = 0.618;
    static constexpr qint64 ProtectionWindowMicros = 3'600'000'000;
    static constexpr qint64 BufferLossLimitSeconds = 6;
    static constexpr int ClearWaitStepMs = 500;
    static constexpr qint64 EvictionMarginBytes = 100'000'000;
    static constexpr qint64 SizeCheckEveryTicks = 1000;
    static constexpr qint64 SizeCheckPhase = 200;
    static constexpr qint64 SizeCheckBufferLimitMicros = 7'200'000'000;
    /// 2^53 - 1: ranks a cached song that no unfinished slot uses ahead of every scheduled one.
    static constexpr qint64 UnusedSongRankMs = 9'007'199'254'740'991;
    static constexpr qint64 DownloadEveryTicks = 100;
    static constexpr qint64 AttemptFreshnessMicros = 600'000'000;
    static constexpr auto ConnectionTestPath = "/RcgMvKvvqodd2hfLVIMmU.zip";
    static constexpr auto StoreDirName = ".MusicStore";
    static constexpr auto SongSuffix = ".mp3";

    /// Path of the application documents directory; empty when the platform has none.
    using DocumentsLocator = std::function<QString()>;

    /// `documents` defaults to the platform's documents location.
    Files(Api &api, Playlist &playlist, const Clock &clock, DocumentsLocator documents = {},
          QObject *parent = nullptr);
    ~Files() override;

    /// Outcome of the last download (bytes/µs, -1 for 409, -2 for another HTTP failure) or
    /// connection test (characters/µs); none before the first one finishes.
    std::optional<double> lastSpeed;
    /// A download or connection test is running; `clear` waits for it.
    bool busy = false;
    /// Bytes of all store entries at the last count.
    qint64 storeSize = 0;
    /// The buffer (µs) as last computed.
    qint64 bufferDuration = 0;
    /// Documents directory; empty until set.
    QString appDocDir;
    /// `<appDocDir>/.MusicStore`; empty until set, and then every operation that needs it fails.
    QString storeDir;
    /// Set-up finished; the tick calls `stimulus` only while true.
    bool ready = false;
    /// Start of the last download (µs); 1 January 1971 local time at first.
    qint64 lastDownloadAt;
    /// Start of the last download or connection test; none before the first.
    std::optional<qint64> lastAttemptAt;
    QString logoPath;
    /// Asks for a store-size check on the next tick (set when the window gains focus).
    bool forceSizeCheck = false;

    double bufferSignal() const { return m_bufferSignal; }
    qint64 bufferDurationMicros() const { return bufferDuration; }
    bool isClearing() const { return m_isClearing; }

    /// Neither "/" nor "\" inside, not empty, not "." or "..": only such a songID names a file.
    static bool isPlainFileName(const QString &songID);
    /// The store directory inside a documents directory: `<documents>/.MusicStore`.
    static QString storeDirOf(const QString &documents);
    /// Least time from the start of one download to the next, by buffer.
    static qint64 downloadIntervalMicros(qint64 bufferMicros);

    /// Finds the documents directory and sets `appDocDir`, `storeDir` and `ready`; the store
    /// directory itself is created by the first listing.
    QCoro::Task<bool> init();
    /// Entries of `storeDir`, creating it with its parents when missing. Throws when `storeDir`
    /// is not set or cannot be created.
    QCoro::Task<QFileInfoList> filesInStore();
    /// Entries one level deep in file-system order; empty for none or a directory that cannot
    /// be listed.
    QCoro::Task<QFileInfoList> getDirFiles(std::optional<QString> directory);
    /// Recounts `storeSize` (a missing store counts as empty) and returns it. Throws when
    /// `storeDir` is not set.
    QCoro::Task<qint64> getStoreSize();
    /// Entry names of the store less a trailing ".mp3", in listing order.
    QCoro::Task<QStringList> uniqSongIDFromFileStore();
    /// Distinct songIDs of the schedule in order of first occurrence.
    QStringList uniqSongIDFromPlaylist() const;
    /// First schedule item of each uncached song whose songID is a plain file name, in order of
    /// first occurrence.
    QCoro::Task<QList<PlayListItem>> needForDownloads();
    /// Removes ended slots from the schedule, then returns the continuous cached music from now
    /// (µs). Without `withoutID` it stores the result in `bufferDuration` and notifies
    /// `bufferSignal`; with it, the song counts as not cached and nothing is stored.
    QCoro::Task<qint64> continuousPlayback(std::optional<QString> withoutID = std::nullopt);
    /// Whether the song's file may go now: above the store pressure only while it is not due
    /// within the hour, below it only while the buffer loses less than 6 whole seconds.
    QCoro::Task<bool> canDeleteFile(QString songID);
    /// Deletes `<storeDir>/<songID>.mp3` and recounts the store; false when nothing was deleted.
    QCoro::Task<bool> deleteFileById(QString songID);
    /// Waits for a running download, then deletes the store directory with everything in it.
    QCoro::Task<bool> clear();
    /// Writes the bytes to the path (created or replaced as a whole); throws when that fails.
    QCoro::Task<> writeToFile(QByteArray bytes, QString path);

    /// Per-tick work: the store-size check (and eviction), then the download step.
    QCoro::Task<> stimulus(qint64 tick);
    /// Downloads the item's song; none when the store is over its limit and nothing was asked.
    QCoro::Task<std::optional<double>> downloadByPlayListItem(PlayListItem item);
    /// Characters of the public test file per microsecond; throws when the request fails.
    QCoro::Task<double> makeConnectionTest();

Q_SIGNALS:
    void bufferSignalChanged();
    void isClearingChanged(bool clearing);

private:
    QCoro::Task<> storeSizeCheck(qint64 tick);
    QCoro::Task<> downloadStep();
    QCoro::Task<> downloadBranch(QList<PlayListItem> needed, qint64 buffer, qint64 now);
    QCoro::Task<> connectionTestBranch(qint64 now);
    /// Throws when `storeDir` is not set or cannot be created.
    void ensureStoreDir() const;
    void storeBuffer(qint64 buffer);
    void setIsClearing(bool clearing);

    /// The store's song identifiers as last listed, and the directory's times that vouch for them.
    struct StoreListing {
        QString directory;
        QStringList ids;
        QDateTime modified;
        QDateTime metadataChanged;
        /// The times were stamped well before the listing began: any later change of the
        /// entries stamps the directory anew, so equal times mean equal entries.
        bool reusable = false;
    };
    static StoreListing listStore(const QString &directory);

    // The walks over the schedule that the download step repeats every second (pruning the ended
    // slots, the buffer, the songs to download), kept with the lists they walked. The copies share those lists' data: any change of the schedule detaches
    // it from them (or replaces it) and a new listing is a new list, so a walk is reused only
    // for the very lists it walked.
    struct PruneWalk {
        QList<PlayListItem> schedule;
        qint64 earliestEnd = 0; // of all its items; nothing has ended before this instant
    };
    struct BufferWalk {
        QList<PlayListItem> schedule;
        QStringList cached;
        qsizetype lastCached = -1; // last item of the run of cached songs; -1: none
    };
    struct ScheduledWalk {
        QList<PlayListItem> schedule;
        QStringList songs;
    };
    struct NeededWalk {
        QList<PlayListItem> schedule;
        QStringList scheduled;
        QStringList cached;
        QList<PlayListItem> items;
        QString lostSong;
    };

    Api &m_api;
    Playlist &m_playlist;
    const Clock &m_clock;
    DocumentsLocator m_documents;
    double m_bufferSignal = 10'000'000'000.0;
    bool m_isClearing = false;
    // Keep overlapping calls of stimulus apart while their work waits.
    bool m_sizeCheckRunning = false;
    bool m_downloadStepRunning = false;
    StoreListing m_storeListing;
    PruneWalk m_pruneWalk;
    BufferWalk m_bufferWalk;
    mutable ScheduledWalk m_scheduledWalk;
    NeededWalk m_neededWalk;
};
