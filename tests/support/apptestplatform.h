#pragma once

// Fake platform services for tests of the root view and the screens.

#include "app/app.h"
#include "app/platformservices.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "platform/darkmode.h"
#include "platform/wakelock.h"

#include <QObject>
#include <QTemporaryDir>

#include <memory>

class FakeAudioPlayer;

namespace testsupport {

/// A credential store in memory whose reads wait until release(): start-up stays undecided
/// (waiting screen) for as long as the test wants.
class HeldCredentialStore : public QObject, public CredentialStore {
    Q_OBJECT

public:
    FakeCredentialStore inner;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override {
        return inner.write(std::move(key), std::move(value));
    }
    QCoro::Task<> remove(QString key) override { return inner.remove(std::move(key)); }
    void release();

Q_SIGNALS:
    void released();

private:
    bool m_held = true;
};

/// Waits (bounded) until the controller's music store has nothing running: no download,
/// connection test or clear, and none of its work on a worker thread; the events that resume its
/// coroutines are delivered meanwhile. The tick timer is stopped first, so no new work starts.
/// In the player the components live as long as the process; a test that destroyed them while a
/// coroutine of theirs still waited would have it resume on a destroyed object.
void settle(AppState &state);

/// Deletes a controller or root view only after settle().
struct SettledDelete {
    void operator()(AppState *state) const;
    void operator()(App *app) const;
};
template <typename T> using Settled = std::unique_ptr<T, SettledDelete>;

/// A root view made at once (start-up still running), deleted settled.
Settled<App> makeApp(PlatformServices services);

/// Manual clock at the real time of construction, a dark-mode setting to flip, a credential
/// store in memory, a fake audio player, preferences and documents in a temporary directory,
/// and an unreachable service address.
class AppTestPlatform {
public:
    AppTestPlatform();

    ManualClock clock;
    FakeDarkMode darkMode;
    FakeCredentialStore credentials;
    FakeWakeLock wakeLock;
    QTemporaryDir dir;
    bool preferencesAvailable = true;
    QString version = QStringLiteral("1.0.0");
    /// Replaces `credentials` when set (e.g. one that holds its answers).
    CredentialStore *credentialStore = nullptr;
    /// Start with a stored device record, so that start-up reads the token.
    bool storedDevice = false;
    /// The preferences file of the Apps made from now on, so that one starts where another
    /// left off (a restart); while empty every App gets a new one.
    QString preferencesFile;

    PlatformServices services();

    /// An App whose start-up has completed, with the tick timer stopped: tests tick by hand, and
    /// the music store does not recompute the buffer behind their back.
    Settled<App> startedApp();
    /// The same with the device active and the music store set up.
    Settled<App> startedActiveApp();

    /// Waits (bounded) until start-up's listing of the music store has finished, so that the App
    /// can go without leaving that work behind.
    static void waitForStoreListing(const App &app);

    /// Puts a slot into the schedule that began `elapsedMs` ago and lasts `lengthMs`, and lets
    /// the playback engine take it as the current part (play() needs one). A slot of another id
    /// than the current one is a change of slot.
    void placeCurrentSlot(App &app, qint64 lengthMs = 600'000, qint64 elapsedMs = 150'000,
                          const QString &id = QStringLiteral("slot-1"));

    /// The fake audio player of an App made from services(); null before start-up made it.
    static FakeAudioPlayer *audioPlayer(const App &app);

private:
    int m_made = 0;
};

} // namespace testsupport
