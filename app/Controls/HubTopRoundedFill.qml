import QtQuick
import QtQuick.Shapes

// A fill of its parent with only the top corners rounded (by `cornerRadius`), drawn as one path so that a
// translucent colour never shows an overlap. Takes no input.
Shape {
    id: fill
    property color fillColor: "transparent"
    property real cornerRadius: 9
    anchors.fill: parent
    enabled: false
    ShapePath {
        fillColor: fill.fillColor
        strokeColor: "transparent"
        startX: 0
        startY: fill.height
        PathLine { x: 0; y: fill.cornerRadius }
        PathArc { x: fill.cornerRadius; y: 0; radiusX: fill.cornerRadius; radiusY: fill.cornerRadius }
        PathLine { x: fill.width - fill.cornerRadius; y: 0 }
        PathArc { x: fill.width; y: fill.cornerRadius; radiusX: fill.cornerRadius; radiusY: fill.cornerRadius }
        PathLine { x: fill.width; y: fill.height }
        PathLine { x: 0; y: fill.height }
    }
}
