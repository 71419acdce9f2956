import QtQuick
import Brevantix

// A diagnostic row of the activity details: the label in 100 px, then the hub device's and the client device's
// values in equal shares.
Item {
    id: diagnosticRow
    required property var modelData
    readonly property real shareWidth: Math.max(0, (width - 100 - 16) / 2)
    objectName: "SavedDiagnosticRow"
    implicitHeight: Math.max(rowLabel.implicitHeight, rowLocal.implicitHeight, rowRemote.implicitHeight) + 17
    Text {
        id: rowLabel
        y: 8
        width: 100
        text: diagnosticRow.modelData.label
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: Colors.brushTextSecondary
    }
    HubActivitySelectableText {
        id: rowLocal
        objectName: "SavedDiagnosticLocal"
        x: 108
        y: 8
        width: diagnosticRow.shareWidth
        text: diagnosticRow.modelData.local
        font.pixelSize: 11
    }
    HubActivitySelectableText {
        id: rowRemote
        objectName: "SavedDiagnosticRemote"
        x: 116 + diagnosticRow.shareWidth
        y: 8
        width: diagnosticRow.shareWidth
        text: diagnosticRow.modelData.remote
        font.pixelSize: 11
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.hairlineBorder
    }
}
