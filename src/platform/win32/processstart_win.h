#pragma once

// Plain Win32, no Qt: starting a program directly with CreateProcessW, never through a shell.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win32 {

/// One argument written so that CommandLineToArgvW (and the MSVC runtime) read it back
/// unchanged: quoted when it is empty or holds blanks or quotes, with backslashes doubled only
/// where they precede a quote. Plain arguments stay as they are, for programs that read their
/// command line themselves.
std::wstring quoteArgument(const std::wstring &argument);

/// The whole command line: the program, always quoted, then the arguments. None when it
/// cannot be represented (a NUL anywhere, or a quote in the program path).
std::optional<std::wstring> commandLine(const std::wstring &program,
                                        const std::vector<std::wstring> &arguments);

enum class StartFailure {
    none,
    badArguments,   ///< Relative program path, or something commandLine() refuses.
    cannotOpen,     ///< The program file cannot be opened and locked.
    untrusted,      ///< Its signature does not verify (startVerifiedProcess only).
    otherPublisher, ///< Signed and trusted, but not by the publisher asked for.
    cannotStart,    ///< CreateProcessW failed.
};

struct StartResult {
    StartFailure failure = StartFailure::none;
    /// Win32 error or WinVerifyTrust result for the failure; 0 on success.
    std::uint32_t code = 0;
    std::uint32_t processId = 0;
    /// The process HANDLE when the caller asked to keep it (it must CloseHandle it), else null.
    void *processHandle = nullptr;

    bool started() const { return failure == StartFailure::none; }
};

/// Starts the program at an absolute path with exactly these arguments and does not wait
/// for it. The program path is given to CreateProcessW as the application name, so nothing
/// is looked up on the search path. The process runs in `workingDirectory` (absolute), or in
/// the caller's when it is empty.
StartResult startProcess(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         bool keepProcessHandle = false, const std::wstring &workingDirectory = {});

/// Like startProcess, but only after the file's Authenticode signature verified and, when
/// `publisher` is not empty, names exactly that signer (SignatureCheck::publisher). The file
/// is held open without write or delete sharing from the check until the process has
/// started, so it cannot be swapped in between.
StartResult startVerifiedProcess(const std::wstring &program,
                                 const std::vector<std::wstring> &arguments,
                                 bool keepProcessHandle = false,
                                 const std::wstring &workingDirectory = {},
                                 const std::wstring &publisher = {});

} // namespace win32
