#include "platform/win32/powerstatus_win.h"

#include <windows.h>

namespace win32 {

namespace {

constexpr unsigned char Unknown = 255;
constexpr unsigned char FlagCharging = 8;
constexpr unsigned char FlagNoBattery = 128;
constexpr unsigned char LineOffline = 0;
constexpr unsigned char LineOnline = 1;

} // namespace

PowerStatus interpretPowerStatus(unsigned char acLineStatus, unsigned char batteryFlag,
                                 unsigned char batteryLifePercent) {
    PowerStatus status;
    // 255 in BatteryFlag means "unknown status", not "every bit set": test it before the bits.
    if (batteryFlag != Unknown && (batteryFlag & FlagNoBattery)) {
        status.charge = BatteryCharge::noBattery;
        return status;
    }
    if (batteryLifePercent != Unknown)
        status.levelPercent = batteryLifePercent > 100 ? 100 : int(batteryLifePercent);

    const bool flagsKnown = batteryFlag != Unknown;
    if (flagsKnown && (batteryFlag & FlagCharging))
        status.charge = BatteryCharge::charging;
    else if (acLineStatus == LineOffline)
        status.charge = BatteryCharge::discharging;
    else if (acLineStatus == LineOnline && flagsKnown)
        // On mains and not charging: full, or held below full by a charge limit.
        status.charge =
            status.levelPercent == 100 ? BatteryCharge::full : BatteryCharge::notCharging;
    else
        status.charge = BatteryCharge::unknown;
    return status;
}

std::optional<PowerStatus> readPowerStatus() {
    SYSTEM_POWER_STATUS raw{};
    if (!GetSystemPowerStatus(&raw))
        return std::nullopt;
    return interpretPowerStatus(raw.ACLineStatus, raw.BatteryFlag, raw.BatteryLifePercent);
}

} // namespace win32
