#include "platform/win32/processstart_win.h"

#include "platform/win32/authenticode_win.h"

#include <windows.h>

#include <filesystem>

namespace win32 {

std::wstring quoteArgument(const std::wstring &argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;

    // Backslashes are literal except in a run that ends at a quote: there each one is written
    // twice, plus one more to escape the quote. The closing quote counts as such a quote too.
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::optional<std::wstring> commandLine(const std::wstring &program,
                                        const std::vector<std::wstring> &arguments) {
    // The program name is parsed by its own rule (up to the next quote, no escapes), so a
    // quote in it cannot be written at all; Windows paths cannot hold one anyway.
    if (program.empty() || program.find_first_of(std::wstring(L"\"\0", 2)) != std::wstring::npos)
        return std::nullopt;
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring &argument : arguments) {
        if (argument.find(L'\0') != std::wstring::npos)
            return std::nullopt;
        line += L' ';
        line += quoteArgument(argument);
    }
    return line;
}

namespace {

StartResult createProcess(const std::wstring &program, const std::vector<std::wstring> &arguments,
                          bool keepProcessHandle, const std::wstring &workingDirectory) {
    StartResult result;
    std::optional<std::wstring> line = commandLine(program, arguments);
    if (!line || !std::filesystem::path(program).is_absolute() ||
        (!workingDirectory.empty() && !std::filesystem::path(workingDirectory).is_absolute())) {
        result.failure = StartFailure::badArguments;
        return result;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line buffer, so it gets its own copy (line).
    if (!CreateProcessW(program.c_str(), line->data(), nullptr, nullptr, FALSE,
                        CREATE_DEFAULT_ERROR_MODE, nullptr,
                        workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup,
                        &process)) {
        result.failure = StartFailure::cannotStart;
        result.code = GetLastError();
        return result;
    }
    CloseHandle(process.hThread);
    result.processId = process.dwProcessId;
    if (keepProcessHandle)
        result.processHandle = process.hProcess;
    else
        CloseHandle(process.hProcess);
    return result;
}

} // namespace

StartResult startProcess(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         bool keepProcessHandle, const std::wstring &workingDirectory) {
    return createProcess(program, arguments, keepProcessHandle, workingDirectory);
}

StartResult startVerifiedProcess(const std::wstring &program,
                                 const std::vector<std::wstring> &arguments, bool keepProcessHandle,
                                 const std::wstring &workingDirectory,
                                 const std::wstring &publisher) {
    StartResult result;
    if (!commandLine(program, arguments) || !std::filesystem::path(program).is_absolute()) {
        result.failure = StartFailure::badArguments;
        return result;
    }

    // Readers (the loader among them) may open the file; writers, renamers and deleters may
    // not until the handle is closed after the start.
    const HANDLE file = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        result.failure = StartFailure::cannotOpen;
        result.code = GetLastError();
        return result;
    }

    const SignatureCheck check = verifyFileSignature(program, file);
    if (!check.trusted) {
        CloseHandle(file);
        result.failure = StartFailure::untrusted;
        result.code = check.status;
        return result;
    }
    if (!publisher.empty() && check.publisher != publisher) {
        CloseHandle(file);
        result.failure = StartFailure::otherPublisher;
        return result;
    }
    result = createProcess(program, arguments, keepProcessHandle, workingDirectory);
    CloseHandle(file);
    return result;
}

} // namespace win32
