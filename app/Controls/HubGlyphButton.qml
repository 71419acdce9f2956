import QtQuick
import Brevantix

// An icon button showing the SVG path `iconPath` (24 × 24 units) filled in the secondary text colour, with a
// plain-text tooltip.
IconButton {
    id: glyph
    property string iconPath
    property string toolTipText
    property real iconSize: 14

    contentItem: Item {
        ShapeIcon {
            anchors.centerIn: parent
            width: glyph.iconSize
            height: glyph.iconSize
            path: glyph.iconPath
            fillColor: Colors.brushTextSecondary
        }
    }
    HubToolTip {
        objectName: "glyphToolTip"
        text: glyph.toolTipText
        shown: glyph.hovered
    }
    Accessible.name: toolTipText
}
