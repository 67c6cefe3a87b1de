import QtQuick
import QtQuick.Shapes

// A determinate ring without a track: the arc starts at 12 o'clock and runs clockwise over
// `value` of the circle. The stroke is centred on the circle of diameter `side`.
Shape {
    id: ring
    property real value: 0
    property real side: 100
    property real stroke: 4
    property color color: "black"
    width: side
    height: side
    visible: value > 0
    antialiasing: true
    Accessible.role: Accessible.ProgressBar
    Accessible.name: "Прогресс слота"

    ShapePath {
        strokeColor: ring.color
        strokeWidth: ring.stroke
        fillColor: "transparent"
        capStyle: ShapePath.FlatCap
        PathAngleArc {
            centerX: ring.side / 2
            centerY: ring.side / 2
            radiusX: ring.side / 2
            radiusY: ring.side / 2
            startAngle: -90
            sweepAngle: 360 * Math.min(1, Math.max(0, ring.value))
        }
    }
}
