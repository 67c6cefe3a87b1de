// The player recovering by itself, judged by ear: the real melodeck binary on a virtual X
// display against the local service in this process, its sound recorded from PulseAudio null
// sinks. Each case brings about one fault and measures, from the recording and the service's
// requests only, how long the player took to sound right again:
//
//   - unreadable preferences: the activation screen, pairing, music;
//   - SIGKILL while playing, then a start without any input: the slot of the moment again;
//   - stop pressed, SIGKILL, start: silence;
//   - songs gone from the cache and not downloadable until the buffer runs short: silence, then
//     music again without input once the songs are back;
//   - the default output changed and the old one removed: the sound on the new one;
//   - the wall clock stepped an hour forward and back (the player under libfaketime): the slot of
//     the new time at once, with fetches and downloads at their usual spacing.
//
// Run inside scripts/lib/test-env.sh (session bus with an unlocked keyring, PulseAudio with the
// null sink melodeck_null as its default). The first case pairs the player; the later ones use
// its HOME, each starting from the state the one before left.

#include "e2eplayer.h"

#include "catalog.h"
#include "localservice.h"
#include "songgenerator.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using e2e::describeSound;
using e2e::HeardMark;
using e2e::MarkReading;
using e2e::nowMs;
using e2e::nowMsExact;
using e2e::Slot;
using e2e::soundStaysFrom;
using e2e::text;
using e2e::TimedCapture;
using e2e::waitUntil;
using localservice::LocalService;
using localservice::RecordedRequest;
namespace paths = localservice::paths;

namespace {

// Activation codes the service hands out; the second pairs a fresh HOME when the first case
// could not leave a paired one.
constexpr auto FirstCode = "577215664901";
constexpr auto SpareCode = "662607015000";

// Short songs make short slots (5 to 13 s), so that a slot boundary is never far and every song
// is due again within a minute: one missing song empties the buffer.
const std::vector<int> SongDurationsMs{10'000, 11'000, 12'000, 13'000};

// How far the sound may be from the schedule's position after a restart (what the operator is
// promised), and elsewhere. The audio engine places it to the sample (within a millisecond in
// the recordings here); the rest is room for an output that stalls on a loaded machine.
constexpr double RestartToleranceMs = 100.0;
constexpr double PositionToleranceMs = 250.0;

// The buffer that playback needs, and the recovery times promised.
constexpr qint64 BufferThresholdMs = 360'000;
constexpr double RestartRecoveryMs = 10'000.0;
constexpr double BufferRecoveryMs = 60'000.0;
constexpr double OutputRecoveryMs = 5'000.0;
constexpr double ClockStepRecoveryMs = 3'000.0;
constexpr qint64 ClockStepMs = 3'600'000;

// The download scheduler's spacing while the buffer holds less than an hour: at least 5 s from
// one download to the next, and well under the 10 s of the next buffer class. Requests may reach
// the service up to half a second late against each other on a busy machine.
constexpr qint64 DownloadIntervalMs = 5'000;
constexpr qint64 NextIntervalMs = 10'000;
constexpr qint64 SpacingEarlyMs = 500;
// After a schedule fetch that brought a day the next one waits 5 s; after one that did not,
// 15 min or more.
constexpr qint64 FetchIntervalMs = 5'000;
constexpr qint64 FetchRetryAfterFailureMs = 900'000;
// The service plans today and this many days after it.
constexpr int DaysAhead = 1;

constexpr auto FakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

std::optional<QString> pactl(const QStringList &arguments) {
    return testsupport::runPulseTool(QStringLiteral("pactl"), arguments);
}

// Null sinks this test loads; the server's default goes back to melodeck_null and only these
// modules are unloaded, by their index, when the object goes.
class OwnSinks {
public:
    ~OwnSinks() {
        pactl({QStringLiteral("set-default-sink"), QStringLiteral("melodeck_null")});
        for (const QString &module : m_modules)
            pactl({QStringLiteral("unload-module"), module});
    }

    /// Loads a null sink; its module index, or none.
    std::optional<QString> load(const QString &name) {
        const std::optional<QString> module =
            pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                   QStringLiteral("sink_name=") + name});
        if (module && !module->isEmpty())
            m_modules << *module;
        return module;
    }
    bool unload(const QString &module) {
        m_modules.removeAll(module);
        return pactl({QStringLiteral("unload-module"), module}).has_value();
    }

private:
    QStringList m_modules;
};

} // namespace

class RecoveryE2eTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void unreadablePreferencesStartAsNew();
    void killedWhilePlayingPlaysOnRestart();
    void killedAfterStopStaysSilent();
    void musicReturnsWhenTheBufferRefills();
    void followsTheDefaultOutput();
    void followsStepsOfTheWallClock();

private:
    bool allSongsCached(const QString &home) const;
    /// A paired HOME with every song cached: the first case's, or a fresh one paired now.
    bool ensurePairedHome();
    bool pairAndCache(const QString &home, const char *code);
    /// The songs whose whole file is in the store now.
    std::set<std::string> cachedSongs(const QString &home) const;
    /// Continuous cached music from the moment, as the schedule and the given songs make it.
    qint64 bufferAt(qint64 wallMs, const std::set<std::string> &cached);

    /// Records until sound is heard after `sinceMs`; when none comes within `autoWait`, presses
    /// play (twice at most, 3 s apart). The wall clock of the first sound, or none.
    std::optional<double> ensurePlaying(TimedCapture &capture, double sinceMs,
                                        std::chrono::milliseconds autoWait, const char *what);
    /// Reads the marks of the capture after `fromWallMs` against the schedule.
    MarkReading readMarks(const TimedCapture &capture, double fromWallMs, qint64 offsetMs,
                          double toleranceMs, const char *what);
    /// Writes the offset that the player's libfaketime reads at every clock reading.
    bool setClockOffset(qint64 offsetMs);
    QProcessEnvironment fakeTimeEnvironment() const;
    void noteRecovery(const QString &fault, const QString &measured);

    std::unique_ptr<LocalService> m_service;
    std::unique_ptr<e2e::SlotFinder> m_slots;
    std::map<std::string, QByteArray> m_songs; // by songID
    e2e::Harness m_harness{QStringLiteral(MELODECK_PLAYER_PATH)};
    std::unique_ptr<e2e::PlayerProcess> m_player;
    QString m_offsetFile;

    QString m_home;
    bool m_paired = false;
    std::vector<std::pair<QString, QString>> m_recoveries;
};

void RecoveryE2eTest::initTestCase() {
    QString error;
    QVERIFY2(m_harness.start({.sound = e2e::Harness::Sound::Recorded}, &error), qPrintable(error));
    m_offsetFile = m_harness.workFilePath(QStringLiteral("faketime-offset"));

    localservice::ServiceConfig config;
    config.activationCodes = {FirstCode, SpareCode};
    config.songs = localservice::generatedSongs(SongDurationsMs);
    config.daysAhead = DaysAhead;
    for (const localservice::Song &song : config.songs)
        m_songs[song.id] = QByteArray::fromStdString(*song.mp3);
    m_service = std::make_unique<LocalService>(config);
    m_service->start();
    m_slots = std::make_unique<e2e::SlotFinder>(*m_service);
    m_player = m_harness.makePlayer(m_service->baseUrl());
}

void RecoveryE2eTest::cleanup() {
    e2e::logPlayerOnFailure(m_player.get());
    // What a failed case may leave: a failing service, a stepped clock.
    m_service->clearScripts();
    setClockOffset(0);
}

void RecoveryE2eTest::cleanupTestCase() {
    if (m_player)
        m_player->kill();
    m_harness.stop();
    if (m_service)
        m_service->stop();
    for (const auto &[fault, measured] : m_recoveries)
        qInfo("recovery | %s | %s", qPrintable(fault), qPrintable(measured));
}

void RecoveryE2eTest::noteRecovery(const QString &fault, const QString &measured) {
    qInfo("recovery | %s | %s", qPrintable(fault), qPrintable(measured));
    m_recoveries.emplace_back(fault, measured);
}

bool RecoveryE2eTest::allSongsCached(const QString &home) const {
    return cachedSongs(home).size() == m_songs.size();
}

std::set<std::string> RecoveryE2eTest::cachedSongs(const QString &home) const {
    std::set<std::string> cached;
    const QString store = e2e::storePath(home);
    for (const auto &[songID, bytes] : m_songs) {
        if (QFileInfo(store + QLatin1Char('/') + text(songID) + QStringLiteral(".mp3")).size() ==
            bytes.size())
            cached.insert(songID);
    }
    return cached;
}

qint64 RecoveryE2eTest::bufferAt(qint64 wallMs, const std::set<std::string> &cached) {
    std::optional<Slot> slot = m_slots->slotAt(wallMs);
    qint64 end = wallMs;
    while (slot && cached.count(slot->songID) > 0 && end - wallMs < BufferThresholdMs) {
        end = slot->endMs;
        slot = m_slots->slotAt(slot->endMs);
    }
    return end - wallMs;
}

bool RecoveryE2eTest::pairAndCache(const QString &home, const char *code) {
    if (!m_player->pairThroughActivationScreen(*m_service, code, 90s)) {
        qWarning("the activation screen did not take the code %s", code);
        return false;
    }
    if (!waitUntil([&] { return allSongsCached(home); },
                   std::chrono::milliseconds(30'000 + qint64(m_songs.size()) * NextIntervalMs))) {
        qWarning("the songs did not all arrive in the cache");
        return false;
    }
    // The buffer is recomputed once a second; the last song counts from the next step on.
    QTest::qWait(2500);
    return true;
}

bool RecoveryE2eTest::ensurePairedHome() {
    if (!m_paired) {
        qInfo("the first case left no paired player; pairing a fresh one");
        m_home = m_harness.workFilePath(QStringLiteral("home-spare"));
        if (!m_player->start(m_home, QStringLiteral("player-spare.log")))
            return false;
        m_paired = pairAndCache(m_home, SpareCode);
        return m_paired;
    }
    if (allSongsCached(m_home))
        return true;
    // A case before failed with songs out of the cache: they come back first.
    qInfo("songs are missing from the cache; waiting for them");
    if (!m_player->running() && !m_player->start(m_home, QStringLiteral("player-refill.log")))
        return false;
    if (!waitUntil([&] { return allSongsCached(m_home); },
                   std::chrono::milliseconds(qint64(m_songs.size()) * NextIntervalMs)))
        return false;
    QTest::qWait(2500);
    return true;
}

std::optional<double> RecoveryE2eTest::ensurePlaying(TimedCapture &capture, double sinceMs,
                                                     std::chrono::milliseconds autoWait,
                                                     const char *what) {
    return e2e::ensurePlaying(capture, *m_player, sinceMs, autoWait, what);
}

MarkReading RecoveryE2eTest::readMarks(const TimedCapture &capture, double fromWallMs,
                                       qint64 offsetMs, double toleranceMs, const char *what) {
    return e2e::readMarks(capture, *m_slots, SongDurationsMs, fromWallMs, offsetMs, toleranceMs,
                          what);
}

bool RecoveryE2eTest::setClockOffset(qint64 offsetMs) {
    // Replaced whole: libfaketime reads the file at every clock reading of the player.
    QSaveFile file(m_offsetFile);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QStringLiteral("%1%2\n")
                   .arg(offsetMs < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                   .arg(std::abs(offsetMs) / 1000)
                   .toLatin1());
    return file.commit();
}

QProcessEnvironment RecoveryE2eTest::fakeTimeEnvironment() const {
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LD_PRELOAD"), QLatin1String(FakeTimeLibrary));
    environment.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), m_offsetFile);
    // Every reading sees the file as it is now, so a rewrite is a step at that moment.
    environment.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
    // Only the wall clock steps; the monotonic clock goes on as it does.
    environment.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
    // Timed waits of the player's threads (its audio pipeline) stay as they are: with the fix
    // that libfaketime turns on by itself for this glibc they may end too early or too late.
    environment.insert(QStringLiteral("FAKETIME_FORCE_MONOTONIC_FIX"), QStringLiteral("0"));
    // File times stay real: the music store compares directory times.
    environment.insert(QStringLiteral("NO_FAKE_STAT"), QStringLiteral("1"));
    return environment;
}

void RecoveryE2eTest::unreadablePreferencesStartAsNew() {
    m_home = m_harness.workFilePath(QStringLiteral("home"));
    const QString settings = e2e::settingsPath(m_home);
    QVERIFY(QDir().mkpath(QFileInfo(settings).path()));
    // Bytes of every value, NULs and invalid UTF-8 among them, as a damaged disk leaves them.
    QByteArray junk(4096, '\0');
    std::mt19937 random(1971);
    for (char &byte : junk)
        byte = char(random() & 0xff);
    {
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(junk), qint64(junk.size()));
    }

    const double startedAt = nowMsExact();
    QVERIFY(m_player->start(m_home, QStringLiteral("player-junk.log")));
    // The activation screen shows: it takes the code. Then the songs arrive.
    QVERIFY2(m_player->pairThroughActivationScreen(*m_service, FirstCode, 90s),
             "the activation screen did not take the code");
    const double pairedAt = nowMsExact();

    // The junk was kept beside, under a name with a time stamp, and a readable file replaced it.
    QStringList keptAs;
    QDirIterator files(m_home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (path != settings && e2e::readAll(path) == junk)
            keptAs << path;
    }
    QVERIFY2(keptAs.size() == 1,
             qPrintable(QStringLiteral("the unreadable file was kept %1 times: %2")
                            .arg(keptAs.size())
                            .arg(keptAs.join(QStringLiteral(", ")))));
    const QString keptName = QFileInfo(keptAs.first()).fileName();
    QVERIFY2(keptName.contains(QRegularExpression(QStringLiteral("\\d{6,}"))),
             qPrintable(keptName));
    QVERIFY2(e2e::readAll(settings) != junk, "the unreadable file is still in use");

    QVERIFY2(waitUntil([&] { return allSongsCached(m_home); },
                       std::chrono::milliseconds(30'000 + qint64(m_songs.size()) * NextIntervalMs)),
             "the songs did not all arrive in the cache");
    m_paired = true;
    const QSettings readBack(settings, QSettings::IniFormat);
    QCOMPARE(readBack.status(), QSettings::NoError);
    QVERIFY2(!e2e::storedValue(m_home, "device").isEmpty(), "the new pairing was not stored");

    // Play: the tone of the slot at its position.
    QTest::qWait(2500); // the buffer counts the last song from the next step on
    TimedCapture capture(m_harness.monitor());
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    capture.recordUntil(nowMsExact() + 300.0);
    const double pressedAt = nowMsExact();
    const std::optional<double> sound =
        ensurePlaying(capture, pressedAt, 0ms, "unreadable preferences");
    QVERIFY2(sound, "nothing was heard after play was pressed");
    capture.recordUntil(*sound + 4500.0);
    capture.stop();
    const MarkReading reading =
        readMarks(capture, *sound, 0, PositionToleranceMs, "unreadable preferences");
    QVERIFY2(reading.wrong.isEmpty(), qPrintable(reading.wrong.join(QLatin1Char('\n'))));
    QVERIFY2(reading.matching >= 2, qPrintable(QStringLiteral("%1 right marks; %2")
                                                   .arg(reading.matching)
                                                   .arg(describeSound(capture, *sound))));
    noteRecovery(QStringLiteral("unreadable preferences file"),
                 QStringLiteral("activation screen took the code %1 s after the start; "
                                "music %2 s after the start (pairing and %3 downloads "
                                "included)")
                     .arg((pairedAt - startedAt) / 1000.0, 0, 'f', 1)
                     .arg((*sound - startedAt) / 1000.0, 0, 'f', 1)
                     .arg(m_songs.size()));
}

void RecoveryE2eTest::killedWhilePlayingPlaysOnRestart() {
    QVERIFY(ensurePairedHome());
    TimedCapture capture(m_harness.monitor());
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    // Playing: from the case before, else pressed now.
    const std::optional<double> playing =
        ensurePlaying(capture, nowMsExact(), 1500ms, "before the kill");
    QVERIFY2(playing, "the player did not play before the kill");
    capture.recordUntil(nowMsExact() + 1500.0);

    m_player->kill();
    const double restartAt = nowMsExact();
    QVERIFY(m_player->start(m_home, QStringLiteral("player-after-kill.log")));
    capture.recordUntil(restartAt + RestartRecoveryMs);
    const std::optional<double> sound = capture.firstSoundAfter(restartAt);
    // On through the slot change after the restarted session, a few seconds into the next slot:
    // the first change after the start must land at the schedule's position too.
    std::optional<Slot> next;
    if (sound) {
        const std::optional<Slot> resumed = m_slots->slotAt(qint64(*sound) + 500);
        next = resumed ? m_slots->slotAt(resumed->endMs) : std::nullopt;
        capture.recordUntil(std::max(*sound + 4500.0, next ? double(next->beginMs) + 3500.0 : 0.0));
    }
    capture.stop();
    QVERIFY2(
        sound,
        qPrintable(
            QStringLiteral("silence for %1 s after the restart").arg(RestartRecoveryMs / 1000.0)));
    const double recoveryMs = *sound - restartAt;
    QVERIFY2(recoveryMs <= RestartRecoveryMs,
             qPrintable(QStringLiteral("first sound %1 ms after the restart").arg(recoveryMs)));
    QVERIFY(next);
    // The resumed slot within the restart's tolerance, the next one within the usual one.
    const MarkReading reading = readMarks(capture, *sound, 0, RestartToleranceMs, "after the kill");
    QStringList wrong;
    for (size_t i = 0; i < reading.wrongAtMs.size(); ++i) {
        if (reading.wrongAtMs[i] < double(next->beginMs))
            wrong << reading.wrong.at(qsizetype(i));
    }
    const MarkReading nextSlot = readMarks(capture, double(next->beginMs), 0, PositionToleranceMs,
                                           "the slot after the restarted one");
    wrong << nextSlot.wrong;
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    QVERIFY2(nextSlot.matching >= 1, "no mark read in the slot after the restarted one");
    QVERIFY2(reading.matching >= 2, qPrintable(QStringLiteral("%1 right marks; %2")
                                                   .arg(reading.matching)
                                                   .arg(describeSound(capture, restartAt))));
    QVERIFY2(*reading.firstMatchingMs - restartAt <= RestartRecoveryMs + 1000.0,
             "the first mark at the schedule's position came late");
    const auto [low, high] =
        std::minmax_element(reading.deviationsMs.begin(), reading.deviationsMs.end());
    noteRecovery(QStringLiteral("SIGKILL while playing, start without input"),
                 QStringLiteral("sound %1 s after the restart; first mark at the position %2 s; "
                                "sound minus schedule %3 to %4 ms")
                     .arg(recoveryMs / 1000.0, 0, 'f', 2)
                     .arg((*reading.firstMatchingMs - restartAt) / 1000.0, 0, 'f', 2)
                     .arg(*low, 0, 'f', 1)
                     .arg(*high, 0, 'f', 1));
}

void RecoveryE2eTest::killedAfterStopStaysSilent() {
    QVERIFY(ensurePairedHome());
    TimedCapture capture(m_harness.monitor());
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    QVERIFY2(ensurePlaying(capture, nowMsExact(), 1500ms, "before the stop"),
             "the player did not play before the stop");

    // Stop, confirmed by ear: 1.5 s of silence within 3 s of the press (after the fade-out).
    std::optional<double> silence;
    for (int press = 1; press <= 2 && !silence; ++press) {
        const double pressedAt = nowMsExact();
        QVERIFY(m_player->pressPlay());
        capture.recordUntil(pressedAt + 4500.0);
        silence = capture.firstSilenceAfter(pressedAt, 1500);
        if (silence && *silence > pressedAt + 3000.0)
            silence.reset();
    }
    QVERIFY2(silence, "the stop was not heard");
    // The operator's choice is taken; the kill comes a little after, not in the same instant.
    // (The first milliseconds of the silence may still hold a lone sample of the fade's tail.)
    capture.recordUntil(nowMsExact() + 2000.0);
    QVERIFY2(!capture.firstSoundAfter(*silence + 50.0),
             qPrintable(QStringLiteral("after the stop: ") + describeSound(capture, *silence)));

    m_player->kill();
    m_service->clearRequests();
    const double restartAt = nowMsExact();
    QVERIFY(m_player->start(m_home, QStringLiteral("player-after-stop.log")));
    capture.recordUntil(restartAt + 20'000.0);
    capture.stop();
    QVERIFY2(m_player->running(), "the player ended");
    // It is at work (its first download step tests the connection or fetches), only silent.
    QVERIFY2(!e2e::requestsOf(*m_service, nullptr).empty(), "the restarted player sent nothing");
    const std::optional<double> sound = capture.firstSoundAfter(restartAt);
    QVERIFY2(
        !sound,
        qPrintable(
            QStringLiteral("sound %1 ms after the restart").arg(sound.value_or(0) - restartAt)));
    noteRecovery(QStringLiteral("stop pressed, SIGKILL, start"),
                 QStringLiteral("silent for the %1 s recorded after the restart")
                     .arg((nowMsExact() - restartAt) / 1000.0, 0, 'f', 1));
}

void RecoveryE2eTest::musicReturnsWhenTheBufferRefills() {
    QVERIFY(ensurePairedHome());
    QVERIFY(m_player->running());
    TimedCapture capture(m_harness.monitor());
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    // After the case before the player is stopped: play is pressed.
    QVERIFY2(ensurePlaying(capture, nowMsExact(), 1500ms, "before the songs go"),
             "the player did not play");
    capture.recordUntil(nowMsExact() + 1000.0);

    // The service fails every song request; every song but the one sounding leaves the cache.
    localservice::ScriptedAnswer unavailable;
    unavailable.status = 503;
    m_service->script(paths::GetSong, unavailable);
    const std::optional<Slot> sounding = m_slots->slotAt(nowMs());
    QVERIFY(sounding);
    const QString store = e2e::storePath(m_home);
    const double removedAt = nowMsExact();
    for (const auto &[songID, bytes] : m_songs) {
        if (songID != sounding->songID)
            QVERIFY(
                QFile::remove(store + QLatin1Char('/') + text(songID) + QStringLiteral(".mp3")));
    }
    const qint64 bufferLeftMs = bufferAt(nowMs(), cachedSongs(m_home));
    qInfo("buffer left by the cache: %lld ms", bufferLeftMs);
    QVERIFY2(bufferLeftMs < BufferThresholdMs, "the removed songs are not due soon");

    // Playback stops: a silence of 2 s begins within 5 s. Then it stays silent while the songs
    // cannot be had.
    capture.recordUntil(removedAt + 7000.0);
    const std::optional<double> silence = capture.firstSilenceAfter(removedAt, 2000);
    QVERIFY2(silence && *silence - removedAt <= 5000.0,
             "playback went on with the buffer below 360 s");
    const double stoppedAfterMs = *silence - removedAt;
    capture.recordUntil(removedAt + 12'000.0);
    QVERIFY2(!capture.firstSoundAfter(*silence + 50.0),
             qPrintable(QStringLiteral("after the stop, while the songs were missing: ") +
                        describeSound(capture, *silence)));
    bool failedDownloads = false;
    for (const RecordedRequest &request : e2e::requestsOf(*m_service, paths::GetSong))
        failedDownloads = failedDownloads || e2e::msOf(request.receivedAt) >= qint64(removedAt);
    QVERIFY2(failedDownloads, "no song was asked for while they were missing");

    // The service is back. The moment the buffer reaches 360 s comes from the files as they
    // reappear and the schedule; the music must follow within a minute, without input.
    m_service->clearScripts();
    const double restoredAt = nowMsExact();
    std::optional<double> bufferReachedAt;
    std::optional<double> sound;
    while (!sound && nowMsExact() < restoredAt + 120'000.0 &&
           (!bufferReachedAt || nowMsExact() < *bufferReachedAt + BufferRecoveryMs + 2000.0)) {
        capture.recordUntil(nowMsExact() + 25.0);
        if (!bufferReachedAt) {
            const qint64 now = nowMs();
            if (bufferAt(now, cachedSongs(m_home)) >= BufferThresholdMs)
                bufferReachedAt = double(now);
        }
        sound = capture.firstSoundAfter(*silence);
    }
    QVERIFY2(bufferReachedAt, "the songs did not come back into the cache");
    QVERIFY2(sound, qPrintable(QStringLiteral("no music %1 s after the buffer reached 360 s")
                                   .arg((nowMsExact() - *bufferReachedAt) / 1000.0, 0, 'f', 1)));
    QVERIFY2(*sound >= *bufferReachedAt,
             qPrintable(QStringLiteral("music %1 ms before the buffer reached 360 s")
                            .arg(*bufferReachedAt - *sound)));
    const double recoveryMs = *sound - *bufferReachedAt;
    QVERIFY2(
        recoveryMs <= BufferRecoveryMs,
        qPrintable(QStringLiteral("music %1 ms after the buffer reached 360 s").arg(recoveryMs)));
    capture.recordUntil(*sound + 4500.0);
    capture.stop();
    const MarkReading reading =
        readMarks(capture, *sound, 0, PositionToleranceMs, "buffer refilled");
    QVERIFY2(reading.wrong.isEmpty(), qPrintable(reading.wrong.join(QLatin1Char('\n'))));
    QVERIFY2(reading.matching >= 2, qPrintable(QStringLiteral("%1 right marks; %2")
                                                   .arg(reading.matching)
                                                   .arg(describeSound(capture, *sound))));
    noteRecovery(QStringLiteral("songs missing until the buffer fell below 360 s"),
                 QStringLiteral("stopped %1 s after the removal; buffer back at 360 s %2 s after "
                                "the service; music %3 s after that")
                     .arg(stoppedAfterMs / 1000.0, 0, 'f', 1)
                     .arg((*bufferReachedAt - restoredAt) / 1000.0, 0, 'f', 1)
                     .arg(recoveryMs / 1000.0, 0, 'f', 1));
}

void RecoveryE2eTest::followsTheDefaultOutput() {
    QVERIFY(ensurePairedHome());
    const QString first = QStringLiteral("melodeck_recovery_first");
    const QString second = QStringLiteral("melodeck_recovery_second");
    OwnSinks sinks;
    const std::optional<QString> firstModule = sinks.load(first);
    QVERIFY2(firstModule, "the first null sink could not be loaded");
    QVERIFY(pactl({QStringLiteral("set-default-sink"), first}));

    // The player starts on the first sink and plays there.
    m_player->kill();
    TimedCapture onFirst(e2e::monitorOf(first));
    QString error;
    QVERIFY2(onFirst.start(&error), qPrintable(error));
    const double startedAt = nowMsExact();
    QVERIFY(m_player->start(m_home, QStringLiteral("player-outputs.log")));
    QVERIFY2(ensurePlaying(onFirst, startedAt, 15s, "first output"),
             "the player did not play on the first sink");
    onFirst.recordUntil(nowMsExact() + 1500.0);

    const std::optional<QString> secondModule = sinks.load(second);
    QVERIFY2(secondModule, "the second null sink could not be loaded");
    TimedCapture onSecond(e2e::monitorOf(second));
    QVERIFY2(onSecond.start(&error), qPrintable(error));
    onSecond.recordUntil(nowMsExact() + 500.0);
    QVERIFY2(!onSecond.firstSoundAfter(0), "sound on the new sink before it became the default");

    const double switchedAt = nowMsExact();
    QVERIFY(pactl({QStringLiteral("set-default-sink"), second}));
    QVERIFY(sinks.unload(*firstModule));
    onFirst.stop();
    // The sound must come to stay: from its start to the end of the recording no silence of a
    // second (a slot change fades out and in, in well under that).
    onSecond.recordUntil(switchedAt + OutputRecoveryMs + 5000.0);
    onSecond.stop();
    const std::optional<double> sound = soundStaysFrom(onSecond, switchedAt, 1000);
    QVERIFY2(sound, qPrintable(QStringLiteral("no lasting sound on the new sink; after the "
                                              "switch: %1")
                                   .arg(describeSound(onSecond, switchedAt))));
    const double recoveryMs = *sound - switchedAt;
    QVERIFY2(recoveryMs <= OutputRecoveryMs,
             qPrintable(QStringLiteral("lasting sound on the new sink %1 ms after the switch; "
                                       "first: %2")
                            .arg(recoveryMs)
                            .arg(describeSound(onSecond, switchedAt))));
    const MarkReading reading =
        readMarks(onSecond, *sound, 0, PositionToleranceMs, "new default output");
    QVERIFY2(reading.wrong.isEmpty(), qPrintable(reading.wrong.join(QLatin1Char('\n'))));
    QVERIFY2(reading.matching >= 2,
             qPrintable(QStringLiteral("on the new sink after the switch: %1; marks read: %2")
                            .arg(describeSound(onSecond, switchedAt))
                            .arg(reading.lines.size())));
    noteRecovery(QStringLiteral("default output changed, the old one removed"),
                 QStringLiteral("lasting sound on the new sink %1 s after the switch")
                     .arg(recoveryMs / 1000.0, 0, 'f', 2));
}

void RecoveryE2eTest::followsStepsOfTheWallClock() {
    QVERIFY(ensurePairedHome());
    QVERIFY2(QFileInfo::exists(QLatin1String(FakeTimeLibrary)),
             "libfaketime is missing (Debian: faketime)");
    // The set-up itself: a program under it sees the offset written to the file.
    QVERIFY(setClockOffset(ClockStepMs));
    {
        QProcess date;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(fakeTimeEnvironment());
        date.setProcessEnvironment(environment);
        date.start(QStringLiteral("date"), {QStringLiteral("+%s")});
        QVERIFY(date.waitForFinished(10'000));
        const qint64 seen = date.readAllStandardOutput().trimmed().toLongLong();
        QVERIFY2(std::abs(seen - (nowMs() + ClockStepMs) / 1000) <= 2,
                 "libfaketime does not apply the offset");
    }
    QVERIFY(setClockOffset(0));

    m_player->kill();
    TimedCapture capture(m_harness.monitor());
    QString error;
    QVERIFY2(capture.start(&error), qPrintable(error));
    m_service->clearRequests();
    const double startedAt = nowMsExact();
    QVERIFY(m_player->start(m_home, QStringLiteral("player-clock.log"), fakeTimeEnvironment()));
    const std::optional<double> playing = ensurePlaying(capture, startedAt, 15s, "clock steps");
    QVERIFY2(playing, "the player did not play");
    // Before any step, under libfaketime, the player plays as without it, across a slot change:
    // otherwise what follows would not tell the steps' effect.
    const std::optional<Slot> first = m_slots->slotAt(qint64(*playing) + 500);
    QVERIFY(first);
    capture.recordUntil(double(first->endMs) + 3000.0);
    const MarkReading before =
        readMarks(capture, *playing, 0, PositionToleranceMs, "before the steps");
    QVERIFY2(before.wrong.isEmpty(), qPrintable(before.wrong.join(QLatin1Char('\n'))));
    QVERIFY2(soundStaysFrom(capture, *playing, 1000) == capture.firstSoundAfter(*playing),
             "under libfaketime the sound broke off before any step");
    QVERIFY2(before.firstMatchingMs && before.deviationsMs.size() >= 2,
             "under libfaketime no mark was heard at the schedule's position before any step");
    QStringList problems;

    // The slot of the new time, each time within 3 s of the step.
    auto step = [&](qint64 offsetMs, const char *what) -> double {
        const double steppedAt = nowMsExact();
        if (!setClockOffset(offsetMs)) {
            problems << QStringLiteral("%1: the offset file could not be written")
                            .arg(QLatin1String(what));
            return steppedAt;
        }
        capture.recordUntil(steppedAt + ClockStepRecoveryMs + 6000.0);
        const MarkReading reading =
            readMarks(capture, steppedAt, offsetMs, PositionToleranceMs, what);
        // Marks of the old time may come before the change; after the first right one, or
        // 3 s after the step, every mark must be right.
        QStringList late;
        for (size_t i = 0; i < reading.wrongAtMs.size(); ++i) {
            const double afterMs = reading.wrongAtMs[i] - steppedAt;
            if (!reading.firstMatchingMs ||
                afterMs > std::min(*reading.firstMatchingMs - steppedAt, ClockStepRecoveryMs))
                late << reading.wrong.at(qsizetype(i));
        }
        if (!reading.firstMatchingMs ||
            *reading.firstMatchingMs - steppedAt > ClockStepRecoveryMs + 1000.0)
            problems << QStringLiteral("%1: no mark at the new time's position within %2 s:\n%3")
                            .arg(QLatin1String(what))
                            .arg((ClockStepRecoveryMs + 1000.0) / 1000.0)
                            .arg(reading.lines.join(QLatin1Char('\n')));
        else
            noteRecovery(QStringLiteral("wall clock stepped %1").arg(QLatin1String(what)),
                         QStringLiteral("first mark at the new slot's position %1 s after the "
                                        "step (a whole-second mark: the change came up to 1 s "
                                        "earlier); %2 marks right after it")
                             .arg((*reading.firstMatchingMs - steppedAt) / 1000.0, 0, 'f', 2)
                             .arg(reading.matching));
        if (!late.isEmpty())
            problems << QStringLiteral("%1: marks off the new time's position:\n%2")
                            .arg(QLatin1String(what), late.join(QLatin1Char('\n')));
        return steppedAt;
    };
    const double forwardAt = step(ClockStepMs, "1 h forward");
    const double backAt = step(0, "1 h back");
    capture.recordUntil(backAt + 15'000.0);

    // Fetches since the start keep their cadence across the steps: 5 s after one that brought
    // a day, at least 15 min after one that did not (the service plans only today and
    // tomorrow). The one exception: today's schedule once more right after the backward step.
    const std::vector<RecordedRequest> fetches = e2e::requestsOf(*m_service, paths::Playlist);
    const qint64 today = e2e::dayOf(nowMs());
    auto dayOfFetch = [](const RecordedRequest &request) {
        return text(e2e::headerOf(request, "days-from-era")).toLongLong();
    };
    QStringList fetchLines;
    for (const RecordedRequest &request : fetches)
        fetchLines << QStringLiteral("day %1 asked for %2 ms after the start, %3 ms after the "
                                     "forward step, %4 ms after the backward step")
                          .arg(dayOfFetch(request))
                          .arg(e2e::msOf(request.receivedAt) - qint64(startedAt))
                          .arg(e2e::msOf(request.receivedAt) - qint64(forwardAt))
                          .arg(e2e::msOf(request.receivedAt) - qint64(backAt));
    const QString fetchText = fetchLines.join(QLatin1Char('\n'));
    qInfo("schedule requests:\n%s", qPrintable(fetchText));
    std::optional<size_t> extra;
    for (size_t i = 0; i < fetches.size(); ++i) {
        if (e2e::msOf(fetches[i].receivedAt) >= qint64(backAt) && dayOfFetch(fetches[i]) == today) {
            extra = i;
            break;
        }
    }
    if (!extra || e2e::msOf(fetches[*extra].receivedAt) - qint64(backAt) > 5000)
        problems << QStringLiteral("today's schedule was not asked for within 5 s of the "
                                   "backward step:\n%1")
                        .arg(fetchText);
    else
        noteRecovery(
            QStringLiteral("wall clock stepped back: today's schedule again"),
            QStringLiteral("asked for %1 s after the step")
                .arg(double(e2e::msOf(fetches[*extra].receivedAt) - qint64(backAt)) / 1000.0, 0,
                     'f', 2));
    for (size_t i = 1; i < fetches.size(); ++i) {
        if (extra == i)
            continue;
        const qint64 spacing =
            e2e::msOf(fetches[i].receivedAt) - e2e::msOf(fetches[i - 1].receivedAt);
        const bool afterEmptyDay = dayOfFetch(fetches[i - 1]) > today + DaysAhead;
        const qint64 least =
            (afterEmptyDay ? FetchRetryAfterFailureMs : FetchIntervalMs) - SpacingEarlyMs;
        if (spacing < least)
            problems << QStringLiteral("schedule fetch %1 came %2 ms after the one before (at "
                                       "least %3 ms expected):\n%4")
                            .arg(i + 1)
                            .arg(spacing)
                            .arg(least)
                            .arg(fetchText);
    }

    // Downloads across the steps: three songs leave the cache, and the steps come right after
    // the first and the second of their downloads. The spacing must stay the scheduler's.
    const std::optional<Slot> sounding = m_slots->slotAt(nowMs());
    QVERIFY(sounding);
    m_service->clearRequests();
    const QString store = e2e::storePath(m_home);
    for (const auto &[songID, bytes] : m_songs) {
        if (songID != sounding->songID)
            QVERIFY(
                QFile::remove(store + QLatin1Char('/') + text(songID) + QStringLiteral(".mp3")));
    }
    auto downloads = [&] {
        return e2e::requestsOf(*m_service, paths::GetSong);
    };
    auto waitForDownloads = [&](size_t count) {
        return waitUntil([&] { return downloads().size() >= count; }, 15s);
    };
    if (!waitForDownloads(1))
        problems << QStringLiteral("no download after three songs left the cache");
    QVERIFY(setClockOffset(ClockStepMs));
    if (!waitForDownloads(2))
        problems << QStringLiteral("no download within 15 s after the forward step");
    QVERIFY(setClockOffset(0));
    if (!waitForDownloads(3))
        problems << QStringLiteral("no download within 15 s after the backward step");
    const std::vector<RecordedRequest> songs = downloads();
    QStringList spacings;
    for (size_t i = 1; i < songs.size(); ++i) {
        const qint64 spacing = e2e::msOf(songs[i].receivedAt) - e2e::msOf(songs[i - 1].receivedAt);
        spacings << QString::number(spacing);
        if (spacing < DownloadIntervalMs - SpacingEarlyMs || spacing >= NextIntervalMs)
            problems << QStringLiteral("song downloads %1 ms apart across a clock step (%2 to "
                                       "%3 ms expected)")
                            .arg(spacing)
                            .arg(DownloadIntervalMs - SpacingEarlyMs)
                            .arg(NextIntervalMs);
    }
    noteRecovery(QStringLiteral("wall clock stepped during downloads"),
                 QStringLiteral("song downloads %1 ms apart (steps after the first and the second)")
                     .arg(spacings.join(QStringLiteral(", "))));
    capture.stop();
    // Each problem in full (QtTest cuts long failure messages), then their first lines.
    QStringList summary;
    for (const QString &problem : std::as_const(problems)) {
        qWarning("%s", qPrintable(problem));
        summary << problem.section(QLatin1Char('\n'), 0, 0);
    }
    QVERIFY2(problems.isEmpty(), qPrintable(summary.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(RecoveryE2eTest)

#include "recoverye2etest.moc"
