import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Melodeck

// The operator's screen. Everything it shows is a property of the view-model (HomeScreen), read
// anew on heartbeat flips; every action is one of its invokables.
Item {
    id: view
    required property HomeScreen model
    required property ThemeColors colors
    readonly property bool shown: model !== null && model.active

    ColumnLayout {
        visible: view.shown
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: footer.top
        spacing: 0

        Item { Layout.fillHeight: true }

        Item {
            objectName: "ringArea"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 320
            implicitHeight: 340

            ProgressRing {
                objectName: "outerRing"
                anchors.centerIn: parent
                Accessible.role: Accessible.ProgressBar
                Accessible.name: qsTr("Прогресс слота")
                side: 260
                stroke: 30
                color: view.colors.withAlpha(view.colors.primary, 102)
                value: view.shown ? view.model.outerValue : 0
            }
            ProgressRing {
                objectName: "innerRing"
                anchors.centerIn: parent
                Accessible.role: Accessible.ProgressBar
                Accessible.name: qsTr("Прогресс слота")
                side: 240
                stroke: 60
                color: view.colors.background
                value: view.shown ? view.model.innerValue : 0
            }

            // Points at the start of the arcs while music plays.
            SvgIcon {
                objectName: "playingMarker"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 0
                size: 40
                visible: view.shown && view.model.playing
                color: view.colors.primary
                path: "M7 10l5 5 5-5z"
                Accessible.role: Accessible.Graphic
                Accessible.name: qsTr("Играет")
            }

            AbstractButton {
                id: playButton
                objectName: "playButton"
                anchors.centerIn: parent
                width: 270
                height: 270
                padding: 0
                visible: view.shown && view.model.playButtonVisible
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: view.shown && view.model.playing ? qsTr("Остановить") : qsTr("Воспроизвести")
                contentItem: PlayIcon {
                    size: 270
                    stopSymbol: view.shown && view.model.playing
                    color: view.shown ? view.colors.withAlpha(view.model.playButtonErrorColour ? view.colors.error
                                                                                             : view.colors.primary,
                                                              view.model.playButtonAlpha)
                                      : "transparent"
                }
                background: Rectangle {
                    radius: width / 2
                    color: "transparent"
                    border.width: playButton.visualFocus ? 2 : 0
                    border.color: view.colors.primary
                }
                onClicked: view.model.pressPlay()
            }
        }

        // The buffer read-out: drawn in a transparent colour, it keeps its place and takes taps.
        Row {
            id: readout
            objectName: "bufferReadout"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            Accessible.role: Accessible.Button
            Accessible.name: qsTr("Буфер %1%2").arg(days.text).arg(time.text)

            Text {
                id: days
                textFormat: Text.PlainText
                anchors.baseline: time.baseline
                text: view.shown ? view.model.bufferDays : ""
                color: "transparent"
                font.pixelSize: 28
                lineHeight: 1.6
            }
            Text {
                id: time
                textFormat: Text.PlainText
                text: view.shown ? view.model.bufferTime : ""
                color: "transparent"
                font.pixelSize: 45
                lineHeight: 1.0
            }

            // A double tap must not count as a single one too: the single tap waits out the
            // double-click interval.
            Timer {
                id: singleTap
                interval: Qt.styleHints.mouseDoubleClickInterval
                onTriggered: view.model.tapReadout()
            }
            TapHandler {
                onTapped: function(eventPoint, button) {
                    if (tapCount >= 2) {
                        singleTap.stop()
                        view.model.openServiceSheet()
                    } else {
                        singleTap.restart()
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.leftMargin: 50
            Layout.rightMargin: 50
            spacing: 4

            SvgIcon {
                opacity: 0.25
                color: view.Material.foreground
                path: "M18.5 12c0-1.77-1.02-3.29-2.5-4.03v8.05c1.48-.73 2.5-2.25 2.5-4.02zM5 9v6h4l5 5V4L9 9H5z"
                Accessible.role: Accessible.Graphic
                Accessible.name: qsTr("Тише")
            }
            Slider {
                id: volumeSlider
                objectName: "volumeSlider"
                Layout.fillWidth: true
                from: 0
                to: 1
                stepSize: 0.01
                snapMode: Slider.SnapAlways
                value: view.shown ? view.model.volume : 0
                Accessible.name: qsTr("Громкость")
                onMoved: view.model.setVolume(value)

                ToolTip {
                    objectName: "volumeLabel"
                    parent: volumeSlider.handle
                    visible: volumeSlider.pressed
                    text: view.shown ? view.model.volumeLabel(volumeSlider.value) : ""
                }
            }
            SvgIcon {
                opacity: 0.5
                color: view.Material.foreground
                path: "M3 9v6h4l5 5V4L7 9H3zm13.5 3c0-1.77-1.02-3.29-2.5-4.03v8.05c1.48-.73 2.5-2.25 2.5-4.02zM14 3.23v2.06c2.89.86 5 3.54 5 6.71s-2.11 5.85-5 6.71v2.06c4.01-.91 7-4.49 7-8.77s-2.99-7.86-7-8.77z"
                Accessible.role: Accessible.Graphic
                Accessible.name: qsTr("Громче")
            }
        }

        Item { Layout.fillHeight: true }
    }

    Column {
        id: footer
        visible: view.shown
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 8
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 2

        Label {
            textFormat: Text.PlainText
            objectName: "versionFooter"
            anchors.horizontalCenter: parent.horizontalCenter
            text: view.model ? view.model.versionText : ""
            font.pixelSize: 12
            color: view.colors.primary
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            textFormat: Text.PlainText
            objectName: "offlineFooter"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: view.shown && !view.model.connected
            text: qsTr("Нет связи с сервером")
            font.pixelSize: 12
            color: view.colors.error
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Popup {
        id: sheet
        objectName: "serviceSheet"
        parent: Overlay.overlay
        x: 0
        y: parent ? parent.height - height : 0
        width: parent ? parent.width : 0
        height: 200
        modal: true
        padding: 0
        topPadding: 20
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        visible: view.shown && view.model.sheetOpen
        onClosed: {
            if (view.model && view.model.sheetOpen && view.model.confirmation === HomeScreen.Confirmation.None)
                view.model.closeServiceSheet()
        }
        background: Rectangle { color: view.colors.primary }

        contentItem: Column {
            spacing: 0
            Button {
                objectName: "clearPlaylistButton"
                width: parent.width
                flat: true
                text: qsTr("Очистить плейлист")
                font.pixelSize: 16
                font.weight: Font.Medium
                Material.foreground: view.colors.textOnPrimary
                onClicked: view.model.askClearPlaylist()
            }
            Button {
                objectName: "clearBufferButton"
                width: parent.width
                flat: true
                text: qsTr("Очистить буфер")
                font.pixelSize: 16
                font.weight: Font.Medium
                Material.foreground: view.colors.withAlpha(view.colors.textOnPrimary,
                                                           view.shown && view.model.clearBufferDimmed ? 128 : 255)
                onClicked: view.model.askClearBuffer()
            }
        }
    }

    Dialog {
        id: confirmation
        objectName: "confirmationDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: parent ? Math.min(parent.width - 48, 320) : 280
        modal: true
        closePolicy: Popup.CloseOnEscape
        visible: view.shown && view.model.confirmation !== HomeScreen.Confirmation.None
        title: view.shown ? view.model.confirmationTitle : ""
        onClosed: {
            if (view.model && view.model.confirmation !== HomeScreen.Confirmation.None)
                view.model.answerConfirmation(false)
        }

        Label {
            textFormat: Text.PlainText
            objectName: "confirmationText"
            width: confirmation.availableWidth
            text: view.shown ? view.model.confirmationText : ""
            wrapMode: Text.WordWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            Button {
                objectName: "confirmNo"
                flat: true
                highlighted: true
                text: qsTr("НЕТ")
                onClicked: view.model.answerConfirmation(false)
            }
            Button {
                objectName: "confirmYes"
                Layout.rightMargin: 8
                flat: true
                highlighted: true
                text: qsTr("ДА")
                onClicked: view.model.answerConfirmation(true)
            }
        }
    }
}
