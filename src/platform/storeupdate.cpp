/*
 * Picks the store binding at compile time: Android builds get the one from their own unit, other
 * builds get an implementation whose operations all fail. The test store is here too; its calls
 * are counted first, then throw or give the preset answer.
 */
#include "platform/storeupdate.h"

#include "platform/platformerror.h"

#ifdef Q_OS_ANDROID
// The Play in-app update binding (AppUpdateManager through JNI) lives in the Android unit.
std::unique_ptr<StoreUpdate> createAndroidStoreUpdate();
#endif

std::unique_ptr<StoreUpdate> createStoreUpdate() {
#ifdef Q_OS_ANDROID
    return createAndroidStoreUpdate();
#else
    return std::make_unique<UnavailableStoreUpdate>();
#endif
}

namespace {

PlatformError noStore() {
    return PlatformError(QStringLiteral("no application store on this platform"));
}

} // namespace

QCoro::Task<AppUpdateInfo> UnavailableStoreUpdate::checkForUpdate() {
    throw noStore();
    // Never reached, but its presence makes the function a coroutine: the exception is then stored
    // in the task and rethrown at co_await, instead of leaving the plain call.
    co_return {};
}

QCoro::Task<EAppUpdateResult> UnavailableStoreUpdate::startFlexibleUpdate() {
    throw noStore();
    co_return EAppUpdateResult::inAppUpdateFailed;
}

QCoro::Task<> UnavailableStoreUpdate::completeFlexibleUpdate() {
    throw noStore();
    co_return;
}

QCoro::Task<AppUpdateInfo> FakeStoreUpdate::checkForUpdate() {
    // Counted before the failure test, so checkCount() includes failed checks.
    ++m_checks;
    if (m_checkFailing)
        throw PlatformError(QStringLiteral("fake store: check failed"));
    co_return AppUpdateInfo{m_availability};
}

QCoro::Task<EAppUpdateResult> FakeStoreUpdate::startFlexibleUpdate() {
    ++m_starts;
    if (m_startFailing)
        throw PlatformError(QStringLiteral("fake store: flexible update failed"));
    co_return m_result;
}

QCoro::Task<> FakeStoreUpdate::completeFlexibleUpdate() {
    ++m_completes;
    if (m_completeFailing)
        throw PlatformError(QStringLiteral("fake store: completing failed"));
    co_return;
}
