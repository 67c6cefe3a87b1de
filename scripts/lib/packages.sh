#!/usr/bin/env bash
# Installs the Debian 12 packages the player, its tests and the demo need. Safe to run again:
# it only calls apt-get when something is missing.

melodeck_packages=(
    # build (ccache: repeated builds reuse earlier compilations; mold: fast links), source formatting
    cmake ninja-build g++ pkg-config ccache clang-format mold
    qt6-base-dev qt6-declarative-dev
    qcoro-qt6-dev qtkeychain-qt6-dev libcpp-httplib-dev libmp3lame-dev libssl-dev libgl-dev
    libpulse-dev
    # the audio engine's decoding: FFmpeg's demuxers, decoders and resampler
    libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
    # JSON reading that keeps integers apart from real numbers
    nlohmann-json3-dev
    # run: QML modules, platform plugins, audio, keychain
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
    qml6-module-qtquick-window qml6-module-qtquick-layouts qml6-module-qtqml-workerscript
    qml6-module-qtquick-shapes qml6-module-qtquick-dialogs qt6-qpa-plugins libqt6svg6
    # the test environment: private session bus, keyring, sound server, virtual display
    dbus dbus-x11 gnome-keyring pulseaudio pulseaudio-utils xvfb xauth x11-utils xdotool
    openssl sox procps
    # fuzz targets (scripts/lib/fuzz-tests.sh): clang with libFuzzer
    clang-14 libfuzzer-14-dev
    # wall-clock steps for one player under test (recoverye2etest): libfaketime
    faketime
    # pictures of the real window (scripts/real-screenshots): ImageMagick's import
    imagemagick
)

melodeck_install_packages() {
    local missing=()
    local package
    for package in "${melodeck_packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if [[ ${#missing[@]} -eq 0 ]]; then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    local sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}
