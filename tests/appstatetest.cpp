/*
 * Runs an AppState through start-up and through single ticks, over fake services and a real
 * preferences file and documents directory inside a temporary directory. A test sets the fixture's
 * fields first and then builds the controller, because platform() reads the version at once while
 * its lambdas look at the availability flags only when the controller calls them. Tests that look
 * at the timer itself use makeApp(); those that count ticks use startedApp(), which stops the
 * timer so that the only ticks are their own. Between tests init() restores the flags, the
 * version, the dark mode and the credentials.
 */
#include "app/appstate.h"
#include "platform/battery.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "platform/darkmode.h"
#include "platform/fakeaudioplayer.h"
#include "platform/wakelock.h"
#include "support/apptestplatform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The controller's start-up and tick, with fake platform services and a real preferences file.
class AppStateTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The services get raw pointers to this clock and the fakes below, so the fixture must outlive
    // every controller; each controller is local to its test. init() does not set the clock back,
    // so tests may rely only on time differences.
    ManualClock m_clock;
    FakeDarkMode m_darkMode;
    FakeCredentialStore m_credentials;
    FakeWakeLock m_wakeLock;
    bool m_preferencesAvailable = true;
    bool m_documentsAvailable = true;
    /// How many reads of the documents directory succeed; negative: all of them.
    int m_documentsReadsLeft = -1;
    QString m_version = QStringLiteral("1.0.0");

    // The version is read here, so changing m_version afterwards has no effect on a controller
    // already built. The two directory and preferences lambdas capture this and see later changes
    // of the flags.
    PlatformServices platform() {
        PlatformServices services;
        services.clock = &m_clock;
        services.darkMode = &m_darkMode;
        services.credentials = &m_credentials;
        // A loopback address keeps the requests on this machine, so no test depends on a real
        // service.
        services.apiSettings = ApiSettings{QUrl("http://127.0.0.1:9"), 200, 200, {}};
        services.packageVersion = m_version;
        // Named after the running test function: a test can write the same file before the app
        // opens it, and different tests do not share settings. The data rows of one function do
        // share it.
        const QString file =
            m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + ".conf");
        services.openPreferences = [this, file]() -> std::unique_ptr<QSettings> {
            if (!m_preferencesAvailable)
                throw std::runtime_error("no preferences");
            return std::make_unique<QSettings>(file, QSettings::IniFormat);
        };
        // With m_documentsReadsLeft at 1, the first call lowers it to 0 and returns the path, and
        // the second call throws. A negative count meets neither condition, so it never runs out.
        services.documentsDirectory = [this] {
            if (!m_documentsAvailable || m_documentsReadsLeft == 0)
                throw std::runtime_error("no documents directory");
            if (m_documentsReadsLeft > 0)
                --m_documentsReadsLeft;
            return documentsPath();
        };
        services.makeAudioPlayer = [this] {
            return std::make_unique<FakeAudioPlayer>(&m_clock);
        };
        services.makeBattery = [] {
            return std::make_unique<FakeBattery>();
        };
        services.wakeLock = &m_wakeLock;
        return services;
    }

    QString documentsPath() const {
        return m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) +
                              QStringLiteral("-documents"));
    }

    /// A controller whose start-up has completed.
    testsupport::Settled<AppState> makeApp() {
        // Nothing is waited for here, so the result may still be unset and the timer is left as
        // the controller set it. Callers poll initResult() themselves or go through startedApp().
        return testsupport::Settled<AppState>(new AppState(platform()));
    }

    // Waits for the signal only while the result is unset; a spy made after the change would sit
    // out the full five seconds. A failed start-up ends the wait as well, so callers check the
    // result where it matters.
    testsupport::Settled<AppState> startedApp() {
        auto app = makeApp();
        if (app->initResult() == AppState::InitResult::unset) {
            QSignalSpy done(app.get(), &AppState::initResultChanged);
            done.wait(5000);
        }
        app->stopTimer(); // the tests drive the tick themselves
        return app;
    }

private Q_SLOTS:
    // Qt Test calls this before each data row too. A fresh credential store drops a token that an
    // earlier test inserted, which would otherwise turn a new device into a stored one.
    void init() {
        m_darkMode.dark = false;
        m_credentials = FakeCredentialStore();
        m_preferencesAvailable = true;
        m_documentsAvailable = true;
        m_documentsReadsLeft = -1;
        QVERIFY(QDir().mkpath(documentsPath()));
        m_version = QStringLiteral("1.0.0");
    }

    void startUpWithoutRecordNeedsActivation() {
        auto app = makeApp();
        QTRY_COMPARE(app->initResult(), AppState::InitResult::succeeded);
        // This is why the test takes makeApp(): startedApp() would already have stopped the timer.
        QVERIFY(app->isTimerRunning());
        QCOMPARE(app->device()->status(), EDeviceStatus::needForActivation);
        // The provider is in place even without a token; it then yields nullopt.
        QVERIFY(app->api()->hasTokenProvider());
        QCOMPARE(app->api()->currentToken(), std::nullopt);
    }

    void startUpFailures_data() {
        QTest::addColumn<bool>("preferencesAvailable");
        QTest::addColumn<bool>("documentsAvailable");
        QTest::addColumn<QString>("version");
        // Tells how far start-up got: the first two failures come before the tick starts, while an
        // empty version fails only after the timer is running.
        QTest::addColumn<bool>("tickStarted");
        QTest::newRow("no preferences store") << false << true << "1.0.0" << false;
        QTest::newRow("no documents directory") << true << false << "1.0.0" << false;
        QTest::newRow("device start-up fails") << true << true << "" << true;
    }
    void startUpFailures() {
        QFETCH(bool, preferencesAvailable);
        QFETCH(bool, documentsAvailable);
        QFETCH(QString, version);
        QFETCH(bool, tickStarted);
        m_preferencesAvailable = preferencesAvailable;
        m_documentsAvailable = documentsAvailable;
        m_version = version;
        auto app = makeApp();
        QTRY_COMPARE(app->initResult(), AppState::InitResult::failed);
        QCOMPARE(app->isTimerRunning(), tickStarted);
        // The device object depends on the preferences alone; it exists in the other two failures
        // as well.
        QCOMPARE(app->device() != nullptr, preferencesAvailable);
    }

    void failedSetUpOfAStoredDeviceStaysFailed() {
        // A stored device becomes active inside start-up; the music store's set-up then finds
        // no documents directory (start-up itself still had one).
        {
            // The inner scope destroys the QSettings object, which writes the record to disk,
            // before the app opens the same file.
            QSettings preferences(
                m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + ".conf"),
                QSettings::IniFormat);
            preferences.setValue("device", R"({"name":"Shop","id":"d1"})");
        }
        // The record and this token together make a stored device, so start-up goes straight to
        // active without an activation.
        m_credentials.entries.insert("deviceToken", "tok");
        // Start-up's own read uses up the one allowed; the music store's read then throws.
        m_documentsReadsLeft = 1;

        auto app = makeApp();
        // Waits for either outcome, so a wrong success is reported by the comparison below and not
        // as a timeout.
        QTRY_VERIFY(app->initResult() != AppState::InitResult::unset);
        QCOMPARE(app->device()->status(), EDeviceStatus::active);
        QCOMPARE(app->initResult(), AppState::InitResult::failed);
        QSignalSpy changes(app.get(), &AppState::initResultChanged);
        QTest::qWait(100); // the first listing of the music store ends meanwhile
        QCOMPARE(app->initResult(), AppState::InitResult::failed);
        QCOMPARE(changes.count(), 0);
    }

    void unreadablePreferencesStartAsNew() {
        const QString file =
            m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + ".conf");
        // The length is passed because the data begins with a zero byte, at which a plain C string
        // would end.
        const QByteArray junk("\x00\x01\xff\xfe[device\n\x80", 11);
        {
            QFile preferences(file);
            QVERIFY(preferences.open(QIODevice::WriteOnly));
            preferences.write(junk);
        }
        // Must come before the app is made. Qt Test also fails the test if no such warning
        // arrives, so this line checks the warning as well as hiding it.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("could not be read; kept as"));

        auto app = makeApp();
        QTRY_COMPARE(app->initResult(), AppState::InitResult::succeeded);
        QCOMPARE(app->device()->status(), EDeviceStatus::needForActivation);
        // The suffix after the fixed part varies, hence the wildcard; exactly one copy is
        // expected, holding the same bytes.
        const QFileInfoList kept =
            QDir(m_dir.path())
                .entryInfoList({QFileInfo(file).fileName() + ".unreadable-*"}, QDir::Files);
        QCOMPARE(kept.size(), 1);
        QFile keptFile(kept.first().filePath());
        QVERIFY(keptFile.open(QIODevice::ReadOnly));
        QCOMPARE(keptFile.readAll(), junk);
    }

    void startUpPreparesTheDocumentsDirectory_data() {
        QTest::addColumn<QByteArray>("existingLogo");
        QTest::newRow("first start copies the logo") << QByteArray();
        QTest::newRow("a logo already there is kept") << QByteArray("earlier logo");
    }
    void startUpPreparesTheDocumentsDirectory() {
        QFETCH(QByteArray, existingLogo);
        const QString logoPath = documentsPath() + QStringLiteral("/logo.png");
        if (!existingLogo.isEmpty()) {
            QFile logo(logoPath);
            QVERIFY(logo.open(QIODevice::WriteOnly));
            logo.write(existingLogo);
        }
        QFile asset(QStringLiteral(":/assets/images/logo.png"));
        QVERIFY(asset.open(QIODevice::ReadOnly));
        // An empty column means the bundled logo must be copied; otherwise the file written above
        // must survive with its own content.
        const QByteArray expected = existingLogo.isEmpty() ? asset.readAll() : existingLogo;

        auto app = startedApp();
        QCOMPARE(app->initResult(), AppState::InitResult::succeeded);
        // File work can go on after the start-up result is known, so readiness and the logo's size
        // are polled before the content is read.
        QTRY_VERIFY(app->files()->ready());
        QVERIFY(QFileInfo(documentsPath() + QStringLiteral("/.MusicStore")).isDir());
        QFile logo(logoPath);
        QTRY_VERIFY(logo.exists() && logo.size() == expected.size());
        QVERIFY(logo.open(QIODevice::ReadOnly));
        QCOMPARE(logo.readAll(), expected);
    }

    void componentsRunOnlyWhileTheDeviceIsActive() {
        auto app = startedApp();
        Playlist &playlist = *app->playlist();
        const auto hundredTicks = [&app] {
            for (int i = 0; i < 100; ++i)
                app->tick(); // the schedule is looked at on every hundredth tick
        };
        app->setDeviceStatus(EDeviceStatus::active); // the status reaction readies the schedule
        QTRY_COMPARE(playlist.ready(), std::optional<bool>(true));
        hundredTicks();
        QVERIFY(playlist.lastRequestAt()); // an empty schedule is fetched at once
        // Waits the fetch out, so that the inactive part begins with none under way.
        QTRY_VERIFY(!playlist.isFetching());

        // Long after the failed fetch another one is due, but not while the device is inactive.
        app->setDeviceStatus(EDeviceStatus::needForActivation);
        playlist.clear(); // forgets the fetch, so only the status can keep the next one back
        // Three hours in microseconds, 10,800,000,000, which does not fit in 32 bits; the qint64
        // factor widens the product.
        m_clock.advance(3 * 3600 * qint64(1'000'000));
        for (int i = 0; i < 3; ++i)
            hundredTicks();
        QVERIFY(!playlist.lastRequestAt());

        app->setDeviceStatus(EDeviceStatus::active);
        hundredTicks();
        QVERIFY(playlist.lastRequestAt());
        QTRY_VERIFY(!playlist.isFetching());
    }

    void heartbeatFlipsEveryTickWhileStatusUndecided() {
        m_version.clear(); // start-up fails: the status stays `checked`
        auto app = startedApp();
        QCOMPARE(app->device()->status(), EDeviceStatus::checked);
        QSignalSpy beats(app.get(), &AppState::heartbeatChanged);
        const bool before = app->heartbeat();
        for (int i = 0; i < 7; ++i)
            app->tick();
        // The undecided status leaves the counter at 0, a multiple of five, so each tick flips the
        // heartbeat. Seven is odd, so the final value is the opposite of the first.
        QCOMPARE(beats.count(), 7);
        QCOMPARE(app->heartbeat(), !before);
        QCOMPARE(app->tickCounter(), 0);
    }

    void counterAdvancesOnlyWhileActive() {
        auto app = startedApp();
        app->setDeviceStatus(EDeviceStatus::active);
        app->tick();
        QCOMPARE(app->tickCounter(), 1); // the first value after becoming active
        QSignalSpy beats(app.get(), &AppState::heartbeatChanged);
        // These ticks find the counter at 1 to 9 and leave it at 10.
        for (int i = 0; i < 9; ++i)
            app->tick();
        QCOMPARE(app->tickCounter(), 10);
        QCOMPARE(beats.count(), 1); // the heartbeat reads the counter before it advances: only at 5

        // 10 + 9989 = 9999, the highest value; the next tick wraps to 0.
        for (int i = 0; i < 9989; ++i)
            app->tick();
        QCOMPARE(app->tickCounter(), 9999);
        app->tick();
        QCOMPARE(app->tickCounter(), 0);
        app->tick();
        QCOMPARE(app->tickCounter(), 1);
    }

    // Outside the active status the counter stands still but is still what the heartbeat looks at.
    // Stuck at 7 it never gives a beat, whereas stuck at 0 it would give one per tick.
    void heartbeatStopsWhenLeftActiveOffAMultipleOfFive() {
        auto app = startedApp();
        app->setDeviceStatus(EDeviceStatus::active);
        for (int i = 0; i < 7; ++i)
            app->tick();
        QCOMPARE(app->tickCounter(), 7);
        app->setDeviceStatus(EDeviceStatus::needForActivation);
        QSignalSpy beats(app.get(), &AppState::heartbeatChanged);
        for (int i = 0; i < 20; ++i)
            app->tick();
        QCOMPARE(beats.count(), 0);
        QCOMPARE(app->tickCounter(), 7);
    }

    void darkModeIsPickedUpWithinOneSecondOfActiveTicks() {
        auto app = startedApp();
        QCOMPARE(app->isDark(), false);
        m_darkMode.dark = true;
        for (int i = 0; i < 300; ++i)
            app->tick(); // not active: never read
        QCOMPARE(app->isDark(), false);

        app->setDeviceStatus(EDeviceStatus::active);
        QSignalSpy changes(app.get(), &AppState::isDarkChanged);
        // Stops one tick short of the hundredth, where the dark mode is read.
        for (int i = 0; i < 99; ++i)
            app->tick();
        QCOMPARE(app->isDark(), false);
        app->tick(); // counter 100
        QCOMPARE(app->isDark(), true);
        // Brings the counter to 300, so the unchanged value is read twice more, at 200 and 300.
        for (int i = 0; i < 200; ++i)
            app->tick();
        QCOMPARE(changes.count(), 1); // an equal value is not written again
    }

    void isDarkIsReadAtConstruction() {
        m_darkMode.dark = true;
        auto app = startedApp();
        QCOMPARE(app->isDark(), true);
    }

    void timerRunsTheTick() {
        auto app = makeApp();
        QTRY_COMPARE(app->initResult(), AppState::InitResult::succeeded);
        QSignalSpy beats(app.get(), &AppState::heartbeatChanged);
        // The device waits for activation with the counter at 0, so each timer tick gives a beat;
        // three show that the timer repeats.
        QTRY_VERIFY(beats.count() >= 3);
        app->stopTimer();
        QVERIFY(!app->isTimerRunning());
    }
};

QTEST_GUILESS_MAIN(AppStateTest)
#include "appstatetest.moc"
