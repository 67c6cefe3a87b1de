import QtQuick
import QtQuick.Shapes

// A determinate ring without a track: the arc starts at 12 o'clock and runs clockwise over
// `value` of the circle. The stroke is centred on the circle of diameter `side`; the item covers
// the whole stroke, because the layer of the full ring has the item's size and cuts whatever
// lies outside it.
//
// The arc moves in steps of one pixel at its outer edge, so that its end is never more than
// half a pixel from the exact one: a value that changes by less does not redraw the ring (in a
// slot of three minutes a heartbeat moves it by a quarter of a pixel). A full ring does not
// change and is drawn from a cached layer while something else under it redraws.
Shape {
    id: ring
    property real value: 0
    property real side: 100
    property real stroke: 4
    property color color: "black"
    readonly property real steps: Math.round(Math.PI * (side + stroke))
    readonly property real shownValue: Math.round(steps * Math.min(1, Math.max(0, value))) / steps
    // A pixel more on each side for the antialiased edge.
    readonly property real extent: side + stroke + 2
    width: extent
    height: extent
    visible: value > 0
    antialiasing: true
    layer.enabled: shownValue >= 1
    Accessible.role: Accessible.ProgressBar
    Accessible.name: qsTr("Прогресс слота")

    ShapePath {
        strokeColor: ring.color
        strokeWidth: ring.stroke
        fillColor: "transparent"
        capStyle: ShapePath.FlatCap
        PathAngleArc {
            centerX: ring.extent / 2
            centerY: ring.extent / 2
            radiusX: ring.side / 2
            radiusY: ring.side / 2
            startAngle: -90
            sweepAngle: 360 * ring.shownValue
        }
    }
}
