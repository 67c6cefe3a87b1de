/*
 * Chooses the wake lock at compile time, Windows' own or the screen-saver inhibition elsewhere,
 * and implements switching for the test lock.
 */
#include "platform/wakelock.h"

#include "platform/platformerror.h"

#ifdef Q_OS_WIN
// The Windows lock (SetThreadExecutionState) lives in wakelock_win.cpp.
std::unique_ptr<WakeLock> createWindowsWakeLock();
#else
#include "platform/screensaverwakelock.h"
#endif

std::unique_ptr<WakeLock> createWakeLock() {
#ifdef Q_OS_WIN
    return createWindowsWakeLock();
#else
    return std::make_unique<ScreenSaverWakeLock>();
#endif
}

QCoro::Task<> FakeWakeLock::setEnabled(bool enabled) {
    // Recorded before the throw, while m_enabled changes only after it.
    m_requests << enabled;
    if (m_failing)
        throw PlatformError(
            QStringLiteral("fake wake lock: cannot switch %1").arg(enabled ? "on" : "off"));
    m_enabled = enabled;
    // Makes this a coroutine, so the exception surfaces at co_await.
    co_return;
}
