/*
 * Carries six texts describing the application, readable as gadget properties and comparable as a
 * whole.
 */
#pragma once

#include <QMetaType>
#include <QString>

/// The application's package information as the platform reports it.
struct PackageInfo {
    Q_GADGET
    Q_PROPERTY(QString appName MEMBER appName)
    Q_PROPERTY(QString packageName MEMBER packageName)
    Q_PROPERTY(QString version MEMBER version)
    Q_PROPERTY(QString buildNumber MEMBER buildNumber)
    Q_PROPERTY(QString buildSignature MEMBER buildSignature)
    Q_PROPERTY(QString installerStore MEMBER installerStore)

public:
    // The defaults show only in an object nobody filled in: fromApplication() overwrites all six,
    // leaving build number, signature and store empty rather than "Unknown".
    QString appName = unknownText();
    QString packageName = unknownText();
    QString version = unknownText();
    QString buildNumber = unknownText();
    QString buildSignature = unknownText();
    QString installerStore = unknownText();

    static QString unknownText() { return QStringLiteral("Unknown"); }
    /// What the running application says about itself.
    static PackageInfo fromApplication();
    bool operator==(const PackageInfo &) const = default;
};
