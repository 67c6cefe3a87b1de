#include "services/playbackpolicy.h"
#include "app/app.h"
#include "services/files.h"
#include "services/player.h"
#include "support/apptestplatform.h"

#include <QSignalSpy>
#include <QTest>

namespace {

constexpr qint64 Threshold = PlaybackPolicy::BufferThreshold;

} // namespace

// When playback runs: the operator's presses, the armed wait for the buffer, and the automatic
// start and stop at 360 s, over a started controller with a current slot (no window).
class PlaybackPolicyTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::AppTestPlatform> m_platform;
    testsupport::Settled<App> m_app;

    AppState &state() { return *m_app->appState(); }
    Files &files() { return *state().files(); }
    Player &player() { return *state().player(); }
    PlaybackPolicy &policy() { return *state().playbackPolicy(); }

    /// The music store recomputed the buffer.
    void storeBuffer(qint64 micros) { files().storeBufferForTest(micros); }

    void startPlaying() {
        storeBuffer(2 * Threshold);
        player().play();
        QTRY_VERIFY(player().isPlaying());
    }

    int messagesTitled(const QString &title) const {
        int count = 0;
        for (const Message &message : m_app->messenger()->messages())
            count += message.title == title ? 1 : 0;
        return count;
    }

private Q_SLOTS:
    void init() {
        m_platform = std::make_unique<testsupport::AppTestPlatform>();
        m_app = m_platform->startedActiveApp();
        QVERIFY(m_app);
        m_platform->placeCurrentSlot(*m_app);
        QVERIFY(player().hasSongPart());
    }

    void cleanup() {
        m_app.reset();
        m_platform.reset();
    }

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
        QCOMPARE(PlaybackPolicy::onBuffer(wait, buffer, playing), action);
        QCOMPARE(wait, waitAfter);
    }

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
        QCOMPARE(waits.size(), 2);
        QTRY_VERIFY(player().isPlaying());
    }

    void secondFaintPressCancelsTheWaitSilently() {
        storeBuffer(Threshold - 1);
        policy().pressPlay();
        policy().pressPlay();
        QVERIFY(!policy().waitForBuffer());
        storeBuffer(Threshold);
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

    void stopsPlaybackWhateverScreenIsShown() {
        startPlaying();
        state().setDeviceStatus(EDeviceStatus::needForActivation); // no home screen any more
        QCOMPARE(m_app->screen(), App::Screen::Activation);
        storeBuffer(Threshold - 1);
        QTRY_VERIFY(!player().isPlaying());
        state().setDeviceStatus(EDeviceStatus::active);
        testsupport::AppTestPlatform::waitForStoreListing(*m_app);
    }

    void stopForClearStopsOnlyWhatPlays() {
        policy().stopForClear();
        QVERIFY(!player().isPlaying());
        startPlaying();
        policy().stopForClear();
        QTRY_VERIFY(!player().isPlaying());
    }
};

QTEST_MAIN(PlaybackPolicyTest)
#include "playbackpolicytest.moc"
