/*
 * Starts programs on Windows by turning Qt paths and arguments into wide strings, handing them
 * with the expected publisher to win32::startVerifiedProcess(), and turning a failed result into a
 * PlatformError with a readable cause.
 */
#include "platform/processlauncher_win.h"

#include "platform/platformerror.h"
#include "platform/win32/processstart_win.h"

#include <QDir>
#include <QFileInfo>

#include <string>
#include <vector>

namespace {

QString failureText(const win32::StartResult &result) {
    // Hexadecimal, the usual notation for Windows error codes: 31 becomes "0x1f".
    const QString code = QStringLiteral("0x") + QString::number(result.code, 16);
    switch (result.failure) {
    case win32::StartFailure::none:
        return {};
    case win32::StartFailure::badArguments:
        return QStringLiteral("the command line cannot be written");
    case win32::StartFailure::cannotOpen:
        return QStringLiteral("the file cannot be opened (%1)").arg(code);
    case win32::StartFailure::untrusted:
        return QStringLiteral("its code signature does not verify (%1)").arg(code);
    case win32::StartFailure::otherPublisher:
        return QStringLiteral("it is signed by another publisher");
    case win32::StartFailure::cannotStart:
        return QStringLiteral("CreateProcessW failed (%1)").arg(code);
    }
    // Reached only by a failure value outside the cases above; the bare code is then the whole
    // text.
    return code;
}

class WindowsProcessLauncher final : public ProcessLauncher {
public:
    explicit WindowsProcessLauncher(const QString &publisher)
        : m_publisher(publisher.toStdWString()) {}

    void startDetached(const QString &program, const QStringList &arguments,
                       const QString &workingDirectory) override {
        // A relative program path is resolved against this process's current directory, not
        // against workingDirectory. The error text below names the resolved path too.
        const QString absolute = QDir::toNativeSeparators(QFileInfo(program).absoluteFilePath());
        // An empty working directory is passed on as empty instead of being resolved to a path.
        const std::wstring directory =
            workingDirectory.isEmpty()
                ? std::wstring()
                : QDir::toNativeSeparators(QFileInfo(workingDirectory).absoluteFilePath())
                      .toStdWString();
        // Arguments stay separate here; no command line is joined or quoted at this level.
        std::vector<std::wstring> wide;
        wide.reserve(std::size_t(arguments.size()));
        for (const QString &argument : arguments)
            wide.push_back(argument.toStdWString());

        const win32::StartResult result = win32::startVerifiedProcess(
            absolute.toStdWString(), wide, false, directory, m_publisher);
        if (!result.started())
            throw PlatformError(
                QStringLiteral("cannot start %1: %2").arg(absolute, failureText(result)));
    }

private:
    std::wstring m_publisher;
};

} // namespace

std::unique_ptr<ProcessLauncher> createWindowsProcessLauncher(const QString &publisher) {
    return std::make_unique<WindowsProcessLauncher>(publisher);
}
