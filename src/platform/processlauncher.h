#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

/// Starts external programs directly (no shell, so nothing in a path or an argument is
/// interpreted) and does not wait for them to end.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    /// Starts the program with the arguments in the working directory; throws PlatformError
    /// when it cannot be started.
    virtual void startDetached(const QString &program, const QStringList &arguments,
                               const QString &workingDirectory) = 0;
};

/// The launcher of the platform this build runs on (QProcess::startDetached). On Windows it
/// starts only programs signed by the publisher named at build time, when one is named.
std::unique_ptr<ProcessLauncher> createProcessLauncher();

class QtProcessLauncher final : public ProcessLauncher {
public:
    void startDetached(const QString &program, const QStringList &arguments,
                       const QString &workingDirectory) override;
};

/// Launcher for tests: records what it is asked to start and starts nothing.
class FakeProcessLauncher final : public ProcessLauncher {
public:
    struct Launch {
        QString program;
        QStringList arguments;
        QString workingDirectory;
    };

    void startDetached(const QString &program, const QStringList &arguments,
                       const QString &workingDirectory) override;

    /// While on, every start throws PlatformError (and is still recorded).
    void setFailing(bool failing) { m_failing = failing; }
    const QList<Launch> &launches() const { return m_launches; }

private:
    QList<Launch> m_launches;
    bool m_failing = false;
};
