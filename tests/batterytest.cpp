/*
 * Checks the battery readers against invented power-supply trees, so no real hardware is involved.
 * Each data row lists supplies as short strings; writeSupply turns them into attribute files under
 * a temporary directory, and a SysfsBattery pointed at that directory must report the expected
 * level and state. The remaining tests cover a missing directory and the failure switch of
 * FakeBattery. Battery calls go through runTask, which hands back their result or lets their
 * exception out.
 */
#include "platform/battery.h"
#include "platform/platformerror.h"
#include "platform/sysfsbattery.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using testsupport::runTask;

// Lets the enum travel through QVariant, which addColumn and QFETCH rely on.
Q_DECLARE_METATYPE(EBatteryState)

// Found by QCOMPARE through argument-dependent lookup.
char *toString(EBatteryState state) {
    // QCOMPARE releases the result with delete[], so it must be a qstrdup copy; the qPrintable
    // buffer dies with this statement.
    return qstrdup(qPrintable(batteryStateName(state)));
}

namespace {

// Writes a power-supply entry as the kernel shows it: "name:type,status,capacity[,scope]".
bool writeSupply(const QString &root, const QString &entry) {
    const QString name = entry.section(QLatin1Char(':'), 0, 0);
    const QStringList fields = entry.section(QLatin1Char(':'), 1).split(QLatin1Char(','));
    const QString dir = root + QLatin1Char('/') + name;
    if (!QDir().mkpath(dir))
        return false;
    const QStringList attributes{"type", "status", "capacity", "scope"};
    for (int i = 0; i < fields.size() && i < attributes.size(); ++i) {
        // An empty field leaves its file out: "BAT0:Battery,Unknown," creates type and status but
        // no capacity.
        if (fields.at(i).isEmpty())
            continue;
        QFile file(dir + QLatin1Char('/') + attributes.at(i));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(fields.at(i).toUtf8() + '\n');
    }
    return true;
}

} // namespace

class BatteryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void testSysfs_data() {
        QTest::addColumn<QStringList>("supplies");
        // An int column can't hold "no value", so -1 stands for an empty optional.
        QTest::addColumn<int>("level"); // -1: none
        QTest::addColumn<EBatteryState>("state");

        QTest::newRow("no power supplies") << QStringList{} << -1 << EBatteryState::noBattery;
        QTest::newRow("mains only") << QStringList{"AC:Mains"} << -1 << EBatteryState::noBattery;
        QTest::newRow("discharging") << QStringList{"AC:Mains", "BAT0:Battery,Discharging,20"} << 20
                                     << EBatteryState::discharging;
        QTest::newRow("charging") << QStringList{"BAT0:Battery,Charging,57"} << 57
                                  << EBatteryState::charging;
        QTest::newRow("full") << QStringList{"BAT0:Battery,Full,100"} << 100 << EBatteryState::full;
        QTest::newRow("charge limit")
            << QStringList{"BAT0:Battery,Not charging,80"} << 80 << EBatteryState::notCharging;
        QTest::newRow("status unknown")
            << QStringList{"BAT0:Battery,Unknown,"} << -1 << EBatteryState::unknown;
        // The mean of 30 and 61 is 45.5, expected as 46, so truncating would fail here. One
        // charging battery outweighs a discharging one.
        QTest::newRow("two batteries, one charging")
            << QStringList{"BAT0:Battery,Discharging,30", "BAT1:Battery,Charging,61"} << 46
            << EBatteryState::charging;
        QTest::newRow("mouse battery is not ours")
            << QStringList{"hidpp_battery_0:Battery,Discharging,5,Device"} << -1
            << EBatteryState::noBattery;
        // A level outside the percentage range is dropped, yet the state is still reported.
        QTest::newRow("nonsense capacity")
            << QStringList{"BAT0:Battery,Discharging,250"} << -1 << EBatteryState::discharging;
    }

    void testSysfs() {
        // Names and types here must match the columns added in testSysfs_data.
        QFETCH(QStringList, supplies);
        QFETCH(int, level);
        QFETCH(EBatteryState, state);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        for (const QString &supply : supplies)
            QVERIFY(writeSupply(root.path(), supply));

        SysfsBattery battery(root.path());
        QCOMPARE(runTask(battery.batteryLevel()).value_or(-1), level);
        QCOMPARE(runTask(battery.batteryState()), state);
    }

    void testSysfsWithoutPowerSupplyClass() {
        SysfsBattery battery(QStringLiteral("/nonexistent/power_supply"));
        QCOMPARE(runTask(battery.batteryState()), EBatteryState::noBattery);
        QVERIFY(!runTask(battery.batteryLevel()).has_value());
    }

    void testFakeFailsWhenTold() {
        FakeBattery battery;
        battery.setLevel(20);
        battery.setState(EBatteryState::discharging);
        QCOMPARE(runTask(battery.batteryLevel()), std::optional<int>(20));
        battery.setFailing(true);
        QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(battery.batteryState()));
        // The read that threw counts too: one level read plus one failed state read.
        QCOMPARE(battery.readCount(), 2);
    }
};

QTEST_GUILESS_MAIN(BatteryTest)
#include "batterytest.moc"
