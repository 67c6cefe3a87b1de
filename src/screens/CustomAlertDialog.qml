import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Melodeck

// Shown once the store has downloaded an update: install it now, or cancel. No title, no
// message; each choice is a full-width row. Everything comes from `dialog` (CustomAlertDialog).
Popup {
    id: popup
    objectName: "customAlertDialog"
    required property UpdateReadyDialogModel dialog

    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 48, 320) : 280
    modal: true
    padding: 0
    closePolicy: Popup.CloseOnEscape

    onClosed: dialog.cancel()

    Connections {
        target: popup.dialog
        function onIsOpenChanged() {
            if (!popup.dialog.isOpen)
                popup.close()
        }
    }

    background: Rectangle {
        radius: 16
        color: popup.Material.dialogColor
    }

    contentItem: Column {
        topPadding: 8
        bottomPadding: 8

        Rectangle {
            width: popup.width
            height: 1
            color: popup.Material.dividerColor
            Accessible.ignored: true
        }
        ItemDelegate {
            objectName: "updateChoice"
            width: popup.width
            height: 50
            text: popup.dialog.updateText
            Accessible.name: text
            onClicked: popup.dialog.update()
            contentItem: Label {
                textFormat: Text.PlainText
                text: parent.text
                font.bold: true
                font.pixelSize: 18
                color: popup.Material.primary
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 8
                elide: Text.ElideNone
            }
        }
        Rectangle {
            width: popup.width
            height: 1
            color: popup.Material.dividerColor
            Accessible.ignored: true
        }
        ItemDelegate {
            objectName: "cancelChoice"
            width: popup.width
            height: 50
            text: popup.dialog.cancelText
            Accessible.name: text
            onClicked: popup.dialog.cancel()
            contentItem: Label {
                textFormat: Text.PlainText
                text: parent.text
                font.pixelSize: 16
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 8
                elide: Text.ElideNone
            }
        }
    }
}
