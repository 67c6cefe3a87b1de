#pragma once

#include "env/playlistitem.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QFileInfoList>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class AtomicFileWriter;
class Clock;
class Playlist;

/// The order in which the store-size check evicts cached songs: by rank, largest first. A
/// song's rank is the time in whole milliseconds from now to the end of its first unfinished
/// slot in schedule order, or UnusedSongRankMs when no unfinished slot plays it. Built
/// in linear time as a heap, so that an eviction of a few songs does not sort the whole store.
class EvictionRanking {
public:
    using Entry = std::pair<QString, qint64>; // song identifier, rank in milliseconds
    /// 2^53 - 1: ranks a cached song that no unfinished slot uses ahead of every scheduled one.
    static constexpr qint64 UnusedSongRankMs = 9'007'199'254'740'991;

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
/// continuous cached music counted from now, the rules for deleting songs, the eviction ranking,
/// and how a downloaded song becomes a file. The per-tick work that fills and trims the store is
/// the DownloadScheduler's.
///
/// Everything runs on the GUI thread except what waits on the file system for every entry of the
/// store (listing it, counting sizes, deleting it, writing a song), which is awaited from a
/// worker. A listing of the song identifiers is reused while the directory's times show that no
/// entry came or went, and a walk over the schedule while neither the schedule's revision nor
/// the listing changed.
class Files : public QObject {
    Q_OBJECT
    /// Carries no meaning of its own: it notifies on every store of `bufferDuration`, changed or
    /// not, so that listeners react to each recomputation.
    Q_PROPERTY(double bufferSignal READ bufferSignal NOTIFY bufferSignalChanged)
    Q_PROPERTY(qint64 bufferDuration READ bufferDuration NOTIFY bufferSignalChanged)
    Q_PROPERTY(bool isClearing READ isClearing NOTIFY isClearingChanged)

public:
    static constexpr qint64 StoreLimitBytes = 500'000'000;
    static constexpr double StorePressureThreshold = 0.618;
    static constexpr qint64 ProtectionWindowMicros = 3'600'000'000;
    static constexpr qint64 BufferLossLimitSeconds = 6;
    static constexpr int ClearWaitStepMs = 500;
    static constexpr auto StoreDirName = ".MusicStore";
    static constexpr auto SongSuffix = ".mp3";
    /// Beside the store directory: songs are written there and renamed into the store whole.
    static constexpr auto PartialSuffix = ".partial";

    /// Path of the application documents directory; empty when the platform has none.
    using DocumentsLocator = std::function<QString()>;

    /// Marks the store busy (a download or connection test runs, and `clear` waits) for as long
    /// as it lives or until released.
    class BusyHold {
    public:
        explicit BusyHold(Files &files);
        ~BusyHold() { release(); }
        BusyHold(const BusyHold &) = delete;
        BusyHold &operator=(const BusyHold &) = delete;
        void release();

    private:
        Files *m_files;
    };

    /// `documents` defaults to the platform's documents location.
    Files(Playlist &playlist, const Clock &clock, DocumentsLocator documents = {},
          QObject *parent = nullptr);
    ~Files() override;

    /// A download or connection test is running; `clear` waits for it.
    bool busy() const { return m_busy; }
    /// Bytes of all store entries at the last count.
    qint64 storeSize() const { return m_storeSize; }
    /// The buffer (µs) as last computed.
    qint64 bufferDuration() const { return m_bufferDuration; }
    /// Documents directory; empty until set.
    QString appDocDir() const { return m_appDocDir; }
    /// `<appDocDir>/.MusicStore`; empty until set, and then every operation that needs it fails.
    QString storeDir() const { return m_storeDir; }
    /// `<appDocDir>/logo.png`; empty until set.
    QString logoPath() const { return m_logoPath; }
    /// Set-up finished; the tick runs the download scheduler only while true.
    bool ready() const { return m_ready; }
    double bufferSignal() const { return m_bufferSignal; }
    bool isClearing() const { return m_isClearing; }
    /// How many times `clear` has emptied the store.
    quint64 clears() const { return m_clears; }

    /// The store directory inside a documents directory: `<documents>/.MusicStore`.
    static QString storeDirOf(const QString &documents);

    /// Takes `documents` as the documents directory: sets `appDocDir`, `logoPath` and `storeDir`.
    void useDocumentsDirectory(const QString &documents);
    /// The first listing of the store, which creates its directory, and the removal of its
    /// empty files; the store is ready after it. Throws when the directory cannot be made.
    QCoro::Task<> openStore();
    /// For tests of the views: stores a buffer as a computation would, and notifies unless
    /// told not to (to see whether a view also reads it without being told).
    void storeBufferForTest(qint64 buffer, bool notify = true) {
        if (notify)
            storeBuffer(buffer);
        else
            m_bufferDuration = buffer;
    }
    /// Marks the store busy; see BusyHold.
    [[nodiscard]] BusyHold holdBusy() { return BusyHold(*this); }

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
    /// First schedule item of each uncached song whose songID is a safe file name
    /// (ServiceFileName), in order of first occurrence.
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
    /// The cached songs in the order in which the store-size check evicts them.
    QCoro::Task<EvictionRanking> evictionRanking();
    /// Writes a downloaded song as `<storeDir>/<songID>.mp3`, whole or not at all, and returns
    /// its size. Throws when the songID is not a safe file name or the write fails.
    QCoro::Task<qint64> saveSong(QString songID, QByteArray body);
    /// A song's file while its bytes arrive: a temporary file beside the store that
    /// commitSong moves into place; dropped without a commit, it leaves nothing behind.
    using SongFile = std::shared_ptr<AtomicFileWriter>;
    /// Opens the temporary file for `<storeDir>/<songID>.mp3`. Throws when the songID is not
    /// a safe file name or the file cannot be made.
    SongFile openSong(const QString &songID);
    /// Syncs a song written through openSong and moves it into place; returns its size.
    /// Throws when that fails.
    QCoro::Task<qint64> commitSong(SongFile file);
    /// Writes the bytes to the path (created or replaced as a whole); throws when that fails.
    QCoro::Task<> writeToFile(QByteArray bytes, QString path);

Q_SIGNALS:
    void bufferSignalChanged();
    void isClearingChanged(bool clearing);

private:
    /// `<storeDir>/<songID>.mp3`; throws when the store is not set or the id is not safe.
    QString songTarget(const QString &songID) const;
    /// True for the first song written into this store by this run (see writeSong).
    bool takeFirstWriteOfRun();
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
        /// Counts the listings made; a reused listing keeps its number.
        quint64 generation = 0;
    };
    static StoreListing listStore(const QString &directory);
    struct SongIds {
        QStringList ids;
        quint64 generation = 0;
    };
    /// The cached song identifiers with the number of the listing they come from.
    QCoro::Task<SongIds> listSongIds();

    // The walks over the schedule that the download step repeats every second (pruning the ended
    // slots, the buffer, the songs to download), kept with the schedule revision and the listing
    // generation they walked: a walk is reused only while both are the same.
    struct PruneWalk {
        std::optional<quint64> revision;
        qint64 earliestEnd = 0; // of all its items; nothing has ended before this instant
    };
    struct BufferWalk {
        std::optional<quint64> revision;
        quint64 listing = 0;
        qsizetype lastCached = -1; // last item of the run of cached songs; -1: none
    };
    struct ScheduledWalk {
        std::optional<quint64> revision;
        QStringList songs;
    };
    struct NeededWalk {
        std::optional<quint64> revision;
        quint64 scheduledRevision = 0; // of the schedule the scheduled songs were taken from
        quint64 listing = 0;
        QList<PlayListItem> items;
        QString lostSong;
    };

    Playlist &m_playlist;
    const Clock &m_clock;
    DocumentsLocator m_documents;
    bool m_busy = false;
    qint64 m_storeSize = 0;
    qint64 m_bufferDuration = 0;
    QString m_appDocDir;
    QString m_storeDir;
    QString m_logoPath;
    bool m_ready = false;
    double m_bufferSignal = 10'000'000'000.0;
    bool m_isClearing = false;
    quint64 m_clears = 0;
    /// Store directories whose neighbour for partial songs was cleared in this run.
    QSet<QString> m_clearedPartialDirs;
    StoreListing m_storeListing;
    quint64 m_listings = 0;
    PruneWalk m_pruneWalk;
    BufferWalk m_bufferWalk;
    mutable ScheduledWalk m_scheduledWalk;
    NeededWalk m_neededWalk;
};
