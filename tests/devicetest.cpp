/*
 * Exercises how Device restores, migrates and writes its record. The record is JSON text in a real
 * INI preferences file, while the token lives in a fake credential store that can be told to fail
 * reads or writes. Most tests place a record and a token, run Device::init() to its end and then
 * look at the status and at what is left in both stores. init() of the fixture renews all shared
 * state first, so no test depends on another.
 */
#include "services/device.h"
#include "api/api.h"
#include "common/json.h"
#include "platform/clock.h"
#include "platform/credentialstore.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using testsupport::runTask;

namespace {
const QString Key = QStringLiteral("device");
const QString Entry = QStringLiteral("deviceToken");
} // namespace

// The device record's start-up rules, with a real preferences file and a fake credential store.
class DeviceTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared ahead of m_api, which is built on it, so that it is destroyed after it.
    ManualClock m_clock;
    std::unique_ptr<Api> m_api;
    std::unique_ptr<QSettings> m_preferences;
    FakeCredentialStore m_credentials;

    // The device is built on the fixture's current Api and settings, which the next init()
    // replaces, so it must not outlive the test that made it.
    std::unique_ptr<Device> makeDevice(const QString &version = QStringLiteral("1.4.2")) {
        return std::make_unique<Device>(*m_api, *m_preferences, m_credentials, version);
    }

private Q_SLOTS:
    // Qt Test calls this before every test function and also before every data row.
    void init() {
        m_api =
            std::make_unique<Api>(ApiSettings{QUrl("http://127.0.0.1:9"), 200, 200, {}}, m_clock);
        m_preferences = std::make_unique<QSettings>(
            m_dir.filePath(QString::fromLatin1(QTest::currentTestFunction()) + ".conf"),
            QSettings::IniFormat);
        // The rows of one test function share its file name, so what an earlier row stored has to
        // go.
        m_preferences->clear();
        // Also resets the failReads and failWrites switches, not just the entries.
        m_credentials = FakeCredentialStore();
    }

    // A missing record is a normal first run: init() succeeds and asks for activation. The version
    // is empty until init() sets it, and init() hands it to the Api as well.
    void noRecordNeedsActivation() {
        auto device = makeDevice();
        QCOMPARE(device->appVersion(), QString());
        QVERIFY(runTask(device->init()));
        QCOMPARE(device->status(), EDeviceStatus::needForActivation);
        QCOMPARE(device->appVersion(), QStringLiteral("1.4.2"));
        QCOMPARE(m_api->appVersion(), std::optional<QString>(QStringLiteral("1.4.2")));
        QVERIFY(!m_preferences->contains(Key));
    }

    // Rows with a token in the store show that the record alone causes the refusal; the last row
    // turns this round, with a well-formed record and no token. 5.0 is refused although its value
    // is whole, because of how it is written.
    void unreadableRecordIsForgotten_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("tokenInStore");
        QTest::newRow("list") << "[]" << true;
        QTest::newRow("null") << "null" << true;
        QTest::newRow("not JSON") << "{name" << true;
        QTest::newRow("_created as string") << R"({"name":"a","_created":"5"})" << true;
        QTest::newRow("_created with fraction") << R"({"_created":5.0})" << true;
        QTest::newRow("token of wrong type") << R"({"token":7})" << true;
        QTest::newRow("no token anywhere")
            << R"({"name":"a","id":"b","_created":1,"timezoneOffset":2,"playlistID":"c"})" << false;
    }
    // Forgetting covers both places: the record and the stored token go together, so that no token
    // stays behind without its record. init() still counts as successful.
    void unreadableRecordIsForgotten() {
        QFETCH(QString, record);
        QFETCH(bool, tokenInStore);
        m_preferences->setValue(Key, record);
        if (tokenInStore)
            m_credentials.entries.insert(Entry, "tok");
        auto device = makeDevice();
        QVERIFY(runTask(device->init()));
        QCOMPARE(device->status(), EDeviceStatus::needForActivation);
        QVERIFY(!m_preferences->contains(Key));
        QVERIFY(!m_credentials.entries.contains(Entry));
        QCOMPARE(device->token(), std::nullopt);
    }

    // Members may be null or absent, even all of them: what makes a device active is a readable
    // record together with a stored token.
    void validRecordActivates_data() {
        QTest::addColumn<QString>("record");
        QTest::newRow("full")
            << R"({"name":"Shop","id":"d1","_created":1700000000,"timezoneOffset":-180,"playlistID":"p"})";
        QTest::newRow("all null")
            << R"({"name":null,"id":null,"_created":null,"timezoneOffset":null,"playlistID":null})";
        QTest::newRow("members missing") << "{}";
    }
    void validRecordActivates() {
        QFETCH(QString, record);
        m_preferences->setValue(Key, record);
        m_credentials.entries.insert(Entry, "tok");
        auto device = makeDevice();
        // Attached before init() so that it sees every change: the status goes to active in a
        // single step, without passing through a signalled intermediate one.
        QSignalSpy statusSpy(device.get(), &Device::statusChanged);
        QVERIFY(runTask(device->init()));
        QCOMPARE(device->status(), EDeviceStatus::active);
        QCOMPARE(statusSpy.count(), 1);
        QCOMPARE(device->token(), std::optional<QString>("tok"));
        QCOMPARE(m_preferences->value(Key).toString(), record); // not rewritten
    }

    // The stored members are in reverse order, yet toString() writes its own fixed order: name,
    // id, _created, timezoneOffset, playlistID. Quotes are escaped and Cyrillic letters stay as
    // UTF-8.
    void fieldsRoundTripInStoredOrder() {
        m_preferences->setValue(Key,
                                QString::fromUtf8("{\"playlistID\":\"p\",\"timezoneOffset\":-180,"
                                                  "\"_created\":1700000000,\"id\":\"d1\","
                                                  "\"name\":\"Магазин \\\"1\\\"\"}"));
        m_credentials.entries.insert(Entry, "tok");
        auto device = makeDevice();
        QVERIFY(runTask(device->init()));
        QCOMPARE(device->name(), std::optional<QString>(QString::fromUtf8("Магазин \"1\"")));
        QCOMPARE(device->created(), std::optional<qint64>(1700000000));
        QCOMPARE(device->timezoneOffset(), std::optional<qint64>(-180));
        QCOMPARE(device->toString(),
                 QByteArray("{\"name\":\"Магазин \\\"1\\\"\",\"id\":\"d1\",\"_created\":1700000000,"
                            "\"timezoneOffset\":-180,\"playlistID\":\"p\"}"));
        // Unset members are written as null, not left out.
        Device empty(*m_api, *m_preferences, m_credentials, "1");
        QCOMPARE(
            empty.toString(),
            QByteArray(
                R"({"name":null,"id":null,"_created":null,"timezoneOffset":null,"playlistID":null})"));
    }

    // A token found inside the record goes to the credential store, and the record is then
    // rewritten without it. The rewrite also drops the unknown member "extra" and fills in the
    // missing members as null.
    void oldTokenMovesIntoCredentialStore() {
        m_preferences->setValue(Key, R"({"name":"a","token":"old","extra":[1,2],"id":null})");
        auto device = makeDevice();
        QVERIFY(runTask(device->init()));
        QCOMPARE(device->status(), EDeviceStatus::active);
        QCOMPARE(device->token(), std::optional<QString>("old"));
        QCOMPARE(m_credentials.entries.value(Entry), QStringLiteral("old"));
        QCOMPARE(
            m_preferences->value(Key).toString(),
            QStringLiteral(
                R"({"name":"a","id":null,"_created":null,"timezoneOffset":null,"playlistID":null})"));
    }

    // When the token cannot be moved, the record holds its only stored copy and must stay exactly
    // as it was. The device is still active with the token it read.
    void oldTokenStaysWhenCredentialStoreRefuses() {
        const QString record = R"({"name":"a","token":"old"})";
        m_preferences->setValue(Key, record);
        m_credentials.failWrites = true;
        auto device = makeDevice();
        QVERIFY(runTask(device->init()));
        QCOMPARE(device->status(), EDeviceStatus::active);
        QCOMPARE(device->token(), std::optional<QString>("old"));
        QCOMPARE(m_preferences->value(Key).toString(), record);
    }

    // A store that cannot be read differs from a store without a token: only the latter may cost
    // the device its record.
    void unavailableStoresFailWithoutRemovingAnything_data() {
        QTest::addColumn<bool>("credentialsUnreadable");
        QTest::addColumn<QString>("version");
        QTest::newRow("credential store unreadable") << true << "1.0.0";
        QTest::newRow("version unknown") << false << "";
    }
    // init() returns false and leaves the status at checked, so the caller can tell this from a
    // device that needs activation.
    void unavailableStoresFailWithoutRemovingAnything() {
        QFETCH(bool, credentialsUnreadable);
        QFETCH(QString, version);
        const QString record = R"({"name":"a"})";
        m_preferences->setValue(Key, record);
        m_credentials.entries.insert(Entry, "tok");
        m_credentials.failReads = credentialsUnreadable;
        auto device = makeDevice(version);
        QVERIFY(!runTask(device->init()));
        QCOMPARE(device->status(), EDeviceStatus::checked);
        QCOMPARE(m_preferences->value(Key).toString(), record);
        QCOMPARE(m_credentials.entries.value(Entry), QStringLiteral("tok"));
    }

    void aFailedRecordWriteDoesNotFailTheNext() {
        // Replacing the file with a directory makes the write fail, also for root.
        const QString file = m_preferences->fileName();
        // Write something and sync, so that the file exists on disk and can be renamed.
        m_preferences->setValue("other", 1);
        m_preferences->sync();
        QVERIFY(QFile::rename(file, file + ".kept"));
        QVERIFY(QDir().mkdir(file));
        auto device = makeDevice();
        device->fillFromJsonAndString(json::parse(R"({"name":"Shop","id":"d1"})").toMap(), "tok");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, runTask(device->writeRecord()));

        QVERIFY(QDir().rmdir(file));
        QVERIFY(QFile::rename(file + ".kept", file));
        // The same device writes again without being refilled: the failed write left its data in
        // memory and does not block later ones.
        runTask(device->writeRecord());
        QCOMPARE(m_preferences->value(Key).toString(), QString::fromUtf8(device->toString()));
        QCOMPARE(m_credentials.entries.value(Entry), QStringLiteral("tok"));
        // Read the file itself, since QSettings may answer from its memory even when nothing
        // reached the disk.
        QFile stored(file);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll().contains("Shop"));
    }

    // The repeated active is silent, so three calls give two signals. The first call counts
    // because a new device is not active.
    void statusNotifiesOnlyOnChange() {
        auto device = makeDevice();
        QSignalSpy spy(device.get(), &Device::statusChanged);
        device->setStatus(EDeviceStatus::active);
        device->setStatus(EDeviceStatus::active);
        device->setStatus(EDeviceStatus::needForActivation);
        QCOMPARE(spy.count(), 2);
    }

    // The activation answer names the member "created", whereas the stored record uses "_created".
    void activationRecordReadingRules() {
        auto device = makeDevice();
        device->fillFromJsonAndString(
            json::parse(
                R"({"name":"n","id":"i","created":5,"timezoneOffset":null,"playlistID":"p"})")
                .toMap(),
            "t");
        QCOMPARE(device->created(), std::optional<qint64>(5));
        QCOMPARE(device->token(), std::optional<QString>("t"));

        // A member of the wrong type stops the read there; the token is not changed.
        QVERIFY_THROWS_EXCEPTION(
            JsonError, device->fillFromJsonAndString(
                           json::parse(R"({"name":"m","id":"j","created":"6"})").toMap(), "u"));
        // The failed read is not rolled back: name and id, read before the bad member, already
        // have their new values, while created and the token keep the old ones.
        QCOMPARE(device->name(), std::optional<QString>("m"));
        QCOMPARE(device->id(), std::optional<QString>("j"));
        QCOMPARE(device->created(), std::optional<qint64>(5));
        QCOMPARE(device->token(), std::optional<QString>("t"));
    }
};

QTEST_GUILESS_MAIN(DeviceTest)
#include "devicetest.moc"
