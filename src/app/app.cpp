#include "app/app.h"

#include "app/detachedtask.h"
#include "platform/audioplayer.h"
#include "screens/activationscreen.h"
#include "screens/homescreen.h"
#include "services/files.h"
#include "services/player.h"

#include <QCoroTimer>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include <cstdio>
#include <cstdlib>

Q_LOGGING_CATEGORY(lcRoot, "melodeck.app")

namespace {

void logWindowFailure(const QList<QQmlError> &errors)
{
    for (const QQmlError &error : errors)
        qCWarning(lcRoot) << "window:" << error.toString();
}

QCoro::Task<std::optional<PackageInfo>> packageInfoFromApplication()
{
    // The platform answers later, as a mobile one would; the window shows "Unknown" until then.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    co_return PackageInfo::fromApplication();
}

} // namespace

PackageInfo PackageInfo::fromApplication()
{
    PackageInfo info;
    info.appName = QGuiApplication::applicationDisplayName();
    info.packageName = QCoreApplication::organizationName().isEmpty()
                           ? QCoreApplication::applicationName()
                           : QCoreApplication::organizationName() + QLatin1Char('.') +
                                 QCoreApplication::applicationName();
    info.version = QCoreApplication::applicationVersion();
    // Desktop builds carry neither a build number nor a signature nor an installer store.
    info.buildNumber = QString();
    info.buildSignature = QString();
    info.installerStore = QString();
    return info;
}

bool FocusWatch::setContentVisible(bool visible)
{
    const bool gained = visible && !m_visible && m_foreground;
    m_visible = visible;
    return gained;
}

bool FocusWatch::setForeground(bool foreground)
{
    const bool gained = foreground && !m_foreground && m_visible;
    m_foreground = foreground;
    return gained;
}

App::App(PlatformServices platform, QObject *parent)
    : QObject(parent)
    , m_state(std::make_unique<AppState>(std::move(platform)))
    , m_packageInfoSource(packageInfoFromApplication)
    , m_exit([](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
    })
{
    connect(m_state.get(), &AppState::initResultChanged, this, &App::rebuild);
    connect(m_state.get(), &AppState::isDarkChanged, this, &App::rebuild);
    rebuild();
}

App::~App()
{
    dispose();
}

App::Screen App::viewProcessor(AppState::InitResult initResult, std::optional<EDeviceStatus> status)
{
    switch (initResult) {
    case AppState::InitResult::failed:
        return Screen::error;
    case AppState::InitResult::unset:
        return Screen::waiting;
    case AppState::InitResult::succeeded:
        break;
    }
    if (status == EDeviceStatus::needForActivation)
        return Screen::activation;
    if (status == EDeviceStatus::active)
        return Screen::home;
    return Screen::waiting;
}

QString App::screenName() const
{
    switch (m_screen) {
    case Screen::error:
        return QStringLiteral("error");
    case Screen::waiting:
        return QStringLiteral("waiting");
    case Screen::activation:
        return QStringLiteral("activation");
    case Screen::home:
        return QStringLiteral("home");
    }
    return {};
}

HomeScreen *App::homeScreen() const
{
    return m_screen == Screen::home ? qobject_cast<HomeScreen *>(m_screenModel.data()) : nullptr;
}

void App::watchDevice()
{
    Device *device = m_state->device();
    if (m_watchingDevice || !device)
        return;
    m_watchingDevice = true;
    connect(device, &Device::statusChanged, this, &App::rebuild);
}

void App::rebuild()
{
    if (m_disposed)
        return;
    watchDevice();
    const Device *device = m_state->device();
    const Screen next = viewProcessor(m_state->initResult(),
                                      device ? std::optional(device->status()) : std::nullopt);
    QObject *previous = m_screenModel;
    QObject *model = nullptr;
    switch (next) {
    case Screen::home: {
        auto *home = new HomeScreen(*m_state, m_packageInfo, this);
        if (auto *shown = homeScreen())
            home->takeSheetFrom(*shown);
        model = home;
        break;
    }
    case Screen::activation:
        // The field keeps what the operator typed while the activation screen stays.
        if (m_screen == Screen::activation && previous)
            model = previous;
        else
            model = new ActivationScreen(*m_state->device(), *m_state->messenger(), this);
        break;
    case Screen::error:
    case Screen::waiting:
        break;
    }
    m_screen = next;
    m_screenModel = model;
    Q_EMIT screenChanged();
    // QML lets go of the old view-model when it takes the new one; delete it after that.
    if (previous && previous != model)
        previous->deleteLater();
}

QQuickWindow *App::show()
{
    // The style is the process's; it can be chosen only before the first QML is loaded.
    if (QQuickStyle::name() != QLatin1String("Material"))
        QQuickStyle::setStyle(QStringLiteral("Material"));
    m_engine = std::make_unique<QQmlEngine>();
    m_engine->rootContext()->setContextProperty(QStringLiteral("app"), this);
    QQmlComponent component(m_engine.get(), QUrl(QStringLiteral("qrc:/qml/screens/Main.qml")));
    QObject *created = component.create();
    auto *window = qobject_cast<QQuickWindow *>(created);
    if (!window) {
        logWindowFailure(component.errors());
        delete created;
        return nullptr;
    }
    m_window.reset(window);
    connect(window, &QWindow::visibilityChanged, this, [this](QWindow::Visibility visibility) {
        setContentVisible(visibility != QWindow::Hidden && visibility != QWindow::Minimized);
    });
    // Closing the window is the desktop's way of tearing the application's view down.
    window->installEventFilter(this);
    inserted();
    if (window->isVisible())
        setContentVisible(window->visibility() != QWindow::Minimized);
    return window;
}

void App::inserted()
{
    if (m_inserted)
        return;
    m_inserted = true;
    _startUpdateService();
    startDetached(_initPackageInfo(), "package information");
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { setForeground(state == Qt::ApplicationActive); });
    }
}

void App::_startUpdateService()
{
    if (m_startUpdateService)
        m_startUpdateService(*this);
}

QCoro::Task<> App::_initPackageInfo()
{
    const QPointer<App> self(this);
    const std::optional<PackageInfo> info = co_await m_packageInfoSource();
    if (!self || !info)
        co_return;
    if (*info != m_packageInfo) {
        m_packageInfo = *info;
        Q_EMIT packageInfoChanged();
    }
    rebuild();
}

void App::setContentVisible(bool visible)
{
    if (m_focus.setContentVisible(visible))
        gainFocus();
}

void App::setForeground(bool foreground)
{
    if (m_focus.setForeground(foreground))
        gainFocus();
}

void App::gainFocus()
{
    // During start-up the music store may not exist yet; then there is nothing to re-measure.
    if (DownloadScheduler *scheduler = m_state->downloadScheduler())
        scheduler->requestSizeCheck();
    Q_EMIT focusGained();
}

bool App::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window.get() && event->type() == QEvent::Close)
        detached();
    return QObject::eventFilter(watched, event);
}

void App::detached()
{
    Player *player = m_state->player();
    if (player && player->audioPlayer().state() == AudioPlayer::State::Playing)
        m_exit(0);
}

void App::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_window.reset();
    m_engine.reset();
    delete m_screenModel.data();
    m_state->stopTimer();
    if (Player *player = m_state->player()) {
        startDetached(player->audioPlayer().stop(), "stopping the audio player");
        startDetached(player->audioPlayer().release(), "releasing the audio player");
    }
    if (QCoreApplication *application = QCoreApplication::instance())
        disconnect(application, nullptr, this, nullptr);
}
