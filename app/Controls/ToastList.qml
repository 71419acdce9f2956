import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The toasts of an ObjectListModel of AppToast rows, newest last.
ListView {
    id: list
    objectName: "toastList"
    signal dismissed(var toast)
    spacing: 8
    implicitHeight: contentHeight
    interactive: false
    delegate: Rectangle {
        objectName: "toast"
        required property var item
        width: ListView.view.width
        height: row.implicitHeight + 16
        radius: 6
        color: Theme.surface1
        RowLayout {
            id: row
            anchors.fill: parent
            anchors.margins: 8
            Rectangle {
                objectName: "toastIndicator"
                Layout.fillHeight: true
                implicitWidth: 4
                color: item.indicatorColor
            }
            ColumnLayout {
                Layout.fillWidth: true
                PlainLabel { objectName: "toastTitle"; text: item.title; font.bold: true; Layout.fillWidth: true }
                PlainLabel { objectName: "toastMessage"; text: item.message; Layout.fillWidth: true }
                Button {
                    objectName: "toastAction"
                    visible: item.hasAction
                    text: item.actionText
                    flat: true
                    onClicked: item.actionCommand.execute()
                }
            }
            PlainLabel { text: item.timestamp; color: Theme.textSecondary }
            Button { objectName: "toastDismiss"; text: "\u00D7"; flat: true; onClicked: list.dismissed(item) }
        }
    }
}
