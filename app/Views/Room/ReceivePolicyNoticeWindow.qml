import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// The details of a receive-policy notice: title, reason, outcome, the affected paths and the next step.
Window {
    id: notice
    objectName: "receivePolicyNotice"
    property string reason
    property string outcome
    property string nextStep
    property int kind: 2
    property var paths: []
    readonly property color titleColor: kind === 3 ? Theme.noticeError : Theme.noticeWarning
    width: 680
    minimumWidth: 400
    height: Math.min(640, grid.implicitHeight + 2 * Theme.dialogMargin)
    maximumHeight: 640
    color: Colors.brushSurface1
    flags: Qt.Dialog

    GridLayout {
        id: grid
        anchors.fill: parent
        anchors.margins: Theme.dialogMargin
        columns: 1
        rowSpacing: 14
        PlainLabel {
            objectName: "noticeTitle"
            text: notice.title
            font.pixelSize: 17
            font.weight: 600
            color: notice.titleColor
            Layout.fillWidth: true
        }
        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: stack.implicitHeight
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            ColumnLayout {
                id: stack
                width: scroll.availableWidth
                spacing: 12
                PlainLabel { objectName: "noticeReason"; text: notice.reason; font.pixelSize: 13; Layout.fillWidth: true }
                PlainLabel {
                    objectName: "noticeOutcome"
                    text: notice.outcome
                    font.pixelSize: 13
                    font.weight: 600
                    Layout.fillWidth: true
                }
                PlainLabel {
                    objectName: "noticePathsLabel"
                    visible: notice.paths.length > 0
                    text: "Affected paths:"
                    font.pixelSize: 12
                }
                ListView {
                    objectName: "noticePaths"
                    visible: notice.paths.length > 0
                    Layout.fillWidth: true
                    implicitHeight: Math.min(320, contentHeight)
                    clip: true
                    model: notice.paths
                    currentIndex: -1
                    delegate: Column {
                        required property var modelData
                        width: ListView.view.width
                        padding: 5
                        leftPadding: 10
                        rightPadding: 10
                        spacing: 2
                        TextEdit {
                            width: parent.width - 20
                            text: modelData.path
                            textFormat: TextEdit.PlainText
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            font.pixelSize: 13
                            color: Colors.brushTextPrimary
                        }
                        PlainLabel {
                            width: parent.width - 20
                            text: modelData.explanation
                            font.pixelSize: 11
                            opacity: 0.8
                        }
                    }
                }
                PlainLabel {
                    objectName: "noticeNextStep"
                    visible: notice.nextStep !== ""
                    text: notice.nextStep
                    font.pixelSize: 12
                    Layout.fillWidth: true
                }
            }
        }
        Button {
            id: closeButton
            objectName: "noticeClose"
            Layout.alignment: Qt.AlignRight
            text: "Close"
            focus: true
            onClicked: notice.close()
        }
    }
    Component.onCompleted: closeButton.forceActiveFocus()
}
