// Windows battery read-out (see win32/powerstatus_win.h).

#include "platform/battery.h"

#include "platform/platformerror.h"
#include "platform/win32/powerstatus_win.h"

namespace {

EBatteryState toBatteryState(win32::BatteryCharge charge) {
    switch (charge) {
    case win32::BatteryCharge::unknown:
        return EBatteryState::unknown;
    case win32::BatteryCharge::noBattery:
        return EBatteryState::noBattery;
    case win32::BatteryCharge::charging:
        return EBatteryState::charging;
    case win32::BatteryCharge::discharging:
        return EBatteryState::discharging;
    case win32::BatteryCharge::full:
        return EBatteryState::full;
    case win32::BatteryCharge::notCharging:
        return EBatteryState::notCharging;
    }
    return EBatteryState::unknown;
}

win32::PowerStatus readOrThrow() {
    const std::optional<win32::PowerStatus> status = win32::readPowerStatus();
    if (!status)
        throw PlatformError(QStringLiteral("GetSystemPowerStatus failed"));
    return *status;
}

class WindowsBattery final : public Battery {
public:
    // Each read asks Windows afresh: the wake-lock rule wants the state at the moment a song
    // starts, and the call is cheap.
    QCoro::Task<std::optional<int>> batteryLevel() override {
        co_return readOrThrow().levelPercent;
    }

    QCoro::Task<EBatteryState> batteryState() override {
        co_return toBatteryState(readOrThrow().charge);
    }
};

} // namespace

std::unique_ptr<Battery> createWindowsBattery() {
    return std::make_unique<WindowsBattery>();
}
