// The screen-saver wake lock against a screen-saver service of our own on a private D-Bus bus.

#include "platform/platformerror.h"
#include "platform/screensaverwakelock.h"
#include "support/testsupport.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using testsupport::runTask;

namespace {

// Runs ScreenSaverWakeLock against a FakeScreenSaver over a real dbus-daemon, with service and
// lock on separate connections. initTestCase() starts the daemon and stores its address, which
// connect() then uses for each new connection. The fake records what reaches it, and the tests
// compare that record with what the lock says of itself. The tests share one bus, so those that
// claim the service name give it back at the end, and the missing-service test relies on the name
// being free.
const QString ServiceName = QStringLiteral("org.freedesktop.ScreenSaver");

// Just enough of org.freedesktop.ScreenSaver to see what the lock asks for.
class FakeScreenSaver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public:
    // Calls in order of arrival. Refused ones are listed too, because each slot records before it
    // looks at refuse.
    QStringList calls;
    // Cookies handed out and not yet given back; empty means that nothing is inhibited.
    QSet<uint> held;
    bool refuse = false;

public Q_SLOTS:
    uint Inhibit(const QString &applicationName, const QString &reason) {
        calls << QStringLiteral("Inhibit %1: %2").arg(applicationName, reason);
        if (refuse) {
            // The error reply takes the place of the normal one, so the 0 returned below never
            // reaches the caller as a cookie.
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("not now"));
            return 0;
        }
        held.insert(++m_lastCookie);
        return m_lastCookie;
    }

    void UnInhibit(uint cookie) {
        calls << QStringLiteral("UnInhibit %1").arg(cookie);
        if (refuse) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("not now"));
            return;
        }
        held.remove(cookie);
    }

private:
    // Incremented before use, so the first cookie of each fake is 41, the number the tests expect.
    uint m_lastCookie = 40;
};

} // namespace

class WakeLockTest : public QObject {
    Q_OBJECT

private:
    QProcess m_bus;
    QString m_address;
    int m_connections = 0;

    // Qt keeps connections by name and hands back the existing one when a name is reused. The
    // running number ("service1", "client2") gives every call a fresh connection.
    QDBusConnection connect(const QString &name) {
        return QDBusConnection::connectToBus(m_address, name + QString::number(++m_connections));
    }

private Q_SLOTS:
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon is not installed (Debian: dbus-daemon)");
        // A bus of our own, so that the test neither needs nor disturbs a desktop session.
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--session"), QStringLiteral("--nofork"),
                     QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        QVERIFY(m_bus.waitForStarted(5000));
        // Waits up to about 5 s (50 rounds of 100 ms) for a complete line, so that readLine() does
        // not return half an address.
        for (int i = 0; i < 50 && !m_bus.canReadLine(); ++i)
            m_bus.waitForReadyRead(100);
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        QVERIFY2(!m_address.isEmpty(), "dbus-daemon printed no address");
    }

    void cleanupTestCase() {
        // After a skip the daemon was never started, and there is nothing to stop.
        if (m_bus.state() != QProcess::NotRunning) {
            m_bus.terminate(); // our own child, by its PID
            m_bus.waitForFinished(3000);
        }
    }

    void testInhibitsAndReleases() {
        FakeScreenSaver saver;
        QDBusConnection service = connect(QStringLiteral("service"));
        QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &saver,
                                       QDBusConnection::ExportAllSlots));
        QVERIFY(service.registerService(ServiceName));

        {
            // The inner scope destroys the lock while the service and its object still exist, so
            // the release has somewhere to arrive.
            ScreenSaverWakeLock lock(connect(QStringLiteral("client")), QStringLiteral("Melodeck"));
            runTask(lock.setEnabled(true));
            runTask(lock.setEnabled(true)); // already on: no second inhibition
            QVERIFY(lock.isEnabled());
            // Compares the whole list, so a second Inhibit from the repeated call would fail here.
            QCOMPARE(saver.calls, QStringList{"Inhibit Melodeck: Playing music"});
            QCOMPARE(saver.held, QSet<uint>{41});

            runTask(lock.setEnabled(false));
            runTask(lock.setEnabled(false));
            QVERIFY(!lock.isEnabled());
            QCOMPARE(saver.calls.last(), QStringLiteral("UnInhibit 41"));
            QVERIFY(saver.held.isEmpty());

            runTask(lock.setEnabled(true)); // on again when it goes out of scope
        }
        // Giving the lock up releases the inhibition.
        QTRY_VERIFY(saver.held.isEmpty());
        // Frees the name for the tests that follow.
        service.unregisterService(ServiceName);
    }

    void testRefusalThrows() {
        FakeScreenSaver saver;
        saver.refuse = true;
        QDBusConnection service = connect(QStringLiteral("service"));
        QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &saver,
                                       QDBusConnection::ExportAllSlots));
        QVERIFY(service.registerService(ServiceName));

        ScreenSaverWakeLock lock(connect(QStringLiteral("client")));
        // The error reply has to surface as a PlatformError, and the lock must not count itself as
        // on afterwards.
        QVERIFY_THROWS_EXCEPTION(PlatformError, runTask(lock.setEnabled(true)));
        QVERIFY(!lock.isEnabled());
        service.unregisterService(ServiceName);
    }

    void testMissingServiceIsNotAnError() {
        ScreenSaverWakeLock lock(connect(QStringLiteral("client")));
        // Has to come before the call that warns. The test also fails if the expected warning
        // never appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no screen saver service"));
        runTask(lock.setEnabled(true));
        QVERIFY(!lock.isEnabled());
        // Switching off with nothing held must not throw either.
        runTask(lock.setEnabled(false));
    }

    void testNoBusIsNotAnError() {
        // Nothing listens at this address, so the lock is given a connection that is not
        // connected.
        ScreenSaverWakeLock lock(
            QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "none"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no session bus"));
        runTask(lock.setEnabled(true));
        QVERIFY(!lock.isEnabled());
    }
};

QTEST_GUILESS_MAIN(WakeLockTest)
#include "wakelocktest.moc"
