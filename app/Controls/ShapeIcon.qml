import QtQuick
import QtQuick.Shapes

// A vector glyph from SVG path data, scaled uniformly so that `bounds` (the extent of the path data) fits the
// item, centred. Filled with `fillColor`, stroked with `strokeColor` when `strokeWidth` is above 0, with round
// caps and joins.
Item {
    id: icon

    property string path
    property rect bounds: Qt.rect(0, 0, 24, 24)
    property color fillColor: "transparent"
    property color strokeColor: "transparent"
    property real strokeWidth: 0

    readonly property real factor: bounds.width > 0 && bounds.height > 0
                                   ? Math.min(width / bounds.width, height / bounds.height) : 1

    Shape {
        objectName: "iconShape"
        width: icon.bounds.width
        height: icon.bounds.height
        antialiasing: true
        layer.enabled: true
        layer.samples: 4
        transform: Matrix4x4 {
            matrix: Qt.matrix4x4(icon.factor, 0, 0,
                                 (icon.width - icon.bounds.width * icon.factor) / 2 - icon.bounds.x * icon.factor,
                                 0, icon.factor, 0,
                                 (icon.height - icon.bounds.height * icon.factor) / 2 - icon.bounds.y * icon.factor,
                                 0, 0, 1, 0,
                                 0, 0, 0, 1)
        }

        ShapePath {
            fillColor: icon.fillColor
            strokeColor: icon.strokeWidth > 0 ? icon.strokeColor : "transparent"
            strokeWidth: icon.strokeWidth > 0 ? icon.strokeWidth : -1
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: icon.path }
        }
    }
}
