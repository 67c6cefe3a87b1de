#include "services/files.h"

#include "api/api.h"
#include "platform/clock.h"
#include "services/playlist.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#ifdef MELODECK_DEVELOPMENT_BUILD
Q_LOGGING_CATEGORY(lcFiles, "melodeck.files")
#else
Q_LOGGING_CATEGORY(lcFiles, "melodeck.files", QtInfoMsg)
#endif

namespace {

constexpr qint64 MicrosPerSecond = 1'000'000;

// Every kind of entry counts as cached music: files, subdirectories, links (broken ones too),
// hidden names. Unsorted keeps the file system's order and avoids a sort per listing.
QFileInfoList listEntries(const QString &directory) {
    return QDir(directory).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
}

// One stat per entry: with thousands of songs this is worth a worker thread.
qint64 sizeOfEntries(const QString &directory) {
    qint64 total = 0;
    for (const QFileInfo &entry : listEntries(directory))
        total += entry.size();
    return total;
}

// Empty on success, else the reason.
QString writeWhole(const QByteArray &bytes, const QString &path) {
    // QSaveFile renames into place only after everything was written: no partial file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        file.commit();
        return reason;
    }
    if (!file.commit())
        return file.errorString();
    return {};
}

QString songIdOf(const QFileInfo &entry) {
    QString name = entry.fileName();
    if (name.endsWith(QLatin1String(Files::SongSuffix)))
        name.chop(4);
    return name;
}

// The pure parts of the store's operations below run on a worker: with 2,000 songs and a month
// of slots, listing and hashing cost several milliseconds, more than a 10 ms tick can spare.
// The schedule goes there as a copy, which shares its items until the GUI thread changes them.

QStringList songIdsIn(const QString &directory) {
    const QFileInfoList entries = listEntries(directory);
    QStringList ids;
    ids.reserve(entries.size());
    for (const QFileInfo &entry : entries)
        ids.append(songIdOf(entry));
    return ids;
}

// Song identifiers are hashed as views into strings that outlive the computation: Qt's own
// string hash costs about 100 ns a name here, several milliseconds for a month of slots.
using NameView = std::u16string_view;

// Through QStringView: QString::utf16() may reallocate a string made from raw data, which must
// not happen to a string that the GUI thread shares.
NameView viewOf(const QString &name) {
    const QStringView view(name);
    return {view.utf16(), static_cast<size_t>(view.size())};
}

QStringList distinctSongIds(const QList<PlayListItem> &schedule) {
    std::unordered_set<NameView> seen;
    QStringList ids;
    for (const PlayListItem &item : schedule) {
        if (seen.insert(viewOf(item.songID)).second)
            ids.append(item.songID);
    }
    return ids;
}

struct ScheduledAndCached {
    QStringList scheduled;
    QStringList cached;
};

ScheduledAndCached scheduledAndCached(const QList<PlayListItem> &schedule,
                                      const QString &directory) {
    return {distinctSongIds(schedule), songIdsIn(directory)};
}

struct Needed {
    QList<PlayListItem> items;
    QString lostSong; // not empty: a song left the schedule while the store was listed
};

Needed neededItems(const QList<PlayListItem> &schedule, const ScheduledAndCached &ids) {
    std::unordered_set<NameView> cached;
    for (const QString &id : ids.cached)
        cached.insert(viewOf(id));
    QStringList wanted;
    std::unordered_map<NameView, qsizetype> firstIndex;
    for (const QString &id : ids.scheduled) {
        if (!cached.contains(viewOf(id)) && Files::isPlainFileName(id)) {
            wanted.append(id);
            firstIndex.emplace(viewOf(id), -1);
        }
    }
    Needed needed;
    qsizetype unmapped = wanted.size();
    for (qsizetype i = 0; i < schedule.size() && unmapped > 0; ++i) {
        const auto found = firstIndex.find(viewOf(schedule[i].songID));
        if (found != firstIndex.end() && found->second < 0) {
            found->second = i;
            --unmapped;
        }
    }
    needed.items.reserve(wanted.size());
    for (const QString &id : std::as_const(wanted)) {
        const qsizetype index = firstIndex.at(viewOf(id));
        if (index < 0) {
            needed.lostSong = id;
            return needed;
        }
        needed.items.append(schedule[index]);
    }
    return needed;
}

qint64 bufferOf(const QList<PlayListItem> &schedule, const QStringList &cached,
                const std::optional<QString> &withoutID, qint64 now) {
    // Counted, so that leaving out one of two entries with the same name keeps the song.
    std::unordered_map<NameView, int> copies;
    for (const QString &id : cached)
        ++copies[viewOf(id)];
    if (withoutID) {
        const auto found = copies.find(viewOf(*withoutID));
        if (found != copies.end())
            --found->second;
    }
    const PlayListItem *lastCached = nullptr;
    for (const PlayListItem &item : schedule) {
        const auto found = copies.find(viewOf(item.songID));
        if (found == copies.end() || found->second <= 0)
            break;
        lastCached = &item;
    }
    return lastCached ? lastCached->end() - now : 0;
}

using Ranking = QList<std::pair<QString, qint64>>;

Ranking evictionRanking(const QList<PlayListItem> &schedule, const QStringList &cached,
                        qint64 now) {
    // End of the first unfinished slot of each song, in list order.
    std::unordered_map<NameView, qint64> nextEnd;
    for (const PlayListItem &item : schedule) {
        const qint64 end = item.end();
        if (end > now)
            nextEnd.emplace(viewOf(item.songID), end); // keeps the first
    }
    Ranking ranking;
    ranking.reserve(cached.size());
    for (const QString &id : cached) {
        const auto found = nextEnd.find(viewOf(id));
        ranking.append(
            {id, found == nextEnd.end() ? Files::UnusedSongRankMs : (found->second - now) / 1000});
    }
    std::stable_sort(ranking.begin(), ranking.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    return ranking;
}

// Logging lives outside the coroutines: g++ 12 cannot take Q_FUNC_INFO inside one.
void logDeleteFailed(const QString &path, const QString &reason) {
    qCDebug(lcFiles) << "cannot delete" << path << reason;
}

void logConnectionTestFailed(const char *reason) {
    qCDebug(lcFiles) << "connection test failed:" << reason;
}

void logDownload(const QString &songID, std::optional<double> speed) {
    if (speed)
        qCDebug(lcFiles) << "song" << songID << "download outcome" << *speed;
    else
        qCDebug(lcFiles) << "song" << songID << "not downloaded: the store is full";
}

void logEviction(const QString &songID, qint64 rankMs, bool deleted) {
    qCDebug(lcFiles) << "evicting" << songID << "rank" << rankMs << (deleted ? "done" : "failed");
}

void logClearFailed(const QString &storeDir) {
    qCDebug(lcFiles) << "clearing the store" << storeDir << "failed";
}

qint64 firstOfJanuary1971() {
    return QDateTime(QDate(1971, 1, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch() * 1000;
}

} // namespace

Files::Files(Api &api, Playlist &playlist, const Clock &clock, DocumentsLocator documents,
             QObject *parent)
    : QObject(parent)
    , lastDownloadAt(firstOfJanuary1971())
    , m_api(api)
    , m_playlist(playlist)
    , m_clock(clock)
    , m_documents(std::move(documents)) {}

Files::~Files() = default;

bool Files::isPlainFileName(const QString &songID) {
    return !songID.isEmpty() && songID != QLatin1String(".") && songID != QLatin1String("..") &&
           !songID.contains(QLatin1Char('/')) && !songID.contains(QLatin1Char('\\'));
}

QString Files::storeDirOf(const QString &documents) {
    return documents + QStringLiteral("/.") + QStringLiteral("MusicStore");
}

qint64 Files::downloadIntervalMicros(qint64 bufferMicros) {
    if (bufferMicros <= 3'600 * MicrosPerSecond)
        return 5 * MicrosPerSecond;
    if (bufferMicros <= 21'600 * MicrosPerSecond)
        return 10 * MicrosPerSecond;
    if (bufferMicros <= 172'800 * MicrosPerSecond)
        return 60 * MicrosPerSecond;
    return 300 * MicrosPerSecond;
}

QCoro::Task<bool> Files::init() {
    try {
        const QString documents =
            m_documents ? m_documents()
                        : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (documents.isEmpty()) {
            ready = false;
            co_return false;
        }
        appDocDir = documents;
        storeDir = storeDirOf(documents);
        ready = true;
        co_return true;
    } catch (...) {
        ready = false;
        co_return false;
    }
}

void Files::ensureStoreDir() const {
    if (storeDir.isEmpty())
        throw std::logic_error("the store directory is not set");
    if (!QFileInfo(storeDir).isDir() && !QDir().mkpath(storeDir))
        throw std::runtime_error("cannot create the store directory " + storeDir.toStdString());
}

QCoro::Task<QFileInfoList> Files::filesInStore() {
    ensureStoreDir();
    co_return co_await getDirFiles(storeDir);
}

QCoro::Task<QFileInfoList> Files::getDirFiles(std::optional<QString> directory) {
    if (!directory)
        co_return QFileInfoList{};
    co_return co_await QtConcurrent::run(listEntries, *directory);
}

QCoro::Task<qint64> Files::getStoreSize() {
    if (storeDir.isEmpty())
        throw std::logic_error("the store directory is not set");
    storeSize = co_await QtConcurrent::run(sizeOfEntries, storeDir);
    co_return storeSize;
}

QCoro::Task<QStringList> Files::uniqSongIDFromFileStore() {
    ensureStoreDir();
    co_return co_await QtConcurrent::run(songIdsIn, storeDir);
}

QStringList Files::uniqSongIDFromPlaylist() const {
    return distinctSongIds(m_playlist.data);
}

QCoro::Task<QList<PlayListItem>> Files::needForDownloads() {
    ensureStoreDir();
    // The scheduled songs as the list stands before the listing, their items as it stands after.
    ScheduledAndCached ids =
        co_await QtConcurrent::run(scheduledAndCached, m_playlist.data, storeDir);
    // Moved on, so that thousands of names are freed on the worker as well.
    const Needed needed = co_await QtConcurrent::run(neededItems, m_playlist.data, std::move(ids));
    if (!needed.lostSong.isEmpty())
        throw std::runtime_error("song " + needed.lostSong.toStdString() +
                                 " left the schedule while the store was listed");
    co_return needed.items;
}

QCoro::Task<qint64> Files::continuousPlayback(std::optional<QString> withoutID) {
    const qint64 now = m_clock.nowMicros();
    // Copies the list only when something has ended.
    m_playlist.data.removeIf([now](const PlayListItem &item) { return item.end() < now; });
    QStringList cached = co_await uniqSongIDFromFileStore();
    const qint64 buffer =
        co_await QtConcurrent::run(bufferOf, m_playlist.data, std::move(cached), withoutID, now);
    if (!withoutID)
        storeBuffer(buffer);
    co_return buffer;
}

QCoro::Task<bool> Files::canDeleteFile(QString songID) {
    const double pressure = static_cast<double>(storeSize) / static_cast<double>(StoreLimitBytes);
    if (pressure > StorePressureThreshold) {
        const qint64 now = m_clock.nowMicros();
        for (const PlayListItem &item : std::as_const(m_playlist.data)) {
            const qint64 begin = item.begin();
            if (begin > now && begin < now + ProtectionWindowMicros && item.songID == songID)
                co_return false;
        }
        co_return true;
    }
    const qint64 with = co_await continuousPlayback();
    const qint64 without = co_await continuousPlayback(songID);
    // Whole seconds first, as the rule counts them.
    co_return with / MicrosPerSecond - without / MicrosPerSecond < BufferLossLimitSeconds;
}

QCoro::Task<bool> Files::deleteFileById(QString songID) {
    if (!isPlainFileName(songID) || storeDir.isEmpty())
        co_return false;
    const QString path = storeDir + QLatin1Char('/') + songID + QLatin1String(SongSuffix);
    QFile file(path);
    if (!file.remove()) {
        logDeleteFailed(path, file.errorString());
        co_return false;
    }
    try {
        co_await getStoreSize();
    } catch (const std::exception &error) {
        logDeleteFailed(path, QString::fromUtf8(error.what()));
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> Files::clear() {
    setIsClearing(true);
    const auto done = qScopeGuard([this] { setIsClearing(false); });
    while (busy)
        co_await QCoro::sleepFor(std::chrono::milliseconds(ClearWaitStepMs));

    if (storeDir.isEmpty() || !QFileInfo(storeDir).isDir()) {
        logClearFailed(storeDir);
        co_return false;
    }
    const bool removed = co_await QtConcurrent::run(
        [](const QString &directory) { return QDir(directory).removeRecursively(); }, storeDir);
    if (!removed) {
        logClearFailed(storeDir);
        co_return false;
    }
    try {
        co_await getStoreSize();
    } catch (const std::exception &) {
        logClearFailed(storeDir);
        co_return false;
    }
    storeBuffer(0);
    co_return true;
}

QCoro::Task<> Files::writeToFile(QByteArray bytes, QString path) {
    const QString reason = co_await QtConcurrent::run(writeWhole, bytes, path);
    if (!reason.isEmpty())
        throw std::runtime_error(
            QStringLiteral("cannot write %1: %2").arg(path, reason).toStdString());
}

QCoro::Task<> Files::stimulus(qint64 tick) {
    co_await storeSizeCheck(tick);
    if (!ready || busy || tick % DownloadEveryTicks != 0 || m_downloadStepRunning)
        co_return;
    co_await downloadStep();
}

QCoro::Task<> Files::storeSizeCheck(qint64 tick) {
    const bool periodic = tick % SizeCheckEveryTicks == SizeCheckPhase &&
                          !m_playlist.data.isEmpty() && bufferDuration < SizeCheckBufferLimitMicros;
    if (!(forceSizeCheck || periodic) || m_sizeCheckRunning)
        co_return;
    m_sizeCheckRunning = true;
    const auto done = qScopeGuard([this] { m_sizeCheckRunning = false; });

    co_await getStoreSize();
    forceSizeCheck = false;
    if (StoreLimitBytes - storeSize >= EvictionMarginBytes)
        co_return;

    QStringList cached = co_await uniqSongIDFromFileStore();
    const Ranking ranking = co_await QtConcurrent::run(evictionRanking, m_playlist.data,
                                                       std::move(cached), m_clock.nowMicros());

    // A song whose deletion fails leaves the ranking all the same, so the loop always ends.
    for (qsizetype next = 0;
         StoreLimitBytes - storeSize < EvictionMarginBytes && next < ranking.size(); ++next) {
        const bool deleted = co_await deleteFileById(ranking[next].first);
        logEviction(ranking[next].first, ranking[next].second, deleted);
        co_await getStoreSize();
    }
}

QCoro::Task<> Files::downloadStep() {
    m_downloadStepRunning = true;
    const auto done = qScopeGuard([this] { m_downloadStepRunning = false; });

    const qint64 buffer = co_await continuousPlayback();
    const QList<PlayListItem> needed = co_await needForDownloads();
    const qint64 now = m_clock.nowMicros();
    if (lastAttemptAt && now - *lastAttemptAt <= AttemptFreshnessMicros)
        co_await downloadBranch(needed, buffer, now);
    else
        co_await connectionTestBranch(now);
}

QCoro::Task<> Files::downloadBranch(QList<PlayListItem> needed, qint64 buffer, qint64 now) {
    // From here to `busy` nothing waits, so a starting clear either sees `busy` or is seen.
    if (needed.isEmpty() || m_isClearing)
        co_return;
    if (now - lastDownloadAt < downloadIntervalMicros(buffer))
        co_return;

    busy = true;
    const auto idle = qScopeGuard([this] { busy = false; });
    const qint64 previousDownloadAt = lastDownloadAt;
    const std::optional<qint64> previousAttemptAt = lastAttemptAt;
    lastDownloadAt = now;
    lastAttemptAt = now;

    const PlayListItem item = needed.first();
    const std::optional<double> speed = co_await downloadByPlayListItem(item);
    logDownload(item.songID, speed);
    // No download made (store full): an earlier outcome is not acted on again.
    if (!speed)
        co_return;
    lastSpeed = speed;
    if (*speed < 0) {
        // A failed attempt counts neither for the interval nor for the freshness.
        lastDownloadAt = previousDownloadAt;
        lastAttemptAt = previousAttemptAt;
    }
    if (*speed == -1.0)
        m_playlist.clear();
}

QCoro::Task<> Files::connectionTestBranch(qint64 now) {
    busy = true;
    const auto idle = qScopeGuard([this] { busy = false; });
    const std::optional<qint64> previousAttemptAt = lastAttemptAt;
    lastAttemptAt = now;
    try {
        lastSpeed = co_await makeConnectionTest();
    } catch (const std::exception &error) {
        lastAttemptAt = previousAttemptAt;
        logConnectionTestFailed(error.what());
    }
}

QCoro::Task<std::optional<double>> Files::downloadByPlayListItem(PlayListItem item) {
    if (storeSize > StoreLimitBytes)
        co_return std::nullopt;
    if (storeDir.isEmpty())
        throw std::logic_error("the store directory is not set");
    if (!isPlainFileName(item.songID))
        throw std::invalid_argument("not a plain file name: " + item.songID.toStdString());
    const double speed = co_await m_api.downloadByID(item.songID, item.id, storeDir);
    co_await getStoreSize();
    co_return speed;
}

QCoro::Task<double> Files::makeConnectionTest() {
    const qint64 started = m_clock.nowMicros();
    const QString path = QLatin1String(ConnectionTestPath) + QStringLiteral("?ts=") +
                         QString::number(started / 1000);
    const ApiResponse response = co_await m_api.getPublicFile(path);
    // A clock that did not move (tests) would divide by zero.
    const qint64 elapsed = std::max<qint64>(1, m_clock.nowMicros() - started);
    co_return static_cast<double>(response.body.toString().size()) / static_cast<double>(elapsed);
}

void Files::storeBuffer(qint64 buffer) {
    bufferDuration = buffer;
    m_bufferSignal = static_cast<double>(buffer) / static_cast<double>(MicrosPerSecond);
    // Every store notifies, changed or not: listeners react to each recomputation.
    Q_EMIT bufferSignalChanged();
}

void Files::setIsClearing(bool clearing) {
    if (m_isClearing == clearing)
        return;
    m_isClearing = clearing;
    Q_EMIT isClearingChanged(clearing);
}
