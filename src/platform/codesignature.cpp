/*
 * Chooses the platform's signature verifier and holds the publisher rule, the verifier that
 * refuses every file and the one for tests.
 */
#include "platform/codesignature.h"

#include "buildconfig.h"
#include "common/logging.h"

#ifdef Q_OS_WIN
// WinVerifyTrust with WINTRUST_ACTION_GENERIC_VERIFY_V2 lives in codesignature_win.cpp.
std::unique_ptr<CodeSignature> createWindowsCodeSignature(const QString &publisher);
#endif

bool publisherAccepted(const QString &expected, const QString &signer) {
    return expected.isEmpty() || signer == expected;
}

std::unique_ptr<CodeSignature> createCodeSignature() {
#ifdef Q_OS_WIN
    return createWindowsCodeSignature(QStringLiteral(MELODECK_INSTALLER_PUBLISHER));
#else
    return std::make_unique<UnavailableCodeSignature>();
#endif
}

namespace {

void logNoVerifier(const QString &path) {
    qCWarning(lcUpdate).noquote() << "No code-signature verifier on this platform; not trusting"
                                  << path;
}

} // namespace

QCoro::Task<bool> UnavailableCodeSignature::verify(QString path) {
    logNoVerifier(path);
    co_return false;
}

QCoro::Task<bool> FakeCodeSignature::verify(QString path) {
    // Recorded before the verdict, so refused paths are listed as well.
    m_verified.append(path);
    // Without a slash lastIndexOf() gives -1, so mid(0) takes the whole path; "/tmp/a/setup.exe"
    // matches the trusted name "setup.exe".
    co_return m_trusted.contains(path) ||
        m_trustedNames.contains(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
}
