import QtQuick
import QtQuick.Layouts
import Brevantix

// The owner's project editor over its HubProjectEditorViewModel: the toolbar (HubEditorToolbar), the status lines
// (HubEditorStatusLines), and the tree card (HubEditorRootStrip, HubEditorPreviewBanner, HubEditorTreeBody with the
// column header over the flat rows of the tree or the empty state and the drop readout, then the multi-select hint)
// beside the permissions column. The tree works from the keyboard (the rows' moveFrom). Everything it shows of the
// project is plain text. Pointer input and drags on the tree go to the C++ base, which decides and calls the
// editor; the parts ask this page for the context menus and the moves of the selection.
HubFileSystemViewBase {
    id: view
    objectName: "HubFileSystemView"

    onSelectionFocusRequested: focusSelection()
    onRenameFocusRequested: focusRename()

    // ProjectActions under the tool buttons across the toolbar (row 1, both columns) instead of beside them: below
    // a toolbar width of 520 (reflowToolbar).
    property bool actionsBelow: false

    readonly property HubTreeRowsBase rows: viewModel !== null ? viewModel.treeRows : null
    readonly property alias fileTree: treeRow.fileTree
    readonly property alias treeScroll: treeRow.treeScroll
    readonly property alias projectActions: toolbarGrid.projectActions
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

    ColumnLayout {
        id: editorRoot
        objectName: "EditorRoot"
        anchors.fill: parent
        spacing: 0

        // Row 0: the toolbar. ProjectActions sits in row 0, column 1 (the reflow moves it under the tools).
        HubEditorToolbar {
            id: toolbarGrid
            Layout.fillWidth: true
            // qmllint disable
            onWidthChanged: Qt.callLater(view.reflowToolbar)
            // qmllint enable
            viewModel: view.viewModel
            actionsBelow: view.actionsBelow
        }

        // Row 1: the status lines, each hidden while it has nothing to say.
        HubEditorStatusLines {
            Layout.fillWidth: true
            // Never more than its lines (a nested layout fills by default, and with every line hidden it would share
            // the body's height); the explicit bound also tells the editor's layout when the last line hides.
            Layout.fillHeight: false
            Layout.maximumHeight: implicitHeight
            Layout.bottomMargin: 10
            viewModel: view.viewModel
            availableWidth: editorRoot.width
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

                    HubEditorRootStrip {
                        id: rootStrip
                        viewModel: view.viewModel
                        view: view
                        folderPath: view.folderPath
                        onRootMenuRequested: (x, y) => view.showRootMenu(rootStrip, x, y)
                    }

                    HubEditorPreviewBanner {
                        id: previewBanner
                        viewModel: view.viewModel
                    }

                    HubEditorTreeBody {
                        id: treeRow
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        viewModel: view.viewModel
                        rows: view.rows
                        view: view
                        onContextMenuRequested: (x, y) => view.treeContextRequested(x, y)
                        onKeyboardMenuRequested: view.showKeyboardMenu()
                        onSelectionMoveRequested: (move) => view.moveSelection(move)
                        onRowMenuRequested: (control, node, x, y) => view.showNodeMenu(control, node, x, y)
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
