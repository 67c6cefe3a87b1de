#!/usr/bin/env bash
# Builds the player's .deb, installs it on this machine and checks the installed result:
#   1. the package holds the binary, the desktop entry, the icon and the user service;
#   2. the unit passes `systemd-analyze verify`, the desktop entry `desktop-file-validate`;
#   3. the installed /usr/bin/melodeck starts under Xvfb and shows its window;
#   4. a systemd user manager runs the installed unit, and after the player is killed (SIGKILL)
#      starts it again. Containers without a booted systemd refuse `systemd --user`, so the
#      manager runs in a private mount namespace that shows it a /run/systemd/system of its own.
# The player is always pointed at a closed loopback port: nothing leaves this machine.
#
# It packages the player of the release build (build/release, the build that the release tests
# use), building it first when it is not there.
#
# Usage: scripts/lib/deb-check.sh            (as root: it installs the package)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
cd "$root"
source scripts/lib/packages.sh
melodeck_packages+=(dpkg-dev fakeroot systemd desktop-file-utils xvfb xauth x11-utils xdotool util-linux)
melodeck_install_packages

service_url=http://127.0.0.1:9
passed=0
failed=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok   $what"
    else
        failed=$((failed + 1))
        echo "FAIL $what"
    fi
}

# --- build and install -----------------------------------------------------------------------
cmake --preset release >/dev/null
cmake --build --preset release --target melodeck
rm -f "$build"/melodeck_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/melodeck_*.deb)
echo "== built $deb"
dpkg-deb --info "$deb" | sed -n '/Depends/p'
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/melodeck ./usr/share/applications/melodeck.desktop \
    ./usr/share/icons/hicolor/256x256/apps/melodeck.png ./usr/lib/systemd/user/melodeck.service; do
    check "package holds $path" grep -q " $path\$" <<<"$contents"
done
lacks_local_service() { ! grep -q melodeck-service <<<"$contents"; }
check "package leaves out the local service" lacks_local_service

DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "$deb" >/dev/null
check "package installed" dpkg-query -W -f='${Status}\n' melodeck
work=$(mktemp -d "${TMPDIR:-/tmp}/melodeck-deb.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
# The verifier sets up a user manager's paths and needs a runtime directory for that.
mkdir -m 700 "$work/runtime"
check "unit file verifies" env XDG_RUNTIME_DIR="$work/runtime" \
    systemd-analyze verify --user /usr/lib/systemd/user/melodeck.service
check "desktop entry validates" desktop-file-validate /usr/share/applications/melodeck.desktop
check "enabled for every user at login" \
    test -L /etc/systemd/user/graphical-session.target.wants/melodeck.service

# --- the installed player starts -------------------------------------------------------------

cat >"$work/start-check.sh" <<'INNER'
# Runs under xvfb-run: starts the installed player, waits (bounded) for its window, ends it.
set -u
# The X11 platform whatever the caller's environment says: an offscreen player has no window.
export HOME=$1/home QT_QUICK_BACKEND=software QT_QPA_PLATFORM=xcb
mkdir -p "$HOME"
/usr/bin/melodeck --service-url "$2" >"$1/player.log" 2>&1 &
pid=$!
window=""
for _ in $(seq 120); do
    kill -0 "$pid" 2>/dev/null || break
    window=$(xdotool search --pid "$pid" --onlyvisible 2>/dev/null | head -n1)
    [[ -n $window ]] && break
    sleep 0.5
done
alive=0
kill -0 "$pid" 2>/dev/null && alive=1
kill "$pid" 2>/dev/null
wait "$pid"
status=$?
echo "window=${window:-none} alive=$alive exit=$status"
[[ -n $window && $alive == 1 ]] || { echo "--- player output:"; cat "$1/player.log"; exit 1; }
INNER
check "installed player starts and shows its window under Xvfb" \
    xvfb-run -a bash "$work/start-check.sh" "$work" "$service_url"

# --- the user service restarts the player after it was killed ---------------------------------
cat >"$work/service-check.sh" <<'INNER'
# Runs inside `unshare --mount` under xvfb-run: a private /run/systemd lets `systemd --user`
# start; everything here ends with the namespace.
set -u
work=$1
mount -t tmpfs tmpfs /run/systemd 2>/dev/null || { mkdir -p /run/systemd; mount -t tmpfs tmpfs /run/systemd; }
mkdir -p /run/systemd/system
export HOME=$work/service-home QT_QUICK_BACKEND=software
export XDG_RUNTIME_DIR=$work/service-runtime
mkdir -p "$HOME/.config/systemd/user/melodeck.service.d"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# Same unit as installed, pointed at a closed loopback port instead of the built-in service.
printf '[Service]\nExecStart=\nExecStart=/usr/bin/melodeck --service-url %s\n' "$2" \
    >"$HOME/.config/systemd/user/melodeck.service.d/loopback.conf"

/lib/systemd/systemd --user >"$work/systemd.log" 2>&1 &
manager=$!
for _ in $(seq 40); do [[ -S $XDG_RUNTIME_DIR/systemd/private ]] && break; sleep 0.25; done
sc() { systemctl --user --no-pager "$@"; }
sc set-environment DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" HOME="$HOME" QT_QUICK_BACKEND=software \
    QT_QPA_PLATFORM=xcb

main_pid() { sc show -p MainPID --value melodeck.service; }
wait_running() { # bounded: a running main process other than $1
    local pid
    for _ in $(seq 60); do
        pid=$(main_pid)
        if [[ $pid != 0 && $pid != "$1" ]] && [[ $(sc is-active melodeck.service) == active ]]; then
            echo "$pid"
            return 0
        fi
        sleep 0.5
    done
    return 1
}

result=1
echo "enabled: $(sc is-enabled melodeck.service)"
sc start melodeck.service
if first=$(wait_running 0); then
    echo "running: MainPID $first"
    sleep 2 # let the player reach its event loop before it is killed
    kill -KILL "$first"
    echo "killed $first with SIGKILL"
    if second=$(wait_running "$first"); then
        echo "restarted: MainPID $second ($(sc show -p NRestarts --value melodeck.service) restart)"
        sc stop melodeck.service
        echo "after stop: $(sc is-active melodeck.service)"
        result=0
    fi
fi
sc status melodeck.service | head -n 12
kill "$manager"
wait "$manager"
exit $result
INNER
check "systemd --user restarts the installed player after SIGKILL" \
    timeout 120 xvfb-run -a unshare --mount --propagation private \
    bash "$work/service-check.sh" "$work" "$service_url"

echo "deb-check: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
