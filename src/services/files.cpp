#include "services/files.h"

#include "api/api.h"
#include "common/logging.h"
#include "platform/clock.h"
#include "services/playlist.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

QStringList songIdsIn(const QString &directory) {
    const QFileInfoList entries = listEntries(directory);
    QStringList ids;
    ids.reserve(entries.size());
    for (const QFileInfo &entry : entries)
        ids.append(songIdOf(entry));
    return ids;
}

// Song identifiers are hashed as views into strings that outlive the computation.
using NameView = std::u16string_view;

// Through QStringView: QString::utf16() may reallocate a string made from raw data.
NameView viewOf(const QString &name) {
    const QStringView view(name);
    return {view.utf16(), static_cast<size_t>(view.size())};
}

// Numbers song identifiers 0, 1, 2, ... in order of first sight. A lookup tries the address of
// the characters first: the schedule store keeps one string per song (Playlist interns them),
// so a walk over a month of slots hashes a few thousand names instead of every slot's, and
// reads no characters for the rest. Equal names at different addresses get the same number all
// the same. Every name looked up must outlive the numbering.
class SongNumbers {
public:
    int of(const QString &name) {
        const Address address{name.constData(), name.size()};
        const auto known = m_byAddress.constFind(address);
        if (known != m_byAddress.cend())
            return *known;
        const int number =
            m_byText.try_emplace(viewOf(name), static_cast<int>(m_byText.size())).first->second;
        m_byAddress.insert(address, number);
        return number;
    }
    int count() const { return static_cast<int>(m_byText.size()); }

private:
    struct Address {
        const QChar *characters;
        qsizetype size;
        bool operator==(const Address &) const = default;
        friend size_t qHash(const Address &address, size_t seed) {
            return qHashMulti(seed, quintptr(address.characters), address.size);
        }
    };
    QHash<Address, int> m_byAddress;
    std::unordered_map<NameView, int> m_byText;
};

// How many entries of the listing carry each number; numbers of names that are not cached
// count 0.
struct CachedCounts {
    SongNumbers numbers;
    std::vector<int> copies;

    explicit CachedCounts(const QStringList &cached) {
        for (const QString &id : cached)
            add(numbers.of(id), 1);
    }
    void add(int number, int count) {
        if (number >= static_cast<int>(copies.size()))
            copies.resize(static_cast<size_t>(number) + 1, 0);
        copies[static_cast<size_t>(number)] += count;
    }
    bool contains(const QString &id) {
        const int number = numbers.of(id);
        return number < static_cast<int>(copies.size()) && copies[static_cast<size_t>(number)] > 0;
    }
};

QStringList distinctSongIds(const QList<PlayListItem> &schedule) {
    SongNumbers numbers;
    QStringList ids;
    for (const PlayListItem &item : schedule) {
        if (numbers.of(item.songID) == ids.size())
            ids.append(item.songID);
    }
    return ids;
}

struct Needed {
    QList<PlayListItem> items;
    QString lostSong; // not empty: a song left the schedule while the store was listed
};

// `scheduled` as distinctSongIds gave it before the listing; `schedule` as it stands now.
Needed neededItems(const QList<PlayListItem> &schedule, const QStringList &scheduled,
                   const QStringList &cached) {
    CachedCounts store(cached);
    QStringList wanted;
    std::vector<qsizetype> firstIndex; // by number; -1: wanted, not mapped yet; -2: not wanted
    const auto slotOf = [&firstIndex](int number) -> qsizetype & {
        if (number >= static_cast<int>(firstIndex.size()))
            firstIndex.resize(static_cast<size_t>(number) + 1, -2);
        return firstIndex[static_cast<size_t>(number)];
    };
    for (const QString &id : scheduled) {
        if (!store.contains(id) && Files::isPlainFileName(id)) {
            wanted.append(id);
            slotOf(store.numbers.of(id)) = -1;
        }
    }
    qsizetype unmapped = wanted.size();
    for (qsizetype i = 0; i < schedule.size() && unmapped > 0; ++i) {
        qsizetype &first = slotOf(store.numbers.of(schedule[i].songID));
        if (first == -1) {
            first = i;
            --unmapped;
        }
    }
    Needed needed;
    needed.items.reserve(wanted.size());
    for (const QString &id : std::as_const(wanted)) {
        const qsizetype index = slotOf(store.numbers.of(id));
        if (index < 0) {
            needed.lostSong = id;
            return needed;
        }
        needed.items.append(schedule[index]);
    }
    return needed;
}

// Index of the last item of the run of cached songs that the schedule starts with; -1 for none.
qsizetype lastCachedIndex(const QList<PlayListItem> &schedule, const QStringList &cached,
                          const std::optional<QString> &withoutID) {
    // Counted, so that leaving out one of two entries with the same name keeps the song.
    CachedCounts store(cached);
    if (withoutID && store.contains(*withoutID))
        store.add(store.numbers.of(*withoutID), -1);
    qsizetype last = -1;
    while (last + 1 < schedule.size() && store.contains(schedule[last + 1].songID))
        ++last;
    return last;
}

// File times vouch for a listing only when they are older than this at its start: a change of
// the entries made in the same tick of the file system's clock as the one stamped (2 s on FAT)
// would keep the stamp.
constexpr qint64 ListingReuseMarginMs = 3000;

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

EvictionRanking::EvictionRanking(const QList<PlayListItem> &schedule, const QStringList &cached,
                                 qint64 nowMicros) {
    // Numbers 0 .. count - 1 are the cached names; the schedule's other songs come after.
    SongNumbers numbers;
    for (const QString &id : cached)
        numbers.of(id);
    const int cachedSongs = numbers.count();
    std::vector<qint64> nextEnd(static_cast<size_t>(cachedSongs), -1);
    for (const PlayListItem &item : schedule) {
        const qint64 end = item.end();
        if (end <= nowMicros)
            continue;
        const int number = numbers.of(item.songID);
        if (number < cachedSongs && nextEnd[static_cast<size_t>(number)] < 0)
            nextEnd[static_cast<size_t>(number)] = end; // the first unfinished slot in list order
    }
    m_heap.reserve(static_cast<size_t>(cached.size()));
    for (const QString &id : cached) {
        const qint64 end = nextEnd[static_cast<size_t>(numbers.of(id))];
        m_heap.emplace_back(id, end < 0 ? Files::UnusedSongRankMs : (end - nowMicros) / 1000);
    }
    std::make_heap(m_heap.begin(), m_heap.end(),
                   [](const Entry &a, const Entry &b) { return a.second < b.second; });
}

EvictionRanking::Entry EvictionRanking::takeFirst() {
    std::pop_heap(m_heap.begin(), m_heap.end(),
                  [](const Entry &a, const Entry &b) { return a.second < b.second; });
    Entry first = std::move(m_heap.back());
    m_heap.pop_back();
    return first;
}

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

Files::StoreListing Files::listStore(const QString &directory) {
    // The file system stamps its times with the system's clock, so they are compared with that
    // clock and not with the schedule's.
    const qint64 startedMs = QDateTime::currentMSecsSinceEpoch();
    const QFileInfo before(directory);
    const QDateTime modified = before.lastModified();
    const QDateTime metadataChanged = before.metadataChangeTime();
    StoreListing listing;
    listing.directory = directory;
    listing.ids = songIdsIn(directory);
    const QFileInfo after(directory);
    listing.modified = after.lastModified();
    listing.metadataChanged = after.metadataChangeTime();
    const qint64 latestTrusted = startedMs - ListingReuseMarginMs;
    listing.reusable = modified.isValid() && metadataChanged.isValid() &&
                       modified == listing.modified && metadataChanged == listing.metadataChanged &&
                       modified.toMSecsSinceEpoch() < latestTrusted &&
                       metadataChanged.toMSecsSinceEpoch() < latestTrusted;
    return listing;
}

QCoro::Task<QStringList> Files::uniqSongIDFromFileStore() {
    ensureStoreDir();
    // Creating, deleting or renaming an entry stamps the directory: while its times are those
    // of the last listing, one stat stands for a listing with a stat per entry.
    if (m_storeListing.reusable && m_storeListing.directory == storeDir) {
        const QFileInfo directory(storeDir);
        if (directory.lastModified() == m_storeListing.modified &&
            directory.metadataChangeTime() == m_storeListing.metadataChanged) {
            // A copy: QCoro's co_return moves from whatever it is given.
            const QStringList ids = m_storeListing.ids;
            co_return ids;
        }
    }
    StoreListing listing = co_await QtConcurrent::run(listStore, storeDir);
    const QStringList ids = listing.ids;
    m_storeListing = std::move(listing);
    co_return ids;
}

QStringList Files::uniqSongIDFromPlaylist() const {
    const QList<PlayListItem> &schedule = m_playlist.data;
    if (!m_scheduledWalk.schedule.isSharedWith(schedule))
        m_scheduledWalk = {schedule, distinctSongIds(schedule)};
    return m_scheduledWalk.songs;
}

QCoro::Task<QList<PlayListItem>> Files::needForDownloads() {
    ensureStoreDir();
    // The scheduled songs as the list stands before the listing, their items as it stands after.
    const QStringList scheduled = uniqSongIDFromPlaylist();
    const QStringList cached = co_await uniqSongIDFromFileStore();
    const QList<PlayListItem> &schedule = m_playlist.data;
    if (!m_neededWalk.schedule.isSharedWith(schedule) ||
        !m_neededWalk.scheduled.isSharedWith(scheduled) ||
        !m_neededWalk.cached.isSharedWith(cached)) {
        Needed needed = neededItems(schedule, scheduled, cached);
        m_neededWalk = {schedule, scheduled, cached, std::move(needed.items), needed.lostSong};
    }
    if (!m_neededWalk.lostSong.isEmpty())
        throw std::runtime_error("song " + m_neededWalk.lostSong.toStdString() +
                                 " left the schedule while the store was listed");
    const QList<PlayListItem> items = m_neededWalk.items;
    co_return items;
}

QCoro::Task<qint64> Files::continuousPlayback(std::optional<QString> withoutID) {
    const qint64 now = m_clock.nowMicros();
    // Nothing has ended while the earliest end in the very same list is not before now.
    if (!m_pruneWalk.schedule.isSharedWith(m_playlist.data) || m_pruneWalk.earliestEnd < now) {
        // Copies the list only when something has ended.
        m_playlist.data.removeIf([now](const PlayListItem &item) { return item.end() < now; });
        qint64 earliestEnd = std::numeric_limits<qint64>::max();
        for (const PlayListItem &item : std::as_const(m_playlist.data))
            earliestEnd = std::min(earliestEnd, item.end());
        m_pruneWalk = {m_playlist.data, earliestEnd};
    }
    const QStringList cached = co_await uniqSongIDFromFileStore();
    const QList<PlayListItem> &schedule = m_playlist.data;
    qsizetype lastCached = -1;
    if (withoutID) {
        lastCached = lastCachedIndex(schedule, cached, withoutID);
    } else {
        if (!m_bufferWalk.schedule.isSharedWith(schedule) || !m_bufferWalk.cached.isSharedWith(cached))
            m_bufferWalk = {schedule, cached, lastCachedIndex(schedule, cached, std::nullopt)};
        lastCached = m_bufferWalk.lastCached;
    }
    const qint64 buffer = lastCached < 0 ? 0 : schedule[lastCached].end() - now;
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

    const QStringList cached = co_await uniqSongIDFromFileStore();
    EvictionRanking ranking(m_playlist.data, cached, m_clock.nowMicros());

    // A song whose deletion fails leaves the ranking all the same, so the loop always ends.
    while (StoreLimitBytes - storeSize < EvictionMarginBytes && !ranking.isEmpty()) {
        const EvictionRanking::Entry next = ranking.takeFirst();
        const bool deleted = co_await deleteFileById(next.first);
        logEviction(next.first, next.second, deleted);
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
