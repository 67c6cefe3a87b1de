// Entry point: toolkit, portrait window, screen wake lock, then the root view.

#include "app/app.h"
#include "app/commandline.h"
#include "app/terminationwatch.h"
#include "buildconfig.h"
#include "common/detachedtask.h"
#include "platform/battery.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "platform/darkmode.h"
#ifdef Q_OS_WIN
#include "platform/darkmode_win.h"
#endif
#include "platform/engineaudioplayer.h"
#include "platform/rendererchoice.h"
#include "platform/wakelock.h"
#include "screens/updatedialogpresenter.h"
#include "services/update_service.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QThreadPool>

#include <cstdio>

namespace {

// The longest the window waits for music to resume before it is made all the same.
constexpr int WindowWaitForMusicMs = 3000;
// The longest the first window waits for the renderer probe (it answers within a fraction of a
// second); without an answer the window draws with the software renderer, which works anywhere.
constexpr int RendererProbeWaitMs = 3000;

PlatformServices realPlatform(const CommandLine &commandLine, WakeLock &wakeLock) {
    static SystemClock clock;
#ifdef Q_OS_WIN
    static WindowsDarkMode darkMode;
#else
    static SystemDarkMode darkMode;
#endif
    static KeychainCredentialStore credentials;
    PlatformServices platform;
    platform.clock = &clock;
    platform.darkMode = &darkMode;
    platform.credentials = &credentials;
    platform.apiSettings.baseUrl = commandLine.serviceUrl;
    platform.packageVersion = QCoreApplication::applicationVersion();
    platform.openPreferences = [] {
        return std::make_unique<QSettings>(QStringLiteral("Melodeck"), QStringLiteral("Melodeck"));
    };
    platform.documentsDirectory = [] {
        const QString path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (path.isEmpty())
            throw std::runtime_error("the documents directory is unknown");
        return path;
    };
    platform.makeAudioPlayer = []() -> std::unique_ptr<AudioPlayer> {
        return std::make_unique<EngineAudioPlayer>();
    };
    platform.makeBattery = [] {
        return createBattery();
    };
    platform.wakeLock = &wakeLock;
#ifdef Q_OS_WIN
    platform.batteryWakeLockRule = true;
#endif
    return platform;
}

// The update check runs beside start-up; the updater lives as the root view's child.
void startUpdateService(App &root) {
    const QPointer<App> view(&root);
    UpdateHost host;
    host.runningVersion = [view] {
        return view ? view->packageInfo().version : PackageInfo::unknownText();
    };
    auto *updater =
        new Updater(UpdateSettings::fromBuild(), std::move(host), UpdateTools::system(), &root);
    updater->setDialogPresenter([view](QObject *dialog, Updater::DialogView dialogView) {
        presentUpdateDialog(view ? view->window() : nullptr, dialog, dialogView);
    });
    startDetached(updater->_startUpdateService(), "update service");
}

// Picks the renderer from a child's answer; the event loop (and the music) runs meanwhile.
QCoro::Task<> chooseRenderer() {
    RendererProbe probe;
    probe.start();
    co_await probe.choose(RendererProbeWaitMs);
}

} // namespace

int main(int argc, char *argv[]) {
    QGuiApplication app(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], RendererProbeOption) == 0)
        return printOpenGlRenderer();
    QCoreApplication::setOrganizationName(QStringLiteral("Melodeck"));
    QCoreApplication::setApplicationName(QStringLiteral("Melodeck"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MELODECK_VERSION));

    const CommandLine commandLine = CommandLine::parse(QCoreApplication::arguments());
    if (commandLine.exitCode) {
        std::fputs(commandLine.message.toLocal8Bit().constData(),
                   *commandLine.exitCode == 0 ? stdout : stderr);
        return *commandLine.exitCode;
    }
    const TerminationWatch terminationWatch;
    // The schedule and the music store do their file and parsing work on Qt's shared pool. Its
    // threads stay once made instead of ending after 30 s idle, so that a player left playing
    // for hours does not start a thread for each chore.
    QThreadPool::globalInstance()->setExpiryTimeout(-1);

    // Portrait only: desktops cannot rotate, so the window itself is portrait-shaped (Main.qml);
    // mobile builds fix the orientation in their package manifest.
    const std::unique_ptr<WakeLock> wakeLock = createWakeLock();
    startDetached(wakeLock->setEnabled(true), "screen wake lock");

    App root(realPlatform(commandLine, *wakeLock));
    root.setUpdateServiceStarter([](App &view) { startUpdateService(view); });
    // Asked only now, after the music: the probe would take CPU from the player's start.
    root.setBeforeFirstWindow(&chooseRenderer);
    // Music left playing resumes before the window is made: loading the screens takes the GUI
    // thread for a while, and the first sample need not wait for them.
    bool windowFailed = false;
    root.showAfterResume(WindowWaitForMusicMs, [&windowFailed](QQuickWindow *window) {
        if (window)
            return;
        windowFailed = true;
        QCoreApplication::exit(1);
    });
    if (windowFailed)
        return 1;
    // Leaving main disposes the root view: the tick stops, the audio player stops and is released.
    return QGuiApplication::exec();
}
