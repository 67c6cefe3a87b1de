import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Melodeck

// Pairing: the operator types the 12-digit code and presses the button. The masking,
// validation and the attempt itself are the view-model's (ActivationScreen).
Item {
    id: view
    required property ActivationScreen model
    required property ThemeColors colors

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 0

        Item { Layout.fillHeight: true }

        Label {
            textFormat: Text.PlainText
            objectName: "heading"
            Layout.fillWidth: true
            text: qsTr("Введите полученный код активациии устройства")
            font.pixelSize: 28
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        Item { Layout.fillHeight: true }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Label {
                textFormat: Text.PlainText
                objectName: "codeLabel"
                text: qsTr("Код активации")
                font.pixelSize: 12
                color: codeField.activeFocus ? view.colors.primary : view.Material.hintTextColor
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            TextField {
                id: codeField
                objectName: "codeField"
                Layout.fillWidth: true
                focus: true
                placeholderText: "1234-5678-9012"
                font.pixelSize: 20
                inputMethodHints: Qt.ImhDigitsOnly
                Material.accent: view.model && view.model.validationMessage !== "" ? view.colors.error
                                                                                   : view.colors.primary
                Accessible.name: qsTr("Код активации")
                KeyNavigation.tab: activateButton
                onTextEdited: {
                    const shown = view.model.edit(text)
                    if (shown !== text) {
                        text = shown
                        cursorPosition = shown.length
                    }
                }
                onAccepted: view.model.press()
            }

            Label {
                textFormat: Text.PlainText
                objectName: "validationLine"
                Layout.fillWidth: true
                readonly property bool invalid: view.model && view.model.validationMessage !== ""
                text: invalid ? view.model.validationMessage : qsTr("вводите только цифры")
                color: invalid ? view.colors.error : view.Material.hintTextColor
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Item { Layout.fillHeight: true }

        Button {
            id: activateButton
            objectName: "activateButton"
            Layout.fillWidth: true
            text: qsTr("Активировать устройство")
            // Stays pressable while an attempt runs; the view-model ignores those presses. Drawn
            // without the style's elevation layer, which the software renderer cannot show.
            contentItem: Label {
                textFormat: Text.PlainText
                text: activateButton.text
                font: activateButton.font
                color: view.colors.textOnPrimary
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitHeight: 48
                radius: 4
                color: view.model && view.model.inFlight ? view.Material.buttonDisabledColor : view.colors.primary
                border.width: activateButton.visualFocus ? 2 : 0
                border.color: view.Material.foreground
            }
            Accessible.name: text
            KeyNavigation.backtab: codeField
            onClicked: view.model.press()
        }

        Label {
            textFormat: Text.PlainText
            objectName: "versionLine"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            text: qsTr("Версия: %1").arg(view.model ? view.model.appVersion : "")
            font.pixelSize: 12
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Item { Layout.fillHeight: true }
    }
}
