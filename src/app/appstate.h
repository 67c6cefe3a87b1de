#pragma once

#include "app/platformservices.h"
#include "platform/clock.h"
#include "services/device.h"
#include "services/downloadscheduler.h"
#include "services/files.h"
#include "services/messenger.h"
#include "services/playbackpolicy.h"
#include "services/player.h"
#include "services/playlist.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

/// The application controller: builds every long-lived component in a fixed order, owns them
/// for the life of the process, and runs the 10 ms tick that drives all periodic work.
class AppState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the root view")
    Q_PROPERTY(InitResult initResult READ initResult NOTIFY initResultChanged)
    Q_PROPERTY(bool isDark READ isDark NOTIFY isDarkChanged)
    Q_PROPERTY(bool heartbeat READ heartbeat NOTIFY heartbeatChanged)

public:
    /// Outcome of start-up: unset while it runs, then failed or succeeded. A failure is final:
    /// a later success (start-up ending after its status reaction failed) does not replace it.
    enum class InitResult { unset, failed, succeeded };
    Q_ENUM(InitResult)

    static constexpr int TickIntervalMs = 10;
    /// A timer tick this much later than its interval is reported: something held up the GUI
    /// thread (or the machine slept).
    static constexpr int LateTickReportMs = 100;
    static constexpr qint64 TickCounterModulus = 10000;

    /// Starts the start-up sequence at once; its outcome arrives in `initResult`.
    explicit AppState(PlatformServices platform, QObject *parent = nullptr);
    ~AppState() override;

    // Components, set during start-up and never replaced; null until then.
    Api *api() const { return m_api.get(); }
    Messenger *messenger() const { return m_messenger.get(); }
    Device *device() const { return m_device.get(); }
    QSettings *preferences() const { return m_preferences.get(); }
    Playlist *playlist() const { return m_playlist.get(); }
    Files *files() const { return m_files.get(); }
    DownloadScheduler *downloadScheduler() const { return m_downloadScheduler.get(); }
    Player *player() const { return m_player.get(); }
    PlayLog *playLog() const { return m_playLog.get(); }
    PlaybackPolicy *playbackPolicy() const { return m_playbackPolicy.get(); }

    InitResult initResult() const { return m_initResult; }
    bool isDark() const { return m_isDark; }
    bool heartbeat() const { return m_heartbeat; }
    qint64 tickCounter() const { return m_tickCounter; }
    bool isTimerRunning() const { return m_tickTimer && m_tickTimer->isActive(); }

    /// One run of the periodic tick; public so tests can drive it without the timer.
    void tick();
    void runTimer();
    void stopTimer();
    void setDeviceStatus(EDeviceStatus status);

Q_SIGNALS:
    void initResultChanged(AppState::InitResult result);
    void isDarkChanged(bool dark);
    void heartbeatChanged(bool heartbeat);

private:
    QCoro::Task<bool> init();
    QCoro::Task<> finishInit();
    QCoro::Task<> reactToStatus(EDeviceStatus status);
    void prepareDocuments();
    QCoro::Task<> listStore();
    void setInitResult(InitResult result);

    PlatformServices m_platform;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<Messenger> m_messenger;
    std::unique_ptr<QSettings> m_preferences;
    std::unique_ptr<Device> m_device;
    std::unique_ptr<Playlist> m_playlist;
    std::unique_ptr<Files> m_files;
    std::unique_ptr<DownloadScheduler> m_downloadScheduler;
    std::unique_ptr<PlayLog> m_playLog; // outlives the player, which writes its last line
    std::unique_ptr<Player> m_player;
    std::unique_ptr<PlaybackPolicy> m_playbackPolicy;

    std::optional<WallClockStepWatch> m_clockSteps;
    bool m_wasActive = false;

    InitResult m_initResult = InitResult::unset;
    bool m_isDark = false;
    bool m_heartbeat = false;
    QPointer<QTimer> m_tickTimer;
    qint64 m_tickCounter = 0;
    QElapsedTimer m_sinceTimerTick;
};
