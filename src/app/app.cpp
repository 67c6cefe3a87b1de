#include "app/app.h"

#include "common/detachedtask.h"
#include "common/logging.h"
#include "platform/audioplayer.h"
#include "screens/viewmodule.h"
#include "services/files.h"
#include "services/playbackpolicy.h"
#include "services/player.h"

#include <QCoroTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

void logWindowFailure(const QList<QQmlError> &errors) {
    for (const QQmlError &error : errors)
        qCWarning(lcApp) << "window:" << error.toString();
}

QCoro::Task<std::optional<PackageInfo>> packageInfoFromApplication() {
    // The platform answers later, as a mobile one would; the window shows "Unknown" until then.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    co_return PackageInfo::fromApplication();
}

} // namespace

bool FocusWatch::setContentVisible(bool visible) {
    const bool gained = visible && !m_visible && m_foreground;
    m_visible = visible;
    return gained;
}

bool FocusWatch::setForeground(bool foreground) {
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
    }) {
    connect(m_state.get(), &AppState::initResultChanged, this, &App::rebuild);
    connect(m_state.get(), &AppState::isDarkChanged, this, &App::rebuild);
    rebuild();
    // Made now, though the window comes later: the engine starts a loader thread of its own, and
    // a thread started while music plays (the window waits for the music) could disturb it.
    makeEngine();
}

void App::makeEngine() {
    m_engine = std::make_unique<QQmlEngine>();
    // Where the views' module lies compiled in.
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
}

App::~App() {
    dispose();
}

App::Screen App::viewProcessor(AppState::InitResult initResult,
                               std::optional<EDeviceStatus> status) {
    switch (initResult) {
    case AppState::InitResult::failed:
        return Screen::Error;
    case AppState::InitResult::unset:
        return Screen::Waiting;
    case AppState::InitResult::succeeded:
        break;
    }
    if (status == EDeviceStatus::needForActivation)
        return Screen::Activation;
    if (status == EDeviceStatus::active)
        return Screen::Home;
    return Screen::Waiting;
}

QObject *App::screenModel() const {
    switch (m_screen) {
    case Screen::Home:
        return m_home;
    case Screen::Activation:
        return m_activation;
    case Screen::Error:
    case Screen::Waiting:
        break;
    }
    return nullptr;
}

void App::watchDevice() {
    Device *device = m_state->device();
    if (m_watchingDevice || !device)
        return;
    m_watchingDevice = true;
    connect(device, &Device::statusChanged, this, &App::rebuild);
}

void App::rebuild() {
    if (m_disposed)
        return;
    watchDevice();
    const Device *device = m_state->device();
    const Screen next = viewProcessor(m_state->initResult(),
                                      device ? std::optional(device->status()) : std::nullopt);
    // A screen that ends takes its view-model along; one that begins makes its own. The same
    // screen again keeps its view-model: the views only bind to it anew.
    QObject *ended = nullptr;
    if (next != Screen::Home && m_home)
        ended = m_home;
    if (next != Screen::Activation && m_activation)
        ended = m_activation;
    if (next == Screen::Home && !m_home)
        m_home = new HomeScreen(*m_state, m_packageInfo.version, this);
    if (next == Screen::Activation && !m_activation)
        m_activation = new ActivationScreen(*m_state->device(), *m_state->messenger(), this);
    if (ended == m_home)
        m_home = nullptr;
    if (ended == m_activation)
        m_activation = nullptr;
    m_screen = next;
    Q_EMIT screenChanged();
    // QML lets go of the old view-model when it takes the new one; delete it after that.
    if (ended)
        ended->deleteLater();
}

QQuickWindow *App::show() {
    // The style is the process's; it can be chosen only before the first QML is loaded.
    if (QQuickStyle::name() != QLatin1String("Material"))
        QQuickStyle::setStyle(QStringLiteral("Material"));
    keepViewModuleLinked();
    if (!m_engine)
        makeEngine();
    QQmlComponent component(m_engine.get(), QUrl(QStringLiteral("qrc:/qt/qml/Melodeck/Main.qml")));
    // A component that failed to load must not be asked to create anything.
    if (component.isError()) {
        logWindowFailure(component.errors());
        return nullptr;
    }
    QObject *created =
        component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(this)}});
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

void App::showAfterResume(int maxWaitMs, std::function<void(QQuickWindow *)> shown) {
    m_pendingShow = std::move(shown);
    const PlaybackPolicy *policy = m_state->playbackPolicy();
    const Player *player = m_state->player();
    if (!policy || !player || !policy->intendsToPlay() || player->isPlaying()) {
        showPending();
        return;
    }
    // The music sounds, or the player gave up on it: either ends the wait.
    m_showWaits.push_back(connect(player, &Player::soundStarted, this, &App::showPending));
    m_showWaits.push_back(connect(player, &Player::playingChanged, this, [this, player] {
        if (!player->isPlaying())
            showPending();
    }));
    QTimer::singleShot(maxWaitMs, this, &App::showPending);
}

void App::showPending() {
    if (!m_pendingShow || m_disposed)
        return;
    for (const QMetaObject::Connection &wait : std::exchange(m_showWaits, {}))
        disconnect(wait);
    std::function<void(QQuickWindow *)> shown = std::exchange(m_pendingShow, {});
    if (m_beforeFirstWindow)
        startDetached(showWhenPrepared(std::move(shown)), "first window");
    else
        shown(show());
}

QCoro::Task<> App::showWhenPrepared(std::function<void(QQuickWindow *)> shown) {
    const QPointer<App> self(this);
    co_await std::exchange(m_beforeFirstWindow, {})();
    if (self && !m_disposed)
        shown(show());
}

void App::inserted() {
    if (m_inserted)
        return;
    m_inserted = true;
    _startUpdateService();
    startDetached(_initPackageInfo(), "package information");
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(
            application, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { setForeground(state == Qt::ApplicationActive); });
    }
}

void App::_startUpdateService() {
    if (m_startUpdateService)
        m_startUpdateService(*this);
}

QCoro::Task<> App::_initPackageInfo() {
    const QPointer<App> self(this);
    const std::optional<PackageInfo> info = co_await m_packageInfoSource();
    if (!self || !info)
        co_return;
    if (*info != m_packageInfo) {
        m_packageInfo = *info;
        if (m_home)
            m_home->setVersion(m_packageInfo.version);
        Q_EMIT packageInfoChanged();
    }
    rebuild();
}

void App::setContentVisible(bool visible) {
    if (m_focus.setContentVisible(visible))
        gainFocus();
}

void App::setForeground(bool foreground) {
    if (m_focus.setForeground(foreground))
        gainFocus();
}

void App::gainFocus() {
    // During start-up the music store may not exist yet; then there is nothing to re-measure.
    if (DownloadScheduler *scheduler = m_state->downloadScheduler())
        scheduler->requestSizeCheck();
    Q_EMIT focusGained();
}

bool App::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_window.get() && event->type() == QEvent::Close)
        detached();
    return QObject::eventFilter(watched, event);
}

void App::detached() {
    Player *player = m_state->player();
    if (player && player->audioPlayer().state() == AudioPlayer::State::Playing)
        m_exit(0);
}

void App::dispose() {
    if (m_disposed)
        return;
    m_disposed = true;
    m_window.reset();
    m_engine.reset();
    delete m_home.data();
    delete m_activation.data();
    m_state->stopTimer();
    if (Player *player = m_state->player()) {
        startDetached(player->audioPlayer().stop(), "stopping the audio player");
        startDetached(player->audioPlayer().release(), "releasing the audio player");
    }
    if (QCoreApplication *application = QCoreApplication::instance())
        disconnect(application, nullptr, this, nullptr);
}
