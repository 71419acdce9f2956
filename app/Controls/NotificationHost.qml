import QtQuick
import QtQuick.Controls
import Brevantix

// A window's notification area in its bottom-right corner: at most `maxItems` notifications (the oldest gives way),
// none expiring by itself; each closes with its × button. Each notification is named `itemName`, its close button
// `itemName` + "Close".
Item {
    id: host
    property int maxItems: 4
    property string itemName: "Notification"
    readonly property alias count: notices.count
    anchors.fill: parent
    z: 1000

    function add(title, message) {
        if (maxItems < 1)
            return
        if (notices.count >= maxItems)
            notices.remove(0, notices.count - maxItems + 1)
        notices.append({ title: String(title), message: String(message) })
    }

    ListModel { id: notices }

    Column {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        spacing: 8
        Repeater {
            model: notices
            delegate: Rectangle {
                objectName: host.itemName
                required property int index
                required property string title
                required property string message
                width: Math.min(380, host.width - 32) + 24
                implicitHeight: body.implicitHeight + 24
                radius: 8
                color: Colors.brushSurface2
                border.color: Theme.hairlineBorder
                Column {
                    id: body
                    x: 12
                    y: 12
                    width: parent.width - 24 - 20
                    spacing: 8
                    Text {
                        width: parent.width
                        text: title
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                    }
                    TextEdit {
                        width: parent.width
                        text: message
                        readOnly: true
                        selectByMouse: true
                        color: Colors.brushTextPrimary
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                    }
                }
                ToolButton {
                    objectName: host.itemName + "Close"
                    anchors.right: parent.right
                    anchors.top: parent.top
                    text: "×"
                    onClicked: notices.remove(index)
                }
            }
        }
    }
}
