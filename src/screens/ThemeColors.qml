import QtQuick

// The theme's named colours that Quick Controls Material does not carry itself.
QtObject {
    property bool dark: false
    // The controls' colour (Material's accent, set to the primary hue in Main.qml).
    property color primary: "#3f51b5"
    property color background: dark ? "#303030" : "#fafafa"
    readonly property color textOnPrimary: dark ? "#000000" : "#ffffff"
    readonly property color error: dark ? "#cf6679" : "#b00020"
    readonly property color textOnError: dark ? "#000000" : "#ffffff"

    function withAlpha(base, alpha) {
        return Qt.rgba(base.r, base.g, base.b, alpha / 255)
    }
}
