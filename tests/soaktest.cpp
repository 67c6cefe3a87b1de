#include "app/appstate.h"
#include "env/era.h"
#include "platform/battery.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "platform/darkmode.h"
#include "platform/fakeaudioplayer.h"
#include "platform/wakelock.h"

#include "localservice.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

// Several simulated days of the whole player (controller, schedule store, music store, playback
// engine) against the local service over loopback, driven tick by tick on a manual clock with a
// fake audio player. A service outage of several hours sits in the middle.
//
// The simulated service plans today and the next HorizonDays days, as the real one does; the
// local service plans any day, so the run answers "[]" for the days beyond the simulated
// horizon.
//
// MELODECK_SOAK_HOURS shortens or lengthens the run (default 72 simulated hours).

namespace {

using localservice::LocalService;
using localservice::ScriptedAnswer;
namespace paths = localservice::paths;

constexpr qint64 TickMicros = 10'000;
constexpr qint64 SecondMicros = 1'000'000;
constexpr qint64 MinuteMicros = 60 * SecondMicros;
constexpr qint64 HourMicros = 60 * MinuteMicros;
constexpr qint64 HorizonDays = 1;
constexpr int CatalogueSize = 100;
constexpr qint64 StaleFileBytes = 205'000'000;
constexpr double OperatorVolume = 0.5;
constexpr auto ActivationCode = "493027581634";

// The run starts at 09:30. The outage begins at the 22:00 nearest to the middle of the run and
// lasts five hours, across a day change; the run keeps going for at least eight hours after it.
constexpr qint64 StartOffsetMicros = 9 * HourMicros + 30 * MinuteMicros;
constexpr qint64 OutageBeginTimeOfDay = 22 * HourMicros;
constexpr qint64 OutageLengthMicros = 5 * HourMicros;
constexpr qint64 RunAfterOutageMicros = 8 * HourMicros;

qint64 residentBytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

bool builtWithAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

/// A port on the loopback interface that nothing listens on right now, so that the service can
/// be stopped and started again at the same address.
int freeLoopbackPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

/// Long songs (15 to 30 minutes, as mixes are), 60 to 160 kB each, so that a day has a few dozen
/// slots and the run's work per simulated second stays small. The fake audio player never decodes
/// them, so the bytes only need a size, an identity and the ID3 tag that the download checks for.
std::vector<localservice::Song> catalogue() {
    std::vector<localservice::Song> songs;
    for (int k = 0; k < CatalogueSize; ++k) {
        localservice::Song song;
        song.id = "soak" + std::to_string(k);
        song.durationMs = 900'000 + static_cast<int64_t>((k * 7919) % 901) * 1000;
        std::string bytes(static_cast<size_t>(60'000 + (k * 104'729) % 100'000), '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 31 + static_cast<size_t>(k)) & 0xff);
        bytes.replace(0, 10, "ID3\x04\0\0\0\0\0\0", 10);
        song.mp3 = std::make_shared<const std::string>(std::move(bytes));
        songs.push_back(std::move(song));
    }
    return songs;
}

struct HourCounts {
    int playlist = 0;
    int song = 0;
    int publicFile = 0;
    int other = 0;
    int total() const { return playlist + song + publicFile + other; }
};

} // namespace

class SoakTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    ManualClock m_clock;
    FakeDarkMode m_darkMode;
    FakeCredentialStore m_credentials;
    FakeWakeLock m_wakeLock;
    std::unique_ptr<LocalService> m_service;
    std::unique_ptr<AppState> m_app;
    FakeAudioPlayer *m_audio = nullptr;
    QString m_documents;
    QString m_storeDir;
    std::map<QString, qint64> m_songSizes;
    qint64 m_largestSong = 0;

    // Day schedules as the service plans them, by day index (only the days the run touches).
    std::map<qint64, std::vector<localservice::ScheduleItem>> m_days;

    // Bookkeeping of the audio commands.
    bool m_playPressed = false;
    qint64 m_playPressedAt = 0;
    bool m_sessionPending = false;
    std::deque<std::pair<qint64, double>> m_recentVolumes; // (time, volume), the last second
    std::optional<qint64> m_lastPlayAt;
    std::optional<qint64> m_fullVolumeAt;
    std::optional<double> m_firstVolumeAfterPlay;
    std::set<QString> m_playedSlots;
    int m_playFroms = 0;
    int m_positionErrors = 0;
    int m_lateStarts = 0;
    int m_wrongSongs = 0;
    int m_missingFiles = 0;
    int m_missingFilesInWarmUp = 0;
    int m_missingFadeOuts = 0;
    int m_missingFadeIns = 0;
    int m_loudStarts = 0;
    int m_repeatedSlots = 0;
    qint64 m_worstPositionErrorMs = 0;
    QStringList m_firstFailures;

    // Requests by simulated hour since the start, from the service's log.
    std::map<qint64, HourCounts> m_hours;
    std::map<qint64, int> m_playlistRequestsByDay;
    std::map<qint64, int> m_songRequestsByDay;
    int m_songRequestsSinceOutage = 0;

    qint64 m_start = 0;
    qint64 m_hourZeroAt = 0;

    void noteFailure(const QString &text) {
        if (m_firstFailures.size() < 20)
            m_firstFailures << text;
    }

    const std::vector<localservice::ScheduleItem> &plannedDay(qint64 day) {
        auto it = m_days.find(day);
        if (it == m_days.end())
            it = m_days.emplace(day, m_service->schedule()->day(day)).first;
        return it->second;
    }

    /// The slot that the schedule assigns to an instant, with the player's rule at a boundary
    /// (the slot that ends at that time of day still holds).
    const localservice::ScheduleItem *plannedSlot(qint64 at) {
        const qint64 day = env::getDayByDate(at);
        const qint64 timeOfDay = (at - env::dayStart(day)) / 1000;
        for (const auto &item : plannedDay(day)) {
            if (item.dayMS <= timeOfDay && timeOfDay <= item.dayMS + (item.to - item.from))
                return &item;
        }
        return nullptr;
    }

    PlatformServices platform() {
        PlatformServices services;
        services.clock = &m_clock;
        services.darkMode = &m_darkMode;
        services.credentials = &m_credentials;
        services.apiSettings =
            ApiSettings{QUrl(QString::fromStdString(m_service->baseUrl())), 2000, 10000, {}};
        services.packageVersion = QStringLiteral("1.0.0");
        const QString file = m_dir.filePath(QStringLiteral("preferences.conf"));
        services.openPreferences = [file] {
            return std::make_unique<QSettings>(file, QSettings::IniFormat);
        };
        services.documentsDirectory = [documents = m_documents] {
            return documents;
        };
        services.makeAudioPlayer = [this] {
            auto audio = std::make_unique<FakeAudioPlayer>(&m_clock);
            m_audio = audio.get();
            return audio;
        };
        services.makeBattery = [] {
            return std::make_unique<FakeBattery>();
        };
        services.wakeLock = &m_wakeLock;
        return services;
    }

    /// The device was activated before: its record is in the preferences, its token in the
    /// credential store.
    void storeActivatedDevice() {
        QSettings preferences(m_dir.filePath(QStringLiteral("preferences.conf")),
                              QSettings::IniFormat);
        preferences.setValue(QString::fromLatin1(Device::RecordKey),
                             QStringLiteral("{\"name\":\"Soak\",\"id\":\"dev-soak\",\"_created\":0,"
                                            "\"timezoneOffset\":0,\"playlistID\":\"main\"}"));
        preferences.sync();
        m_credentials.entries.insert(
            QString::fromLatin1(Device::TokenEntry),
            QString::fromStdString(LocalService::tokenForCode(ActivationCode)));
    }

    bool workPending() const {
        return m_app->files()->busy() || m_app->playlist()->isFetching() || m_sessionPending;
    }

    /// Runs the event loop until the work started so far has finished (network, files, a play
    /// session) or a real-time bound has passed. The manual clock stands still meanwhile.
    void settle() {
        QAbstractEventDispatcher *dispatcher = QThread::currentThread()->eventDispatcher();
        QThreadPool *workers = QThreadPool::globalInstance();
        QElapsedTimer elapsed;
        elapsed.start();
        int quietRounds = 0;
        while (quietRounds < 3 && elapsed.elapsed() < 3000) {
            if (dispatcher->processEvents(QEventLoop::AllEvents)) {
                quietRounds = 0;
                continue;
            }
            if (workers->activeThreadCount() > 0) {
                // A file listing or computation runs on a worker; it reports in microseconds.
                quietRounds = 0;
                QThread::yieldCurrentThread();
            } else if (workPending()) {
                // Waiting for the network: sleep until it reports (the timer bounds the sleep).
                quietRounds = 0;
                QTimer wake;
                wake.setTimerType(Qt::PreciseTimer);
                wake.start(1);
                dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
            } else {
                ++quietRounds;
            }
        }
    }

    void onAudioCommand(const FakeAudioPlayer::Command &command) {
        const qint64 now = m_clock.nowMicros();
        if (command.operation == FakeAudioPlayer::Operation::SetVolume) {
            m_recentVolumes.emplace_back(now, command.value);
            while (!m_recentVolumes.empty() && m_recentVolumes.front().first < now - SecondMicros)
                m_recentVolumes.pop_front();
            if (m_lastPlayAt && !m_firstVolumeAfterPlay)
                m_firstVolumeAfterPlay = command.value;
            if (m_lastPlayAt && !m_fullVolumeAt && command.value >= OperatorVolume - 1e-9)
                m_fullVolumeAt = now;
            return;
        }
        if (command.operation != FakeAudioPlayer::Operation::PlayFrom)
            return;

        m_sessionPending = false;
        ++m_playFroms;
        const bool first = !m_lastPlayAt;
        checkFadeInOfPreviousSlot();

        const localservice::ScheduleItem *slot = plannedSlot(now);
        if (!slot) {
            noteFailure(QStringLiteral("playFrom at %1 outside every slot").arg(now));
            ++m_wrongSongs;
            return;
        }
        const qint64 day = env::getDayByDate(now);
        const qint64 elapsedMs = (now - env::dayStart(day)) / 1000 - slot->dayMS;
        const qint64 expected = elapsedMs + slot->from;
        const qint64 error = std::abs(command.positionMs - expected);
        m_worstPositionErrorMs = std::max(m_worstPositionErrorMs, error);
        if (error > TickMicros / 1000) {
            ++m_positionErrors;
            noteFailure(QStringLiteral("slot %1 played from %2 ms, expected %3 ms")
                            .arg(QString::fromStdString(slot->id))
                            .arg(command.positionMs)
                            .arg(expected));
        }
        // Apart from the operator's press, a slot starts on the first tick after it begins.
        if (!first && elapsedMs > TickMicros / 1000) {
            ++m_lateStarts;
            noteFailure(QStringLiteral("slot %1 started %2 ms late")
                            .arg(QString::fromStdString(slot->id))
                            .arg(elapsedMs));
        }
        const QString expectedPath = m_storeDir + QLatin1Char('/') +
                                     QString::fromStdString(slot->songID) + QStringLiteral(".mp3");
        if (command.path != expectedPath) {
            ++m_wrongSongs;
            noteFailure(QStringLiteral("slot %1 played %2")
                            .arg(QString::fromStdString(slot->id), command.path));
        }
        if (!QFileInfo::exists(command.path)) {
            // In the first hour the cache is still being filled.
            if (now - m_start < HourMicros)
                ++m_missingFilesInWarmUp;
            else {
                ++m_missingFiles;
                noteFailure(QStringLiteral("slot %1 played without a cached file")
                                .arg(QString::fromStdString(slot->id)));
            }
        }
        if (!m_playedSlots.insert(QString::fromStdString(slot->id)).second)
            ++m_repeatedSlots;

        if (!first) {
            // The previous slot faded out: its last volume commands came close to silence.
            double quietest = 1.0;
            for (const auto &[at, volume] : m_recentVolumes) {
                if (at >= now - Player::FadeOutMs * 1000)
                    quietest = std::min(quietest, volume);
            }
            if (quietest > 0.01) {
                ++m_missingFadeOuts;
                noteFailure(QStringLiteral("no fade-out before slot %1 (quietest %2)")
                                .arg(QString::fromStdString(slot->id))
                                .arg(quietest));
            }
        }
        m_lastPlayAt = now;
        m_fullVolumeAt.reset();
        m_firstVolumeAfterPlay.reset();
    }

    /// The slot before began quietly and was at the operator's volume 250 ms (one tick of slack)
    /// after it began.
    void checkFadeInOfPreviousSlot() {
        if (!m_lastPlayAt || *m_lastPlayAt == m_playPressedAt)
            return;
        if (!m_fullVolumeAt || *m_fullVolumeAt - *m_lastPlayAt > (Player::FadeInMs + 10) * 1000) {
            ++m_missingFadeIns;
            noteFailure(QStringLiteral("slot started at %1 did not fade in within 250 ms")
                            .arg(*m_lastPlayAt));
        }
        if (m_firstVolumeAfterPlay && *m_firstVolumeAfterPlay > 0.1 * OperatorVolume)
            ++m_loudStarts;
    }

    /// Moves the service's request log into the hourly and daily counts.
    void harvestRequests() {
        const std::vector<localservice::RecordedRequest> requests = m_service->requests();
        m_service->clearRequests();
        const qint64 now = m_clock.nowMicros();
        const qint64 hour = (now - m_hourZeroAt) / HourMicros;
        const qint64 day = env::getDayByDate(now);
        HourCounts &counts = m_hours[hour];
        for (const auto &request : requests) {
            if (request.path == paths::Playlist) {
                ++counts.playlist;
                ++m_playlistRequestsByDay[day];
            } else if (request.path == paths::GetSong) {
                ++counts.song;
                ++m_songRequestsByDay[day];
                ++m_songRequestsSinceOutage;
            } else if (request.path == paths::PublicFile) {
                ++counts.publicFile;
            } else {
                ++counts.other;
            }
        }
    }

    struct StoreScan {
        qint64 bytes = 0;
        int songs = 0;
        int stale = 0;
        QStringList foreign; // neither a whole song nor one of the stale files
    };

    StoreScan scanStore() const {
        StoreScan scan;
        const QFileInfoList entries =
            QDir(m_storeDir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        for (const QFileInfo &entry : entries) {
            scan.bytes += entry.size();
            QString id = entry.fileName();
            id.chop(4);
            const auto song = m_songSizes.find(id);
            if (entry.fileName().startsWith(QStringLiteral("stale-")) &&
                entry.size() == StaleFileBytes)
                ++scan.stale;
            else if (entry.fileName().endsWith(QStringLiteral(".mp3")) &&
                     song != m_songSizes.end() && song->second == entry.size())
                ++scan.songs;
            else
                scan.foreign
                    << QStringLiteral("%1 (%2 bytes)").arg(entry.fileName()).arg(entry.size());
        }
        return scan;
    }

public:
    SoakTest() {
        // A simulated run of several days takes minutes of real time.
        if (qEnvironmentVariableIsEmpty("QTEST_FUNCTION_TIMEOUT"))
            qputenv("QTEST_FUNCTION_TIMEOUT", "2400000");
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // Debug lines of every download and eviction would drown the report.
        QLoggingCategory::setFilterRules(QStringLiteral("melodeck.*.debug=false"));
    }

    void daysOfScheduleWithAnOutage() {
        bool hoursOk = false;
        const int hours = qEnvironmentVariableIntValue("MELODECK_SOAK_HOURS", &hoursOk);
        const qint64 runMicros = (hoursOk && hours > 0 ? hours : 72) * HourMicros;

        localservice::ServiceConfig config;
        config.port = freeLoopbackPort();
        QVERIFY(config.port > 0);
        config.activationCodes = {ActivationCode};
        config.songs = catalogue();
        config.daysAhead = std::nullopt; // the run keeps its own horizon, by the manual clock
        for (const auto &song : config.songs) {
            m_songSizes[QString::fromStdString(song.id)] = static_cast<qint64>(song.mp3->size());
            m_largestSong = std::max(m_largestSong, static_cast<qint64>(song.mp3->size()));
        }
        m_service = std::make_unique<LocalService>(config);
        m_service->start();

        const qint64 firstDay = env::getDayByDate(QDateTime::currentMSecsSinceEpoch() * 1000);
        m_start = env::dayStart(firstDay) + StartOffsetMicros;
        m_clock.set(m_start);
        m_hourZeroAt = m_start;
        const qint64 runEnd = m_start + runMicros;
        const qint64 middle = m_start + runMicros / 2;
        const qint64 middleDay = env::getDayByDate(middle);
        qint64 outageBegin = env::dayStart(middleDay) + OutageBeginTimeOfDay;
        if (outageBegin - middle > env::MicrosPerDay / 2)
            outageBegin -= env::MicrosPerDay;
        const qint64 outageEnd = outageBegin + OutageLengthMicros;
        const bool withOutage =
            outageBegin > m_start + 2 * HourMicros && outageEnd + RunAfterOutageMicros <= runEnd;

        // A store left over-full by an earlier installation: two songs that no schedule uses,
        // 410 MB together (sparse files, they cost no disk).
        m_documents = m_dir.filePath(QStringLiteral("documents"));
        m_storeDir = m_documents + QStringLiteral("/.MusicStore");
        QVERIFY(QDir().mkpath(m_storeDir));
        for (const QString &name : {QStringLiteral("stale-a.mp3"), QStringLiteral("stale-b.mp3")}) {
            QFile stale(m_storeDir + QLatin1Char('/') + name);
            QVERIFY(stale.open(QIODevice::WriteOnly));
            QVERIFY(stale.resize(StaleFileBytes));
        }
        storeActivatedDevice();

        m_app = std::make_unique<AppState>(platform());
        if (m_app->initResult() == AppState::InitResult::unset) {
            QSignalSpy done(m_app.get(), &AppState::initResultChanged);
            QVERIFY(done.wait(10000));
        }
        m_app->stopTimer(); // from here on the run drives the tick
        QCOMPARE(m_app->initResult(), AppState::InitResult::succeeded);
        QCOMPARE(m_app->device()->status(), EDeviceStatus::active);
        QTRY_VERIFY(m_app->playlist()->ready() == true && m_app->files()->ready());
        QVERIFY(m_audio);
        connect(m_audio, &FakeAudioPlayer::commandReceived, this,
                [this](const FakeAudioPlayer::Command &command) { onAudioCommand(command); });

        Playlist &playlist = *m_app->playlist();
        Files &files = *m_app->files();
        Player &player = *m_app->player();

        // Line the batches up so that the last tick of each one is a multiple of 100: the work
        // of that second starts there and is settled before the clock moves on.
        while (m_app->tickCounter() % 100 != 0) {
            m_clock.advance(TickMicros);
            m_app->tick();
        }
        settle();

        QElapsedTimer realTime;
        realTime.start();
        std::optional<bool> horizonScripted;
        bool serviceUp = true;
        bool outageDone = false;
        std::map<qint64, qint64> rssAtDayStart;   // day index -> bytes
        std::map<qint64, qint64> dayToRequestAt8; // day index -> dayToRequest at 08:00
        qint64 largestStore = 0;
        qint64 largestStoreAfterEviction = 0;
        qint64 firstEvictionDoneAt = -1;
        qint64 firstSongFetchAfterOutage = -1;
        qint64 firstScheduleFetchAfterOutage = -1;
        qint64 dayToRequestBeforeOutageEnd = 0;
        qint64 shortestScheduleAheadOutsideOutage = std::numeric_limits<qint64>::max();
        int foreignFilesSeen = 0;
        QString firstForeign;
        int slotsDuringOutage = 0;
        int playFromsAtOutageBegin = 0;
        qint64 bufferAtOutageBegin = 0;
        qint64 lowestBufferInOutage = std::numeric_limits<qint64>::max();

        const QList<qint64> rssDays = {firstDay + 1, firstDay + 2, firstDay + 3, firstDay + 4};
        qint64 second = 0;
        while (m_clock.nowMicros() < runEnd) {
            const qint64 now = m_clock.nowMicros();
            const qint64 today = env::getDayByDate(now);

            // The service's horizon moves with the simulated days.
            const bool beyondHorizon = playlist.dayToRequest() > today + HorizonDays;
            if (horizonScripted != beyondHorizon) {
                ScriptedAnswer answer;
                if (beyondHorizon) {
                    answer.body = "[]";
                    answer.contentType = "application/json";
                } else {
                    answer.times = 0; // the service's own day schedule
                }
                m_service->script(paths::Playlist, answer);
                horizonScripted = beyondHorizon;
            }

            if (withOutage && serviceUp && !outageDone && now >= outageBegin) {
                harvestRequests();
                m_service->stop();
                serviceUp = false;
                playFromsAtOutageBegin = m_playFroms;
                bufferAtOutageBegin = files.bufferDuration();
            }
            if (withOutage && !serviceUp && now >= outageEnd) {
                harvestRequests();
                dayToRequestBeforeOutageEnd = playlist.dayToRequest();
                m_songRequestsSinceOutage = 0;
                m_service->start();
                serviceUp = true;
                outageDone = true;
                slotsDuringOutage = m_playFroms - playFromsAtOutageBegin;
            }
            if (!serviceUp)
                lowestBufferInOutage = std::min(lowestBufferInOutage, files.bufferDuration());

            // Press play once, when the current slot's song is in the cache.
            if (!m_playPressed && player.hasSongPart() &&
                QFileInfo::exists(player.songPart()->path())) {
                m_playPressed = true;
                m_playPressedAt = now;
                m_sessionPending = true;
                player.play();
                settle();
                QVERIFY2(player.isPlaying(),
                         "play() with a cached current slot switches playback on");
            }

            for (int i = 0; i < 100; ++i) {
                m_clock.advance(TickMicros);
                const bool toggle = player.partToggle();
                const int playFroms = m_playFroms;
                m_app->tick();
                if (player.partToggle() != toggle && player.isPlaying()) {
                    // A play session started: let it load and play before the next tick.
                    m_sessionPending = m_playFroms == playFroms;
                    settle();
                    if (m_sessionPending) {
                        m_sessionPending = false;
                        noteFailure(QStringLiteral(
                                        "a play session %1 s into the run did not reach playFrom")
                                        .arg((m_clock.nowMicros() - m_start) / SecondMicros));
                        ++m_wrongSongs;
                    }
                }
            }
            settle();
            m_audio->clearCommands(); // the fake keeps every command; the run only needs the signal
            ++second;

            const qint64 after = m_clock.nowMicros();
            const qint64 afterDay = env::getDayByDate(after);
            if (second % 60 == 0) {
                if (serviceUp)
                    harvestRequests();
                const StoreScan scan = scanStore();
                largestStore = std::max(largestStore, scan.bytes);
                if (firstEvictionDoneAt < 0 && scan.stale < 2)
                    firstEvictionDoneAt = after - m_start;
                if (firstEvictionDoneAt >= 0)
                    largestStoreAfterEviction = std::max(largestStoreAfterEviction, scan.bytes);
                if (!scan.foreign.isEmpty()) {
                    foreignFilesSeen += int(scan.foreign.size());
                    if (firstForeign.isEmpty())
                        firstForeign = scan.foreign.first();
                }
                if (serviceUp && after - m_start > 2 * HourMicros &&
                    (!outageDone || after > outageEnd + 2 * HourMicros))
                    shortestScheduleAheadOutsideOutage =
                        std::min(shortestScheduleAheadOutsideOutage, playlist.toTheEnd());
            }
            if (outageDone && serviceUp) {
                if (firstSongFetchAfterOutage < 0 && m_songRequestsSinceOutage > 0)
                    firstSongFetchAfterOutage = after - outageEnd;
                if (firstScheduleFetchAfterOutage < 0 &&
                    playlist.dayToRequest() > dayToRequestBeforeOutageEnd)
                    firstScheduleFetchAfterOutage = after - outageEnd;
            }
            if (rssDays.contains(afterDay) && !rssAtDayStart.count(afterDay))
                rssAtDayStart[afterDay] = residentBytes();
            if (after - env::dayStart(afterDay) >= 8 * HourMicros &&
                !dayToRequestAt8.count(afterDay))
                dayToRequestAt8[afterDay] = playlist.dayToRequest();
        }
        harvestRequests();
        checkFadeInOfPreviousSlot();
        const qint64 realMs = realTime.elapsed();

        // ---- Report ------------------------------------------------------------------------
        qInfo().noquote() << QStringLiteral("simulated %1 h in %2 s of real time (%3 ticks)")
                                 .arg(double(runMicros) / HourMicros)
                                 .arg(double(realMs) / 1000.0, 0, 'f', 1)
                                 .arg(runMicros / TickMicros);
        qInfo().noquote()
            << QStringLiteral(
                   "play sessions: %1; worst position error %2 ms; fades missing: out %3, in %4")
                   .arg(m_playFroms)
                   .arg(m_worstPositionErrorMs)
                   .arg(m_missingFadeOuts)
                   .arg(m_missingFadeIns);
        qInfo().noquote() << QStringLiteral(
                                 "store: largest %1 MB, largest after the first eviction %2 MB "
                                 "(eviction done %3 s after start)")
                                 .arg(double(largestStore) / 1e6, 0, 'f', 1)
                                 .arg(double(largestStoreAfterEviction) / 1e6, 0, 'f', 1)
                                 .arg(firstEvictionDoneAt / SecondMicros);
        QString perDay;
        for (const auto &[day, count] : m_playlistRequestsByDay)
            perDay += QStringLiteral(" day+%1: %2 schedule, %3 song;")
                          .arg(day - firstDay)
                          .arg(count)
                          .arg(m_songRequestsByDay[day]);
        qInfo().noquote() << "requests per simulated day:" << perDay;
        HourCounts busiest;
        qint64 busiestHour = -1;
        HourCounts busiestSteady;
        qint64 busiestSteadyHour = -1;
        QString hourly;
        for (const auto &[hour, counts] : m_hours) {
            hourly += QStringLiteral(" %1").arg(counts.total());
            if (counts.total() > busiest.total()) {
                busiest = counts;
                busiestHour = hour;
            }
            const qint64 hourBegin = m_hourZeroAt + hour * HourMicros;
            const bool steady =
                hour >= 2 && (!withOutage || hourBegin + HourMicros <= outageBegin ||
                              hourBegin >= outageEnd + 3 * HourMicros);
            if (steady && counts.total() > busiestSteady.total()) {
                busiestSteady = counts;
                busiestSteadyHour = hour;
            }
        }
        qInfo().noquote() << "requests per simulated hour:" << hourly;
        qInfo().noquote() << QStringLiteral("busiest hour %1: %2 (schedule %3, song %4, test %5); "
                                            "busiest steady hour %6: %7 "
                                            "(schedule %8, song %9, test %10)")
                                 .arg(busiestHour)
                                 .arg(busiest.total())
                                 .arg(busiest.playlist)
                                 .arg(busiest.song)
                                 .arg(busiest.publicFile)
                                 .arg(busiestSteadyHour)
                                 .arg(busiestSteady.total())
                                 .arg(busiestSteady.playlist)
                                 .arg(busiestSteady.song)
                                 .arg(busiestSteady.publicFile);
        QString rss;
        for (const auto &[day, bytes] : rssAtDayStart)
            rss += QStringLiteral(" day+%1: %2 MB")
                       .arg(day - firstDay)
                       .arg(double(bytes) / 1e6, 0, 'f', 1);
        qInfo().noquote() << "resident memory at day starts:" << rss;
        if (withOutage)
            qInfo().noquote()
                << QStringLiteral("outage: %1 slots played, buffer %2 h at its start, lowest %3 h; "
                                  "after it: first schedule fetch %4 s, first song request %5 s")
                       .arg(slotsDuringOutage)
                       .arg(double(bufferAtOutageBegin) / HourMicros, 0, 'f', 1)
                       .arg(double(lowestBufferInOutage) / HourMicros, 0, 'f', 1)
                       .arg(firstScheduleFetchAfterOutage / SecondMicros)
                       .arg(firstSongFetchAfterOutage / SecondMicros);
        for (const QString &failure : std::as_const(m_firstFailures))
            qWarning().noquote() << failure;

        // ---- Checks ------------------------------------------------------------------------
        QVERIFY2(m_playPressed, "no slot's song was ever cached");
        // Every slot that began after the press was played once, from its position, on time,
        // from the cache, with a fade-out before it and a fade-in at its start.
        int expectedSlots = 0;
        int unplayed = 0;
        for (qint64 day = env::getDayByDate(m_playPressedAt); day <= env::getDayByDate(runEnd);
             ++day) {
            for (const auto &item : plannedDay(day)) {
                const qint64 begin = env::dayStart(day) + item.dayMS * 1000;
                if (begin <= m_playPressedAt + TickMicros || begin >= runEnd - TickMicros)
                    continue;
                ++expectedSlots;
                if (!m_playedSlots.count(QString::fromStdString(item.id)))
                    ++unplayed;
            }
        }
        qInfo().noquote() << QStringLiteral("slots begun after the press: %1, unplayed %2")
                                 .arg(expectedSlots)
                                 .arg(unplayed);
        // Slots last at most 30 minutes: the run saw at least two per hour.
        QVERIFY(expectedSlots >= (runEnd - m_playPressedAt) / (30 * MinuteMicros) - 1);
        QCOMPARE(unplayed, 0);
        QCOMPARE(m_repeatedSlots, 0);
        QCOMPARE(m_wrongSongs, 0);
        QCOMPARE(m_positionErrors, 0);
        QCOMPARE(m_lateStarts, 0);
        QCOMPARE(m_missingFiles, 0);
        QCOMPARE(m_missingFadeOuts, 0);
        QCOMPARE(m_missingFadeIns, 0);
        QCOMPARE(m_loudStarts, 0);
        QVERIFY(player.isPlaying());

        // The store: never above its limit by more than the one song that may cross it, back
        // at the eviction margin once the leftovers were evicted, and never a partial file.
        QVERIFY2(largestStore <= Files::StoreLimitBytes + m_largestSong,
                 qPrintable(QString::number(largestStore)));
        QVERIFY2(firstEvictionDoneAt >= 0 && firstEvictionDoneAt < HourMicros,
                 "the over-full store was not brought below its margin within the first hour");
        QVERIFY2(largestStoreAfterEviction <= Files::StoreLimitBytes -
                                                  DownloadScheduler::EvictionMarginBytes +
                                                  m_largestSong,
                 qPrintable(QString::number(largestStoreAfterEviction)));
        QVERIFY2(foreignFilesSeen == 0,
                 qPrintable(QStringLiteral("a file that is no whole song: ") + firstForeign));

        // Schedules keep coming day after day: every morning the days up to the horizon are
        // there, and at least one schedule request reached the service on every day.
        for (const auto &[day, dayToRequest] : dayToRequestAt8) {
            if (day == firstDay)
                continue;
            QVERIFY2(dayToRequest == day + HorizonDays + 1,
                     qPrintable(QStringLiteral("day+%1 at 08:00 asks for day+%2")
                                    .arg(day - firstDay)
                                    .arg(dayToRequest - firstDay)));
        }
        for (qint64 day = firstDay; day <= env::getDayByDate(runEnd - HourMicros); ++day)
            QVERIFY2(
                m_playlistRequestsByDay[day] > 0,
                qPrintable(QStringLiteral("no schedule request on day+%1").arg(day - firstDay)));
        QVERIFY2(shortestScheduleAheadOutsideOutage >= 20 * HourMicros,
                 qPrintable(QStringLiteral("only %1 h of schedule ahead")
                                .arg(double(shortestScheduleAheadOutsideOutage) / HourMicros)));

        // Requests stay bounded. Nothing is asked more often than its cadence allows (a schedule
        // every 5 s, a song every 5 s, a connection test once a second), and once the cache is
        // full an hour with the service up needs a handful of requests, not a stream.
        for (const auto &[hour, counts] : m_hours) {
            QVERIFY2(
                counts.playlist <= 720 && counts.song <= 720 && counts.publicFile <= 3600,
                qPrintable(QStringLiteral("hour %1: %2 requests").arg(hour).arg(counts.total())));
        }
        QVERIFY2(busiestSteady.total() <= 120, qPrintable(QStringLiteral("hour %1: %2 requests")
                                                              .arg(busiestSteadyHour)
                                                              .arg(busiestSteady.total())));

        if (withOutage) {
            // Through the outage the cache carried playback; afterwards fetching and downloading
            // came back by themselves.
            int slotsBegunInOutage = 0;
            for (qint64 day = env::getDayByDate(outageBegin); day <= env::getDayByDate(outageEnd);
                 ++day) {
                for (const auto &item : plannedDay(day)) {
                    const qint64 begin = env::dayStart(day) + item.dayMS * 1000;
                    slotsBegunInOutage += begin > outageBegin && begin < outageEnd ? 1 : 0;
                }
            }
            QVERIFY(slotsBegunInOutage >= OutageLengthMicros / (30 * MinuteMicros));
            QCOMPARE(slotsDuringOutage, slotsBegunInOutage);
            QVERIFY2(firstScheduleFetchAfterOutage >= 0 &&
                         firstScheduleFetchAfterOutage <=
                             Playlist::RetryAfterFailureLongMicros + MinuteMicros,
                     "no schedule was fetched after the outage");
            QVERIFY2(firstSongFetchAfterOutage >= 0 && firstSongFetchAfterOutage <= 3 * HourMicros,
                     "no song was downloaded after the outage");
        }

        // Memory does not grow from one day to the next once the first day has filled the cache
        // and the schedule. The address sanitizer keeps freed memory in quarantine, so its
        // numbers say nothing about growth.
        if (!builtWithAddressSanitizer() && rssAtDayStart.size() >= 3) {
            const qint64 first = rssAtDayStart.begin()->second;
            const qint64 last = rssAtDayStart.rbegin()->second;
            const qint64 allowed = std::max<qint64>(8'000'000, first / 20);
            QVERIFY2(last - first <= allowed,
                     qPrintable(QStringLiteral("resident memory grew from %1 to %2 bytes")
                                    .arg(first)
                                    .arg(last)));
        }
    }

    void cleanupTestCase() {
        if (m_app) {
            m_app->stopTimer();
            QTest::qWait(200); // let detached work finish before the components go
            m_app.reset();
        }
        if (m_service)
            m_service->stop();
    }
};

QTEST_GUILESS_MAIN(SoakTest)
#include "soaktest.moc"
