#pragma once

#include <QCoroTask>

#include <memory>

/// Whether the store has a newer version of the application.
enum class EUpdateAvailability {
    unknown,
    updateNotAvailable,
    updateAvailable,
    /// An update started earlier is still being installed.
    developerTriggeredUpdateInProgress,
};

/// What the store reports about updates of the application.
struct AppUpdateInfo {
    EUpdateAvailability updateAvailability = EUpdateAvailability::unknown;
};

/// How a flexible update ended.
enum class EAppUpdateResult {
    success,
    /// The operator declined the store's prompt.
    userDeniedUpdate,
    inAppUpdateFailed,
};

/// The store's in-app update service (Android). Every operation throws PlatformError when the
/// store cannot be asked.
class StoreUpdate {
public:
    virtual ~StoreUpdate() = default;

    virtual QCoro::Task<AppUpdateInfo> checkForUpdate() = 0;
    /// Starts a flexible update (the store downloads it in the background, showing its own
    /// prompts) and completes with its outcome.
    virtual QCoro::Task<EAppUpdateResult> startFlexibleUpdate() = 0;
    /// Asks the store to install a downloaded flexible update.
    virtual QCoro::Task<> completeFlexibleUpdate() = 0;
};

/// The store of the platform this build runs on; where there is none, every call fails.
std::unique_ptr<StoreUpdate> createStoreUpdate();

/// For platforms without an application store: every call throws PlatformError.
class UnavailableStoreUpdate final : public StoreUpdate {
public:
    QCoro::Task<AppUpdateInfo> checkForUpdate() override;
    QCoro::Task<EAppUpdateResult> startFlexibleUpdate() override;
    QCoro::Task<> completeFlexibleUpdate() override;
};

/// Store for tests: answers what it is told and counts the calls.
class FakeStoreUpdate final : public StoreUpdate {
public:
    QCoro::Task<AppUpdateInfo> checkForUpdate() override;
    QCoro::Task<EAppUpdateResult> startFlexibleUpdate() override;
    QCoro::Task<> completeFlexibleUpdate() override;

    void setAvailability(EUpdateAvailability availability) { m_availability = availability; }
    void setResult(EAppUpdateResult result) { m_result = result; }
    void setCheckFailing(bool failing) { m_checkFailing = failing; }
    void setStartFailing(bool failing) { m_startFailing = failing; }
    void setCompleteFailing(bool failing) { m_completeFailing = failing; }

    int checkCount() const { return m_checks; }
    int startCount() const { return m_starts; }
    int completeCount() const { return m_completes; }

private:
    EUpdateAvailability m_availability = EUpdateAvailability::updateNotAvailable;
    EAppUpdateResult m_result = EAppUpdateResult::success;
    bool m_checkFailing = false;
    bool m_startFailing = false;
    bool m_completeFailing = false;
    int m_checks = 0;
    int m_starts = 0;
    int m_completes = 0;
};
