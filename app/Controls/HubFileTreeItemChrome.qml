import QtQuick
import QtQuick.Controls
import Brevantix

// The chrome of a hub file-tree row, which draws its own hover and selection (BrushHubTreeHover and
// BrushHubTreeSelected): a transparent frame in every state and primary text.
ItemDelegate {
    id: row
    readonly property int radius: 6
    palette.text: Colors.brushTextPrimary
    palette.windowText: Colors.brushTextPrimary
    background: Rectangle {
        radius: row.radius
        color: StudioTheme.transparent
        border.width: 0
    }
    HoverHandler { cursorShape: Qt.PointingHandCursor }
}
