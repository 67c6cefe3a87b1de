// Answers that try to do harm, against the real melodeck binary on a virtual X display and the
// local service in this process; every check is made from outside the player (the service's
// records, the player's files and its process).
//
//   - a schedule item whose id holds a line break and a header of its own: no request carries
//     that header, the player runs on and, started again, fetches the following days;
//   - a song that announces 10 GB: the transfer stops within a second, nothing is written;
//   - a schedule request redirected to a second loopback origin: that origin receives nothing;
//   - a schedule of 300 MB: the player's peak resident memory stays under 250 MB and the answer
//     counts as a failed fetch;
//   - a schedule of 15 MB of valid JSON: read without holding up the player's tick.
//
// Run inside scripts/lib/test-env.sh (session bus with an unlocked keyring, PulseAudio with the
// null sink as its default).

#include "e2eplayer.h"

#include "catalog.h"
#include "localservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using e2e::nowMs;
using e2e::text;
using e2e::waitUntil;
using localservice::LocalService;
using localservice::RecordedRequest;
using localservice::ScriptedAnswer;
namespace paths = localservice::paths;

namespace {

constexpr auto Code = "271828182845";
const std::string InjectedID = "x\r\nX-Injected: 1";

constexpr uint64_t HugeSongBytes = uint64_t(10) << 30;
constexpr uint64_t HugeScheduleBytes = uint64_t(300) << 20;
constexpr qint64 PeakMemoryLimitKiB = 250 * 1024;
// What may have gone out of a body that the player stopped: the socket buffers of both sides.
constexpr uint64_t StoppedBodyLimit = uint64_t(64) << 20;
constexpr qint64 StoppedWithinMs = 1000;
// The player reports ticks 100 ms late or more. On two cores shared with other builds, the GUI
// thread waits that long now and then for a core while the worker reads (up to 650 ms seen);
// reading on the GUI thread itself held a tick up for over 3 s in the debug build.
const QRegularExpression LateTick(QStringLiteral("a tick came (\\d+) ms late"));
constexpr int LateTickLimitMs = 1000;

// VmHWM of a process: its peak resident memory so far, in KiB; none when unreadable.
std::optional<qint64> peakResidentKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return std::nullopt;
}

// Requests of the schedule path, with the day each asked for.
std::vector<RecordedRequest> scheduleRequests(const LocalService &service) {
    return e2e::requestsOf(service, paths::Playlist);
}

qint64 dayAskedFor(const RecordedRequest &request) {
    return QString::fromStdString(e2e::headerOf(request, "days-from-era")).toLongLong();
}

// Lines of the log that report a tick at least LateTickLimitMs late.
QStringList lateTicks(const QString &log) {
    QStringList found;
    auto matches = LateTick.globalMatch(log);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (match.captured(1).toInt() >= LateTickLimitMs)
            found << match.captured(0);
    }
    return found;
}

// A schedule of about `bytes` of JSON that is costly to read (many small values) and that
// the player then refuses at its first item.
std::string costlySchedule(size_t bytes) {
    const std::string unit = "[[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[]],";
    std::string body = "[";
    body.reserve(bytes + unit.size());
    while (body.size() < bytes)
        body += unit;
    body += "[]]";
    return body;
}

} // namespace

class HostileAnswersE2eTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void injectedHeaderAndHugeSong();
    void redirectedScheduleStaysHome();
    void hugeScheduleIsAFailedFetch();
    void largeScheduleKeepsTheTick();

private:
    /// Starts the player again in the same (paired) HOME; the first schedule fetch follows.
    bool restart(const QString &logName);

    e2e::Harness m_harness{QStringLiteral(MELODECK_PLAYER_PATH)};
    std::unique_ptr<LocalService> m_service;
    std::unique_ptr<e2e::PlayerProcess> m_player;
    QString m_home;
    bool m_paired = false;
};

void HostileAnswersE2eTest::initTestCase() {
    QString error;
    QVERIFY2(m_harness.start({.sound = e2e::Harness::Sound::NotRecorded}, &error),
             qPrintable(error));

    localservice::ServiceConfig config;
    config.activationCodes = {Code};
    config.daysAhead = 3;
    m_service = std::make_unique<LocalService>(config);
    m_service->start();
    m_player = m_harness.makePlayer(m_service->baseUrl());
    m_home = m_harness.workPath() + QStringLiteral("/home");
}

void HostileAnswersE2eTest::cleanup() {
    e2e::logPlayerOnFailure(m_player.get());
}

void HostileAnswersE2eTest::cleanupTestCase() {
    if (m_player)
        m_player->kill();
    m_harness.stop();
    if (m_service)
        m_service->stop();
}

bool HostileAnswersE2eTest::restart(const QString &logName) {
    if (!m_paired) {
        qWarning("the player was never paired");
        return false;
    }
    return m_player->start(m_home, logName);
}

void HostileAnswersE2eTest::injectedHeaderAndHugeSong() {
    // Today's schedule as the service plans it, its first slot named with a line break and a
    // header line; the first song request that reaches the service announces 10 GB.
    const qint64 today = e2e::dayOf(nowMs());
    std::vector<localservice::ScheduleItem> items = m_service->schedule()->day(today);
    QVERIFY(!items.empty());
    // Every slot still ahead of the song playing now carries the line (numbered, so that the
    // ids stay distinct): the player asks for that song with one of them first.
    const qint64 dayStartMs = e2e::eraMs() + today * localservice::DayMs;
    std::string injectedSong;
    int injectedSlots = 0;
    for (localservice::ScheduleItem &item : items) {
        if (dayStartMs + item.dayMS + (item.to - item.from) <= nowMs() + 5000)
            continue;
        if (injectedSong.empty())
            injectedSong = item.songID;
        if (item.songID == injectedSong)
            item.id = InjectedID + std::to_string(++injectedSlots);
    }
    QVERIFY(injectedSlots > 0);
    ScriptedAnswer injected;
    injected.contentType = "application/json";
    injected.body = localservice::toJson(items);
    injected.times = 1;
    m_service->script(paths::Playlist, injected);
    ScriptedAnswer hugeSong;
    hugeSong.contentType = "audio/mpeg";
    hugeSong.body = "\xff\xfb\x90\x64";
    hugeSong.repeatedBodyBytes = HugeSongBytes;
    hugeSong.times = 1;
    m_service->script(paths::GetSong, hugeSong);

    QVERIFY(m_player->start(m_home, QStringLiteral("player-1.log")));
    QVERIFY2(m_player->pairThroughActivationScreen(*m_service, Code, 90s),
             "the activation screen did not take the code");
    m_paired = true;

    // The day with the line in an id is refused as it is read; the player runs on. A failed
    // fetch is tried again only after 15 minutes, so a new start shows it going on: the service
    // answers as planned from now on, and the player fetches today and the following days.
    QVERIFY2(waitUntil([&] { return !scheduleRequests(*m_service).empty(); }, 30s),
             "no schedule request");
    QTest::qWait(2000); // time for the answer to be read, and for whatever would follow
    QVERIFY2(m_player->running(), "the player ended on the injected line");
    QVERIFY(restart(QStringLiteral("player-1-again.log")));
    QVERIFY2(waitUntil([&] { return scheduleRequests(*m_service).size() >= 3; }, 60s),
             "fewer than three schedule requests");
    // No request carried the injected line as a header.
    for (const RecordedRequest &request : m_service->requests()) {
        QVERIFY2(!request.header("X-Injected"), qPrintable(e2e::describe(request)));
        QVERIFY(e2e::headerOf(request, "playlist-id").find('\n') == std::string::npos);
    }
    const std::vector<RecordedRequest> schedules = scheduleRequests(*m_service);
    QCOMPARE(dayAskedFor(schedules.front()), today);
    QVERIFY(dayAskedFor(schedules.back()) > today);

    // The huge song: stopped at its headers.
    QVERIFY2(waitUntil(
                 [&] {
                     for (const RecordedRequest &request :
                          e2e::requestsOf(*m_service, paths::GetSong))
                         if (request.body && request.body->size == HugeSongBytes)
                             return request.body->brokenOffAt.has_value();
                     return false;
                 },
                 30s),
             "the 10 GB song was not requested, or its transfer went on");
    QTest::qWait(2000); // time for anything that the player would still write
    for (const RecordedRequest &request : e2e::requestsOf(*m_service, paths::GetSong)) {
        QVERIFY2(!e2e::headerOf(request, "playlist-id").empty(),
                 qPrintable(e2e::describe(request)));
        if (!request.body || request.body->size != HugeSongBytes)
            continue;
        const qint64 stoppedAfterMs =
            e2e::msOf(*request.body->brokenOffAt) - e2e::msOf(request.receivedAt);
        QVERIFY2(stoppedAfterMs <= StoppedWithinMs, qPrintable(QString::number(stoppedAfterMs)));
        QVERIFY2(request.body->sent <= StoppedBodyLimit,
                 qPrintable(QString::number(request.body->sent)));
        // Nothing of it in the store or beside it.
        const QString song = text(request.songID);
        QVERIFY(!song.isEmpty());
        QVERIFY(!QFileInfo::exists(e2e::storePath(m_home) + QLatin1Char('/') + song +
                                   QStringLiteral(".mp3")));
        const QDir store(e2e::storePath(m_home));
        QDir beside(store.absolutePath());
        beside.cdUp();
        for (const QFileInfo &entry :
             beside.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (entry.fileName() == store.dirName())
                continue;
            for (const QFileInfo &file :
                 QDir(entry.filePath()).entryInfoList(QDir::Files | QDir::Hidden))
                QVERIFY2(file.size() < qint64(StoppedBodyLimit), qPrintable(file.filePath()));
        }
    }

    QVERIFY(m_player->running());
}

void HostileAnswersE2eTest::redirectedScheduleStaysHome() {
    LocalService elsewhere;
    elsewhere.start();
    QVERIFY(restart(QStringLiteral("player-2.log")));
    m_service->clearRequests();
    ScriptedAnswer redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", elsewhere.baseUrl() + paths::Playlist}};
    m_service->script(paths::Playlist, redirect);

    QVERIFY2(waitUntil([&] { return !scheduleRequests(*m_service).empty(); }, 30s),
             "no schedule request");
    QTest::qWait(2000); // time for a redirect to be followed
    m_service->clearScripts();
    for (const RecordedRequest &request : elsewhere.requests()) {
        QVERIFY2(!request.header("device-token"), qPrintable(e2e::describe(request)));
        QVERIFY2(!request.header("code"), qPrintable(e2e::describe(request)));
    }
    QVERIFY2(elsewhere.requests().empty(), "the second origin received a request");
    QVERIFY(m_player->running());
}

void HostileAnswersE2eTest::hugeScheduleIsAFailedFetch() {
    ScriptedAnswer huge;
    huge.contentType = "application/json";
    huge.body = "[1,";
    huge.repeatedBodyBytes = HugeScheduleBytes;
    huge.times = 1;
    m_service->clearRequests();
    m_service->script(paths::Playlist, huge);
    QVERIFY(restart(QStringLiteral("player-3.log")));
    const qint64 pid = m_player->pid();

    QVERIFY2(waitUntil(
                 [&] {
                     const std::vector<RecordedRequest> requests = scheduleRequests(*m_service);
                     return !requests.empty() && requests.front().body &&
                            requests.front().body->brokenOffAt;
                 },
                 30s),
             "the 300 MB schedule was not requested, or its transfer went on");
    const RecordedRequest first = scheduleRequests(*m_service).front();
    QVERIFY2(first.body->sent < HugeScheduleBytes / 4,
             qPrintable(QString::number(first.body->sent)));
    // A failed fetch waits long before the next; a successful one would go on to the next day
    // within 5 s.
    QTest::qWait(8000);
    QCOMPARE(scheduleRequests(*m_service).size(), size_t(1));

    const std::optional<qint64> peak = peakResidentKiB(pid);
    QVERIFY(peak);
    QVERIFY2(*peak < PeakMemoryLimitKiB, qPrintable(QStringLiteral("%1 KiB").arg(*peak)));
    QVERIFY(m_player->running());
}

void HostileAnswersE2eTest::largeScheduleKeepsTheTick() {
    ScriptedAnswer large;
    large.contentType = "application/json";
    large.body = costlySchedule(15 << 20);
    large.chunkSize = 256 * 1024; // through the service's own writer, which notes what went out
    large.times = 1;
    // The answer waits a while, so that ticks late while the player starts up do not count.
    large.delayBeforeHeaders = 8s;
    m_service->clearRequests();
    m_service->script(paths::Playlist, large);
    QVERIFY(restart(QStringLiteral("player-4.log")));
    QVERIFY2(waitUntil([&] { return !scheduleRequests(*m_service).empty(); }, 30s),
             "no schedule request");
    QTest::qWait(5000);
    const qsizetype settledAt = m_player->log().size();

    QVERIFY2(waitUntil(
                 [&] {
                     const std::vector<RecordedRequest> requests = scheduleRequests(*m_service);
                     return !requests.empty() && requests.front().body &&
                            requests.front().body->complete();
                 },
                 30s),
             "the 15 MB schedule was not sent whole");
    // Reading it takes the best part of a second on this machine; then some time to spare.
    QTest::qWait(5000);
    const QStringList late = lateTicks(m_player->log().mid(settledAt));
    QVERIFY2(late.isEmpty(), qPrintable(late.join(QLatin1Char('\n'))));
    QVERIFY(m_player->running());
}

QTEST_GUILESS_MAIN(HostileAnswersE2eTest)
#include "hostileanswerse2etest.moc"
