/*
 * Drives DownloadScheduler with the real Api, Playlist and Files against an HTTP service on
 * loopback, under a hand-moved clock. A test sets a schedule and store, calls stimulus() with a
 * tick number, and then checks requests, files and the scheduler's times and speed. A download
 * step asks for a song while the last attempt is recent and otherwise tests the connection;
 * requested and periodic size checks evict songs. Scripted answers stay in force until replaced,
 * and init() rebuilds everything but the service, so tests stay independent.
 */
#include "services/downloadscheduler.h"
#include "api/api.h"
#include "env/era.h"
#include "localservice.h"
#include "platform/clock.h"
#include "services/files.h"
#include "services/playlist.h"
#include "support/schedulefixtures.h"
#include "support/testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <numeric>
#include <optional>

using testsupport::noon;
using testsupport::runTask;
using testsupport::setSchedule;
using testsupport::slot;

namespace {

// Clock values and intervals are in microseconds, whereas slot() takes its offset and length in
// milliseconds; hence the factors of 1000 where the two meet.
constexpr qint64 Second = 1'000'000;
constexpr qint64 MB = 1'000'000;

using SizeMap = QMap<QString, qint64>;

/// Counts the download scheduler's warnings while it lives.
class WarningCount {
public:
    // Only one may live at a time. Its state is static because Qt takes a plain function as
    // handler, and a second instance would save handle() as its own predecessor and so make it
    // call itself without end.
    explicit WarningCount(int *count) {
        s_count = count;
        s_previous = qInstallMessageHandler(handle);
    }
    ~WarningCount() {
        // Restore the earlier handler first, so that no message reaches handle() once the counter
        // is gone.
        qInstallMessageHandler(s_previous);
        s_count = nullptr;
    }
    WarningCount(const WarningCount &) = delete;
    WarningCount &operator=(const WarningCount &) = delete;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (type == QtWarningMsg && s_count && qstrcmp(context.category, "melodeck.downloads") == 0)
            ++*s_count;
        // Every message is passed on, counted or not, so the normal test output is kept.
        if (s_previous)
            s_previous(type, context, text);
    }
    static inline int *s_count = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
};

/// 1000 bytes that start like an MP3 file: an MPEG-1 Layer III frame header, 128 kbit/s.
std::string songBody() {
    // The length is exactly 1000 because tests compare file and store sizes with it. The header is
    // needed too: a body without one, such as an HTML page, is rejected even when it comes with
    // status 200.
    std::string body(1000, '\0');
    body.replace(0, 4, "\xff\xfb\x90\x64", 4);
    return body;
}

} // namespace

// The download scheduler with the real API client against the local service on loopback.
class DownloadSchedulerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<localservice::LocalService> m_service;
    ManualClock m_clock;
    // The objects from here to the scheduler are rebuilt for each test, and each builds on earlier
    // ones. The service alone is kept for the whole run.
    std::unique_ptr<QTemporaryDir> m_docs;
    std::unique_ptr<QSettings> m_preferences;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<Playlist> m_playlist;
    std::unique_ptr<Files> m_files;
    std::unique_ptr<DownloadScheduler> m_scheduler;
    // Files asks for this through a callback, so clearing it in the middle of a test makes the
    // next Files::init() fail.
    QString m_documents; // what the platform gives as the documents directory
    /// Size of a small volume that holds the documents directory; none: the real volume.
    std::optional<qint64> m_volumeBytes;

    QString store() const { return m_files->storeDir(); }
    QString songPath(const QString &songID) const {
        return store() + QLatin1Char('/') + songID + ".mp3";
    }

    // Keys are whole file names, so a test can also place a file that is not a song. An existing
    // file of the same name is emptied and resized.
    void populate(const SizeMap &files) {
        QVERIFY(QDir().mkpath(store()));
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QFile file(store() + QLatin1Char('/') + it.key());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(it.value())); // sparse: real sizes without using the disk
        }
    }

    // Returns copies in order of arrival, so a result stays usable after clearRequests().
    std::vector<localservice::RecordedRequest> requestsTo(const char *path) const {
        std::vector<localservice::RecordedRequest> found;
        for (const auto &request : m_service->requests()) {
            if (request.path == path)
                found.push_back(request);
        }
        return found;
    }
    int songRequests() const { return int(requestsTo(localservice::paths::GetSong).size()); }
    /// The songs asked for, in order (a slot id is "<songID>@<offset>").
    QStringList requestedSongs() const {
        QStringList songs;
        // The song request names the slot, not the song, in its "playlist-id" header; the part
        // before '@' is the song.
        for (const auto &request : requestsTo(localservice::paths::GetSong))
            songs << QString::fromStdString(request.header("playlist-id").value_or(""))
                         .section('@', 0, 0);
        return songs;
    }
    // Adds up file lengths rather than disk blocks, so sparse files count in full. The Hidden
    // filter is needed because the store directory's name begins with a dot and would otherwise be
    // passed over.
    static qint64 bytesUnder(const QString &directory) {
        qint64 total = 0;
        QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            total += it.fileInfo().size();
        }
        return total;
    }
    /// The documents directory on a volume of `total` bytes with `free` of them free.
    void smallVolume(qint64 total, qint64 free) {
        // From now on the scheduler sees a volume of this size, whose free space is worked out
        // anew at each question. Downloads use it up and evictions give it back.
        m_volumeBytes = total;
        QFile filler(m_docs->filePath(QStringLiteral("filler.bin")));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        // The filler must not count itself, so it is emptied before the sum. For 20 MB with 3 MB
        // free and nothing else stored, it becomes 17 MB. The files already there must fit into
        // total - free.
        QVERIFY(filler.resize(0));
        QVERIFY(filler.resize(total - free - bytesUnder(m_docs->path()))); // sparse
    }
    /// One download step `seconds` after the last, on the download phase.
    void stepAfter(qint64 seconds) {
        // The clock moves first, so the step sees the new time. Each call uses tick 100, since
        // only the download phase matters here.
        m_clock.advance(seconds * Second);
        runTask(m_scheduler->stimulus(100));
    }
    int testRequests() const { return int(requestsTo(localservice::paths::PublicFile).size()); }

    // The answer holds for all later song requests until another script replaces it; init() sets a
    // plain 200 as the default.
    void answerSong(int status, int delayMs = 0) {
        localservice::ScriptedAnswer answer;
        answer.status = status;
        answer.body = status == 200 ? songBody() : std::string("refused");
        answer.contentType = status == 200 ? "audio/mpeg" : "text/plain";
        answer.delayBeforeHeaders = std::chrono::milliseconds(delayMs);
        m_service->script(localservice::paths::GetSong, answer);
    }

    /// Attempt made `ago` µs before now, so the next step takes the download branch.
    void freshAttempt(qint64 ago = Second) { setLastAttempt(m_clock.nowMicros() - ago); }
    // Changes the attempt time alone; no value means that no attempt was ever made, which makes
    // the next step test the connection.
    void setLastAttempt(std::optional<qint64> at) {
        m_scheduler->setAttemptTimesForTest(at, m_scheduler->lastDownloadAt());
    }
    // Changes the download time alone, which decides how long the next download has to wait.
    void setLastDownload(qint64 at) {
        m_scheduler->setAttemptTimesForTest(m_scheduler->lastAttemptAt(), at);
    }
    /// The outcome of a successful connection test made now, with the times kept as they were.
    double earlierConnectionTest() {
        // The attempt time is dropped to force a connection test and then put back, and the
        // request is wiped from the log. Only the speed remains as a trace, which lets a test show
        // that a later failure leaves it alone.
        const std::optional<qint64> attemptAt = m_scheduler->lastAttemptAt();
        setLastAttempt(std::nullopt);
        runTask(m_scheduler->stimulus(100));
        m_scheduler->setAttemptTimesForTest(attemptAt, m_scheduler->lastDownloadAt());
        m_service->clearRequests();
        // QVERIFY returns from its function without a value, which a function returning double
        // does not allow, so it runs inside a void lambda.
        [&] {
            QVERIFY(m_scheduler->lastSpeed() && *m_scheduler->lastSpeed() >= 0);
        }();
        // -100 is unlike any real outcome, so a missing speed shows up in the caller's comparison.
        return m_scheduler->lastSpeed().value_or(-100);
    }
    /// The store counted with a sparse file of `bytes` that no slot uses.
    void storeOfSize(qint64 bytes) {
        // Counting right away matters: Files keeps the size it last counted, and a file placed
        // behind its back is unknown to it until then.
        populate({{"filler.mp3", bytes}});
        QCOMPARE(runTask(m_files->getStoreSize()), bytes);
    }

private Q_SLOTS:
    // Starting the service once is enough, because init() clears its scripts and its request log.
    void initTestCase() {
        m_service = std::make_unique<localservice::LocalService>();
        m_service->start();
    }

    // Runs before every data row as well. The scripts go before the default answer is set,
    // otherwise that would be wiped too.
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
        // Song requests need a device token; the connection test is expected to go out without
        // one.
        m_api->setTokenProvider([] { return std::optional<QString>(QStringLiteral("token")); });
        // The callback for status changes does nothing, as there is no Device in these tests.
        m_playlist =
            std::make_unique<Playlist>(*m_api, *m_preferences, m_clock, [](EDeviceStatus) {});
        m_documents = m_docs->path();
        m_files = std::make_unique<Files>(*m_playlist, m_clock, [this] { return m_documents; });
        m_volumeBytes.reset();
        m_scheduler = std::make_unique<DownloadScheduler>(
            *m_api, *m_files, *m_playlist, m_clock,
            [this](const QString &directory) -> std::optional<VolumeSpace> {
                // With m_volumeBytes set, the answer comes from the file sizes below the documents
                // directory; otherwise it is that of the real disk.
                if (m_volumeBytes)
                    return VolumeSpace{*m_volumeBytes - bytesUnder(m_docs->path()), *m_volumeBytes};
                const QStorageInfo volume(directory);
                return VolumeSpace{volume.bytesAvailable(), volume.bytesTotal()};
            });
        // The store has to be initialised, since the scheduler runs no download step on a store
        // that is not ready.
        QVERIFY(runTask(m_files->init()));
        QVERIFY(QDir().mkpath(store()));
    }

    // A hold still in place here would mean that some download or test never released the store.
    // The objects are then destroyed in reverse order of construction, since each was built on
    // those released after it.
    void cleanup() {
        QVERIFY(!m_files->busy());
        m_scheduler.reset();
        m_files.reset();
        m_playlist.reset();
        m_api.reset();
        m_preferences.reset();
        m_docs.reset();
    }

    void cleanupTestCase() { m_service->stop(); }

    void initialState() {
        QVERIFY(!m_scheduler->lastSpeed());
        QVERIFY(!m_scheduler->lastAttemptAt());
        QVERIFY(!m_scheduler->lastDownloadAt());
        QVERIFY(!m_scheduler->sizeCheckRequested());
    }

    // The wait between downloads grows with the buffer: 5 s up to 3,600 s of buffer, 10 s up to
    // 21,600 s, 60 s up to 172,800 s and 300 s beyond. Each limit belongs to the shorter wait, so
    // the rows sit on it and one microsecond past it.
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
        // "c" starts 1 s before noon and lasts until E = 200,000 s after noon, which is longer
        // than the largest buffer, so the clock always lands inside or at the end of "c". For a
        // buffer of 3,600 s the time is noon + 196,400 s.
        setSchedule(*m_playlist, {slot("c", -1000, endMs + 1000), slot("u", endMs, 60000)});
        populate({{"c.mp3", 10}});
        m_clock.set(noon() + endMs * 1000 - buffer);
        // Both times are relative to the clock, so they are set after it.
        freshAttempt();
        setLastDownload(m_clock.nowMicros() - sinceDownload);

        runTask(m_scheduler->stimulus(100));
        // Shows that the step really measured the buffer the row intended.
        QCOMPARE(m_files->bufferDuration(), buffer);
        QCOMPARE(songRequests(), downloads ? 1 : 0);
        QCOMPARE(QFileInfo::exists(songPath("u")), downloads);
    }

    // An attempt counts as recent up to and including 600 s. One microsecond more, or no attempt
    // at all, turns the step into a connection test.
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
        setSchedule(*m_playlist, {slot("a", 0, 60000)});
        if (sinceAttempt)
            setLastAttempt(m_clock.nowMicros() - *sinceAttempt);
        runTask(m_scheduler->stimulus(100));
        QCOMPARE(songRequests(), downloads ? 1 : 0);
        QCOMPARE(testRequests(), downloads ? 0 : 1);
        // A successful download and a successful connection test alike set the attempt time to now
        // and yield a speed.
        QCOMPARE(m_scheduler->lastAttemptAt(), std::optional<qint64>(m_clock.nowMicros()));
        QVERIFY(m_scheduler->lastSpeed() && *m_scheduler->lastSpeed() >= 0);
    }

    // After Playlist::init(), tick 7 already runs a step although it is off the usual cadence.
    // This happens once: tick 8 does nothing, and tick 100 downloads, because the test a second
    // ago is a recent attempt.
    void firstStepRunsOnceTheScheduleIsReady() {
        // With the schedule restored, the first tick already learns the buffer (here: a
        // connection test); later steps keep the cadence.
        QVERIFY(m_playlist->init());
        setSchedule(*m_playlist, {slot("a", 0, 60000)});
        runTask(m_scheduler->stimulus(7));
        QCOMPARE(testRequests(), 1);
        m_clock.advance(Second);
        runTask(m_scheduler->stimulus(8));
        QCOMPARE(testRequests() + songRequests(), 1);
        runTask(m_scheduler->stimulus(100));
        QCOMPARE(songRequests(), 1);
    }

    void firstStepTestsThenDownloads() {
        setSchedule(*m_playlist, {slot("a", 0, 60000), slot("b", 60000, 60000)});
        // Kept to show that a connection test counts as an attempt but not as a download, so it
        // does not delay the first song.
        const std::optional<qint64> initialDownloadAt = m_scheduler->lastDownloadAt();

        runTask(m_scheduler->stimulus(99)); // not a download tick
        QCOMPARE(testRequests() + songRequests(), 0);

        runTask(m_scheduler->stimulus(100));
        QCOMPARE(testRequests(), 1);
        QCOMPARE(songRequests(), 0);
        QCOMPARE(m_scheduler->lastDownloadAt(), initialDownloadAt);

        m_clock.advance(Second);
        runTask(m_scheduler->stimulus(200));
        const auto songs = requestsTo(localservice::paths::GetSong);
        QCOMPARE(songs.size(), size_t(1));
        QCOMPARE(songs[0].header("playlist-id"),
                 std::optional<std::string>(m_playlist->data()[0].id.toStdString()));
        // The answer body has 1000 bytes, and the store's size grows by the same amount without a
        // new count.
        QCOMPARE(QFileInfo(songPath("a")).size(), 1000);
        QCOMPARE(m_files->storeSize(), 1000);
        QCOMPARE(m_scheduler->lastDownloadAt(), std::optional<qint64>(m_clock.nowMicros()));
        QCOMPARE(m_scheduler->lastAttemptAt(), std::optional<qint64>(m_clock.nowMicros()));
        QCOMPARE(testRequests(), 1);
    }

    // The spacing of downloads counts time that passed: a step of the wall clock right after a
    // download neither brings the next one forward nor holds it back.
    void downloadSpacingIgnoresWallClockSteps_data() {
        // "a" runs from two hours before noon to two hours after it. An hour forward leaves 1 h of
        // buffer and thus a wait of 5 s; an hour back leaves 3 h (10,800 s) and a wait of 10 s.
        QTest::addColumn<qint64>("step");
        QTest::addColumn<qint64>("interval"); // by the buffer that the new time leaves
        QTest::newRow("1 h forward, 1 h of buffer") << 3600 * Second << 5 * Second;
        QTest::newRow("1 h back, 3 h of buffer") << -3600 * Second << 10 * Second;
    }
    void downloadSpacingIgnoresWallClockSteps() {
        QFETCH(qint64, step);
        QFETCH(qint64, interval);
        answerSong(200);
        // Slots around noon that an hour's step either way leaves due.
        setSchedule(*m_playlist,
                    {slot("a", -2 * 3600'000, 4 * 3600'000), slot("b", 2 * 3600'000, 3600'000)});
        freshAttempt();
        runTask(m_scheduler->stimulus(100));
        QCOMPARE(songRequests(), 1);

        // Only the wall clock jumps. If the spacing used it, the forward jump would look like an
        // hour's wait and the backward one would block downloads for over an hour.
        m_clock.stepWall(step);
        // One second short of the interval must not download; the second added below completes it.
        m_clock.advance(interval - Second);
        runTask(m_scheduler->stimulus(200));
        QCOMPARE(songRequests(), 1);
        m_clock.advance(Second);
        runTask(m_scheduler->stimulus(300));
        QCOMPARE(songRequests(), 2);
    }

    // A 409 gives speed -1 and clears the schedule. The other refusals give -2 and leave the
    // schedule in place.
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
        setSchedule(*m_playlist, {slot("a", 0, 60000)});
        // The two times differ from each other and from now, so a failure that touched either one
        // would show. 20 s since the last download is also past the 5 s wait that applies without
        // a buffer.
        const qint64 attemptAt = m_clock.nowMicros() - 10 * Second;
        const qint64 downloadAt = m_clock.nowMicros() - 20 * Second;
        m_scheduler->setAttemptTimesForTest(attemptAt, downloadAt);

        runTask(m_scheduler->stimulus(100));
        QCOMPARE(songRequests(), 1);
        QVERIFY(m_scheduler->lastSpeed());
        // A failed download moves neither time.
        if (speed < 0) {
            QCOMPARE(*m_scheduler->lastSpeed(), speed);
            QCOMPARE(m_scheduler->lastAttemptAt(), std::optional<qint64>(attemptAt));
            QCOMPARE(m_scheduler->lastDownloadAt(), std::optional<qint64>(downloadAt));
        } else {
            QVERIFY(*m_scheduler->lastSpeed() >= 0);
            QCOMPARE(m_scheduler->lastAttemptAt(), std::optional<qint64>(m_clock.nowMicros()));
            QCOMPARE(m_scheduler->lastDownloadAt(), std::optional<qint64>(m_clock.nowMicros()));
        }
        QCOMPARE(m_playlist->data().isEmpty(), scheduleCleared);
        QCOMPARE(QFileInfo::exists(songPath("a")), status == 200);
    }

    // Downloads stop only above 500,000,000 bytes; a store of exactly that size still gets its
    // song.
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
        setSchedule(*m_playlist, {slot("a", 0, 60000)});
        // The failure is made with another song, "x", because a failed song is set aside and "a"
        // would then be skipped for that reason instead of the full store.
        if (earlierSpeed) {
            // The earlier outcome comes from a real download of another song.
            answerSong(*earlierSpeed == -1.0 ? 409 : 500);
            setSchedule(*m_playlist, {slot("x", 0, 60000)});
            freshAttempt();
            runTask(m_scheduler->stimulus(100));
            QCOMPARE(m_scheduler->lastSpeed(), earlierSpeed);
            m_service->clearRequests();
            answerSong(200);
            // A 409 has emptied the schedule, so it is set again in any case.
            setSchedule(*m_playlist, {slot("a", 0, 60000)});
        }
        storeOfSize(storeSize);
        freshAttempt();

        runTask(m_scheduler->stimulus(100));
        QCOMPARE(songRequests(), requested ? 1 : 0);
        QVERIFY(!m_files->busy());
        // The skipped step still moves both times to now. The schedule keeping its one entry shows
        // that an earlier 409 is not applied a second time.
        if (!requested) {
            // No download: nothing of an earlier one is acted on again.
            QCOMPARE(m_scheduler->lastSpeed(), earlierSpeed);
            QCOMPARE(m_scheduler->lastAttemptAt(), std::optional<qint64>(m_clock.nowMicros()));
            QCOMPARE(m_scheduler->lastDownloadAt(), std::optional<qint64>(m_clock.nowMicros()));
            QCOMPARE(m_playlist->data().size(), 1);
        }
    }

    // The only scheduled song is in the store already. The step then neither asks nor tests, and
    // it leaves both times alone, unlike the step that is stopped by a full store.
    void nothingNeededTouchesNothing() {
        setSchedule(*m_playlist, {slot("a", 0, 60000)});
        populate({{"a.mp3", 10}});
        freshAttempt(5 * Second);
        const std::optional<qint64> attemptAt = m_scheduler->lastAttemptAt();
        const std::optional<qint64> downloadAt = m_scheduler->lastDownloadAt();
        runTask(m_scheduler->stimulus(100));
        QCOMPARE(songRequests() + testRequests(), 0);
        QCOMPARE(m_scheduler->lastAttemptAt(), attemptAt);
        QCOMPARE(m_scheduler->lastDownloadAt(), downloadAt);
        QVERIFY(!m_scheduler->lastSpeed());
    }

    // A failed connection test leaves the attempt time missing or stale, so it does not pass for
    // an attempt and the speed of the last good test stays.
    void failedConnectionTest_data() {
        QTest::addColumn<std::optional<qint64>>("sinceAttempt");
        QTest::newRow("never attempted") << std::optional<qint64>();
        QTest::newRow("stale attempt") << std::optional<qint64>(700 * Second);
    }
    void failedConnectionTest() {
        QFETCH(std::optional<qint64>, sinceAttempt);
        localservice::ScriptedAnswer refused;
        refused.status = 500;
        std::optional<qint64> attemptAt;
        if (sinceAttempt)
            attemptAt = m_clock.nowMicros() - *sinceAttempt;
        // The good test has to run while the service still answers normally, so the refusal is
        // scripted only after it, and the row's attempt time is set last.
        const double earlier = earlierConnectionTest();
        m_service->script(localservice::paths::PublicFile, refused);
        setLastAttempt(attemptAt);

        runTask(m_scheduler->stimulus(100));
        QCOMPARE(testRequests(), 1);
        QCOMPARE(m_scheduler->lastAttemptAt(), attemptAt);
        QCOMPARE(m_scheduler->lastSpeed(), std::optional<double>(earlier));
    }

    // Connection tests run even with no schedule at all. Each carries the wall time in
    // milliseconds, which gives it an address of its own.
    void connectionTestQueries() {
        const qint64 first = m_clock.nowMicros();
        runTask(m_scheduler->stimulus(100));
        // The step must pass 600 s to make the attempt stale; the odd 1234 µs also checks that the
        // query is cut to whole milliseconds.
        m_clock.advance(600 * Second + 1234); // stale again
        const qint64 second = m_clock.nowMicros();
        runTask(m_scheduler->stimulus(200));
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
    // Such a name would lead out of the store directory or is no plain file name there. The step
    // passes over both slots, and the direct call throws before anything is requested.
    void unsafeSongIdsNeverRequested() {
        QFETCH(QString, songID);
        setSchedule(*m_playlist, {slot(songID, 0, 60000), slot(songID, 60000, 60000)});
        freshAttempt();
        runTask(m_scheduler->stimulus(100));
        QCOMPARE(songRequests(), 0);
        QVERIFY_THROWS_EXCEPTION(
            std::exception, runTask(m_scheduler->downloadByPlayListItem(m_playlist->data()[0])));
        QCOMPARE(songRequests(), 0);
        // Lists the directory around the store as well, so that a file written outside it would be
        // noticed.
        QStringList documents =
            QDir(m_docs->path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        documents.removeAll(QStringLiteral("prefs.conf"));
        QCOMPARE(documents, QStringList{".MusicStore"});
        QVERIFY(QDir(store()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot));
    }

    // A check evicts only when the store holds more than 400,000,000 bytes and stops as soon as it
    // is back within that. In the third row 500 MB loses "old" (450 left) and then "late" (300
    // left), and "mid" stays.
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
        // "old" and "late" free one byte each, which leaves 450,000,000, so "mid" has to go as
        // well before the playing song is spared.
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
        setSchedule(*m_playlist, {slot("old", -120000, 60000), slot("now", -30000, 60000),
                                  slot("mid", 30000, 60000), slot("late", 90000, 60000),
                                  slot("now", 150000, 60000)});
        m_scheduler->requestSizeCheck();
        // Tick 1 is no download tick, so the requested check runs alone; it also uses up the
        // request.
        runTask(m_scheduler->stimulus(1));
        QVERIFY(!m_scheduler->sizeCheckRequested());
        QVERIFY(m_files->storeSize() <= 400 * MB);
        // A song is listed without its extension, while a stray file keeps its full name.
        QStringList left = runTask(m_files->uniqSongIDFromFileStore());
        left.sort();
        QCOMPARE(left, survivors);
        QCOMPARE(songRequests() + testRequests(), 0);
    }

    // The store holds 500 MB, and one pass removes "old" and "late" to reach 300 MB. A second pass
    // working from the same outdated listing could take "mid" too.
    void overlappingChecksEvictOnce() {
        populate({{"old.mp3", 50 * MB},
                  {"late.mp3", 150 * MB},
                  {"mid.mp3", 150 * MB},
                  {"now.mp3", 150 * MB}});
        setSchedule(*m_playlist, {slot("now", -30000, 60000), slot("mid", 30000, 60000),
                                  slot("late", 90000, 60000)});
        m_scheduler->requestSizeCheck();
        // QCoro tasks begin running when called, so the first check is already under way and
        // suspended when the second one starts.
        auto first = m_scheduler->stimulus(1);
        auto second = m_scheduler->stimulus(2);
        runTask(std::move(first));
        runTask(std::move(second));
        QStringList left = runTask(m_files->uniqSongIDFromFileStore());
        left.sort();
        QCOMPARE(left, (QStringList{"mid", "now"}));
    }

    // Two steps that overlap must lead to one request, whether they download or test the
    // connection.
    void overlappingSteps_data() {
        QTest::addColumn<bool>("fresh");
        QTest::newRow("downloads") << true;
        QTest::newRow("connection tests") << false;
    }
    void overlappingSteps() {
        QFETCH(bool, fresh);
        setSchedule(*m_playlist, {slot("a", 0, 60000)});
        if (fresh)
            freshAttempt();
        // The second call arrives while the first one still lists the store.
        auto first = m_scheduler->stimulus(100);
        auto second = m_scheduler->stimulus(100);
        runTask(std::move(first));
        runTask(std::move(second));
        QCOMPARE(songRequests(), fresh ? 1 : 0);
        QCOMPARE(testRequests(), fresh ? 0 : 1);
    }

    // Besides a requested check, ticks such as 200 and 5200 check on their own, but only with a
    // schedule and less than 7,200 s of buffer. Exactly 7,200 s is enough to skip it, as the rows
    // one microsecond apart show.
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
        // "notes.txt" cannot be evicted (it is no song file), so a check leaves a count above 0.
        populate({{"a.mp3", 450 * MB}, {"notes.txt", 1}});
        if (scheduled) {
            // A cached slot that ends `buffer` from now.
            setSchedule(*m_playlist, {slot("b", 0, 7'200'000)});
            // "b" ends 7,200 s after noon, so the clock is set back from there: noon itself for
            // the full buffer, and noon + 1 µs for the one just below. Without its file the buffer
            // is 0.
            if (buffer > 0) {
                populate({{"b.mp3", 1}});
                m_clock.set(noon() + 7200 * Second - buffer);
            }
            // Measured before the store is broken below, since the check relies on the buffer that
            // Files last worked out.
            QCOMPARE(runTask(m_files->continuousPlayback()), buffer);
        }
        // A store whose set-up failed: the download step stays out of it.
        m_documents.clear();
        // The failed set-up also resets the counted size to 0, which makes a later count visible.
        QVERIFY(!runTask(m_files->init()));
        if (forced)
            m_scheduler->requestSizeCheck();
        QCOMPARE(m_files->storeSize(), 0); // not counted yet
        runTask(m_scheduler->stimulus(tick));
        QCOMPARE(m_files->storeSize() > 0, checks);
        // "a" alone is 450 MB, above the 400 MB margin, and is not scheduled, so any check that
        // runs removes it.
        QCOMPARE(QFileInfo::exists(songPath("a")), !checks); // over the margin: evicted
        QVERIFY(!m_scheduler->sizeCheckRequested());
    }

    // The 700 ms delay keeps the download in flight long enough for the clear to arrive in the
    // middle of it.
    void clearWaitsForRunningDownload() {
        answerSong(200, 700);
        setSchedule(*m_playlist, {slot("a", 0, 60000)});
        freshAttempt();
        QStringList events;
        connect(m_files.get(), &Files::isClearingChanged, this,
                [&events](bool clearing) { events.append(clearing ? "clearing" : "cleared"); });
        // The coroutine reaches its captures through this lambda object, so the lambda has to stay
        // alive until the task has finished. That is why it is named and not called in place.
        auto downloadThenNote = [&]() -> QCoro::Task<> {
            co_await m_scheduler->stimulus(100);
            events.append(QStringLiteral("downloaded"));
        };
        auto download = downloadThenNote();
        QTRY_VERIFY(m_files->busy());        // the download has started
        runTask(m_scheduler->stimulus(200)); // busy: no second download
        // The clearing flag goes up at once, while the removal waits until the store is no longer
        // busy.
        auto clearing = m_files->clear();
        QVERIFY(m_files->isClearing());

        runTask(std::move(download));
        QVERIFY(m_scheduler->lastSpeed() &&
                *m_scheduler->lastSpeed() >= 0); // written into a store still there
        QVERIFY(runTask(std::move(clearing)));
        // "downloaded" before "cleared" is the point: the running download finished before its
        // directory went away.
        QCOMPARE(events, (QStringList{"clearing", "downloaded", "cleared"}));
        QCOMPARE(songRequests(), 1);
        QVERIFY(!QFileInfo::exists(store()));
        QCOMPARE(m_files->storeSize(), 0);
        QCOMPARE(m_files->bufferDuration(), 0);
    }

    // A clear that is waiting holds back new downloads, which would write into the store, but not
    // connection tests, which do not.
    void clearingHoldsDownloadsButNotTests() {
        setSchedule(*m_playlist, {slot("a", 0, 60000)});
        // Optional, so that the test can drop the hold and take it again at exact moments.
        std::optional<Files::BusyHold> busy;
        busy.emplace(*m_files);
        auto clearing = m_files->clear(); // waits while busy
        // Releasing the hold does not finish the clear at once; it goes on only when the event
        // loop runs. So the step below can start with the store free but the clear still pending.
        busy.reset();

        freshAttempt();
        auto download = m_scheduler->stimulus(100); // passes the busy check, then lists the store
        busy.emplace(*m_files);                     // and keeps the clear waiting meanwhile
        runTask(std::move(download));
        QCOMPARE(songRequests(), 0);
        QVERIFY(m_files->isClearing());

        // Without an attempt time the next step is a connection test.
        setLastAttempt(std::nullopt);
        bool stillClearing = false;
        // Looks at the flag directly after the step ends, before the waiting clear gets its turn.
        // The lambda is named to keep its captures alive.
        auto testThenLook = [&]() -> QCoro::Task<> {
            co_await m_scheduler->stimulus(300);
            stillClearing = m_files->isClearing();
        };
        // A step that finds the store busy does nothing, so the hold is lifted just while the test
        // starts and is then taken again to keep the clear waiting.
        busy.reset();
        auto test = testThenLook();
        busy.emplace(*m_files);
        runTask(std::move(test)); // the test ends with busy false; the clear goes on from there
        QCOMPARE(testRequests(), 1);
        QVERIFY(stillClearing);
        QVERIFY(runTask(std::move(clearing)));
        QVERIFY(!m_files->isClearing());
        QVERIFY(!QFileInfo::exists(store()));
    }

    void failedSongWriteSetsTheSongAside() {
        // The song is written beside the store first; a file in that place makes the write fail.
        QFile blocker(m_docs->filePath(QStringLiteral(".MusicStore.partial")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        setSchedule(*m_playlist, {slot("a", 0, 60000)});
        // Done before the failure, so that a speed exists which the failure could have
        // overwritten.
        const double earlier = earlierConnectionTest();
        freshAttempt();
        const std::optional<qint64> attemptAt = m_scheduler->lastAttemptAt();

        runTask(m_scheduler->stimulus(100));
        // The song's file is opened before the request: a song that cannot be written is not
        // asked for.
        QCOMPARE(songRequests(), 0);
        QVERIFY(!m_files->busy());
        QVERIFY(QDir(store()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot));
        // Like any failed download: no speed, and the attempt does not count.
        QCOMPARE(m_scheduler->lastSpeed(), std::optional<double>(earlier));
        QCOMPARE(m_scheduler->lastAttemptAt(), attemptAt);
        QVERIFY(!m_scheduler->lastDownloadAt());

        QVERIFY(blocker.remove());
        stepAfter(5);
        QCOMPARE(songRequests(), 0); // set aside for a minute
        // 5 + 55 = 60 s after the failure the first back-off ends, and with the blocking file gone
        // the song arrives.
        stepAfter(55);
        QCOMPARE(songRequests(), 1);
        QVERIFY(QFileInfo::exists(songPath("a")));
    }

    // Besides error codes, a 200 answer is refused when its body is no MP3, is empty, or stops
    // early: in the last row after 500 of the announced 1000 bytes.
    void badSongIsSetAsideAndTheNextSongTaken_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("dropAfterBytes"); // 0: the whole body goes out
        QTest::newRow("404") << 404 << QByteArray("not found") << 0;
        QTest::newRow("500") << 500 << QByteArray("oops") << 0;
        QTest::newRow("HTML page") << 200 << QByteArray("<!DOCTYPE html><html>login</html>") << 0;
        QTest::newRow("JSON") << 200 << QByteArray(R"({"error":"no such song"})") << 0;
        QTest::newRow("empty") << 200 << QByteArray() << 0;
        QTest::newRow("cut off") << 200 << QByteArray::fromStdString(songBody()) << 500;
    }
    void badSongIsSetAsideAndTheNextSongTaken() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, dropAfterBytes);
        localservice::ScriptedAnswer bad;
        bad.status = status;
        bad.body = body.toStdString();
        bad.contentType = status == 200 ? "audio/mpeg" : "text/plain";
        if (dropAfterBytes > 0)
            bad.dropAfterBytes = size_t(dropAfterBytes);
        m_service->script(localservice::paths::GetSong, bad);
        // Far enough ahead that no slot ends during the test's steps.
        setSchedule(*m_playlist,
                    {slot("a", 600000, 60000), slot("b", 660000, 60000), slot("c", 720000, 60000)});
        freshAttempt();

        runTask(m_scheduler->stimulus(100));
        QVERIFY(!QFileInfo::exists(songPath("a")));
        answerSong(200);
        // The next step, a second later, takes the next song at once.
        stepAfter(1);
        QVERIFY(QFileInfo::exists(songPath("b")));
        // The step comes 5 s later because the download of "b" succeeded and, with no buffer, the
        // next one has to wait that long. The failure of "a" caused no such wait.
        stepAfter(5);
        QVERIFY(QFileInfo::exists(songPath("c")));
        QCOMPARE(requestedSongs(), (QStringList{"a", "b", "c"}));
        // Back-off of its own: one minute after the failure, then two after the next one.
        stepAfter(50);
        // 1 + 5 + 50 = 56 s after the first failure "a" is still set aside. It is asked for at 61
        // s, fails again and now waits 120 s, until 181 s.
        QCOMPARE(songRequests(), 3);
        m_service->script(localservice::paths::GetSong, bad);
        stepAfter(5);
        QCOMPARE(requestedSongs().last(), "a");
        QVERIFY(!QFileInfo::exists(songPath("a")));
        answerSong(200);
        // At 61 + 115 = 176 s nothing is asked for; the 5 s that follow reach the end of the
        // back-off exactly.
        stepAfter(115);
        QCOMPARE(songRequests(), 4);
        stepAfter(5);
        QCOMPARE(songRequests(), 5);
        QVERIFY(QFileInfo::exists(songPath("a")));
        QCOMPARE(QFileInfo(songPath("a")).size(), qint64(songBody().size()));
    }

    // Each failure doubles the wait, but 64 minutes is cut to 60 and stays there. A song is set
    // aside up to the last microsecond and free again at the exact end.
    void backoffDoublesUpToAnHour() {
        SongBackoff backoff;
        qint64 now = 0;
        const QList<qint64> expectedMinutes{1, 2, 4, 8, 16, 32, 60, 60};
        for (const qint64 minutes : expectedMinutes) {
            backoff.failed(QStringLiteral("a"), now);
            QVERIFY(backoff.isSetAside(QStringLiteral("a"), now + minutes * 60 * Second - 1));
            now += minutes * 60 * Second;
            QVERIFY(!backoff.isSetAside(QStringLiteral("a"), now));
        }
        // Failures are kept by song, so one that never failed is not held back.
        QVERIFY(!backoff.isSetAside(QStringLiteral("b"), 0));
    }

    void failingSongIsAskedForAfterEachDoubledBackOff() {
        // A song that fails for ever, with the download step running once a second as in the
        // player: asked for again 1, 2, 4 and 8 minutes after each failure, never sooner, and the
        // connection tests that come every 10 minutes meanwhile delay it by a step at most.
        answerSong(404);
        // The slot lies an hour ahead, well past the 900 s that the gaps add up to, so the song
        // stays wanted throughout.
        setSchedule(*m_playlist, {slot("a", 3'600'000, 60000)});
        freshAttempt();
        runTask(m_scheduler->stimulus(100));
        QCOMPARE(songRequests(), 1);
        QList<qint64> requestedAt{m_clock.nowMicros()};
        const QList<qint64> expectedGapsS{60, 120, 240, 480};
        // The start value 0LL makes the sum 64 bits wide. 60 + 120 + 240 + 480 = 900 s, so
        // requests are due at 0, 60, 180, 420 and 900 s.
        const qint64 lastDueS = std::accumulate(expectedGapsS.begin(), expectedGapsS.end(), 0LL);
        // The 5 s beyond the last due time leave room for a step that a connection test took over.
        for (qint64 second = 1; second <= lastDueS + 5; ++second) {
            stepAfter(1);
            if (songRequests() > requestedAt.size())
                requestedAt << m_clock.nowMicros();
        }
        QCOMPARE(requestedAt.size(), expectedGapsS.size() + 1);
        for (qsizetype i = 0; i < expectedGapsS.size(); ++i) {
            const qint64 gapS = (requestedAt[i + 1] - requestedAt[i]) / Second;
            // One second of delay is allowed, since a step that tests the connection cannot ask
            // for the song as well; an early request is not tolerated.
            QVERIFY2(gapS >= expectedGapsS[i] && gapS <= expectedGapsS[i] + 1,
                     qPrintable(QStringLiteral("request %1 came %2 s after the one before, "
                                               "expected %3 s")
                                    .arg(i + 2)
                                    .arg(gapS)
                                    .arg(expectedGapsS[i])));
        }
        QVERIFY(!QFileInfo::exists(songPath("a")));
        // Failed downloads do not renew the attempt time, so it grows stale after 600 s and a
        // connection test falls within the run.
        QVERIFY(testRequests() > 0); // the connection tests went on meanwhile
    }

    // Clearing the store or dropping the song from the schedule wipes its back-off, so the song is
    // taken at the next step and not a minute later.
    void backoffIsForgotten_data() {
        QTest::addColumn<bool>("byClear"); // else: the song leaves the schedule and comes back
        QTest::newRow("store cleared") << true;
        QTest::newRow("song no longer scheduled") << false;
    }
    void backoffIsForgotten() {
        QFETCH(bool, byClear);
        answerSong(500);
        setSchedule(*m_playlist, {slot("a", 0, 60000), slot("b", 60000, 60000)});
        freshAttempt();
        runTask(m_scheduler->stimulus(100));
        // Back-off ends are measured on the monotonic clock, so a change of the wall time does not
        // move them.
        QVERIFY(m_scheduler->backoff().isSetAside("a", m_clock.monotonicMicros()));
        answerSong(200);
        if (byClear) {
            QVERIFY(runTask(m_files->clear()));
        } else {
            setSchedule(*m_playlist, {slot("b", 60000, 60000)});
            stepAfter(1); // the step that sees the schedule without "a"
            setSchedule(*m_playlist, {slot("a", 0, 60000), slot("b", 60000, 60000)});
            // The step above may have fetched "b". Removing the download time keeps the 5 s
            // spacing from hiding whether "a" is free again.
            m_scheduler->setAttemptTimesForTest(m_scheduler->lastAttemptAt(), std::nullopt);
        }
        // In the first row the clear removed the store directory as well, so this download also
        // has to bring it back.
        stepAfter(1);
        QCOMPARE(requestedSongs().last(), "a");
        QVERIFY(QFileInfo::exists(songPath("a")));
        QVERIFY(m_scheduler->backoff().isEmpty());
    }

    // The space kept free is 5 % of the volume but at most 50 MB. The two meet at 1 GB; on 2 TB, 5
    // % would be 100 GB.
    void volumeMargin_data() {
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("margin");
        QTest::newRow("20 MB: 5 %") << qint64(20 * MB) << qint64(1 * MB);
        QTest::newRow("1 GB: 50 MB") << qint64(1000 * MB) << qint64(50 * MB);
        QTest::newRow("2 TB: 50 MB") << qint64(2'000'000 * MB) << qint64(50 * MB);
    }
    void volumeMargin() {
        QFETCH(qint64, total);
        QFETCH(qint64, margin);
        QCOMPARE(DownloadScheduler::volumeMarginBytes(total), margin);
    }

    void songThatDoesNotFitIsNotAskedFor() {
        // 1000-byte songs on a 20 MB volume (margin 1 MB): room for a song needs 1,001,000 bytes.
        smallVolume(20 * MB, 1'000'999);
        setSchedule(*m_playlist, {slot("a", 0, 60000), slot("b", 60000, 60000)});
        freshAttempt();
        const std::optional<qint64> attemptAt = m_scheduler->lastAttemptAt();
        int warnings = 0;
        // Counts until the end of the test, so the warning is known to come once over three steps
        // and not again after room was made.
        const WarningCount counting(&warnings);
        runTask(m_scheduler->stimulus(100));
        stepAfter(1);
        stepAfter(1);
        QCOMPARE(songRequests(), 0);
        QCOMPARE(m_scheduler->lastAttemptAt(), attemptAt); // no attempt was made
        QCOMPARE(warnings, 1);                             // told once, not at every step
        // Calling this again resizes the filler, which gives the one missing byte back.
        smallVolume(20 * MB, 1'001'000);
        stepAfter(1);
        QCOMPARE(requestedSongs(), QStringList{"a"});
        QVERIFY(QFileInfo::exists(songPath("a")));
    }

    void announcedLengthThatDoesNotFitIsDeclined() {
        // The schedule says 1000 bytes, the answer announces 5 MB: the body is not read.
        localservice::ScriptedAnswer large;
        large.body = songBody() + std::string(5 * MB, '\0');
        large.contentType = "audio/mpeg";
        m_service->script(localservice::paths::GetSong, large);
        // 3 MB free less the 1 MB margin leaves 2 MB: enough for the scheduled 1000 bytes, but not
        // for the 5,001,000 announced.
        smallVolume(20 * MB, 3 * MB);
        setSchedule(*m_playlist, {slot("a", 600000, 60000), slot("b", 660000, 60000)});
        freshAttempt();

        runTask(m_scheduler->stimulus(100));
        QCOMPARE(requestedSongs(), QStringList{"a"});
        QVERIFY(!QFileInfo::exists(songPath("a")));
        QVERIFY(
            QDir(m_docs->filePath(".MusicStore.partial"))
                .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
        // Its length is known now: it is not asked for again until there is room for it; "b"
        // (announced just as large) is asked once.
        stepAfter(1);
        // This passes the one-minute back-off of "a", so what still holds it back is the length
        // learned from its first answer.
        stepAfter(60);
        QCOMPARE(requestedSongs(), (QStringList{"a", "b"}));
        // 15 MB free less the margin takes 5,001,000 bytes easily, and "a" is asked for at the
        // next step without another failure in between.
        smallVolume(20 * MB, 15 * MB);
        stepAfter(1);
        QCOMPARE(requestedSongs(), (QStringList{"a", "b", "a"}));
        QVERIFY(QFileInfo::exists(songPath("a")));
    }

    void roomIsMadeFromSongsNeededLater() {
        // "now" plays now, "late" is next needed after the wanted "want", "old" is not needed.
        populate({{"now.mp3", 1000}, {"late.mp3", 1000}, {"old.mp3", 1000}});
        setSchedule(*m_playlist, {slot("now", -30000, 60000), slot("want", 30000, 60000),
                                  slot("late", 90000, 60000)});
        // Room needs 1,001,000 bytes: the song plus the margin of 1 MB. Removing one file of 1000
        // bytes gives 1,001,500, so a single eviction is enough.
        smallVolume(20 * MB, 1'000'500); // 500 bytes short
        freshAttempt();

        runTask(m_scheduler->stimulus(100));
        // The unneeded song goes first; that is enough, so "late" stays.
        QVERIFY(!QFileInfo::exists(songPath("old")));
        QVERIFY(QFileInfo::exists(songPath("late")));
        QVERIFY(QFileInfo::exists(songPath("now")));
        QCOMPARE(requestedSongs(), QStringList{"want"});
    }

    void noRoomAndNothingToEvictWaits() {
        // Only the song playing now is cached: it is needed before the wanted one and stays.
        populate({{"now.mp3", 1000}});
        setSchedule(*m_playlist, {slot("now", -30000, 60000), slot("want", 30000, 60000)});
        // 1000 bytes free against the 1,001,000 needed, so the step waits and makes no request.
        smallVolume(20 * MB, 1000);
        freshAttempt();
        runTask(m_scheduler->stimulus(100));
        QVERIFY(QFileInfo::exists(songPath("now")));
        QCOMPARE(songRequests(), 0);
    }

    void brokenStoreFailsOnlyThatTick() {
        setSchedule(*m_playlist, {slot("a", 0, 60000)});
        QVERIFY(QDir(store()).removeRecursively());
        // A plain file now stands where the store directory should be, so listing the store fails.
        // Its 450 MB are above the eviction margin but do not matter, as the step throws earlier.
        QFile blocker(store());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        QVERIFY(blocker.resize(450 * MB));
        blocker.close();
        freshAttempt();

        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(m_scheduler->stimulus(100)));
        QCOMPARE(songRequests() + testRequests(), 0);
        // The exception must not leave the store marked busy, or later steps and a clear would be
        // blocked.
        QVERIFY(!m_files->busy());

        // Only the blocking file is removed. The directory is not put back here, so the next
        // download has to create it.
        QVERIFY(blocker.remove());
        m_clock.advance(Second);
        runTask(m_scheduler->stimulus(200));
        QCOMPARE(songRequests(), 1);
    }

    void unsetStoreDirFailsTheTick() {
        // A store that never got its directory: it is not ready, so no download step runs, and
        // whatever needs the directory fails.
        Files bare(*m_playlist, m_clock, [] { return QString(); });
        // Built without a volume callback, so the scheduler falls back to its default. Both
        // objects are local and leave the fixture's own pair untouched.
        DownloadScheduler scheduler(*m_api, bare, *m_playlist, m_clock);
        setSchedule(*m_playlist, {slot("a", 0, 60000)});
        scheduler.setAttemptTimesForTest(m_clock.nowMicros() - Second, 0);
        // Does not throw: a store that is not ready makes the scheduler skip the download step.
        // The requested size check below has no such way out and fails.
        runTask(scheduler.stimulus(100));
        scheduler.requestSizeCheck();
        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(scheduler.stimulus(1)));
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 runTask(scheduler.downloadByPlayListItem(m_playlist->data()[0])));
        QVERIFY_THROWS_EXCEPTION(std::exception, runTask(bare.continuousPlayback()));
        QCOMPARE(songRequests() + testRequests(), 0);
    }
};

// Gives the tests a QCoreApplication without a GUI, whose event loop the network and the
// coroutines need.
QTEST_GUILESS_MAIN(DownloadSchedulerTest)
#include "downloadschedulertest.moc"
