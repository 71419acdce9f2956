import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// A confirmation: true only through the confirm button.
Window {
    id: confirmation
    objectName: "confirmationWindow"
    property string message
    property string confirmText
    property bool result: false
    width: 540
    minimumWidth: 360
    height: grid.implicitHeight + 2 * Theme.dialogMargin
    minimumHeight: height
    maximumHeight: height
    color: Colors.brushSurface1
    flags: Qt.Dialog

    GridLayout {
        id: grid
        anchors.fill: parent
        anchors.margins: Theme.dialogMargin
        columns: 1
        rowSpacing: 20
        PlainLabel { objectName: "confirmationMessage"; text: confirmation.message; Layout.fillWidth: true }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 12
            Button {
                objectName: "confirmationCancel"
                text: "Cancel"
                onClicked: { confirmation.result = false; confirmation.close() }
            }
            Button {
                objectName: "confirmationConfirm"
                text: confirmation.confirmText
                onClicked: { confirmation.result = true; confirmation.close() }
            }
        }
    }
}
