#pragma once

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

/// The operating system's verdict on a file's code signature.
///
/// verify() gives true only when the system confirms a valid signature of the file, issued by a
/// publisher that the system accepts (and, when the build names one, by that publisher:
/// MELODECK_INSTALLER_PUBLISHER). Anything else (no signature, a broken one, an untrusted
/// publisher, a file that cannot be read, a platform without a verifier) gives false, so that a
/// caller can never mistake "could not check" for "checked".
class CodeSignature {
public:
    virtual ~CodeSignature() = default;

    virtual QCoro::Task<bool> verify(QString path) = 0;
};

/// The verifier of the platform this build runs on: Authenticode (WinVerifyTrust) on Windows;
/// elsewhere one that accepts nothing.
std::unique_ptr<CodeSignature> createCodeSignature();

/// The publisher rule: an empty `expected` accepts any publisher the system trusts; otherwise
/// the signer's name must be exactly `expected`.
bool publisherAccepted(const QString &expected, const QString &signer);

/// For platforms without a verifier: every file fails verification.
class UnavailableCodeSignature final : public CodeSignature {
public:
    QCoro::Task<bool> verify(QString path) override;
};

/// Verifier for tests: accepts exactly the paths it is told to trust, and any path whose file
/// name it is told to trust (for files in directories made during the test).
class FakeCodeSignature final : public CodeSignature {
public:
    QCoro::Task<bool> verify(QString path) override;

    void trust(const QString &path) { m_trusted.insert(path); }
    void trustFileName(const QString &fileName) { m_trustedNames.insert(fileName); }
    /// Every path asked about, in order.
    const QStringList &verified() const { return m_verified; }

private:
    QSet<QString> m_trusted;
    QSet<QString> m_trustedNames;
    QStringList m_verified;
};
