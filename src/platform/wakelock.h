#pragma once

#include <QCoroTask>

#include <memory>

/// The screen wake lock: while it is on, the screen neither dims nor locks.
class WakeLock {
public:
    virtual ~WakeLock() = default;

    /// Switches the lock on or off; switching to the current setting changes nothing.
    /// Completes later; throws PlatformError when the platform refuses.
    virtual QCoro::Task<> setEnabled(bool enabled) = 0;

    /// Whether the lock is held now.
    virtual bool isEnabled() const = 0;
};

/// The wake lock of the platform this build runs on.
std::unique_ptr<WakeLock> createWakeLock();

/// Wake lock for tests: remembers every switch, can be told to fail.
class FakeWakeLock final : public WakeLock {
public:
    QCoro::Task<> setEnabled(bool enabled) override;
    bool isEnabled() const override { return m_enabled; }

    /// While on, setEnabled() throws PlatformError and changes nothing.
    void setFailing(bool failing) { m_failing = failing; }
    /// Every requested setting, in order, failed ones included.
    QList<bool> requests() const { return m_requests; }

private:
    bool m_enabled = false;
    bool m_failing = false;
    QList<bool> m_requests;
};
