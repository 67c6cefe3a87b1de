// One broken song never stops the rest, judged by ear and by the service's records: the real
// melodeck binary on a virtual X display against the local service in this process, its sound
// recorded from the PulseAudio null sink.
//
//   - a song that answers 404 for ever and one that answers an HTML page at first: each is set
//     aside with a back-off of its own while the other songs arrive and the music plays on; the
//     second, served properly later, is cached and heard in its slot;
//   - a cached song that is empty or cut short: deleted, downloaded again, and its slot heard at
//     the clock's position within 30 s of a start without any input;
//   - the store on a volume of 20 MB: the songs that fit and music from them, no partial file,
//     and no song sent whole that did not end up in the store.
//
// Run inside scripts/lib/test-env.sh (session bus with an unlocked keyring, PulseAudio with the
// null sink melodeck_null as its default). The last case mounts a tmpfs and needs root; the mount
// lives in a mount namespace of this process only.

#include "e2eplayer.h"

#include "catalog.h"
#include "localservice.h"
#include "songgenerator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using e2e::describeSound;
using e2e::MarkReading;
using e2e::nowMs;
using e2e::nowMsExact;
using e2e::Slot;
using e2e::text;
using e2e::TimedCapture;
using e2e::waitUntil;
using localservice::LocalService;
using localservice::RecordedRequest;
using localservice::ScriptedAnswer;
namespace paths = localservice::paths;

namespace {

constexpr auto Code = "141421356237";

// Short songs for the back-off case: slots of 10 to 15 s. tone3 answers an HTML page at first,
// tone4 answers 404 for ever, tone5 is first due after tone4; the schedule keeps them back so
// that the three others carry the music meanwhile. How the back-off doubles over the following
// minutes is shown on the manual clock in downloadschedulertest; here the real binary shows the
// first minute of it.
const std::vector<int> ShortSongDurationsMs{10'000, 11'000, 12'000, 13'000, 14'000, 15'000};
const std::string PageSong = songgen::songID(3);
const std::string MissingSong = songgen::songID(4);
const std::string LaterSong = songgen::songID(5);
// When they are first due, from the case's start. The buffer (continuous cached music from now)
// reaches to the page song's slot until that song is cached (after its HTML answer and a minute's
// back-off, about 1.7 min in), so the music starts then; from then on it reaches to the missing
// song's slot and stays above 360 s for the rest of the case.
constexpr qint64 PageSongDueMs = 150'000;
constexpr qint64 MissingSongDueMs = 11 * 60'000;
constexpr qint64 LaterSongDueMs = 12 * 60'000;
constexpr int PageAnswers = 1;
// The back-off of a failed song: 1 min, doubling. The download step runs once a second and a
// download may wait 5 s for the one before; a request may come that much late, never early.
constexpr qint64 FirstBackOffMs = 60'000;
constexpr qint64 BackOffEarlyMs = 2'000;
constexpr qint64 BackOffLateMs = 20'000;
// The missing song is watched for its first back-off: asked twice, the second a minute after.
constexpr qint64 MissingWindowMs = FirstBackOffMs + BackOffLateMs + 5'000;
constexpr int MissingRequestsInWindow = 2;
// Past a failed song the step moves on at once: the next song within a few download steps.
constexpr qint64 MoveOnMs = 15'000;

// Longer songs for the repair case, so that a slot outlasts the start and the repair: every slot
// that plays a song from its start has room for a start 20 s in and 45 s after it, so a row
// waits less than a slot for one.
const std::vector<int> RepairSongDurationsMs{90'000, 96'000, 102'000, 108'000};
constexpr double RepairWithinMs = 30'000.0;

// Songs of about 5 MB at the generator's 48 kbit/s for the small volume: three fit in 20 MB,
// not four (each needs its size and a margin of 1 MB, 5 % of the volume, free).
const std::vector<int> LargeSongDurationsMs{820'000, 830'000, 840'000, 850'000, 860'000, 870'000};
constexpr auto SmallVolumeOptions = "size=20m,mode=0755";
// A transfer the player stops because the song does not fit ends before its body: what went out
// by then is what the connection took in the first moments, far from a whole song.
constexpr size_t AbortedBodyLimit = 1024 * 1024;

constexpr double PositionToleranceMs = 250.0;

// The k of a tone song's id "tone<k>".
int songIndex(const std::string &songID) {
    return std::stoi(songID.substr(std::string("tone").size()));
}

QString songPath(const QString &home, const std::string &songID) {
    return e2e::storePath(home) + QLatin1Char('/') + text(songID) + QStringLiteral(".mp3");
}

std::vector<RecordedRequest> songRequests(const LocalService &service, const std::string &songID) {
    std::vector<RecordedRequest> found;
    for (RecordedRequest &request : e2e::requestsOf(service, paths::GetSong)) {
        if (request.songID == songID)
            found.push_back(std::move(request));
    }
    return found;
}

// Wall clock of each request after `fromMs`, relative to `fromMs`, for failure messages.
QString requestTimes(const std::vector<RecordedRequest> &requests, qint64 fromMs) {
    QStringList times;
    for (const RecordedRequest &request : requests)
        times << QStringLiteral("%1 s").arg(double(e2e::msOf(request.receivedAt) - fromMs) / 1000.0,
                                            0, 'f', 1);
    return times.join(QStringLiteral(", "));
}

// Requests of a song set aside after each failure: the n-th wait is the first back-off doubled
// n - 1 times. Problems found, empty when the spacing is right.
QStringList backOffProblems(const std::vector<RecordedRequest> &requests, const char *what) {
    QStringList problems;
    qint64 backOff = FirstBackOffMs;
    for (size_t i = 1; i < requests.size(); ++i, backOff *= 2) {
        const qint64 gap =
            e2e::msOf(requests[i].receivedAt) - e2e::msOf(requests[i - 1].receivedAt);
        if (gap < backOff - BackOffEarlyMs || gap > backOff + BackOffLateMs)
            problems << QStringLiteral("%1: request %2 came %3 ms after the one before (back-off "
                                       "%4 ms expected)")
                            .arg(QLatin1String(what))
                            .arg(i + 1)
                            .arg(gap)
                            .arg(backOff);
    }
    return problems;
}

// The tone heard over 400 ms in the middle of a song second, away from the second marks.
struct HeardTone {
    int song = -1;
    double frequencyHz = 0;
};

HeardTone toneAt(const TimedCapture &capture, double wallMs) {
    const size_t from = capture.sampleAt(wallMs - 200.0);
    const size_t count = size_t(capture.rate() * 2 / 5);
    const double frequency =
        testsupport::toneFrequencyHz(capture.samples(), from, count, capture.rate());
    const double bandStep = songgen::BandWidthHz + songgen::BandGapHz;
    return {int(std::floor((frequency - songgen::BandBaseHz + songgen::BandGapHz / 2) / bandStep)),
            frequency};
}

// A tmpfs on a directory, in a mount namespace that this process makes its own first, so that
// neither the mount nor its removal is seen outside; the player started from here inherits it.
class PrivateTmpfs {
public:
    ~PrivateTmpfs() {
        if (!m_target.isEmpty())
            umount2(QFile::encodeName(m_target).constData(), MNT_DETACH);
    }

    bool mount(const QString &target, QString *error) {
        if (unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", QFile::encodeName(target).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    SmallVolumeOptions) != 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        m_target = target;
        return true;
    }

private:
    QString m_target;
};

} // namespace

class BrokenSongE2eTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void failingSongsBackOffWhileTheRestPlays();
    void brokenCachedSongIsRepaired_data();
    void brokenCachedSongIsRepaired();
    void smallVolumeHoldsWhatFits();

private:
    /// A service of its own for a case, and a player pointed at it.
    void startService(localservice::ServiceConfig config);
    /// Starts the player in a fresh HOME and pairs it through the activation screen.
    bool startAndPair(const QString &home, const QString &logName);
    /// The songs whose whole file is in the store now.
    std::set<std::string> cachedSongs(const QString &home) const;
    bool isCached(const QString &home, const std::string &songID) const;
    bool waitForSongs(const QString &home, const std::set<std::string> &songs,
                      std::chrono::milliseconds timeout) const;
    static bool storePlayIntent(const QString &home);

    e2e::Harness m_harness{QStringLiteral(MELODECK_PLAYER_PATH)};
    std::unique_ptr<LocalService> m_service;
    std::unique_ptr<e2e::SlotFinder> m_slots;
    std::unique_ptr<e2e::PlayerProcess> m_player;
    std::map<std::string, QByteArray> m_songs; // by songID
    QString m_repairHome;                      // paired, every song cached, for the repair rows
    std::vector<QString> m_results;
};

void BrokenSongE2eTest::initTestCase() {
    QString error;
    QVERIFY2(m_harness.start({.sound = e2e::Harness::Sound::Recorded}, &error), qPrintable(error));
}

void BrokenSongE2eTest::cleanup() {
    e2e::logPlayerOnFailure(m_player.get());
}

void BrokenSongE2eTest::cleanupTestCase() {
    if (m_player)
        m_player->kill();
    m_harness.stop();
    if (m_service)
        m_service->stop();
    for (const QString &result : m_results)
        qInfo("result | %s", qPrintable(result));
}

void BrokenSongE2eTest::startService(localservice::ServiceConfig config) {
    if (m_player)
        m_player->kill();
    m_player.reset();
    m_slots.reset();
    m_service.reset();
    config.activationCodes = {Code};
    config.daysAhead = 1;
    m_songs.clear();
    for (const localservice::Song &song : config.songs)
        m_songs[song.id] = QByteArray::fromStdString(*song.mp3);
    m_service = std::make_unique<LocalService>(std::move(config));
    m_service->start();
    m_slots = std::make_unique<e2e::SlotFinder>(*m_service);
    m_player = m_harness.makePlayer(m_service->baseUrl());
}

bool BrokenSongE2eTest::startAndPair(const QString &home, const QString &logName) {
    if (!m_player->start(home, logName))
        return false;
    if (!m_player->pairThroughActivationScreen(*m_service, Code, 90s)) {
        qWarning("the activation screen did not take the code");
        return false;
    }
    return true;
}

bool BrokenSongE2eTest::isCached(const QString &home, const std::string &songID) const {
    const auto song = m_songs.find(songID);
    return song != m_songs.end() && QFileInfo(songPath(home, songID)).size() == song->second.size();
}

std::set<std::string> BrokenSongE2eTest::cachedSongs(const QString &home) const {
    std::set<std::string> cached;
    for (const auto &[songID, bytes] : m_songs) {
        if (isCached(home, songID))
            cached.insert(songID);
    }
    return cached;
}

bool BrokenSongE2eTest::waitForSongs(const QString &home, const std::set<std::string> &songs,
                                     std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&] {
            return std::all_of(songs.begin(), songs.end(),
                               [&](const std::string &songID) { return isCached(home, songID); });
        },
        timeout);
}

bool BrokenSongE2eTest::storePlayIntent(const QString &home) {
    QSettings settings(e2e::settingsPath(home), QSettings::IniFormat);
    settings.setValue(QStringLiteral("playIntent"), QStringLiteral("play"));
    settings.sync();
    return settings.status() == QSettings::NoError;
}

void BrokenSongE2eTest::failingSongsBackOffWhileTheRestPlays() {
    const qint64 caseStart = nowMs();
    localservice::ServiceConfig config;
    config.songs = localservice::generatedSongs(ShortSongDurationsMs);
    config.heldBack = {{PageSong, caseStart + PageSongDueMs},
                       {MissingSong, caseStart + MissingSongDueMs},
                       {LaterSong, caseStart + LaterSongDueMs}};
    startService(config);
    const std::optional<Slot> pageSlot = m_slots->nextSlotOf(PageSong, caseStart);
    const std::optional<Slot> missingSlot = m_slots->nextSlotOf(MissingSong, caseStart);
    const std::optional<Slot> laterSlot = m_slots->nextSlotOf(LaterSong, caseStart);
    QVERIFY(pageSlot && missingSlot && laterSlot);
    QVERIFY(pageSlot->beginMs < missingSlot->beginMs && missingSlot->beginMs < laterSlot->beginMs);

    ScriptedAnswer missing;
    missing.status = 404;
    missing.body = "no such song";
    m_service->scriptSong(MissingSong, missing);
    // A portal's page where the song should be, announced as audio: only the body can tell.
    ScriptedAnswer page;
    page.status = 200;
    page.contentType = "audio/mpeg";
    page.body = "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body><form "
                "action=\"/login\"><input name=\"user\"><input type=\"submit\"></form></body>"
                "</html>\n";
    page.times = PageAnswers;
    m_service->scriptSong(PageSong, page);

    const QString home = m_harness.workFilePath(QStringLiteral("home-backoff"));
    QVERIFY(startAndPair(home, QStringLiteral("player-backoff.log")));
    TimedCapture capture(m_harness.monitor());
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));

    // From the pairing through the page song's slot and the missing song's first back-off,
    // watching the store: neither refused song may be there while it is refused.
    QStringList problems;
    std::optional<qint64> missingFirstAt;
    std::optional<qint64> laterCachedAt;
    std::optional<qint64> pageCachedAt;
    std::optional<qint64> pageStoredWhileRefusedAt;
    std::optional<qint64> missingStoredAt;
    bool playerEnded = false;
    auto watch = [&] {
        capture.recordUntil(nowMsExact() + 200.0);
        const bool pageInStore = QFileInfo::exists(songPath(home, PageSong));
        const bool missingInStore = QFileInfo::exists(songPath(home, MissingSong));
        const bool laterCached = isCached(home, LaterSong);
        const size_t pageRequests = songRequests(*m_service, PageSong).size();
        const std::vector<RecordedRequest> missingRequests = songRequests(*m_service, MissingSong);
        if (!missingFirstAt && !missingRequests.empty())
            missingFirstAt = e2e::msOf(missingRequests.front().receivedAt);
        if (pageInStore && pageRequests <= size_t(PageAnswers) && !pageStoredWhileRefusedAt)
            pageStoredWhileRefusedAt = nowMs();
        if (pageInStore && !pageCachedAt && isCached(home, PageSong))
            pageCachedAt = nowMs();
        if (missingInStore && !missingStoredAt)
            missingStoredAt = nowMs();
        if (laterCached && !laterCachedAt)
            laterCachedAt = nowMs();
        playerEnded = playerEnded || !m_player->running();
    };

    // The music can start once the page song is cached: until then the buffer ends at its slot.
    const qint64 pairedAt = nowMs();
    while (!playerEnded && !pageCachedAt && nowMs() < pageSlot->beginMs)
        watch();
    QVERIFY2(!playerEnded, "the player ended");
    QVERIFY2(pageCachedAt, "the page song was not cached before its slot");
    const qint64 musicDueAt = nowMs() + 2500; // the buffer counts the song from the next step on
    while (!playerEnded && nowMs() < musicDueAt)
        watch();
    const std::optional<double> playing =
        e2e::ensurePlaying(capture, *m_player, nowMsExact(), 1500ms, "back-off");
    QVERIFY2(playing, "the player did not play with the page song cached");

    auto endOfCase = [&] {
        return std::max(double(pageSlot->endMs) + 1000.0,
                        missingFirstAt ? double(*missingFirstAt + MissingWindowMs) + 1000.0
                                       : *playing + 60'000.0);
    };
    while (!playerEnded && nowMsExact() < endOfCase())
        watch();
    capture.stop();
    QVERIFY2(!playerEnded, "the player ended");
    if (pageStoredWhileRefusedAt)
        problems << QStringLiteral("the HTML page of %1 was in the store %2 s after the pairing "
                                   "(%3 bytes there at the end)")
                        .arg(text(PageSong))
                        .arg(double(*pageStoredWhileRefusedAt - pairedAt) / 1000.0, 0, 'f', 1)
                        .arg(QFileInfo(songPath(home, PageSong)).size());
    if (missingStoredAt)
        problems << QStringLiteral("%1, never served, was in the store").arg(text(MissingSong));

    // The missing song: asked for, set aside, asked again after the back-off.
    QVERIFY2(missingFirstAt, "the missing song was never asked for");
    std::vector<RecordedRequest> inWindow;
    for (const RecordedRequest &request : songRequests(*m_service, MissingSong)) {
        if (e2e::msOf(request.receivedAt) < *missingFirstAt + MissingWindowMs)
            inWindow.push_back(request);
    }
    const QString missingTimes = requestTimes(inWindow, *missingFirstAt);
    qInfo("%s asked for at %s", MissingSong.c_str(), qPrintable(missingTimes));
    if (inWindow.size() != size_t(MissingRequestsInWindow))
        problems << QStringLiteral("%1 asked for %2 times in %3 s (%4 expected): %5")
                        .arg(text(MissingSong))
                        .arg(inWindow.size())
                        .arg(MissingWindowMs / 1000)
                        .arg(MissingRequestsInWindow)
                        .arg(missingTimes);
    problems << backOffProblems(inWindow, "404 for ever");

    // Past it the download step went on: the song due after it arrived at once.
    if (!laterCachedAt || *laterCachedAt > *missingFirstAt + MoveOnMs)
        problems << QStringLiteral("%1, due after the missing song, was cached %2")
                        .arg(text(LaterSong))
                        .arg(laterCachedAt ? QStringLiteral("%1 ms after the missing song's "
                                                            "first request")
                                                 .arg(*laterCachedAt - *missingFirstAt)
                                           : QStringLiteral("never"));
    for (const auto &[songID, bytes] : m_songs) {
        if (songID != MissingSong && e2e::readAll(songPath(home, songID)) != bytes)
            problems << QStringLiteral("%1 is not in the store whole").arg(text(songID));
    }

    // The page song: refused once, set aside, then taken when served properly.
    const std::vector<RecordedRequest> pageRequests = songRequests(*m_service, PageSong);
    const QString pageTimes = requestTimes(
        pageRequests, pageRequests.empty() ? 0 : e2e::msOf(pageRequests[0].receivedAt));
    qInfo("%s asked for at %s", PageSong.c_str(), qPrintable(pageTimes));
    if (pageRequests.size() != size_t(PageAnswers) + 1)
        problems << QStringLiteral("%1 asked for %2 times (%3 expected: %4 HTML pages, then the "
                                   "song): %5")
                        .arg(text(PageSong))
                        .arg(pageRequests.size())
                        .arg(PageAnswers + 1)
                        .arg(PageAnswers)
                        .arg(pageTimes);
    problems << backOffProblems(pageRequests, "HTML page");
    if (!pageCachedAt)
        problems << QStringLiteral("%1 was not cached once served properly").arg(text(PageSong));

    // Music all along from its start, at the schedule's position, and the page song heard in its
    // slot.
    const std::optional<double> lasting = e2e::soundStaysFrom(capture, *playing, 1000);
    if (lasting != capture.firstSoundAfter(*playing)) {
        const std::optional<double> gap = capture.firstSilenceAfter(*playing, 1000);
        problems << QStringLiteral("the music broke off %1 s after it began: %2")
                        .arg((gap.value_or(0) - *playing) / 1000.0, 0, 'f', 1)
                        .arg(gap ? describeSound(capture, *gap) : QString());
    }
    const MarkReading reading = e2e::readMarks(capture, *m_slots, ShortSongDurationsMs, *playing, 0,
                                               PositionToleranceMs, "back-off");
    problems << reading.wrong;
    for (double minute = *playing; minute + 60'000.0 <= capture.wallMsAt(capture.samples().size());
         minute += 60'000.0) {
        const bool heard =
            std::any_of(reading.matched.begin(), reading.matched.end(), [&](const auto &mark) {
                return mark.wallMs >= minute && mark.wallMs < minute + 60'000.0;
            });
        if (!heard)
            problems << QStringLiteral("no mark at the schedule's position %1 to %2 s after the "
                                       "music began")
                            .arg((minute - *playing) / 1000.0, 0, 'f', 0)
                            .arg((minute - *playing) / 1000.0 + 60.0, 0, 'f', 0);
    }
    const int pageMarks =
        int(std::count_if(reading.matched.begin(), reading.matched.end(), [&](const auto &mark) {
            return songgen::songID(mark.song) == PageSong &&
                   mark.wallMs >= double(pageSlot->beginMs) &&
                   mark.wallMs < double(pageSlot->endMs);
        }));
    if (pageMarks < 2)
        problems << QStringLiteral("%1 marks of %2 heard in its slot at its position")
                        .arg(pageMarks)
                        .arg(text(PageSong));

    m_results.push_back(
        QStringLiteral("404 for ever: asked at %1; HTML page once, then the song: asked at %2, "
                       "cached %3 s after its first request, %4 marks in its slot; %5, due "
                       "after the missing song, cached %6 s after its first request; %7 marks "
                       "at the position over %8 min of music")
            .arg(missingTimes, pageTimes)
            .arg(pageCachedAt && !pageRequests.empty()
                     ? double(*pageCachedAt - e2e::msOf(pageRequests[0].receivedAt)) / 1000.0
                     : -1.0,
                 0, 'f', 1)
            .arg(pageMarks)
            .arg(text(LaterSong))
            .arg(laterCachedAt ? double(*laterCachedAt - *missingFirstAt) / 1000.0 : -1.0, 0, 'f',
                 1)
            .arg(reading.matching)
            .arg((capture.wallMsAt(capture.samples().size()) - *playing) / 60'000.0, 0, 'f', 1));
    qInfo("%s", qPrintable(m_results.back()));
    QStringList summary;
    for (const QString &problem : std::as_const(problems)) {
        qWarning("%s", qPrintable(problem));
        summary << problem.section(QLatin1Char('\n'), 0, 0);
    }
    QVERIFY2(problems.isEmpty(), qPrintable(summary.join(QLatin1Char('\n'))));
}

void BrokenSongE2eTest::brokenCachedSongIsRepaired_data() {
    // Where the file is cut, from the clock's position at the player's start; none: empty.
    QTest::addColumn<std::optional<qint64>>("cutFromPositionMs");
    QTest::newRow("zero bytes") << std::optional<qint64>();
    QTest::newRow("cut before the position") << std::optional<qint64>(-10'000);
    QTest::newRow("cut after the position") << std::optional<qint64>(12'000);
}

void BrokenSongE2eTest::brokenCachedSongIsRepaired() {
    QFETCH(std::optional<qint64>, cutFromPositionMs);
    if (m_repairHome.isEmpty() || !m_player || !m_player->running()) {
        localservice::ServiceConfig config;
        config.songs = localservice::generatedSongs(RepairSongDurationsMs);
        startService(config);
        const QString home = m_harness.workFilePath(QStringLiteral("home-repair"));
        QVERIFY(startAndPair(home, QStringLiteral("player-repair-pairing.log")));
        std::set<std::string> all;
        for (const auto &[songID, bytes] : m_songs)
            all.insert(songID);
        QVERIFY2(waitForSongs(home, all, 90s), "the songs did not all arrive in the cache");
        m_repairHome = home;
    }

    // A start while a slot has far to go: long enough for the repair and some listening, and,
    // for a file cut before the position, late enough in the song for a cut before it.
    const qint64 earliestPositionMs = cutFromPositionMs.value_or(0) < 0 ? 20'000 : 0;
    std::optional<Slot> chosen;
    qint64 startAt = 0;
    for (std::optional<Slot> slot = m_slots->slotAt(nowMs() + 3000); slot && !chosen;
         slot = m_slots->slotAt(slot->endMs)) {
        startAt = std::max({nowMs() + 3000, slot->beginMs + earliestPositionMs - slot->from,
                            slot->beginMs + 2000});
        if (slot->endMs - startAt >= qint64(RepairWithinMs) + 15'000)
            chosen = slot;
    }
    QVERIFY(chosen);
    QVERIFY(waitUntil([&] { return nowMs() >= startAt; }, 200s));

    m_player->kill();
    const QString file = songPath(m_repairHome, chosen->songID);
    const QByteArray whole = m_songs.at(chosen->songID);
    const qint64 durationMs = RepairSongDurationsMs.at(size_t(songIndex(chosen->songID)));
    const qint64 positionAtStartMs = chosen->from + nowMs() - chosen->beginMs;
    qint64 cutAtMs = 0;
    {
        QFile broken(file);
        QVERIFY(broken.open(QIODevice::ReadWrite));
        qint64 bytes = 0;
        if (cutFromPositionMs) {
            cutAtMs = positionAtStartMs + *cutFromPositionMs;
            bytes = qint64(whole.size()) * cutAtMs / durationMs;
        }
        QVERIFY(broken.resize(bytes));
    }
    QVERIFY(storePlayIntent(m_repairHome));

    TimedCapture capture(m_harness.monitor());
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    m_service->clearRequests();
    const double startedAt = nowMsExact();
    QVERIFY(m_player->start(m_repairHome, QStringLiteral("player-repair-%1.log")
                                              .arg(QTest::currentDataTag())
                                              .replace(QLatin1Char(' '), QLatin1Char('-'))));
    capture.recordUntil(startedAt + RepairWithinMs + 4000.0);
    capture.stop();

    // The slot at its position, from past the cut (what the broken file could not give), within
    // 30 s of the start; nothing at a wrong position.
    const MarkReading reading = e2e::readMarks(capture, *m_slots, RepairSongDurationsMs, startedAt,
                                               0, PositionToleranceMs, "repair");
    const auto repaired =
        std::find_if(reading.matched.begin(), reading.matched.end(),
                     [&](const auto &mark) { return mark.positionMs >= double(cutAtMs) + 1000.0; });
    QVERIFY2(reading.wrong.isEmpty(), qPrintable(reading.wrong.join(QLatin1Char('\n'))));
    const std::vector<RecordedRequest> downloads = songRequests(*m_service, chosen->songID);
    QVERIFY2(!downloads.empty(), "the broken song was not downloaded again");
    QVERIFY2(repaired != reading.matched.end() && repaired->wallMs - startedAt <= RepairWithinMs,
             qPrintable(QStringLiteral("no mark of %1 past %2 ms at the schedule's position "
                                       "within %3 s of the start; after the start: %4; marks: "
                                       "%5")
                            .arg(text(chosen->songID))
                            .arg(cutAtMs)
                            .arg(RepairWithinMs / 1000.0)
                            .arg(describeSound(capture, startedAt))
                            .arg(reading.lines.join(QLatin1Char('\n')))));
    QVERIFY2(e2e::soundStaysFrom(capture, repaired->wallMs, 1000) ==
                 capture.firstSoundAfter(repaired->wallMs),
             qPrintable(QStringLiteral("the repaired slot broke off: ") +
                        describeSound(capture, repaired->wallMs)));
    QVERIFY2(e2e::readAll(file) == whole, "the song in the store is not the whole song");

    m_results.push_back(
        QStringLiteral("%1 (%2 at %3 ms, cut at %4 ms): downloaded again %5 s "
                       "after the start; first mark past the cut at the position "
                       "%6 s after the start")
            .arg(QLatin1String(QTest::currentDataTag()), text(chosen->songID))
            .arg(positionAtStartMs)
            .arg(cutAtMs)
            .arg((double(e2e::msOf(downloads.front().receivedAt)) - startedAt) / 1000.0, 0, 'f', 1)
            .arg((repaired->wallMs - startedAt) / 1000.0, 0, 'f', 1));
    qInfo("%s", qPrintable(m_results.back()));
}

void BrokenSongE2eTest::smallVolumeHoldsWhatFits() {
    if (geteuid() != 0)
        QSKIP("mounting the small volume needs root");
    const QString cache = QDir::tempPath() + QStringLiteral("/melodeck-e2e-songs");
    localservice::ServiceConfig config;
    config.songs = localservice::generatedSongs(LargeSongDurationsMs, cache.toStdString());
    startService(config);
    // Paced, so that a transfer stopped after its headers stops before its body.
    ScriptedAnswer paced;
    paced.ownAnswer = true;
    paced.chunkSize = 64 * 1024;
    paced.chunkPause = 5ms;
    m_service->script(paths::GetSong, paced);

    const QString home = m_harness.workFilePath(QStringLiteral("home-small"));
    const QString documents = home + QStringLiteral("/Documents");
    QVERIFY(QDir().mkpath(documents));
    PrivateTmpfs volume;
    QString error;
    QVERIFY2(volume.mount(documents, &error), qPrintable(error));
    QVERIFY(startAndPair(home, QStringLiteral("player-small.log")));

    // Watching the store: when each song arrived whole, and that nothing else is ever there.
    std::map<std::string, std::vector<qint64>> arrivals; // by songID
    std::set<std::string> present;
    QStringList problems;
    auto look = [&] {
        const QDir store(e2e::storePath(home));
        for (const QString &name : store.entryList(QDir::Files | QDir::Hidden)) {
            const std::string songID = QFileInfo(name).completeBaseName().toStdString();
            if (!isCached(home, songID) && QFileInfo::exists(store.filePath(name)))
                problems << QStringLiteral("%1 in the store: %2 bytes")
                                .arg(name)
                                .arg(QFileInfo(store.filePath(name)).size());
        }
        for (const auto &[songID, bytes] : m_songs) {
            const bool cached = isCached(home, songID);
            if (cached && !present.count(songID))
                arrivals[songID].push_back(nowMs());
            if (cached)
                present.insert(songID);
            else
                present.erase(songID);
        }
    };
    const double pairedAt = nowMsExact();
    std::optional<double> threeAt;
    while (m_player->running() && problems.size() < 20 &&
           nowMsExact() < (threeAt ? *threeAt + 45'000.0 : pairedAt + 90'000.0)) {
        QTest::qWait(100);
        look();
        if (!threeAt && present.size() >= 3)
            threeAt = nowMsExact();
    }
    QVERIFY2(m_player->running(), "the player ended");
    problems.removeDuplicates();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    QVERIFY2(threeAt,
             qPrintable(QStringLiteral("%1 songs cached on the small volume").arg(present.size())));

    // Music from what fits: the tone of the slot's song at about its position (these songs
    // glide too slowly for the marks to tell the second; 2 Hz is about 4 s).
    TimedCapture capture(m_harness.monitor());
    QVERIFY2(capture.start(&error), qPrintable(error));
    const std::optional<double> playing =
        e2e::ensurePlaying(capture, *m_player, nowMsExact(), 1500ms, "small volume");
    QVERIFY2(playing, "no music from the songs that fit");
    capture.recordUntil(*playing + 8000.0);
    capture.stop();
    QStringList tones;
    for (int second = 2; second <= 6; ++second) {
        // The middle of a song second near this moment, away from the marks.
        const double around = *playing + second * 1000.0;
        const std::optional<Slot> slot = m_slots->slotAt(qint64(around));
        QVERIFY(slot);
        const double position = double(slot->from) + around - double(slot->beginMs);
        const double middle = std::floor(position / 1000.0) * 1000.0 + 500.0;
        const double wallMs = around + middle - position;
        const int k = songIndex(slot->songID);
        const HeardTone tone = toneAt(capture, wallMs);
        const double expected =
            songgen::toneFrequencyHz(k, middle, LargeSongDurationsMs.at(size_t(k)));
        tones << QStringLiteral("%1 at %2 ms: heard %3 Hz (song %4), expected %5 Hz")
                     .arg(text(slot->songID))
                     .arg(middle, 0, 'f', 0)
                     .arg(tone.frequencyHz, 0, 'f', 2)
                     .arg(tone.song)
                     .arg(expected, 0, 'f', 2);
        QVERIFY2(tone.song == k && std::abs(tone.frequencyHz - expected) <= 2.0,
                 qPrintable(tones.join(QLatin1Char('\n'))));
    }

    // Whatever went out whole is in the store; whatever did not was stopped before its body.
    QStringList sent;
    for (const RecordedRequest &request : e2e::requestsOf(*m_service, paths::GetSong)) {
        if (!request.body)
            continue;
        const qint64 at = e2e::msOf(request.receivedAt);
        sent << QStringLiteral("%1: %2 of %3 bytes")
                    .arg(text(request.songID))
                    .arg(request.body->sent)
                    .arg(request.body->size);
        const std::vector<qint64> &came = arrivals[request.songID];
        if (request.body->complete() &&
            std::none_of(came.begin(), came.end(), [at](qint64 arrival) { return arrival >= at; }))
            problems << QStringLiteral("%1 was sent whole but never arrived in the store")
                            .arg(text(request.songID));
        if (!request.body->complete() && request.body->sent > AbortedBodyLimit)
            problems << QStringLiteral("%1: %2 bytes went out before the transfer stopped")
                            .arg(text(request.songID))
                            .arg(request.body->sent);
    }
    qInfo("song bodies: %s", qPrintable(sent.join(QStringLiteral("; "))));
    const QDir partial(documents + QStringLiteral("/.MusicStore.partial"));
    const QStringList leftOver =
        partial.exists() ? partial.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                         : QStringList();
    if (!leftOver.isEmpty())
        problems
            << QStringLiteral("partial files left: %1").arg(leftOver.join(QStringLiteral(", ")));
    for (const std::string &songID : present) {
        if (e2e::readAll(songPath(home, songID)) != m_songs.at(songID))
            problems << QStringLiteral("%1 in the store differs from the song").arg(text(songID));
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    QVERIFY2(m_player->running(), "the player ended");

    m_results.push_back(QStringLiteral("20 MB volume: %1 songs of about 5 MB cached, the third "
                                       "%2 s after pairing; bodies: %3; no partial file")
                            .arg(present.size())
                            .arg((*threeAt - pairedAt) / 1000.0, 0, 'f', 1)
                            .arg(sent.join(QStringLiteral("; "))));
    qInfo("%s", qPrintable(m_results.back()));
    m_player->kill();
}

QTEST_GUILESS_MAIN(BrokenSongE2eTest)

#include "brokensonge2etest.moc"
