// Checks of the plain Win32 layer (src/platform/win32), cross-compiled with mingw-w64 and run
// under Wine. No Qt, no framework: each CHECK counts, and the last line is
// "N passed, M failed".
//
// Usage: win32checks.exe DIR
//   DIR holds argvdump.exe (unsigned), argvdump-signed.exe (signed with a test certificate),
//   argvdump-tampered.exe (the signed one with one byte changed) and test-root.der (the test
//   certificate, added to this user's root store here: run this only in a throw-away prefix).

#include "checks.h"

#include "platform/win32/authenticode_win.h"
#include "platform/win32/executionstate_win.h"
#include "platform/win32/powerstatus_win.h"
#include "platform/win32/processstart_win.h"
#include "platform/win32/themesetting_win.h"

#include <windows.h>

#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using checks::check;

// Checks the Win32 layer from its pure functions up to starting signed programs, with every result
// counted by check() and turned into the exit code by wmain. The start checks work through
// argvdump: outputFile() names a file in the environment, the started helper inherits it and
// writes its arguments there, finish() waits, and the file is compared with expectedDump(). A file
// that does not appear shows that a refused program never ran. Order matters for signatures:
// trustTestRoot() must run before the signed program is checked, and the tampered one comes after
// it, so that an unknown root is not what makes it fail.
std::string narrow(const std::wstring &text) {
    std::string out;
    for (const wchar_t c : text)
        out += c < 128 ? char(c) : '?';
    return out;
}

// Must produce the same format as argvdump, since the results are compared as text: four hex
// digits per UTF-16 unit, then a newline. "-t" becomes "002d0074", and an empty argument becomes a
// bare newline, so it still counts as a line.
std::string hexLine(const std::wstring &argument) {
    std::string line;
    char unit[8];
    for (const wchar_t c : argument) {
        std::snprintf(unit, sizeof(unit), "%04x", static_cast<unsigned>(c));
        line += unit;
    }
    return line + "\n";
}

std::string readFile(const std::wstring &path) {
    // Binary mode keeps newlines and certificate bytes as they are. A file that cannot be opened
    // reads as an empty string, which never equals an expected dump, because that holds at least
    // the "--" line.
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::wstring &path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Arguments that each break a naive command line: blanks, quotes, backslash runs before a
// quote and at the end (where the closing quote follows), empties, tabs, non-ASCII.
const std::vector<std::wstring> &trickyArguments() {
    // Built once, so the returned reference stays valid and the arguments sent and expected come
    // from the same list.
    static const std::vector<std::wstring> arguments = {
        L"-t",
        L"-l",
        L"1000",
        L"two words",
        L"",
        L"say \"hi\"",
        L"\"",
        L"\"\"",
        L"C:\\Program Files\\Melodeck\\",
        L"trailing\\\\",
        L"a\\\\\\\"b",
        L"back\\slash",
        L"\\\\server\\share\\",
        L"tab\there",
        L"end with space ",
        L"\u041c\u0443\u0437\u044b\u043a\u0430",
        L"--opt=\"x y\"\\",
    };
    return arguments;
}

// What argvdump writes for these arguments, both through CommandLineToArgvW and wmain.
std::string expectedDump(const std::vector<std::wstring> &arguments) {
    // Both halves are the same because both parsers must agree. For the single argument "-t" the
    // result is the lines "002d0074", "--", "002d0074"; for no arguments it is just "--".
    std::string lines;
    for (const std::wstring &argument : arguments)
        lines += hexLine(argument);
    return lines + "--\n" + lines;
}

// --- battery ---------------------------------------------------------------------------------

void checkPowerStatusInterpretation() {
    using win32::BatteryCharge;
    // The first three are the raw bytes ACLineStatus, BatteryFlag and BatteryLifePercent, in the
    // order interpretPowerStatus() takes them.
    struct Row {
        unsigned char line, flag, percent;
        BatteryCharge charge;
        int level; // -1: none
    };
    // The flag byte is a bit set: 1 high, 2 low, 4 critical, 8 charging, 128 no battery. The value
    // 255 has all of these bits set, so it has to be recognised as a whole before single bits are
    // tested. With flag 255 the line still decides what it can: off mains at 30 percent is
    // discharging, on mains is unknown. A percent of 255 means no level, whatever the charge.
    const Row rows[] = {
        {0, 1, 80, BatteryCharge::discharging, 80},  // high, on battery
        {0, 2, 20, BatteryCharge::discharging, 20},  // low
        {0, 4, 5, BatteryCharge::discharging, 5},    // critical
        {1, 8 | 1, 55, BatteryCharge::charging, 55}, // charging bit wins over the line
        {0, 8, 40, BatteryCharge::charging, 40},     {1, 1, 100, BatteryCharge::full, 100},
        {1, 1, 80, BatteryCharge::notCharging, 80}, // on mains, charge limit
        {1, 128, 255, BatteryCharge::noBattery, -1}, {255, 128, 255, BatteryCharge::noBattery, -1},
        {1, 255, 255, BatteryCharge::unknown, -1}, // 255 is "unknown", not a set no-battery bit
        {255, 1, 50, BatteryCharge::unknown, 50},    {0, 255, 30, BatteryCharge::discharging, 30},
        {0, 1, 255, BatteryCharge::discharging, -1},
    };
    int index = 0;
    for (const Row &row : rows) {
        const win32::PowerStatus status =
            win32::interpretPowerStatus(row.line, row.flag, row.percent);
        const int level = status.levelPercent ? *status.levelPercent : -1;
        // The message carries the row's index, counted from 0, and what was really returned, so a
        // failure can be traced to its row.
        check(status.charge == row.charge && level == row.level,
              "power status row " + std::to_string(index) + ": charge " +
                  std::to_string(int(status.charge)) + " level " + std::to_string(level));
        ++index;
    }
}

void checkPowerStatusRead() {
    // Reads the raw values separately and puts them through interpretPowerStatus(), which the
    // table above covers, so that this check is about the reading alone.
    SYSTEM_POWER_STATUS raw{};
    const bool systemAnswered = GetSystemPowerStatus(&raw) != 0;
    const std::optional<win32::PowerStatus> status = win32::readPowerStatus();
    check(systemAnswered && status.has_value(), "GetSystemPowerStatus answers");
    // The checks below dereference the optional, which is undefined when it is empty.
    if (!status)
        return;
    const win32::PowerStatus expected =
        win32::interpretPowerStatus(raw.ACLineStatus, raw.BatteryFlag, raw.BatteryLifePercent);
    check(status->charge == expected.charge && status->levelPercent == expected.levelPercent,
          "readPowerStatus reports what the system reports");
    check(!status->levelPercent || (*status->levelPercent >= 0 && *status->levelPercent <= 100),
          "battery level is a percentage");
    std::printf("power: line %u flag %u percent %u -> charge %d\n", raw.ACLineStatus,
                raw.BatteryFlag, raw.BatteryLifePercent, int(status->charge));
}

// --- wake lock -------------------------------------------------------------------------------

void checkExecutionState() {
    // keepDisplayOn() returns the state that was in force before the call, so each check sees the
    // effect of the call before it: the result of switching on shows the reset, and the result of
    // switching off shows these three flags. The last call is needed to see that switching off
    // worked.
    const std::uint32_t required = ES_CONTINUOUS | ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED;
    // Start from a known state: whatever was set before comes back from this first call.
    check(win32::keepDisplayOn(false) != 0, "execution state can be reset");
    const std::uint32_t beforeOn = win32::keepDisplayOn(true);
    check(beforeOn == ES_CONTINUOUS,
          "switching on reports the plain continuous state before: " + std::to_string(beforeOn));
    const std::uint32_t whileOn = win32::keepDisplayOn(false);
    check(whileOn == required,
          "switching off reports display and system required before: " + std::to_string(whileOn));
    const std::uint32_t afterOff = win32::keepDisplayOn(false);
    check(afterOff == ES_CONTINUOUS, "off stays off: " + std::to_string(afterOff));
}

// --- dark mode -------------------------------------------------------------------------------

bool setThemeValue(DWORD type, const void *data, DWORD size) {
    // Creates the key when it does not exist yet, so a fresh prefix needs no preparation. The size
    // is in bytes, not characters.
    return RegSetKeyValueW(HKEY_CURRENT_USER, win32::PersonalizeKey, win32::AppsUseLightThemeValue,
                           type, data, size) == ERROR_SUCCESS;
}

void checkThemeSetting() {
    // The result is ignored because the value may well be absent already, and absent is the state
    // wanted here.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, win32::PersonalizeKey, win32::AppsUseLightThemeValue);
    check(!win32::appsUseLightTheme().has_value(), "a missing value gives none");

    const DWORD dark = 0;
    const DWORD light = 1;
    check(setThemeValue(REG_DWORD, &dark, sizeof(dark)), "test can write the value");
    const std::optional<bool> readDark = win32::appsUseLightTheme();
    check(readDark.has_value() && !*readDark, "AppsUseLightTheme 0 reads as dark");

    check(setThemeValue(REG_DWORD, &light, sizeof(light)), "test can write the value");
    const std::optional<bool> readLight = win32::appsUseLightTheme();
    check(readLight.has_value() && *readLight, "AppsUseLightTheme 1 reads as light");

    // The text "0" would mean dark if it were converted to a number; the reader has to look at the
    // type and give none. sizeof includes the terminating NUL, which belongs to a REG_SZ value.
    const wchar_t text[] = L"0";
    check(setThemeValue(REG_SZ, text, sizeof(text)), "test can write a string value");
    check(!win32::appsUseLightTheme().has_value(), "a value of another type gives none");

    // Removes the string value again, so that no test setting stays in the registry.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, win32::PersonalizeKey, win32::AppsUseLightThemeValue);
}

// --- command line ----------------------------------------------------------------------------

void checkQuoting() {
    struct Row {
        std::wstring argument, written;
    };
    const Row rows[] = {
        {L"-t", L"-t"},
        {L"1000", L"1000"},
        {L"", L"\"\""},
        {L"two words", L"\"two words\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"back\\slash", L"back\\slash"},
        {L"C:\\Program Files\\", L"\"C:\\Program Files\\\\\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
    };
    for (const Row &row : rows)
        check(win32::quoteArgument(row.argument) == row.written,
              "quoteArgument(" + narrow(row.argument) +
                  ") = " + narrow(win32::quoteArgument(row.argument)));

    // Round trip through the system's own parser.
    const std::vector<std::wstring> &arguments = trickyArguments();
    const std::optional<std::wstring> line =
        win32::commandLine(L"C:\\Program Files\\x.exe", arguments);
    check(line.has_value(), "commandLine builds a line");
    if (!line)
        return;
    // The parser also counts the program name, hence one more than the number of arguments and the
    // offset of 1 in the loop below.
    int count = 0;
    wchar_t **parsed = CommandLineToArgvW(line->c_str(), &count);
    check(parsed && count == int(arguments.size()) + 1, "CommandLineToArgvW count");
    // Entries are read only when the count is right; with fewer of them the loop would run past
    // the end of the array.
    if (parsed && count == int(arguments.size()) + 1) {
        check(std::wstring(parsed[0]) == L"C:\\Program Files\\x.exe", "program survives");
        for (std::size_t i = 0; i < arguments.size(); ++i)
            check(std::wstring(parsed[i + 1]) == arguments[i],
                  "argument survives the system parser: " + narrow(arguments[i]));
    }
    // The array and its strings are one block, freed together. LocalFree accepts null, so a failed
    // parse needs no branch.
    LocalFree(parsed);

    // The system parser reads the program name by simpler rules than the arguments: a quote ends
    // it and a backslash does not escape, so there is no way to write a quote inside it.
    check(!win32::commandLine(L"C:\\a\"b.exe", {}), "a quote in the program is refused");
    // The explicit length of 3 keeps the NUL and the y in the string. A command line ends at its
    // first NUL, so such an argument could only arrive cut short.
    check(!win32::commandLine(L"C:\\a.exe", {std::wstring(L"x\0y", 3)}),
          "a NUL in an argument is refused");
}

// --- starting programs -----------------------------------------------------------------------

// The common name of the test certificate that scripts/lib/windows-checks.sh signs with.
const std::wstring TestPublisher = L"Melodeck Test Publisher";

// Filled by wmain from an absolute directory; the start functions are checked to refuse a relative
// program path.
struct Paths {
    std::wstring dir, unsignedExe, signedExe, tamperedExe, rootCertificate;
};

// Call this before the start it belongs to, since a child gets a copy of the environment as it is
// at that moment. The variable belongs to the whole process, so each call redirects all later
// helpers. Deleting the old file first means that a file found afterwards was written by this
// start and not by an earlier run.
std::wstring outputFile(const Paths &paths, const wchar_t *name) {
    const std::wstring path = paths.dir + L"\\" + name;
    DeleteFileW(path.c_str());
    SetEnvironmentVariableW(L"MELODECK_ARGV_FILE", path.c_str());
    return path;
}

// Waits (bounded) for a started helper and gives its exit code, or -1.
long finish(win32::StartResult &result) {
    // A start that failed has no handle and gives -1 at once, so refused results can be passed in
    // as well. The handle is closed and cleared below, which makes a second call harmless: it also
    // returns -1.
    if (!result.processHandle)
        return -1;
    long code = -1;
    if (WaitForSingleObject(result.processHandle, 60000) == WAIT_OBJECT_0) {
        DWORD exitCode = 0;
        if (GetExitCodeProcess(result.processHandle, &exitCode))
            code = long(exitCode);
    }
    CloseHandle(result.processHandle);
    result.processHandle = nullptr;
    return code;
}

void checkStartPassesArguments(const Paths &paths) {
    const std::wstring out = outputFile(paths, L"argv-plain.txt");
    // The last argument is true in every start whose process handle finish() later waits on.
    win32::StartResult result = win32::startProcess(paths.unsignedExe, trickyArguments(), true);
    check(result.started() && result.processId != 0, "startProcess starts the helper");
    // Waiting comes before reading, because the file may be missing or half written while the
    // helper still runs.
    check(finish(result) == 0, "helper ran to a clean exit");
    const std::string dump = readFile(out);
    check(dump == expectedDump(trickyArguments()),
          "helper received exactly its arguments, got:\n" + dump);

    const std::wstring none = outputFile(paths, L"argv-none.txt");
    win32::StartResult bare = win32::startProcess(paths.unsignedExe, {}, true);
    // The order within this condition counts: finish() has to return before the file is read.
    check(bare.started() && finish(bare) == 0 && readFile(none) == "--\n",
          "without arguments the helper receives none");

    // The name exists in DIR, but what a relative path refers to depends on the current directory,
    // so it is refused as a bad argument before any start.
    win32::StartResult relative = win32::startProcess(L"argvdump.exe", {L"-t"});
    check(relative.failure == win32::StartFailure::badArguments,
          "a relative program path is refused");
    win32::StartResult missing = win32::startProcess(paths.dir + L"\\does-not-exist.exe", {L"-t"});
    check(missing.failure == win32::StartFailure::cannotStart && missing.code != 0,
          "a missing program reports the system error");
}

void checkUnverifiedIsNotStarted(const Paths &paths, const std::wstring &exe, const char *what) {
    // WinVerifyTrust reports success as 0, so a failed verification must have a nonzero status as
    // well as trusted being false.
    const win32::SignatureCheck signature = win32::verifyFileSignature(exe);
    std::printf("%s: WinVerifyTrust 0x%08lx\n", what, static_cast<unsigned long>(signature.status));
    check(!signature.trusted && signature.status != 0, std::string(what) + " fails verification");

    // Both callers use the same file name; outputFile() deletes it each time, so the check at the
    // end speaks for this program only.
    const std::wstring out = outputFile(paths, L"argv-refused.txt");
    win32::StartResult result = win32::startVerifiedProcess(exe, {L"-t", L"-l", L"1000"}, true);
    // The result has to carry the verification status as its code, so a caller can report why the
    // program was refused.
    check(result.failure == win32::StartFailure::untrusted && result.code == signature.status,
          std::string(what) + " is refused as untrusted");
    check(!result.started() && result.processHandle == nullptr,
          std::string(what) + " is not started");
    finish(result); // only matters if it was started by mistake: let it finish writing
    check(!fileExists(out), std::string(what) + " never ran");
}

bool trustTestRoot(const Paths &paths) {
    // An empty result means the certificate file is missing or empty; failing here keeps it out of
    // the store call.
    const std::string der = readFile(paths.rootCertificate);
    if (der.empty())
        return false;
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store)
        return false;
    // Replacing an existing entry lets a second run in the same prefix succeed, where adding only
    // a new one would fail.
    const bool added = CertAddEncodedCertificateToStore(
                           store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()),
                           DWORD(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 0;
    CertCloseStore(store, 0);
    return added;
}

void checkSignedIsStarted(const Paths &paths) {
    // Holds only once trustTestRoot() has succeeded, since the test certificate is not trusted
    // before that.
    const win32::SignatureCheck signature = win32::verifyFileSignature(paths.signedExe);
    std::printf("signed: WinVerifyTrust 0x%08lx\n", static_cast<unsigned long>(signature.status));
    check(signature.trusted, "a file signed by a trusted publisher verifies");
    check(signature.publisher == TestPublisher,
          "the signer's name is read from the signature, got: " +
              std::string(signature.publisher.begin(), signature.publisher.end()));

    const std::wstring out = outputFile(paths, L"argv-verified.txt");
    const std::vector<std::wstring> installerArguments = {L"-t", L"-l", L"1000"};
    win32::StartResult result =
        win32::startVerifiedProcess(paths.signedExe, installerArguments, true);
    check(result.started(), "a verified program is started");
    check(finish(result) == 0, "verified helper ran to a clean exit");
    check(readFile(out) == expectedDump(installerArguments), "verified helper received -t -l 1000");

    // A publisher asked for: another one's signature is refused, the right one starts, in the
    // working directory it was given.
    const std::wstring refused = outputFile(paths, L"argv-other-publisher.txt");
    // The empty braces are the working directory and the last argument is the publisher. The
    // signature itself is valid, so only the name can cause this refusal, and it is reported as
    // otherPublisher, not untrusted.
    win32::StartResult other = win32::startVerifiedProcess(paths.signedExe, installerArguments,
                                                           true, {}, L"Another Publisher");
    check(other.failure == win32::StartFailure::otherPublisher && !other.started(),
          "a signature by another publisher is refused");
    finish(other);
    check(!fileExists(refused), "another publisher's program never ran");

    const std::wstring directory = paths.dir + L"\\installer-dir";
    // The result is ignored because the directory may remain from an earlier run; a real failure
    // would show in the start below.
    CreateDirectoryW(directory.c_str(), nullptr);
    const std::wstring cwdFile = paths.dir + L"\\cwd.txt";
    DeleteFileW(cwdFile.c_str());
    // Makes the next helper also write its working directory. It is cleared again once that helper
    // has finished, so that later ones do not write there.
    SetEnvironmentVariableW(L"MELODECK_CWD_FILE", cwdFile.c_str());
    const std::wstring named = outputFile(paths, L"argv-publisher.txt");
    win32::StartResult right = win32::startVerifiedProcess(paths.signedExe, installerArguments,
                                                           true, directory, TestPublisher);
    check(right.started() && finish(right) == 0, "the publisher asked for is started");
    SetEnvironmentVariableW(L"MELODECK_CWD_FILE", nullptr);
    check(readFile(named) == expectedDump(installerArguments),
          "the publisher's program received -t -l 1000");
    // argvdump writes the full path of its working directory, so the comparison relies on DIR
    // having been made absolute in wmain.
    check(readFile(cwdFile) == hexLine(directory),
          "the program runs in the directory it was given, got: " + readFile(cwdFile));
    check(win32::startProcess(paths.unsignedExe, {}, false, L"relative").failure ==
              win32::StartFailure::badArguments,
          "a relative working directory is refused");
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: win32checks DIR\n");
        return 2;
    }
    wchar_t full[MAX_PATH];
    // Every path below is built from this one, and startProcess() takes absolute program paths
    // only, so a relative DIR is resolved here first.
    if (!GetFullPathNameW(argv[1], MAX_PATH, full, nullptr))
        return 2;
    Paths paths;
    paths.dir = full;
    paths.unsignedExe = paths.dir + L"\\argvdump.exe";
    paths.signedExe = paths.dir + L"\\argvdump-signed.exe";
    paths.tamperedExe = paths.dir + L"\\argvdump-tampered.exe";
    paths.rootCertificate = paths.dir + L"\\test-root.der";

    checkPowerStatusInterpretation();
    checkPowerStatusRead();
    checkExecutionState();
    checkThemeSetting();
    checkQuoting();
    checkStartPassesArguments(paths);
    // Runs before the test root is added, although an unsigned file must fail either way.
    checkUnverifiedIsNotStarted(paths, paths.unsignedExe, "unsigned");
    check(trustTestRoot(paths), "test root certificate added to the prefix's root store");
    checkSignedIsStarted(paths);
    // The root is trusted by now, so what is left to fail is the signature no longer matching the
    // changed byte.
    checkUnverifiedIsNotStarted(paths, paths.tamperedExe, "tampered");

    const std::wstring missing = paths.dir + L"\\does-not-exist.exe";
    check(!win32::verifyFileSignature(missing).trusted, "a missing file does not verify");
    // A verified start reports a missing file as cannotOpen, whereas the plain startProcess()
    // reports cannotStart for the same path.
    check(win32::startVerifiedProcess(missing, {L"-t"}).failure == win32::StartFailure::cannotOpen,
          "a missing file is not started");

    return checks::summary();
}
