#pragma once

#include "platform/battery.h"

/// Linux battery information from the kernel's power-supply class
/// (/sys/class/power_supply/<name>/{type,present,status,capacity}).
///
/// Several batteries are combined: the level is their mean, the state is "charging" when any
/// charges, else "discharging" when any discharges, else "full" when all are full. Without a
/// battery (a desktop, a container) it reports noBattery and no level.
class SysfsBattery final : public Battery {
public:
    explicit SysfsBattery(QString powerSupplyDir = QStringLiteral("/sys/class/power_supply"));

    QCoro::Task<std::optional<int>> batteryLevel() override;
    QCoro::Task<EBatteryState> batteryState() override;

private:
    struct Reading {
        std::optional<int> level;
        EBatteryState state = EBatteryState::noBattery;
    };
    Reading read() const;

    QString m_dir;
};
