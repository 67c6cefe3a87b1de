#include "platform/win32/authenticode_win.h"

#include <windows.h>

#include <wintrust.h>

#include <softpub.h>

#ifdef _MSC_VER
#pragma comment(lib, "wintrust")
#endif

// The Windows SDK has it since Windows 8; the mingw-w64 headers in Debian 12 do not.
#ifndef WTD_DISABLE_MD2_MD4
#define WTD_DISABLE_MD2_MD4 0x00002000
#endif

namespace win32 {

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

    // The verify step keeps state (the signer's chain) until it is closed.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    SignatureCheck check;
    check.status = static_cast<std::uint32_t>(result);
    check.trusted = result == ERROR_SUCCESS;
    return check;
}

SignatureCheck verifyFileSignature(const std::wstring &path) {
    return verifyFileSignature(path, nullptr);
}

} // namespace win32
