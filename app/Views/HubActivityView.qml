import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The hub owner's activity log over the server monitor: the entries as cards, newest first.
Item {
    id: view
    objectName: "HubActivityView"

    property HubServerMonitorViewModel viewModel: null

    implicitWidth: 640
    implicitHeight: 480

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 8
        spacing: 8

        Text {
            text: "Transfer activity"
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: Colors.brushTextPrimary
        }
    }
}
