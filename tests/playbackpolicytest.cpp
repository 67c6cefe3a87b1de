/*
 * Drives the playback policy inside a whole application running on a test platform, and checks
 * what the player, the stored choice and the messenger show afterwards. Each case sets the buffer
 * by hand, presses play or changes the device state, then polls the player, because starting and
 * stopping may take effect only after events are processed. The platform owns the preferences file
 * and outlives the application, so a case can destroy the application and start another on the
 * same stored choice. One table-driven case calls the bare decision rule directly, without the
 * player.
 */
#include "services/playbackpolicy.h"
#include "app/app.h"
#include "services/files.h"
#include "services/player.h"
#include "support/apptestplatform.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// Counted in microseconds: 360 s is 360'000'000, so Threshold - 100'000 is 359.9 s and Threshold -
// 1 is the largest value still too small.
constexpr qint64 Threshold = PlaybackPolicy::BufferThreshold;

} // namespace

// When playback runs: the operator's presses, the armed wait for the buffer, and the automatic
// start and stop at 360 s, over a started controller with a current slot (no window).
class PlaybackPolicyTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::AppTestPlatform> m_platform;
    // Declared after the platform, so it is destroyed first even without cleanup(); it is started
    // from that platform and must not outlive it.
    testsupport::Settled<App> m_app;

    // These accessors go through m_app on every call and so reach the new objects after a restart.
    // A reference kept across m_app.reset() would dangle.
    AppState &state() { return *m_app->appState(); }
    Files &files() { return *state().files(); }
    Player &player() { return *state().player(); }
    PlaybackPolicy &policy() { return *state().playbackPolicy(); }

    /// The music store recomputed the buffer.
    void storeBuffer(qint64 micros) { files().storeBufferForTest(micros); }

    // Starts the player directly, not through pressPlay(), so no operator's choice is made. Cases
    // that need a stored choice must press play themselves.
    void startPlaying() {
        storeBuffer(2 * Threshold);
        player().play();
        QTRY_VERIFY(player().isPlaying());
    }

    // Returns an empty string when no choice was ever stored, which differs from "stop".
    QString storedIntent() {
        return state().preferences()->value(QLatin1String(PlaybackPolicy::IntentKey)).toString();
    }

    /// Ends the player and starts it again on the same preferences, with a current slot.
    void restart() {
        // The old application must be gone before the new one starts. With assignment alone, the
        // new one would be started on the same preferences while the old one still lived.
        m_app.reset();
        m_app = m_platform->startedActiveApp();
        QVERIFY(m_app);
        m_platform->placeCurrentSlot(*m_app);
        QVERIFY(player().hasSongPart());
    }

    // Counts by title rather than taking the whole list size, so a repeated message shows up as 2.
    int messagesTitled(const QString &title) const {
        int count = 0;
        for (const Message &message : m_app->messenger()->messages())
            count += message.title == title ? 1 : 0;
        return count;
    }

private Q_SLOTS:
    // Runs before every case and every data row, so no choice leaks from one to the next. The
    // preferences path has to be set before the application starts, since the start reads the
    // stored choice.
    void init() {
        m_platform = std::make_unique<testsupport::AppTestPlatform>();
        m_platform->preferencesFile = m_platform->dir.filePath(QStringLiteral("preferences.conf"));
        m_app = m_platform->startedActiveApp();
        QVERIFY(m_app);
        m_platform->placeCurrentSlot(*m_app);
        QVERIFY(player().hasSongPart());
    }

    void cleanup() {
        m_app.reset();
        m_platform.reset();
    }

    // Columns are the armed flag, the buffer and the playing state going in, then the expected
    // action and the armed flag coming out. The limit is inclusive: at exactly 360 s an armed wait
    // starts and running playback goes on, while one microsecond less stops it.
    void bufferRule_data() {
        QTest::addColumn<bool>("wait");
        QTest::addColumn<qint64>("buffer");
        QTest::addColumn<bool>("playing");
        QTest::addColumn<PlaybackPolicy::BufferAction>("action");
        QTest::addColumn<bool>("waitAfter");
        using Action = PlaybackPolicy::BufferAction;
        QTest::newRow("armed, exactly 360 s: enough")
            << true << Threshold << false << Action::play << false;
        QTest::newRow("armed, just below")
            << true << Threshold - 1 << false << Action::none << true;
        QTest::newRow("armed, below, playing: stop, stay armed")
            << true << Threshold - 1 << true << Action::stop << true;
        QTest::newRow("not armed, playing, exactly 360 s")
            << false << Threshold << true << Action::none << false;
        QTest::newRow("not armed, playing, 359.9 s")
            << false << Threshold - 100'000 << true << Action::stop << false;
        QTest::newRow("not armed, stopped, large")
            << false << 10 * Threshold << false << Action::none << false;
    }
    void bufferRule() {
        QFETCH(bool, wait);
        QFETCH(qint64, buffer);
        QFETCH(bool, playing);
        QFETCH(PlaybackPolicy::BufferAction, action);
        QFETCH(bool, waitAfter);
        // onBuffer() changes wait through a reference, so the flag is compared only after the
        // call. For example, armed with exactly Threshold gives play and leaves wait false.
        QCOMPARE(PlaybackPolicy::onBuffer(wait, buffer, playing), action);
        QCOMPARE(wait, waitAfter);
    }

    // A press and a recomputed buffer treat the limit differently. Pressing at exactly 360 s only
    // arms the wait, as a press needs more than the threshold; storing the same 360 s again then
    // satisfies the armed wait and starts playback.
    void faintPressArmsTheWaitAndPlaybackStartsAtExactly360s() {
        storeBuffer(Threshold);
        QSignalSpy waits(&policy(), &PlaybackPolicy::waitForBufferChanged);
        policy().pressPlay();
        QVERIFY(policy().waitForBuffer());
        QCOMPARE(waits.size(), 1);
        QVERIFY(!player().isPlaying());
        QTRY_COMPARE(messagesTitled(QStringLiteral("Ожидание буфера")), 1);
        QCOMPARE(
            m_app->messenger()->messages().last().text,
            QStringLiteral(
                "Музыка начнёт играть автоматически, когда размер буфера превысит 360 секунд"));

        storeBuffer(Threshold); // recomputed, still exactly 360 s
        QVERIFY(!policy().waitForBuffer());
        // One signal for arming and one for disarming.
        QCOMPARE(waits.size(), 2);
        QTRY_VERIFY(player().isPlaying());
    }

    void secondFaintPressCancelsTheWaitSilently() {
        storeBuffer(Threshold - 1);
        policy().pressPlay();
        policy().pressPlay();
        QVERIFY(!policy().waitForBuffer());
        storeBuffer(Threshold);
        // Without this pause a second message could still be on its way and the count of 1 would
        // pass too early. It also gives a wrong start time to appear.
        QTest::qWait(300); // past the messenger's hand-over delay
        QCOMPARE(messagesTitled(QStringLiteral("Ожидание буфера")), 1);
        QVERIFY(!player().isPlaying());
    }

    void pressAboveThresholdPlaysAndStopsAtOnce() {
        storeBuffer(Threshold + 1);
        policy().pressPlay();
        QVERIFY(!policy().waitForBuffer());
        QTRY_VERIFY(player().isPlaying());
        policy().pressPlay();
        QTRY_VERIFY(!player().isPlaying());
        QCOMPARE(m_app->messenger()->messages().size(), 0);
    }

    void shrinkingBufferStopsPlayback() {
        startPlaying();
        storeBuffer(Threshold - 100'000);
        QTRY_VERIFY(!player().isPlaying());
    }

    // The armed flag lives in the policy, not in the screens, so rebuilding them must not lose it,
    // and the rebuilt home screen must show it again.
    void armedWaitOutlivesRebuilds() {
        storeBuffer(Threshold - 1);
        policy().pressPlay();
        for (int i = 0; i < 3; ++i)
            m_app->rebuild();
        QVERIFY(policy().waitForBuffer());
        QVERIFY(m_app->homeScreen()->waitForBuffer());
        storeBuffer(Threshold);
        QTRY_VERIFY(player().isPlaying());
    }

    void unpairingStopsPlaybackAndTheChoiceToPlay() {
        startPlaying();
        // startPlaying() left no choice behind, so two presses are needed: the first stops, the
        // second plays and stores "play", giving the unpairing something to overwrite.
        policy().pressPlay(); // stop
        policy().pressPlay(); // play again: the stored choice is play
        QTRY_VERIFY(player().isPlaying());
        state().setDeviceStatus(EDeviceStatus::needForActivation);
        QCOMPARE(m_app->screen(), App::Screen::Activation);
        QTRY_VERIFY(!player().isPlaying());
        QVERIFY(!policy().intendsToPlay());
        QCOMPARE(storedIntent(), QStringLiteral("stop"));
        state().setDeviceStatus(EDeviceStatus::active);
        // The store's listing may report a buffer of its own, so it is awaited before the test
        // sets one.
        testsupport::AppTestPlatform::waitForStoreListing(*m_app);
        storeBuffer(2 * Threshold);
        QTest::qWait(50);
        QVERIFY(!player().isPlaying());
    }

    void stopForClearStopsOnlyWhatPlays() {
        // Nothing plays yet, so this first call must leave the player stopped.
        policy().stopForClear();
        QVERIFY(!player().isPlaying());
        startPlaying();
        policy().stopForClear();
        QTRY_VERIFY(!player().isPlaying());
    }

    void clearCancelsTheArmedWait() {
        storeBuffer(Threshold - 1);
        policy().pressPlay();
        QVERIFY(policy().waitForBuffer());
        policy().stopForClear();
        QVERIFY(!policy().waitForBuffer());
        // Clearing also overwrites the stored choice; otherwise the ample buffer below, or a
        // restart, could start playback again.
        QCOMPARE(storedIntent(), QStringLiteral("stop"));
        storeBuffer(2 * Threshold);
        QTest::qWait(50);
        QVERIFY(!player().isPlaying());
    }

    // The operator's last choice outlives the process: a restarted player with a stored choice
    // to play starts by itself once the buffer allows, with no snack; one told to stop stays
    // silent.
    void choiceSurvivesARestart_data() {
        QTest::addColumn<QString>("presses");
        QTest::addColumn<qint64>("bufferAtPresses");
        QTest::addColumn<QString>("stored");
        QTest::newRow("play pressed above 360 s") << "P" << 2 * Threshold << "play";
        QTest::newRow("play, then stop") << "PP" << 2 * Threshold << "stop";
        QTest::newRow("automatic start armed") << "P" << Threshold << "play";
        QTest::newRow("armed, then cancelled") << "PP" << Threshold << "stop";
        QTest::newRow("no press (first start)") << "" << 2 * Threshold << "";
    }
    void choiceSurvivesARestart() {
        QFETCH(QString, presses);
        QFETCH(qint64, bufferAtPresses);
        QFETCH(QString, stored);
        storeBuffer(bufferAtPresses);
        // The presses follow each other with no wait between them, so "PP" also checks that the
        // second press counts as a stop or a cancel straight away.
        for (qsizetype i = 0; i < presses.size(); ++i)
            policy().pressPlay();
        QCOMPARE(storedIntent(), stored);

        restart();
        // A failed check inside restart() returns only from restart(), so the failure has to be
        // tested here before m_app is used again.
        if (QTest::currentTestFailed())
            return;
        // A stored "play" comes back as an armed wait, whether the player was playing or only
        // waiting before the restart.
        QCOMPARE(policy().waitForBuffer(), stored == QLatin1String("play"));
        storeBuffer(Threshold - 1);
        QTest::qWait(50);
        QVERIFY(!player().isPlaying());
        storeBuffer(Threshold);
        if (stored == QLatin1String("play"))
            QTRY_VERIFY(player().isPlaying());
        QTest::qWait(300); // past the messenger's hand-over delay
        QVERIFY(player().isPlaying() == (stored == QLatin1String("play")));
        QCOMPARE(m_app->messenger()->messages().size(), 0);
    }

    // Repeats the steps of restart() by hand, because that helper places the slot at once. Here
    // the ample buffer comes first and must leave the wait armed; placing the slot then starts
    // playback with no further buffer update.
    void resumeWaitsForTheSlotWhenTheBufferIsKnownFirst() {
        // A restart with the choice to play: the store's listing may tell the buffer before the
        // first tick has found the current slot.
        storeBuffer(2 * Threshold);
        policy().pressPlay();
        QTRY_VERIFY(player().isPlaying());
        m_app.reset();
        m_app = m_platform->startedActiveApp();
        QVERIFY(m_app);
        QVERIFY(!player().hasSongPart());
        storeBuffer(2 * Threshold);
        QTest::qWait(50);
        QVERIFY(!player().isPlaying());
        QVERIFY(policy().waitForBuffer());
        QCOMPARE(storedIntent(), QStringLiteral("play"));
        m_platform->placeCurrentSlot(*m_app);
        QTRY_VERIFY(player().isPlaying());
        QVERIFY(!policy().waitForBuffer());
    }

    // The bare rule leaves an unarmed wait unarmed when it stops playback, so the re-arming
    // checked here comes from the policy around it. The stored choice stays "play", and no message
    // is shown because the operator pressed nothing.
    void lowBufferStopReArmsTheAutomaticStart() {
        storeBuffer(2 * Threshold);
        policy().pressPlay();
        QTRY_VERIFY(player().isPlaying());
        storeBuffer(Threshold - 1);
        QTRY_VERIFY(!player().isPlaying());
        QVERIFY(policy().waitForBuffer());
        QCOMPARE(storedIntent(), QStringLiteral("play"));
        storeBuffer(Threshold);
        QTRY_VERIFY(player().isPlaying());
        QTest::qWait(300);
        QCOMPARE(messagesTitled(QStringLiteral("Ожидание буфера")), 0);
    }
};

// Supplies main() with a Qt application object, which the event processing in the polling checks
// relies on. The moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(PlaybackPolicyTest)
#include "playbackpolicytest.moc"
