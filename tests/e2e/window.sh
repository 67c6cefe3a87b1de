#!/usr/bin/env bash
# The player starts on a virtual X display, shows one portrait window titled MELODECK, and exits
# with code 0 when that window is closed.
set -euo pipefail
player=$1
closer=$2

work=$(mktemp -d)
xvfb_pid=
player_pid=
cleanup() {
    [[ -n "$player_pid" ]] && kill "$player_pid" 2>/dev/null || true
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- player output:" >&2
    cat "$work/player.log" >&2 || true
    exit 1
}

# A display number nobody uses: Xvfb writes the one it took to the descriptor we give it.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s "$work/display" ]] && break
    sleep 0.1
done
[[ -s "$work/display" ]] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"
unset QT_QPA_PLATFORM
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$HOME"

"$player" --service-url http://127.0.0.1:9 >"$work/player.log" 2>&1 &
player_pid=$!

window=
for _ in $(seq 150); do
    window=$(xdotool search --onlyvisible --name '^MELODECK$' 2>/dev/null | head -n1 || true)
    [[ -n "$window" ]] && break
    kill -0 "$player_pid" 2>/dev/null || fail "the player exited before showing its window"
    sleep 0.2
done
[[ -n "$window" ]] || fail "no visible window titled MELODECK"

read -r width height < <(xwininfo -id "$window" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
(( height > width )) || fail "window is ${width}x${height}, not portrait"
echo "window $window: ${width}x${height}"

"$closer" "$window" || fail "could not send the close request"
code=
for _ in $(seq 100); do
    if ! kill -0 "$player_pid" 2>/dev/null; then
        wait "$player_pid" && code=0 || code=$?
        break
    fi
    sleep 0.1
done
player_pid_done=$player_pid
player_pid=
[[ -n "$code" ]] || { kill "$player_pid_done"; fail "the player did not exit after its window was closed"; }
[[ "$code" == 0 ]] || fail "the player exited with code $code"
echo "PASS: portrait window titled MELODECK, clean exit"
