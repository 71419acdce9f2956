import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Brevantix

// The look of the permissions tab: a frame named PART_Border with the button's fill, the hairline and its own
// corners (`leftRadius` top-left and bottom-left, `rightRadius` the others), turning to the first surface under the
// pointer; the content centred both ways; the hand cursor.
Button {
    id: tab
    property color fill: Colors.brushSurface2
    property color foreground: Colors.brushTextSecondary
    property real leftRadius: 0
    property real rightRadius: 0
    property real frameWidth: 1
    readonly property color currentFill: down ? fill : hovered ? Colors.brushSurface1 : fill

    hoverEnabled: true
    palette.buttonText: foreground

    HoverHandler { cursorShape: Qt.PointingHandCursor }

    background: Shape {
        id: frame
        objectName: "PART_Border"
        readonly property color fillColor: tab.currentFill
        implicitWidth: 36
        implicitHeight: 36
        antialiasing: true
        layer.enabled: true
        layer.samples: 4
        // The hairline: the ring between the outline and the outline one frame width in, top to bottom.
        ShapePath {
            strokeColor: "transparent"
            fillRule: ShapePath.OddEvenFill
            fillGradient: LinearGradient {
                x1: 0
                y1: 0
                x2: 0
                y2: frame.height
                GradientStop { position: 0; color: "#48FFFFFF" }
                GradientStop { position: 1; color: "#14FFFFFF" }
            }
            PathSvg { path: frame.outline(0) + frame.outline(tab.frameWidth) }
        }
        ShapePath {
            strokeColor: "transparent"
            fillColor: frame.fillColor
            PathSvg { path: frame.outline(tab.frameWidth) }
        }
        // A closed outline `inset` in from the edges, as SVG path data.
        function outline(inset) {
            const w = width - 2 * inset
            const h = height - 2 * inset
            if (w <= 0 || h <= 0)
                return ""
            const l = Math.max(0, Math.min(tab.leftRadius - inset, w / 2, h / 2))
            const r = Math.max(0, Math.min(tab.rightRadius - inset, w / 2, h / 2))
            const x0 = inset
            const y0 = inset
            return "M" + (x0 + l) + " " + y0
                 + " H" + (x0 + w - r) + (r > 0 ? " A" + r + " " + r + " 0 0 1 " + (x0 + w) + " " + (y0 + r) : "")
                 + " V" + (y0 + h - r) + (r > 0 ? " A" + r + " " + r + " 0 0 1 " + (x0 + w - r) + " " + (y0 + h) : "")
                 + " H" + (x0 + l) + (l > 0 ? " A" + l + " " + l + " 0 0 1 " + x0 + " " + (y0 + h - l) : "")
                 + " V" + (y0 + l) + (l > 0 ? " A" + l + " " + l + " 0 0 1 " + (x0 + l) + " " + y0 : "")
                 + " Z "
        }
    }
}
