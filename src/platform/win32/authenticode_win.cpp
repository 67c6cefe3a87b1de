#include "platform/win32/authenticode_win.h"

#include <windows.h>

#include <wintrust.h>

#include <softpub.h>

#ifdef _MSC_VER
#pragma comment(lib, "wintrust")
#pragma comment(lib, "crypt32")
#endif

// The Windows SDK has it since Windows 8; the mingw-w64 headers in Debian 12 do not.
#ifndef WTD_DISABLE_MD2_MD4
#define WTD_DISABLE_MD2_MD4 0x00002000
#endif

namespace win32 {

namespace {

// The signer's name from the state that a successful verify step leaves behind.
std::wstring signerName(HANDLE state) {
    CRYPT_PROVIDER_DATA *provider = WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR *signer =
        provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (!signer || signer->csCertChain == 0 || !signer->pasCertChain ||
        !signer->pasCertChain[0].pCert)
        return {};
    const PCCERT_CONTEXT certificate = signer->pasCertChain[0].pCert;
    const DWORD size =
        CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (size <= 1)
        return {};
    std::wstring name(size, L'\0');
    CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size);
    name.resize(size - 1); // without the terminating NUL
    return name;
}

} // namespace

SignatureCheck verifyFileSignature(const std::wstring &path, void *fileHandle) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path.c_str();
    file.hFile = static_cast<HANDLE>(fileHandle);

    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    // A revoked publisher or intermediate certificate must fail the check; the root is
    // trusted (or not) by the system's root store itself.
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_DISABLE_MD2_MD4;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE: nobody is there to answer a prompt, the player runs unattended.
    const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    const std::wstring publisher = result == ERROR_SUCCESS ? signerName(data.hWVTStateData) : L"";

    // The verify step keeps state (the signer's chain) until it is closed.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    SignatureCheck check;
    check.status = static_cast<std::uint32_t>(result);
    check.trusted = result == ERROR_SUCCESS;
    check.publisher = publisher;
    return check;
}

SignatureCheck verifyFileSignature(const std::wstring &path) {
    return verifyFileSignature(path, nullptr);
}

} // namespace win32
