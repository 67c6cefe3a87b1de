/*
 * Keeps the screen awake by holding an inhibition at the screen saver service over D-Bus. Inhibit
 * returns a cookie, kept in m_cookie while the inhibition is held (0 means none), and UnInhibit
 * hands it back. setEnabled suspends during a call, so other switches can run in between; m_wanted
 * records the latest wish, and a finished Inhibit checks both members again before it keeps its
 * cookie. A missing service or bus only logs a warning, while other errors throw PlatformError.
 */
#include "platform/screensaverwakelock.h"

#include "common/logging.h"
#include "platform/platformerror.h"

#include <QCoroSignal>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kInterface = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kInhibit = QStringLiteral("Inhibit");
const QString kUnInhibit = QStringLiteral("UnInhibit");
const QString kReason = QStringLiteral("Playing music");
// A reply that takes longer comes back as an error that meansNoService does not list, so
// setEnabled throws.
constexpr int kCallTimeoutMs = 5000;

// Errors that mean "there is no screen saver to talk to", as opposed to one that refuses.
bool meansNoService(QDBusError::ErrorType type) {
    switch (type) {
    case QDBusError::ServiceUnknown:
    case QDBusError::NoServer:
    case QDBusError::Disconnected:
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
        return true;
    default:
        return false;
    }
}

PlatformError refused(const char *what, const QDBusError &error) {
    return PlatformError(
        QStringLiteral("screen saver refused to %1: %2").arg(QLatin1String(what), error.message()));
}

// The referenced arguments are read before the first suspension and the bus is held by value, so
// nothing of the caller's is needed during the wait. An error reply is returned, not thrown: the
// caller must check its type.
QCoro::Task<QDBusMessage> call(QDBusConnection bus, const QString &method,
                               const QVariantList &arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(arguments);
    QDBusPendingCall pending = bus.asyncCall(message, kCallTimeoutMs);
    if (!pending.isFinished()) {
        QDBusPendingCallWatcher watcher(pending);
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    }
    co_return pending.reply();
}

} // namespace

ScreenSaverWakeLock::ScreenSaverWakeLock(QDBusConnection bus, QString applicationName)
    : m_bus(std::move(bus))
    , m_applicationName(std::move(applicationName)) {}

ScreenSaverWakeLock::~ScreenSaverWakeLock() {
    if (m_cookie == 0 || !m_bus.isConnected())
        return;
    // Not waited for: the service also drops our inhibition when our connection closes.
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, kUnInhibit);
    message.setArguments({m_cookie});
    m_bus.send(message);
}

QCoro::Task<> ScreenSaverWakeLock::setEnabled(bool enabled) {
    // Set before any wait, so an Inhibit still under way sees it when its reply comes.
    m_wanted = enabled;
    if (!m_bus.isConnected()) {
        qCWarning(lcWakeLock) << "no session bus: the screen wake lock cannot be switched";
        co_return;
    }

    if (enabled) {
        // A second Inhibit would bring a second cookie, and m_cookie has room for one.
        if (m_cookie != 0)
            co_return;
        // Built apart from the co_await: g++ 12 rejects an initializer list inside one.
        const QVariantList arguments{m_applicationName, kReason};
        const QDBusMessage reply = co_await call(m_bus, kInhibit, arguments);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            const QDBusError error(reply);
            if (meansNoService(error.type())) {
                qCWarning(lcWakeLock) << "no screen saver service:" << error.message();
                co_return;
            }
            throw refused("inhibit", error);
        }
        const uint cookie = reply.arguments().value(0).toUInt();
        // On, then off: the switch-off finds no cookie yet and returns, so cookie 7 arriving later
        // is given back because m_wanted is false. On twice: if 7 is stored first, 8 is given
        // back.
        if (m_cookie != 0 || !m_wanted) {
            // Another switch got there first while we waited: give this inhibition back.
            QDBusMessage undo =
                QDBusMessage::createMethodCall(kService, kPath, kInterface, kUnInhibit);
            undo.setArguments({cookie});
            m_bus.send(undo);
            co_return;
        }
        m_cookie = cookie;
        qCDebug(lcWakeLock) << "screen saver inhibited, cookie" << cookie;
        co_return;
    }

    if (m_cookie == 0)
        co_return;
    const uint cookie = m_cookie;
    // Cleared before the wait, so a second switch-off does not send the same cookie again and a
    // switch-on meanwhile asks for a new one.
    m_cookie = 0;
    const QVariantList arguments{cookie};
    const QDBusMessage reply = co_await call(m_bus, kUnInhibit, arguments);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const QDBusError error(reply);
        if (meansNoService(error.type())) {
            // The service went away, and our inhibition with it.
            qCWarning(lcWakeLock) << "screen saver service gone:" << error.message();
            co_return;
        }
        // A switch-on during the wait may have stored a newer cookie, which must not be
        // overwritten.
        if (m_cookie == 0)
            m_cookie = cookie; // still held: a later switch-off tries again
        throw refused("uninhibit", error);
    }
    qCDebug(lcWakeLock) << "screen saver inhibition released";
}
