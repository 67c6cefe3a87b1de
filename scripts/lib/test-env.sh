#!/usr/bin/env bash
# Runs a command inside a private session that looks enough like a desktop for the tests:
#   - a fresh HOME and XDG_RUNTIME_DIR (mode 700) in a temporary directory,
#   - a private D-Bus session bus,
#   - gnome-keyring's secret service on that bus, unlocked with a throw-away password,
#   - PulseAudio with a null sink "melodeck_null" as the default sink
#     (record what plays with: parec -d melodeck_null.monitor --latency-msec=10).
# Everything started here is stopped again by its PID when the command ends; the command's exit
# status is this script's exit status.
#
# Usage: scripts/lib/test-env.sh COMMAND [ARGS...]
#   MELODECK_TEST_ENV_KEEP_HOME=1  keeps the caller's HOME (the keyring still gets its own dir)
set -euo pipefail

if [[ $# -eq 0 ]]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi

for tool in dbus-daemon gnome-keyring-daemon pulseaudio pactl; do
    if ! command -v "$tool" >/dev/null; then
        echo "test-env: '$tool' is missing (Debian: dbus, gnome-keyring, pulseaudio, pulseaudio-utils)" >&2
        exit 2
    fi
done

env_dir=$(mktemp -d "${TMPDIR:-/tmp}/melodeck-env.XXXXXX")
started_pids=()

stop_started() {
    local i pid
    # Last started, first stopped: PulseAudio and the keyring still talk to the bus when they go.
    for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
        pid=${started_pids[i]}
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${started_pids[@]}"; do
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$env_dir"
}
trap stop_started EXIT
trap 'exit 130' INT TERM

# Waits (bounded) until the given command succeeds.
wait_for() {
    local what=$1
    shift
    for _ in $(seq 100); do
        if "$@" >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    echo "test-env: $what did not come up" >&2
    return 1
}

mkdir -m 700 "$env_dir/runtime" "$env_dir/home"
export XDG_RUNTIME_DIR="$env_dir/runtime"
if [[ "${MELODECK_TEST_ENV_KEEP_HOME:-0}" != 1 ]]; then
    export HOME="$env_dir/home"
    export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
fi

# D-Bus session bus.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$env_dir/runtime/bus" \
    >"$env_dir/dbus.log" 2>&1 &
started_pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$env_dir/runtime/bus"
wait_for "the D-Bus session bus" test -S "$env_dir/runtime/bus"

# Secret service. It needs a password on stdin (an empty one makes it try a prompt) and a HOME
# of its own, where it creates the login keyring.
mkdir -p "$HOME/.local/share/keyrings"
printf '%s' test | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$env_dir/keyring.log" 2>&1 &
started_pids+=($!)
wait_for "gnome-keyring's secret service" dbus-send --session --print-reply \
    --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets

# PulseAudio with nothing but a null sink and the native protocol. As root it warns and goes on.
pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --load="module-null-sink sink_name=melodeck_null" --load=module-native-protocol-unix \
    >"$env_dir/pulse.log" 2>&1 &
started_pids+=($!)
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
wait_for "PulseAudio" pactl info
pactl set-default-sink melodeck_null
export MELODECK_TEST_SINK=melodeck_null

set +e
"$@"
status=$?
set -e
exit "$status"
