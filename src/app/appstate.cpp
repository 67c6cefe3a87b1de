/*
 * Start-up runs as a detached coroutine: finishInit awaits init, which builds the components in
 * dependency order, starts the timer and then awaits the device, and turns its answer into the
 * init result. From then on control enters by two ways. The timer calls tick, which passes time on
 * to the playlist, the downloads and the player once the device is active. A status change, also
 * one the playlist reports through setDeviceStatus, comes back as the device's signal and leads to
 * reactToStatus, which can still turn the result into a failure.
 */
#include "app/appstate.h"

#include "app/preferencesstore.h"
#include "common/detachedtask.h"
#include "common/logging.h"
#include "platform/audioplayer.h"
#include "platform/battery.h"
#include "platform/darkmode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// The dark-mode source is read through m_platform, not the parameter, which has been moved from by
// then; this relies on m_platform being declared before m_isDark.
AppState::AppState(PlatformServices platform, QObject *parent)
    : QObject(parent)
    , m_platform(std::move(platform))
    , m_isDark(m_platform.darkMode->isDark()) {
    // A QCoro task runs at once up to its first suspension, so much of init may already be done
    // when the constructor returns.
    startDetached(finishInit(), "start-up");
}

AppState::~AppState() {
    // The timer is a child object, deleted only by the QObject base after the components are gone;
    // stopping it here keeps it from ticking into them.
    stopTimer();
}

QCoro::Task<> AppState::finishInit() {
    // The object may be destroyed while init is suspended, so the result is stored only if it
    // still exists.
    const QPointer<AppState> self(this);
    const bool ok = co_await init();
    if (self)
        setInitResult(ok ? InitResult::succeeded : InitResult::failed);
}

QCoro::Task<bool> AppState::init() {
    try {
        m_api = std::make_unique<Api>(m_platform.apiSettings, *m_platform.clock);
        m_messenger = std::make_unique<Messenger>();
        m_preferences = openPreferencesStore(m_platform.openPreferences, *m_platform.clock);
        if (!m_preferences || m_preferences->status() != QSettings::NoError)
            throw std::runtime_error("the preferences store is not available");
        m_device = std::make_unique<Device>(*m_api, *m_preferences, *m_platform.credentials,
                                            m_platform.packageVersion);
        // In place before Device::init, so its first change of the status is seen.
        connect(m_device.get(), &Device::statusChanged, this, [this](EDeviceStatus status) {
            // Unpaired, the device has nothing to play: the operator pairs it and presses
            // play again.
            if (status == EDeviceStatus::needForActivation && m_wasActive && m_playbackPolicy)
                m_playbackPolicy->stopForClear();
            // Updated after the check above and never cleared: a device that starts out unpaired
            // does not trigger the stop, one that loses its pairing after having been active does.
            m_wasActive = m_wasActive || status == EDeviceStatus::active;
            startDetached(reactToStatus(status), "status reaction");
        });
        // The token is fetched from the device at each call, so a token that changes later needs
        // no new provider.
        m_api->setTokenProvider([device = m_device.get()] { return device->token(); });
        m_playlist =
            std::make_unique<Playlist>(*m_api, *m_preferences, *m_platform.clock,
                                       [this](EDeviceStatus status) { setDeviceStatus(status); });
        // A documents directory that cannot be found becomes an empty path here, whereas
        // prepareDocuments lets the same exception end start-up.
        m_files = std::make_unique<Files>(*m_playlist, *m_platform.clock, [this]() -> QString {
            try {
                return m_platform.documentsDirectory();
            } catch (const std::exception &) {
                return {};
            }
        });
        m_downloadScheduler =
            std::make_unique<DownloadScheduler>(*m_api, *m_files, *m_playlist, *m_platform.clock);
        // Needs m_files, which is given the directory, and must precede the player, which is
        // handed the play log created here.
        prepareDocuments();
        startDetached(listStore(), "first store listing");
        m_player = std::make_unique<Player>(
            *m_files, *m_playlist, *m_messenger, *m_platform.clock,
            Player::Platform{m_platform.makeAudioPlayer(), m_platform.makeBattery(),
                             m_platform.wakeLock, m_platform.batteryWakeLockRule});
        m_player->setPlayLog(m_playLog.get());
        m_playbackPolicy =
            std::make_unique<PlaybackPolicy>(*m_files, *m_player, *m_messenger, *m_preferences);
        m_clockSteps.emplace(*m_platform.clock);
        // Started once every component exists, since tick uses them unchecked when the device is
        // active. While the device initialises below, ticks already run.
        runTimer();
        // Awaited inside the try block, so an exception from the device also ends as a failed
        // start-up rather than leaving the coroutine.
        co_return co_await m_device->init();
    } catch (const std::exception &error) {
        qCWarning(lcApp) << "start-up failed:" << error.what();
        co_return false;
    }
}

void AppState::prepareDocuments() {
    const QString documents = m_platform.documentsDirectory();
    // Made here, before anything writes into it from a worker thread (the logo copy).
    QDir().mkpath(documents);
    m_files->useDocumentsDirectory(documents);
    m_playLog =
        std::make_unique<PlayLog>(documents + QStringLiteral("/PlayLog"), *m_platform.clock);
    // An existing logo is left alone; the packaged one is written only when the file is missing.
    if (!QFileInfo::exists(m_files->logoPath())) {
        QFile asset(QStringLiteral(":/assets/images/logo.png"));
        if (!asset.open(QIODevice::ReadOnly))
            throw std::runtime_error("the packaged logo cannot be read");
        // A failed copy of the logo is not noticed.
        startDetached(m_files->writeToFile(asset.readAll(), m_files->logoPath()), "logo copy");
    }
}

QCoro::Task<> AppState::listStore() {
    // Creates the store directory; a failure leaves `ready` to the music store's own set-up.
    co_await m_files->openStore();
}

// Sets up files and playlist each time the device becomes active. Only failure is reported from
// here; success comes from finishInit.
QCoro::Task<> AppState::reactToStatus(EDeviceStatus status) {
    if (status != EDeviceStatus::active)
        co_return;
    const QPointer<AppState> self(this);
    const bool filesReady = co_await m_files->init();
    // Nothing of this object may be touched after the wait unless it still exists.
    if (!self)
        co_return;
    const bool playlistReady = m_playlist->init();
    if (!filesReady || !playlistReady)
        setInitResult(InitResult::failed);
}

void AppState::setInitResult(InitResult result) {
    // A failure is final: a status reaction that ran to its end inside start-up may have
    // failed before start-up reports its own success.
    if (result == m_initResult || m_initResult == InitResult::failed)
        return;
    m_initResult = result;
    Q_EMIT initResultChanged(result);
}

// Can be called again after stopTimer: the timer is made and connected once, then reused.
void AppState::runTimer() {
    if (!m_tickTimer) {
        m_tickTimer = new QTimer(this);
        m_tickTimer->setTimerType(Qt::PreciseTimer);
        m_tickTimer->setInterval(TickIntervalMs);
        connect(m_tickTimer, &QTimer::timeout, this, [this] {
            // Measures the gap since the previous tick: 135 ms between ticks is 125 ms late and
            // gets logged, 105 ms is 95 ms late and does not.
            const qint64 lateMs = m_sinceTimerTick.restart() - TickIntervalMs;
            if (lateMs >= LateTickReportMs)
                qCWarning(lcApp) << "a tick came" << lateMs << "ms late";
            tick();
        });
    }
    // Restarted so that time spent stopped does not count as lateness of the first tick.
    m_sinceTimerTick.start();
    m_tickTimer->start();
}

void AppState::stopTimer() {
    if (m_tickTimer)
        m_tickTimer->stop();
}

void AppState::setDeviceStatus(EDeviceStatus status) {
    m_device->setStatus(status);
}

void AppState::tick() {
    if (m_tickCounter % 5 == 0) {
        m_heartbeat = !m_heartbeat;
        Q_EMIT heartbeatChanged(m_heartbeat);
    }
    // Looked at on each tick, even when the inactive device makes the rest of the tick return
    // early. The step is in microseconds, hence the division for the log.
    const qint64 wallStep = m_clockSteps ? m_clockSteps->look() : 0;
    if (!m_device || m_device->status() != EDeviceStatus::active)
        return;
    if (wallStep != 0) {
        qCInfo(lcApp) << "the wall clock stepped by" << wallStep / 1000 << "ms";
        m_playlist->wallClockStepped(wallStep);
        m_player->wallClockStepped();
        // After a step back the slots of the present may be gone: today is asked for again at
        // once rather than at the next check.
        if (m_playlist->ready() == true && m_playlist->dayToRestore())
            startDetached(m_playlist->stimulus(0), "schedule fetch after a clock step");
    }
    // Wraps from 9999 to 0. The modulus is a multiple of 100, so the checks below keep an even
    // rhythm across the wrap.
    m_tickCounter = (m_tickCounter + 1) % TickCounterModulus;
    // Every hundredth active tick, about once a second, the platform is polled for its colour
    // scheme.
    if (m_tickCounter % 100 == 0) {
        const bool dark = m_platform.darkMode->isDark();
        if (dark != m_isDark) {
            m_isDark = dark;
            Q_EMIT isDarkChanged(dark);
        }
    }
    if (m_playlist->ready() == true)
        startDetached(m_playlist->stimulus(m_tickCounter), "schedule fetch");
    if (m_files->ready())
        startDetached(m_downloadScheduler->stimulus(m_tickCounter), "music store");
    m_player->stimulus();
}
