#pragma once

#include "api/httpclienterror.h"
#include "env/playlistitem.h"
#include "services/songbackoff.h"

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

class Api;
class Clock;
class Files;
class Playlist;

/// What became of one attempt to download a song.
struct DownloadOutcome {
    enum class Kind {
        downloaded, ///< the song is in the store
        refused,    ///< the service answered 409: the slot is no longer in its plan
        failed,     ///< any other failure of the HTTP client
        rejected,   ///< the body is not a song, or it could not be written; nothing was stored
        noRoom,     ///< the announced length does not fit on the volume; the body was not read
        storeFull,  ///< the store is over its limit; nothing was asked
    };

    Kind kind = Kind::storeFull;
    /// Bytes written (downloaded only).
    qint64 bytes = 0;
    /// Bytes written per microsecond of the whole download (downloaded only).
    double speed = 0;
    /// The HTTP client's failure (refused, failed).
    std::optional<HttpClientError> error;
    /// Why the body was not stored (rejected).
    QString rejection;
    /// The answer's announced length (noRoom).
    qint64 announcedBytes = 0;

    /// The outcome as the scheduler's `lastSpeed` reports it: the speed, -1 for a refusal, -2
    /// for another failure; none when nothing was asked.
    std::optional<double> speedCode() const;
};

/// Free and total bytes of a volume.
struct VolumeSpace {
    qint64 freeBytes = 0;
    qint64 totalBytes = 0;
};

/// The per-tick work that fills the music store and keeps it within its limit: a store-size
/// check that evicts songs when the store grows too large, then a download step that once a
/// second downloads the first scheduled song not yet cached (throttled by the buffer) or, when
/// nothing was attempted for ten minutes, tests the connection with a public file.
///
/// One broken song never holds up the others: a song whose download fails is set aside with a
/// back-off of its own (SongBackoff) and the step takes the next needed song. A body that is not
/// a song never enters the store. A song is only asked for when it fits on the store's volume
/// with a margin to spare; when it does not, songs needed later than it are evicted where the
/// store's rules allow, and otherwise the step waits for room without asking.
class DownloadScheduler {
public:
    static constexpr qint64 EvictionMarginBytes = 100'000'000;
    static constexpr qint64 SizeCheckEveryTicks = 1000;
    static constexpr qint64 SizeCheckPhase = 200;
    static constexpr qint64 SizeCheckBufferLimitMicros = 7'200'000'000;
    static constexpr qint64 DownloadEveryTicks = 100;
    static constexpr qint64 AttemptFreshnessMicros = 600'000'000;
    static constexpr auto ConnectionTestPath = "/RcgMvKvvqodd2hfLVIMmU.zip";
    /// Room left free on the store's volume: 50 MB, or 5 % of a smaller volume.
    static constexpr qint64 VolumeMarginBytes = 50'000'000;
    static constexpr int VolumeMarginPercent = 5;
    /// Least time between two evictions made for room on the volume.
    static constexpr qint64 RoomEvictionEveryMicros = 60'000'000;

    /// The space of the volume that holds a directory; none when it cannot be told.
    using VolumeProbe = std::function<std::optional<VolumeSpace>(const QString &directory)>;

    /// `probe` defaults to the file system's own answer (QStorageInfo).
    DownloadScheduler(Api &api, Files &files, Playlist &playlist, const Clock &clock,
                      VolumeProbe probe = {});

    /// Room that must stay free on a volume of this size.
    static qint64 volumeMarginBytes(qint64 totalBytes);

    /// Least time from the start of one download to the next, by buffer.
    static qint64 downloadIntervalMicros(qint64 bufferMicros);

    /// Per-tick work: the store-size check (and eviction), then the download step: every
    /// DownloadEveryTicks ticks, and the first one on the first tick with the schedule ready.
    QCoro::Task<> stimulus(qint64 tick);
    /// Asks for a store-size check on the next tick (the window gained focus).
    void requestSizeCheck() { m_forceSizeCheck = true; }
    bool sizeCheckRequested() const { return m_forceSizeCheck; }

    /// Downloads the item's song into the store. Failures of the HTTP client, bodies that are
    /// not songs, failed writes and lengths that do not fit on the volume become the outcome.
    QCoro::Task<DownloadOutcome> downloadByPlayListItem(PlayListItem item);
    /// Characters of the public test file per microsecond; throws when the request fails.
    QCoro::Task<double> makeConnectionTest();

    /// Outcome of the last download (bytes/µs, -1 for 409, -2 for another HTTP failure) or
    /// connection test (characters/µs); none before the first one finishes.
    std::optional<double> lastSpeed() const { return m_lastSpeed; }
    // Instants of the scheduler's own steps are monotonic-clock readings (Clock::monotonicMicros),
    // so a step of the wall clock neither hurries nor holds back the next one.

    /// Start of the last download; none before the first.
    std::optional<qint64> lastDownloadAt() const { return m_lastDownloadAt; }
    /// Start of the last download or connection test; none before the first.
    std::optional<qint64> lastAttemptAt() const { return m_lastAttemptAt; }

    /// Songs set aside after a failed download.
    const SongBackoff &backoff() const { return m_backoff; }

    /// For tests: places the last attempt and the last download at given instants, as if
    /// they had happened then.
    void setAttemptTimesForTest(std::optional<qint64> lastAttemptAt,
                                std::optional<qint64> lastDownloadAt);

private:
    QCoro::Task<> storeSizeCheck(qint64 tick);
    QCoro::Task<> downloadStep();
    QCoro::Task<> downloadBranch(QList<PlayListItem> needed, qint64 buffer, qint64 now);
    QCoro::Task<> connectionTestBranch(qint64 now);
    /// The needed songs that are not set aside, in order.
    QList<PlayListItem> candidates(const QList<PlayListItem> &needed, qint64 now);
    /// The first candidate that fits on the volume, evicting for the first one if need be;
    /// none when nothing fits.
    QCoro::Task<std::optional<PlayListItem>> firstThatFits(QList<PlayListItem> candidates,
                                                           qint64 now);
    /// Deletes songs needed later than `item` (or not at all) until it fits, where the store's
    /// rules allow.
    QCoro::Task<> evictForRoom(PlayListItem item, qint64 bytesToFree);
    /// Bytes the song needs on the volume, margin included.
    qint64 roomFor(const PlayListItem &item, const VolumeSpace &space) const;
    std::optional<VolumeSpace> storeVolume() const;
    void noteNoRoom(const PlayListItem &item, const std::optional<VolumeSpace> &space);

    Api &m_api;
    Files &m_files;
    Playlist &m_playlist;
    const Clock &m_clock;
    VolumeProbe m_probe;
    SongBackoff m_backoff;
    quint64 m_clearsSeen = 0;
    /// Lengths announced by earlier answers for songs that did not fit.
    QHash<QString, qint64> m_announcedBytes;
    /// A lack of room is told once until a song fits again.
    bool m_noRoomTold = false;
    std::optional<qint64> m_lastRoomEvictionAt;
    std::optional<double> m_lastSpeed;
    std::optional<qint64> m_lastDownloadAt;
    std::optional<qint64> m_lastAttemptAt;
    bool m_forceSizeCheck = false;
    // Keep overlapping calls of stimulus apart while their work waits.
    bool m_sizeCheckRunning = false;
    bool m_downloadStepRunning = false;
    // Whether a download step has run since the start; the first one does not wait for its tick.
    bool m_firstStepDone = false;
};
