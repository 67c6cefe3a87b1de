#pragma once

#include <QString>

#include <stdexcept>

/// Failure of a platform facility (audio output, battery read-out, wake lock, ...).
/// Thrown from the facilities' asynchronous operations; the caller decides what it means.
class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const QString &description)
        : std::runtime_error(description.toStdString())
        , m_description(description) {}

    /// Human-readable cause, for the debug console.
    QString description() const { return m_description; }

private:
    QString m_description;
};

/// The audio player's source cannot be played: the file is no audio, or its audio is broken.
class SourceError : public PlatformError {
public:
    using PlatformError::PlatformError;
};
