// Entry point: toolkit, portrait window, screen wake lock, then the root view.

#include "app/appstate.h"
#include "app/commandline.h"
#include "app/detachedtask.h"
#include "buildconfig.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "platform/darkmode.h"
#include "platform/qtaudioplayer.h"
#include "platform/wakelock.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QStandardPaths>

#include <csignal>
#include <cstdio>

namespace {

PlatformServices realPlatform(const QUrl &serviceUrl)
{
    static SystemClock clock;
    static SystemDarkMode darkMode;
    static KeychainCredentialStore credentials;
    PlatformServices platform;
    platform.clock = &clock;
    platform.darkMode = &darkMode;
    platform.credentials = &credentials;
    platform.apiSettings.baseUrl = serviceUrl;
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
    return platform;
}

// systemd and service managers stop the player with SIGTERM: leave through the event loop so
// the root view is disposed in order.
void quitOnTerminate(int)
{
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

} // namespace

int main(int argc, char *argv[])
{
    selectMediaBackend();
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Melodeck"));
    QCoreApplication::setApplicationName(QStringLiteral("Melodeck"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MELODECK_VERSION));

    const CommandLine commandLine = CommandLine::parse(QCoreApplication::arguments());
    if (commandLine.exitCode) {
        std::fputs(commandLine.message.toLocal8Bit().constData(), *commandLine.exitCode == 0 ? stdout : stderr);
        return *commandLine.exitCode;
    }
    std::signal(SIGTERM, quitOnTerminate);

    // Portrait only: desktops cannot rotate, so the window itself is portrait-shaped (Main.qml);
    // mobile builds fix the orientation in their package manifest.
    const std::unique_ptr<WakeLock> wakeLock = createWakeLock();
    startDetached(wakeLock->setEnabled(true), "screen wake lock");

    QQuickStyle::setStyle(QStringLiteral("Material"));
    AppState appState(realPlatform(commandLine.serviceUrl));
    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("appState"), &appState);
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app,
                     [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/qml/screens/Main.qml")));

    const int code = QGuiApplication::exec();
    appState.stopTimer();
    return code;
}
