import QtQuick
import QtQuick.Layouts
import Brevantix

// The upload wizard of the page's `viewModel` (a HubViewModel), in the tree card's place while it is open: the
// title with the destination and Back, the drop zone around the staged items (the page's upload picker), and
// "Browse Files", "Browse Folders", "Clear" and "Upload". Only dragged local files are taken; the destination is
// plain text.
HairlineBorder {
    id: panel
    objectName: "UploadWizardPanel"

    property HubViewModel viewModel: null
    readonly property var picker: viewModel !== null ? viewModel.memberTransfers.uploadPicker : null
    readonly property alias dropArea: dropArea

    function run(command) {
        if (command && command.canExecute)
            command.execute()
    }
    // Only URLs of files on this machine count.
    function hasLocalFiles(drag) {
        if (!drag || !drag.hasUrls || !drag.urls)
            return false
        for (let i = 0; i < drag.urls.length; ++i) {
            const text = String(drag.urls[i])
            if (text.startsWith("file:///") || text.startsWith("file://localhost/"))
                return true
        }
        return false
    }
    function dragEntered(drag) {
        if (hasLocalFiles(drag)) {
            drag.accept(Qt.CopyAction)
            return true
        }
        drag.accepted = false
        return false
    }
    // `carried`: the URLs the drag showed while it moved in, for a drop that arrives without its data.
    function dropped(drop, carried) {
        const data = drop.hasUrls && drop.urls && drop.urls.length > 0 ? drop : { hasUrls: true, urls: carried || [] }
        if (picker === null || !hasLocalFiles(data)) {
            drop.accepted = false
            return false
        }
        picker.addDroppedUrls(data.urls)
        drop.accept(Qt.CopyAction)
        return true
    }

    visible: viewModel !== null && viewModel.memberTransfers.isUploadWizardOpen
    radius: 10
    color: Colors.brushSurface2
    borderWidth: 1
    clip: true

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 0

        // Title, destination and Back.
        RowLayout {
            Layout.fillWidth: true
            Layout.bottomMargin: 6
            spacing: 8
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 2
                Text {
                    text: "Upload to project"
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: Font.Bold
                    color: Colors.brushTextPrimary
                }
                Text {
                    objectName: "UploadWizardDestinationText"
                    Layout.fillWidth: true
                    text: panel.viewModel !== null ? panel.viewModel.memberTransfers.uploadWizardDestinationText : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Colors.brushTextSecondary
                }
            }
            GhostButton {
                id: backButton
                objectName: "UploadWizardBackButton"
                Layout.alignment: Qt.AlignTop
                text: "Back"
                leftPadding: 10
                rightPadding: 10
                topPadding: 6
                bottomPadding: 6
                enabled: panel.viewModel !== null && panel.viewModel.memberTransfers.closeUploadWizardCommand.canExecute
                onClicked: {
                    if (panel.viewModel !== null)
                        panel.run(panel.viewModel.memberTransfers.closeUploadWizardCommand)
                }
                contentItem: Row {
                    spacing: 6
                    ShapeIcon {
                        width: 14
                        height: 14
                        anchors.verticalCenter: parent.verticalCenter
                        path: "M20,11V13H8L13.5,18.5L12.08,19.92L4.16,12L12.08,4.08L13.5,5.5L8,11H20Z"
                        fillColor: Colors.brushTextSecondary
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: backButton.text
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: backButton.currentForeground
                    }
                }
                HubToolTip { text: "Back to project files"; shown: backButton.hovered }
            }
        }

        // The drop zone around the staged items.
        Rectangle {
            objectName: "UploadDropZone"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.bottomMargin: 10
            radius: 8
            color: Colors.brushSurface1
            border.color: Colors.brushAccent
            border.width: 2
            UploadPickerView {
                objectName: "UploadWizardPicker"
                anchors.fill: parent
                anchors.margins: 12
                viewModel: panel.picker
            }
            DropArea {
                id: dropArea
                objectName: "UploadDropArea"
                anchors.fill: parent
                property var carriedUrls: []
                onEntered: drag => {
                    carriedUrls = panel.dragEntered(drag) ? Array.from(drag.urls) : []
                }
                onExited: carriedUrls = []
                onDropped: drop => {
                    panel.dropped(drop, carriedUrls)
                    carriedUrls = []
                }
            }
        }

        Flow {
            objectName: "UploadWizardActions"
            Layout.fillWidth: true
            spacing: 8
            OutlineButton {
                objectName: "BrowseUploadFilesButton"
                text: "Browse Files"
                enabled: panel.picker !== null && panel.picker.browseFilesCommand.canExecute
                onClicked: {
                    if (panel.picker !== null)
                        panel.run(panel.picker.browseFilesCommand)
                }
            }
            OutlineButton {
                objectName: "BrowseUploadFoldersButton"
                text: "Browse Folders"
                enabled: panel.picker !== null && panel.picker.browseFoldersCommand.canExecute
                onClicked: {
                    if (panel.picker !== null)
                        panel.run(panel.picker.browseFoldersCommand)
                }
            }
            GhostButton {
                objectName: "ClearUploadItemsButton"
                text: "Clear"
                enabled: panel.viewModel !== null && panel.viewModel.memberTransfers.hasUploadStagedItems
                         && panel.picker !== null && panel.picker.clearCommand.canExecute
                onClicked: {
                    if (panel.picker !== null && panel.viewModel !== null && panel.viewModel.memberTransfers.hasUploadStagedItems)
                        panel.run(panel.picker.clearCommand)
                }
            }
            PrimaryButton {
                id: uploadButton
                objectName: "SubmitUploadButton"
                text: "Upload"
                enabled: panel.viewModel !== null && panel.viewModel.memberTransfers.submitUploadCommand.canExecute
                onClicked: {
                    if (panel.viewModel !== null)
                        panel.run(panel.viewModel.memberTransfers.submitUploadCommand)
                }
                HubToolTip { text: "Upload the selected items"; shown: uploadButton.hovered }
            }
        }
    }
}
