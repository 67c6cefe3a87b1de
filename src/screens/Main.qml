import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The player's one window: portrait, titled MELODECK, themed after the system's appearance.
ApplicationWindow {
    id: window
    title: "MELODECK"
    width: 360
    height: 640
    minimumWidth: 320
    minimumHeight: 480
    visible: true

    Material.theme: appState.isDark ? Material.Dark : Material.Light

    Loader {
        anchors.fill: parent
        sourceComponent: appState.initResult === 1 ? preError : preWaiting
    }

    Component {
        id: preWaiting
        PreWaiting {}
    }
    Component {
        id: preError
        PreError {}
    }
}
