// Answers the desktop portal's question for the colour scheme on the session bus, as a desktop
// set to dark or light would: `fakeportal dark` or `fakeportal light`. Runs until terminated.
// The player reads its theme from this answer (platform/darkmode.cpp); scripts/real-screenshots
// uses it to show both themes in a real window.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusVariant>
#include <QObject>

#include <cstdio>

class PortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    explicit PortalSettings(uint scheme)
        : m_scheme(scheme) {}

public Q_SLOTS:
    // 1 prefers dark, 2 prefers light; other settings are not known here (0, no preference).
    QDBusVariant Read(const QString &nameSpace, const QString &key) {
        const bool colourScheme = nameSpace == QLatin1String("org.freedesktop.appearance") &&
                                  key == QLatin1String("color-scheme");
        return QDBusVariant(colourScheme ? m_scheme : 0u);
    }

private:
    uint m_scheme;
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2 ||
        (args[1] != QLatin1String("dark") && args[1] != QLatin1String("light"))) {
        std::fputs("usage: fakeportal dark|light\n", stderr);
        return 2;
    }
    PortalSettings settings(args[1] == QLatin1String("dark") ? 1u : 2u);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &settings,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "fakeportal: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}

#include "fakeportal.moc"
