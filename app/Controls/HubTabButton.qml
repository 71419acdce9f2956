import QtQuick
import QtQuick.Controls
import Brevantix

// A tab of the hub page's tab rows: plain text (or the host's own content), primary when current, under an accent
// line; padding 4,0 on either side.
TabButton {
    id: tab
    leftPadding: 4
    rightPadding: 4
    topPadding: 8
    bottomPadding: 8
    width: implicitWidth
    hoverEnabled: true
    font.pixelSize: 13
    font.weight: Font.DemiBold
    readonly property color textColor: checked || hovered ? Colors.brushTextPrimary : Colors.brushTextSecondary

    contentItem: Text {
        text: tab.text
        textFormat: Text.PlainText
        font: tab.font
        color: tab.textColor
        verticalAlignment: Text.AlignVCenter
    }
    background: Item {
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 2
            radius: 1
            color: tab.checked ? Colors.brushAccent : StudioTheme.transparent
        }
    }
}
