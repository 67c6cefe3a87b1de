import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The player's one window: portrait, titled MELODECK, in the light or dark theme the controller
// decides. The screen and its view-model come from the root view (`app`).
ApplicationWindow {
    id: window
    title: "MELODECK"
    width: 360
    height: 640
    minimumWidth: 320
    minimumHeight: 480
    visible: true
    locale: Qt.locale("en_US")

    Material.theme: app.appState.isDark ? Material.Dark : Material.Light
    Material.primary: Material.Indigo
    Material.accent: Material.Indigo

    ThemeColors {
        id: themeColors
        dark: window.Material.theme === Material.Dark
        primary: window.Material.accent
        background: window.Material.background
    }

    Loader {
        id: screenLoader
        objectName: "screenLoader"
        anchors.fill: parent
        focus: true
        sourceComponent: {
            switch (app.screen) {
            case "error": return preError
            case "activation": return activation
            case "home": return home
            default: return preWaiting
            }
        }
    }

    Component {
        id: preWaiting
        PreWaiting {}
    }
    Component {
        id: preError
        PreError {}
    }
    Component {
        id: activation
        ActivationView {
            model: app.screenModel
            colors: themeColors
        }
    }
    Component {
        id: home
        HomeView {
            model: app.screenModel
            colors: themeColors
        }
    }

    SnackBar {
        messenger: app.messenger
        colors: themeColors
    }

    MessageDialogs {
        messenger: app.messenger
        colors: themeColors
    }
}
