import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Brevantix

// The member browser's download destination: the folder choice and Browse.
RowLayout {
    id: destinationRow
    objectName: "DownloadDestinationRow"

    property HubViewModel viewModel: null
    // A command to run with its parameter, when it can run with it.
    signal commandRequested(QtObject command, var parameter)

    Layout.fillWidth: true
    Layout.bottomMargin: 10
    visible: destinationRow.viewModel !== null && destinationRow.viewModel.memberTransfers.showDownloadDestinationRow
    spacing: 0
    Text {
        Layout.alignment: Qt.AlignVCenter
        text: "Download to:"
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: Colors.brushTextSecondary
    }
    StudioCombo {
        id: folderCombo
        objectName: "DownloadFolderComboBox"
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        Layout.leftMargin: 8
        folderPicker: true
        model: destinationRow.viewModel !== null ? destinationRow.viewModel.memberTransfers.downloadFolderOptions : null
        textRole: "display"
        popup.height: Math.min(600, popup.contentItem.implicitHeight + popup.topPadding + popup.bottomPadding)
        // The chosen folder, found again whenever the options are refilled.
        readonly property int chosenIndex: destinationRow.viewModel !== null && count >= 0
                                           ? find(destinationRow.viewModel.memberTransfers.selectedDownloadFolder) : -1
        Binding on currentIndex {
            value: folderCombo.chosenIndex
        }
        onActivated: index => {
            if (destinationRow.viewModel !== null)
                destinationRow.viewModel.memberTransfers.selectedDownloadFolder = textAt(index)
        }
    }
    GhostButton {
        objectName: "BrowseDownloadFolderButton"
        Layout.alignment: Qt.AlignVCenter
        Layout.leftMargin: 8
        Layout.preferredHeight: 32
        text: "Browse..."
        font.pixelSize: 12
        enabled: destinationRow.viewModel !== null
                 && destinationRow.viewModel.memberTransfers.selectDownloadFolderCommand.canExecute
        onClicked: {
            if (destinationRow.viewModel !== null)
                destinationRow.commandRequested(destinationRow.viewModel.memberTransfers.selectDownloadFolderCommand,
                                                destinationRow.Window.window)
        }
    }
}
