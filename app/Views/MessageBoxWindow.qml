import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// A standard message box: text, an icon and one button per label. `result` is the pressed label, or "" when the
// window was closed another way. Enter presses `defaultButton` and Escape `cancelButton` (closing without one).
Window {
    id: box
    objectName: "messageBox"
    property string text
    property string icon
    property var buttons: ["OK"]
    property string defaultButton: ""
    property string cancelButton: ""
    property string result: ""

    function press(label) { box.result = label; box.close() }

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: box.defaultButton !== ""
        onActivated: box.press(box.defaultButton)
    }
    Shortcut {
        sequence: "Escape"
        onActivated: box.press(box.cancelButton)
    }
    width: 440
    minimumWidth: 320
    height: content.implicitHeight + 2 * Theme.dialogMargin
    color: Colors.brushSurface1
    flags: Qt.Dialog

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: Theme.dialogMargin
        spacing: 16
        RowLayout {
            spacing: 12
            Label {
                objectName: "messageBoxIcon"
                visible: box.icon !== ""
                text: box.icon === "question" ? "?" : box.icon === "information" ? "i" : "!"
                textFormat: Text.PlainText
                color: box.icon === "error" ? Theme.accentRed : box.icon === "warning" ? Theme.accentAmber
                                                                                       : Theme.accentInformation
                font.pixelSize: 24
                font.bold: true
            }
            PlainLabel { objectName: "messageBoxText"; text: box.text; Layout.fillWidth: true }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 12
            Repeater {
                model: box.buttons
                Button {
                    required property string modelData
                    objectName: "messageBoxButton_" + modelData
                    text: modelData
                    highlighted: modelData === box.defaultButton
                    onClicked: box.press(modelData)
                }
            }
        }
    }
}
