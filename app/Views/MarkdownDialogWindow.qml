import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// A notice whose body is Markdown (webhook answers, peer messages) under an accent bar and a heading in the kind's
// colour: 1 amber, 2 green, anything else red. Dialogs shows it modally over, and centred on, its owner.
Window {
    id: dialog
    objectName: "markdownDialog"
    property string heading
    property string markdown
    property int kind: 0
    readonly property color accentColor: Theme.markdownAccent(kind)
    width: 640
    height: 620
    minimumWidth: 380
    minimumHeight: 280
    color: Colors.brushSurface1
    flags: Qt.Dialog

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.dialogMargin
        spacing: 0

        Column {
            Layout.fillWidth: true
            spacing: 8
            Rectangle {
                objectName: "AccentBar"
                width: parent.width
                height: 4
                radius: 2
                color: dialog.accentColor
            }
            Text {
                objectName: "HeadingText"
                width: parent.width
                text: dialog.heading
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.weight: Font.Bold
                font.pixelSize: 16
                color: dialog.accentColor
            }
        }

        Rectangle {
            objectName: "MarkdownCard"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 14
            Layout.bottomMargin: 14
            color: Theme.glassCard
            radius: 12
            border.color: Theme.hairlineBorder
            MarkdownViewer {
                objectName: "MarkdownBody"
                anchors.fill: parent
                anchors.margins: 14
                markdown: dialog.markdown
            }
        }

        PrimaryButton {
            objectName: "markdownClose"
            Layout.alignment: Qt.AlignHCenter
            Layout.minimumWidth: 110
            text: "Close"
            onClicked: dialog.close()
        }
    }
}
