/*
 * Each tick first checks the store's size and evicts songs when too little of the limit is left,
 * then may run one download step. That step either downloads one needed song or, when no recent
 * attempt is on record, times a public test file. Both branches write their start time before they
 * wait and put the old time back on failure, so these times decide what the next step does.
 * Running flags and the store's busy hold keep overlapping ticks and a clear of the store apart. A
 * song's result travels as a DownloadOutcome, which downloadBranch turns into back-off, remembered
 * length or a cleared schedule.
 */
#include "services/downloadscheduler.h"

#include "api/api.h"
#include "common/atomicfilewriter.h"
#include "common/logging.h"
#include "common/servicefilename.h"
#include "platform/clock.h"
#include "services/files.h"
#include "services/playlist.h"
#include "services/songbody.h"

#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <QStorageInfo>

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
    case DownloadOutcome::Kind::rejected:
        qCWarning(lcDownloads).noquote()
            << "song" << songID << "not stored:" << outcome.rejection << "- set aside for a while";
        break;
    case DownloadOutcome::Kind::noRoom:
        qCDebug(lcDownloads) << "song" << songID << "not downloaded:" << outcome.announcedBytes
                             << "bytes announced do not fit on the volume";
        break;
    case DownloadOutcome::Kind::storeFull:
        qCDebug(lcDownloads) << "song" << songID << "not downloaded: the store is full";
        break;
    }
}

void logNoRoom(const QString &songID, qint64 neededBytes, qint64 freeBytes) {
    qCWarning(lcDownloads) << "no room on the music store's volume for song" << songID << "("
                           << neededBytes / 1'000'000 << "MB needed with the margin,"
                           << freeBytes / 1'000'000 << "MB free); waiting for room";
}

void logRoomAgain() {
    qCInfo(lcDownloads) << "the music store's volume has room again";
}

void logRoomEviction(const QString &songID, bool deleted) {
    qCInfo(lcDownloads) << "evicting" << songID << "for room on the volume"
                        << (deleted ? "done" : "failed");
}

// An invalid or unmounted volume gives none, which callers take as "do not judge", not as "full".
// bytesAvailable counts what this user may write, which can be less than what is free.
std::optional<VolumeSpace> fileSystemSpace(const QString &directory) {
    const QStorageInfo volume(directory);
    if (!volume.isValid() || !volume.isReady())
        return std::nullopt;
    return VolumeSpace{volume.bytesAvailable(), volume.bytesTotal()};
}

void logEviction(const QString &songID, qint64 rankMs, bool deleted) {
    qCDebug(lcDownloads) << "evicting" << songID << "rank" << rankMs
                         << (deleted ? "done" : "failed");
}

} // namespace

// Rejected, noRoom and storeFull give none, so downloadBranch leaves the earlier lastSpeed
// standing after them.
std::optional<double> DownloadOutcome::speedCode() const {
    switch (kind) {
    case Kind::downloaded:
        return speed;
    case Kind::refused:
        return -1.0;
    case Kind::failed:
        return -2.0;
    case Kind::rejected:
    case Kind::noRoom:
    case Kind::storeFull:
        break;
    }
    return std::nullopt;
}

DownloadScheduler::DownloadScheduler(Api &api, Files &files, Playlist &playlist, const Clock &clock,
                                     VolumeProbe probe)
    : m_api(api)
    , m_files(files)
    , m_playlist(playlist)
    , m_clock(clock)
    , m_probe(probe ? std::move(probe) : VolumeProbe(fileSystemSpace)) {}

// Dividing before multiplying keeps the product from overflowing. A volume of 500 MB gives 25 MB;
// from 1 GB upwards the 50 MB cap applies.
qint64 DownloadScheduler::volumeMarginBytes(qint64 totalBytes) {
    return std::min(VolumeMarginBytes, totalBytes / 100 * VolumeMarginPercent);
}

// The bounds are inclusive: a buffer of exactly 3600 s still gives 5 s, one microsecond more gives
// 10 s. Up to 48 hours the interval is 60 s, beyond that 300 s. A zero buffer falls in the first
// band.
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
    // The first step runs as soon as the store and the schedule are there, so that a player
    // that is to play at once learns its buffer without waiting for the cadence.
    const bool firstStep = !m_firstStepDone && m_playlist.ready() == true;
    // While the store is not ready or is busy, m_firstStepDone stays false, so the early first
    // step is tried again on the next tick and is not lost.
    if (!m_files.ready() || m_files.busy() || (tick % DownloadEveryTicks != 0 && !firstStep) ||
        m_downloadStepRunning)
        co_return;
    // Set before the step waits, so a step that throws still counts as the first and later ones
    // keep to the cadence.
    m_firstStepDone = true;
    co_await downloadStep();
}

QCoro::Task<> DownloadScheduler::storeSizeCheck(qint64 tick) {
    // With a period of 1000 and a phase of 200 this is true on ticks 200, 1200, 2200 and so on,
    // and only while less than two hours of music are buffered.
    const bool periodic = tick % SizeCheckEveryTicks == SizeCheckPhase &&
                          !m_playlist.data().isEmpty() &&
                          m_files.bufferDuration() < SizeCheckBufferLimitMicros;
    if (!(m_forceSizeCheck || periodic) || m_sizeCheckRunning)
        co_return;
    m_sizeCheckRunning = true;
    // The guard also lowers the flag when measuring or listing the store throws; otherwise no
    // later check would ever run.
    const auto done = qScopeGuard([this] { m_sizeCheckRunning = false; });

    co_await m_files.getStoreSize();
    // Cleared only after the measurement succeeded: if getStoreSize throws, the request stands and
    // the next tick tries again.
    m_forceSizeCheck = false;
    if (Files::StoreLimitBytes - m_files.storeSize() >= EvictionMarginBytes)
        co_return;

    // The ranking is taken once, while the size is measured again after each deletion. Unlike
    // evictForRoom, this loop does not ask canDeleteFile: staying under the limit outweighs the
    // buffer here.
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

    // continuousPlayback goes first because it prunes ended slots from the schedule, so the needed
    // list is built from what is left to play.
    const qint64 buffer = co_await m_files.continuousPlayback();
    const QList<PlayListItem> needed = co_await m_files.needForDownloads();
    const qint64 now = m_clock.monotonicMicros();
    // With no attempt on record, as after a start, the step tests the connection first. Only a
    // test that succeeds leaves a fresh time behind and lets the following steps download.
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
    // With two hours buffered the interval is 10 s: a step 8 s after the last download returns
    // here, one at 10 s goes on.
    if (m_lastDownloadAt && now - *m_lastDownloadAt < downloadIntervalMicros(buffer))
        co_return;
    QList<PlayListItem> waiting = candidates(needed, now);
    if (waiting.isEmpty())
        co_return;

    // Files::clear waits while this hold lasts, so the store directory is not removed under a song
    // being written.
    const Files::BusyHold busy = m_files.holdBusy();
    const std::optional<qint64> previousDownloadAt = m_lastDownloadAt;
    const std::optional<qint64> previousAttemptAt = m_lastAttemptAt;
    m_lastDownloadAt = now;
    m_lastAttemptAt = now;
    // Because failures restore the old attempt time, ten minutes without a success make it stale,
    // and downloadStep turns to the connection test.
    const auto setTimesBack = [&] {
        m_lastDownloadAt = previousDownloadAt;
        m_lastAttemptAt = previousAttemptAt;
    };

    const std::optional<PlayListItem> fitting = co_await firstThatFits(std::move(waiting), now);
    if (!fitting) {
        setTimesBack(); // nothing was asked
        co_return;
    }
    const PlayListItem item = *fitting;
    const DownloadOutcome outcome = co_await downloadByPlayListItem(item);
    logDownload(item.songID, outcome);
    switch (outcome.kind) {
    case DownloadOutcome::Kind::storeFull:
        // No download made: an earlier outcome is not acted on again.
        co_return;
    case DownloadOutcome::Kind::downloaded:
        // The song is stored, so the length remembered from an earlier lack of room has served its
        // purpose.
        m_announcedBytes.remove(item.songID);
        if (m_noRoomTold)
            logRoomAgain(); // the episode of no room ends with a song stored
        m_noRoomTold = false;
        break;
    case DownloadOutcome::Kind::refused:
        // The refused request must not delay the first song of the schedule that replaces the
        // cleared one.
        setTimesBack();
        m_playlist.clear();
        break;
    case DownloadOutcome::Kind::failed:
    case DownloadOutcome::Kind::rejected:
        // A failed attempt counts neither for the interval nor for the freshness; the song
        // waits for its own back-off and the next step takes the next song.
        setTimesBack();
        m_backoff.failed(item.songID, now);
        break;
    case DownloadOutcome::Kind::noRoom:
        setTimesBack();
        // Stored before noteNoRoom, whose roomFor reads it. Later steps then compare the free
        // space with this length and do not ask for the song again until it fits.
        m_announcedBytes.insert(item.songID, outcome.announcedBytes);
        noteNoRoom(item, storeVolume());
        break;
    }
    // A connection test writes the same field, so lastSpeed holds whichever of the two reported
    // last.
    if (const std::optional<double> code = outcome.speedCode())
        m_lastSpeed = code;
}

QList<PlayListItem> DownloadScheduler::candidates(const QList<PlayListItem> &needed, qint64 now) {
    // The counter moves with each successful clear of the store. Back-offs and announced lengths
    // gathered before it are dropped, so every song starts afresh.
    if (m_files.clears() != m_clearsSeen) {
        m_clearsSeen = m_files.clears();
        m_backoff.clear();
        m_announcedBytes.clear();
    }
    QSet<QString> neededSongs;
    for (const PlayListItem &item : needed)
        neededSongs.insert(item.songID);
    m_backoff.keepOnly(neededSongs);
    // erase returns the following entry, so the iterator is advanced either by it or by std::next,
    // never by both.
    for (auto it = m_announcedBytes.begin(); it != m_announcedBytes.end();)
        it = neededSongs.contains(it.key()) ? std::next(it) : m_announcedBytes.erase(it);

    QList<PlayListItem> waiting;
    for (const PlayListItem &item : needed) {
        if (!m_backoff.isSetAside(item.songID, now))
            waiting.append(item);
    }
    return waiting;
}

std::optional<VolumeSpace> DownloadScheduler::storeVolume() const {
    return m_probe(m_files.storeDir());
}

// The larger of the schedule's size and the announced length counts, since the schedule may
// understate it. With 5 MB scheduled, 8 MB announced and a 50 MB margin, the song needs 58 MB.
qint64 DownloadScheduler::roomFor(const PlayListItem &item, const VolumeSpace &space) const {
    const qint64 announced = std::max(item.size, m_announcedBytes.value(item.songID, 0));
    return announced + volumeMarginBytes(space.totalBytes);
}

// The list must not be empty, as its first item is named when nothing fits; downloadBranch checks
// this. Later candidates never evict, but a smaller one may still fit and be taken.
QCoro::Task<std::optional<PlayListItem>>
DownloadScheduler::firstThatFits(QList<PlayListItem> candidates, qint64 now) {
    std::optional<VolumeSpace> space = storeVolume();
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        const PlayListItem item = candidates[i];
        // A volume that cannot be told is not judged; a failed write then sets the song aside.
        if (!space || space->freeBytes >= roomFor(item, *space))
            co_return item;
        const bool mayEvict = i == 0 && (!m_lastRoomEvictionAt ||
                                         now - *m_lastRoomEvictionAt >= RoomEvictionEveryMicros);
        if (!mayEvict)
            continue;
        // Written before the eviction and whatever it achieves, so a fruitless one also has to
        // wait a minute before the store is listed again.
        m_lastRoomEvictionAt = now;
        co_await evictForRoom(item, roomFor(item, *space) - space->freeBytes);
        // The volume is asked again instead of adding up the deleted sizes, because deletions can
        // fail and other programs use the same space.
        space = storeVolume();
        if (!space || space->freeBytes >= roomFor(item, *space))
            co_return item;
    }
    noteNoRoom(candidates.first(), space);
    co_return std::nullopt;
}

QCoro::Task<> DownloadScheduler::evictForRoom(PlayListItem item, qint64 bytesToFree) {
    // Only songs needed after the wanted one may go: they rank above it, and the ranking comes
    // largest first. Their deletion leaves the buffer up to the wanted song as it is.
    const qint64 wantedRankMs = (item.end() - m_clock.nowMicros()) / 1000;
    EvictionRanking ranking = co_await m_files.evictionRanking();
    qint64 freed = 0;
    while (freed < bytesToFree && !ranking.isEmpty()) {
        const EvictionRanking::Entry next = ranking.takeFirst();
        // Ranks are milliseconds until a slot ends. If the wanted song ends in 600'000 ms, a song
        // at 900'000 may go; one at 600'000 or less ends the loop, since all that follow rank no
        // higher.
        if (next.second <= wantedRankMs)
            break;
        const bool allowed = co_await m_files.canDeleteFile(next.first);
        if (!allowed)
            continue;
        // Read before the deletion, when the file is still there. An entry without such a file
        // gives 0.
        const qint64 size = QFileInfo(m_files.storeDir() + QLatin1Char('/') + next.first +
                                      QLatin1String(Files::SongSuffix))
                                .size();
        const bool deleted = co_await m_files.deleteFileById(next.first);
        logRoomEviction(next.first, deleted);
        // To free 18 MB from songs of 10 MB, the loop deletes two: 10 is still short, 20 is
        // enough.
        if (deleted)
            freed += size;
    }
}

void DownloadScheduler::noteNoRoom(const PlayListItem &item,
                                   const std::optional<VolumeSpace> &space) {
    if (m_noRoomTold)
        return;
    m_noRoomTold = true;
    // If the volume cannot be told, both figures are logged as 0.
    logNoRoom(item.songID, space ? roomFor(item, *space) : 0, space ? space->freeBytes : 0);
}

QCoro::Task<> DownloadScheduler::connectionTestBranch(qint64 now) {
    const Files::BusyHold busy = m_files.holdBusy();
    const std::optional<qint64> previousAttemptAt = m_lastAttemptAt;
    m_lastAttemptAt = now;
    try {
        m_lastSpeed = co_await makeConnectionTest();
    } catch (const std::exception &error) {
        // With the old time back, the next step tests again instead of downloading. lastSpeed
        // keeps its earlier value.
        m_lastAttemptAt = previousAttemptAt;
        logConnectionTestFailed(error.what());
    }
}

QCoro::Task<DownloadOutcome> DownloadScheduler::downloadByPlayListItem(PlayListItem item) {
    // Uses the size last measured and does not measure here. A default outcome has the kind
    // storeFull.
    if (m_files.storeSize() > Files::StoreLimitBytes)
        co_return DownloadOutcome{};
    // This check and the next one throw logic errors, which the handlers below do not catch: they
    // reach the caller as broken preconditions and not as an outcome.
    if (m_files.storeDir().isEmpty())
        throw std::logic_error("the store directory is not set");
    if (!ServiceFileName::isSafe(item.songID))
        throw std::invalid_argument("not a safe file name for a song: " +
                                    item.songID.toStdString());
    // The answer's length is judged before its body comes, so that a song that cannot be
    // written is never downloaded.
    const Api::RoomCheck hasRoom = [this](qint64 announcedBytes) {
        // Probed when the length arrives, not at the start, because the free space may have
        // changed while the request was under way.
        const std::optional<VolumeSpace> space = storeVolume();
        return !space || space->freeBytes >= announcedBytes + volumeMarginBytes(space->totalBytes);
    };
    const qint64 started = m_clock.monotonicMicros();
    DownloadOutcome outcome;
    // The body goes straight to its temporary file beside the store; only a song that passes
    // the checks is moved into place.
    Files::SongFile file;
    try {
        file = m_files.openSong(item.songID);
    } catch (const std::runtime_error &error) {
        outcome.kind = DownloadOutcome::Kind::rejected;
        outcome.rejection = QString::fromUtf8(error.what());
    }
    // Empty only if openSong threw. The wait stands here because co_await is not allowed inside a
    // catch handler.
    if (!file) {
        co_await m_files.getStoreSize();
        co_return outcome;
    }
    // The sink holds its own share of the file, so the writer lives as long as the sink does.
    const Api::BodySink sink = [file](QByteArrayView chunk) {
        return file->write(chunk);
    };
    try {
        const SongDownload song = co_await m_api.downloadByID(item.songID, item.id, hasRoom, sink);
        const std::optional<QString> problem =
            SongBody::problem(song.body, song.bytes, song.announcedBytes, song.encoded);
        if (problem) {
            outcome.kind = DownloadOutcome::Kind::rejected;
            outcome.rejection = *problem;
        } else {
            try {
                // Reached only when SongBody found no problem. A commit that fails becomes a
                // rejection, so the song is set aside like one with a bad body.
                outcome.bytes = co_await m_files.commitSong(file);
                outcome.kind = DownloadOutcome::Kind::downloaded;
                // A clock that did not move (tests) would divide by zero.
                const qint64 elapsed = std::max<qint64>(1, m_clock.monotonicMicros() - started);
                // The time runs from before the file was opened until after the commit, so disk
                // work counts too. 5'000'000 bytes in 2 s give 2.5 bytes/µs.
                outcome.speed = static_cast<double>(outcome.bytes) / static_cast<double>(elapsed);
            } catch (const std::runtime_error &error) {
                outcome.kind = DownloadOutcome::Kind::rejected;
                outcome.rejection = QString::fromUtf8(error.what());
            }
        }
    } catch (const HttpClientError &error) {
        outcome.kind =
            error.status() == 409 ? DownloadOutcome::Kind::refused : DownloadOutcome::Kind::failed;
        outcome.error = error;
        // A body that its file refused (a full disk) is a song that could not be written.
        if (!file->errorString().isEmpty()) {
            // Overrides refused or failed from above: a local write error then neither clears the
            // schedule nor reports -1 or -2 as the speed.
            outcome.kind = DownloadOutcome::Kind::rejected;
            outcome.rejection =
                QStringLiteral("cannot write %1: %2").arg(file->targetPath(), file->errorString());
        }
    } catch (const DownloadDeclined &declined) {
        outcome.kind = DownloadOutcome::Kind::noRoom;
        outcome.announcedBytes = declined.announcedBytes();
    }
    // Measured after every attempt that got this far, so the next limit check sees the store as it
    // now is.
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
    // Counts the body's length as text, not its bytes, so this figure has another unit than a
    // download's speed although both end up in lastSpeed.
    co_return static_cast<double>(response.body.toString().size()) / static_cast<double>(elapsed);
}
