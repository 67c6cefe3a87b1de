/*
 * Takes a device's record and token through the real keychain and a settings file, to show what
 * outlives a restart and what is removed. Every Device here is built over the same preferences and
 * keychain, so a new one acts like the next start of the program. The steps of the first test
 * build on one another and must keep their order.
 */
#include "api/api.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "services/device.h"
#include "support/testsupport.h"

#include <QDBusConnection>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using testsupport::runTask;

// The device token in the real keychain (Secret Service on the test environment's session bus).
class KeychainTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    ManualClock m_clock;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<QSettings> m_preferences;
    // A service name of its own, so the test never touches a real installation's entry.
    KeychainCredentialStore m_keychain{QStringLiteral("MelodeckTest")};

private Q_SLOTS:
    void initTestCase() {
        if (!QDBusConnection::sessionBus().isConnected())
            QFAIL("no D-Bus session bus: run inside scripts/lib/test-env.sh");
        m_api =
            std::make_unique<Api>(ApiSettings{QUrl("http://127.0.0.1:9"), 200, 200, {}}, m_clock);
        m_preferences =
            std::make_unique<QSettings>(m_dir.filePath("prefs.conf"), QSettings::IniFormat);
    }

    void tokenSurvivesANewDeviceAndGoesWithAnUnreadableRecord() {
        Device first(*m_api, *m_preferences, m_keychain, "1.0.0");
        QVERIFY(runTask(first.init()));
        QCOMPARE(first.status(), EDeviceStatus::needForActivation);
        first.fillFromJsonAndString(QVariantMap{{"name", "Кафе"}}, QStringLiteral("secret-token"));
        runTask(first.writeRecord());
        // The record in the preferences must not contain the token, not even inside its text; the
        // token's place is the keychain.
        QVERIFY(!m_preferences->value(Device::RecordKey).toString().contains("secret-token"));

        Device second(*m_api, *m_preferences, m_keychain, "1.0.0");
        QVERIFY(runTask(second.init()));
        QCOMPARE(second.status(), EDeviceStatus::active);
        QCOMPARE(second.token(), std::optional<QString>("secret-token"));
        QCOMPARE(second.name(), std::optional<QString>(QString::fromUtf8("Кафе")));

        // With an unreadable record init() still succeeds but falls back to activation. It removes
        // both the record and the token, so neither half stays behind without the other.
        m_preferences->setValue(Device::RecordKey, "not json");
        Device third(*m_api, *m_preferences, m_keychain, "1.0.0");
        QVERIFY(runTask(third.init()));
        QCOMPARE(third.status(), EDeviceStatus::needForActivation);
        QCOMPARE(runTask(m_keychain.read(Device::TokenEntry)), std::nullopt);
        QVERIFY(!m_preferences->contains(Device::RecordKey));
    }

    // Removal can be repeated: a missing entry is no error, and reading it gives an empty
    // optional.
    void removingAMissingEntrySucceeds() {
        runTask(m_keychain.remove(QStringLiteral("never-written")));
        QCOMPARE(runTask(m_keychain.read(QStringLiteral("never-written"))), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(KeychainTest)
#include "keychaintest.moc"
