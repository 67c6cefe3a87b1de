import QtQuick
import QtQuick.Shapes

// A filled icon from a 24 × 24 path, drawn at `size`.
Item {
    id: icon
    property string path
    property color color: "black"
    property real size: 24
    width: size
    height: size

    Shape {
        width: 24
        height: 24
        scale: icon.size / 24
        transformOrigin: Item.TopLeft
        antialiasing: true
        ShapePath {
            fillColor: icon.color
            strokeColor: "transparent"
            strokeWidth: 0
            PathSvg { path: icon.path }
        }
    }
}
