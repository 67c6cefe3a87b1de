#include "services/player.h"
#include "api/api.h"
#include "env/era.h"
#include "platform/battery.h"
#include "platform/clock.h"
#include "platform/fakeaudioplayer.h"
#include "platform/wakelock.h"
#include "services/files.h"
#include "services/messenger.h"
#include "services/playlist.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {
constexpr qint64 Ms = 1000;
constexpr qint64 Second = 1000 * Ms;
constexpr qint64 Day = 20600;
using Op = FakeAudioPlayer::Operation;
} // namespace

// The playback engine with a manual clock, the fake audio player and the real schedule and
// music stores on a temporary directory.
class PlayerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    ManualClock m_clock;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<QSettings> m_preferences;
    std::unique_ptr<Playlist> m_playlist;
    std::unique_ptr<Files> m_files;
    std::unique_ptr<Messenger> m_messenger;
    FakeWakeLock m_wakeLock;
    FakeBattery *m_battery = nullptr;
    FakeAudioPlayer *m_audio = nullptr;
    std::unique_ptr<Player> m_player;

    void makePlayer(bool windowsRule = false) {
        auto audio = std::make_unique<FakeAudioPlayer>(&m_clock);
        auto battery = std::make_unique<FakeBattery>();
        m_audio = audio.get();
        m_battery = battery.get();
        m_player = std::make_unique<Player>(
            *m_files, *m_playlist, *m_messenger, m_clock,
            Player::Platform{std::move(audio), std::move(battery), &m_wakeLock, windowsRule});
        QTRY_VERIFY(m_audio->loopMode());
    }

    /// Sets the clock to a time of day (ms) on the test day.
    void at(qint64 timeOfDayMs) { m_clock.set(env::dayStart(Day) + timeOfDayMs * Ms); }

    QString songPath(const QString &songID) const {
        return m_files->storeDir() + "/" + songID + ".mp3";
    }

    void cache(const QString &songID) {
        QFile file(songPath(songID));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("mp3");
    }

    QStringList playCommands() const {
        QStringList result;
        for (const QString &line : m_audio->log()) {
            if (!line.startsWith("setVolume") && !line.startsWith("setLoopMode"))
                result.append(line);
        }
        return result;
    }

    /// Waits until the audio player has received a play command.
    void waitForPlay() {
        QTRY_VERIFY(std::any_of(m_audio->commands().cbegin(), m_audio->commands().cend(),
                                [](const auto &c) { return c.operation == Op::PlayFrom; }));
    }

    /// Lets `ms` pass in steps of 100 ms, with the engine's per-tick work and the event loop
    /// running at each step.
    void tickFor(qint64 ms) {
        for (qint64 passed = 0; passed < ms; passed += 100) {
            m_clock.advance(100 * Ms);
            m_player->stimulus();
            QCoreApplication::processEvents();
        }
    }

    QStringList plays() const {
        QStringList result;
        for (const QString &line : m_audio->log()) {
            if (line.startsWith("playFrom"))
                result.append(line);
        }
        return result;
    }

    /// Plays from a time of day and waits until the session has started.
    void playAt(qint64 timeOfDayMs) {
        at(timeOfDayMs);
        m_player->stimulus();
        m_player->play();
        waitForPlay();
        QTRY_COMPARE(m_audio->state(), AudioPlayer::State::Playing);
        m_audio->clearCommands();
    }

private Q_SLOTS:
    void init() {
        m_api =
            std::make_unique<Api>(ApiSettings{QUrl("http://127.0.0.1:9"), 200, 200, {}}, m_clock);
        m_preferences =
            std::make_unique<QSettings>(m_dir.filePath("prefs.conf"), QSettings::IniFormat);
        m_playlist =
            std::make_unique<Playlist>(*m_api, *m_preferences, m_clock, [](EDeviceStatus) {});
        m_files = std::make_unique<Files>(*m_playlist, m_clock);
        m_files->useDocumentsDirectory(
            m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction())));
        const QString store = m_files->storeDir();
        QDir().mkpath(store);
        m_messenger = std::make_unique<Messenger>();
        m_wakeLock = FakeWakeLock();
        // Two adjacent slots from 10:00, then a gap of a minute, then a third.
        testsupport::setSchedule(
            *m_playlist,
            {
                PlayListItem{Day, 36000000, "p1", "a", 0, 30000, 210000, 0}, // 10:00:00-10:03:00
                PlayListItem{Day, 36180000, "p2", "b", 0, 0, 60000, 0},      // 10:03:00-10:04:00
                PlayListItem{Day, 36300000, "p3", "c", 0, 5000, 65000, 0},   // 10:05:00-10:06:00
            });
        makePlayer();
    }

    void cleanup() {
        // Let every held call finish before the player and its fake go away.
        for (const auto op : {Op::SetLoopMode, Op::SetSource, Op::PlayFrom, Op::Stop, Op::Unload,
                              Op::SetVolume, Op::Release})
            m_audio->setHolding(op, false);
        while (m_audio->completePending())
            ;
        // The music store's listings run on workers; let them come back before it goes away.
        QTest::qWait(100);
        m_player.reset();
        m_files.reset();
    }

    void startsMidSlotAtTheScheduledPosition() {
        at(36000000 + 90000); // 90 s into the first slot
        m_player->stimulus();
        QVERIFY(m_player->hasSongPart());
        QCOMPARE(m_player->songPart()->item().id, QStringLiteral("p1"));
        m_player->play();
        waitForPlay();
        QCOMPARE(playCommands(), (QStringList{"setSource " + songPath("a"),
                                              "playFrom " + songPath("a") + " 120000"}));
        QVERIFY(m_player->isPlaying());
        m_player->stimulus();
        QCOMPARE(m_player->volumeMultiplier(), 1.0); // no fade-in this late into the slot
    }

    void adjacentSlotBoundary() {
        at(36000000 + 179000);
        m_player->stimulus();
        const bool toggle = m_player->partToggle();
        at(36180000); // the first slot's end is the second's start: the first is found again
        m_player->stimulus();
        m_player->stimulus();
        QCOMPARE(m_player->songPart()->item().id, QStringLiteral("p1"));
        QCOMPARE(m_player->partToggle(), toggle);
        m_clock.advance(1 * Ms);
        m_player->stimulus();
        m_player->stimulus();
        QCOMPARE(m_player->songPart()->item().id, QStringLiteral("p2"));
        QCOMPARE(m_player->partToggle(), !toggle);
    }

    void fadesAroundASlotChange() {
        at(36000000 + 100000);
        m_player->stimulus();
        m_player->play();
        waitForPlay();

        at(36180000 - 750); // the last 750 ms fall linearly to 0
        m_player->stimulus();
        QCOMPARE(m_player->volumeMultiplier(), 1.0);
        at(36180000 - 375);
        m_player->stimulus();
        QCOMPARE(m_player->volumeMultiplier(), 0.5);
        at(36180000 - 10);
        m_player->stimulus();
        QVERIFY(qAbs(m_player->volumeMultiplier() - 10.0 / 750) < 1e-9);
        QTRY_COMPARE(m_audio->volume(), 0.5 * 10.0 / 750);

        at(36180000 + 1); // the next slot: a session for the new song, from its own position
        m_audio->clearCommands();
        m_player->stimulus(); // the end of p1 is reached: the search moves on
        m_player->stimulus();
        waitForPlay();
        QCOMPARE(m_audio->commands().constLast().toString(), "playFrom " + songPath("b") + " 1");

        at(36180000 + 125); // the first 250 ms rise linearly
        m_player->stimulus();
        QCOMPARE(m_player->volumeMultiplier(), 0.5);
        at(36180000 + 300); // past 250 ms a factor below 1 climbs by 0.1 a tick
        m_player->setVolumeMultiplier(0.55);
        m_player->stimulus();
        QCOMPARE(m_player->volumeMultiplier(), 0.65);
        for (int i = 0; i < 10; ++i)
            m_player->stimulus();
        QCOMPARE(m_player->volumeMultiplier(), 1.0);
    }

    void gapKeepsTheOldSongPlaying() {
        at(36180000 + 30000);
        m_player->stimulus();
        m_player->play();
        waitForPlay();
        m_audio->clearCommands();
        at(36240000 + 10000); // inside the gap
        m_player->stimulus();
        QVERIFY(!m_player->hasSongPart());
        QVERIFY(m_player->isPlaying());
        QTest::qWait(50);
        QCOMPARE(playCommands(), QStringList());
        QCOMPARE(m_audio->state(), AudioPlayer::State::Playing);

        at(36300000 + 2000); // the next slot stops the old song and plays its own
        m_player->stimulus();
        waitForPlay();
        QCOMPARE(playCommands(), (QStringList{"stop", "setSource " + songPath("c"),
                                              "playFrom " + songPath("c") + " 7000"}));
    }

    void playWithoutASlotEndsStopped() {
        at(36240000 + 10000);
        m_player->stimulus();
        m_player->setVolumeMultiplier(0.3);
        m_player->play();
        QTRY_COMPARE(m_player->playing(), std::optional<bool>(false));
        QCOMPARE(m_player->volumeMultiplier(), 1.0);
    }

    void volumeIsOperatorVolumeTimesFade() {
        m_player->setVolumeMultiplier(0.5);
        m_player->setVolume(0.8);
        QTRY_COMPARE(m_audio->volume(), 0.4);
    }

    void failedVolumeChangeIsRetriedThenGivenUp() {
        m_audio->setFailing(Op::SetVolume);
        m_audio->clearCommands();
        m_player->setVolume(0.7);
        QTRY_COMPARE(m_audio->commands().size(), 1 + Player::VolumeRetries);
        QTest::qWait(3 * Player::VolumeRetryPauseMs);
        QCOMPARE(m_audio->commands().size(), 1 + Player::VolumeRetries);
    }

    void endedSongFileIsDeletedAfterTheStopWhenAllowed_data() {
        QTest::addColumn<bool>("scheduledAgain");
        QTest::newRow("not needed any more: deleted") << false;
        QTest::newRow("needed later in the buffer: kept") << true;
    }
    void endedSongFileIsDeletedAfterTheStopWhenAllowed() {
        QFETCH(bool, scheduledAgain);
        if (scheduledAgain) {
            // Song a again right after the second slot: without its file the buffer shrinks.
            testsupport::setSchedule(
                *m_playlist, m_playlist->data() + QList<PlayListItem>{PlayListItem{
                                                      Day, 36240000, "p4", "a", 0, 0, 60000, 0}});
            m_playlist->dataSort();
        }
        cache("a");
        cache("b");
        cache("c");
        at(36000000 + 170000);
        m_player->stimulus();
        m_player->play();
        waitForPlay();
        m_audio->setHolding(Op::Stop);
        at(36180000 + 1);
        m_player->stimulus();
        m_player->stimulus();
        QTRY_COMPARE(m_audio->pending().size(), 1);
        QTest::qWait(30);
        QVERIFY(QFile::exists(songPath("a"))); // still playing: not touched before the stop
        m_audio->setHolding(Op::Stop, false);
        m_audio->completePending();
        waitForPlay();
        QTRY_COMPARE(QFile::exists(songPath("a")), scheduledAgain);
        QVERIFY(QFile::exists(songPath("b")));
        QCOMPARE(m_audio->filesDeletedWhileOpen(), QStringList());
    }

    // A cached song that cannot be played goes, so that it is downloaded again; the engine lets
    // go of it first and stays on, so that the buffer rule brings the music back with the song.
    void brokenSongIsDeletedAndPlaybackStaysOn_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<int>("messages"); // the operator's snacks, as before
        QTest::newRow("no audio: loading fails") << "load" << true << 0;
        QTest::newRow("broken audio: playing fails") << "play" << true << 1;
        QTest::newRow("audio ends long before the slot's to") << "early end" << true << 0;
        QTest::newRow("audio ends at the slot's to") << "end" << false << 0;
        QTest::newRow("output fails, not the file") << "output" << false << 1;
    }
    void brokenSongIsDeletedAndPlaybackStaysOn() {
        QFETCH(QString, fault);
        QFETCH(bool, deleted);
        QFETCH(int, messages);
        cache("a");
        if (fault == "load")
            m_audio->setBrokenFile(songPath("a"));
        if (fault == "output")
            m_audio->setFailing(Op::PlayFrom);
        if (fault == "play") {
            // Loads, then breaks once it is decoded.
            connect(m_audio, &FakeAudioPlayer::commandReceived, this,
                    [this](const FakeAudioPlayer::Command &command) {
                        if (command.operation == Op::PlayFrom)
                            m_audio->setBrokenFile(songPath("a"));
                    });
        }
        // Slot p1 plays song a from 30 s to 210 s; the clock is 60 s into the slot.
        at(fault == "end" ? 36000000 + 178500 : 36000000 + 60000);
        m_player->stimulus();
        m_player->play();
        QTRY_VERIFY(m_audio->commands().size() > 2);
        if (fault.endsWith("end")) {
            QTRY_COMPARE(m_audio->state(), AudioPlayer::State::Playing);
            m_audio->reachEnd();
        }
        QTest::qWait(50);
        QTRY_COMPARE(QFile::exists(songPath("a")), !deleted);
        QVERIFY(m_player->isPlaying());
        QCOMPARE(m_messenger->messages().size(), messages);
        QCOMPARE(m_audio->filesDeletedWhileOpen(), QStringList());
        if (deleted)
            QCOMPARE(m_audio->openFile(), QString());
    }

    void brokenSongIsDeletedOncePerSlot() {
        cache("a");
        m_audio->setBrokenFile(songPath("a"));
        at(36000000 + 60000);
        m_player->stimulus();
        m_player->play();
        QTRY_VERIFY(!QFile::exists(songPath("a")));
        // Downloaded again, and broken again: within the same slot it stays.
        cache("a");
        m_player->setPlaying(true);
        QTRY_COMPARE(m_audio->log().filter("setSource").size(), 2);
        QTest::qWait(50);
        QVERIFY(QFile::exists(songPath("a")));
        QVERIFY(m_player->isPlaying());
    }

    void failedLoadStopsSilently() {
        at(36000000 + 1000);
        m_player->stimulus();
        m_audio->setFailing(Op::SetSource);
        m_player->play();
        QTRY_COMPARE(m_player->playing(), std::optional<bool>(false));
        QVERIFY(m_messenger->messages().isEmpty());
        QCOMPARE(m_audio->log().constLast(), QStringLiteral("stop"));
    }

    void failedPlayTellsTheOperator() {
        at(36000000 + 1000);
        m_player->stimulus();
        m_audio->setFailing(Op::PlayFrom);
        m_player->play();
        QTRY_COMPARE(m_messenger->messages().size(), 1);
        const Message message = m_messenger->messages().constFirst();
        QCOMPARE(message.type, EMessageUserType::snack);
        QCOMPARE(message.title, QStringLiteral("Ошибка"));
        QCOMPARE(message.text, QStringLiteral("Невозможно воспроизвести трек SID: a | PID: p1"));
        QVERIFY(m_player->isPlaying());
    }

    void batteryRuleHoldsTheScreenOnlyOnALowDischargingBattery_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<EBatteryState>("state");
        QTest::addColumn<bool>("lock");
        QTest::newRow("discharging at 20 %") << 20 << EBatteryState::discharging << true;
        QTest::newRow("discharging at 21 %") << 21 << EBatteryState::discharging << false;
        QTest::newRow("charging at 5 %") << 5 << EBatteryState::charging << false;
        QTest::newRow("no battery") << -1 << EBatteryState::noBattery << false;
    }
    void batteryRuleHoldsTheScreenOnlyOnALowDischargingBattery() {
        QFETCH(int, level);
        QFETCH(EBatteryState, state);
        QFETCH(bool, lock);
        makePlayer(true);
        m_battery->setLevel(level < 0 ? std::nullopt : std::optional<int>(level));
        m_battery->setState(state);
        at(36000000 + 1000);
        m_player->stimulus();
        m_player->play();
        waitForPlay();
        QCOMPARE(m_wakeLock.requests(), QList<bool>{lock});
    }

    void batteryRuleOffElsewhere() {
        m_battery->setLevel(5);
        m_battery->setState(EBatteryState::discharging);
        at(36000000 + 1000);
        m_player->stimulus();
        m_player->play();
        waitForPlay();
        QCOMPARE(m_battery->readCount(), 0);
        QVERIFY(m_wakeLock.requests().isEmpty());
    }

    void unreadableBatteryStopsPlayback() {
        makePlayer(true);
        m_battery->setFailing(true);
        at(36000000 + 1000);
        m_player->stimulus();
        m_player->play();
        QTRY_COMPARE(m_player->playing(), std::optional<bool>(false));
        QVERIFY(!m_audio->log().join(',').contains("playFrom"));
    }

    void stopWhilePreparingAbandonsTheSession() {
        at(36000000 + 1000);
        m_player->stimulus();
        m_audio->setHolding(Op::SetSource);
        m_player->play();
        QTRY_COMPARE(m_audio->pending().size(), 1);
        m_player->stop();
        QTRY_COMPARE(m_player->playing(), std::optional<bool>(false));
        m_audio->completePending();
        QTest::qWait(50);
        QCOMPARE(m_player->playing(), std::optional<bool>(false));
        QVERIFY(!m_audio->log().join(',').contains("playFrom"));
    }

    void newerSessionWinsOverOneStillLoading() {
        at(36180000 - 2000);
        m_player->stimulus();
        m_audio->setHolding(Op::SetSource);
        m_player->play();
        QTRY_COMPARE(m_audio->pending().size(), 1);
        at(36180000 + 500);
        m_player->stimulus();
        m_player->stimulus();
        QTRY_COMPARE(m_audio->pending().size(), 2);
        m_audio->setHolding(Op::SetSource, false);
        m_audio->completePending(true, 1);
        m_audio->completePending(true, 0);
        waitForPlay();
        QTest::qWait(50);
        QStringList plays;
        for (const QString &line : m_audio->log()) {
            if (line.startsWith("playFrom"))
                plays.append(line);
        }
        QCOMPARE(plays, QStringList{"playFrom " + songPath("b") + " 500"});
    }

    // The output must move while a slot plays; standing still for 3 s is dead air, and the
    // session starts again from where the clock says the song is.
    void deadAirRestartsTheSessionAtTheClockPosition() {
        playAt(36000000 + 90000);
        tickFor(10000); // sound moving: nothing to do
        QVERIFY(plays().isEmpty());

        m_audio->setStalled(true);
        tickFor(2900);
        QVERIFY(plays().isEmpty());
        tickFor(100);
        QTRY_COMPARE(plays().size(), 1);
        // The song is loaded afresh and played 10:01:30 + 10 s + 3 s into the slot, whose song
        // starts at 30 s.
        QCOMPARE(playCommands(), (QStringList{"unload", "setSource " + songPath("a"),
                                              "playFrom " + songPath("a") + " 133000"}));
        m_audio->setStalled(false);
        tickFor(10000);
        QCOMPARE(plays().size(), 1);
        QVERIFY(m_messenger->messages().isEmpty());
        QVERIFY(m_player->isPlaying());
    }

    void deadAirGivesUpOnTheSlotAfterThreeRestartsThenTheNextSlotTries() {
        playAt(36000000 + 90000);
        m_audio->setStalled(true);
        tickFor(20000);
        QTRY_COMPARE(plays().size(), Player::DeadAirRestartsPerSlot);
        QTRY_COMPARE(m_messenger->messages().size(), 1);
        QCOMPARE(m_messenger->messages().constFirst().text,
                 QStringLiteral("Невозможно воспроизвести трек SID: a | PID: p1"));
        QVERIFY(m_player->isPlaying());

        at(36180000 + 10000); // the next slot starts a session of its own
        m_player->stimulus();
        m_player->stimulus();
        QTRY_COMPARE(plays().size(), Player::DeadAirRestartsPerSlot + 1);
        tickFor(3100);
        QTRY_COMPARE(plays().size(), Player::DeadAirRestartsPerSlot + 2);
    }

    void failedPlayIsRetriedQuietly() {
        at(36000000 + 1000);
        m_player->stimulus();
        m_audio->setFailing(Op::PlayFrom);
        m_player->play();
        QTRY_COMPARE(m_messenger->messages().size(), 1); // the first failure is told
        m_audio->setFailing(Op::PlayFrom, false);
        m_audio->clearCommands();
        tickFor(3100);
        QTRY_COMPARE(plays().size(), 1);
        QCOMPARE(m_audio->state(), AudioPlayer::State::Playing);
        QTest::qWait(300); // past the messenger's hand-over delay
        QCOMPARE(m_messenger->messages().size(), 1);
    }

    void outputDeviceChangeRestartsAtTheClockPosition() {
        playAt(36000000 + 90000);
        m_clock.advance(1500 * Ms);
        m_audio->changeOutputDevice();
        QTRY_COMPARE(plays().size(), 1);
        QCOMPARE(plays().constFirst(), "playFrom " + songPath("a") + " 121500");

        m_player->stop();
        QTRY_VERIFY(!m_player->isPlaying());
        m_audio->clearCommands();
        m_audio->changeOutputDevice();
        QTest::qWait(50);
        QVERIFY(plays().isEmpty()); // nothing was playing
    }

    // A step of the wall clock finds the slot of the new time at once, or the same slot at its
    // new position; the song of the slot left behind is kept.
    void wallClockStepPlaysTheSlotOfTheNewTime_data() {
        QTest::addColumn<qint64>("startMs");
        QTest::addColumn<qint64>("stepMs");
        QTest::addColumn<QString>("expected");
        QTest::newRow("forward into the next slot")
            << qint64(36000000 + 90000) << qint64(120000) << "playFrom b 30000";
        QTest::newRow("back into the slot before")
            << qint64(36180000 + 30000) << qint64(-120000) << "playFrom a 120000";
        QTest::newRow("back within the same slot")
            << qint64(36000000 + 150000) << qint64(-60000) << "playFrom a 120000";
    }
    void wallClockStepPlaysTheSlotOfTheNewTime() {
        QFETCH(qint64, startMs);
        QFETCH(qint64, stepMs);
        QFETCH(QString, expected);
        cache("a");
        cache("b");
        playAt(startMs);
        m_clock.stepWall(stepMs * Ms);
        m_player->wallClockStepped();
        QTRY_COMPARE(plays().size(), 1);
        const QStringList words = expected.split(' ');
        QCOMPARE(plays().constFirst(), words[0] + " " + songPath(words[1]) + " " + words[2]);
        QTest::qWait(50);
        QVERIFY(QFile::exists(songPath("a")));
        QVERIFY(QFile::exists(songPath("b")));
    }

    // What support reads later: every session's start and end, with its cause, in order.
    void playLogTellsEverySessionAndHowItEnded() {
        PlayLog log(m_dir.filePath(QStringLiteral("playlog-") + QTest::currentTestFunction()),
                    m_clock);
        m_player->setPlayLog(&log);
        const auto forget = qScopeGuard([this] { m_player->setPlayLog(nullptr); });
        playAt(36000000 + 170000);
        at(36180000 + 1000); // the next slot
        m_player->stimulus();
        m_player->stimulus();
        QTRY_COMPARE(plays().size(), 1);
        QTRY_COMPARE(m_audio->state(), AudioPlayer::State::Playing);
        m_audio->setStalled(true);
        tickFor(3100); // the watch takes its first look at the first tick
        QTRY_COMPARE(plays().size(), 2);
        m_audio->setStalled(false);
        QTRY_COMPARE(m_audio->state(), AudioPlayer::State::Playing);
        m_clock.stepWall(-3000 * Ms);
        m_player->wallClockStepped();
        QTRY_COMPARE(plays().size(), 3);
        QTRY_COMPARE(m_audio->state(), AudioPlayer::State::Playing);
        QTest::qWait(20);
        m_player->stop(Player::StopCause::lowBuffer);

        QStringList events;
        QFile file(log.fileFor(m_clock.nowMicros()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            QString text = event.value("event").toString() + " " + event.value("slot").toString();
            if (event.contains("cause"))
                text += " " + event.value("cause").toString();
            if (event.contains("from"))
                text += " " + QString::number(event.value("from").toInteger());
            if (event.contains("restart"))
                text += " " + QString::number(event.value("restart").toInteger());
            events << text;
        }
        // The restart reads the clock when it plays: at the tick that saw 3 s of dead air, or at
        // the next one when the event loop is slow to run it.
        QVERIFY(events.size() > 5);
        const QString restart = QStringLiteral("start p2 watchdogRestart ");
        QVERIFY2(events[5] == restart + "4000" || events[5] == restart + "4100",
                 qPrintable(events[5]));
        events[5] = restart + "4100";
        QCOMPARE(events, (QStringList{
                             "start p1 resume 200000",
                             "end p1 slotEnd",
                             "start p2 slot 1000",
                             "watchdog p2 1",
                             "end p2 watchdogRestart",
                             "start p2 watchdogRestart 4100",
                             "end p2 clockStep",
                             "start p2 clockStep 1100",
                             "end p2 lowBuffer",
                         }));
    }
};

QTEST_GUILESS_MAIN(PlayerTest)
#include "playertest.moc"
