#!/usr/bin/env bash
# Cross-compiles the plain Win32 layer (src/platform/win32) with mingw-w64 into a small test
# program and runs it under Wine, headless, in a throw-away prefix. Also compiles the Qt-side
# Windows wrappers (src/platform/*_win.cpp) against this machine's Qt headers, syntax only, since
# there is no Windows Qt here.
#
# The test program needs: an unsigned helper, the same helper signed with a test certificate
# made here, and a copy of the signed one with one byte changed. The test certificate is trusted
# only inside the temporary Wine prefix, which is deleted at the end.
#
# The audio output (src/audio/wasapiaudiooutput_win.cpp) is checked by a second program, played
# through Wine's PulseAudio driver into test-env.sh's null sink while onsetcheck.py records the
# sink's monitor: each clocked start has to be heard close to the instant it asked for (see
# wine_start_tolerance_ms). Run outside test-env.sh, the script starts itself again inside it.
#
# Usage: scripts/lib/windows-checks.sh      (exit status 0 only when every check passed)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/build/windows-checks"

if [[ -z ${MELODECK_TEST_SINK:-} ]]; then
    exec "$root/scripts/lib/test-env.sh" "$0" "$@"
fi

# libwine brings winepulse.drv; python3 runs the recorder.
windows_checks_packages=(g++-mingw-w64-x86-64 wine64 osslsigncode openssl python3)

install_windows_check_packages() {
    local missing=() package
    for package in "${windows_checks_packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [[ $(id -u) -ne 0 ]] && sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

find_wine() {
    # Debian's wine64 package keeps the loader in /usr/lib/wine; the "wine" package adds the
    # wrappers on PATH.
    local candidate
    for candidate in wine64 /usr/lib/wine/wine64 wine; do
        if command -v "$candidate" >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

install_windows_check_packages
wine=$(find_wine) || { echo "windows-checks: no wine64 loader found" >&2; exit 2; }
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
command -v wineserver >/dev/null 2>&1 && wineserver=$(command -v wineserver)

mkdir -p "$out"
cd "$out"

# --- build -----------------------------------------------------------------------------------
cxx=x86_64-w64-mingw32-g++
flags=(-std=c++20 -O1 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror
       -municode -static -I"$root/src")
echo "== cross-compiling with $($cxx --version | head -n1)"
$cxx "${flags[@]}" -o argvdump.exe "$root/tests/windows/argvdump.cpp" -lshell32
$cxx "${flags[@]}" -o win32checks.exe "$root/tests/windows/win32checks.cpp" \
    "$root"/src/platform/win32/*_win.cpp \
    -lwintrust -lcrypt32 -lshell32
$cxx "${flags[@]}" -o wasapicheck.exe "$root/tests/windows/wasapicheck.cpp" \
    "$root/src/audio/wasapiaudiooutput_win.cpp" "$root/src/audio/audiooutput.cpp" -lole32

# A test publisher: one self-signed certificate allowed to sign code.
rm -f test-key.pem test-root.pem test-root.der argvdump-signed.exe argvdump-tampered.exe
openssl req -x509 -newkey rsa:2048 -nodes -keyout test-key.pem -out test-root.pem -days 2 \
    -subj "/CN=Melodeck Test Publisher" -addext "extendedKeyUsage=codeSigning" \
    -addext "keyUsage=digitalSignature,keyCertSign" -addext "basicConstraints=critical,CA:TRUE" \
    2>/dev/null
openssl x509 -in test-root.pem -outform DER -out test-root.der
osslsigncode sign -certs test-root.pem -key test-key.pem -n "Melodeck test" -h sha256 \
    -in argvdump.exe -out argvdump-signed.exe >/dev/null
# Tampered: one byte of a marker string in the signed image, the signature left as it was.
perl -pe 's/MELODECK-TAMPER-MARKER/MELODECK-TAMPER-MARKEX/' argvdump-signed.exe >argvdump-tampered.exe
if cmp -s argvdump-signed.exe argvdump-tampered.exe; then
    echo "windows-checks: could not make the tampered copy" >&2
    exit 2
fi

# --- the Qt-side wrappers: syntax against this machine's Qt ------------------------------------
qt_include=$(qmake6 -query QT_INSTALL_HEADERS 2>/dev/null || echo /usr/include/x86_64-linux-gnu/qt6)
wrapper_failures=0
if [[ -d "$qt_include/QtCore" && -d /usr/include/qcoro6 ]]; then
    echo "== Qt-side Windows wrappers (syntax only)"
    for unit in "$root"/src/platform/*_win.cpp; do
        if g++ -std=c++20 -fsyntax-only -fPIC -Wall -Wextra -Wpedantic -Wshadow -Wconversion \
            -Wno-sign-conversion -Werror -I"$root/src" -isystem "$qt_include" \
            -isystem "$qt_include/QtCore" -isystem "$qt_include/QtConcurrent" \
            -isystem "$qt_include/QtGui" -isystem /usr/include/qcoro6 \
            -isystem /usr/include/qcoro6/QCoro -isystem /usr/include/qcoro6/qcoro "$unit"; then
            echo "ok   ${unit#"$root"/}"
        else
            echo "FAIL ${unit#"$root"/}"
            wrapper_failures=$((wrapper_failures + 1))
        fi
    done
else
    echo "== Qt headers not found: Qt-side wrappers not checked" >&2
    wrapper_failures=1
fi

# --- run under Wine --------------------------------------------------------------------------
prefix=$(mktemp -d "${TMPDIR:-/tmp}/melodeck-wine.XXXXXX")
cleanup() {
    # Stops the wineserver of this prefix only (the one this script started), then the prefix.
    WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# Headless: no X display, no Mono/Gecko install prompts.
unset DISPLAY WAYLAND_DISPLAY
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

echo "== Wine: $("$wine" --version 2>/dev/null), prefix $prefix"
timeout 300 "$wine" wineboot --init >wineboot.log 2>&1 || {
    echo "windows-checks: wineboot failed, see $out/wineboot.log" >&2
    exit 2
}
status=0
timeout 300 "$wine" "$out/win32checks.exe" "Z:${out//\//\\}" || status=$?

# Sound through PulseAudio only: the check records what reaches the null sink.
timeout 60 "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f >/dev/null ||
    echo "windows-checks: could not choose Wine's PulseAudio driver" >&2
# The player's aim is 10 ms. Wine cannot show that: its stream clock moves a whole 10 ms period
# at a time, at a phase unrelated to PulseAudio's, so it leaves +-5 ms open by itself; measured
# here over 40 starts on an idle machine, -9.2 to +5.6 ms, and up to +19.5 ms while a compiler
# ran beside it. The check therefore allows 20 ms. wasapicheck.exe holds the output's own account
# of each start to 1 ms and of a second of frames to 5 ms; the recording is what tells whether
# that account is true (a stream clock read in the wrong unit was heard up to 25 ms late).
wine_start_tolerance_ms=20
echo "== WASAPI output: clocked starts heard through Wine's PulseAudio driver"
timeout 180 python3 "$root/tests/windows/onsetcheck.py" --tolerance-ms "$wine_start_tolerance_ms" \
    --timeout 120 -- "$wine" "$out/wasapicheck.exe" 5 || status=1

if [[ $wrapper_failures -ne 0 ]]; then
    echo "windows-checks: $wrapper_failures Qt-side wrapper(s) do not compile" >&2
    status=1
fi
exit $status
