#include "api/api.h"
#include "env/era.h"
#include "localservice.h"
#include "platform/clock.h"
#include "services/files.h"
#include "services/playlist.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>

using testsupport::runTask;

namespace {

constexpr qint64 Second = 1'000'000;
constexpr qint64 DayMs = 86'400'000;
constexpr qint64 Today = 20500;
constexpr qint64 NoonMs = 12 * 3'600'000;
constexpr qint64 MB = 1'000'000;

qint64 noon() {
    return env::dayStart(Today) + NoonMs * 1000;
}

/// A slot of `songID` beginning `offsetMs` after noon of the test day and lasting `lengthMs`.
PlayListItem slot(const QString &songID, qint64 offsetMs, qint64 lengthMs) {
    const qint64 fromDayStart = NoonMs + offsetMs;
    const qint64 dayOffset = fromDayStart / DayMs; // tests stay after midnight of the test day
    PlayListItem item;
    item.day = Today + dayOffset;
    item.dayMS = fromDayStart - dayOffset * DayMs;
    item.id = songID + QLatin1Char('@') + QString::number(offsetMs);
    item.songID = songID;
    item.size = 1000;
    item.to = lengthMs;
    item.duration = lengthMs;
    return item;
}

using SizeMap = QMap<QString, qint64>;

} // namespace

// The download scheduler with the real API client against the local service on loopback.
class DownloadSchedulerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<localservice::LocalService> m_service;
    ManualClock m_clock;
    std::unique_ptr<QTemporaryDir> m_docs;
    std::unique_ptr<QSettings> m_preferences;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<Playlist> m_playlist;
    std::unique_ptr<Files> m_files;

    QString store() const { return m_files->storeDir; }
    QString songPath(const QString &songID) const {
        return store() + QLatin1Char('/') + songID + ".mp3";
    }

    void populate(const SizeMap &files) {
        QVERIFY(QDir().mkpath(store()));
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QFile file(store() + QLatin1Char('/') + it.key());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(it.value())); // sparse: real sizes without using the disk
        }
    }

    std::vector<localservice::RecordedRequest> requestsTo(const char *path) const {
        std::vector<localservice::RecordedRequest> found;
        for (const auto &request : m_service->requests()) {
            if (request.path == path)
                found.push_back(request);
        }
        return found;
    }
    int songRequests() const { return int(requestsTo(localservice::paths::GetSong).size()); }
    int testRequests() const { return int(requestsTo(localservice::paths::PublicFile).size()); }

    void answerSong(int status, int delayMs = 0) {
        localservice::ScriptedAnswer answer;
        answer.status = status;
        answer.body = status == 200 ? std::string(1000, 'm') : std::string("refused");
        answer.contentType = status == 200 ? "audio/mpeg" : "text/plain";
        answer.delayBeforeHeaders = std::chrono::milliseconds(delayMs);
        m_service->script(localservice::paths::GetSong, answer);
    }

    /// Attempt made `ago` µs before now, so the next step takes the download branch.
    void freshAttempt(qint64 ago = Second) { m_files->lastAttemptAt = m_clock.nowMicros() - ago; }

private Q_SLOTS:
    void initTestCase() {
        m_service = std::make_unique<localservice::LocalService>();
        m_service->start();
    }

    void init() {
        m_service->clearScripts();
        m_service->clearRequests();
        answerSong(200);
        m_docs = std::make_unique<QTemporaryDir>();
        QVERIFY(m_docs->isValid());
        m_clock.set(noon());
        m_preferences = std::make_unique<QSettings>(m_docs->filePath(QStringLiteral("prefs.conf")),
                                                    QSettings::IniFormat);
        m_api = std::make_unique<Api>(
            ApiSettings{QUrl(QString::fromStdString(m_service->baseUrl())), 2000, 5000, {}},
            m_clock);
        m_api->tokenProvider = [] {
            return std::optional<QString>(QStringLiteral("token"));
        };
        m_playlist =
            std::make_unique<Playlist>(*m_api, *m_preferences, m_clock, [](EDeviceStatus) {});
        const QString documents = m_docs->path();
        m_files = std::make_unique<Files>(*m_api, *m_playlist, m_clock,
                                          [documents] { return documents; });
        QVERIFY(runTask(m_files->init()));
        QVERIFY(QDir().mkpath(store()));
    }

    void cleanup() {
        QVERIFY(!m_files->busy);
        m_files.reset();
        m_playlist.reset();
        m_api.reset();
        m_preferences.reset();
        m_docs.reset();
    }

    void cleanupTestCase() { m_service->stop(); }

    void intervalTable_data() {
        QTest::addColumn<qint64>("buffer");
        QTest::addColumn<qint64>("sinceDownload");
        QTest::addColumn<bool>("downloads");
        QTest::newRow("no buffer, 5 s") << qint64(0) << 5 * Second << true;
        QTest::newRow("3,600 s, just short of 5 s") << 3600 * Second << 5 * Second - 1 << false;
        QTest::newRow("3,600 s, 5 s") << 3600 * Second << 5 * Second << true;
        QTest::newRow("3,600 s + 1 µs, 5 s") << 3600 * Second + 1 << 5 * Second << false;
        QTest::newRow("3,600 s + 1 µs, 10 s") << 3600 * Second + 1 << 10 * Second << true;
        QTest::newRow("21,600 s, 10 s") << 21600 * Second << 10 * Second << true;
        QTest::newRow("21,600 s + 1 µs, 10 s") << 21600 * Second + 1 << 10 * Second << false;
        QTest::newRow("21,600 s + 1 µs, 60 s") << 21600 * Second + 1 << 60 * Second << true;
        QTest::newRow("172,800 s, 60 s") << 172800 * Second << 60 * Second << true;
        QTest::newRow("172,800 s + 1 µs, 60 s") << 172800 * Second + 1 << 60 * Second << false;
        QTest::newRow("172,800 s + 1 µs, 300 s - 1 µs")
            << 172800 * Second + 1 << 300 * Second - 1 << false;
        QTest::newRow("172,800 s + 1 µs, 300 s") << 172800 * Second + 1 << 300 * Second << true;
    }
    void intervalTable() {
        QFETCH(qint64, buffer);
        QFETCH(qint64, sinceDownload);
        QFETCH(bool, downloads);
        // A cached slot up to E, then the song to download; now = E - buffer.
        const qint64 endMs = 200'000'000;
        m_playlist->data = {slot("c", -1000, endMs + 1000), slot("u", endMs, 60000)};
        populate({{"c.mp3", 10}});
        m_clock.set(noon() + endMs * 1000 - buffer);
        freshAttempt();
        m_files->lastDownloadAt = m_clock.nowMicros() - sinceDownload;

        runTask(m_files->stimulus(100));
        QCOMPARE(m_files->bufferDuration, buffer);
        QCOMPARE(songRequests(), downloads ? 1 : 0);
        QCOMPARE(QFileInfo::exists(songPath("u")), downloads);
    }

    void attemptFreshness_data() {
        QTest::addColumn<std::optional<qint64>>("sinceAttempt");
        QTest::addColumn<bool>("downloads");
        QTest::newRow("first step") << std::optional<qint64>() << false;
        QTest::newRow("600 s ago") << std::optional<qint64>(600 * Second) << true;
        QTest::newRow("600 s and 1 µs ago") << std::optional<qint64>(600 * Second + 1) << false;
    }
    void attemptFreshness() {
        QFETCH(std::optional<qint64>, sinceAttempt);
        QFETCH(bool, downloads);
        m_playlist->data = {slot("a", 0, 60000)};
        if (sinceAttempt)
            m_files->lastAttemptAt = m_clock.nowMicros() - *sinceAttempt;
        runTask(m_files->stimulus(100));
        QCOMPARE(songRequests(), downloads ? 1 : 0);
        QCOMPARE(testRequests(), downloads ? 0 : 1);
        QCOMPARE(m_files->lastAttemptAt, std::optional<qint64>(m_clock.nowMicros()));
        QVERIFY(m_files->lastSpeed && *m_files->lastSpeed >= 0);
    }

    void firstStepTestsThenDownloads() {
        m_playlist->data = {slot("a", 0, 60000), slot("b", 60000, 60000)};
        const qint64 initialDownloadAt = m_files->lastDownloadAt;

        runTask(m_files->stimulus(99)); // not a download tick
        QCOMPARE(testRequests() + songRequests(), 0);

        runTask(m_files->stimulus(100));
        QCOMPARE(testRequests(), 1);
        QCOMPARE(songRequests(), 0);
        QCOMPARE(m_files->lastDownloadAt, initialDownloadAt);

        m_clock.advance(Second);
        runTask(m_files->stimulus(200));
        const auto songs = requestsTo(localservice::paths::GetSong);
        QCOMPARE(songs.size(), size_t(1));
        QCOMPARE(songs[0].header("playlist-id"),
                 std::optional<std::string>(m_playlist->data[0].id.toStdString()));
        QCOMPARE(QFileInfo(songPath("a")).size(), 1000);
        QCOMPARE(m_files->storeSize, 1000);
        QCOMPARE(m_files->lastDownloadAt, m_clock.nowMicros());
        QCOMPARE(m_files->lastAttemptAt, std::optional<qint64>(m_clock.nowMicros()));
        QCOMPARE(testRequests(), 1);
    }

    void downloadOutcome_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<double>("speed"); // 0: any rate
        QTest::addColumn<bool>("scheduleCleared");
        QTest::newRow("200") << 200 << 0.0 << false;
        QTest::newRow("409") << 409 << -1.0 << true;
        QTest::newRow("403") << 403 << -2.0 << false;
        QTest::newRow("500") << 500 << -2.0 << false;
    }
    void downloadOutcome() {
        QFETCH(int, status);
        QFETCH(double, speed);
        QFETCH(bool, scheduleCleared);
        answerSong(status);
        m_playlist->data = {slot("a", 0, 60000)};
        const qint64 attemptAt = m_clock.nowMicros() - 10 * Second;
        const qint64 downloadAt = m_clock.nowMicros() - 20 * Second;
        m_files->lastAttemptAt = attemptAt;
        m_files->lastDownloadAt = downloadAt;

        runTask(m_files->stimulus(100));
        QCOMPARE(songRequests(), 1);
        QVERIFY(m_files->lastSpeed);
        if (speed < 0) {
            QCOMPARE(*m_files->lastSpeed, speed);
            QCOMPARE(m_files->lastAttemptAt, std::optional<qint64>(attemptAt));
            QCOMPARE(m_files->lastDownloadAt, downloadAt);
        } else {
            QVERIFY(*m_files->lastSpeed >= 0);
            QCOMPARE(m_files->lastAttemptAt, std::optional<qint64>(m_clock.nowMicros()));
            QCOMPARE(m_files->lastDownloadAt, m_clock.nowMicros());
        }
        QCOMPARE(m_playlist->data.isEmpty(), scheduleCleared);
        QCOMPARE(QFileInfo::exists(songPath("a")), status == 200);
    }

    void storeOverLimit_data() {
        QTest::addColumn<qint64>("storeSize");
        QTest::addColumn<std::optional<double>>("earlierSpeed");
        QTest::addColumn<bool>("requested");
        QTest::newRow("full, nothing before")
            << qint64(500'000'001) << std::optional<double>() << false;
        QTest::newRow("full after a 409")
            << qint64(500'000'001) << std::optional<double>(-1.0) << false;
        QTest::newRow("full after a failure")
            << qint64(500'000'001) << std::optional<double>(-2.0) << false;
        QTest::newRow("exactly at the limit")
            << qint64(500'000'000) << std::optional<double>(-1.0) << true;
    }
    void storeOverLimit() {
        QFETCH(qint64, storeSize);
        QFETCH(std::optional<double>, earlierSpeed);
        QFETCH(bool, requested);
        m_playlist->data = {slot("a", 0, 60000)};
        m_files->storeSize = storeSize;
        m_files->lastSpeed = earlierSpeed;
        freshAttempt();

        runTask(m_files->stimulus(100));
        QCOMPARE(songRequests(), requested ? 1 : 0);
        QVERIFY(!m_files->busy);
        if (!requested) {
            // No download: nothing of an earlier one is acted on again.
            QCOMPARE(m_files->lastSpeed, earlierSpeed);
            QCOMPARE(m_files->lastAttemptAt, std::optional<qint64>(m_clock.nowMicros()));
            QCOMPARE(m_files->lastDownloadAt, m_clock.nowMicros());
            QCOMPARE(m_playlist->data.size(), 1);
        }
    }

    void nothingNeededTouchesNothing() {
        m_playlist->data = {slot("a", 0, 60000)};
        populate({{"a.mp3", 10}});
        freshAttempt(5 * Second);
        const std::optional<qint64> attemptAt = m_files->lastAttemptAt;
        const qint64 downloadAt = m_files->lastDownloadAt;
        runTask(m_files->stimulus(100));
        QCOMPARE(songRequests() + testRequests(), 0);
        QCOMPARE(m_files->lastAttemptAt, attemptAt);
        QCOMPARE(m_files->lastDownloadAt, downloadAt);
        QVERIFY(!m_files->lastSpeed);
    }

    void failedConnectionTest_data() {
        QTest::addColumn<std::optional<qint64>>("sinceAttempt");
        QTest::newRow("never attempted") << std::optional<qint64>();
        QTest::newRow("stale attempt") << std::optional<qint64>(700 * Second);
    }
    void failedConnectionTest() {
        QFETCH(std::optional<qint64>, sinceAttempt);
        localservice::ScriptedAnswer refused;
        refused.status = 500;
        m_service->script(localservice::paths::PublicFile, refused);
        std::optional<qint64> attemptAt;
        if (sinceAttempt)
            attemptAt = m_clock.nowMicros() - *sinceAttempt;
        m_files->lastAttemptAt = attemptAt;
        m_files->lastSpeed = 0.25;

        runTask(m_files->stimulus(100));
        QCOMPARE(testRequests(), 1);
        QCOMPARE(m_files->lastAttemptAt, attemptAt);
        QCOMPARE(m_files->lastSpeed, std::optional<double>(0.25));
    }

    void connectionTestQueries() {
        const qint64 first = m_clock.nowMicros();
        runTask(m_files->stimulus(100));
        m_clock.advance(600 * Second + 1234); // stale again
        const qint64 second = m_clock.nowMicros();
        runTask(m_files->stimulus(200));
        const auto tests = requestsTo(localservice::paths::PublicFile);
        QCOMPARE(tests.size(), size_t(2));
        QCOMPARE(QString::fromStdString(tests[0].query), "ts=" + QString::number(first / 1000));
        QCOMPARE(QString::fromStdString(tests[1].query), "ts=" + QString::number(second / 1000));
        QVERIFY(tests[0].query != tests[1].query);
        QVERIFY(!tests[0].header("device-token"));
    }

    void unsafeSongIdsNeverRequested_data() {
        QTest::addColumn<QString>("songID");
        QTest::newRow("parent") << "../x";
        QTest::newRow("sub path") << "a/b";
        QTest::newRow("backslash") << "a\\b";
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
    }
    void unsafeSongIdsNeverRequested() {
        QFETCH(QString, songID);
        m_playlist->data = {slot(songID, 0, 60000), slot(songID, 60000, 60000)};
        freshAttempt();
        runTask(m_files->stimulus(100));
        QCOMPARE(songRequests(), 0);
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 runTask(m_files->downloadByPlayListItem(m_playlist->data[0])));
        QCOMPARE(songRequests(), 0);
        QStringList documents =
            QDir(m_docs->path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        documents.removeAll(QStringLiteral("prefs.conf"));
        QCOMPARE(documents, QStringList{".MusicStore"});
        QVERIFY(QDir(store()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot));
    }

    void eviction_data() {
        QTest::addColumn<SizeMap>("sizes");
        QTest::addColumn<QStringList>("survivors");
        // "old" has no unfinished slot, "late" is next used latest, "mid" earlier, "now" plays now.
        QTest::newRow("400,000,000 bytes: nothing goes")
            << SizeMap{{"old.mp3", 100 * MB},
                       {"late.mp3", 100 * MB},
                       {"mid.mp3", 100 * MB},
                       {"now.mp3", 100 * MB}}
            << QStringList{"late", "mid", "now", "old"};
        QTest::newRow("400,000,001 bytes: the unscheduled song goes")
            << SizeMap{{"old.mp3", 100 * MB + 1},
                       {"late.mp3", 100 * MB},
                       {"mid.mp3", 100 * MB},
                       {"now.mp3", 100 * MB}}
            << QStringList{"late", "mid", "now"};
        QTest::newRow("then the latest end") << SizeMap{{"old.mp3", 50 * MB},
                                                        {"late.mp3", 150 * MB},
                                                        {"mid.mp3", 150 * MB},
                                                        {"now.mp3", 150 * MB}}
                                             << QStringList{"mid", "now"};
        QTest::newRow("the playing song last") << SizeMap{{"old.mp3", 1},
                                                          {"late.mp3", 1},
                                                          {"mid.mp3", 150 * MB},
                                                          {"now.mp3", 300 * MB}}
                                               << QStringList{"now"};
        // Ranked first, but no "notes.txt.mp3" to delete: it stays and the next song goes.
        QTest::newRow("stray file") << SizeMap{{"notes.txt", 20 * MB},
                                               {"late.mp3", 150 * MB},
                                               {"mid.mp3", 150 * MB},
                                               {"now.mp3", 150 * MB}}
                                    << QStringList{"mid", "notes.txt", "now"};
    }
    void eviction() {
        QFETCH(SizeMap, sizes);
        QFETCH(QStringList, survivors);
        populate(sizes);
        // "now" also plays later, yet ranks by the slot playing now; "old" only ended.
        m_playlist->data = {slot("old", -120000, 60000), slot("now", -30000, 60000),
                            slot("mid", 30000, 60000), slot("late", 90000, 60000),
                            slot("now", 150000, 60000)};
        m_files->forceSizeCheck = true;
        runTask(m_files->stimulus(1));
        QVERIFY(!m_files->forceSizeCheck);
        QVERIFY(m_files->storeSize <= 400 * MB);
        QStringList left = runTask(m_files->uniqSongIDFromFileStore());
        left.sort();
        QCOMPARE(left, survivors);
        QCOMPARE(songRequests() + testRequests(), 0);
    }

    void overlappingChecksEvictOnce() {
        populate({{"old.mp3", 50 * MB},
                  {"late.mp3", 150 * MB},
                  {"mid.mp3", 150 * MB},
                  {"now.mp3", 150 * MB}});
        m_playlist->data = {slot("now", -30000, 60000), slot("mid", 30000, 60000),
                            slot("late", 90000, 60000)};
        m_files->forceSizeCheck = true;
        auto first = m_files->stimulus(1);
        auto second = m_files->stimulus(2);
        runTask(std::move(first));
        runTask(std::move(second));
        QStringList left = runTask(m_files->uniqSongIDFromFileStore());
        left.sort();
        QCOMPARE(left, (QStringList{"mid", "now"}));
    }

    void overlappingSteps_data() {
        QTest::addColumn<bool>("fresh");
        QTest::newRow("downloads") << true;
        QTest::newRow("connection tests") << false;
    }
    void overlappingSteps() {
        QFETCH(bool, fresh);
        m_playlist->data = {slot("a", 0, 60000)};
        if (fresh)
            freshAttempt();
        // The second call arrives while the first one still lists the store.
        auto first = m_files->stimulus(100);
        auto second = m_files->stimulus(100);
        runTask(std::move(first));
        runTask(std::move(second));
        QCOMPARE(songRequests(), fresh ? 1 : 0);
        QCOMPARE(testRequests(), fresh ? 0 : 1);
    }

    void sizeCheckCondition_data() {
        QTest::addColumn<qint64>("tick");
        QTest::addColumn<bool>("forced");
        QTest::addColumn<bool>("scheduled");
        QTest::addColumn<qint64>("buffer");
        QTest::addColumn<bool>("checks");
        const qint64 limit = 7200 * Second;
        QTest::newRow("forced") << qint64(1) << true << false << limit << true;
        QTest::newRow("tick 200, short buffer")
            << qint64(200) << false << true << limit - 1 << true;
        QTest::newRow("tick 5200, short buffer")
            << qint64(5200) << false << true << limit - 1 << true;
        QTest::newRow("tick 200, buffer 7,200 s") << qint64(200) << false << true << limit << false;
        QTest::newRow("tick 200, buffer 7,200 s, forced")
            << qint64(200) << true << true << limit << true;
        QTest::newRow("tick 200, empty schedule")
            << qint64(200) << false << false << qint64(0) << false;
        QTest::newRow("tick 300") << qint64(300) << false << true << qint64(0) << false;
        QTest::newRow("tick 0") << qint64(0) << false << true << qint64(0) << false;
    }
    void sizeCheckCondition() {
        QFETCH(qint64, tick);
        QFETCH(bool, forced);
        QFETCH(bool, scheduled);
        QFETCH(qint64, buffer);
        QFETCH(bool, checks);
        populate({{"a.mp3", 450 * MB}});
        if (scheduled)
            m_playlist->data = {slot("b", 0, 60000)};
        m_files->ready = false; // the download step stays out of it
        m_files->forceSizeCheck = forced;
        m_files->bufferDuration = buffer;
        m_files->storeSize = -1;
        runTask(m_files->stimulus(tick));
        QCOMPARE(m_files->storeSize != -1, checks);
        QCOMPARE(QFileInfo::exists(songPath("a")), !checks); // over the margin: evicted
        QVERIFY(!m_files->forceSizeCheck);
    }

    void clearWaitsForRunningDownload() {
        answerSong(200, 700);
        m_playlist->data = {slot("a", 0, 60000)};
        freshAttempt();
        QStringList events;
        connect(m_files.get(), &Files::isClearingChanged, this,
                [&events](bool clearing) { events.append(clearing ? "clearing" : "cleared"); });
        auto downloadThenNote = [&]() -> QCoro::Task<> {
            co_await m_files->stimulus(100);
            events.append(QStringLiteral("downloaded"));
        };
        auto download = downloadThenNote();
        QTRY_VERIFY(m_files->busy);      // the download has started
        runTask(m_files->stimulus(200)); // busy: no second download
        auto clearing = m_files->clear();
        QVERIFY(m_files->isClearing());

        runTask(std::move(download));
        QVERIFY(m_files->lastSpeed && *m_files->lastSpeed >= 0); // written into a store still there
        QVERIFY(runTask(std::move(clearing)));
        QCOMPARE(events, (QStringList{"clearing", "downloaded", "cleared"}));
        QCOMPARE(songRequests(), 1);
        QVERIFY(!QFileInfo::exists(store()));
        QCOMPARE(m_files->storeSize, 0);
        QCOMPARE(m_files->bufferDuration, 0);
    }

    void clearingHoldsDownloadsButNotTests() {
        m_playlist->data = {slot("a", 0, 60000)};
        m_files->busy = true;
        auto clearing = m_files->clear(); // waits while busy
        m_files->busy = false;

        freshAttempt();
        auto download = m_files->stimulus(100); // passes the busy check, then lists the store
        m_files->busy = true;                   // and keeps the clear waiting meanwhile
        runTask(std::move(download));
        QCOMPARE(songRequests(), 0);
        QVERIFY(m_files->isClearing());

        m_files->lastAttemptAt.reset();
        bool stillClearing = false;
        auto testThenLook = [&]() -> QCoro::Task<> {
            co_await m_files->stimulus(300);
            stillClearing = m_files->isClearing();
        };
        m_files->busy = false;
        auto test = testThenLook();
        m_files->busy = true;
        runTask(std::move(test)); // the test ends with busy false; the clear goes on from there
        QCOMPARE(testRequests(), 1);
        QVERIFY(stillClearing);
        QVERIFY(runTask(std::move(clearing)));
        QVERIFY(!m_files->isClearing());
        QVERIFY(!QFileInfo::exists(store()));
    }

    void failedSongWriteLeavesNoFile() {
        // The song is written beside the store first; a file in that place makes the write fail.
        QFile blocker(m_docs->filePath(QStringLiteral(".MusicStore.partial")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        m_playlist->data = {slot("a", 0, 60000)};
        freshAttempt();
        m_files->lastSpeed = 0.5;

        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(m_files->stimulus(100)));
        QCOMPARE(songRequests(), 1);
        QVERIFY(!m_files->busy);
        QVERIFY(QDir(store()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot));
        QCOMPARE(m_files->lastSpeed, std::optional<double>(0.5));
        QCOMPARE(m_files->lastDownloadAt, m_clock.nowMicros());

        QVERIFY(blocker.remove());
        m_clock.advance(5 * Second);
        runTask(m_files->stimulus(200));
        QVERIFY(QFileInfo::exists(songPath("a")));
    }

    void brokenStoreFailsOnlyThatTick() {
        m_playlist->data = {slot("a", 0, 60000)};
        QVERIFY(QDir(store()).removeRecursively());
        QFile blocker(store());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        QVERIFY(blocker.resize(450 * MB));
        blocker.close();
        freshAttempt();

        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(m_files->stimulus(100)));
        QCOMPARE(songRequests() + testRequests(), 0);
        QVERIFY(!m_files->busy);

        QVERIFY(blocker.remove());
        m_clock.advance(Second);
        runTask(m_files->stimulus(200));
        QCOMPARE(songRequests(), 1);
    }

    void unsetStoreDirFailsTheTick() {
        m_files->storeDir.clear();
        m_playlist->data = {slot("a", 0, 60000)};
        freshAttempt();
        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(m_files->stimulus(100)));
        m_files->forceSizeCheck = true;
        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(m_files->stimulus(1)));
        QCOMPARE(songRequests() + testRequests(), 0);
    }
};

QTEST_GUILESS_MAIN(DownloadSchedulerTest)
#include "downloadschedulertest.moc"
