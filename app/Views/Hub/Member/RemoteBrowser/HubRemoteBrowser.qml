import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The member's remote file browser over the page's `viewModel` (a HubViewModel) and its remoteTree: the toolbar
// with the upload-destination warning (HubRemoteToolbar), the download destination row (HubRemoteDestinationRow),
// and the tree card (HubRemoteRootStrip, the column header as wide as the rows' viewport over the flat rows, the
// empty and error states, "Load more" and the multi-select hint). It takes the tree's pointer input: a left press
// on a row selects only it, or clears on the selected row, empty space or a placeholder; Ctrl toggles; a double
// click selects and opens or closes a folder; the expander and the buttons keep their click; right and middle
// presses change nothing. Dragged local files frame an upload folder and a drop stages them through the page.
// Everything it shows of the hub is plain text.
ColumnLayout {
    id: browser
    objectName: "HubRemoteBrowser"

    property HubViewModel viewModel: null

    readonly property HubRemoteTreeViewModel tree: viewModel !== null
                                                    ? viewModel.remoteTree as HubRemoteTreeViewModel : null
    readonly property JoinedHubDisplay joinedHub: viewModel !== null
                                                   ? viewModel.selectedJoinedHub as JoinedHubDisplay : null
    readonly property alias fileTree: fileTree
    readonly property alias treeScroll: treeScroll
    readonly property alias treeHeader: treeHeader
    readonly property alias rootStrip: rootStrip
    readonly property alias treeDropArea: treeDropArea

    // The drag states the tree shows (HubBrowserDragState).
    readonly property int dragIdle: 0
    readonly property int dragUpload: 3
    readonly property int dragRejected: 4

    spacing: 0

    function run(command, parameter) {
        if (command !== null && command.canExecuteWith(parameter))
            command.execute(parameter)
    }

    // --- Pointer input of the tree.

    // The last left click, so that a second one on the same row soon after counts as a double click.
    property QtObject lastClickNode: null
    property double lastClickTime: 0
    readonly property var styleHints: Qt.styleHints

    // A left click on a row (none: empty space) with its modifiers and click count.
    function pressRow(node, modifiers, tapCount) {
        const current = tree
        if (current === null)
            return
        fileTree.forceActiveFocus(Qt.MouseFocusReason)
        if (isRowNode(node))
            keyNode = node
        const now = Date.now()
        const repeated = node !== null && node === lastClickNode
                         && now - lastClickTime <= styleHints.mouseDoubleClickInterval
        lastClickNode = repeated ? null : node
        lastClickTime = now
        if (repeated)
            tapCount = Math.max(tapCount, 2)
        const row = node !== null && !node.isLoadingPlaceholder && !node.isLoadMoreRow ? node : null
        if ((modifiers & Qt.ControlModifier) !== 0) {
            if (row !== null)
                run(current.toggleSelectionCommand, row)
            return
        }
        if (tapCount >= 2) {
            openRow(row)
            return
        }
        if (row !== null && row !== current.selectedNode)
            current.selectSingle(row)
        else
            run(current.clearSelectionCommand, undefined)
    }
    // The double click (and Enter): selects the row alone and opens or closes its folder.
    function openRow(row) {
        if (tree === null || row === null)
            return
        tree.selectSingle(row)
        if (row.isFolder && row.hasChildren)
            row.isExpanded = !row.isExpanded
    }

    // --- The tree's keys: Up and Down select the row above or below, Right and Left expand and collapse a folder
    // (or step into it and out to its parent), Enter is the double click and Ctrl+Space toggles the current row.
    // The current row is the last one pressed or reached by a key (else the selected one).
    property QtObject keyNode: null
    function isRowNode(node) {
        return node !== null && !node.isLoadingPlaceholder && !node.isLoadMoreRow
    }
    function keyRow() {
        const current = tree
        if (current === null)
            return -1
        const row = keyNode !== null ? current.rows.rowOf(keyNode) : -1
        return row >= 0 ? row : current.rows.rowOf(current.selectedNode)
    }
    function moveKey(move) {
        const current = tree
        if (current === null)
            return
        const rows = current.rows
        let from = keyRow()
        let row = rows.moveFrom(from, move)
        // Up and Down pass over placeholder and load-more rows.
        while ((move === HubTreeRowsBase.MoveUp || move === HubTreeRowsBase.MoveDown) && row >= 0 && row !== from
               && !isRowNode(rows.nodeAt(row))) {
            from = row
            row = rows.moveFrom(from, move)
        }
        const node = row >= 0 ? rows.nodeAt(row) : null
        if (!isRowNode(node))
            return
        keyNode = node
        current.selectSingle(node)
        fileTree.positionViewAtIndex(row, ListView.Contain)
    }
    function keyPressed(event) {
        const current = tree
        if (current === null)
            return
        const node = keyRow() >= 0 ? current.rows.nodeAt(keyRow()) : null
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && isRowNode(node)) {
            openRow(node)
            event.accepted = true
        } else if (event.key === Qt.Key_Space && (event.modifiers & Qt.ControlModifier) !== 0 && isRowNode(node)) {
            run(current.toggleSelectionCommand, node)
            event.accepted = true
        }
    }

    function hoverRow(node, hovered) {
        const current = tree
        if (current === null)
            return
        const row = node !== null && !node.isLoadingPlaceholder && !node.isLoadMoreRow ? node : null
        if (hovered) {
            if (current.hoveredNode !== row)
                current.hoveredNode = row
        } else if (row !== null && current.hoveredNode === row) {
            current.hoveredNode = null
        }
    }
    function pressRoot(button) {
        const current = tree
        if (current === null || button !== Qt.LeftButton)
            return
        if (current.isRootSelected)
            run(current.clearSelectionCommand, undefined)
        else
            run(current.selectRootCommand, undefined)
    }

    // --- Dragging local files onto the tree.

    // Only URLs of files on this machine count.
    function isLocalFileUrl(url) {
        const text = String(url)
        return text.startsWith("file:///") || text.startsWith("file://localhost/")
    }
    function hasLocalFiles(drag) {
        if (!drag || !drag.hasUrls || !drag.urls)
            return false
        for (let i = 0; i < drag.urls.length; ++i) {
            if (isLocalFileUrl(drag.urls[i]))
                return true
        }
        return false
    }
    // The node of the row at (x, y) of the list, none on empty space or a placeholder.
    function nodeAt(x, y) {
        const slot = fileTree.itemAt(x + fileTree.contentX, y + fileTree.contentY)
        const shown = slot !== null && slot.children.length > 0 ? slot.children[0] as HubRemoteTreeRow : null
        const node = shown !== null ? shown.node : null
        return node !== null && !node.isLoadingPlaceholder && !node.isLoadMoreRow ? node : null
    }
    // A drag over the list at (drag.x, drag.y): frames an upload folder and offers a copy there, else no drop. Local
    // files elsewhere on the list are kept with no action: a refused drag would reach the list again only once it
    // left and came back, so a drag entering over another row would never frame the upload folder it moves on to.
    function dragMoved(drag) {
        const current = tree
        if (current === null || viewModel === null)
            return false
        const node = nodeAt(drag.x, drag.y)
        const files = hasLocalFiles(drag)
        const accepted = node !== null && files && viewModel.memberTransfers.canStageUploadDrop(node)
        if (accepted) {
            current.setUploadDropTarget(node, dragUpload)
            drag.accept(Qt.CopyAction)
        } else {
            current.setUploadDropTarget(null, dragRejected)
            if (files)
                drag.accept(Qt.IgnoreAction)
            else
                drag.accepted = false
        }
        return accepted
    }
    function dragLeft() {
        if (tree !== null)
            tree.setUploadDropTarget(null, dragIdle)
    }
    // `carried`: the URLs the drag showed while it moved in, for a drop that arrives without its data.
    function dropped(drop, carried) {
        const current = tree
        if (current === null || viewModel === null)
            return false
        const node = nodeAt(drop.x, drop.y)
        current.setUploadDropTarget(null, dragIdle)
        const data = drop.hasUrls && drop.urls && drop.urls.length > 0 ? drop : { hasUrls: true, urls: carried || [] }
        let staged = false
        if (node !== null && hasLocalFiles(data))
            staged = viewModel.memberTransfers.stageUploadDrop(node, data.urls)
        if (staged)
            drop.accept(Qt.CopyAction)
        else
            drop.accepted = false
        return staged
    }

    component RemoteRowSlot: Item {
        required property HubRemoteNodeViewModel node
        required property int depth
    }

    // Row 1: the toolbar and the upload-destination warning.
    HubRemoteToolbar {
        viewModel: browser.viewModel
        tree: browser.tree
        onCommandRequested: (command, parameter) => browser.run(command, parameter)
    }

    // Row 2: the download destination.
    HubRemoteDestinationRow {
        viewModel: browser.viewModel
        onCommandRequested: (command, parameter) => browser.run(command, parameter)
    }

    // Row 3: the tree card.
    HairlineBorder {
        id: treeCard
        objectName: "RemoteTreeCard"
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: browser.viewModel !== null && browser.viewModel.memberTransfers.showRemoteTreeCard
        radius: 10
        color: Colors.brushSurface2
        borderWidth: 1
        clip: true

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 1
            spacing: 0

            // The project root: hover and selection layers, the hub's title and the loading spinner.
            HubRemoteRootStrip {
                id: rootStrip
                tree: browser.tree
                joinedHub: browser.joinedHub
                onRootPressed: button => browser.pressRoot(button)
            }


            Item {
                objectName: "RemoteTreeBody"
                Layout.fillWidth: true
                Layout.fillHeight: true

                // The tree area: the column header as wide as the rows' viewport, over the rows.
                Item {
                    objectName: "RemoteTreeArea"
                    anchors.fill: parent
                    clip: true
                    visible: browser.tree !== null && browser.tree.hasNodes

                    HubBrowserHeader {
                        id: treeHeader
                        objectName: "RemoteTreeHeader"
                        viewModel: browser.tree !== null ? browser.tree.columns : null
                        width: treeScroll.viewportWidth
                    }

                    Item {
                        id: treeScroll
                        objectName: "RemoteTreeScrollViewer"
                        anchors.top: treeHeader.bottom
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        readonly property bool needsBar: fileTree.contentHeight > fileTree.height
                        readonly property real viewportWidth: fileTree.width
                        readonly property alias verticalBar: verticalBar

                        ListView {
                            id: fileTree
                            objectName: "RemoteFileTree"
                            anchors.top: parent.top
                            anchors.bottom: parent.bottom
                            anchors.left: parent.left
                            width: parent.width - (treeScroll.needsBar ? verticalBar.width : 0)
                            clip: true
                            interactive: false
                            boundsBehavior: Flickable.StopAtBounds
                            reuseItems: true
                            activeFocusOnTab: true
                            model: browser.tree !== null ? browser.tree.rows : null
                            ScrollBar.vertical: verticalBar

                            Keys.onUpPressed: browser.moveKey(HubTreeRowsBase.MoveUp)
                            Keys.onDownPressed: browser.moveKey(HubTreeRowsBase.MoveDown)
                            Keys.onRightPressed: browser.moveKey(HubTreeRowsBase.MoveRight)
                            Keys.onLeftPressed: browser.moveKey(HubTreeRowsBase.MoveLeft)
                            Keys.onPressed: event => browser.keyPressed(event)

                            ListWheelHandler {
                                objectName: "TreeWheel"
                                list: fileTree
                            }
                            // Presses below the rows: empty space.
                            TapHandler {
                                objectName: "EmptySpaceTap"
                                acceptedButtons: Qt.LeftButton
                                gesturePolicy: TapHandler.ReleaseWithinBounds
                                onPressedChanged: if (pressed) browser.pressRow(null, point.modifiers, 1)
                            }
                            HoverHandler {
                                onHoveredChanged: {
                                    if (!hovered && browser.tree !== null)
                                        browser.tree.hoveredNode = null
                                }
                            }

                            // qmllint disable unqualified
                            delegate: RemoteRowSlot {
                                id: slot
                                width: ListView.view.width
                                height: remoteRow.implicitHeight
                                HubRemoteTreeRow {
                                    id: remoteRow
                                    width: parent.width
                                    height: parent.height
                                    node: slot.node
                                    depth: slot.depth
                                    columns: browser.tree !== null ? browser.tree.columns : null
                                    onPressedRow: (node, modifiers, tapCount) => browser.pressRow(node, modifiers,
                                                                                                   tapCount)
                                    onHoverChanged: (node, hovered) => browser.hoverRow(node, hovered)
                                }
                            }
                            // qmllint enable unqualified
                        }
                        ScrollBar {
                            id: verticalBar
                            objectName: "RemoteTreeScrollBar"
                            anchors.top: parent.top
                            anchors.bottom: parent.bottom
                            anchors.right: parent.right
                            orientation: Qt.Vertical
                            policy: treeScroll.needsBar ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                            visible: treeScroll.needsBar
                        }
                        // Local files dragged over the rows.
                        DropArea {
                            id: treeDropArea
                            objectName: "RemoteTreeDropArea"
                            x: fileTree.x
                            y: fileTree.y
                            width: fileTree.width
                            height: fileTree.height
                            property var carriedUrls: []
                            // A copy of the first URLs the drag shows, on entering or on a later move (the event's
                            // own list reads empty once the event is gone).
                            function carry(drag) {
                                if (carriedUrls.length === 0 && browser.hasLocalFiles(drag))
                                    carriedUrls = Array.from(drag.urls)
                            }
                            onEntered: drag => {
                                carriedUrls = []
                                carry(drag)
                                browser.dragMoved(drag)
                            }
                            onPositionChanged: drag => {
                                carry(drag)
                                browser.dragMoved(drag)
                            }
                            onExited: {
                                carriedUrls = []
                                browser.dragLeft()
                            }
                            onDropped: drop => {
                                browser.dropped(drop, carriedUrls)
                                carriedUrls = []
                            }
                        }
                    }
                }

                HubRemoteEmptyState {
                    tree: browser.tree
                }

                HubRemoteErrorState {
                    tree: browser.tree
                    onCommandRequested: (command, parameter) => browser.run(command, parameter)
                }

            }

            SegmentButton {
                objectName: "RemoteLoadMoreButton"
                Layout.alignment: Qt.AlignLeft
                Layout.leftMargin: 12
                Layout.bottomMargin: 10
                text: "Load more"
                visible: browser.tree !== null && browser.tree.hasMore
                enabled: browser.tree !== null && browser.tree.loadMoreCommand.canExecute
                onClicked: {
                    if (browser.tree !== null)
                        browser.run(browser.tree.loadMoreCommand, undefined)
                }
            }

            Text {
                objectName: "RemoteMultiSelectHint"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                visible: browser.tree !== null && browser.tree.showMultiSelectHint
                text: browser.tree !== null ? browser.tree.multiSelectHint : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Colors.brushTextSecondary
            }
        }
    }
}
