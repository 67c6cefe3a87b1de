import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Melodeck

// The messenger's snack: floating at the top over whatever is shown, in the error colour. The
// messenger decides when it shows and for how long; a tap or the cross closes it.
Popup {
    id: snack
    objectName: "snackBar"
    property Messenger messenger
    required property ThemeColors colors

    parent: Overlay.overlay
    x: 8
    y: 8
    z: 10
    width: parent ? parent.width - 16 : 0
    modal: false
    focus: false
    closePolicy: Popup.NoAutoClose
    padding: 12
    rightPadding: 4
    visible: messenger !== null && messenger.snackVisible
    Material.elevation: 6

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 100 }
    }

    background: Rectangle {
        radius: 4
        color: snack.colors.error
    }

    contentItem: RowLayout {
        spacing: 8

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                textFormat: Text.PlainText
                objectName: "snackTitle"
                Layout.fillWidth: true
                text: snack.messenger ? snack.messenger.snackTitle : ""
                color: snack.colors.textOnError
                font.pixelSize: 16
                font.bold: true
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                textFormat: Text.PlainText
                objectName: "snackText"
                Layout.fillWidth: true
                text: snack.messenger ? snack.messenger.snackText : ""
                color: snack.colors.textOnError
                opacity: 0.85
                font.pixelSize: 14
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        ToolButton {
            objectName: "snackClose"
            Layout.alignment: Qt.AlignTop
            focusPolicy: Qt.NoFocus
            Accessible.name: qsTr("Закрыть")
            contentItem: SvgIcon {
                color: snack.colors.textOnError
                path: "M19 6.41L17.59 5 12 10.59 6.41 5 5 6.41 10.59 12 5 17.59 6.41 19 12 13.41 17.59 19 19 17.59 13.41 12z"
            }
            onClicked: snack.messenger.closeSnack()
        }
    }

    TapHandler {
        onTapped: snack.messenger.closeSnack()
    }
}
