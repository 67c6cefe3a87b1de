#pragma once

#include "api/httpclienterror.h"
#include "env/playlistitem.h"

#include <QCoroTask>
#include <QtGlobal>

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
        storeFull,  ///< the store is over its limit; nothing was asked
    };

    Kind kind = Kind::storeFull;
    /// Bytes written (downloaded only).
    qint64 bytes = 0;
    /// Bytes written per microsecond of the whole download (downloaded only).
    double speed = 0;
    /// The HTTP client's failure (refused, failed).
    std::optional<HttpClientError> error;

    /// The outcome as the scheduler's `lastSpeed` reports it: the speed, -1 for a refusal, -2
    /// for another failure; none when nothing was asked.
    std::optional<double> speedCode() const;
};

/// The per-tick work that fills the music store and keeps it within its limit: a store-size
/// check that evicts songs when the store grows too large, then a download step that once a
/// second downloads the first scheduled song not yet cached (throttled by the buffer) or, when
/// nothing was attempted for ten minutes, tests the connection with a public file.
class DownloadScheduler {
public:
    static constexpr qint64 EvictionMarginBytes = 100'000'000;
    static constexpr qint64 SizeCheckEveryTicks = 1000;
    static constexpr qint64 SizeCheckPhase = 200;
    static constexpr qint64 SizeCheckBufferLimitMicros = 7'200'000'000;
    static constexpr qint64 DownloadEveryTicks = 100;
    static constexpr qint64 AttemptFreshnessMicros = 600'000'000;
    static constexpr auto ConnectionTestPath = "/RcgMvKvvqodd2hfLVIMmU.zip";

    DownloadScheduler(Api &api, Files &files, Playlist &playlist, const Clock &clock);

    /// Least time from the start of one download to the next, by buffer.
    static qint64 downloadIntervalMicros(qint64 bufferMicros);

    /// Per-tick work: the store-size check (and eviction), then the download step.
    QCoro::Task<> stimulus(qint64 tick);
    /// Asks for a store-size check on the next tick (the window gained focus).
    void requestSizeCheck() { m_forceSizeCheck = true; }
    bool sizeCheckRequested() const { return m_forceSizeCheck; }

    /// Downloads the item's song into the store. HTTP-client failures become the outcome;
    /// others (writing the file) throw.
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

    /// For tests: places the last attempt and the last download at given instants, as if
    /// they had happened then.
    void setAttemptTimesForTest(std::optional<qint64> lastAttemptAt,
                                std::optional<qint64> lastDownloadAt);

private:
    QCoro::Task<> storeSizeCheck(qint64 tick);
    QCoro::Task<> downloadStep();
    QCoro::Task<> downloadBranch(QList<PlayListItem> needed, qint64 buffer, qint64 now);
    QCoro::Task<> connectionTestBranch(qint64 now);

    Api &m_api;
    Files &m_files;
    Playlist &m_playlist;
    const Clock &m_clock;
    std::optional<double> m_lastSpeed;
    std::optional<qint64> m_lastDownloadAt;
    std::optional<qint64> m_lastAttemptAt;
    bool m_forceSizeCheck = false;
    // Keep overlapping calls of stimulus apart while their work waits.
    bool m_sizeCheckRunning = false;
    bool m_downloadStepRunning = false;
};
