#include "services/downloadscheduler.h"

#include "api/api.h"
#include "common/logging.h"
#include "platform/clock.h"
#include "services/files.h"
#include "services/playlist.h"

#include <QPointer>
#include <QScopeGuard>

#include <algorithm>
#include <stdexcept>

namespace {

constexpr qint64 MicrosPerSecond = 1'000'000;

// Logging lives outside the coroutines: g++ 12 cannot take Q_FUNC_INFO inside one.
void logConnectionTestFailed(const char *reason) {
    qCDebug(lcDownloads) << "connection test failed:" << reason;
}

void logDownload(const QString &songID, const DownloadOutcome &outcome) {
    switch (outcome.kind) {
    case DownloadOutcome::Kind::downloaded:
        qCDebug(lcDownloads) << "song" << songID << "downloaded," << outcome.bytes << "bytes at"
                             << outcome.speed << "bytes/µs";
        break;
    case DownloadOutcome::Kind::refused:
    case DownloadOutcome::Kind::failed:
        qCDebug(lcDownloads) << "song" << songID << "not downloaded:"
                             << (outcome.error ? outcome.error->description() : QString());
        break;
    case DownloadOutcome::Kind::storeFull:
        qCDebug(lcDownloads) << "song" << songID << "not downloaded: the store is full";
        break;
    }
}

void logEviction(const QString &songID, qint64 rankMs, bool deleted) {
    qCDebug(lcDownloads) << "evicting" << songID << "rank" << rankMs
                         << (deleted ? "done" : "failed");
}

} // namespace

std::optional<double> DownloadOutcome::speedCode() const {
    switch (kind) {
    case Kind::downloaded:
        return speed;
    case Kind::refused:
        return -1.0;
    case Kind::failed:
        return -2.0;
    case Kind::storeFull:
        break;
    }
    return std::nullopt;
}

DownloadScheduler::DownloadScheduler(Api &api, Files &files, Playlist &playlist, const Clock &clock)
    : m_api(api)
    , m_files(files)
    , m_playlist(playlist)
    , m_clock(clock) {}

qint64 DownloadScheduler::downloadIntervalMicros(qint64 bufferMicros) {
    if (bufferMicros <= 3'600 * MicrosPerSecond)
        return 5 * MicrosPerSecond;
    if (bufferMicros <= 21'600 * MicrosPerSecond)
        return 10 * MicrosPerSecond;
    if (bufferMicros <= 172'800 * MicrosPerSecond)
        return 60 * MicrosPerSecond;
    return 300 * MicrosPerSecond;
}

void DownloadScheduler::setAttemptTimesForTest(std::optional<qint64> lastAttemptAt,
                                               std::optional<qint64> lastDownloadAt) {
    m_lastAttemptAt = lastAttemptAt;
    m_lastDownloadAt = lastDownloadAt;
}

QCoro::Task<> DownloadScheduler::stimulus(qint64 tick) {
    co_await storeSizeCheck(tick);
    if (!m_files.ready() || m_files.busy() || tick % DownloadEveryTicks != 0 ||
        m_downloadStepRunning)
        co_return;
    co_await downloadStep();
}

QCoro::Task<> DownloadScheduler::storeSizeCheck(qint64 tick) {
    const bool periodic = tick % SizeCheckEveryTicks == SizeCheckPhase &&
                          !m_playlist.data().isEmpty() &&
                          m_files.bufferDuration() < SizeCheckBufferLimitMicros;
    if (!(m_forceSizeCheck || periodic) || m_sizeCheckRunning)
        co_return;
    m_sizeCheckRunning = true;
    const auto done = qScopeGuard([this] { m_sizeCheckRunning = false; });

    co_await m_files.getStoreSize();
    m_forceSizeCheck = false;
    if (Files::StoreLimitBytes - m_files.storeSize() >= EvictionMarginBytes)
        co_return;

    EvictionRanking ranking = co_await m_files.evictionRanking();
    // A song whose deletion fails leaves the ranking all the same, so the loop always ends.
    while (Files::StoreLimitBytes - m_files.storeSize() < EvictionMarginBytes &&
           !ranking.isEmpty()) {
        const EvictionRanking::Entry next = ranking.takeFirst();
        const bool deleted = co_await m_files.deleteFileById(next.first);
        logEviction(next.first, next.second, deleted);
        co_await m_files.getStoreSize();
    }
}

QCoro::Task<> DownloadScheduler::downloadStep() {
    m_downloadStepRunning = true;
    const auto done = qScopeGuard([this] { m_downloadStepRunning = false; });

    const qint64 buffer = co_await m_files.continuousPlayback();
    const QList<PlayListItem> needed = co_await m_files.needForDownloads();
    const qint64 now = m_clock.monotonicMicros();
    if (m_lastAttemptAt && now - *m_lastAttemptAt <= AttemptFreshnessMicros)
        co_await downloadBranch(needed, buffer, now);
    else
        co_await connectionTestBranch(now);
}

QCoro::Task<> DownloadScheduler::downloadBranch(QList<PlayListItem> needed, qint64 buffer,
                                                qint64 now) {
    // From here to the busy mark nothing waits, so a starting clear either sees it or is seen.
    if (needed.isEmpty() || m_files.isClearing())
        co_return;
    if (m_lastDownloadAt && now - *m_lastDownloadAt < downloadIntervalMicros(buffer))
        co_return;

    const Files::BusyHold busy = m_files.holdBusy();
    const std::optional<qint64> previousDownloadAt = m_lastDownloadAt;
    const std::optional<qint64> previousAttemptAt = m_lastAttemptAt;
    m_lastDownloadAt = now;
    m_lastAttemptAt = now;

    const PlayListItem item = needed.first();
    const DownloadOutcome outcome = co_await downloadByPlayListItem(item);
    logDownload(item.songID, outcome);
    // No download made (store full): an earlier outcome is not acted on again.
    if (outcome.kind == DownloadOutcome::Kind::storeFull)
        co_return;
    m_lastSpeed = outcome.speedCode();
    if (outcome.kind != DownloadOutcome::Kind::downloaded) {
        // A failed attempt counts neither for the interval nor for the freshness.
        m_lastDownloadAt = previousDownloadAt;
        m_lastAttemptAt = previousAttemptAt;
    }
    if (outcome.kind == DownloadOutcome::Kind::refused)
        m_playlist.clear();
}

QCoro::Task<> DownloadScheduler::connectionTestBranch(qint64 now) {
    const Files::BusyHold busy = m_files.holdBusy();
    const std::optional<qint64> previousAttemptAt = m_lastAttemptAt;
    m_lastAttemptAt = now;
    try {
        m_lastSpeed = co_await makeConnectionTest();
    } catch (const std::exception &error) {
        m_lastAttemptAt = previousAttemptAt;
        logConnectionTestFailed(error.what());
    }
}

QCoro::Task<DownloadOutcome> DownloadScheduler::downloadByPlayListItem(PlayListItem item) {
    if (m_files.storeSize() > Files::StoreLimitBytes)
        co_return DownloadOutcome{};
    if (m_files.storeDir().isEmpty())
        throw std::logic_error("the store directory is not set");
    if (!Files::isPlainFileName(item.songID))
        throw std::invalid_argument("not a plain file name: " + item.songID.toStdString());
    const qint64 started = m_clock.monotonicMicros();
    DownloadOutcome outcome;
    try {
        const QByteArray body = co_await m_api.downloadByID(item.songID, item.id);
        outcome.bytes = co_await m_files.saveSong(item.songID, body);
        outcome.kind = DownloadOutcome::Kind::downloaded;
        outcome.speed = static_cast<double>(outcome.bytes) /
                        static_cast<double>(m_clock.monotonicMicros() - started);
    } catch (const HttpClientError &error) {
        outcome.kind =
            error.status() == 409 ? DownloadOutcome::Kind::refused : DownloadOutcome::Kind::failed;
        outcome.error = error;
    }
    co_await m_files.getStoreSize();
    co_return outcome;
}

QCoro::Task<double> DownloadScheduler::makeConnectionTest() {
    const qint64 started = m_clock.monotonicMicros();
    // The stamp only keeps caches from answering; it is the wall time the service expects.
    const qint64 stampedAt = m_clock.nowMicros();
    const QString path = QLatin1String(ConnectionTestPath) + QStringLiteral("?ts=") +
                         QString::number(stampedAt / 1000);
    const ApiResponse response = co_await m_api.getPublicFile(path);
    // A clock that did not move (tests) would divide by zero.
    const qint64 elapsed = std::max<qint64>(1, m_clock.monotonicMicros() - started);
    co_return static_cast<double>(response.body.toString().size()) / static_cast<double>(elapsed);
}
