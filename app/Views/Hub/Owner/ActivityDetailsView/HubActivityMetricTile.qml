import QtQuick
import Brevantix

// One tile of the transfer figures of the activity details.
Rectangle {
    id: tile
    property string label
    property string value
    property real rightGap: 8
    objectName: "MetricTile"
    // The gaps of 8 to the right (not after the third tile) and below.
    width: Math.max(90, tileContent.implicitWidth + 20) + rightGap
    height: tileContent.implicitHeight + 20 + 8
    color: "transparent"
    Rectangle {
        width: parent.width - tile.rightGap
        height: parent.height - 8
        radius: 8
        color: Colors.brushSurface2
        Column {
            id: tileContent
            x: 10
            y: 10
            spacing: 4
            Text {
                text: tile.label
                textFormat: Text.PlainText
                font.pixelSize: 10
                color: Colors.brushTextSecondary
            }
            Text {
                objectName: "MetricValue"
                text: tile.value
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Colors.brushTextPrimary
            }
        }
    }
}
