import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Shapes
import Melodeck

// The offer of a new version: title, what is new, one dotted row per release note, and the
// update button. A tap outside closes it. Everything it shows comes from `dialog` (UpdateDialog).
Dialog {
    id: popup
    objectName: "updateDialog"
    required property UpdateDialogModel dialog

    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 48, 360) : 300
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    title: dialog.title

    onClosed: dialog.close()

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

    header: Label {
        textFormat: Text.PlainText
        objectName: "updateDialogTitle"
        text: popup.dialog.title
        wrapMode: Text.WordWrap
        padding: 24
        bottomPadding: 0
        font.pixelSize: 20
        font.weight: Font.Medium
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Column {
        id: content
        width: popup.availableWidth
        spacing: 0

        Label {
            textFormat: Text.PlainText
            objectName: "whatsNew"
            width: parent.width
            text: popup.dialog.whatsNew
            font.bold: true
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item { width: 1; height: 8 }

        Repeater {
            objectName: "noteRows"
            model: popup.dialog.rows
            delegate: Row {
                id: row
                required property string modelData
                width: content.width
                spacing: 8
                topPadding: 2
                bottomPadding: 2

                Rectangle {
                    width: 6
                    height: 6
                    radius: 3
                    y: note.y + (note.font.pixelSize > 0 ? note.font.pixelSize : 14) / 2
                    color: note.color
                    Accessible.ignored: true
                }
                Label {
                    id: note
                    textFormat: Text.PlainText
                    objectName: "noteText"
                    width: row.width - 14
                    text: row.modelData
                    wrapMode: Text.WordWrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Item { width: 1; height: 16; visible: updateButton.visible }

        Button {
            id: updateButton
            objectName: "updateButton"
            visible: popup.dialog.showUpdateButton
            highlighted: true
            text: popup.dialog.updateButtonText
            Accessible.name: text
            onClicked: popup.dialog.update()

            // Drawn here so that it shows with every scene-graph backend (the style's own
            // background needs an effect layer).
            background: Rectangle {
                implicitWidth: 64
                implicitHeight: 40
                radius: 20
                color: updateButton.down ? Qt.darker(updateButton.Material.accentColor, 1.2)
                                         : updateButton.Material.accentColor
                border.width: updateButton.visualFocus ? 2 : 0
                border.color: updateButton.Material.foreground
            }

            leftPadding: 16
            rightPadding: 20
            contentItem: Row {
                spacing: 8
                Shape {
                    id: icon
                    width: 20
                    height: 20
                    anchors.verticalCenter: parent.verticalCenter
                    antialiasing: true
                    Accessible.ignored: true
                    ShapePath {
                        scale: Qt.size(20 / 24, 20 / 24)
                        fillColor: updateLabel.color
                        strokeColor: "transparent"
                        strokeWidth: 0
                        // An arrow running round a clock face: "update".
                        PathSvg {
                            path: "M21 10.12h-6.78l2.74-2.82c-2.73-2.7-7.15-2.8-9.88-.1-2.73 2.71-2.73 7.08 0 9.79s7.15 2.71 9.88 0C18.32 15.65 19 14.08 19 12.1h2c0 1.98-.88 4.55-2.64 6.29-3.51 3.48-9.21 3.48-12.72 0-3.5-3.47-3.53-9.11-.02-12.58s9.14-3.47 12.65 0L21 3v7.12zM12.5 8v4.25l3.5 2.08-.72 1.21L11 13V8h1.5z"
                        }
                    }
                }
                Label {
                    id: updateLabel
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: updateButton.text
                    font: updateButton.font
                    color: updateButton.Material.primaryHighlightedTextColor
                }
            }
        }
    }
}
