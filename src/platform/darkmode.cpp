/*
 * Tells whether the desktop is dark by asking the most direct source first and falling back to the
 * palette. On Windows that source is the registry value; elsewhere it is the appearance portal,
 * asked only if the constructor found its service on the session bus. That lookup happens once,
 * while the setting itself is read again on each isDark() call.
 */
#include "platform/darkmode.h"

#include <QGuiApplication>
#include <QPalette>
#include <QSettings>

#ifndef Q_OS_WIN
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#endif

namespace {

#ifndef Q_OS_WIN
constexpr auto PortalService = "org.freedesktop.portal.Desktop";

// The portal answers 0 (no preference), 1 (prefer dark) or 2 (prefer light), wrapped in
// one or two variants depending on the portal's version.
std::optional<bool> portalPrefersDark() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(PortalService), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // Blocks the calling thread for up to 200 ms; a timeout arrives as an error message and so
    // counts as no answer.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 200);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    QVariant value = reply.arguments().constFirst();
    // Peels one variant layer per turn: a 1 wrapped twice takes two turns.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    // No preference counts as no answer, which lets the palette decide.
    if (!ok || scheme == 0)
        return std::nullopt;
    return scheme == 1;
}
#endif

bool paletteIsDark() {
    if (!qGuiApp)
        return false;
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    // Lightness runs from 0 to 255: a window colour of 50 is dark, 240 is light.
    return window.lightness() < 128;
}

} // namespace

SystemDarkMode::SystemDarkMode() {
#ifndef Q_OS_WIN
    const QDBusConnection bus = QDBusConnection::sessionBus();
    m_portalAvailable =
        bus.isConnected() && bus.interface() &&
        bus.interface()->isServiceRegistered(QString::fromLatin1(PortalService)).value();
#endif
}

bool SystemDarkMode::isDark() const {
#ifdef Q_OS_WIN
    const QSettings personalize(
        QStringLiteral(
            "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
        QSettings::NativeFormat);
    const QVariant appsUseLightTheme = personalize.value(QStringLiteral("AppsUseLightTheme"));
    // A missing value falls through to the palette.
    if (appsUseLightTheme.isValid())
        return appsUseLightTheme.toInt() == 0;
#else
    if (m_portalAvailable) {
        if (const std::optional<bool> dark = portalPrefersDark())
            return *dark;
    }
#endif
    return paletteIsDark();
}
