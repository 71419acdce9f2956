import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// The incoming-transfer dialog over a FileOfferDialogViewModel: the offer's summary, its files page by page, the
// save folder and the answer. It closes once the model has its answer; closing it first refuses the offer. Every
// peer-supplied text (file names, the summary) is shown as plain text.
Window {
    id: dialog
    objectName: "fileOfferDialog"
    property var viewModel
    property var result: viewModel ? [viewModel.savePath, false] : ["", false]
    title: "Incoming transfer"
    width: 560
    height: 520
    minimumWidth: 420
    minimumHeight: 360
    color: Theme.surface1
    flags: Qt.Dialog

    Connections {
        target: dialog.viewModel
        function onAnswered() {
            dialog.result = [dialog.viewModel.savePath, dialog.accepted]
            dialog.close()
        }
        function onScrollToTopRequested() { files.positionViewAtBeginning() }
    }
    property bool accepted: false

    onClosing: {
        if (dialog.viewModel && !dialog.viewModel.isAnswered)
            dialog.viewModel.TryReject()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.dialogMargin
        spacing: 10

        Label {
            objectName: "offerMessage"
            text: dialog.viewModel ? dialog.viewModel.message : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            objectName: "overwriteWarning"
            visible: dialog.viewModel ? dialog.viewModel.showOverwriteWarning : false
            text: "Existing files with the same names will be overwritten."
            textFormat: Text.PlainText
            color: Theme.noticeWarning
            Layout.fillWidth: true
        }
        ListView {
            id: files
            objectName: "offerFiles"
            clip: true
            model: dialog.viewModel ? dialog.viewModel.displayedFiles : null
            Layout.fillWidth: true
            Layout.fillHeight: true
            delegate: RowLayout {
                required property var item
                width: ListView.view.width
                Label {
                    text: item.relativePath
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    Layout.fillWidth: true
                }
                Label {
                    text: item.formattedSize
                    textFormat: Text.PlainText
                }
            }
        }
        RowLayout {
            visible: dialog.viewModel ? dialog.viewModel.totalPages > 1 : false
            Button {
                objectName: "previousPage"
                text: "Previous"
                enabled: dialog.viewModel ? dialog.viewModel.canGoPrevious : false
                onClicked: dialog.viewModel.previousPageCommand.execute()
            }
            Label {
                text: dialog.viewModel ? dialog.viewModel.currentPage + " / " + dialog.viewModel.totalPages : ""
            }
            Button {
                objectName: "nextPage"
                text: "Next"
                enabled: dialog.viewModel ? dialog.viewModel.canGoNext : false
                onClicked: dialog.viewModel.nextPageCommand.execute()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            ComboBox {
                objectName: "saveFolder"
                model: dialog.viewModel ? dialog.viewModel.folderOptions : []
                currentIndex: dialog.viewModel ? dialog.viewModel.selectedFolderIndex : -1
                enabled: dialog.viewModel ? dialog.viewModel.canChangePath : false
                onActivated: index => dialog.viewModel.selectedFolderIndex = index
                Layout.fillWidth: true
            }
            Button {
                objectName: "browseFolder"
                text: "Browse..."
                enabled: dialog.viewModel ? dialog.viewModel.canChangePath : false
                onClicked: dialog.viewModel.selectFolderCommand.execute()
            }
        }
        Label {
            objectName: "offerWarning"
            visible: text.length > 0
            text: dialog.viewModel ? dialog.viewModel.warningText : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.noticeWarning
            Layout.fillWidth: true
        }
        Label {
            objectName: "offerError"
            visible: text.length > 0
            text: dialog.viewModel ? dialog.viewModel.errorText : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.noticeError
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            BusyIndicator {
                running: dialog.viewModel ? dialog.viewModel.isCheckingFolder || dialog.viewModel.isCalculating : false
                visible: running
                implicitWidth: 24
                implicitHeight: 24
            }
            Button {
                objectName: "recheckSpace"
                text: "Check again"
                visible: dialog.viewModel ? dialog.viewModel.showRecheckSpace : false
                onClicked: dialog.viewModel.recheckSpaceCommand.execute()
            }
            Button {
                objectName: "rejectOffer"
                text: "Decline"
                onClicked: dialog.viewModel.rejectCommand.execute()
            }
            Button {
                objectName: "acceptOffer"
                text: "Accept"
                highlighted: true
                enabled: dialog.viewModel ? dialog.viewModel.canAccept : false
                onClicked: {
                    dialog.accepted = true
                    dialog.viewModel.acceptCommand.execute()
                }
            }
        }
    }
}
