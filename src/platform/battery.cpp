#include "platform/battery.h"

#include "platform/platformerror.h"

#ifdef Q_OS_WIN
// The Windows read-out (GetSystemPowerStatus) lives in battery_win.cpp.
std::unique_ptr<Battery> createWindowsBattery();
#else
#include "platform/sysfsbattery.h"
#endif

QString batteryStateName(EBatteryState state) {
    switch (state) {
    case EBatteryState::unknown:
        return QStringLiteral("unknown");
    case EBatteryState::noBattery:
        return QStringLiteral("noBattery");
    case EBatteryState::charging:
        return QStringLiteral("charging");
    case EBatteryState::discharging:
        return QStringLiteral("discharging");
    case EBatteryState::full:
        return QStringLiteral("full");
    case EBatteryState::notCharging:
        return QStringLiteral("notCharging");
    }
    return {};
}

std::unique_ptr<Battery> createBattery() {
#ifdef Q_OS_WIN
    return createWindowsBattery();
#else
    // Other platforms without a read-out of their own get the sysfs one, which reports
    // "no battery" where /sys/class/power_supply does not exist.
    return std::make_unique<SysfsBattery>();
#endif
}

QCoro::Task<std::optional<int>> FakeBattery::batteryLevel() {
    ++m_reads;
    if (m_failing)
        throw PlatformError(QStringLiteral("fake battery: level cannot be read"));
    co_return m_level;
}

QCoro::Task<EBatteryState> FakeBattery::batteryState() {
    ++m_reads;
    if (m_failing)
        throw PlatformError(QStringLiteral("fake battery: state cannot be read"));
    co_return m_state;
}
