import QtQuick
import Brevantix

// A faint chip naming a file.
Rectangle {
    property alias text: label.text
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 8
    radius: StudioTheme.chipRadius
    color: StudioTheme.fileChipFill
    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 16)
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        font.pixelSize: 12
        font.weight: Font.DemiBold
        color: Colors.brushTextPrimary
    }
}
