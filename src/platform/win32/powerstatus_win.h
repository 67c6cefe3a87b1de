#pragma once

// Plain Win32, no Qt: battery level and charging state from GetSystemPowerStatus.

#include <optional>

namespace win32 {

enum class BatteryCharge {
    unknown,     ///< Windows does not know (flags or line status 255).
    noBattery,   ///< BatteryFlag 128: the machine has no system battery.
    charging,    ///< BatteryFlag 8.
    discharging, ///< Running on the battery.
    full,        ///< On mains power at 100 %.
    notCharging, ///< On mains power below 100 % and not charging (e.g. a charge limit).
};

struct PowerStatus {
    BatteryCharge charge = BatteryCharge::unknown;
    /// 0..100; none without a battery or when Windows reports 255 (unknown).
    std::optional<int> levelPercent;
};

/// Interprets the three fields of SYSTEM_POWER_STATUS that matter here. Kept apart from the
/// system call so that every combination can be tested.
PowerStatus interpretPowerStatus(unsigned char acLineStatus, unsigned char batteryFlag,
                                 unsigned char batteryLifePercent);

/// Asks Windows; none when GetSystemPowerStatus fails.
std::optional<PowerStatus> readPowerStatus();

} // namespace win32
