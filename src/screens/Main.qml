import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Melodeck

// The player's one window: portrait, titled MELODECK, in the light or dark theme the controller
// decides. The screen and its view-model come from the root view (`app`).
ApplicationWindow {
    id: window
    required property App app
    title: "MELODECK"
    width: 360
    height: 640
    minimumWidth: 320
    minimumHeight: 480
    visible: true
    locale: Qt.locale("en_US")

    Material.theme: window.app.appState.isDark ? Material.Dark : Material.Light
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
            switch (window.app.screen) {
            case App.Screen.Error: return preError
            case App.Screen.Activation: return activation
            case App.Screen.Home: return home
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
            model: window.app.activationScreen
            colors: themeColors
        }
    }
    Component {
        id: home
        HomeView {
            model: window.app.homeScreen
            colors: themeColors
        }
    }

    SnackBar {
        messenger: window.app.messenger
        colors: themeColors
    }

    MessageDialogs {
        messenger: window.app.messenger
        colors: themeColors
    }
}
