/*
 * Checks the home screen in two ways: its rules as static functions fed from data tables, and its
 * model over a started controller. The live tests change the buffer, the clock, the device status
 * or the fake audio player, then read the outcome from the model and its signals. Each test and
 * each data row gets a new platform and controller from init(), with a current slot in place, and
 * cleanup() takes both down again. The list of logged messages outlives a test, so the test that
 * reads it empties it first.
 */
#include "screens/homescreen.h"
#include "app/app.h"
#include "platform/fakeaudioplayer.h"
#include "services/files.h"
#include "services/player.h"
#include "support/apptestplatform.h"
#include "support/testsupport.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// In microseconds: 360 s, so twice the threshold is the 12 minutes that the frame test reads back.
constexpr qint64 Threshold = HomeScreen::BufferThreshold;

// Every message that reaches the log while a test runs.
QStringList g_logged;
// Takes messages of every type and category, so a test that compares the whole list must keep this
// handler installed for as short a time as it can.
void collectMessages(QtMsgType, const QMessageLogContext &, const QString &message) {
    g_logged << message;
}

} // namespace

Q_DECLARE_METATYPE(std::optional<double>)

// The home screen's rules, and the screen over a started controller (no window).
class HomeScreenTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::AppTestPlatform> m_platform;
    // Declared after the platform, so it is destroyed before it even if cleanup() does not run.
    testsupport::Settled<App> m_app;

    AppState &state() { return *m_app->appState(); }
    Files &files() { return *state().files(); }
    Player &player() { return *state().player(); }
    // Looks the model up on each call, because leaving the active status ends it and a kept
    // reference would dangle. Throwing stops a test with a message instead of a null dereference.
    HomeScreen &home() {
        HomeScreen *screen = m_app->homeScreen();
        if (!screen)
            throw std::runtime_error("no home screen shown");
        return *screen;
    }

    /// The music store recomputed the buffer.
    void storeBuffer(qint64 micros) { files().storeBufferForTest(micros); }

    // Starts the player directly, past the playback policy that pressPlay() goes through. The 720
    // s buffer is twice the threshold, and the wait runs the event loop until the player reports
    // that it plays.
    void startPlaying() {
        storeBuffer(2 * Threshold);
        player().play();
        QTRY_VERIFY(player().isPlaying());
    }

    /// Receivers of the music store's buffer notification: every listener connected to it.
    int bufferListeners() {
        struct Receivers : QObject {
            static int of(const QObject &object, const char *signal) {
                // receivers() is protected; a pointer to it taken here may be called on any object.
                return (object.*(&Receivers::receivers))(signal);
            }
        };
        // The signal is looked up by its text at run time. A rename would still compile and give 0
        // listeners before and after, so this string has to follow the signal's name.
        return Receivers::of(files(), SIGNAL(bufferSignalChanged()));
    }

private Q_SLOTS:
    // Runs before every data row as well. The slot gives the player a song part, which the
    // playback and ring tests build on.
    void init() {
        m_platform = std::make_unique<testsupport::AppTestPlatform>();
        m_app = m_platform->startedActiveApp();
        QVERIFY(m_app);
        QCOMPARE(m_app->screen(), App::Screen::Home);
        m_platform->placeCurrentSlot(*m_app);
        QVERIFY(player().hasSongPart());
    }

    // The controller runs on the platform's clock and fakes, so it has to go while they still
    // exist.
    void cleanup() {
        m_app.reset();
        m_platform.reset();
    }

    // Both values are shares of a full circle. With the toggle off the outer ring shows what
    // remains and the inner is 0; with it on the outer stays at 1 and the inner takes the
    // remaining share, so 0.25 gives 1.0 and 0.25. A missing slot counts as a whole one remaining.
    void rings_data() {
        QTest::addColumn<bool>("partToggle");
        QTest::addColumn<std::optional<double>>("remaining");
        QTest::addColumn<double>("outer");
        QTest::addColumn<double>("inner");
        QTest::newRow("shrinking arc") << false << std::optional(0.25) << 0.25 << 0.0;
        QTest::newRow("growing arc: inner hides what remains")
            << true << std::optional(0.25) << 1.0 << 0.25;
        QTest::newRow("no slot, toggle off: full circle")
            << false << std::optional<double>() << 1.0 << 0.0;
        QTest::newRow("no slot, toggle on: all hidden")
            << true << std::optional<double>() << 1.0 << 1.0;
        QTest::newRow("overrun clamps to nothing left")
            << false << std::optional(-0.1) << 0.0 << 0.0;
    }
    void rings() {
        QFETCH(bool, partToggle);
        QFETCH(std::optional<double>, remaining);
        QFETCH(double, outer);
        QFETCH(double, inner);
        const HomeScreen::Rings rings = HomeScreen::rings(partToggle, remaining);
        QCOMPARE(rings.outer, outer);
        QCOMPARE(rings.inner, inner);
    }

    // The rows sit on both sides of each limit. The button shows from 1000 us; up to and including
    // the threshold it is faint and in the error colour. One microsecond more raises alpha from 51
    // to 153, and the error colour then stays only while playing.
    void playButton_data() {
        QTest::addColumn<qint64>("buffer");
        QTest::addColumn<bool>("playing");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("errorColour");
        QTest::addColumn<int>("alpha");
        QTest::newRow("empty") << qint64(0) << false << false << true << 51;
        QTest::newRow("below 1 ms") << qint64(999) << false << false << true << 51;
        QTest::newRow("1 ms") << qint64(1000) << false << true << true << 51;
        QTest::newRow("exactly 360 s is too small") << Threshold << false << true << true << 51;
        QTest::newRow("exactly 360 s while playing") << Threshold << true << true << true << 51;
        QTest::newRow("360 s + 1 us, stopped") << Threshold + 1 << false << true << false << 153;
        QTest::newRow("360 s + 1 us, playing") << Threshold + 1 << true << true << true << 153;
    }
    void playButton() {
        QFETCH(qint64, buffer);
        QFETCH(bool, playing);
        QFETCH(bool, visible);
        QFETCH(bool, errorColour);
        QFETCH(int, alpha);
        const HomeScreen::PlayButton button = HomeScreen::playButton(buffer, playing);
        QCOMPARE(button.visible, visible);
        QCOMPARE(button.errorColour, errorColour);
        QCOMPARE(button.alpha, alpha);
    }

    // Masking keeps the length: all but the last four characters become asterisks, so twelve
    // characters give eight asterisks and 3456. With four characters there is nothing left to
    // hide.
    void maskToken_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("masked");
        QTest::newRow("long") << "abcdef123456"
                              << "********3456";
        QTest::newRow("five") << "12345"
                              << "*2345";
        QTest::newRow("four") << "1234"
                              << "1234";
        QTest::newRow("empty") << ""
                               << "";
    }
    void maskToken() {
        QFETCH(QString, token);
        QFETCH(QString, masked);
        QCOMPARE(HomeScreen::maskToken(token), masked);
    }

    void volumeLabel_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("label");
        QTest::newRow("half") << 0.5 << "50";
        QTest::newRow("left end") << 0.0 << "0";
        QTest::newRow("right end") << 1.0 << "100";
        // In binary floating point 0.29 * 100 comes out just below 29, so cutting off the fraction
        // would show 28.
        QTest::newRow("step with binary error") << 0.29 << "29";
        QTest::newRow("rounds to nearest") << 0.336 << "34";
    }
    void volumeLabel() {
        QFETCH(double, value);
        QFETCH(QString, label);
        QCOMPARE(HomeScreen::volumeLabel(value), label);
    }

    // At exactly the threshold the buffer still counts as too small, so the press leaves a wait in
    // the policy and the model passes that flag on. The spy counts both changes, on and off.
    void pressesGoToThePlaybackPolicy() {
        storeBuffer(Threshold);
        QSignalSpy waits(&home(), &HomeScreen::waitForBufferChanged);
        home().pressPlay();
        QVERIFY(state().playbackPolicy()->waitForBuffer());
        QVERIFY(home().waitForBuffer());
        QCOMPARE(waits.size(), 1);
        // The value is the same as before: the store's report, not a larger buffer, ends the wait.
        // Reaching the threshold is enough here, although a press at that level did not start
        // playback.
        storeBuffer(Threshold); // the policy starts playback and drops the wait
        QVERIFY(!home().waitForBuffer());
        QCOMPARE(waits.size(), 2);
        QTRY_VERIFY(player().isPlaying());
    }

    // A rebuild must reuse the model. One that connected again and kept the old connection would
    // add a listener each time, which a thousand rounds make plain against the count taken at the
    // start.
    void rebuildsKeepOneModelAndOneBufferListener() {
        const int listeners = bufferListeners();
        // A QPointer turns null when its object dies, so a new model that happened to get the same
        // address could not pass for the old one.
        QPointer<HomeScreen> first = &home();
        home().openServiceSheet();
        home().askClearPlaylist();
        for (int i = 0; i < 1000; ++i)
            m_app->rebuild();
        // Objects given to deleteLater() live until this event is handled. Sending it now keeps
        // them out of the count below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(m_app->findChildren<HomeScreen *>().size(), 1);
        QCOMPARE(&home(), first.data());
        QCOMPARE(bufferListeners(), listeners);
        // The open sheet and its confirmation are the model's: a rebuild does not close them.
        QVERIFY(home().sheetOpen());
        QCOMPARE(home().confirmation(), HomeScreen::Confirmation::Playlist);
    }

    void darkModeAndPackageInfoKeepTheModel() {
        QPointer<HomeScreen> first = &home();
        QSignalSpy version(&home(), &HomeScreen::versionTextChanged);
        // This changes the fake's value only; the state picks it up while it ticks, and the model
        // has to outlive every tick.
        m_platform->darkMode.dark = true;
        for (int i = 0; i < 100; ++i)
            state().tick();
        QVERIFY(state().isDark());
        QCOMPARE(&home(), first.data());
        home().setVersion(QStringLiteral("9.8.7"));
        QCOMPARE(home().versionText(), QStringLiteral("v: 9.8.7"));
        QCOMPARE(version.size(), 1);
    }

    void leavingActiveEndsTheModel() {
        QPointer<HomeScreen> first = &home();
        state().setDeviceStatus(EDeviceStatus::needForActivation);
        // The controller lets go of the model at once, while the object itself may die later in
        // the event loop, hence the wait on the pointer.
        QCOMPARE(m_app->homeScreen(), nullptr);
        QTRY_VERIFY(!first);
        state().setDeviceStatus(EDeviceStatus::active);
        QVERIFY(m_app->homeScreen());
        QVERIFY(!home().sheetOpen()); // a new activation, a new screen
        testsupport::AppTestPlatform::waitForStoreListing(*m_app);
    }

    void frameNotifiesOnlyWhenSomethingChanged() {
        storeBuffer(Threshold + 1);
        // Brings the model up to date with the new buffer before the spies exist, so they count
        // only what the heartbeats below cause.
        home().refresh();
        QSignalSpy frames(&home(), &HomeScreen::frameChanged);
        QSignalSpy rings(&home(), &HomeScreen::ringsChanged);
        for (int i = 0; i < 20; ++i)
            Q_EMIT state().heartbeatChanged(i % 2 == 0);
        QCOMPARE(frames.size(), 0);
        QCOMPARE(rings.size(), 0);
        // The slot moves on: the rings notify, the rest of the frame does not.
        const std::pair before{home().outerValue(), home().innerValue()};
        // One second in microseconds, enough to move the rings while nothing else in the frame
        // changes.
        m_platform->clock.advance(1'000'000);
        Q_EMIT state().heartbeatChanged(true);
        QCOMPARE(rings.size(), 1);
        QVERIFY(std::pair(home().outerValue(), home().innerValue()) != before);
        QCOMPARE(frames.size(), 0);
        // Unlike storeBuffer(), this passes false, so the model learns of the new value from a
        // heartbeat and not from the store.
        files().storeBufferForTest(2 * Threshold, false);
        QCOMPARE(frames.size(), 0); // seen at the next flip, not before
        for (int i = 0; i < 5; ++i)
            Q_EMIT state().heartbeatChanged(i % 2 == 0);
        // Five flips give one notification: one flip finds the new buffer and the others find
        // nothing new. Twice the threshold is 720 s, shown as 00:12:00.
        QCOMPARE(frames.size(), 1);
        QCOMPARE(home().bufferTime(), QStringLiteral("00:12:00"));
    }

    void singleTapLogsTheTokenMasked() {
        // The token has 24 characters, so twenty asterisks must stand before the last four.
        state().device()->fillFromJsonAndString({}, QStringLiteral("secret-device-token-7f3a"));
        g_logged.clear();
        // The masked token is a debug line: on here whatever the build's default.
        QLoggingCategory::setFilterRules(QStringLiteral("melodeck.home.debug=true"));
        // The handler is in place for the tap alone, so the list can be compared as a whole. The
        // earlier handler is back before the comparison, and a failure is reported in the usual
        // way.
        const QtMessageHandler previous = qInstallMessageHandler(collectMessages);
        home().tapReadout();
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(g_logged, QStringList{QStringLiteral("********************7f3a")});
    }

    // The rows cross both questions with both answers, as НЕТ has to leave everything running
    // whichever question was asked.
    void serviceSheetConfirmations_data() {
        QTest::addColumn<bool>("buffer");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("text");
        const QString playlist =
            QStringLiteral("Действительно хотите очистить плейлист? За действием последует "
                           "повторная загрузка актуальных плейлистов.");
        const QString buffer =
            QStringLiteral("Действительно хотите очистить буфер? За действием последует "
                           "повторная загрузка актуального потока.");
        QTest::newRow("playlist, НЕТ") << false << false << playlist;
        QTest::newRow("playlist, ДА") << false << true << playlist;
        QTest::newRow("buffer, НЕТ") << true << false << buffer;
        QTest::newRow("buffer, ДА") << true << true << buffer;
    }
    void serviceSheetConfirmations() {
        QFETCH(bool, buffer);
        QFETCH(bool, yes);
        QFETCH(QString, text);
        // Playback has to run first: a clear then shows as a stop, and НЕТ as playback that goes
        // on.
        startPlaying();
        // Spied on rather than polled, because a short clear could begin and end between two looks
        // at the flag.
        QSignalSpy clearing(&files(), &Files::isClearingChanged);

        home().openServiceSheet();
        QVERIFY(home().sheetOpen());
        QVERIFY(!home().clearBufferDimmed());
        if (buffer)
            home().askClearBuffer();
        else
            home().askClearPlaylist();
        QCOMPARE(home().confirmationTitle(), QStringLiteral("Подтверждение"));
        QCOMPARE(home().confirmationText(), text);

        home().answerConfirmation(yes);
        // Both close at once, without waiting for the clear.
        QVERIFY(!home().sheetOpen());
        QCOMPARE(home().confirmation(), HomeScreen::Confirmation::None);
        if (yes)
            QTRY_VERIFY(!player().isPlaying());
        else
            QVERIFY(player().isPlaying());
        // Of the four rows only ДА to the playlist question may empty the playlist. Clearing the
        // buffer stops the player too but leaves the playlist in place.
        QCOMPARE(state().playlist()->data().isEmpty(), yes && !buffer);
        if (yes && buffer)
            QTRY_VERIFY(!clearing.isEmpty());
        else
            QCOMPARE(clearing.size(), 0);
    }

    void clearBufferWaitsUntilThePlayerLetsGoOfItsSong() {
        const QString song = files().storeDir() + QStringLiteral("/a.mp3");
        QFile file(song);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        startPlaying();
        FakeAudioPlayer *audio = testsupport::AppTestPlatform::audioPlayer(*m_app);
        testsupport::runTask(audio->setSource(song)); // the song that plays is open
        // Holding the unload back opens up the moment between the request and the player letting
        // go of the file, which would otherwise pass too fast to look at.
        audio->setHolding(FakeAudioPlayer::Operation::Unload);

        home().openServiceSheet();
        home().askClearBuffer();
        home().answerConfirmation(true);
        QTRY_COMPARE(audio->pending().size(), 1);
        // Gives a clear that did not wait for the unload the time to delete the file; without the
        // pause the two checks below could pass too early.
        QTest::qWait(100);
        QVERIFY(QFile::exists(song)); // still open: not deleted
        QVERIFY(!files().isClearing());

        // Holding ends before the pending unload is released, so a later unload would not get
        // stuck.
        audio->setHolding(FakeAudioPlayer::Operation::Unload, false);
        audio->completePending();
        QTRY_VERIFY(!QFileInfo::exists(files().storeDir()));
        QCOMPARE(audio->filesDeletedWhileOpen(), QStringList());
    }

    void clearBufferDoesNothingWhileAClearRuns() {
        // The clear cannot finish while this hold exists. Keeping it in an optional makes the end
        // of the download a step of the test: reset() destroys the hold.
        std::optional<Files::BusyHold> download;
        download.emplace(files()); // a download runs: the clear waits for it
        startDetachedClear();
        QTRY_VERIFY(files().isClearing());
        home().openServiceSheet();
        QVERIFY(home().clearBufferDimmed());
        home().askClearBuffer();
        QCOMPARE(home().confirmation(), HomeScreen::Confirmation::None);
        QVERIFY(home().sheetOpen());
        download.reset();
        // The detached clear works on a reference to the store, so it has to end before cleanup()
        // destroys the controller.
        QTRY_VERIFY(!files().isClearing());
    }

private:
    // The returned task is dropped and the coroutine runs on by itself. The store is a parameter
    // and not a capture: captures live in the lambda object, which is gone when this function
    // returns, while parameters are kept in the coroutine's own frame.
    void startDetachedClear() {
        auto run = [](Files &store) -> QCoro::Task<> {
            co_await store.clear();
        };
        run(files());
    }
};

QTEST_MAIN(HomeScreenTest)
#include "homescreentest.moc"
