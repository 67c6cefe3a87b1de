#pragma once

#include "app/appstate.h"
#include "app/platformservices.h"
#include "platform/packageinfo.h"
#include "screens/activationscreen.h"
#include "screens/homescreen.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class QQmlEngine;
class QQuickWindow;

/// Tells when the window's content gains focus: when it becomes visible while the application
/// is in the foreground, and when the application comes back to the foreground while the
/// content is visible. At start the content counts as not visible, the application as in the
/// foreground.
class FocusWatch {
public:
    /// Returns true when this change is a focus gain.
    bool setContentVisible(bool visible);
    bool setForeground(bool foreground);

private:
    bool m_visible = false;
    bool m_foreground = true;
};

/// The root view: creates the controller, chooses the screen that fills the window, and reacts
/// to focus and to the application's life cycle.
///
/// QML finds it as the context property "app" of the window's engine; screens reach the
/// controller and their view-models through it. The screen is chosen anew on every rebuild,
/// which follows `initResult`, `isDark`, `Device.status` and the package information. A rebuild
/// only re-binds the views: the home screen's view-model lives as long as the device stays
/// active, the activation screen's as long as the device waits for its activation.
class App : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The root view is made by the program")
    Q_PROPERTY(AppState *appState READ appState CONSTANT)
    Q_PROPERTY(Screen screen READ screen NOTIFY screenChanged)
    /// The view-model of the home screen while it is shown; null otherwise.
    Q_PROPERTY(HomeScreen *homeScreen READ homeScreen NOTIFY screenChanged)
    /// The view-model of the activation screen while it is shown; null otherwise.
    Q_PROPERTY(ActivationScreen *activationScreen READ activationScreen NOTIFY screenChanged)
    /// Null until start-up has created it.
    Q_PROPERTY(Messenger *messenger READ messenger NOTIFY screenChanged)
    Q_PROPERTY(PackageInfo packageInfo READ packageInfo NOTIFY packageInfoChanged)

public:
    enum class Screen { Error, Waiting, Activation, Home };
    Q_ENUM(Screen)

    /// How the platform answers for the package information; none when it cannot tell.
    using PackageInfoSource = std::function<QCoro::Task<std::optional<PackageInfo>>()>;
    /// Starts the update check once the root view is inserted; nobody waits for it.
    using UpdateServiceStarter = std::function<void(App &)>;
    /// Ends the process at once with the given code.
    using ProcessExit = std::function<void(int)>;

    /// Creates the controller, which starts the start-up sequence at once.
    explicit App(PlatformServices platform, QObject *parent = nullptr);
    /// Stops the tick, stops and releases the audio player; the rest ends with the process.
    ~App() override;

    /// The screen to show, in this order of precedence: failed start-up, start-up still
    /// running, then the device status (`checked` still waits).
    static Screen viewProcessor(AppState::InitResult initResult,
                                std::optional<EDeviceStatus> status);

    AppState *appState() const { return m_state.get(); }
    Messenger *messenger() const { return m_state->messenger(); }
    Screen screen() const { return m_screen; }
    /// The view-model of the screen shown now; null for the error and waiting screens.
    QObject *screenModel() const;
    HomeScreen *homeScreen() const { return m_home; }
    ActivationScreen *activationScreen() const { return m_activation; }
    PackageInfo packageInfo() const { return m_packageInfo; }

    // Seams, set before show().
    void setPackageInfoSource(PackageInfoSource source) { m_packageInfoSource = std::move(source); }
    void setUpdateServiceStarter(UpdateServiceStarter starter) {
        m_startUpdateService = std::move(starter);
    }
    void setProcessExit(ProcessExit exit) { m_exit = std::move(exit); }
    /// Awaited once before showAfterResume() makes the first window (the process-wide choices
    /// that must come before it, such as the renderer).
    void setBeforeFirstWindow(std::function<QCoro::Task<>()> prepare) {
        m_beforeFirstWindow = std::move(prepare);
    }

    /// Makes the window from Main.qml in an engine of its own and inserts the root view into
    /// it. Returns null when the window cannot be made.
    QQuickWindow *show();
    QQuickWindow *window() const { return m_window.get(); }
    /// Calls show() once the music the operator left playing has started again in the audio
    /// player, so that its first sample waits not for the window (loading the screens holds the
    /// GUI thread, on which the start goes on); at once when there is no music to resume, and at
    /// most `maxWaitMs` later in any case. `shown` gets what show() returned.
    void showAfterResume(int maxWaitMs, std::function<void(QQuickWindow *)> shown);

    /// Being inserted into the user interface (once): update check, package information,
    /// life-cycle observation. show() calls it; tests without a window call it directly.
    void inserted();

    /// Chooses the screen anew for the current state; a view-model is made only when its screen
    /// begins, and deleted when its screen ends.
    void rebuild();

    /// The window's content became visible or hidden.
    void setContentVisible(bool visible);
    /// The application came to the foreground or left it.
    void setForeground(bool foreground);
    /// The operating system tears the application's view down: exits with code 0 while the
    /// audio player plays, otherwise does nothing.
    void detached();
    /// Disposal, once: the window goes, the tick stops, the audio player is told to stop and is
    /// released (neither waited for), life-cycle notifications are no longer observed.
    void dispose();

Q_SIGNALS:
    void screenChanged();
    void packageInfoChanged();
    /// The window's content gained focus (after the music store was asked to re-measure).
    void focusGained();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> _initPackageInfo();
    void _startUpdateService();
    void watchDevice();
    void gainFocus();
    void showPending();
    QCoro::Task<> showWhenPrepared(std::function<void(QQuickWindow *)> shown);
    void makeEngine();

    std::unique_ptr<AppState> m_state;
    PackageInfo m_packageInfo;
    Screen m_screen = Screen::Waiting;
    QPointer<HomeScreen> m_home;
    QPointer<ActivationScreen> m_activation;
    bool m_watchingDevice = false;
    bool m_inserted = false;
    bool m_disposed = false;
    FocusWatch m_focus;

    PackageInfoSource m_packageInfoSource;
    UpdateServiceStarter m_startUpdateService;
    std::function<QCoro::Task<>()> m_beforeFirstWindow;
    ProcessExit m_exit;
    // Set while a show waits for the music to resume.
    std::function<void(QQuickWindow *)> m_pendingShow;
    std::vector<QMetaObject::Connection> m_showWaits; // what ends the wait for the music

    // Destroyed before the controller they show.
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQuickWindow> m_window;
};
