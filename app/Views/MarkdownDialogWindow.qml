import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// A Markdown message (webhook answers and notices). The body is shown as plain text.
Window {
    id: dialog
    objectName: "markdownDialog"
    property string heading
    property string markdown
    property int kind: 0
    readonly property color accentColor: Theme.markdownAccent(kind)
    width: 560
    minimumWidth: 360
    height: Math.min(640, content.implicitHeight + 2 * Theme.dialogMargin)
    color: Theme.surface1
    flags: Qt.Dialog

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: Theme.dialogMargin
        spacing: 14
        Rectangle {
            objectName: "markdownAccent"
            Layout.fillWidth: true
            implicitHeight: 4
            color: dialog.accentColor
        }
        PlainLabel {
            objectName: "markdownHeading"
            text: dialog.heading
            font.pixelSize: 17
            font.weight: Font.DemiBold
            color: dialog.accentColor
            Layout.fillWidth: true
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            PlainLabel { objectName: "markdownBody"; text: dialog.markdown; width: content.width }
        }
        Button {
            objectName: "markdownClose"
            Layout.alignment: Qt.AlignRight
            text: "Close"
            onClicked: dialog.close()
        }
    }
}
