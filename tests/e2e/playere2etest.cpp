// The real player from the operator's side: the melodeck binary on a virtual X display, driven
// with the keyboard through xdotool as a person would drive it, against the local service that
// runs in this process. The player keeps its token in the session's real keychain, its record
// and schedule in a real preferences file under a HOME of its own, its songs in a real cache
// directory, and plays into the PulseAudio null sink, whose monitor this test records.
//
// Run inside scripts/lib/test-env.sh (session bus with an unlocked keyring, PulseAudio with a
// null sink). The cases build on each other in the order below: one player is paired, plays,
// is stopped, comes back and has its buffer cleared; the next case pairs a second player of its
// own; the last looks for the tokens everywhere but in the keychain.
//
// What is heard is read from the tone songs of the local service (songgenerator.h): a song's
// frequency band names the song, the frequency within the band gives the position roughly, and
// the silent mark at every whole second of the song gives it exactly. The recording's samples
// are tied to the wall clock, so every mark tells how far the sound is from where the schedule
// says the song should be at that moment.

#include "e2eplayer.h"

#include "catalog.h"
#include "localservice.h"
#include "songgenerator.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using localservice::LocalService;
using localservice::RecordedRequest;
using localservice::ScheduleItem;
namespace paths = localservice::paths;
using e2e::BoundaryMarginMs;
using e2e::dayOf;
using e2e::describe;
using e2e::eraMs;
using e2e::headerOf;
using e2e::HeardMark;
using e2e::msOf;
using e2e::nowMs;
using e2e::nowMsExact;
using e2e::readAll;
using e2e::settingsPath;
using e2e::Slot;
using e2e::SoundThreshold;
using e2e::storedValue;
using e2e::storePath;
using e2e::text;
using e2e::TimedCapture;
using e2e::waitUntil;

namespace {

// Activation codes the service hands out; each pairs one device once.
constexpr auto FirstCode = "271828182845";
constexpr auto SecondCode = "161803398874";
constexpr auto ThirdCode = "141421356237";

// Short songs make short slots (5 to 13 s), so a slot boundary always comes within seconds.
const std::vector<int> SongDurationsMs{10'000, 11'000, 12'000, 13'000};

// How far the sound may be from the schedule's position. The audio engine places it to the
// sample (within a millisecond in the recordings here); the rest is room for an output that
// stalls on a loaded machine.
constexpr double PositionToleranceMs = 250.0;
// The download scheduler's cadence while the buffer holds at most an hour: a download starts at
// the first step (one per 100 ticks of 10 ms) at least 5 s after the previous one. Above an hour
// of buffer the interval is 10 s; these few short songs never make that much.
constexpr qint64 DownloadIntervalMs = 5'000;
constexpr qint64 NextIntervalMs = 10'000;
constexpr qint64 DownloadStepMs = 1'000;
// Room for a request to reach the service later after the scheduler's decision than the one
// before it did, on a busy machine.
constexpr qint64 SpacingEarlyMs = 500;

// Points of the home screen in its 360 × 640 window: the buffer read-out under the ring, and on
// the service sheet and its question the buttons that clear the buffer.
const QPoint ReadoutPoint(180, 430);
const QPoint ClearBufferPoint(180, 531);
const QPoint ConfirmYesPoint(296, 397);

// The day that a player started with this stored schedule asks the service for first: the first
// stored day from today on that does not span 23 hours, else the day after the last stored one.
// A day whose ended slots were left out of the stored text spans less, so it is fetched again.
qint64 firstDayToFetch(const QString &stored, qint64 today) {
    std::map<qint64, std::pair<qint64, qint64>> spans; // day: first begin, last end (ms of day)
    for (const QJsonValue &value : QJsonDocument::fromJson(stored.toUtf8()).array()) {
        const QJsonObject item = value.toObject();
        const qint64 begin = item.value(QStringLiteral("dayMS")).toInteger();
        const qint64 end = begin + item.value(QStringLiteral("to")).toInteger() -
                           item.value(QStringLiteral("from")).toInteger();
        const auto [it, added] =
            spans.try_emplace(item.value(QStringLiteral("day")).toInteger(), begin, end);
        if (!added)
            it->second = {std::min(it->second.first, begin), std::max(it->second.second, end)};
    }
    qint64 next = today;
    for (const auto &[day, span] : spans) {
        if (day < today)
            continue;
        if ((span.second - span.first) / 3'600'000 < 23)
            return day;
        next = day + 1;
    }
    return next;
}

struct StoreEntry {
    qint64 size;
    qint64 modifiedNs;
    quint64 inode;
    bool operator==(const StoreEntry &) const = default;
};

std::map<QString, StoreEntry> storeListing(const QString &directory) {
    std::map<QString, StoreEntry> entries;
    const QStringList names = QDir(directory).entryList(QDir::AllEntries | QDir::Hidden |
                                                        QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        struct stat info {};
        if (::stat(QFile::encodeName(directory + QLatin1Char('/') + name).constData(), &info) != 0)
            continue;
        entries[name] = {qint64(info.st_size),
                         qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                         quint64(info.st_ino)};
    }
    return entries;
}

} // namespace

class PlayerE2eTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void pairsThroughActivationScreenAndFillsCache();
    void playsTheScheduledPositionAcrossASlotBoundary();
    void comesBackPairedAfterTermination();
    void clearedBufferFillsAgain();
    void refusedScheduleBringsBackActivationScreen();
    void tokensAppearNowhereButInTheKeychain();

private:
    bool startPlayer(const QString &home, const QString &logName) {
        return m_player->start(home, logName);
    }
    /// SIGTERM, as a service manager stops the player; false when it does not exit in time.
    bool terminatePlayer(int *exitCode, QProcess::ExitStatus *status) {
        return m_player->terminate(exitCode, status);
    }
    void killPlayer() {
        if (m_player)
            m_player->kill();
    }
    bool pairThroughActivationScreen(const char *code, std::chrono::milliseconds timeout) {
        return m_player->pairThroughActivationScreen(*m_service, code, timeout);
    }
    bool pressPlay() { return m_player->pressPlay(); }

    /// The service forgets its requests; their URLs are checked for tokens first.
    void clearRequests();
    /// Every process's command line now, checked for tokens.
    void sampleCommandLines();
    /// Where the tokens of every code were seen (a file, a command line, a URL).
    void noteTokenSightings(const QByteArray &text, const QString &where);

    std::vector<RecordedRequest> requests(const char *path) const {
        return e2e::requestsOf(*m_service, path);
    }
    std::optional<Slot> slotAt(qint64 wallMs) { return m_slots->slotAt(wallMs); }
    /// The first slot of a song that ends at or after the moment.
    std::optional<Slot> nextSlotOf(const std::string &songID, qint64 wallMs) {
        return m_slots->nextSlotOf(songID, wallMs);
    }
    /// Waits until the current slot has at least `aheadMs` to go.
    bool waitForSlotWithTimeLeft(qint64 aheadMs);
    /// Presses play, records until the slot after the current one has played a few seconds, and
    /// checks every mark heard against the schedule.
    void pressPlayAndCheckPositions(const char *what);

    std::unique_ptr<LocalService> m_service;
    std::map<std::string, QByteArray> m_songs; // by songID
    std::unique_ptr<e2e::SlotFinder> m_slots;
    e2e::Harness m_harness{QStringLiteral(MELODECK_PLAYER_PATH)};
    QString m_version;

    std::unique_ptr<e2e::PlayerProcess> m_player;

    // What the first cases leave for the later ones.
    QString m_home;
    bool m_paired = false;
    qint64 m_lastSongArrivedMs = 0;

    // Measurements, for the summary.
    std::vector<double> m_deviationsMs;
    std::vector<qint64> m_spacingsMs;
    std::vector<double> m_onsetsMs;

    // The token audit: the token of each code, what was seen where, and how often the command
    // lines were looked at while a player ran.
    std::vector<std::string> m_tokens;
    QStringList m_tokenSightings;
    QTimer m_commandLineSampler;
    int m_samplesWhilePlayerRan = 0;
    int m_urlsChecked = 0;
};

void PlayerE2eTest::initTestCase() {
    QString error;
    QVERIFY2(m_harness.start({.sound = e2e::Harness::Sound::RecordedWhenPossible}, &error),
             qPrintable(error));

    // What the player says about itself; the service must see the same in its requests.
    QProcess version;
    QProcessEnvironment offscreen = QProcessEnvironment::systemEnvironment();
    offscreen.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    version.setProcessEnvironment(offscreen);
    version.start(m_harness.playerPath(), {QStringLiteral("--version")});
    QVERIFY(version.waitForFinished(30'000));
    const QString versionLine = QString::fromUtf8(version.readAllStandardOutput()).trimmed();
    const QStringList words = versionLine.split(QLatin1Char(' '));
    QVERIFY2(words.size() == 2 && words.at(0) == QLatin1String("melodeck"),
             qPrintable(versionLine));
    m_version = words.at(1).trimmed();

    localservice::ServiceConfig config;
    config.activationCodes = {FirstCode, SecondCode, ThirdCode};
    config.songs = localservice::generatedSongs(SongDurationsMs);
    config.daysAhead = 1;
    for (const localservice::Song &song : config.songs)
        m_songs[song.id] = QByteArray::fromStdString(*song.mp3);
    m_service = std::make_unique<LocalService>(config);
    m_service->start();

    m_slots = std::make_unique<e2e::SlotFinder>(*m_service);
    for (const char *code : {FirstCode, SecondCode, ThirdCode})
        m_tokens.push_back(LocalService::tokenForCode(code));
    // The waits of the cases run the event loop, so the sampler looks while players work.
    connect(&m_commandLineSampler, &QTimer::timeout, this, [this] { sampleCommandLines(); });
    m_commandLineSampler.start(700);

    m_player = m_harness.makePlayer(m_service->baseUrl());
}

void PlayerE2eTest::cleanup() {
    e2e::logPlayerOnFailure(m_player.get());
}

void PlayerE2eTest::cleanupTestCase() {
    killPlayer();
    m_harness.stop();
    if (m_service)
        m_service->stop();

    auto summary = [](const char *what, std::vector<double> values, const char *unit) {
        if (values.empty())
            return;
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (double v : values)
            sum += v;
        qInfo("%s: %zu values, min %.1f, median %.1f, max %.1f, mean %.1f %s", what, values.size(),
              values.front(), values[values.size() / 2], values.back(), sum / double(values.size()),
              unit);
    };
    summary("sound minus schedule at the second marks", m_deviationsMs, "ms");
    std::vector<double> absolute;
    for (double d : m_deviationsMs)
        absolute.push_back(std::abs(d));
    summary("|sound minus schedule|", absolute, "ms");
    summary("spacing of song downloads",
            std::vector<double>(m_spacingsMs.begin(), m_spacingsMs.end()), "ms");
    summary("press of play to first sound", m_onsetsMs, "ms");
}

void PlayerE2eTest::noteTokenSightings(const QByteArray &text, const QString &where) {
    for (const std::string &token : m_tokens) {
        if (text.contains(QByteArrayView(token)))
            m_tokenSightings << QStringLiteral("%1 holds the token of a code").arg(where);
    }
}

void PlayerE2eTest::clearRequests() {
    for (const RecordedRequest &request : requests(nullptr)) {
        noteTokenSightings(QByteArray::fromStdString(request.path + "?" + request.query),
                           QStringLiteral("the URL of request %1").arg(request.sequence));
        ++m_urlsChecked;
    }
    m_service->clearRequests();
}

void PlayerE2eTest::sampleCommandLines() {
    const bool playerRuns = m_player && m_player->running();
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &pid : processes) {
        bool number = false;
        pid.toLongLong(&number);
        if (!number)
            continue;
        // Arguments are NUL-separated; a process that ended meanwhile reads as empty.
        noteTokenSightings(readAll(QStringLiteral("/proc/%1/cmdline").arg(pid)),
                           QStringLiteral("the command line of process %1").arg(pid));
    }
    m_samplesWhilePlayerRan += playerRuns;
}

bool PlayerE2eTest::waitForSlotWithTimeLeft(qint64 aheadMs) {
    return waitUntil(
        [&] {
            const std::optional<Slot> slot = slotAt(nowMs());
            return slot && slot->endMs - nowMs() >= aheadMs && nowMs() - slot->beginMs >= 300;
        },
        30s);
}

void PlayerE2eTest::pressPlayAndCheckPositions(const char *what) {
    // A slot that has a few seconds to go, so that marks of this slot and of the next are heard.
    QVERIFY2(waitForSlotWithTimeLeft(5500), "no slot of 5.5 s came up");
    TimedCapture capture(m_harness.monitor());
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    capture.recordUntil(nowMsExact() + 300);

    // The press is confirmed by ear. A press that met the play button still hidden (the buffer
    // was not counted yet) moved the focus past it; the next Tab comes round to it.
    const double firstPressAt = nowMsExact();
    double pressedAt = firstPressAt;
    std::optional<size_t> onset;
    for (int press = 1; press <= 2 && !onset; ++press) {
        if (press > 1) {
            qInfo("%s: nothing heard 3 s after pressing play; pressing again", what);
            pressedAt = nowMsExact();
        }
        QVERIFY(pressPlay());
        while (!onset && nowMsExact() < pressedAt + 3000.0) {
            capture.recordUntil(nowMsExact() + 50.0);
            onset = testsupport::firstSoundAt(capture.samples(), capture.sampleAt(pressedAt),
                                              SoundThreshold);
        }
    }
    QVERIFY2(onset, "nothing was heard after play was pressed");
    const double onsetMs = capture.wallMsAt(*onset) - pressedAt;
    m_onsetsMs.push_back(onsetMs);
    const auto early = testsupport::firstSoundAt(capture.samples(), 0, SoundThreshold);
    QVERIFY2(early && *early >= capture.sampleAt(firstPressAt), "sound before play was pressed");

    // The slot that plays first (the one of the press, unless it was nearly over) and the slot
    // after it, a few seconds into it.
    std::optional<Slot> first = slotAt(qint64(pressedAt));
    QVERIFY(first);
    if (double(first->endMs) - pressedAt < 2500.0)
        first = slotAt(first->endMs);
    QVERIFY(first);
    const std::optional<Slot> second = slotAt(first->endMs);
    QVERIFY(second);
    capture.recordUntil(double(second->beginMs) + 3500.0);
    capture.stop();

    // Every mark heard, against the slot the schedule has at that moment.
    std::map<std::string, std::vector<double>> bySlot;
    QStringList wrong;
    for (const HeardMark &mark : e2e::heardMarks(capture, SongDurationsMs)) {
        const std::optional<Slot> slot = slotAt(qint64(mark.wallMs));
        if (!slot || mark.wallMs - double(slot->beginMs) < BoundaryMarginMs ||
            double(slot->endMs) - mark.wallMs < BoundaryMarginMs)
            continue;
        const double expectedMs = double(slot->from) + mark.wallMs - double(slot->beginMs);
        const double deviation = mark.positionMs - expectedMs;
        const std::string heardSong = songgen::songID(mark.song);
        qInfo("%s: slot %s (%s from %lld ms): heard %s at %.0f ms, schedule %.1f ms, deviation "
              "%+.1f ms",
              what, slot->id.c_str(), slot->songID.c_str(), slot->from, heardSong.c_str(),
              mark.positionMs, expectedMs, deviation);
        if (heardSong != slot->songID || std::abs(deviation) > PositionToleranceMs) {
            wrong << QStringLiteral("%1: heard %2 at %3 ms, the schedule has %4 at %5 ms")
                         .arg(text(slot->id), text(heardSong))
                         .arg(mark.positionMs)
                         .arg(text(slot->songID))
                         .arg(expectedMs, 0, 'f', 1);
            continue;
        }
        bySlot[slot->id].push_back(deviation);
        m_deviationsMs.push_back(deviation);
    }
    qInfo("%s: first sound %.0f ms after the press", what, onsetMs);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    QVERIFY2(bySlot.count(first->id) > 0,
             qPrintable(
                 QStringLiteral("no mark read in the slot of the press, %1").arg(text(first->id))));
    QVERIFY2(bySlot.count(second->id) > 0,
             qPrintable(QStringLiteral("no mark read in the next slot, %1").arg(text(second->id))));
}

void PlayerE2eTest::pairsThroughActivationScreenAndFillsCache() {
    m_home = m_harness.workFilePath(QStringLiteral("home"));
    QVERIFY(startPlayer(m_home, QStringLiteral("player-first.log")));
    const qint64 startedAt = nowMs();
    QVERIFY2(pairThroughActivationScreen(FirstCode, 90s),
             "the activation screen did not take the code");

    // Every song of the schedule arrives, whole, one download at a time.
    const QString store = storePath(m_home);
    auto cached = [&] {
        for (const auto &[songID, bytes] : m_songs) {
            if (QFileInfo(store + QLatin1Char('/') + text(songID) + QStringLiteral(".mp3"))
                    .size() != bytes.size())
                return false;
        }
        return true;
    };
    QVERIFY2(waitUntil(cached,
                       std::chrono::milliseconds(30'000 + qint64(m_songs.size()) * NextIntervalMs)),
             "the songs did not all arrive in the cache");
    m_lastSongArrivedMs = nowMs();
    const std::map<QString, StoreEntry> listing = storeListing(store);
    QCOMPARE(listing.size(), m_songs.size());
    for (const auto &[songID, bytes] : m_songs)
        QVERIFY2(readAll(store + QLatin1Char('/') + text(songID) + QStringLiteral(".mp3")) == bytes,
                 songID.c_str());

    // Both days of the schedule are stored (the service plans today and tomorrow).
    const qint64 today = dayOf(startedAt);
    QVERIFY2(waitUntil(
                 [&] {
                     return storedValue(m_home, "playlist")
                         .contains(QStringLiteral("\"day\":%1,").arg(today + 1));
                 },
                 30s),
             "tomorrow's schedule was not stored");

    // The requests, in order: the pairing, then the schedule and the songs with the token.
    const std::string token = LocalService::tokenForCode(FirstCode);
    const std::vector<RecordedRequest> all = requests(nullptr);
    QStringList order;
    for (const RecordedRequest &request : all)
        order << describe(request);
    const QString seen = order.join(QStringLiteral("\n"));
    QVERIFY2(all.size() >= 4, qPrintable(seen));
    QCOMPARE(text(all[0].method + " " + all[0].path),
             QStringLiteral("HEAD %1").arg(QLatin1String(paths::GetToken)));
    QCOMPARE(text(headerOf(all[0], "code")), QLatin1String(FirstCode));
    QCOMPARE(text(all[1].method + " " + all[1].path),
             QStringLiteral("GET %1").arg(QLatin1String(paths::Activate)));
    QCOMPARE(text(headerOf(all[1], "code")), QLatin1String(FirstCode));
    QCOMPARE(text(headerOf(all[1], "device-token")), text(token));
    QVERIFY2(requests(paths::GetToken).size() == 1 && requests(paths::Activate).size() == 1,
             qPrintable(seen));

    const std::vector<RecordedRequest> schedules = requests(paths::Playlist);
    const std::vector<RecordedRequest> songs = requests(paths::GetSong);
    const std::vector<RecordedRequest> tests = requests(paths::PublicFile);
    QVERIFY2(schedules.size() >= 2, qPrintable(seen));
    QCOMPARE(songs.size(), m_songs.size());
    QVERIFY2(!tests.empty(), qPrintable(seen));
    QCOMPARE(text(headerOf(schedules[0], "days-from-era")), QString::number(today));
    QCOMPARE(text(headerOf(schedules[1], "days-from-era")), QString::number(today + 1));
    for (const RecordedRequest &request : schedules) {
        QCOMPARE(request.method, std::string("GET"));
        QCOMPARE(text(headerOf(request, "device-token")), text(token));
    }
    // Before the first download the scheduler tests the connection with the public file.
    QVERIFY2(tests.front().receivedAt <= songs.front().receivedAt, qPrintable(seen));
    QVERIFY2(schedules.front().receivedAt <= songs.front().receivedAt, qPrintable(seen));
    QVERIFY2(all[1].receivedAt <= schedules.front().receivedAt, qPrintable(seen));
    const qint64 testedAt = msOf(tests.front().receivedAt);
    const QString stamp = text(tests.front().query);
    QVERIFY2(stamp.startsWith(QStringLiteral("ts=")), qPrintable(stamp));
    const qint64 ts = stamp.mid(3).toLongLong();
    QVERIFY2(ts <= testedAt + 50 && ts >= testedAt - 5000, qPrintable(stamp));
    // The test and the first download are two steps of the scheduler, at most one a second.
    const qint64 afterTest = msOf(songs.front().receivedAt) - testedAt;
    qInfo("first song download came %lld ms after the connection test", afterTest);
    QVERIFY2(afterTest >= DownloadStepMs - SpacingEarlyMs,
             qPrintable(QStringLiteral("%1 ms after the connection test").arg(afterTest)));

    std::vector<std::string> requested;
    for (size_t i = 0; i < songs.size(); ++i) {
        const RecordedRequest &request = songs[i];
        QCOMPARE(request.method, std::string("GET"));
        QCOMPARE(text(headerOf(request, "device-token")), text(token));
        QCOMPARE(text(headerOf(request, "app-version")), m_version);
        // The playlist id names a slot of the song that is still to come, and the first such one.
        const std::string playlistID = headerOf(request, "playlist-id");
        const std::optional<ScheduleItem> item = m_service->schedule()->findItem(playlistID);
        QVERIFY2(item, playlistID.c_str());
        QVERIFY2(std::find(requested.begin(), requested.end(), item->songID) == requested.end(),
                 ("downloaded twice: " + item->songID).c_str());
        requested.push_back(item->songID);
        const qint64 at = msOf(request.receivedAt);
        const qint64 begin = eraMs() + item->day * localservice::DayMs + item->dayMS;
        const qint64 end = begin + item->to - item->from;
        const std::optional<Slot> needed = nextSlotOf(item->songID, at);
        QVERIFY(needed);
        QVERIFY2(end >= at - 2 * DownloadStepMs && begin <= needed->beginMs,
                 qPrintable(QStringLiteral("%1 asked for slot %2; the song is next due in %3")
                                .arg(text(item->songID), text(playlistID), text(needed->id))));
        if (i > 0) {
            const qint64 spacing = at - msOf(songs[i - 1].receivedAt);
            m_spacingsMs.push_back(spacing);
            qInfo("song download %zu came %lld ms after the one before", i + 1, spacing);
            // Not sooner than the interval; sooner than the next one, which would mean that the
            // buffer was counted wrong or that the scheduler fell behind by several steps.
            QVERIFY2(spacing >= DownloadIntervalMs - SpacingEarlyMs && spacing < NextIntervalMs,
                     qPrintable(QStringLiteral("%1 ms between song downloads").arg(spacing)));
        }
    }

    // The device record, without the token, in the preferences file; the token in the keychain.
    const QString settings = QString::fromUtf8(readAll(settingsPath(m_home)));
    QVERIFY2(!settings.contains(text(token)), "the device token reached the preferences file");
    const QString record = storedValue(m_home, "device");
    const QRegularExpression recordForm(
        QStringLiteral("^\\{\"name\":\"Local device %1\",\"id\":\"dev-%2\",\"_created\":(\\d+),"
                       "\"timezoneOffset\":(-?\\d+),\"playlistID\":\"main\"\\}$")
            .arg(QLatin1String(FirstCode).right(4), QLatin1String(FirstCode)));
    const QRegularExpressionMatch match = recordForm.match(record);
    QVERIFY2(match.hasMatch(), qPrintable(record));
    const qint64 created = match.captured(1).toLongLong();
    QVERIFY2(created >= msOf(all[1].receivedAt) - 1000 && created <= nowMs(), qPrintable(record));
    QCOMPARE(match.captured(2).toInt(), QDateTime::currentDateTime().offsetFromUtc() / 60);

    // The schedule as the service sent it, from the first slot not yet over when it was
    // written: the same items, in the same order, in the same compact form.
    const QString stored = storedValue(m_home, "playlist");
    const QJsonArray storedItems = QJsonDocument::fromJson(stored.toUtf8()).array();
    QVERIFY2(!storedItems.isEmpty(), qPrintable(stored.left(300)));
    std::vector<ScheduleItem> planned = m_service->schedule()->day(today);
    const std::vector<ScheduleItem> tomorrow = m_service->schedule()->day(today + 1);
    planned.insert(planned.end(), tomorrow.begin(), tomorrow.end());
    const std::string firstStored =
        storedItems.first().toObject().value(QStringLiteral("id")).toString().toStdString();
    const auto firstIt =
        std::find_if(planned.begin(), planned.end(),
                     [&](const ScheduleItem &item) { return item.id == firstStored; });
    QVERIFY2(firstIt != planned.end(), firstStored.c_str());
    const QString expected =
        text(localservice::toJson(std::vector<ScheduleItem>(firstIt, planned.end())));
    QVERIFY2(stored == expected,
             qPrintable(
                 QStringLiteral("stored schedule differs from the service's (%1 and %2 characters)")
                     .arg(stored.size())
                     .arg(expected.size())));
    m_paired = true;
}

void PlayerE2eTest::playsTheScheduledPositionAcrossASlotBoundary() {
    if (!m_paired)
        QSKIP("needs the paired player of the case before");
    if (m_harness.monitor().isEmpty())
        QSKIP(qPrintable(m_harness.noSoundReason()));
    // The buffer is recomputed once a second: the last song counts from the next step on, and
    // only a buffer above 360 s makes the play button start playback at once.
    QVERIFY(waitUntil([&] { return nowMs() - m_lastSongArrivedMs >= 2 * DownloadStepMs; }, 10s));
    pressPlayAndCheckPositions("first start");
}

void PlayerE2eTest::comesBackPairedAfterTermination() {
    if (!m_paired)
        QSKIP("needs the paired player of the first case");
    // Mid-slot, as an operator or a service manager would stop it.
    QVERIFY(waitUntil(
        [&] {
            const std::optional<Slot> slot = slotAt(nowMs());
            return slot && nowMs() - slot->beginMs >= 1500 && slot->endMs - nowMs() >= 1500;
        },
        30s));
    const QString record = storedValue(m_home, "device");
    const QString schedule = storedValue(m_home, "playlist");
    const std::map<QString, StoreEntry> cacheBefore = storeListing(storePath(m_home));
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QVERIFY2(terminatePlayer(&exitCode, &exitStatus), "the player did not end after SIGTERM");
    QCOMPARE(exitStatus, QProcess::NormalExit);
    QCOMPARE(exitCode, 0);

    // As if the operator had pressed stop last: the press below starts playback, as on the first
    // start. The player that resumes by itself after a restart is recoverye2etest's case.
    {
        QSettings settings(settingsPath(m_home), QSettings::IniFormat);
        settings.setValue(QStringLiteral("playIntent"), QStringLiteral("stop"));
    }

    clearRequests();
    QVERIFY(startPlayer(m_home, QStringLiteral("player-restarted.log")));
    const std::string token = LocalService::tokenForCode(FirstCode);
    // Straight to work: the download scheduler's first step tests the connection.
    QVERIFY2(waitUntil(
                 [&] {
                     return !requests(paths::PublicFile).empty() &&
                            !requests(paths::Playlist).empty();
                 },
                 60s),
             "the restarted player did not go to work");
    // The stored schedule was read back: the first request asks for the first day it lacks.
    QCOMPARE(text(headerOf(requests(paths::Playlist).front(), "days-from-era")),
             QString::number(firstDayToFetch(schedule, dayOf(nowMs()))));
    // The buffer counts the schedule from the download step after it arrived (one a second):
    // only then does the play button show. Meanwhile the scheduler would have asked for songs.
    const qint64 scheduleAskedAt = msOf(requests(paths::Playlist).front().receivedAt);
    QVERIFY(waitUntil([&] { return nowMs() - scheduleAskedAt >= 3 * DownloadStepMs; }, 10s));
    if (!m_harness.monitor().isEmpty()) {
        pressPlayAndCheckPositions("after the restart");
        if (QTest::currentTestFailed())
            return;
    }

    QStringList seen;
    for (const RecordedRequest &request : requests(nullptr))
        seen << describe(request);
    QVERIFY2(requests(paths::GetToken).empty() && requests(paths::Activate).empty(),
             qPrintable(QStringLiteral("paired again:\n") + seen.join(QLatin1Char('\n'))));
    QVERIFY2(requests(paths::GetSong).empty(),
             qPrintable(QStringLiteral("downloaded again:\n") + seen.join(QLatin1Char('\n'))));
    for (const RecordedRequest &request : requests(paths::Playlist))
        QCOMPARE(text(headerOf(request, "device-token")), text(token));
    QCOMPARE(storedValue(m_home, "device"), record);
    QVERIFY2(storeListing(storePath(m_home)) == cacheBefore, "the cache changed over the restart");
}

void PlayerE2eTest::clearedBufferFillsAgain() {
    if (!m_paired || !m_player->running())
        QSKIP("needs the running paired player of the cases before");
    const QString store = storePath(m_home);
    const std::map<QString, StoreEntry> before = storeListing(store);
    QVERIFY(!before.empty());
    clearRequests();

    // The operator's way: a double tap on the buffer read-out opens the service sheet, its
    // "Очистить буфер" asks, "ДА" clears. Points of the 360 × 640 window.
    QVERIFY(m_player->clickAt(ReadoutPoint.x(), ReadoutPoint.y(), 2));
    QTest::qWait(800); // the sheet slides in
    QVERIFY(m_player->clickAt(ClearBufferPoint.x(), ClearBufferPoint.y()));
    QTest::qWait(500); // the question fades in
    QVERIFY(m_player->clickAt(ConfirmYesPoint.x(), ConfirmYesPoint.y()));

    // None of the songs stays as it was; then each comes again from the service, whole.
    QVERIFY2(waitUntil(
                 [&] {
                     const std::map<QString, StoreEntry> now = storeListing(store);
                     return std::none_of(before.begin(), before.end(), [&](const auto &entry) {
                         const auto it = now.find(entry.first);
                         return it != now.end() && it->second == entry.second;
                     });
                 },
                 30s),
             "the buffer was not cleared");
    auto cachedAgain = [&] {
        for (const auto &[songID, bytes] : m_songs) {
            if (readAll(store + QLatin1Char('/') + text(songID) + QStringLiteral(".mp3")) != bytes)
                return false;
        }
        return true;
    };
    QVERIFY2(waitUntil(cachedAgain,
                       std::chrono::milliseconds(30'000 + qint64(m_songs.size()) * NextIntervalMs)),
             "the songs did not all come back after the clear");
    QCOMPARE(requests(paths::GetSong).size(), m_songs.size());
}

void PlayerE2eTest::refusedScheduleBringsBackActivationScreen() {
    // A second device whose schedule the service refuses: it does not know the device any more.
    killPlayer();
    localservice::ScriptedAnswer refused;
    refused.status = 403;
    m_service->script(paths::Playlist, refused);
    clearRequests();
    const QString home = m_harness.workFilePath(QStringLiteral("home-refused"));
    QVERIFY(startPlayer(home, QStringLiteral("player-refused.log")));
    QVERIFY2(pairThroughActivationScreen(SecondCode, 90s),
             "the activation screen did not take the code");
    const std::string secondToken = LocalService::tokenForCode(SecondCode);
    QVERIFY2(waitUntil([&] { return !requests(paths::Playlist).empty(); }, 30s),
             "no schedule was asked for");
    QCOMPARE(text(headerOf(requests(paths::Playlist).front(), "device-token")), text(secondToken));

    // The activation screen is back when it takes a code again: typed digits reach its field
    // and the submit sends the code to the service. On any other screen they go nowhere.
    m_service->clearScripts();
    QVERIFY2(pairThroughActivationScreen(ThirdCode, 30s),
             "the activation screen did not come back");
    QVERIFY2(waitUntil(
                 [&] {
                     return storedValue(home, "device")
                         .contains(
                             QStringLiteral("\"id\":\"dev-%1\"").arg(QLatin1String(ThirdCode)));
                 },
                 30s),
             qPrintable(QStringLiteral("the new pairing was not stored: ") +
                        storedValue(home, "device")));
    QVERIFY(m_service->isActivated(ThirdCode));
    killPlayer();
}

void PlayerE2eTest::tokensAppearNowhereButInTheKeychain() {
    // After pairing, schedules, downloads, playback, a restart, a clear and two more pairings,
    // every token is in the keychain alone: in no file the players or this test wrote (their
    // HOMEs with preferences, caches and play logs, the players' whole output), in no process's
    // command line while the players ran, in no request's URL.
    killPlayer();
    clearRequests();
    sampleCommandLines();
    QVERIFY2(m_samplesWhilePlayerRan > 0, "the command lines were never looked at");
    QVERIFY(m_urlsChecked > 0);
    int files = 0;
    QDirIterator walk(m_harness.workPath(), QDir::Files | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        noteTokenSightings(readAll(path), path);
        ++files;
    }
    qInfo("token audit: %d files, %d request URLs, command lines looked at %d times while a "
          "player ran",
          files, m_urlsChecked, m_samplesWhilePlayerRan);
    QVERIFY2(m_tokenSightings.isEmpty(), qPrintable(m_tokenSightings.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(PlayerE2eTest)

#include "playere2etest.moc"
