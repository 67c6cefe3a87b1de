// Windows code-signature check: Authenticode through WinVerifyTrust (see
// win32/authenticode_win.h).

#include "platform/codesignature.h"

#include "common/logging.h"
#include "platform/win32/authenticode_win.h"

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Checks the signature on a pool thread, then applies the publisher rule to the signer's name once
// the coroutine resumes.
class WindowsCodeSignature final : public CodeSignature {
public:
    explicit WindowsCodeSignature(const QString &publisher)
        : m_publisher(publisher) {}

    QCoro::Task<bool> verify(QString path) override {
        // Made absolute before the work leaves this thread, so a later change of the working
        // directory cannot alter which file is checked.
        const QString absolute = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
        // Revocation checks may go to the network and take seconds: keep them off the GUI
        // thread.
        const win32::SignatureCheck check = co_await QtConcurrent::run(
            [file = absolute.toStdWString()] { return win32::verifyFileSignature(file); });
        // The status is padded to eight hex digits: 5 is logged as 0x00000005.
        if (!check.trusted)
            qCWarning(lcUpdate).noquote()
                << "Code signature of" << absolute << "does not verify: WinVerifyTrust"
                << QStringLiteral("0x%1").arg(check.status, 8, 16, QLatin1Char('0'));
        const QString signer = QString::fromStdWString(check.publisher);
        // Both must hold: a matching name on an untrusted signature is refused too.
        const bool accepted = check.trusted && publisherAccepted(m_publisher, signer);
        // Reached with a mismatch only for a valid signature; a failed one was logged above.
        if (check.trusted && !accepted)
            qCWarning(lcUpdate).noquote() << "Code signature of" << absolute << "is by" << signer
                                          << "instead of" << m_publisher;
        co_return accepted;
    }

private:
    // Empty accepts any signer the system trusts.
    QString m_publisher;
};

} // namespace

std::unique_ptr<CodeSignature> createWindowsCodeSignature(const QString &publisher) {
    return std::make_unique<WindowsCodeSignature>(publisher);
}
