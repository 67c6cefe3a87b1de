#include "app/appstate.h"

#include "app/detachedtask.h"
#include "platform/darkmode.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcApp, "melodeck.app")

AppState::AppState(PlatformServices platform, QObject *parent)
    : QObject(parent)
    , m_platform(std::move(platform))
    , m_isDark(m_platform.darkMode->isDark())
{
    startDetached(finishInit(), "start-up");
}

AppState::~AppState()
{
    stopTimer();
}

QCoro::Task<> AppState::finishInit()
{
    const QPointer<AppState> self(this);
    const bool ok = co_await init();
    if (self)
        setInitResult(ok ? InitResult::succeeded : InitResult::failed);
}

QCoro::Task<bool> AppState::init()
{
    try {
        m_api = std::make_unique<Api>(m_platform.apiSettings, *m_platform.clock);
        m_messenger = std::make_unique<Messenger>();
        m_preferences = m_platform.openPreferences();
        if (!m_preferences || m_preferences->status() != QSettings::NoError)
            throw std::runtime_error("the preferences store is not available");
        m_device = std::make_unique<Device>(*m_api, *m_preferences, *m_platform.credentials,
                                            m_platform.packageVersion);
        // In place before Device::init, so its first change of the status is seen.
        connect(m_device.get(), &Device::statusChanged, this,
                [this](EDeviceStatus status) { startDetached(reactToStatus(status), "status reaction"); });
        m_api->tokenProvider = [device = m_device.get()] { return device->token; };
        m_playlist = std::make_unique<Playlist>(*m_api, *m_preferences, *m_platform.clock,
                                                [this](EDeviceStatus status) { setDeviceStatus(status); });
        runTimer();
        co_return co_await m_device->init();
    } catch (const std::exception &error) {
        qCWarning(lcApp) << "start-up failed:" << error.what();
        co_return false;
    }
}

QCoro::Task<> AppState::reactToStatus(EDeviceStatus status)
{
    if (status != EDeviceStatus::active)
        co_return;
    // The music store's own set-up runs first, once it is built.
    const bool playlistReady = m_playlist->init();
    if (!playlistReady)
        setInitResult(InitResult::failed);
    co_return;
}

void AppState::setInitResult(InitResult result)
{
    if (result == m_initResult)
        return;
    m_initResult = result;
    Q_EMIT initResultChanged(result);
}

void AppState::runTimer()
{
    if (!m_tickTimer) {
        m_tickTimer = new QTimer(this);
        m_tickTimer->setTimerType(Qt::PreciseTimer);
        m_tickTimer->setInterval(TickIntervalMs);
        connect(m_tickTimer, &QTimer::timeout, this, &AppState::tick);
    }
    m_tickTimer->start();
}

void AppState::stopTimer()
{
    if (m_tickTimer)
        m_tickTimer->stop();
}

void AppState::setDeviceStatus(EDeviceStatus status)
{
    m_device->setStatus(status);
}

void AppState::tick()
{
    if (m_tickCounter % 5 == 0) {
        m_heartbeat = !m_heartbeat;
        Q_EMIT heartbeatChanged(m_heartbeat);
    }
    if (!m_device || m_device->status() != EDeviceStatus::active)
        return;
    m_tickCounter = (m_tickCounter + 1) % TickCounterModulus;
    if (m_tickCounter % 100 == 0) {
        const bool dark = m_platform.darkMode->isDark();
        if (dark != m_isDark) {
            m_isDark = dark;
            Q_EMIT isDarkChanged(dark);
        }
    }
    if (m_playlist->ready == true)
        startDetached(m_playlist->stimulus(m_tickCounter), "schedule fetch");
    // The music store and the playback engine follow here, in that order.
}
