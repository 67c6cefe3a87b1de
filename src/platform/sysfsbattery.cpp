/*
 * Answers each battery query with a fresh scan of the power-supply directory: both coroutines call
 * read(), which filters the supplies and folds the remaining ones into one level and one state.
 * Nothing is cached, so a level and a state asked for separately come from two scans and can
 * disagree if the hardware changed in between.
 */
#include "platform/sysfsbattery.h"

#include "common/logging.h"

#include <QDir>
#include <QFile>

namespace {

// A file that cannot be opened gives an empty string, which matches none of the values compared
// below. Trimming drops the trailing newline that would defeat those exact comparisons.
QString readAttribute(const QString &supplyDir, const char *name) {
    QFile file(supplyDir + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).trimmed();
}

EBatteryState stateFromStatus(const QString &status) {
    if (status == QLatin1String("Charging"))
        return EBatteryState::charging;
    if (status == QLatin1String("Discharging"))
        return EBatteryState::discharging;
    if (status == QLatin1String("Full"))
        return EBatteryState::full;
    if (status == QLatin1String("Not charging"))
        return EBatteryState::notCharging;
    return EBatteryState::unknown;
}

} // namespace

SysfsBattery::SysfsBattery(QString powerSupplyDir)
    : m_dir(std::move(powerSupplyDir)) {}

QCoro::Task<std::optional<int>> SysfsBattery::batteryLevel() {
    co_return read().level;
}

QCoro::Task<EBatteryState> SysfsBattery::batteryState() {
    co_return read().state;
}

SysfsBattery::Reading SysfsBattery::read() const {
    const QDir dir(m_dir);
    QList<EBatteryState> states;
    int levelSum = 0;
    int levelCount = 0;
    // Entries are symlinks into /sys/devices; no recursion, so a plain listing is bounded.
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString supply = dir.filePath(name);
        if (readAttribute(supply, "type") != QLatin1String("Battery"))
            continue;
        // Peripheral batteries (mouse, headset) report scope "Device"; they do not power us.
        if (readAttribute(supply, "scope") == QLatin1String("Device"))
            continue;
        // Only an explicit 0 skips the battery; where the attribute is missing, it still counts.
        if (readAttribute(supply, "present") == QLatin1String("0"))
            continue;
        states << stateFromStatus(readAttribute(supply, "status"));
        bool ok = false;
        const int capacity = readAttribute(supply, "capacity").toInt(&ok);
        // A missing or out-of-range capacity keeps this battery out of the mean, though its state
        // is already recorded.
        if (ok && capacity >= 0 && capacity <= 100) {
            levelSum += capacity;
            ++levelCount;
        }
    }

    Reading reading;
    if (states.isEmpty())
        return reading;
    // Adding half the divisor rounds to the nearest percent: 80 and 85 give (165 + 1) / 2 = 83,
    // not 82.
    if (levelCount > 0)
        reading.level = (levelSum + levelCount / 2) / levelCount;
    // The order decides mixed cases: one charging battery outweighs a discharging one, while full
    // needs all of them, so full plus notCharging gives notCharging.
    if (states.contains(EBatteryState::charging))
        reading.state = EBatteryState::charging;
    else if (states.contains(EBatteryState::discharging))
        reading.state = EBatteryState::discharging;
    else if (states.count(EBatteryState::full) == states.size())
        reading.state = EBatteryState::full;
    else if (states.contains(EBatteryState::notCharging))
        reading.state = EBatteryState::notCharging;
    else
        reading.state = EBatteryState::unknown;
    qCDebug(lcBattery) << "battery level" << reading.level.value_or(-1) << "state"
                       << batteryStateName(reading.state);
    return reading;
}
