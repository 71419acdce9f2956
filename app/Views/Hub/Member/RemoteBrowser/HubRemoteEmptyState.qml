import QtQuick
import QtQuick.Layouts
import Brevantix

// The remote tree's empty state: an empty project has nothing to download.
ColumnLayout {
    id: emptyState
    objectName: "RemoteEmptyState"

    property HubRemoteTreeViewModel tree: null

    anchors.centerIn: parent
    width: Math.min(360, parent.width - 24)
    spacing: 10
    visible: emptyState.tree !== null && emptyState.tree.showEmptyState
    ShapeIcon {
        Layout.preferredWidth: 48
        Layout.preferredHeight: 48
        Layout.alignment: Qt.AlignHCenter
        path: "M10,4H4C2.9,4 2,4.9 2,6V18C2,19.1 2.9,20 4,20H20C21.1,20 22,19.1 22,18V8C22,6.9 21.1,6 20,6H12L10,4Z M14,17H18V15H14M14,13H18V11H14M14,9H18V7H14M6,17H10V15H6M6,13H10V11H6M6,9H10V7H6Z"
        fillColor: "#33FFFFFF"
    }
    Text {
        Layout.fillWidth: true
        text: "This project is empty"
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: Colors.brushTextPrimary
    }
    Text {
        Layout.fillWidth: true
        text: "There are no files or folders available to download."
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Colors.brushTextSecondary
    }
}
