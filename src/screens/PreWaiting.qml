import QtQuick
import QtQuick.Controls.Material
import QtQuick.Shapes

// Shown while start-up has not decided what to show: an indeterminate ring of stroke 6 (the
// Material busy indicator's stroke is fixed at 4).
Item {
    Shape {
        id: ring
        objectName: "waitingIndicator"
        anchors.centerIn: parent
        width: 48
        height: 48
        antialiasing: true
        Accessible.role: Accessible.Animation
        Accessible.name: qsTr("Загрузка")

        ShapePath {
            strokeColor: ring.Material.accent
            strokeWidth: 6
            fillColor: "transparent"
            capStyle: ShapePath.FlatCap
            PathAngleArc {
                centerX: 24
                centerY: 24
                radiusX: 21
                radiusY: 21
                startAngle: -90
                sweepAngle: 270
            }
        }

        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1400
            loops: Animation.Infinite
            running: ring.visible
        }
    }
}
