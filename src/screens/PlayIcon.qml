import QtQuick
import QtQuick.Shapes

// A play or stop symbol in a circle outline, drawn at full size so that the circle stays round.
// It changes only with the playing state, so it is drawn from a cached layer when the progress
// rings under it redraw.
Shape {
    id: icon
    property bool stopSymbol: false
    property color color: "black"
    property real size: 24
    readonly property real u: size / 24
    width: size
    height: size
    antialiasing: true
    layer.enabled: true

    ShapePath {
        strokeColor: icon.color
        strokeWidth: 2 * icon.u
        fillColor: "transparent"
        PathAngleArc {
            centerX: 12 * icon.u
            centerY: 12 * icon.u
            radiusX: 9 * icon.u
            radiusY: 9 * icon.u
            startAngle: 0
            sweepAngle: 360
        }
    }
    // The symbol's outline is left open: a fill closes it by itself. An outline that returns to its
    // first point is not filled on the OpenGL renderer (Qt Quick Shapes 6.4), only on the
    // software one.
    ShapePath {
        strokeColor: "transparent"
        fillColor: icon.color
        PathPolyline {
            path: icon.stopSymbol
                  ? [Qt.point(8 * icon.u, 8 * icon.u), Qt.point(16 * icon.u, 8 * icon.u),
                     Qt.point(16 * icon.u, 16 * icon.u), Qt.point(8 * icon.u, 16 * icon.u)]
                  : [Qt.point(10 * icon.u, 7.5 * icon.u), Qt.point(16 * icon.u, 12 * icon.u),
                     Qt.point(10 * icon.u, 16.5 * icon.u)]
        }
    }
}
