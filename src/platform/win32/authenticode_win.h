#pragma once

// Plain Win32, no Qt: Authenticode verification of a file through WinVerifyTrust.

#include <cstdint>
#include <string>

namespace win32 {

struct SignatureCheck {
    /// True only when Windows confirmed a valid signature from a publisher it trusts.
    bool trusted = false;
    /// WinVerifyTrust's result (an HRESULT, 0 when trusted), or the Win32 error of opening the
    /// file; for logs.
    std::uint32_t status = 0;
    /// When trusted: the signer, as the simple display name of the signing certificate (its
    /// common name); empty when it cannot be read.
    std::wstring publisher;
};

/// Verifies the embedded Authenticode signature of the file at an absolute path, with
/// revocation checks on every certificate of the chain but the root. Shows no UI.
SignatureCheck verifyFileSignature(const std::wstring &path);

/// The same for a file the caller has already opened (a HANDLE); the path is still needed by
/// the trust provider. Lets a caller keep the file locked between the check and its use.
SignatureCheck verifyFileSignature(const std::wstring &path, void *fileHandle);

} // namespace win32
