#pragma once

// The real melodeck binary as the whole-program tests start it: which binary, and the
// environment that gives it a HOME of its own.

#include <QProcessEnvironment>
#include <QString>

namespace testsupport {

/// The player binary to run: MELODECK_PLAYER when set (a sanitizer build's player, say), else
/// `builtPath`, the one built together with the test.
QString playerPath(const QString &builtPath);

/// This process's environment with HOME and the XDG directories of configuration, data and
/// cache inside `home`. The session bus (keychain) and the sound server stay this process's.
QProcessEnvironment playerEnvironment(const QString &home);

} // namespace testsupport
