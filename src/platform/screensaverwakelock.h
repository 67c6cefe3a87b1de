#pragma once

#include "platform/wakelock.h"

#include <QDBusConnection>
#include <QString>

/// Wake lock through the freedesktop screen-saver inhibition
/// (org.freedesktop.ScreenSaver Inhibit/UnInhibit on the session bus).
///
/// Where the session has no such service (no session bus, a bare X server, a kiosk) there is no
/// screen saver to hold off: switching is logged and otherwise has no effect, and isEnabled()
/// stays false. An error answer of a service that exists throws PlatformError.
class ScreenSaverWakeLock final : public WakeLock {
public:
    explicit ScreenSaverWakeLock(QDBusConnection bus = QDBusConnection::sessionBus(),
                                 QString applicationName = QStringLiteral("Melodeck"));
    ~ScreenSaverWakeLock() override;

    QCoro::Task<> setEnabled(bool enabled) override;
    bool isEnabled() const override { return m_cookie != 0; }

private:
    QDBusConnection m_bus;
    QString m_applicationName;
    uint m_cookie = 0; // the service's handle of our inhibition; 0 while none is held
    bool m_wanted = false;
};
