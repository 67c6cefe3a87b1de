// Windows wake lock: the GUI thread's execution state (see win32/executionstate_win.h).

#include "platform/wakelock.h"

#include "platform/platformerror.h"
#include "platform/win32/executionstate_win.h"

namespace {

class WindowsWakeLock final : public WakeLock {
public:
    ~WindowsWakeLock() override {
        // The request ends with the thread anyway; dropping it here keeps a long-lived GUI
        // thread from holding the display after the lock object is gone.
        if (m_enabled)
            win32::keepDisplayOn(false);
    }

    QCoro::Task<> setEnabled(bool enabled) override {
        if (enabled == m_enabled)
            co_return;
        // SetThreadExecutionState gives 0 when it refuses, the previous state otherwise.
        if (win32::keepDisplayOn(enabled) == 0)
            throw PlatformError(QStringLiteral("SetThreadExecutionState refused to switch the "
                                               "wake lock %1")
                                    .arg(enabled ? QStringLiteral("on") : QStringLiteral("off")));
        m_enabled = enabled;
    }

    bool isEnabled() const override { return m_enabled; }

private:
    bool m_enabled = false;
};

} // namespace

std::unique_ptr<WakeLock> createWindowsWakeLock() {
    return std::make_unique<WindowsWakeLock>();
}
