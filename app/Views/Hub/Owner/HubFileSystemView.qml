import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Brevantix

// The owner's project editor over its HubProjectEditorViewModel: the toolbar, the status lines, and the tree card
// (root strip, preview banner, column header over the flat rows of the tree or the empty state, the multi-select
// hint and the drop readout) beside the permissions column. The tree works from the keyboard (the rows' moveFrom).
// Everything it shows of the project is plain text. Pointer input and drags on the tree go to the C++ base, which
// decides and calls the editor.
HubFileSystemViewBase {
    id: view
    objectName: "HubFileSystemView"

    onSelectionFocusRequested: focusSelection()
    onRenameFocusRequested: focusRename()

    // ProjectActions under the tool buttons across the toolbar (row 1, both columns) instead of beside them: below
    // a toolbar width of 520 (reflowToolbar).
    property bool actionsBelow: false

    readonly property HubTreeRowsBase rows: viewModel !== null ? viewModel.treeRows : null
    readonly property alias fileTree: fileTree
    readonly property alias treeScroll: treeScroll
    readonly property alias projectActions: projectActions
    readonly property alias toolbarGrid: toolbarGrid
    readonly property alias treeCardLayout: treeCardLayout

    // Icons on a 16 × 16 grid.
    readonly property string folderPath: "M1.5 3.5A1.5 1.5 0 0 1 3 2h3.6l1.6 1.8H13a1.5 1.5 0 0 1 1.5 1.5v7.2A1.5 1.5 0 0 1 13 14H3a1.5 1.5 0 0 1-1.5-1.5z"

    // --- The tree's keys: writes of the selection and of a folder's expansion, as a user makes them.
    function selectRow(row) {
        if (viewModel === null || rows === null || row < 0 || row >= rows.count)
            return
        viewModel.selectedNode = rows.nodeAt(row)
        fileTree.positionViewAtIndex(row, ListView.Contain)
    }
    function selectedRow() {
        return viewModel !== null && rows !== null ? rows.rowOf(viewModel.selectedNode) : -1
    }
    function moveSelection(move) {
        if (rows !== null && !renameOpen())
            selectRow(rows.moveFrom(selectedRow(), move))
    }
    // Whether the keyboard is in a row's rename box: the arrows the box leaves (Up, Down, Left at the start, Right
    // at the end) must not move the tree under it.
    function renameOpen() {
        const focused = fileTree.Window.activeFocusItem
        return focused !== null && focused !== fileTree && focused.objectName === "RenameBox"
    }

    // --- Context menus, the rename box's focus and scrolling the selection into view.
    // The context menu while it is open, else null.
    property HubEditorContextMenu openMenu: null

    // Opens a built menu at (x, y) of `control` when it has entries.
    function showMenu(built, control, x, y) {
        if (built === null || built.count === 0)
            return
        const menu = contextMenuComponent.createObject(view, { entries: built })
        openMenu = menu
        menu.popup(control, x, y)
    }
    function showNodeMenu(control, node, x, y) {
        if (viewModel !== null && node !== null)
            showMenu(HubEditorViewLogic.buildNodeMenu(viewModel, node), control, x, y)
    }
    function showRootMenu(control, x, y) {
        if (viewModel !== null)
            showMenu(HubEditorViewLogic.buildRootMenu(viewModel), control, x, y)
    }
    // A right click at (x, y) of the tree.
    function treeContextRequested(x, y) {
        if (viewModel === null)
            return
        const slot = fileTree.itemAt(x, y + fileTree.contentY)
        const node = slot !== null ? findNodeUnderPointer(slot.children[0]) : null
        if (node !== null)
            showNodeMenu(fileTree, node, x, y)
        else
            showRootMenu(fileTree, x, y)
    }
    // The Menu key or Shift+F10 in the tree: the selected row's menu at that row, else the root menu at the strip.
    function showKeyboardMenu() {
        if (viewModel === null)
            return
        const row = selectedRow()
        if (row < 0) {
            showRootMenu(rootStrip, 24, rootStrip.height)
            return
        }
        fileTree.positionViewAtIndex(row, ListView.Contain)
        const item = fileTree.itemAtIndex(row)
        if (item !== null)
            showNodeMenu(item, viewModel.selectedNode, 24, item.height)
    }
    function isContextMenuKey(event) {
        return event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))
    }
    // After the editor selected an item for the owner: once the pending layout is done, the row comes into view
    // with 48 more of scrolling, never past the end.
    // (Qt.callLater is a method that the linter of Qt 6.4 takes for a value.)
    // qmllint disable
    function focusSelection() {
        Qt.callLater(() => {
            if (viewModel === null || rows === null || viewModel.selectedNode === null)
                return
            const row = rows.rowOf(viewModel.selectedNode)
            if (row < 0)
                return
            // The card's rows first (the selection may have shown the hint under the tree), then the tree's.
            treeCardLayout.ensurePolished()
            fileTree.forceLayout()
            fileTree.positionViewAtIndex(row, ListView.Contain)
            Qt.callLater(() => {
                fileTree.contentY = Math.min(fileTree.contentY + 48,
                                             fileTree.originY + Math.max(fileTree.contentHeight - fileTree.height, 0))
            })
        })
    }
    // When a rename begins: the editing row into view first (a row out of view has no box), then its box takes
    // the focus with its whole text selected.
    function focusRename() {
        Qt.callLater(() => {
            if (viewModel === null || rows === null)
                return
            let row = -1
            const selected = viewModel.selectedNode
            if (selected !== null && selected.isEditing)
                row = rows.rowOf(selected)
            for (let i = 0; row < 0 && i < rows.count; ++i) {
                if (rows.nodeAt(i).isEditing)
                    row = i
            }
            if (row < 0)
                return
            fileTree.positionViewAtIndex(row, ListView.Contain)
            const item = fileTree.itemAtIndex(row)
            if (item === null)
                return
            const box = item.renameBox
            box.forceActiveFocus()
            box.selectAll()
        })
    }
    // qmllint enable

    // Follows every width of ToolbarGrid, after the layout pass that set it (a layout ignores changes made
    // during its own pass).
    function reflowToolbar() {
        actionsBelow = HubEditorViewLogic.actionsBelowAt(toolbarGrid.width)
    }

    Component {
        id: contextMenuComponent
        HubEditorContextMenu {}
    }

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
    // A status band: an icon and wrapping text in a tinted frame.
    component StatusBand: Rectangle {
        id: band
        property string iconPath
        property color iconFill
        property alias text: bandText.text
        property color textColor: Colors.brushTextPrimary
        Layout.fillWidth: true
        radius: 8
        border.width: 1
        implicitHeight: bandRow.implicitHeight + 16
        RowLayout {
            id: bandRow
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            anchors.topMargin: 8
            anchors.bottomMargin: 8
            spacing: 8
            ShapeIcon {
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
                Layout.alignment: Qt.AlignVCenter
                bounds: Qt.rect(0, 0, 16, 16)
                path: band.iconPath
                fillColor: band.iconFill
            }
            Text {
                id: bandText
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: band.textColor
            }
        }
    }
    // A fill with the root strip's corners (9, 9, 0, 0) as one path: a rounded rectangle under a square would show
    // through the translucent fills.
    component TopRoundedFill: Shape {
        id: fill
        property color fillColor
        readonly property real cornerRadius: 9
        anchors.fill: parent
        enabled: false
        ShapePath {
            fillColor: fill.fillColor
            strokeColor: "transparent"
            startX: 0
            startY: fill.height
            PathLine { x: 0; y: fill.cornerRadius }
            PathArc { x: fill.cornerRadius; y: 0; radiusX: fill.cornerRadius; radiusY: fill.cornerRadius }
            PathLine { x: fill.width - fill.cornerRadius; y: 0 }
            PathArc { x: fill.width; y: fill.cornerRadius; radiusX: fill.cornerRadius; radiusY: fill.cornerRadius }
            PathLine { x: fill.width; y: fill.height }
            PathLine { x: 0; y: fill.height }
        }
    }

    ColumnLayout {
        id: editorRoot
        objectName: "EditorRoot"
        anchors.fill: parent
        spacing: 0

        // Row 0: the toolbar. ProjectActions sits in row 0, column 1 (the reflow moves it under the tools).
        GridLayout {
            id: toolbarGrid
            objectName: "ToolbarGrid"
            Layout.fillWidth: true
            // qmllint disable
            onWidthChanged: Qt.callLater(view.reflowToolbar)
            // qmllint enable
            columns: 2
            rows: 2
            columnSpacing: 0
            rowSpacing: 0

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
                        onClicked: if (view.viewModel !== null) view.viewModel.addFilesCommand.execute(undefined)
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
                        onClicked: if (view.viewModel !== null) view.viewModel.addFoldersCommand.execute(undefined)
                    }
                }
                Row {
                    bottomPadding: 8
                    ToolbarButton {
                        objectName: "NewVirtualFolderButton"
                        text: "New Virtual Folder"
                        iconPath: "M1.5 3.5A1.5 1.5 0 0 1 3 2h3.6l1.6 1.8H13a1.5 1.5 0 0 1 1.5 1.5v7.2A1.5 1.5 0 0 1 13 14H3a1.5 1.5 0 0 1-1.5-1.5zM3 5.3v7.2h10V5.3z"
                        tip: "Create a virtual folder that only exists inside this project"
                        onClicked: if (view.viewModel !== null) view.viewModel.newVirtualFolderCommand.execute(undefined)
                    }
                    ToolbarDivider { anchors.verticalCenter: parent.verticalCenter }
                }
                Row {
                    bottomPadding: 8
                    Row {
                        objectName: "RenameGroup"
                        spacing: 4
                        enabled: view.viewModel !== null && view.viewModel.hasSingleSelectionActions
                        ToolbarButton {
                            objectName: "VirtualRenameButton"
                            text: "Virtual Rename"
                            iconPath: "M11.2 1.8a1.2 1.2 0 0 1 1.7 0l1.3 1.3a1.2 1.2 0 0 1 0 1.7L6 13l-3.5 1 1-3.5z"
                            tip: "Rename the selected item inside this project only. The file or folder on your computer keeps its own name."
                            onClicked: if (view.viewModel !== null) view.viewModel.beginRenameCommand.execute(view.viewModel.selectedNode)
                        }
                    }
                    ToolbarDivider { anchors.verticalCenter: parent.verticalCenter }
                }
                Row {
                    bottomPadding: 8
                    Row {
                        objectName: "DeleteGroup"
                        spacing: 4
                        enabled: view.viewModel !== null && view.viewModel.canDelete
                        ToolbarDangerButton {
                            objectName: "DeleteButton"
                            text: view.viewModel !== null ? view.viewModel.deleteButtonText : "Delete"
                            iconPath: "M6 1.5h4l.5 1H14v1.5H2V2.5h3.5zM3.2 5h9.6l-.7 9a1 1 0 0 1-1 .9H4.9a1 1 0 0 1-1-.9z"
                            tip: "Delete the selected items (files on disk are not affected)"
                            onClicked: if (view.viewModel !== null) view.viewModel.deleteSelectionCommand.execute(undefined)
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
                            onClicked: if (view.viewModel !== null) view.viewModel.collapseAllCommand.execute(undefined)
                        }
                        ToolbarButton {
                            objectName: "RefreshButton"
                            text: "Refresh"
                            iconPath: "M8 2a6 6 0 0 1 5.2 3H11v1.5h4.5V2H14v1.8A7.5 7.5 0 1 0 15.5 8H14A6 6 0 1 1 8 2z"
                            tip: "Re-read linked folders and flag items that are missing from disk"
                            onClicked: if (view.viewModel !== null) view.viewModel.refreshCommand.execute(undefined)
                        }
                    }
                    ToolbarDivider { anchors.verticalCenter: parent.verticalCenter }
                }
            }

            Row {
                id: projectActions
                objectName: "ProjectActions"
                Layout.row: view.actionsBelow ? 1 : 0
                Layout.column: view.actionsBelow ? 0 : 1
                Layout.columnSpan: view.actionsBelow ? 2 : 1
                Layout.alignment: Qt.AlignRight | Qt.AlignTop
                Layout.bottomMargin: 8
                spacing: 4

                ToolbarDivider { anchors.verticalCenter: parent.verticalCenter }
                ToolbarButton {
                    objectName: "HowItWorksButton"
                    text: "How it works"
                    iconPath: "M8 1a7 7 0 1 0 0 14A7 7 0 0 0 8 1zm0 1.5a5.5 5.5 0 1 1 0 11 5.5 5.5 0 0 1 0-11zM8 4a2.5 2.5 0 0 0-2.5 2.5H7a1 1 0 1 1 1.6.8c-.9.6-1.4 1.2-1.4 2.2v.5h1.5V9.6c0-.4.2-.7.8-1.1A2.5 2.5 0 0 0 8 4zm-.8 6.8v1.5h1.6v-1.5z"
                    tip: "Open the Hub guide in your browser"
                    onClicked: if (view.viewModel !== null) view.viewModel.showHowItWorksCommand.execute(undefined)
                }
                GhostButton {
                    id: discardButton
                    objectName: "DiscardButton"
                    text: "Discard"
                    enabled: view.viewModel !== null && view.viewModel.hasUnsavedChanges
                    onClicked: if (view.viewModel !== null) view.viewModel.discardCommand.execute(undefined)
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
                    visible: view.viewModel !== null && view.viewModel.hasUnsavedChanges
                    HoverHandler { id: dotHover }
                    HubToolTip { text: "Unsaved changes. Press Save to store them."; shown: dotHover.hovered }
                }
                PrimaryButton {
                    id: saveButton
                    objectName: "SaveButton"
                    text: "Save"
                    width: Math.max(90, implicitWidth)
                    enabled: view.viewModel !== null && view.viewModel.canSave
                    onClicked: if (view.viewModel !== null) view.viewModel.saveCommand.execute(undefined)
                    HubToolTip { text: "Save this project's structure (Ctrl+S)."; shown: saveButton.hovered }
                }
            }
        }

        // Row 1: the status lines, each hidden while it has nothing to say.
        ColumnLayout {
            objectName: "StatusLines"
            Layout.fillWidth: true
            // Never more than its lines (a nested layout fills by default, and with every line hidden it would share
            // the body's height); the explicit bound also tells the editor's layout when the last line hides.
            Layout.fillHeight: false
            Layout.maximumHeight: implicitHeight
            Layout.bottomMargin: 10
            spacing: 8

            RowLayout {
                objectName: "BusyLine"
                spacing: 8
                visible: view.viewModel !== null && IsStringNotEmptyConverter.convert(view.viewModel.processingMessage)
                IndeterminateBar {
                    Layout.preferredWidth: 80
                    Layout.preferredHeight: 4
                    implicitHeight: 4
                    Layout.alignment: Qt.AlignVCenter
                }
                Text {
                    objectName: "BusyText"
                    Layout.alignment: Qt.AlignVCenter
                    text: view.viewModel !== null ? view.viewModel.processingMessage : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: Colors.brushTextSecondary
                }
            }
            StatusBand {
                objectName: "VirtualRenameHint"
                color: "#144C9EFF"
                border.color: "#334C9EFF"
                iconPath: "M8 1a7 7 0 1 0 0 14A7 7 0 0 0 8 1zm-.8 3h1.6v1.6H7.2zm0 3h1.6v5H7.2z"
                iconFill: Colors.brushAccent
                textColor: Colors.brushTextSecondary
                text: "This is a virtual rename: only the name inside this project changes. The file on your computer keeps its own name."
                visible: view.viewModel !== null && view.viewModel.isRenaming
            }
            StatusBand {
                objectName: "NoUploadFolderWarning"
                color: "#22F59E0B"
                border.color: "#66F59E0B"
                iconPath: "M8 1.2 15.2 14H.8zm-.8 4.3v4.6h1.6V5.5zm0 5.8v1.6h1.6v-1.6z"
                iconFill: Colors.brushWarning
                text: view.viewModel !== null ? view.viewModel.uploadStatusText : ""
                visible: view.viewModel !== null && view.viewModel.showNoUploadFolderWarning
            }
            StatusBand {
                objectName: "NoMembersWarning"
                color: "#22F59E0B"
                border.color: "#66F59E0B"
                iconPath: "M8 1.2 15.2 14H.8zm-.8 4.3v4.6h1.6V5.5zm0 5.8v1.6h1.6v-1.6z"
                iconFill: Colors.brushWarning
                text: view.viewModel !== null ? view.viewModel.noMembersStatusText : ""
                visible: view.viewModel !== null && view.viewModel.showNoMembersWarning
            }
            RowLayout {
                objectName: "ImportValidationBanner"
                Layout.alignment: Qt.AlignLeft
                Layout.maximumWidth: editorRoot.width
                spacing: 8
                visible: view.viewModel !== null && IsStringNotEmptyConverter.convert(view.viewModel.validationMessage)
                Text {
                    objectName: "ImportValidationMessage"
                    Layout.fillWidth: true
                    Layout.maximumWidth: editorRoot.width - 44
                    text: view.viewModel !== null ? view.viewModel.validationMessage : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Colors.brushDanger
                }
                IconButton {
                    id: dismissButton
                    objectName: "DismissImportValidationButton"
                    Layout.alignment: Qt.AlignTop
                    text: "\u2715"
                    Accessible.name: "Dismiss error"
                    onClicked: if (view.viewModel !== null) view.viewModel.dismissValidationCommand.execute(undefined)
                    HubToolTip { text: "Dismiss error"; shown: dismissButton.hovered }
                }
            }
            Text {
                objectName: "SelectionHint"
                Layout.fillWidth: true
                text: view.viewModel !== null ? view.viewModel.selectionHint : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Colors.brushTextSecondary
                visible: view.viewModel !== null && IsStringNotEmptyConverter.convert(view.viewModel.selectionHint)
            }
        }

        // Row 2: the tree card, a 12 gap and the permissions column.
        RowLayout {
            objectName: "EditorBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            HairlineBorder {
                id: treeCard
                objectName: "TreeCard"
                Layout.fillWidth: true
                Layout.fillHeight: true
                radius: 10
                color: Colors.brushSurface2
                clip: true

                // --- Drags over the tree card: every event is accepted with the view's action (none: refused).
                DropArea {
                    id: treeDropArea
                    objectName: "TreeDropArea"
                    anchors.fill: parent
                    onEntered: drag => drag.accept(view.treeDragMoved(treeDropArea, drag))
                    onPositionChanged: drag => drag.accept(view.treeDragMoved(treeDropArea, drag))
                    onExited: view.treeDragLeft()
                    onDropped: drop => drop.accept(view.treeDropped(treeDropArea, drop))
                }

                // Rows: the root strip, the preview banner, the tree (or the empty state, under the readout) and
                // the multi-select hint; the drop code reads the first three heights.
                ColumnLayout {
                    id: treeCardLayout
                    objectName: "TreeCardLayout"
                    anchors.fill: parent
                    anchors.margins: 1
                    spacing: 0
                    readonly property real rootRowHeight: rootStrip.height
                    readonly property real previewRowHeight: previewBanner.visible ? previewBanner.height : 0
                    readonly property real treeRowHeight: treeRow.height

                    Item {
                        id: rootStrip
                        objectName: "RootStrip"
                        Layout.fillWidth: true
                        implicitHeight: rootContent.implicitHeight + 16

                        HoverHandler { id: rootHover; cursorShape: Qt.PointingHandCursor }
                        // The root menu on a right click.
                        TapHandler {
                            objectName: "RootStripMenuHandler"
                            acceptedButtons: Qt.RightButton
                            onTapped: (point) => view.showRootMenu(rootStrip, point.position.x, point.position.y)
                        }
                        // --- Pointer input: a left press toggles the root selection and stays unhandled.
                        HoverHandler {
                            objectName: "RootStripHover"
                            onHoveredChanged: view.rootStripHovered(hovered)
                        }
                        TapHandler {
                            objectName: "RootStripTap"
                            acceptedButtons: Qt.LeftButton
                            onPressedChanged: {
                                if (pressed)
                                    view.rootStripPressed(Qt.LeftButton)
                            }
                        }
                        HubToolTip {
                            text: "Project root. Click to select all items if you want to delete everything."
                            shown: rootHover.hovered
                        }
                        TopRoundedFill { objectName: "RootStripFill"; fillColor: Colors.brushSurface1 }
                        TopRoundedFill {
                            objectName: "RootHoverOverlay"
                            fillColor: Colors.brushHubTreeHover
                            visible: view.viewModel !== null && view.viewModel.isRootHovered
                        }
                        TopRoundedFill {
                            objectName: "RootSelectionOverlay"
                            fillColor: Colors.brushHubTreeSelected
                            visible: view.viewModel !== null && view.viewModel.isRootSelected
                        }
                        TopRoundedFill {
                            objectName: "RootDropOverlay"
                            fillColor: "#1F4C9EFF"
                            visible: view.viewModel !== null && view.viewModel.isRootDropTarget
                            Rectangle {
                                objectName: "RootDropUnderline"
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                height: 2
                                color: Colors.brushAccent
                            }
                        }
                        Rectangle {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            height: 1
                            // The hairline's lower stop.
                            color: "#14FFFFFF"
                        }
                        RowLayout {
                            id: rootContent
                            anchors.fill: parent
                            anchors.leftMargin: 12
                            anchors.rightMargin: 12
                            anchors.topMargin: 8
                            anchors.bottomMargin: 8
                            spacing: 8
                            ShapeIcon {
                                Layout.preferredWidth: 16
                                Layout.preferredHeight: 16
                                Layout.alignment: Qt.AlignVCenter
                                bounds: Qt.rect(0, 0, 16, 16)
                                path: view.folderPath
                                fillColor: Colors.brushAccent
                            }
                            Text {
                                objectName: "ProjectNameText"
                                Layout.alignment: Qt.AlignVCenter
                                Layout.maximumWidth: rootContent.width - 100
                                text: view.viewModel !== null ? view.viewModel.projectName : ""
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                                font.family: StudioTheme.codeFontFamily
                                color: Colors.brushTextPrimary
                            }
                            Text {
                                objectName: "RootLabel"
                                Layout.alignment: Qt.AlignVCenter
                                text: "(root)"
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                color: Colors.brushTextSecondary
                                visible: view.viewModel !== null && view.viewModel.isRootDropTarget
                            }
                            Item { Layout.fillWidth: true }
                        }
                    }

                    Rectangle {
                        id: previewBanner
                        objectName: "PreviewBanner"
                        Layout.fillWidth: true
                        implicitHeight: previewRow.implicitHeight + 13
                        color: "#1F4C9EFF"
                        visible: view.viewModel !== null && view.viewModel.isPreviewActive
                        Rectangle {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            height: 1
                            color: Colors.brushAccent
                        }
                        RowLayout {
                            id: previewRow
                            anchors.fill: parent
                            anchors.leftMargin: 12
                            anchors.rightMargin: 12
                            anchors.topMargin: 6
                            anchors.bottomMargin: 7
                            spacing: 8
                            ShapeIcon {
                                Layout.preferredWidth: 14
                                Layout.preferredHeight: 14
                                Layout.alignment: Qt.AlignVCenter
                                bounds: Qt.rect(0, 0, 16, 16)
                                path: "M8 3C4.4 3 1.6 5.4.5 8c1.1 2.6 3.9 5 7.5 5s6.4-2.4 7.5-5C14.4 5.4 11.6 3 8 3zm0 2.2a2.8 2.8 0 1 1 0 5.6 2.8 2.8 0 0 1 0-5.6z"
                                fillColor: Colors.brushAccent
                            }
                            Text {
                                objectName: "PreviewBannerText"
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignVCenter
                                text: view.viewModel !== null ? view.viewModel.previewBannerText : ""
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                                color: Colors.brushTextPrimary
                            }
                            GhostButton {
                                objectName: "ExitPreviewButton"
                                text: "Exit preview"
                                onClicked: if (view.viewModel !== null) view.viewModel.exitPreviewCommand.execute(undefined)
                            }
                        }
                    }

                    Item {
                        id: treeRow
                        objectName: "TreeCardBody"
                        Layout.fillWidth: true
                        Layout.fillHeight: true

                        // The tree area: the column header as wide as the rows' viewport, over the rows.
                        Item {
                            id: treeArea
                            objectName: "TreeArea"
                            anchors.fill: parent
                            clip: true
                            visible: view.viewModel !== null && view.viewModel.hasNodes

                            HubBrowserHeader {
                                id: browserHeader
                                objectName: "TreeHeader"
                                viewModel: view.viewModel !== null ? view.viewModel.columns : null
                                width: treeScroll.viewportWidth
                            }

                            // The scroll viewer: the wheel, the keys and the bar scroll it, a drag never does; no
                            // horizontal scrolling.
                            Item {
                                id: treeScroll
                                objectName: "TreeScroll"
                                anchors.top: browserHeader.bottom
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                readonly property bool needsBar: fileTree.contentHeight > fileTree.height
                                readonly property real viewportWidth: fileTree.width
                                readonly property alias verticalBar: verticalBar

                                // The context menu of a right click in the tree: the row's, or the root's over empty
                                // space and loading placeholders.
                                TapHandler {
                                    objectName: "TreeMenuHandler"
                                    acceptedButtons: Qt.RightButton
                                    onTapped: (point) => view.treeContextRequested(point.position.x, point.position.y)
                                }

                                // --- Pointer input on the empty space beneath the rows, and hover over the tree.
                                HubTreePointerArea {
                                    objectName: "EmptySpacePointerArea"
                                    anchors.fill: fileTree
                                    view: view
                                }
                                HoverHandler {
                                    objectName: "TreeHover"
                                    onPointChanged: {
                                        const slot = fileTree.itemAt(point.position.x, point.position.y + fileTree.contentY)
                                        view.treeHoverMoved(slot !== null ? slot.children[0] : null)
                                    }
                                    onHoveredChanged: {
                                        if (!hovered)
                                            view.treeHoverExited()
                                    }
                                }

                                ListView {
                                    id: fileTree
                                    objectName: "FileTree"
                                    anchors.top: parent.top
                                    anchors.bottom: parent.bottom
                                    anchors.left: parent.left
                                    width: parent.width - (treeScroll.needsBar ? verticalBar.width : 0)
                                    clip: true
                                    interactive: false
                                    boundsBehavior: Flickable.StopAtBounds
                                    flickableDirection: Flickable.VerticalFlick
                                    activeFocusOnTab: true
                                    reuseItems: true
                                    // Rows beyond the viewport stay made, so that a drop inside it always meets
                                    // measured rows.
                                    cacheBuffer: 200
                                    model: view.rows
                                    ScrollBar.vertical: verticalBar

                                    Keys.onPressed: (event) => {
                                        if (view.isContextMenuKey(event)) {
                                            view.showKeyboardMenu()
                                            event.accepted = true
                                        }
                                    }
                                    Keys.onUpPressed: view.moveSelection(HubTreeRowsBase.MoveUp)
                                    Keys.onDownPressed: view.moveSelection(HubTreeRowsBase.MoveDown)
                                    Keys.onRightPressed: view.moveSelection(HubTreeRowsBase.MoveRight)
                                    Keys.onLeftPressed: view.moveSelection(HubTreeRowsBase.MoveLeft)

                                    ListWheelHandler {
                                        objectName: "TreeWheel"
                                        list: fileTree
                                    }

                                    delegate: Item {
                                        id: slot
                                        required property HubNodeViewModel node
                                        required property int depth
                                        width: ListView.view.width
                                        height: treeRowItem.implicitHeight
                                        // The rename focus finds the box here.
                                        readonly property Item renameBox: treeRowItem.renameBox
                                        HubFileTreeRow {
                                            id: treeRowItem
                                            width: parent.width
                                            height: parent.height
                                            node: slot.node
                                            depth: slot.depth
                                            // qmllint disable unqualified
                                            editor: view.viewModel
                                            pointerView: view
                                            onRowMenuClicked: (x, y) => view.showNodeMenu(treeRowItem.menuButton,
                                                                                          slot.node, x, y)
                                            // qmllint enable unqualified
                                        }
                                    }
                                }
                                ScrollBar {
                                    id: verticalBar
                                    objectName: "TreeScrollBar"
                                    anchors.top: parent.top
                                    anchors.bottom: parent.bottom
                                    anchors.right: parent.right
                                    orientation: Qt.Vertical
                                    policy: treeScroll.needsBar ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                                    visible: treeScroll.needsBar
                                }
                            }
                        }

                        ColumnLayout {
                            objectName: "EmptyState"
                            anchors.centerIn: parent
                            width: Math.min(360, parent.width - 24)
                            spacing: 10
                            visible: view.viewModel === null || !view.viewModel.hasNodes
                            ShapeIcon {
                                Layout.preferredWidth: 48
                                Layout.preferredHeight: 48
                                Layout.alignment: Qt.AlignHCenter
                                bounds: Qt.rect(0, 0, 16, 16)
                                path: "M1.5 3.5A1.5 1.5 0 0 1 3 2h3.6l1.6 1.8H13a1.5 1.5 0 0 1 1.5 1.5v7.2A1.5 1.5 0 0 1 13 14H3a1.5 1.5 0 0 1-1.5-1.5zM4.5 7v1h7V7zm0 2.5v1h5v-1z"
                                fillColor: "#33FFFFFF"
                            }
                            Text {
                                Layout.alignment: Qt.AlignHCenter
                                text: "This project is empty"
                                textFormat: Text.PlainText
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                                color: Colors.brushTextPrimary
                            }
                            Text {
                                Layout.fillWidth: true
                                Layout.maximumWidth: 360
                                text: "Drag and drop files here, or use Link Files and Link Folders above."
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                horizontalAlignment: Text.AlignHCenter
                                font.pixelSize: 12
                                color: Colors.brushTextSecondary
                            }
                        }

                        // Drawn over the tree; it takes no input.
                        Rectangle {
                            objectName: "DropTargetReadout"
                            anchors.horizontalCenter: parent.horizontalCenter
                            anchors.bottom: parent.bottom
                            anchors.bottomMargin: 12
                            width: Math.min(readoutRow.implicitWidth + 24, parent.width - 24)
                            height: readoutRow.implicitHeight + 16
                            radius: 8
                            color: "#EE27272D"
                            border.color: Colors.brushAccent
                            border.width: 1
                            enabled: false
                            visible: view.viewModel !== null && view.viewModel.hasDragFeedback
                            RowLayout {
                                id: readoutRow
                                anchors.fill: parent
                                anchors.leftMargin: 12
                                anchors.rightMargin: 12
                                anchors.topMargin: 8
                                anchors.bottomMargin: 8
                                spacing: 8
                                ShapeIcon {
                                    objectName: "DropTargetIcon"
                                    Layout.preferredWidth: 16
                                    Layout.preferredHeight: 16
                                    Layout.alignment: Qt.AlignVCenter
                                    bounds: Qt.rect(0, 0, 16, 16)
                                    path: "M6 2a3 3 0 1 1 0 6 3 3 0 0 1 0-6zM1 14c0-2.8 2.2-4.5 5-4.5s5 1.7 5 4.5zm11.2-9h1.5v2h2v1.5h-2v2h-1.5v-2h-2V7h2z"
                                    fillColor: Colors.brushAccent
                                    visible: view.viewModel !== null && view.viewModel.hasDropTarget
                                }
                                Text {
                                    objectName: "DropTargetText"
                                    Layout.fillWidth: true
                                    Layout.alignment: Qt.AlignVCenter
                                    text: view.viewModel !== null ? view.viewModel.dropTargetText : ""
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    font.pixelSize: 12
                                    font.weight: Font.DemiBold
                                    color: Colors.brushTextPrimary
                                }
                            }
                        }
                    }

                    Text {
                        objectName: "MultiSelectHint"
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        Layout.rightMargin: 12
                        Layout.topMargin: 8
                        Layout.bottomMargin: 8
                        text: view.viewModel !== null ? view.viewModel.multiSelectHint : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                        visible: view.viewModel !== null && view.viewModel.showMultiSelectHint
                    }
                }
            }

            Item { Layout.preferredWidth: 12 }

            // The permissions column: the 36-pixel tab while the panel is closed, the panel's width while open.
            HubPermissionsColumn {
                id: permissionsColumn
                Layout.fillHeight: true
                Layout.preferredWidth: implicitWidth
                viewModel: view.viewModel
            }
        }
    }
}
