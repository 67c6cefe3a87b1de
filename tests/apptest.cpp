/*
 * Checks which screen the root App shows for a start-up result and device status, and how it
 * reacts to insertion, focus, detach and disposal. The pure decisions, App::viewProcessor and
 * FocusWatch, are run from tables without an app; the other tests build a whole App on
 * AppTestPlatform and act on it through its AppState. Changes to the platform, such as a missing
 * version or missing preferences, must be made before services() or a started app is asked for.
 * Where a test needs ticks it calls tick() itself, and results that arrive later are polled with
 * the QTRY macros.
 */
#include "app/app.h"
#include "platform/fakeaudioplayer.h"
#include "screens/activationscreen.h"
#include "screens/homescreen.h"
#include "services/files.h"
#include "services/playbackpolicy.h"
#include "services/player.h"
#include "support/apptestplatform.h"
#include "support/testsupport.h"

#include <QCoroSignal>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>

// Makes the optional status usable as a test data column. It has to stand at global scope and
// before the first use of the type in addColumn or QFETCH.
Q_DECLARE_METATYPE(std::optional<EDeviceStatus>)

namespace {

using InitResult = AppState::InitResult;
using Screen = App::Screen;

// A platform answer that arrives when the test says so.
class PendingAnswer : public QObject {
    Q_OBJECT

public:
    // Empty both before the answer and when the platform cannot tell; only the signal separates
    // the two.
    std::optional<PackageInfo> info;
    bool taken = false; // the waiting source has taken the answer
    // The value is stored before the signal, because the waiting coroutine reads info once it
    // resumes. A signal sent before anyone waits is lost, so the source must already have been
    // started.
    void answer(std::optional<PackageInfo> value) {
        info = std::move(value);
        Q_EMIT answered();
    }

Q_SIGNALS:
    void answered();
};

} // namespace

// The root view without a window: screen selection, package information, focus, detach and
// disposal over a real controller with fake platform services.
class AppTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::AppTestPlatform> m_platform;

private Q_SLOTS:
    // A new platform for each test and data row, so a cleared version or a missing preferences
    // store does not reach the next one.
    void init() { m_platform = std::make_unique<testsupport::AppTestPlatform>(); }
    // Runs after the test function has returned, when its local app is already gone; the fakes
    // therefore outlive the app that uses them.
    void cleanup() { m_platform.reset(); }

    // The rows fix the order of the decision: a failed result gives the error screen whatever the
    // status, an unset one gives waiting even for an active device, and only after success does
    // the status choose the screen.
    void viewProcessor_data() {
        QTest::addColumn<InitResult>("initResult");
        QTest::addColumn<std::optional<EDeviceStatus>>("status");
        QTest::addColumn<Screen>("screen");
        const std::optional<EDeviceStatus> none;
        QTest::newRow("failed wins over active")
            << InitResult::failed << std::optional(EDeviceStatus::active) << Screen::Error;
        QTest::newRow("failed wins over activation")
            << InitResult::failed << std::optional(EDeviceStatus::needForActivation)
            << Screen::Error;
        QTest::newRow("failed, no device") << InitResult::failed << none << Screen::Error;
        QTest::newRow("unset, active")
            << InitResult::unset << std::optional(EDeviceStatus::active) << Screen::Waiting;
        QTest::newRow("unset, no device") << InitResult::unset << none << Screen::Waiting;
        QTest::newRow("succeeded, checked")
            << InitResult::succeeded << std::optional(EDeviceStatus::checked) << Screen::Waiting;
        QTest::newRow("succeeded, needs activation")
            << InitResult::succeeded << std::optional(EDeviceStatus::needForActivation)
            << Screen::Activation;
        QTest::newRow("succeeded, active")
            << InitResult::succeeded << std::optional(EDeviceStatus::active) << Screen::Home;
    }
    void viewProcessor() {
        QFETCH(InitResult, initResult);
        QFETCH(std::optional<EDeviceStatus>, status);
        QFETCH(Screen, screen);
        QCOMPARE(App::viewProcessor(initResult, status), screen);
    }

    void focusWatch_data() {
        // v/h: content visible/hidden; f/b: application in the foreground/background.
        QTest::addColumn<QString>("events");
        // One digit for each event, 1 where that event gained focus.
        QTest::addColumn<QString>("gains");
        QTest::newRow("first display") << "v"
                                       << "1";
        QTest::newRow("shown again after hidden") << "v h v"
                                                  << "1 0 1";
        QTest::newRow("visible twice counts once") << "v v"
                                                   << "1 0";
        QTest::newRow("back to the foreground while visible") << "v b f"
                                                              << "1 0 1";
        QTest::newRow("foreground at start is no gain") << "f v f"
                                                        << "0 1 0";
        // Focus needs both visible content and the foreground, and the gain falls on the event
        // that completes the pair. Here b and v each leave one half missing, so only f gives 1.
        QTest::newRow("shown in the background, then resumed") << "b v f"
                                                               << "0 0 1";
        QTest::newRow("resumed while hidden") << "v h b f"
                                              << "1 0 0 0";
    }
    void focusWatch() {
        QFETCH(QString, events);
        QFETCH(QString, gains);
        // A new watch counts as in the foreground with nothing visible: a single v is already a
        // gain, and a leading f is none.
        FocusWatch watch;
        QStringList seen;
        for (const QString &event : events.split(QLatin1Char(' '))) {
            bool gained = false;
            if (event == QLatin1String("v") || event == QLatin1String("h"))
                gained = watch.setContentVisible(event == QLatin1String("v"));
            else
                gained = watch.setForeground(event == QLatin1String("f"));
            seen << (gained ? QStringLiteral("1") : QStringLiteral("0"));
        }
        QCOMPARE(seen.join(QLatin1Char(' ')), gains);
    }

    void screenFollowsStartUpAndStatus() {
        // Holds the token back until release(), which keeps start-up in its waiting phase long
        // enough to be looked at. It is declared before the app so that it outlives it.
        testsupport::HeldCredentialStore held;
        held.inner.entries.insert(QStringLiteral("deviceToken"), QStringLiteral("token-0001"));
        // Has to be set before services() is called, as the app is built from what that returns.
        m_platform->credentialStore = &held;
        m_platform->storedDevice = true;
        auto app = testsupport::makeApp(m_platform->services());
        QCOMPARE(app->screen(), Screen::Waiting); // start-up still reads the token
        QCOMPARE(app->screenModel(), nullptr);

        held.release();
        QTRY_COMPARE(app->screen(), Screen::Home);
        // From here on the status changes only when the test sets it, with no timer tick in
        // between.
        app->appState()->stopTimer();
        QVERIFY(app->homeScreen());

        // The service forgot the device: a new activation screen replaces the home screen.
        app->appState()->setDeviceStatus(EDeviceStatus::needForActivation);
        // Compared without waiting: the screen follows a status change within the call.
        QCOMPARE(app->screen(), Screen::Activation);
        QVERIFY(qobject_cast<ActivationScreen *>(app->screenModel()));
        QCOMPARE(app->homeScreen(), nullptr);

        app->appState()->setDeviceStatus(EDeviceStatus::active);
        QCOMPARE(app->screen(), Screen::Home);
        // The music store may still be listing its files; that work is waited for before the app
        // and its platform go away.
        testsupport::AppTestPlatform::waitForStoreListing(*app);
    }

    void noStoredDeviceShowsTheActivationScreen() {
        auto app = m_platform->startedApp();
        QCOMPARE(app->screen(), Screen::Activation);
        QVERIFY(qobject_cast<ActivationScreen *>(app->screenModel()));
    }

    void failedStartUpStaysOnTheErrorScreen() {
        m_platform->version.clear(); // the device cannot start without a version
        auto app = testsupport::makeApp(m_platform->services());
        QTRY_COMPARE(app->appState()->initResult(), InitResult::failed);
        app->appState()->stopTimer();
        QCOMPARE(app->screen(), Screen::Error);
        // The failed result outranks the status, as in the table for viewProcessor, here through
        // the real signals.
        app->appState()->setDeviceStatus(EDeviceStatus::active);
        QCOMPARE(app->screen(), Screen::Error);
        QCOMPARE(app->screenModel(), nullptr);
        testsupport::AppTestPlatform::waitForStoreListing(*app);
    }

    void darkModeChangeRebuildsWithTheSameHomeScreen() {
        auto app = m_platform->startedActiveApp();
        // A QPointer becomes null when its object is destroyed, so a new home screen is noticed
        // even if it were given the old one's address.
        QPointer<HomeScreen> before = app->homeScreen();
        QSignalSpy rebuilt(app.get(), &App::screenChanged);
        m_platform->darkMode.dark = true;
        // The dark mode is read on every hundredth active tick, so a hundred ticks include one
        // reading wherever the counter stands.
        for (int i = 0; i < 100; ++i)
            app->appState()->tick();
        QVERIFY(app->appState()->isDark());
        // One change gives one rebuild, and the rebuild keeps the home screen object.
        QCOMPARE(rebuilt.size(), 1);
        QVERIFY(app->homeScreen());
        QCOMPARE(app->homeScreen(), before.data());
    }

    void packageInfoIsUnknownUntilThePlatformAnswers_data() {
        QTest::addColumn<bool>("answers");
        QTest::newRow("answers") << true;
        QTest::newRow("cannot tell") << false;
    }
    void packageInfoIsUnknownUntilThePlatformAnswers() {
        QFETCH(bool, answers);
        auto app = m_platform->startedActiveApp();
        // Declared after the app and so destroyed before it. The coroutine below holds a reference
        // to it, which is why the test must not end until the answer has been taken.
        PendingAnswer pending;
        app->setPackageInfoSource([&pending]() -> QCoro::Task<std::optional<PackageInfo>> {
            // Suspends here until the test answers, so inserted() returns while the package
            // information is still unknown.
            co_await qCoro(&pending, &PendingAnswer::answered);
            pending.taken = true;
            co_return pending.info;
        });
        app->inserted();
        QCOMPARE(app->packageInfo(), PackageInfo());
        QCOMPARE(app->packageInfo().buildSignature, QStringLiteral("Unknown"));
        QCOMPARE(app->homeScreen()->versionText(), QStringLiteral("v: Unknown"));
        QPointer<HomeScreen> before = app->homeScreen();

        PackageInfo real;
        real.version = QStringLiteral("2.3.4");
        // The second row answers with nothing, after which the version must remain Unknown.
        pending.answer(answers ? std::optional(real) : std::nullopt);
        // Once the answer is taken the root view has dealt with it (nothing outlives the test).
        QTRY_VERIFY(pending.taken);
        // In the row without an answer this already holds beforehand; waiting for taken first
        // makes it a check of the state after the answer.
        QTRY_COMPARE(app->packageInfo().version,
                     answers ? QStringLiteral("2.3.4") : QStringLiteral("Unknown"));
        // The version text changes inside the existing home screen; no new one is made.
        QCOMPARE(app->homeScreen(), before.data());
        if (answers)
            QCOMPARE(app->homeScreen()->versionText(), QStringLiteral("v: 2.3.4"));
    }

    void insertedStartsTheUpdateCheckOnce() {
        auto app = testsupport::makeApp(m_platform->services());
        int started = 0;
        // Stands in for the real update service and only counts, so the second inserted() can be
        // seen to start nothing.
        app->setUpdateServiceStarter([&started](App &) { ++started; });
        app->inserted();
        app->inserted();
        QCOMPARE(started, 1);
        testsupport::AppTestPlatform::waitForStoreListing(*app);
    }

    void focusGainAsksForASizeCheck_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("first display") << "display";
        QTest::newRow("back to the foreground") << "resume";
    }
    void focusGainAsksForASizeCheck() {
        QFETCH(QString, how);
        auto app = m_platform->startedActiveApp();
        DownloadScheduler &scheduler = *app->appState()->downloadScheduler();
        // Coming back to the foreground is a gain only if the content was visible before. Showing
        // it already makes one request, which has to be used up and checked as gone, or the final
        // check would pass on the old request.
        if (how == QLatin1String("resume")) {
            app->setContentVisible(true);
            // A size check takes the request made by the first focus gain.
            testsupport::runTask(scheduler.stimulus(1));
            app->setForeground(false);
            QVERIFY(!scheduler.sizeCheckRequested());
        }
        // Created after the preparation, so that the first display in the resume row is not
        // counted.
        QSignalSpy gained(app.get(), &App::focusGained);
        if (how == QLatin1String("resume"))
            app->setForeground(true);
        else
            app->setContentVisible(true);
        QVERIFY(scheduler.sizeCheckRequested());
        QCOMPARE(gained.size(), 1);
    }

    void focusGainBeforeTheMusicStoreExistsChangesNothing() {
        m_platform->preferencesAvailable = false; // start-up ends before the music store is made
        auto app = testsupport::makeApp(m_platform->services());
        QTRY_COMPARE(app->appState()->initResult(), InitResult::failed);
        // Shows that the test really reaches the case without a music store; the focus gain must
        // still be signalled and must not touch the missing object.
        QCOMPARE(app->appState()->files(), nullptr);
        QSignalSpy gained(app.get(), &App::focusGained);
        app->setContentVisible(true);
        QCOMPARE(gained.size(), 1);
    }

    void detachExitsOnlyWhileTheAudioPlayerPlays_data() {
        QTest::addColumn<bool>("playing");
        QTest::newRow("playing") << true;
        QTest::newRow("stopped") << false;
    }
    void detachExitsOnlyWhileTheAudioPlayerPlays() {
        QFETCH(bool, playing);
        auto app = m_platform->startedActiveApp();
        std::optional<int> exitCode;
        // Replaces the real exit, which would end the test run. The optional stays empty when exit
        // is not called, which sets that apart from a call with code 0.
        app->setProcessExit([&exitCode](int code) { exitCode = code; });
        testsupport::AppTestPlatform::audioPlayer(*app)->setState(
            playing ? AudioPlayer::State::Playing : AudioPlayer::State::Stopped);
        app->detached();
        QCOMPARE(exitCode, playing ? std::optional(0) : std::nullopt);
    }

    void detachBeforeTheAudioPlayerExistsDoesNothing() {
        // Without preferences start-up ends early, so detached() has no audio player to ask and
        // must not exit.
        m_platform->preferencesAvailable = false;
        auto app = testsupport::makeApp(m_platform->services());
        QTRY_COMPARE(app->appState()->initResult(), InitResult::failed);
        bool exited = false;
        app->setProcessExit([&exited](int) { exited = true; });
        app->detached();
        QVERIFY(!exited);
    }

    void disposalStopsTheTickThenStopsAndReleasesTheAudioPlayer() {
        auto app = m_platform->startedActiveApp();
        // The timer has to be running first, or the check after dispose() would prove nothing.
        app->appState()->runTimer();
        FakeAudioPlayer *audio = testsupport::AppTestPlatform::audioPlayer(*app);
        QVERIFY(audio);
        audio->setState(AudioPlayer::State::Playing);
        // Drops the commands from start-up, so the log holds only what dispose() causes.
        audio->clearCommands();
        app->dispose();
        QVERIFY(!app->appState()->isTimerRunning());
        // The timer has stopped by the time dispose() returns, but the audio commands may come
        // later and are polled. The list is compared in order, so a release before the stop fails.
        QTRY_COMPARE(audio->log(),
                     (QStringList{QStringLiteral("stop"), QStringLiteral("release")}));
        QVERIFY(audio->isReleased());
    }

    // The tick notices a step of the wall clock: the slot of the new time plays at once from
    // its position, and after a step back today is due to be fetched again.
    void wallClockStepIsFollowedAtTheNextTick() {
        auto app = m_platform->startedActiveApp();
        QVERIFY(app);
        AppState &state = *app->appState();
        m_platform->placeCurrentSlot(*app, 600'000, 150'000);
        // The first tick's download step reckons the buffer from the real (empty) store; the
        // test's buffer goes in after it, or that reckoning would stop the music as too short.
        QTRY_VERIFY(state.playlist()->ready() == true);
        // The spy must exist before the tick whose buffer reckoning it waits for.
        QSignalSpy bufferStored(state.files(), &Files::bufferSignalChanged);
        state.tick();
        QTRY_VERIFY(!bufferStored.isEmpty());
        // Twice the threshold, so the policy does not take the buffer for too short and the music
        // can start.
        state.files()->storeBufferForTest(2 * PlaybackPolicy::BufferThreshold);
        state.playbackPolicy()->pressPlay();
        FakeAudioPlayer *audio = testsupport::AppTestPlatform::audioPlayer(*app);
        QTRY_COMPARE(audio->state(), AudioPlayer::State::Playing);
        // Lets the policy settle while playing; the log is cleared after it, so a playFrom found
        // later comes from the clock step alone.
        state.tick();
        audio->clearCommands();

        // Microseconds, so this is one minute back. The slot was at 150,000 ms and must now play
        // from 90,000 ms.
        m_platform->clock.stepWall(-60'000'000);
        state.tick();
        QTRY_VERIFY(!audio->log().filter(QStringLiteral("playFrom")).isEmpty());
        const QString play = audio->log().filter(QStringLiteral("playFrom")).constFirst();
        // Takes everything from the third space-separated field on as the position, so it relies
        // on a log entry whose path has no spaces.
        QCOMPARE(play.section(QLatin1Char(' '), 2).toLongLong(), 90'000); // 150 s - 60 s
        QVERIFY(state.playlist()->dayToRestore());
    }
};

QTEST_MAIN(AppTest)
#include "apptest.moc"
