import QtQuick
import QtQuick.Layouts
import Brevantix

// The editor's toolbar: the tools (a flow that wraps to the width left beside the actions) in row 0, column 0, and
// ProjectActions in row 0, column 1, or under the tools across both columns while `actionsBelow`.
GridLayout {
    id: toolbarGrid
    objectName: "ToolbarGrid"

    property HubProjectEditorViewModel viewModel: null
    property bool actionsBelow: false
    readonly property alias projectActions: projectActions

    columns: 2
    rows: 2
    columnSpacing: 0
    rowSpacing: 0

    // --- Small components of the toolbar.
    component ToolbarLabel: Row {
        property string iconPath
        property color iconFill: Colors.brushTextSecondary
        property string caption
        property color textColor: Colors.brushTextSecondary
        spacing: 6
        ShapeIcon {
            width: 15
            height: 15
            anchors.verticalCenter: parent.verticalCenter
            bounds: Qt.rect(0, 0, 16, 16)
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
    component ToolbarButton: GhostButton {
        id: toolbarButton
        property string iconPath
        property string tip
        leftPadding: 10
        rightPadding: 10
        topPadding: 6
        bottomPadding: 6
        font.pixelSize: 12
        contentItem: ToolbarLabel {
            iconPath: toolbarButton.iconPath
            caption: toolbarButton.text
            textColor: toolbarButton.currentForeground
        }
        HubToolTip { text: toolbarButton.tip; shown: toolbarButton.hovered }
    }
    component ToolbarDangerButton: DangerButton {
        id: dangerButton
        property string iconPath
        property string tip
        leftPadding: 10
        rightPadding: 10
        topPadding: 6
        bottomPadding: 6
        font.pixelSize: 12
        contentItem: ToolbarLabel {
            iconPath: dangerButton.iconPath
            iconFill: Colors.brushDanger
            caption: dangerButton.text
            textColor: dangerButton.currentForeground
        }
        HubToolTip { text: dangerButton.tip; shown: dangerButton.hovered }
    }
    component ToolbarDivider: Item {
        implicitWidth: 21
        implicitHeight: 18
        Rectangle {
            x: 10
            width: 1
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            color: "#4DFFFFFF"
        }
    }

    Flow {
        objectName: "ToolbarTools"
        Layout.row: 0
        Layout.column: 0
        Layout.fillWidth: true
        // The width left beside the actions, not the width of one line of tools: the flow wraps to it.
        Layout.preferredWidth: 1
        Layout.alignment: Qt.AlignTop
        spacing: 0

        Item {
            implicitWidth: linkFiles.implicitWidth + 4
            implicitHeight: linkFiles.implicitHeight + 8
            width: implicitWidth
            height: implicitHeight
            ToolbarButton {
                id: linkFiles
                objectName: "LinkFilesButton"
                text: "Link Files"
                iconPath: "M4 1.5h5.2L13 5.3v8.2a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1v-11a1 1 0 0 1 1-1zM9 1.8V5.5h3.7z"
                tip: "Link files from this computer into the project"
                onClicked: if (toolbarGrid.viewModel !== null) toolbarGrid.viewModel.addFilesCommand.execute(undefined)
            }
        }
        Item {
            implicitWidth: linkFolders.implicitWidth + 4
            implicitHeight: linkFolders.implicitHeight + 8
            width: implicitWidth
            height: implicitHeight
            ToolbarButton {
                id: linkFolders
                objectName: "LinkFoldersButton"
                text: "Link Folders"
                iconPath: "M1.5 3.5A1.5 1.5 0 0 1 3 2h3.6l1.6 1.8H13a1.5 1.5 0 0 1 1.5 1.5v7.2A1.5 1.5 0 0 1 13 14H3a1.5 1.5 0 0 1-1.5-1.5zM7.3 6.5v1.8H5.5v1.4h1.8v1.8h1.4V9.7h1.8V8.3H8.7V6.5z"
                tip: "Link real folders from this computer and keep their contents live"
                onClicked: if (toolbarGrid.viewModel !== null) toolbarGrid.viewModel.addFoldersCommand.execute(undefined)
            }
        }
        Row {
            bottomPadding: 8
            ToolbarButton {
                objectName: "NewVirtualFolderButton"
                text: "New Virtual Folder"
                iconPath: "M1.5 3.5A1.5 1.5 0 0 1 3 2h3.6l1.6 1.8H13a1.5 1.5 0 0 1 1.5 1.5v7.2A1.5 1.5 0 0 1 13 14H3a1.5 1.5 0 0 1-1.5-1.5zM3 5.3v7.2h10V5.3z"
                tip: "Create a virtual folder that only exists inside this project"
                onClicked: if (toolbarGrid.viewModel !== null) toolbarGrid.viewModel.newVirtualFolderCommand.execute(undefined)
            }
            ToolbarDivider { anchors.verticalCenter: parent.verticalCenter }
        }
        Row {
            bottomPadding: 8
            Row {
                objectName: "RenameGroup"
                spacing: 4
                enabled: toolbarGrid.viewModel !== null && toolbarGrid.viewModel.hasSingleSelectionActions
                ToolbarButton {
                    objectName: "VirtualRenameButton"
                    text: "Virtual Rename"
                    iconPath: "M11.2 1.8a1.2 1.2 0 0 1 1.7 0l1.3 1.3a1.2 1.2 0 0 1 0 1.7L6 13l-3.5 1 1-3.5z"
                    tip: "Rename the selected item inside this project only. The file or folder on your computer keeps its own name."
                    onClicked: if (toolbarGrid.viewModel !== null) toolbarGrid.viewModel.beginRenameCommand.execute(toolbarGrid.viewModel.selectedNode)
                }
            }
            ToolbarDivider { anchors.verticalCenter: parent.verticalCenter }
        }
        Row {
            bottomPadding: 8
            Row {
                objectName: "DeleteGroup"
                spacing: 4
                enabled: toolbarGrid.viewModel !== null && toolbarGrid.viewModel.canDelete
                ToolbarDangerButton {
                    objectName: "DeleteButton"
                    text: toolbarGrid.viewModel !== null ? toolbarGrid.viewModel.deleteButtonText : "Delete"
                    iconPath: "M6 1.5h4l.5 1H14v1.5H2V2.5h3.5zM3.2 5h9.6l-.7 9a1 1 0 0 1-1 .9H4.9a1 1 0 0 1-1-.9z"
                    tip: "Delete the selected items (files on disk are not affected)"
                    onClicked: if (toolbarGrid.viewModel !== null) toolbarGrid.viewModel.deleteSelectionCommand.execute(undefined)
                }
            }
            ToolbarDivider { anchors.verticalCenter: parent.verticalCenter }
        }
        Row {
            bottomPadding: 8
            Row {
                spacing: 4
                ToolbarButton {
                    objectName: "CollapseButton"
                    text: "Collapse"
                    iconPath: "M4 2.5l4 4 4-4 1 1-5 5-5-5zM4 13.5l4-4 4 4 1-1-5-5-5 5z"
                    tip: "Collapse every folder in the tree"
                    onClicked: if (toolbarGrid.viewModel !== null) toolbarGrid.viewModel.collapseAllCommand.execute(undefined)
                }
                ToolbarButton {
                    objectName: "RefreshButton"
                    text: "Refresh"
                    iconPath: "M8 2a6 6 0 0 1 5.2 3H11v1.5h4.5V2H14v1.8A7.5 7.5 0 1 0 15.5 8H14A6 6 0 1 1 8 2z"
                    tip: "Re-read linked folders and flag items that are missing from disk"
                    onClicked: if (toolbarGrid.viewModel !== null) toolbarGrid.viewModel.refreshCommand.execute(undefined)
                }
            }
            ToolbarDivider { anchors.verticalCenter: parent.verticalCenter }
        }
    }

    Row {
        id: projectActions
        objectName: "ProjectActions"
        Layout.row: toolbarGrid.actionsBelow ? 1 : 0
        Layout.column: toolbarGrid.actionsBelow ? 0 : 1
        Layout.columnSpan: toolbarGrid.actionsBelow ? 2 : 1
        Layout.alignment: Qt.AlignRight | Qt.AlignTop
        Layout.bottomMargin: 8
        spacing: 4

        ToolbarDivider { anchors.verticalCenter: parent.verticalCenter }
        ToolbarButton {
            objectName: "HowItWorksButton"
            text: "How it works"
            iconPath: "M8 1a7 7 0 1 0 0 14A7 7 0 0 0 8 1zm0 1.5a5.5 5.5 0 1 1 0 11 5.5 5.5 0 0 1 0-11zM8 4a2.5 2.5 0 0 0-2.5 2.5H7a1 1 0 1 1 1.6.8c-.9.6-1.4 1.2-1.4 2.2v.5h1.5V9.6c0-.4.2-.7.8-1.1A2.5 2.5 0 0 0 8 4zm-.8 6.8v1.5h1.6v-1.5z"
            tip: "Open the Hub guide in your browser"
            onClicked: if (toolbarGrid.viewModel !== null) toolbarGrid.viewModel.showHowItWorksCommand.execute(undefined)
        }
        GhostButton {
            id: discardButton
            objectName: "DiscardButton"
            text: "Discard"
            enabled: toolbarGrid.viewModel !== null && toolbarGrid.viewModel.hasUnsavedChanges
            onClicked: if (toolbarGrid.viewModel !== null) toolbarGrid.viewModel.discardCommand.execute(undefined)
            HubToolTip {
                text: "Throw away unsaved changes and reload the last saved version"
                shown: discardButton.hovered
            }
        }
        Rectangle {
            objectName: "UnsavedDot"
            width: 10
            height: 10
            radius: 5
            // 4 before and 2 after, inside the row's spacing.
            anchors.verticalCenter: parent.verticalCenter
            color: "#FFF2C94C"
            visible: toolbarGrid.viewModel !== null && toolbarGrid.viewModel.hasUnsavedChanges
            HoverHandler { id: dotHover }
            HubToolTip { text: "Unsaved changes. Press Save to store them."; shown: dotHover.hovered }
        }
        PrimaryButton {
            id: saveButton
            objectName: "SaveButton"
            text: "Save"
            width: Math.max(90, implicitWidth)
            enabled: toolbarGrid.viewModel !== null && toolbarGrid.viewModel.canSave
            onClicked: if (toolbarGrid.viewModel !== null) toolbarGrid.viewModel.saveCommand.execute(undefined)
            HubToolTip { text: "Save this project's structure (Ctrl+S)."; shown: saveButton.hovered }
        }
    }
}
