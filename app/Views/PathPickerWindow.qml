import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Qt.labs.folderlistmodel
import Brevantix

// The application's one picker of local folders and files. A click on a folder opens it; in the folder mode the
// folder shown is the one chosen ("Select Folder"), so an empty folder can be chosen too. In the files mode a click
// on a file marks or unmarks it and "Open" chooses the marked files. "result" holds the chosen URLs when the window
// closes; it stays empty on Cancel, Escape or closing the window.
Window {
    id: picker
    objectName: "pathPickerWindow"
    property bool pickFiles: false
    property url startFolder
    property url homeFolder
    property var result: []

    property url shownFolder: startFolder
    property var marked: ({})
    readonly property int markedCount: Object.keys(marked).length

    width: 640
    height: 480
    minimumWidth: 480
    minimumHeight: 360
    color: Colors.brushBase
    flags: Qt.Dialog

    function openFolder(url) {
        shownFolder = url
        marked = ({})
    }
    function toggle(url) {
        var next = Object.assign({}, marked)
        var key = url.toString()
        if (next[key])
            delete next[key]
        else
            next[key] = true
        marked = next
    }
    function accept() {
        if (pickFiles) {
            result = Object.keys(marked)
        } else {
            result = [shownFolder.toString()]
        }
        close()
    }
    // The path as the user reads it: no scheme, no escapes.
    function shownPath() {
        var text = decodeURIComponent(shownFolder.toString())
        return text.indexOf("file://") === 0 ? text.substring(7) : text
    }

    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: picker.close()
    }

    FolderListModel {
        id: entries
        folder: picker.shownFolder
        showFiles: picker.pickFiles
        showDirsFirst: true
        showDotAndDotDot: false
        sortCaseSensitive: false
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        Text {
            objectName: "pathPickerTitle"
            Layout.fillWidth: true
            text: picker.title
            textFormat: Text.PlainText
            font.weight: Font.Bold
            font.pixelSize: 16
            color: Colors.brushTextPrimary
            elide: Text.ElideRight
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            GhostButton {
                objectName: "pathPickerUp"
                text: "Up"
                enabled: entries.parentFolder.toString() !== ""
                onClicked: picker.openFolder(entries.parentFolder)
            }
            GhostButton {
                objectName: "pathPickerHome"
                text: "Home"
                enabled: picker.homeFolder.toString() !== ""
                onClicked: picker.openFolder(picker.homeFolder)
            }
            Text {
                objectName: "pathPickerPath"
                Layout.fillWidth: true
                text: picker.shownPath()
                color: Colors.brushTextSecondary
                elide: Text.ElideMiddle
                textFormat: Text.PlainText
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: Colors.brushSurface2
            radius: 6
            border.color: Colors.brushHairlineBorder

            ListView {
                id: list
                objectName: "pathPickerList"
                anchors.fill: parent
                anchors.margins: 4
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: entries
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                delegate: ItemDelegate {
                    id: row
                    required property string fileName
                    required property url fileUrl
                    required property bool fileIsDir
                    readonly property bool isMarked: picker.marked[fileUrl.toString()] === true
                    objectName: "pathPickerEntry_" + fileName
                    width: ListView.view.width
                    height: 30
                    hoverEnabled: true
                    background: Rectangle {
                        radius: 4
                        color: row.isMarked ? Colors.brushAccent
                                            : (row.hovered ? Colors.brushSurface1 : "transparent")
                    }
                    contentItem: Text {
                        leftPadding: 4
                        verticalAlignment: Text.AlignVCenter
                        text: (row.fileIsDir ? "\u25B8  " : "      ") + row.fileName
                        textFormat: Text.PlainText
                        color: Colors.brushTextPrimary
                        elide: Text.ElideRight
                    }
                    onClicked: fileIsDir ? picker.openFolder(fileUrl) : picker.toggle(fileUrl)
                }
            }
            Text {
                objectName: "pathPickerEmpty"
                anchors.centerIn: parent
                visible: entries.status === FolderListModel.Ready && entries.count === 0
                text: picker.pickFiles ? "This folder is empty." : "No folders inside."
                textFormat: Text.PlainText
                color: Colors.brushTextSecondary
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: "pathPickerChoice"
                Layout.fillWidth: true
                text: picker.pickFiles ? (picker.markedCount === 1 ? "1 file marked"
                                                                    : picker.markedCount + " files marked")
                                       : "Chosen: " + picker.shownPath()
                color: Colors.brushTextSecondary
                elide: Text.ElideMiddle
                textFormat: Text.PlainText
            }
            GhostButton {
                objectName: "pathPickerCancel"
                text: "Cancel"
                onClicked: picker.close()
            }
            PrimaryButton {
                objectName: "pathPickerAccept"
                text: picker.pickFiles ? "Open" : "Select Folder"
                enabled: picker.pickFiles ? picker.markedCount > 0 : picker.shownFolder.toString() !== ""
                onClicked: picker.accept()
            }
        }
    }
}
