import QtQuick
import QtQuick.Controls

// Shown while start-up has not decided what to show.
Item {
    BusyIndicator {
        anchors.centerIn: parent
        running: true
        Accessible.name: "Загрузка"
    }
}
