// Started by win32checks: writes the arguments it received to the file named by
// MELODECK_ARGV_FILE, once as CommandLineToArgvW reads its command line and once as the C
// runtime's wmain got them. Each argument is one line of UTF-16 code units in hex, so
// blanks, quotes and backslashes survive unambiguously. When MELODECK_CWD_FILE is set, it also
// writes its working directory there, as one such line.

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

// Changed in a signed copy by the check script to produce a tampered executable.
volatile const char TamperMarker[] = "MELODECK-TAMPER-MARKER";

std::string hexLine(const wchar_t *argument) {
    std::string line;
    char unit[8];
    for (const wchar_t *c = argument; *c; ++c) {
        std::snprintf(unit, sizeof(unit), "%04x", static_cast<unsigned>(*c));
        line += unit;
    }
    return line + "\n";
}

} // namespace

bool writeText(const wchar_t *path, const std::string &text) {
    FILE *file = _wfopen(path, L"wb");
    if (!file)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

int wmain(int argc, wchar_t **argv) {
    if (const wchar_t *cwdTarget = _wgetenv(L"MELODECK_CWD_FILE")) {
        wchar_t cwd[MAX_PATH];
        const DWORD length = GetCurrentDirectoryW(MAX_PATH, cwd);
        if (length == 0 || length >= MAX_PATH || !writeText(cwdTarget, hexLine(cwd)))
            return 6;
    }
    const wchar_t *target = _wgetenv(L"MELODECK_ARGV_FILE");
    if (!target) {
        std::fprintf(stderr, "argvdump: MELODECK_ARGV_FILE is not set (%c)\n", TamperMarker[0]);
        return 2;
    }

    std::string text;
    int count = 0;
    wchar_t **parsed = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!parsed)
        return 3;
    for (int i = 1; i < count; ++i)
        text += hexLine(parsed[i]);
    LocalFree(parsed);
    text += "--\n";
    for (int i = 1; i < argc; ++i)
        text += hexLine(argv[i]);

    return writeText(target, text) ? 0 : 5;
}
