import QtQuick
import QtQuick.Controls

// Shown for the rest of the run once start-up has failed.
Item {
    Label {
        textFormat: Text.PlainText
        objectName: "errorText"
        anchors.centerIn: parent
        width: parent.width - 24
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: qsTr("Ошибка инициализации программы.")
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
