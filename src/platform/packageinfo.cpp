#include "platform/packageinfo.h"

#include <QGuiApplication>

PackageInfo PackageInfo::fromApplication() {
    PackageInfo info;
    info.appName = QGuiApplication::applicationDisplayName();
    info.packageName = QCoreApplication::organizationName().isEmpty()
                           ? QCoreApplication::applicationName()
                           : QCoreApplication::organizationName() + QLatin1Char('.') +
                                 QCoreApplication::applicationName();
    info.version = QCoreApplication::applicationVersion();
    // Desktop builds carry neither a build number nor a signature nor an installer store.
    info.buildNumber = QString();
    info.buildSignature = QString();
    info.installerStore = QString();
    return info;
}
