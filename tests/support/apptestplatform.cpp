/*
 * Builds App objects on test platform services and takes them down without leaving work running.
 * services() fills a PlatformServices with pointers and callbacks that lead back into the
 * AppTestPlatform, so the platform must outlive each App made from it. startedApp() makes an App
 * through makeApp(), runs the event loop until start-up is decided and stops the tick timer;
 * startedActiveApp() goes on from there to an active device. The Settled pointers they return call
 * settle() before the delete.
 */
#include "support/apptestplatform.h"

#include "env/era.h"
#include "platform/battery.h"
#include "platform/fakeaudioplayer.h"
#include "services/files.h"
#include "services/player.h"
#include "support/testsupport.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <stdexcept>

namespace testsupport {

QCoro::Task<std::optional<QString>> HeldCredentialStore::read(QString key) {
    // The flag is tested before waiting, because a read begun after release() would wait for a
    // signal that has already gone by.
    if (m_held)
        co_await qCoro(this, &HeldCredentialStore::released);
    co_return co_await inner.read(std::move(key));
}

void HeldCredentialStore::release() {
    // Cleared before the signal, so that a read begun by a resumed coroutine does not wait again.
    m_held = false;
    Q_EMIT released();
}

void settle(AppState &state) {
    state.stopTimer();
    const Files *files = state.files();
    if (!files)
        return;
    QThreadPool *workers = QThreadPool::globalInstance();
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 10000) {
        // Waiting for the pool alone is not enough: posted events must also run on this thread,
        // and a coroutine they resume may start new work. Each round therefore does both and then
        // tests all three conditions together.
        workers->waitForDone(100);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!files->busy() && !files->isClearing() && workers->activeThreadCount() == 0)
            return;
    }
    qWarning("the music store's work did not end within 10 s");
}

void SettledDelete::operator()(AppState *state) const {
    if (state)
        settle(*state);
    delete state;
}

void SettledDelete::operator()(App *app) const {
    if (app && app->appState())
        settle(*app->appState());
    delete app;
}

Settled<App> makeApp(PlatformServices services) {
    return Settled<App>(new App(std::move(services)));
}

AppTestPlatform::AppTestPlatform()
    : clock(QDateTime::currentMSecsSinceEpoch() * 1000) {}

PlatformServices AppTestPlatform::services() {
    PlatformServices services;
    services.clock = &clock;
    services.darkMode = &darkMode;
    services.credentials = credentialStore ? credentialStore : &credentials;
    // Nothing listens there: requests fail at once.
    services.apiSettings = ApiSettings{QUrl(QStringLiteral("http://127.0.0.1:9")), 200, 200, {}};
    services.packageVersion = version;
    // The first call gives preferences-1.conf and documents-1, the second preferences-2.conf and
    // documents-2. With preferencesFile set, the documents directory still changes on each call.
    ++m_made;
    const QString file = preferencesFile.isEmpty()
                             ? dir.filePath(QStringLiteral("preferences-%1.conf").arg(m_made))
                             : preferencesFile;
    // The file path is fixed now, but preferencesAvailable and storedDevice are read when the
    // callback runs, so a test can still change them after services().
    services.openPreferences = [this, file]() -> std::unique_ptr<QSettings> {
        if (!preferencesAvailable)
            throw std::runtime_error("no preferences");
        auto preferences = std::make_unique<QSettings>(file, QSettings::IniFormat);
        // Written at each opening, over a device record the file may already hold.
        if (storedDevice) {
            preferences->setValue(QStringLiteral("device"),
                                  QStringLiteral("{\"name\":\"Test\",\"id\":\"d1\",\"_created\":0,"
                                                 "\"timezoneOffset\":0,\"playlistID\":\"p1\"}"));
        }
        return preferences;
    };
    const QString documents = dir.filePath(QStringLiteral("documents-%1").arg(m_made));
    QDir().mkpath(documents);
    services.documentsDirectory = [documents] {
        return documents;
    };
    services.makeAudioPlayer = [this] {
        return std::make_unique<FakeAudioPlayer>(&clock);
    };
    services.makeBattery = [] {
        return std::make_unique<FakeBattery>();
    };
    services.wakeLock = &wakeLock;
    return services;
}

Settled<App> AppTestPlatform::startedApp() {
    auto app = makeApp(services());
    // Start-up may be decided before makeApp() returns; waiting for a change would then use up the
    // 5 s and give null. A failed start-up also counts as decided and its App is returned.
    if (app->appState()->initResult() == AppState::InitResult::unset) {
        QSignalSpy done(app->appState(), &AppState::initResultChanged);
        if (!done.wait(5000))
            return nullptr;
    }
    app->appState()->stopTimer();
    waitForStoreListing(*app);
    return app;
}

void AppTestPlatform::waitForStoreListing(const App &app) {
    // Bounded: a start-up that never lists the store leaves nothing behind either.
    (void)QTest::qWaitFor(
        [&app] {
            const Files *files = app.appState()->files();
            return !files || files->ready() ||
                   app.appState()->initResult() == AppState::InitResult::failed;
        },
        2000);
}

Settled<App> AppTestPlatform::startedActiveApp() {
    auto app = startedApp();
    if (!app)
        return nullptr;
    app->appState()->setDeviceStatus(EDeviceStatus::active);
    // The music store's set-up runs when the device becomes active.
    for (int i = 0; i < 500 && !(app->appState()->files() && app->appState()->files()->ready());
         ++i)
        QTest::qWait(10);
    if (app->appState()->initResult() != AppState::InitResult::succeeded)
        return nullptr;
    return app;
}

void AppTestPlatform::placeCurrentSlot(App &app, qint64 lengthMs, qint64 elapsedMs,
                                       const QString &id) {
    AppState &state = *app.appState();
    const qint64 now = clock.nowMicros();
    const qint64 day = env::getDayByDate(now);
    const qint64 timeOfDay = (now - env::dayStart(day)) / 1000;
    PlayListItem item;
    item.day = day;
    // Twelve hours into the day timeOfDay is 43,200,000, so the default 150,000 gives a start of
    // 43,050,000. Soon after the day begins the start is held at 0, and the slot has then run for
    // less than elapsedMs.
    item.dayMS = std::max<qint64>(0, timeOfDay - elapsedMs);
    item.id = id;
    item.songID = QStringLiteral("song-1");
    item.size = 1000;
    item.from = 0;
    item.to = lengthMs;
    item.duration = lengthMs;
    testsupport::setSchedule(*state.playlist(), {item});
    state.player()->stimulus();
}

FakeAudioPlayer *AppTestPlatform::audioPlayer(const App &app) {
    Player *player = app.appState()->player();
    return player ? qobject_cast<FakeAudioPlayer *>(&player->audioPlayer()) : nullptr;
}

} // namespace testsupport
