/*
 * Chooses which player binary a test starts and derives its environment from the test's own, with
 * the home directories redirected.
 */
#include "support/playerenvironment.h"

namespace testsupport {

QString playerPath(const QString &builtPath) {
    const QString fromEnvironment = qEnvironmentVariable("MELODECK_PLAYER");
    // A variable set to nothing counts as unset, since qEnvironmentVariable gives an empty string
    // for both.
    return fromEnvironment.isEmpty() ? builtPath : fromEnvironment;
}

QProcessEnvironment playerEnvironment(const QString &home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    return environment;
}

} // namespace testsupport
