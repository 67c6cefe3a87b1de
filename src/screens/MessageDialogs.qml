import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Melodeck

// The messenger's open dialogs, oldest below: title, text and one "Закрыть" button each.
Item {
    id: root
    property Messenger messenger
    required property ThemeColors colors

    Instantiator {
        model: root.messenger ? root.messenger.dialogs : []
        delegate: Dialog {
            id: dialog
            required property var modelData
            objectName: "messageDialog"
            parent: root.Overlay.overlay
            anchors.centerIn: parent
            width: parent ? Math.min(parent.width - 48, 320) : 280
            modal: true
            closePolicy: Popup.NoAutoClose
            visible: true
            title: modelData.title

            Label {
                textFormat: Text.PlainText
                objectName: "messageDialogText"
                width: dialog.availableWidth
                text: dialog.modelData.text
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            footer: DialogButtonBox {
                Button {
                    objectName: "messageDialogClose"
                    text: qsTr("Закрыть")
                    flat: true
                    highlighted: true
                    onClicked: root.messenger.closeDialog(dialog.modelData.id)
                }
            }
        }
    }
}
