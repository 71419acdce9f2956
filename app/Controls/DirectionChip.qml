import QtQuick
import Brevantix

// An accent chip with a short bold caption (a transfer's direction).
Rectangle {
    property alias text: label.text
    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 4
    radius: StudioTheme.chipRadius
    color: Colors.brushAccent
    Text {
        id: label
        anchors.centerIn: parent
        textFormat: Text.PlainText
        font.pixelSize: 11
        font.weight: Font.Bold
        color: Colors.brushTextPrimary
    }
}
