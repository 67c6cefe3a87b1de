#include "platform/processlauncher.h"

#include "buildconfig.h"
#include "platform/platformerror.h"

#include <QProcess>

#ifdef Q_OS_WIN
#include "platform/processlauncher_win.h"
#endif

std::unique_ptr<ProcessLauncher> createProcessLauncher() {
#ifdef Q_OS_WIN
    // CreateProcessW with its own quoting, and the signature checked again under a file lock.
    return createWindowsProcessLauncher(QStringLiteral(MELODECK_INSTALLER_PUBLISHER));
#else
    return std::make_unique<QtProcessLauncher>();
#endif
}

void QtProcessLauncher::startDetached(const QString &program, const QStringList &arguments,
                                      const QString &workingDirectory) {
    // The overload with a program and an argument list never goes through a shell.
    if (!QProcess::startDetached(program, arguments, workingDirectory))
        throw PlatformError(QStringLiteral("cannot start %1").arg(program));
}

void FakeProcessLauncher::startDetached(const QString &program, const QStringList &arguments,
                                        const QString &workingDirectory) {
    m_launches.append({program, arguments, workingDirectory});
    if (m_failing)
        throw PlatformError(QStringLiteral("fake launcher: cannot start %1").arg(program));
}
