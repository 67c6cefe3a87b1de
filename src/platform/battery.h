#pragma once

#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

/// Charging state of the device's battery.
enum class EBatteryState {
    unknown,   ///< A battery is present but its state cannot be told.
    noBattery, ///< The device runs on mains power and has no battery.
    charging,
    discharging,
    full,
    notCharging, ///< On mains power, neither charging nor full (e.g. a charge limit).
};

/// The state's name, for logs.
QString batteryStateName(EBatteryState state);

/// The platform's battery information. Reads complete later and throw PlatformError when the
/// platform cannot be asked.
class Battery {
public:
    virtual ~Battery() = default;

    /// Charge level in percent (0..100); none without a battery or when it is not known.
    virtual QCoro::Task<std::optional<int>> batteryLevel() = 0;

    virtual QCoro::Task<EBatteryState> batteryState() = 0;
};

/// The battery information of the platform this build runs on.
std::unique_ptr<Battery> createBattery();

/// Battery for tests: reports what it is told, or fails when told so.
class FakeBattery final : public Battery {
public:
    QCoro::Task<std::optional<int>> batteryLevel() override;
    QCoro::Task<EBatteryState> batteryState() override;

    void setLevel(std::optional<int> percent) { m_level = percent; }
    void setState(EBatteryState state) { m_state = state; }
    /// While on, both reads throw PlatformError.
    void setFailing(bool failing) { m_failing = failing; }
    /// How many reads were made (level and state together).
    int readCount() const { return m_reads; }

private:
    std::optional<int> m_level;
    EBatteryState m_state = EBatteryState::noBattery;
    bool m_failing = false;
    int m_reads = 0;
};
