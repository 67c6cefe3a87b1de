#include "common/servicefilename.h"

#include <QStringView>

namespace {

bool isReservedDeviceName(const QString &name) {
    // Windows takes the part before the first dot, trailing spaces dropped, as the device.
    const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    if (stem == QLatin1String("CON") || stem == QLatin1String("PRN") ||
        stem == QLatin1String("AUX") || stem == QLatin1String("NUL"))
        return true;
    return stem.size() == 4 &&
           (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))) &&
           stem.at(3) >= QLatin1Char('0') && stem.at(3) <= QLatin1Char('9');
}

} // namespace

bool ServiceFileName::isSafe(const QString &name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
        if (QStringView(u"<>:\"/\\|?*").contains(c))
            return false;
    }
    // A trailing dot or space would be dropped by Windows: "..." or ".. " would become "..".
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    if (name.toUtf8().size() > MaxNameBytes)
        return false;
    return !isReservedDeviceName(name);
}
