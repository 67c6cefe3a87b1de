// Crash safety of the real player: it is killed with SIGKILL at many moments while it downloads
// songs and stores schedules, and started again after each kill. After every kill the music
// store holds only whole songs, and the stored device record and schedule read back with the
// player's own readers; after the last start the player fetches, downloads and fills its cache
// again without anybody's help.
//
// The player runs offscreen with a HOME of its own, pre-paired: the device record is in its
// preferences file and the token in the session's real keychain. The local service runs in this
// process and sends songs in small pieces with pauses, so that kills land inside downloads; other
// kills are aimed at the end of a song's body (the player then writes and renames the file) and
// at the moments schedules arrive and the preferences file is being rewritten. A preloaded
// library (slowdisk.c) makes fsync and rename slow, as on a busy disk: written files then stay
// unfinished long enough for a kill to land inside the write.

#include "api/api.h"
#include "catalog.h"
#include "common/json.h"
#include "localservice.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "services/device.h"
#include "services/files.h"
#include "services/playlist.h"
#include "support/playerenvironment.h"
#include "support/testsupport.h"

#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::runTask;

namespace {

// The moment at which a run of the player is killed.
enum class KillAt {
    Elapsed,          // a fixed time after the start
    SongBodyEnd,      // the service has sent a song's last piece, plus or minus a few ms
    SongBeingWritten, // the player has a file open beside the store (writing, syncing)
    SongFileNamed,    // that file got its name beside the store (it is renamed into place next)
    ScheduleAnswered, // a schedule request has arrived, plus a delay
    SettingsWrite,    // the player holds the preferences file's lock (the file is rewritten)
};

constexpr auto ActivationCode = "424242424242";
constexpr size_t ChunkBytes = 12 * 1024;
constexpr auto ChunkPause = 80ms;
// Longest wait for the event a kill is aimed at; a player that keeps its cadence reaches each
// of them well within it.
constexpr auto EventDeadline = 20s;
constexpr auto RecoveryDeadline = 240s;
constexpr int SlowSyncMs = 120;
constexpr int SlowRenameMs = 60;

QString playerPath() {
    return testsupport::playerPath(QStringLiteral(MELODECK_PLAYER_PATH));
}

std::vector<int> songDurationsMs() {
    // Enough songs that the cache does not fill up during the kills; 30 to 53 s each.
    std::vector<int> durations;
    for (int k = 0; k < 24; ++k)
        durations.push_back(30'000 + k * 1'000);
    return durations;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QSet<QString> entryNames(const QString &directory) {
    const QStringList names = QDir(directory).entryList(QDir::AllEntries | QDir::Hidden |
                                                        QDir::System | QDir::NoDotAndDotDot);
    return QSet<QString>(names.begin(), names.end());
}

// Files created in one folder (inotify). The folder may appear only later: the watch is set up
// as soon as it exists.
class FolderWatch {
public:
    explicit FolderWatch(QString path)
        : m_path(std::move(path))
        , m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~FolderWatch() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    /// Waits at most `timeout` for an entry to be created in the folder; true when one was.
    bool waitForCreated(std::chrono::milliseconds timeout) {
        if (m_fd < 0 || (!m_watching && !startWatching())) {
            std::this_thread::sleep_for(timeout);
            return false;
        }
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        alignas(inotify_event) char buffer[4096];
        bool created = false;
        for (ssize_t length; (length = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                created |= (event->mask & IN_CREATE) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return created;
    }

private:
    bool startWatching() {
        m_watching = inotify_add_watch(m_fd, QFile::encodeName(m_path).constData(), IN_CREATE) >= 0;
        return m_watching;
    }

    QString m_path;
    int m_fd;
    bool m_watching = false;
};

// Whether the process has a file open in the folder. The player writes a song into an unnamed
// file there (O_TMPFILE), which only a look at its descriptors shows.
bool hasFileOpenIn(qint64 pid, const QString &folder) {
    const QByteArray prefix = QFile::encodeName(folder) + '/';
    const QString descriptors = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(descriptors).entryList(QDir::Files | QDir::System)) {
        char target[4096];
        const ssize_t length =
            ::readlink(QFile::encodeName(descriptors + QLatin1Char('/') + fd).constData(), target,
                       sizeof target);
        if (length > 0 && QByteArrayView(target, length).startsWith(prefix))
            return true;
    }
    return false;
}

} // namespace

Q_DECLARE_METATYPE(KillAt)

class CrashSafetyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void killedAndRestarted_data();
    void killedAndRestarted();
    void recoversWithoutAnOperator();
    void cleanupTestCase();
    void cleanup();

private:
    QString documentsDir() const { return m_home.filePath(QStringLiteral("Documents")); }
    QString storeDir() const { return Files::storeDirOf(documentsDir()); }
    QString partialDir() const { return storeDir() + QStringLiteral(".partial"); }
    QString settingsPath() const {
        return m_home.filePath(QStringLiteral(".config/Melodeck/Melodeck.conf"));
    }
    QString token() const {
        return QString::fromStdString(localservice::LocalService::tokenForCode(ActivationCode));
    }

    void startPlayer(const QString &logName);
    enum class Kill { AtTheMoment, AfterTheDeadline, NotRunning };
    /// Kills the running player at the moment `at`/`ms` names, or at the deadline when that
    /// moment does not come; NotRunning when the player ended before.
    Kill killWhen(KillAt at, int ms);
    /// The preferences file's lock is there and held by the process `pid`.
    bool settingsLockedBy(qint64 pid) const;
    void killPlayer(int signal);
    QString playerLog() const;

    /// Every entry of the store is a whole song as the service sent it, and so is every song
    /// that the player's own listing reports.
    void verifyStore();
    /// The device record and the schedule read back with the player's own readers.
    void verifyStoredState();
    /// Songs of the stored schedule's unfinished slots that are not cached whole; none when the
    /// schedule cannot be read or is empty.
    std::optional<QStringList> missingSongs();

    /// Preferences of nobody, for the components that want some but are only asked to read.
    QString scratchSettingsPath() const { return m_home.filePath(QStringLiteral("scratch.conf")); }

    QTemporaryDir m_home;
    std::unique_ptr<localservice::LocalService> m_service;
    std::map<QString, QByteArray> m_songs; // by songID
    SystemClock m_clock;
    std::unique_ptr<Api> m_api;
    KeychainCredentialStore m_keychain; // the player's own entry
    std::unique_ptr<QProcess> m_player;
    QString m_logPath;
    int m_round = 0;

    // What the kills met, for the summary.
    int m_kills = 0;
    int m_killsDuringSongWrite = 0;
    int m_killsDuringSettingsWrite = 0;
    int m_songRequests = 0;
    int m_scheduleRequests = 0;
};

void CrashSafetyTest::initTestCase() {
    if (!QDBusConnection::sessionBus().isConnected())
        QFAIL("no D-Bus session bus: run inside scripts/lib/test-env.sh");
    QVERIFY2(QFileInfo(playerPath()).isExecutable(), qPrintable(playerPath()));
    QVERIFY(m_home.isValid());

    localservice::ServiceConfig config;
    config.activationCodes = {ActivationCode};
    config.songs = localservice::generatedSongs(songDurationsMs());
    for (const localservice::Song &song : config.songs)
        m_songs[QString::fromStdString(song.id)] = QByteArray::fromStdString(*song.mp3);
    m_service = std::make_unique<localservice::LocalService>(config);
    m_service->start();
    localservice::ScriptedAnswer slowSongs;
    slowSongs.ownAnswer = true;
    slowSongs.chunkSize = ChunkBytes;
    slowSongs.chunkPause = ChunkPause;
    m_service->script(localservice::paths::GetSong, slowSongs);

    m_api = std::make_unique<Api>(
        ApiSettings{QUrl(QString::fromStdString(m_service->baseUrl())), 5000, 30000, {}}, m_clock);

    // Paired before the first start, as the activation screen leaves it: the token in the
    // keychain, the record in the preferences file.
    QVERIFY(QDir().mkpath(QFileInfo(settingsPath()).path()));
    QSettings preferences(settingsPath(), QSettings::IniFormat);
    Device device(*m_api, preferences, m_keychain, QStringLiteral("1.0.0"));
    device.fillFromJsonAndString(
        json::parse("{\"name\":\"Кафе у причала\",\"id\":\"dev-42\",\"created\":1700000000000,"
                    "\"timezoneOffset\":180,\"playlistID\":\"main\"}")
            .toMap(),
        token());
    runTask(device.writeRecord());
}

void CrashSafetyTest::cleanup() {
    if (QTest::currentTestFailed() && m_home.autoRemove()) {
        m_home.setAutoRemove(false);
        qWarning().noquote() << "the player's home and logs are kept in" << m_home.path();
    }
    if (m_player && m_player->state() != QProcess::NotRunning) {
        killPlayer(SIGKILL);
        qWarning().noquote() << "player output:\n" << playerLog();
    }
}

void CrashSafetyTest::cleanupTestCase() {
    qInfo("%d kills: %d while a song file was being written, %d while the preferences file was "
          "locked for writing; %d song and %d schedule requests",
          m_kills, m_killsDuringSongWrite, m_killsDuringSettingsWrite, m_songRequests,
          m_scheduleRequests);
    if (m_service)
        m_service->stop();
    // The session's keychain may serve other tests after this one.
    runTask(m_keychain.remove(QString::fromLatin1(Device::TokenEntry)));
}

void CrashSafetyTest::startPlayer(const QString &logName) {
    QProcessEnvironment environment = testsupport::playerEnvironment(m_home.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString preload = environment.value(QStringLiteral("LD_PRELOAD"));
    environment.insert(QStringLiteral("LD_PRELOAD"),
                       QStringLiteral(MELODECK_SLOWDISK_PATH) +
                           (preload.isEmpty() ? QString() : QLatin1Char(':') + preload));
    environment.insert(QStringLiteral("MELODECK_SLOW_SYNC_MS"), QString::number(SlowSyncMs));
    environment.insert(QStringLiteral("MELODECK_SLOW_RENAME_MS"), QString::number(SlowRenameMs));
    // A sanitized player wants its runtime first; the slow-disk library only wraps libc calls.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) +
                           QStringLiteral("verify_asan_link_order=0"));

    m_logPath = m_home.filePath(QStringLiteral("logs/") + logName);
    QVERIFY(QDir().mkpath(QFileInfo(m_logPath).path()));
    m_player = std::make_unique<QProcess>();
    m_player->setProcessEnvironment(environment);
    m_player->setProcessChannelMode(QProcess::MergedChannels);
    m_player->setStandardOutputFile(m_logPath);
    m_player->start(playerPath(), {QStringLiteral("--service-url"),
                                   QString::fromStdString(m_service->baseUrl())});
    QVERIFY2(m_player->waitForStarted(10000), qPrintable(m_player->errorString()));
}

QString CrashSafetyTest::playerLog() const {
    return QString::fromLocal8Bit(readAll(m_logPath));
}

void CrashSafetyTest::killPlayer(int signal) {
    ::kill(static_cast<pid_t>(m_player->processId()), signal);
    QVERIFY(m_player->waitForFinished(10000));
}

bool CrashSafetyTest::settingsLockedBy(qint64 pid) const {
    // QLockFile writes the owner's process id on its first line.
    const QByteArray owner = readAll(settingsPath() + QStringLiteral(".lock")).split('\n').value(0);
    return !owner.isEmpty() && owner.toLongLong() == pid;
}

CrashSafetyTest::Kill CrashSafetyTest::killWhen(KillAt at, int ms) {
    using Steady = std::chrono::steady_clock;
    const auto started = Steady::now();
    const qint64 pid = m_player->processId();
    const size_t requestsBefore = m_service->requests().size();
    // Files that earlier kills left beside the store do not count as a new write.
    const QSet<QString> partialBefore = entryNames(partialDir());
    FolderWatch partialWatch(partialDir());

    std::optional<Steady::time_point> killAt;
    if (at == KillAt::Elapsed)
        killAt = started + std::chrono::milliseconds(ms);
    Kill outcome = Kill::AtTheMoment;
    size_t seenRequests = requestsBefore;
    for (int pass = 0;; ++pass) {
        const auto now = Steady::now();
        if (killAt && now >= *killAt)
            break;
        if (now - started > EventDeadline) {
            outcome = Kill::AfterTheDeadline;
            break;
        }
        if (m_player->state() == QProcess::NotRunning || m_player->waitForFinished(0))
            return Kill::NotRunning;
        if (at == KillAt::SettingsWrite && settingsLockedBy(pid))
            break;
        if (at == KillAt::SongBeingWritten && !killAt && hasFileOpenIn(pid, partialDir()))
            killAt = now + std::chrono::milliseconds(ms);
        if (!killAt && pass % 5 == 0) {
            // A request is recorded when it arrives, before the answer goes out.
            const std::vector<localservice::RecordedRequest> requests = m_service->requests();
            for (; seenRequests < requests.size() && !killAt; ++seenRequests) {
                const localservice::RecordedRequest &request = requests[seenRequests];
                if (at == KillAt::ScheduleAnswered && request.path == localservice::paths::Playlist)
                    killAt = now + std::chrono::milliseconds(ms);
                if (at == KillAt::SongBodyEnd && request.path == localservice::paths::GetSong) {
                    const auto item = m_service->schedule()->findItem(
                        request.header("playlist-id").value_or(std::string()));
                    if (!item)
                        continue;
                    const auto size = static_cast<size_t>(item->size);
                    const auto pieces = static_cast<long>((size + ChunkBytes - 1) / ChunkBytes);
                    killAt = now + (pieces - 1) * ChunkPause + std::chrono::milliseconds(ms);
                }
            }
        }
        if (partialWatch.waitForCreated(1ms) && at == KillAt::SongFileNamed && !killAt)
            killAt = Steady::now() + std::chrono::milliseconds(ms);
    }
    const qint64 killedAfterMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count();
    const bool songFileOpen = hasFileOpenIn(pid, partialDir());
    killPlayer(SIGKILL);
    ++m_kills;
    const bool duringSongWrite =
        songFileOpen || !(entryNames(partialDir()) - partialBefore).isEmpty();
    const bool duringSettingsWrite = settingsLockedBy(pid);
    m_killsDuringSongWrite += duringSongWrite;
    m_killsDuringSettingsWrite += duringSettingsWrite;
    qInfo("killed after %lld ms%s%s", killedAfterMs,
          duringSongWrite ? ", a song file was being written" : "",
          duringSettingsWrite ? ", the preferences file was locked for writing" : "");
    const std::vector<localservice::RecordedRequest> requests = m_service->requests();
    for (size_t i = requestsBefore; i < requests.size(); ++i) {
        m_songRequests += requests[i].path == localservice::paths::GetSong;
        m_scheduleRequests += requests[i].path == localservice::paths::Playlist;
    }
    return outcome;
}

void CrashSafetyTest::verifyStore() {
    for (const QString &name : entryNames(storeDir())) {
        QVERIFY2(name.endsWith(QLatin1String(Files::SongSuffix)),
                 qPrintable(QStringLiteral("stray entry in the store: ") + name));
        const QString songID = name.chopped(4);
        QVERIFY2(m_songs.count(songID), qPrintable(QStringLiteral("unknown song: ") + name));
        QVERIFY2(readAll(QDir(storeDir()).filePath(name)) == m_songs.at(songID),
                 qPrintable(QStringLiteral("a partial song counts as cached: ") + name));
    }

    // A kill during a write leaves that write's file beside the store; the next run clears it
    // before its own first write, so such files never pile up.
    QVERIFY2(entryNames(partialDir()).size() <= 1,
             qPrintable(QStringLiteral("left beside the store: ") +
                        QStringList(entryNames(partialDir()).values()).join(QLatin1Char(' '))));

    // What the player itself takes for cached music.
    QSettings scratch(scratchSettingsPath(), QSettings::IniFormat);
    Playlist playlist(*m_api, scratch, m_clock, [](EDeviceStatus) {});
    Files files(playlist, m_clock, [this] { return documentsDir(); });
    QVERIFY(runTask(files.init()));
    for (const QString &songID : runTask(files.uniqSongIDFromFileStore())) {
        QVERIFY2(
            m_songs.count(songID) && readAll(files.storeDir() + QLatin1Char('/') + songID +
                                             QLatin1String(".mp3")) == m_songs.at(songID),
            qPrintable(QStringLiteral("the player lists a song that is not whole: ") + songID));
    }

    // A logo copy, when there is one, is the whole packaged image.
    const QString logo = QDir(documentsDir()).filePath(QStringLiteral("logo.png"));
    if (QFileInfo::exists(logo))
        QCOMPARE(readAll(logo), readAll(QStringLiteral(":/assets/images/logo.png")));
}

void CrashSafetyTest::verifyStoredState() {
    QSettings preferences(settingsPath(), QSettings::IniFormat);
    QCOMPARE(preferences.status(), QSettings::NoError);

    // The record must still be there and readable, with the token beside it in the keychain.
    QVERIFY(preferences.contains(QString::fromLatin1(Device::RecordKey)));
    Device device(*m_api, preferences, m_keychain, QStringLiteral("1.0.0"));
    try {
        QCOMPARE(device.fillFromString(preferences.value(Device::RecordKey).toString()),
                 std::nullopt);
    } catch (const JsonError &error) {
        QFAIL(qPrintable(QStringLiteral("stored device record unreadable: ") + error.what()));
    }
    QCOMPARE(device.id(), std::optional<QString>(QStringLiteral("dev-42")));
    QVERIFY(runTask(device.init()));
    QCOMPARE(device.status(), EDeviceStatus::active);
    QCOMPARE(device.token(), std::optional<QString>(token()));

    // The schedule may not have been written yet; when it was, it must read back.
    const QVariant stored = preferences.value(Playlist::StoreKey);
    if (!stored.isValid())
        return;
    Playlist playlist(*m_api, preferences, m_clock, [](EDeviceStatus) {});
    try {
        playlist.fillFromString(stored.toString());
    } catch (const JsonError &error) {
        QFAIL(qPrintable(QStringLiteral("stored schedule unreadable: ") + error.what()));
    }
    for (const PlayListItem &item : std::as_const(playlist.data()))
        QVERIFY2(m_songs.count(item.songID), qPrintable(item.songID));
}

std::optional<QStringList> CrashSafetyTest::missingSongs() {
    QSettings preferences(settingsPath(), QSettings::IniFormat);
    const QVariant stored = preferences.value(Playlist::StoreKey);
    if (!stored.isValid())
        return std::nullopt;
    Playlist playlist(*m_api, preferences, m_clock, [](EDeviceStatus) {});
    try {
        playlist.fillFromString(stored.toString());
    } catch (const JsonError &) {
        return std::nullopt;
    }
    const qint64 now = m_clock.nowMicros();
    QStringList missing;
    for (const PlayListItem &item : std::as_const(playlist.data())) {
        if (item.end() < now || missing.contains(item.songID))
            continue;
        const QString path =
            QDir(storeDir()).filePath(item.songID + QLatin1String(Files::SongSuffix));
        const auto song = m_songs.find(item.songID);
        if (song == m_songs.end() || readAll(path) != song->second)
            missing.append(item.songID);
    }
    if (playlist.data().isEmpty())
        return std::nullopt;
    return missing;
}

void CrashSafetyTest::killedAndRestarted_data() {
    QTest::addColumn<KillAt>("at");
    QTest::addColumn<int>("ms");

    // Interleaved so that downloads keep happening until the last kill; every kind recurs.
    struct Row {
        const char *name;
        KillAt at;
        int ms;
    };
    const Row rows[] = {
        {"start-up +300 ms", KillAt::Elapsed, 300},
        {"song body end -30 ms", KillAt::SongBodyEnd, -30},
        {"schedule arrived +10 ms", KillAt::ScheduleAnswered, 10},
        {"after 4.3 s", KillAt::Elapsed, 4300},
        {"song being written +0 ms", KillAt::SongBeingWritten, 0},
        {"preferences rewritten #1", KillAt::SettingsWrite, 0},
        {"song body end +0 ms", KillAt::SongBodyEnd, 0},
        {"after 1.3 s", KillAt::Elapsed, 1300},
        {"schedule arrived +40 ms", KillAt::ScheduleAnswered, 40},
        {"after 6.4 s", KillAt::Elapsed, 6400},
        {"song body end +60 ms", KillAt::SongBodyEnd, 60},
        {"after 2.6 s", KillAt::Elapsed, 2600},
        {"song file named +0 ms", KillAt::SongFileNamed, 0},
        {"schedule arrived +90 ms", KillAt::ScheduleAnswered, 90},
        {"after 9.0 s", KillAt::Elapsed, 9000},
        {"song body end +130 ms", KillAt::SongBodyEnd, 130},
        {"preferences rewritten #2", KillAt::SettingsWrite, 0},
        {"start-up +800 ms", KillAt::Elapsed, 800},
        {"song body end +200 ms", KillAt::SongBodyEnd, 200},
        {"after 3.4 s", KillAt::Elapsed, 3400},
        {"schedule arrived +160 ms", KillAt::ScheduleAnswered, 160},
        {"after 12.0 s", KillAt::Elapsed, 12000},
        {"song being written +50 ms", KillAt::SongBeingWritten, 50},
        {"song body end +15 ms", KillAt::SongBodyEnd, 15},
        {"after 1.9 s", KillAt::Elapsed, 1900},
        {"schedule arrived +300 ms", KillAt::ScheduleAnswered, 300},
        {"after 7.6 s", KillAt::Elapsed, 7600},
        {"preferences rewritten #3", KillAt::SettingsWrite, 0},
        {"song body end +300 ms", KillAt::SongBodyEnd, 300},
        {"after 5.3 s", KillAt::Elapsed, 5300},
        {"song file named +20 ms", KillAt::SongFileNamed, 20},
        {"song being written +100 ms", KillAt::SongBeingWritten, 100},
        {"after 10.5 s", KillAt::Elapsed, 10500},
    };
    for (const Row &row : rows)
        QTest::newRow(row.name) << row.at << row.ms;
}

void CrashSafetyTest::killedAndRestarted() {
    QFETCH(KillAt, at);
    QFETCH(int, ms);

    if (at == KillAt::SettingsWrite) {
        // The player rewrites its preferences when a schedule arrives that it takes. With the
        // days the service plans all stored (and, in the first hour of a day, today counting as
        // whole though its past slots were pruned), no fetch would bring one: drop the stored
        // schedule so that one comes.
        QSettings preferences(settingsPath(), QSettings::IniFormat);
        preferences.remove(QString::fromLatin1(Playlist::StoreKey));
        preferences.sync();
        QCOMPARE(preferences.status(), QSettings::NoError);
    }
    startPlayer(QStringLiteral("run-%1.log").arg(++m_round, 2, 10, QLatin1Char('0')));
    if (QTest::currentTestFailed())
        return;
    const Kill kill = killWhen(at, ms);
    QVERIFY2(kill != Kill::NotRunning,
             qPrintable(QStringLiteral("the player ended by itself:\n") + playerLog()));
    // Each run is a restart after a kill: it must get as far as the moment aimed at.
    QVERIFY2(kill == Kill::AtTheMoment,
             qPrintable(QStringLiteral("the aimed-at moment did not come:\n") + playerLog()));

    verifyStore();
    verifyStoredState();
}

void CrashSafetyTest::recoversWithoutAnOperator() {
    m_service->clearRequests();
    startPlayer(QStringLiteral("recovery.log"));
    QVERIFY(!QTest::currentTestFailed());

    // The player fetches its schedule and downloads until every song still to play is cached.
    QElapsedTimer waited;
    waited.start();
    std::optional<QStringList> missing;
    while (waited.elapsed() < std::chrono::milliseconds(RecoveryDeadline).count()) {
        QVERIFY2(m_player->state() == QProcess::Running,
                 qPrintable(QStringLiteral("the player ended:\n") + playerLog()));
        missing = missingSongs();
        if (missing && missing->isEmpty())
            break;
        QTest::qWait(500);
    }
    QVERIFY2(missing && missing->isEmpty(), qPrintable(QStringLiteral("not cached: ") +
                                                       (missing ? missing->join(QLatin1Char(' '))
                                                                : QStringLiteral("no schedule"))));
    size_t schedules = 0;
    size_t songs = 0;
    for (const localservice::RecordedRequest &request : m_service->requests()) {
        schedules += request.path == localservice::paths::Playlist;
        songs += request.path == localservice::paths::GetSong;
    }
    qInfo("cache filled %.1f s after the restart, with %zu schedule and %zu song requests",
          double(waited.elapsed()) / 1000.0, schedules, songs);
    QVERIFY(schedules > 0);
    QVERIFY(songs > 0);

    // A service manager's stop: the player leaves in order.
    killPlayer(SIGTERM);
    QCOMPARE(m_player->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_player->exitCode(), 0);
    QCOMPARE(entryNames(partialDir()), QSet<QString>());
    verifyStore();
    verifyStoredState();
}

QTEST_GUILESS_MAIN(CrashSafetyTest)
#include "crashsafetytest.moc"
