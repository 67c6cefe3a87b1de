#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

/// What the player was asked on its command line.
struct CommandLine {
    QUrl serviceUrl;
    /// Set when the process should exit at once (help, version, a bad argument) with this code;
    /// `message` then holds what to print.
    std::optional<int> exitCode;
    QString message;

    /// Reads the arguments (program name first). The service URL defaults to the built-in one.
    static CommandLine parse(const QStringList &arguments);
};
