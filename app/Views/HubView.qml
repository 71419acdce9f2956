import QtQuick
import QtQuick.Layouts
import Brevantix

// The hub page: shows the HubViewModel given as `hubViewModel` and keeps its own state while hidden.
Item {
    id: view
    objectName: "hubView"
    property QtObject hubViewModel

    ColumnLayout {
        anchors.fill: parent
        spacing: 12
        Text {
            text: "Hub"
            textFormat: Text.PlainText
            font.pixelSize: 22
            font.weight: Font.Bold
            color: Colors.brushTextPrimary
        }
        Item { Layout.fillHeight: true }
    }
}
