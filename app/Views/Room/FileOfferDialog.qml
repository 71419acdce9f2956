import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// The incoming-transfer dialog over a FileOfferDialogViewModel: the offer's summary, its files page by page, the
// save folder with its check, the notices and the answer. It closes itself with the model's answer
// ([folder or null, accepted]); closing it any other way refuses the offer first, and an answer already given
// stands. Every text that comes from the peer or the system is shown as plain text.
Window {
    id: dialog
    objectName: "fileOfferDialog"
    property var viewModel
    // What the opener receives once the window has closed.
    property var result: [null, false]
    property bool closingNow: false
    property bool rejectedOnClose: false
    property bool finished: false

    title: "Incoming Transfer"
    width: 600
    height: 500
    minimumWidth: 450
    minimumHeight: 400
    color: Colors.brushSurface1
    flags: Qt.Dialog

    readonly property var vm: viewModel ? viewModel : null

    // The model has its answer: keep it as the result and close (unless the window is closing already).
    function finish() {
        if (!dialog.vm || dialog.vm.result === null || dialog.vm.result === undefined)
            return
        dialog.result = [dialog.vm.result[0], dialog.vm.result[1]]
        if (dialog.finished)
            return
        dialog.finished = true
        if (!dialog.closingNow)
            dialog.close()
    }
    function rejectOnClose() {
        if (dialog.rejectedOnClose || !dialog.vm)
            return
        dialog.rejectedOnClose = true
        dialog.vm.TryReject()
    }
    // Back to the first row with the list's top padding in view.
    function scrollFilesToTop() {
        filesView.positionViewAtBeginning()
        filesView.contentY = filesView.originY - filesView.topMargin
    }

    Connections {
        target: dialog.vm
        function onAnswered() { dialog.finish() }
        function onScrollToTopRequested() { dialog.scrollFilesToTop() }
    }
    onVisibleChanged: {
        if (visible && dialog.vm && dialog.vm.isAnswered)
            Qt.callLater(dialog.finish)
        if (!visible)
            dialog.rejectOnClose()
    }
    onClosing: {
        dialog.closingNow = true
        dialog.rejectOnClose()
    }

    // A frame of its own, for desktops that draw none around a dialog.
    Rectangle {
        objectName: "offerFrame"
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: Colors.brushTextSecondary
        z: 10
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 0

        // The summary.
        Text {
            objectName: "offerMessage"
            Layout.fillWidth: true
            Layout.bottomMargin: 16
            text: dialog.vm ? dialog.vm.message : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.weight: Font.DemiBold
            font.pixelSize: 14
            color: Colors.brushTextPrimary
        }

        // The files card takes the remaining height; without files the room stays empty.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            GlassCard {
                objectName: "filesCard"
                anchors.fill: parent
                anchors.topMargin: 4
                anchors.bottomMargin: 4
                padding: 12
                visible: dialog.vm ? dialog.vm.hasFiles === true : false

                ColumnLayout {
                    anchors.fill: parent
                    spacing: 0

                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.bottomMargin: 8
                        text: "Files in transfer"
                        font.weight: Font.Bold
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        color: Colors.brushSurface2
                        radius: 8
                        clip: true

                        ListView {
                            id: filesView
                            objectName: "FilesScrollViewer"
                            anchors.fill: parent
                            topMargin: 8
                            bottomMargin: 8
                            leftMargin: 8
                            rightMargin: 8
                            clip: true
                            boundsBehavior: Flickable.StopAtBounds
                            model: dialog.vm ? dialog.vm.displayedFiles : null
                            // A list longer than its box shows its scroll bar at all times.
                            ScrollBar.vertical: ScrollBar {
                                objectName: "filesScrollBar"
                                policy: filesView.contentHeight > filesView.height ? ScrollBar.AlwaysOn
                                                                                   : ScrollBar.AsNeeded
                            }
                            delegate: RowLayout {
                                required property var item
                                objectName: "fileRow"
                                width: filesView.width - filesView.leftMargin - filesView.rightMargin
                                height: Math.max(pathText.implicitHeight, sizeText.implicitHeight) + 8
                                spacing: 0
                                Text {
                                    id: pathText
                                    objectName: "fileRowPath"
                                    Layout.fillWidth: true
                                    text: item ? item.relativePath : ""
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    font.pixelSize: 12
                                    color: Colors.brushTextPrimary
                                }
                                Text {
                                    id: sizeText
                                    objectName: "fileRowSize"
                                    Layout.leftMargin: 8
                                    text: item ? item.formattedSize : ""
                                    textFormat: Text.PlainText
                                    font.pixelSize: 12
                                    color: Colors.brushTextSecondary
                                }
                            }
                        }
                    }
                    // The pager.
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.fillHeight: false
                        Layout.topMargin: 8
                        spacing: 0
                        GhostButton {
                            objectName: "previousPage"
                            text: "Previous"
                            font.pixelSize: 12
                            leftPadding: 8
                            rightPadding: 8
                            topPadding: 4
                            bottomPadding: 4
                            enabled: dialog.vm ? dialog.vm.canGoPrevious === true : false
                            onClicked: dialog.vm.previousPageCommand.execute()
                        }
                        Text {
                            objectName: "pageText"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            text: dialog.vm ? dialog.vm.currentPage + " of " + dialog.vm.totalPages : ""
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: Colors.brushTextSecondary
                        }
                        GhostButton {
                            objectName: "nextPage"
                            text: "Next"
                            font.pixelSize: 12
                            leftPadding: 8
                            rightPadding: 8
                            topPadding: 4
                            bottomPadding: 4
                            enabled: dialog.vm ? dialog.vm.canGoNext === true : false
                            onClicked: dialog.vm.nextPageCommand.execute()
                        }
                    }
                }
            }
        }

        // The save folder.
        GlassCard {
            objectName: "folderCard"
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.bottomMargin: 16
            padding: 16
            implicitHeight: folderColumn.implicitHeight + 2 * padding

            ColumnLayout {
                id: folderColumn
                width: parent.width
                spacing: 10

                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Save to folder"
                    font.weight: Font.Bold
                    font.pixelSize: 12
                    color: Colors.brushTextSecondary
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.fillHeight: false
                    spacing: 8
                    StudioCombo {
                        id: folderCombo
                        objectName: "saveFolder"
                        folderPicker: true
                        Layout.fillWidth: true
                        model: dialog.vm ? dialog.vm.folderOptions : []
                        currentIndex: dialog.vm ? dialog.vm.selectedFolderIndex : -1
                        enabled: dialog.vm ? dialog.vm.canChangePath === true : false
                        popup.height: Math.min(popup.contentItem.implicitHeight + popup.topPadding
                                               + popup.bottomPadding, 180)
                        // Only the user's choice is written back: the index moves on its own while the model
                        // rebuilds the list.
                        onActivated: index => dialog.vm.selectedFolderIndex = index
                        // A new list resets the drop-down to its first row without re-reading the binding when
                        // the model's index stays the same: bind it again so that it shows the model's folder.
                        onModelChanged: currentIndex = Qt.binding(() => dialog.vm ? dialog.vm.selectedFolderIndex : -1)
                    }
                    GhostButton {
                        objectName: "browseFolder"
                        text: "Browse..."
                        enabled: dialog.vm ? dialog.vm.canChangePath === true : false
                        onClicked: dialog.vm.selectFolderCommand.execute(dialog)
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: "This only applies to this transfer. Set your default folder in Settings."
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 11
                    color: Colors.brushTextSecondary
                }
                Text {
                    objectName: "overwriteWarning"
                    Layout.fillWidth: true
                    visible: dialog.vm ? dialog.vm.showOverwriteWarning === true : false
                    text: "Overwrite mode is enabled. Incoming files automatically overwrite matching destination files."
                    wrapMode: Text.Wrap
                    color: "#FF4500"
                }
                Row {
                    objectName: "checkingFolder"
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 8
                    visible: dialog.vm ? dialog.vm.isCheckingFolder === true : false
                    IndeterminateBar {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 48
                        height: 3
                        implicitHeight: 3
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Checking folder\u2026"
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                }
                GhostButton {
                    objectName: "recheckSpace"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Check Again"
                    visible: dialog.vm ? dialog.vm.showRecheckSpace === true : false
                    onClicked: dialog.vm.recheckSpaceCommand.execute()
                }
            }
        }

        // The notices: a blank one takes no room.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: false
            Layout.bottomMargin: 16
            spacing: 8
            Text {
                objectName: "offerWarning"
                Layout.fillWidth: true
                text: dialog.vm && dialog.vm.warningText ? dialog.vm.warningText : ""
                visible: Converters.isStringNotEmpty(dialog.vm ? dialog.vm.warningText : null)
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.weight: Font.DemiBold
                color: Colors.brushWarning
            }
            Text {
                objectName: "offerError"
                Layout.fillWidth: true
                text: dialog.vm && dialog.vm.errorText ? dialog.vm.errorText : ""
                visible: Converters.isStringNotEmpty(dialog.vm ? dialog.vm.errorText : null)
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.weight: Font.DemiBold
                color: Colors.brushDanger
            }
        }

        // The answer.
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.fillHeight: false
            spacing: 14
            DangerButton {
                objectName: "rejectOffer"
                text: "Reject"
                onClicked: dialog.vm.rejectCommand.execute()
            }
            PrimaryButton {
                objectName: "acceptOffer"
                text: "Accept"
                enabled: dialog.vm && dialog.vm.acceptCommand ? dialog.vm.acceptCommand.canExecute === true : false
                onClicked: dialog.vm.acceptCommand.execute()
            }
        }
    }
}
