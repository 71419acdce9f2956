import QtQuick
import QtQuick.Layouts
import Brevantix

// The member browser's toolbar (Collapse, Refresh, Download, Upload) over the upload-destination warning.
ColumnLayout {
    id: toolbar
    objectName: "RemoteToolbar"

    property HubViewModel viewModel: null
    property HubRemoteTreeViewModel tree: null
    // A command to run with its parameter, when it can run with it.
    signal commandRequested(QtObject command, var parameter)

    // A toolbar button: a 15 × 15 icon and a 12-pixel label, padding 10,6.
    component ToolbarContent: Row {
        property string iconPath
        property color iconFill
        property string caption
        property color textColor
        spacing: 6
        ShapeIcon {
            width: 15
            height: 15
            anchors.verticalCenter: parent.verticalCenter
            path: parent.iconPath
            fillColor: parent.iconFill
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: parent.caption
            textFormat: Text.PlainText
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: parent.textColor
        }
    }

    Layout.fillWidth: true
    Layout.bottomMargin: 10
    visible: toolbar.viewModel !== null && toolbar.viewModel.memberTransfers.showRemoteTreeCard
    spacing: 4

    Flow {
        Layout.fillWidth: true
        spacing: 4
        GhostButton {
            id: collapseButton
            objectName: "CollapseRemoteTreeButton"
            text: "Collapse"
            leftPadding: 10
            rightPadding: 10
            topPadding: 6
            bottomPadding: 6
            enabled: toolbar.tree !== null && toolbar.tree.collapseAllCommand.canExecute
            onClicked: {
                if (toolbar.tree !== null)
                    toolbar.commandRequested(toolbar.tree.collapseAllCommand, undefined)
            }
            contentItem: ToolbarContent {
                iconPath: "M16.59,5.41L15.17,4L12,7.17L8.83,4L7.41,5.41L12,10L16.59,5.41M7.41,18.59L8.83,20L12,16.83L15.17,20L16.59,18.59L12,14L7.41,18.59Z"
                iconFill: Colors.brushTextSecondary
                caption: collapseButton.text
                textColor: collapseButton.currentForeground
            }
            HubToolTip { text: "Collapse every folder"; shown: collapseButton.hovered }
        }
        GhostButton {
            id: refreshButton
            objectName: "RefreshRemoteTreeButton"
            text: "Refresh"
            leftPadding: 10
            rightPadding: 10
            topPadding: 6
            bottomPadding: 6
            enabled: toolbar.tree !== null && toolbar.tree.refreshCommand.canExecute
            onClicked: {
                if (toolbar.tree !== null)
                    toolbar.commandRequested(toolbar.tree.refreshCommand, undefined)
            }
            contentItem: ToolbarContent {
                iconPath: "M17.65,6.35C16.2,4.9 14.21,4 12,4A8,8 0 0,0 4,12A8,8 0 0,0 12,20C15.73,20 18.84,17.45 19.73,14H17.65C16.83,16.33 14.61,18 12,18A6,6 0 0,1 6,12A6,6 0 0,1 12,6C13.66,6 15.14,6.69 16.22,7.78L13,11H20V4L17.65,6.35Z"
                iconFill: Colors.brushTextSecondary
                caption: refreshButton.text
                textColor: refreshButton.currentForeground
            }
            HubToolTip { text: "Reload the project's files"; shown: refreshButton.hovered }
        }
        PrimaryButton {
            id: downloadButton
            objectName: "DownloadSelectionButton"
            text: "Download"
            leftPadding: 10
            rightPadding: 10
            topPadding: 6
            bottomPadding: 6
            enabled: toolbar.viewModel !== null && toolbar.viewModel.memberTransfers.canDownloadSelection
                     && toolbar.viewModel.memberTransfers.downloadSelectionCommand.canExecute
            onClicked: {
                if (toolbar.viewModel !== null && toolbar.viewModel.memberTransfers.canDownloadSelection)
                    toolbar.commandRequested(toolbar.viewModel.memberTransfers.downloadSelectionCommand, undefined)
            }
            contentItem: ToolbarContent {
                iconPath: "M5,20H19V18H5M19,9H15V3H9V9H5L12,16L19,9Z"
                iconFill: Colors.brushTextPrimary
                caption: downloadButton.text
                textColor: downloadButton.currentForeground
            }
            HubToolTip { text: "Download the selected files and folders"; shown: downloadButton.hovered }
        }
        OutlineButton {
            id: uploadButton
            objectName: "UploadButton"
            text: "Upload"
            leftPadding: 10
            rightPadding: 10
            topPadding: 6
            bottomPadding: 6
            enabled: toolbar.viewModel !== null && toolbar.viewModel.memberTransfers.canUploadToSelection
                     && toolbar.viewModel.memberTransfers.openUploadWizardCommand.canExecute
            onClicked: {
                if (toolbar.viewModel !== null && toolbar.viewModel.memberTransfers.canUploadToSelection)
                    toolbar.commandRequested(toolbar.viewModel.memberTransfers.openUploadWizardCommand, undefined)
            }
            contentItem: ToolbarContent {
                iconPath: "M9,16V10H5L12,3L19,10H15V16H9M5,20V18H19V20H5Z"
                iconFill: Colors.brushAccent
                caption: uploadButton.text
                textColor: uploadButton.currentForeground
            }
            HubToolTip {
                text: "Choose files or folders to upload into this project"
                shown: uploadButton.hovered
            }
        }
    }

    RowLayout {
        objectName: "UploadDestinationWarning"
        Layout.fillWidth: true
        Layout.bottomMargin: 4
        visible: toolbar.viewModel !== null && toolbar.viewModel.memberTransfers.showUploadDestinationWarning
        spacing: 6
        ShapeIcon {
            Layout.preferredWidth: 14
            Layout.preferredHeight: 14
            Layout.alignment: Qt.AlignVCenter
            path: "M13,14H11V9H13M13,18H11V16H13M1,21H23L12,2L1,21Z"
            fillColor: "#FFF59E0B"
        }
        Text {
            objectName: "UploadDestinationWarningText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: toolbar.viewModel !== null ? toolbar.viewModel.memberTransfers.uploadDestinationWarningText : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: Colors.brushTextSecondary
        }
    }
}
