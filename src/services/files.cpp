#include "services/files.h"

#include "common/atomicfilewriter.h"
#include "common/logging.h"
#include "common/servicefilename.h"
#include "platform/clock.h"
#include "services/playlist.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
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

// Numbers song identifiers 0, 1, 2, ... in order of first sight. Every name looked up must
// outlive the numbering.
class SongNumbers {
public:
    int of(const QString &name) {
        return m_byText.try_emplace(viewOf(name), static_cast<int>(m_byText.size())).first->second;
    }
    int count() const { return static_cast<int>(m_byText.size()); }

private:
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
        if (!store.contains(id) && ServiceFileName::isSafe(id)) {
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

void logClearFailed(const QString &storeDir) {
    qCDebug(lcFiles) << "clearing the store" << storeDir << "failed";
}

void logEmptyEntryRemoved(const QString &name) {
    qCInfo(lcFiles) << "removed the empty store entry" << name;
}

// Names of the empty files removed from the directory.
QStringList removeEmptyFiles(const QString &directory) {
    QStringList removed;
    for (const QFileInfo &entry : QDir(directory).entryInfoList(QDir::Files | QDir::Hidden |
                                                                QDir::System | QDir::NoSymLinks)) {
        if (entry.size() == 0 && QFile::remove(entry.filePath()))
            removed.append(entry.fileName());
    }
    return removed;
}

struct SongWrite {
    qint64 size = -1;
    QString error;
};

// Songs are written beside the store, never inside it (every entry of the store counts as
// cached music), then moved into place in one step so that a crash never leaves a truncated
// song. A run killed while writing leaves its temporary file there; `clearLeftovers` removes
// such files before the run's first write, when no write of this run can be under way.
// The directory for the temporary files, or an error.
SongWrite partialDirOf(const QString &directory, bool clearLeftovers, QString *partialDir) {
    const QFileInfo store(QDir(directory).absolutePath());
    if (!store.isDir())
        return {-1, QStringLiteral("no folder %1").arg(store.filePath())};
    const QString partialName = store.fileName() + QLatin1String(Files::PartialSuffix);
    *partialDir = store.dir().filePath(partialName);
    if (!QFileInfo(*partialDir).isDir() && !store.dir().mkdir(partialName))
        return {-1, QStringLiteral("cannot create the folder %1").arg(*partialDir)};
    if (clearLeftovers) {
        const QFileInfoList leftovers =
            QDir(*partialDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo &leftover : leftovers)
            QFile::remove(leftover.filePath());
    }
    return {0, {}};
}

SongWrite writeSong(const QByteArray &bytes, const QString &directory, const QString &target,
                    bool clearLeftovers) {
    QString partialDir;
    const SongWrite prepared = partialDirOf(directory, clearLeftovers, &partialDir);
    if (prepared.size < 0)
        return prepared;
    const QString error = AtomicFileWriter::writeWhole(bytes, target, partialDir);
    if (!error.isEmpty())
        return {-1, error};
    return {QFileInfo(target).size(), {}};
}

SongWrite commitSongFile(const Files::SongFile &file) {
    if (!file->commit())
        return {-1, file->errorString()};
    return {QFileInfo(file->targetPath()).size(), {}};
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
        m_heap.emplace_back(id, end < 0 ? UnusedSongRankMs : (end - nowMicros) / 1000);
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

Files::BusyHold::BusyHold(Files &files)
    : m_files(&files) {
    m_files->m_busy = true;
}

void Files::BusyHold::release() {
    if (m_files)
        m_files->m_busy = false;
    m_files = nullptr;
}

Files::Files(Playlist &playlist, const Clock &clock, DocumentsLocator documents, QObject *parent)
    : QObject(parent)
    , m_playlist(playlist)
    , m_clock(clock)
    , m_documents(std::move(documents)) {}

Files::~Files() = default;

QString Files::storeDirOf(const QString &documents) {
    return documents + QStringLiteral("/.") + QStringLiteral("MusicStore");
}

void Files::useDocumentsDirectory(const QString &documents) {
    m_appDocDir = documents;
    m_logoPath = documents + QStringLiteral("/logo.png");
    m_storeDir = storeDirOf(documents);
}

QCoro::Task<> Files::openStore() {
    const QPointer<Files> self(this);
    co_await filesInStore();
    if (!self)
        co_return;
    // A file of no bytes is no song, yet it would count as cached music and never be fetched.
    const QStringList removed = co_await QtConcurrent::run(removeEmptyFiles, m_storeDir);
    for (const QString &name : removed)
        logEmptyEntryRemoved(name);
    if (self)
        m_ready = true;
}

QCoro::Task<bool> Files::init() {
    try {
        const QString documents =
            m_documents ? m_documents()
                        : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (documents.isEmpty()) {
            m_ready = false;
            co_return false;
        }
        m_appDocDir = documents;
        m_storeDir = storeDirOf(documents);
        m_ready = true;
        co_return true;
    } catch (...) {
        m_ready = false;
        co_return false;
    }
}

void Files::ensureStoreDir() const {
    if (m_storeDir.isEmpty())
        throw std::logic_error("the store directory is not set");
    if (!QFileInfo(m_storeDir).isDir() && !QDir().mkpath(m_storeDir))
        throw std::runtime_error("cannot create the store directory " + m_storeDir.toStdString());
}

QCoro::Task<QFileInfoList> Files::filesInStore() {
    ensureStoreDir();
    co_return co_await getDirFiles(m_storeDir);
}

QCoro::Task<QFileInfoList> Files::getDirFiles(std::optional<QString> directory) {
    if (!directory)
        co_return QFileInfoList{};
    co_return co_await QtConcurrent::run(listEntries, *directory);
}

QCoro::Task<qint64> Files::getStoreSize() {
    if (m_storeDir.isEmpty())
        throw std::logic_error("the store directory is not set");
    m_storeSize = co_await QtConcurrent::run(sizeOfEntries, m_storeDir);
    co_return m_storeSize;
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
    const SongIds listed = co_await listSongIds();
    co_return listed.ids;
}

QCoro::Task<Files::SongIds> Files::listSongIds() {
    ensureStoreDir();
    // Creating, deleting or renaming an entry stamps the directory: while its times are those
    // of the last listing, one stat stands for a listing with a stat per entry.
    if (m_storeListing.reusable && m_storeListing.directory == m_storeDir) {
        const QFileInfo directory(m_storeDir);
        if (directory.lastModified() == m_storeListing.modified &&
            directory.metadataChangeTime() == m_storeListing.metadataChanged) {
            // A copy: QCoro's co_return moves from whatever it is given.
            const SongIds reused{m_storeListing.ids, m_storeListing.generation};
            co_return reused;
        }
    }
    StoreListing listing = co_await QtConcurrent::run(listStore, m_storeDir);
    listing.generation = ++m_listings;
    const SongIds listed{listing.ids, listing.generation};
    m_storeListing = std::move(listing);
    co_return listed;
}

QStringList Files::uniqSongIDFromPlaylist() const {
    if (m_scheduledWalk.revision != m_playlist.revision())
        m_scheduledWalk = {m_playlist.revision(), distinctSongIds(m_playlist.data())};
    return m_scheduledWalk.songs;
}

QCoro::Task<QList<PlayListItem>> Files::needForDownloads() {
    ensureStoreDir();
    // The scheduled songs as the list stands before the listing, their items as it stands after.
    const quint64 scheduledRevision = m_playlist.revision();
    const QStringList scheduled = uniqSongIDFromPlaylist();
    const SongIds cached = co_await listSongIds();
    if (m_neededWalk.revision != m_playlist.revision() ||
        m_neededWalk.scheduledRevision != scheduledRevision ||
        m_neededWalk.listing != cached.generation) {
        Needed needed = neededItems(m_playlist.data(), scheduled, cached.ids);
        m_neededWalk = {m_playlist.revision(), scheduledRevision, cached.generation,
                        std::move(needed.items), needed.lostSong};
    }
    if (!m_neededWalk.lostSong.isEmpty())
        throw std::runtime_error("song " + m_neededWalk.lostSong.toStdString() +
                                 " left the schedule while the store was listed");
    const QList<PlayListItem> items = m_neededWalk.items;
    co_return items;
}

QCoro::Task<qint64> Files::continuousPlayback(std::optional<QString> withoutID) {
    const qint64 now = m_clock.nowMicros();
    // Nothing has ended while the earliest end in the very same schedule is not before now.
    if (m_pruneWalk.revision != m_playlist.revision() || m_pruneWalk.earliestEnd < now) {
        m_playlist.pruneEnded(now);
        qint64 earliestEnd = std::numeric_limits<qint64>::max();
        for (const PlayListItem &item : m_playlist.data())
            earliestEnd = std::min(earliestEnd, item.end());
        m_pruneWalk = {m_playlist.revision(), earliestEnd};
    }
    const SongIds cached = co_await listSongIds();
    const QList<PlayListItem> &schedule = m_playlist.data();
    qsizetype lastCached = -1;
    if (withoutID) {
        lastCached = lastCachedIndex(schedule, cached.ids, withoutID);
    } else {
        if (m_bufferWalk.revision != m_playlist.revision() ||
            m_bufferWalk.listing != cached.generation)
            m_bufferWalk = {m_playlist.revision(), cached.generation,
                            lastCachedIndex(schedule, cached.ids, std::nullopt)};
        lastCached = m_bufferWalk.lastCached;
    }
    const qint64 buffer = lastCached < 0 ? 0 : schedule[lastCached].end() - now;
    if (!withoutID)
        storeBuffer(buffer);
    co_return buffer;
}

QCoro::Task<bool> Files::canDeleteFile(QString songID) {
    const double pressure = static_cast<double>(m_storeSize) / static_cast<double>(StoreLimitBytes);
    if (pressure > StorePressureThreshold) {
        const qint64 now = m_clock.nowMicros();
        for (const PlayListItem &item : m_playlist.data()) {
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
    if (!ServiceFileName::isSafe(songID) || m_storeDir.isEmpty())
        co_return false;
    const QString path = m_storeDir + QLatin1Char('/') + songID + QLatin1String(SongSuffix);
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
    while (m_busy)
        co_await QCoro::sleepFor(std::chrono::milliseconds(ClearWaitStepMs));

    if (m_storeDir.isEmpty() || !QFileInfo(m_storeDir).isDir()) {
        logClearFailed(m_storeDir);
        co_return false;
    }
    const bool removed = co_await QtConcurrent::run(
        [](const QString &directory) { return QDir(directory).removeRecursively(); }, m_storeDir);
    if (!removed) {
        logClearFailed(m_storeDir);
        co_return false;
    }
    try {
        co_await getStoreSize();
    } catch (const std::exception &) {
        logClearFailed(m_storeDir);
        co_return false;
    }
    ++m_clears;
    storeBuffer(0);
    co_return true;
}

QCoro::Task<EvictionRanking> Files::evictionRanking() {
    const QStringList cached = co_await uniqSongIDFromFileStore();
    co_return EvictionRanking(m_playlist.data(), cached, m_clock.nowMicros());
}

QString Files::songTarget(const QString &songID) const {
    if (m_storeDir.isEmpty())
        throw std::logic_error("the store directory is not set");
    if (!ServiceFileName::isSafe(songID))
        throw std::invalid_argument("not a safe file name for a song: " + songID.toStdString());
    return m_storeDir + QLatin1Char('/') + songID + QLatin1String(SongSuffix);
}

bool Files::takeFirstWriteOfRun() {
    // Songs are saved one at a time (the busy flag), so the first save of this run may clear
    // what an earlier, killed run left beside the store.
    const QString storePath = QDir(m_storeDir).absolutePath();
    const bool first = !m_clearedPartialDirs.contains(storePath);
    m_clearedPartialDirs.insert(storePath);
    return first;
}

QCoro::Task<qint64> Files::saveSong(QString songID, QByteArray body) {
    const QString target = songTarget(songID);
    const bool clearLeftovers = takeFirstWriteOfRun();
    // Writing and syncing a few megabytes would stall the tick; it runs on a worker.
    const SongWrite written =
        co_await QtConcurrent::run(writeSong, body, m_storeDir, target, clearLeftovers);
    if (written.size < 0)
        throw std::runtime_error(
            QStringLiteral("cannot write %1: %2").arg(target, written.error).toStdString());
    co_return written.size;
}

Files::SongFile Files::openSong(const QString &songID) {
    const QString target = songTarget(songID);
    QString partialDir;
    const SongWrite prepared = partialDirOf(m_storeDir, takeFirstWriteOfRun(), &partialDir);
    if (prepared.size < 0)
        throw std::runtime_error(
            QStringLiteral("cannot write %1: %2").arg(target, prepared.error).toStdString());
    auto file = std::make_shared<AtomicFileWriter>(target, partialDir);
    if (!file->open())
        throw std::runtime_error(
            QStringLiteral("cannot write %1: %2").arg(target, file->errorString()).toStdString());
    return file;
}

QCoro::Task<qint64> Files::commitSong(SongFile file) {
    // Syncing a song would stall the tick; it runs on a worker.
    const SongWrite written = co_await QtConcurrent::run(commitSongFile, file);
    if (written.size < 0)
        throw std::runtime_error(QStringLiteral("cannot write %1: %2")
                                     .arg(file->targetPath(), written.error)
                                     .toStdString());
    co_return written.size;
}

QCoro::Task<> Files::writeToFile(QByteArray bytes, QString path) {
    const QString reason = co_await QtConcurrent::run(
        [](const QByteArray &data, const QString &target) {
            return AtomicFileWriter::writeWhole(data, target);
        },
        bytes, path);
    if (!reason.isEmpty())
        throw std::runtime_error(
            QStringLiteral("cannot write %1: %2").arg(path, reason).toStdString());
}

void Files::storeBuffer(qint64 buffer) {
    m_bufferDuration = buffer;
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
