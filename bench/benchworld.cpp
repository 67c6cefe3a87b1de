/*
 * Builds the fixtures the benchmarks measure: argument sets, song stores on disk, filled schedules
 * and a running controller. Song stores are created per size and kept in a process-wide map, so
 * each later world with the same file count reuses the directory. A TickWorld needs a Qt
 * application object, because its constructor pumps the event loop until start-up completes and
 * only then overwrites the schedule and the request times. After that, time moves only through
 * tick().
 */
#include "benchworld.h"

#include "env/era.h"
#include "platform/battery.h"
#include "platform/fakeaudioplayer.h"
#include "services/device.h"
#include "services/files.h"
#include "services/playlist.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QThreadPool>

#include <map>

#include <stdexcept>

namespace bench {

// Reads the arguments by position, so the order must match the Args calls below. {30, 500, 1}
// gives 30 days, 500 files and StoreGrows, hence 14,400 slots and a complexityN of 500.
Sizes Sizes::of(const benchmark::State &state) {
    return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
            static_cast<Family>(state.range(2))};
}

// The measured N is 480, 3,360 and 14,400 slots. The family travels as the third argument, since a
// benchmark function sees nothing else that tells the two registrations apart.
void scheduleGrows(benchmark::internal::Benchmark *benchmark) {
    benchmark->ArgNames({"days", "files", "family"});
    for (const int64_t days : {1, 7, 30})
        benchmark->Args({days, 2000, ScheduleGrows});
}

void storeGrows(benchmark::internal::Benchmark *benchmark) {
    benchmark->ArgNames({"days", "files", "family"});
    for (const int64_t files : {100, 500, 2000})
        benchmark->Args({30, files, StoreGrows});
}

QString songName(int i) {
    return QStringLiteral("song%1").arg(i);
}

// files must not be zero, as it is the divisor that picks the song. With zero days the playlist is
// just cleared.
void fillSchedule(Playlist &playlist, int days, int files) {
    playlist.clear();
    for (int day = 0; day < days; ++day) {
        QVariantList list;
        for (int i = 0; i < SlotsPerDay; ++i) {
            // Counts slots across days, so the song sequence runs on over midnight. With 100
            // files, slot 15 plays song5 (105 mod 100). 7 shares no factor with 100, 500 or 2,000,
            // so every song comes up once before one repeats.
            const qint64 slot = qint64(day) * SlotsPerDay + i;
            const bool last = day == days - 1 && i == SlotsPerDay - 1;
            list.append(QVariantMap{
                {QStringLiteral("day"), qint64(FirstDay + day)},
                {QStringLiteral("id"), QStringLiteral("d%1-s%2").arg(day).arg(i)},
                {QStringLiteral("songID"),
                 last ? QStringLiteral("uncached") : songName(int(slot * 7 % files))},
                {QStringLiteral("size"), SongBytes},
                {QStringLiteral("from"), qint64(0)},
                {QStringLiteral("to"), SlotMs},
                {QStringLiteral("duration"), SlotMs},
                {QStringLiteral("dayMS"), qint64(i) * SlotMs},
            });
        }
        if (!playlist.add(list))
            throw std::runtime_error("benchmark set-up: a day of the schedule was refused");
    }
}

void createStore(const QString &directory, int files) {
    if (!QDir().mkpath(directory))
        throw std::runtime_error("cannot create the store " + directory.toStdString());
    for (int i = 0; i < files; ++i) {
        // The base name must equal the songID written by fillSchedule, otherwise scheduled songs
        // would not match the files.
        QFile song(directory + QLatin1Char('/') + songName(i) + QStringLiteral(".mp3"));
        if (!song.open(QIODevice::WriteOnly) || !song.resize(SongBytes))
            throw std::runtime_error("cannot create a song file");
    }
}

namespace {

// Owns the temporary directories, keyed by file count. Entries are never erased, so returned paths
// stay valid until static destruction deletes the directories.
std::map<int, std::unique_ptr<QTemporaryDir>> &stores() {
    static std::map<int, std::unique_ptr<QTemporaryDir>> made;
    return made;
}

} // namespace

QString documentsWithStore(int files) {
    auto &made = stores();
    auto found = made.find(files);
    if (found == made.end()) {
        auto documents = std::make_unique<QTemporaryDir>();
        if (!documents->isValid())
            throw std::runtime_error("no temporary directory");
        // Filled before it enters the map: if this throws, the half-made directory is removed and
        // a later call starts afresh.
        createStore(Files::storeDirOf(documents->path()), files);
        found = made.emplace(files, std::move(documents)).first;
    }
    return found->second->path();
}

// The sizes must cover those in scheduleGrows and storeGrows; one left out would be created on
// first use, without the wait. A single sleep after the last store ages them all.
void prepareStores() {
    for (const int files : {100, 500, 2000})
        documentsWithStore(files);
    // Older than the margin after which the store trusts its directory's times.
    QThread::msleep(3500);
}

void drainEvents() {
    QThreadPool *pool = QThreadPool::globalInstance();
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    int idleRounds = 0;
    // Two idle rounds in a row are needed because events delivered by sendPostedEvents do not
    // count as handled, yet may have queued more work. Reaching the round limit returns normally,
    // without an error.
    for (int round = 0; round < 100'000 && idleRounds < 2; ++round) {
        // A worker's result arrives as a posted event once the worker is done.
        pool->waitForDone(1000);
        QCoreApplication::sendPostedEvents();
        const bool handled = dispatcher->processEvents(QEventLoop::AllEvents);
        idleRounds = !handled && pool->activeThreadCount() == 0 ? idleRounds + 1 : 0;
    }
}

namespace {

// Runs the event loop until the condition holds; throws after 10 s.
template <typename Condition> void waitUntil(const char *what, Condition done) {
    // The condition is tested before the deadline, so one that already holds never throws.
    QDeadlineTimer deadline(10'000);
    while (!done()) {
        if (deadline.hasExpired())
            throw std::runtime_error(std::string("benchmark set-up: ") + what);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

} // namespace

TickWorld::TickWorld(int days, int files)
    : clock(env::dayStart(FirstDay) + 3'600'000'000) {
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary directory");
    m_credentials.entries.insert(QString::fromLatin1(Device::TokenEntry),
                                 QStringLiteral("dt-bench"));

    // The services hold plain pointers to members of this object. m_state is declared last and so
    // destroyed first, while the clock and the fakes still exist.
    PlatformServices platform;
    platform.clock = &clock;
    platform.darkMode = &m_darkMode;
    platform.credentials = &m_credentials;
    // Nothing listens there; the steady state below makes no request.
    platform.apiSettings = ApiSettings{QUrl(QStringLiteral("http://127.0.0.1:9")), 500, 500, {}};
    platform.packageVersion = QStringLiteral("1.0.0");
    const QString preferences = m_dir.filePath(QStringLiteral("preferences.conf"));
    platform.openPreferences = [preferences] {
        auto settings = std::make_unique<QSettings>(preferences, QSettings::IniFormat);
        // Written at each opening, so whoever opens the preferences finds the device record,
        // matching the token stored above.
        settings->setValue(QString::fromLatin1(Device::RecordKey),
                           QStringLiteral("{\"name\":\"Bench\",\"id\":\"d1\",\"_created\":0,"
                                          "\"timezoneOffset\":0,\"playlistID\":\"p1\"}"));
        return settings;
    };
    const QString documents = documentsWithStore(files);
    platform.documentsDirectory = [documents] {
        return documents;
    };
    platform.makeAudioPlayer = [this] {
        return std::make_unique<FakeAudioPlayer>(&clock);
    };
    platform.makeBattery = [] {
        return std::make_unique<FakeBattery>();
    };
    platform.wakeLock = &m_wakeLock;

    m_state = std::make_unique<AppState>(std::move(platform));
    AppState &app = *m_state;
    // files() is tested for null before use. The wait also ends on a failed result, which the next
    // check turns into an exception.
    waitUntil("start-up", [&app] {
        return app.initResult() != AppState::InitResult::unset && app.files() &&
               app.files()->ready() && app.playlist()->ready() == true;
    });
    if (app.initResult() != AppState::InitResult::succeeded ||
        app.device()->status() != EDeviceStatus::active)
        throw std::runtime_error("benchmark set-up: the controller did not start active");
    // Stopped before draining, so that timer events neither tick the controller nor keep the drain
    // from becoming idle.
    app.stopTimer();
    drainEvents();

    // Comes after the drain, so late start-up results cannot replace the schedule or the times set
    // here.
    fillSchedule(*app.playlist(), days, files);
    const qint64 now = clock.nowMicros();
    app.playlist()->setRequestHistoryForTest(now, false);
    app.downloadScheduler()->setAttemptTimesForTest(now, now);
}

TickWorld::~TickWorld() {
    // Runs while m_state is still alive, so pending worker results are delivered before the
    // controller goes.
    drainEvents();
}

void TickWorld::tick() {
    // The clock counts microseconds: 10,000 are 10 ms. It advances first, so the times stamped
    // below equal the time the controller reads in this tick.
    clock.advance(10'000);
    // Keeps the state steady however long the benchmark runs: the attempt stays fresh, no
    // download and no schedule fetch become due.
    const qint64 now = clock.nowMicros();
    m_state->downloadScheduler()->setAttemptTimesForTest(now, now);
    m_state->playlist()->setRequestHistoryForTest(now, m_state->playlist()->lastRequestResult());
    m_state->tick();
}

} // namespace bench
