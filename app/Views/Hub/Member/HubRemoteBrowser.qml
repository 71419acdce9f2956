import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The member's remote file browser over the page's `viewModel` (a HubViewModel) and its remoteTree: the toolbar
// with the upload-destination warning, the download destination row, and the tree card (root strip, column header
// as wide as the rows' viewport over the flat rows, the empty and error states, "Load more" and the multi-select
// hint). It takes the tree's pointer input: a left press on a row selects only it, or clears on the selected row,
// empty space or a placeholder; Ctrl toggles; a double click selects and opens or closes a folder; the expander and
// the buttons keep their click; right and middle presses change nothing. Dragged local files frame an upload folder
// and a drop stages them through the page. Everything it shows of the hub is plain text.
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
    component RemoteRowSlot: Item {
        required property HubRemoteNodeViewModel node
        required property int depth
    }

    // Row 1: the toolbar and the upload-destination warning.
    ColumnLayout {
        objectName: "RemoteToolbar"
        Layout.fillWidth: true
        Layout.bottomMargin: 10
        visible: browser.viewModel !== null && browser.viewModel.memberTransfers.showRemoteTreeCard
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
                enabled: browser.tree !== null && browser.tree.collapseAllCommand.canExecute
                onClicked: {
                    if (browser.tree !== null)
                        browser.run(browser.tree.collapseAllCommand, undefined)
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
                enabled: browser.tree !== null && browser.tree.refreshCommand.canExecute
                onClicked: {
                    if (browser.tree !== null)
                        browser.run(browser.tree.refreshCommand, undefined)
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
                enabled: browser.viewModel !== null && browser.viewModel.memberTransfers.canDownloadSelection
                         && browser.viewModel.memberTransfers.downloadSelectionCommand.canExecute
                onClicked: {
                    if (browser.viewModel !== null && browser.viewModel.memberTransfers.canDownloadSelection)
                        browser.run(browser.viewModel.memberTransfers.downloadSelectionCommand, undefined)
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
                enabled: browser.viewModel !== null && browser.viewModel.memberTransfers.canUploadToSelection
                         && browser.viewModel.memberTransfers.openUploadWizardCommand.canExecute
                onClicked: {
                    if (browser.viewModel !== null && browser.viewModel.memberTransfers.canUploadToSelection)
                        browser.run(browser.viewModel.memberTransfers.openUploadWizardCommand, undefined)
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
            visible: browser.viewModel !== null && browser.viewModel.memberTransfers.showUploadDestinationWarning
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
                text: browser.viewModel !== null ? browser.viewModel.memberTransfers.uploadDestinationWarningText : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: Colors.brushTextSecondary
            }
        }
    }

    // Row 2: the download destination.
    RowLayout {
        objectName: "DownloadDestinationRow"
        Layout.fillWidth: true
        Layout.bottomMargin: 10
        visible: browser.viewModel !== null && browser.viewModel.memberTransfers.showDownloadDestinationRow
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
            model: browser.viewModel !== null ? browser.viewModel.memberTransfers.downloadFolderOptions : null
            textRole: "display"
            popup.height: Math.min(600, popup.contentItem.implicitHeight + popup.topPadding + popup.bottomPadding)
            // The chosen folder, found again whenever the options are refilled.
            readonly property int chosenIndex: browser.viewModel !== null && count >= 0
                                               ? find(browser.viewModel.memberTransfers.selectedDownloadFolder) : -1
            Binding on currentIndex {
                value: folderCombo.chosenIndex
            }
            onActivated: index => {
                if (browser.viewModel !== null)
                    browser.viewModel.memberTransfers.selectedDownloadFolder = textAt(index)
            }
        }
        GhostButton {
            objectName: "BrowseDownloadFolderButton"
            Layout.alignment: Qt.AlignVCenter
            Layout.leftMargin: 8
            Layout.preferredHeight: 32
            text: "Browse..."
            font.pixelSize: 12
            enabled: browser.viewModel !== null && browser.viewModel.memberTransfers.selectDownloadFolderCommand.canExecute
            onClicked: {
                if (browser.viewModel !== null)
                    browser.run(browser.viewModel.memberTransfers.selectDownloadFolderCommand, browser.Window.window)
            }
        }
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
            Item {
                id: rootStrip
                objectName: "RemoteRootStrip"
                Layout.fillWidth: true
                implicitHeight: rootRow.implicitHeight + 16
                HubTopRoundedFill { fillColor: Colors.brushSurface1 }
                HubTopRoundedFill {
                    objectName: "RootHoverLayer"
                    fillColor: Colors.brushHubTreeHover
                    visible: browser.tree !== null && browser.tree.isRootHovered
                }
                HubTopRoundedFill {
                    objectName: "RootSelectionLayer"
                    fillColor: Colors.brushHubTreeSelected
                    visible: browser.tree !== null && browser.tree.isRootSelected
                }
                Rectangle {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    height: 1
                    color: StudioTheme.inputBorder
                    enabled: false
                }
                MouseArea {
                    id: rootArea
                    objectName: "RootStripArea"
                    anchors.fill: parent
                    acceptedButtons: Qt.LeftButton
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onPressed: mouse => browser.pressRoot(mouse.button)
                    onEntered: {
                        if (browser.tree !== null)
                            browser.tree.isRootHovered = true
                    }
                    onExited: {
                        if (browser.tree !== null)
                            browser.tree.isRootHovered = false
                    }
                }
                HubToolTip { text: "Project root. Click to select every item."; shown: rootArea.containsMouse }
                RowLayout {
                    id: rootRow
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
                        path: "M10,4H4C2.9,4 2,4.9 2,6V18C2,19.1 2.9,20 4,20H20C21.1,20 22,19.1 22,18V8C22,6.9 21.1,6 20,6H12L10,4Z"
                        fillColor: Colors.brushAccent
                    }
                    Text {
                        objectName: "RootTitleText"
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        text: browser.joinedHub !== null ? browser.joinedHub.title : ""
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    BusyIndicator {
                        id: rootSpinner
                        objectName: "RemoteRootSpinner"
                        Layout.preferredWidth: 18
                        Layout.preferredHeight: 18
                        Layout.alignment: Qt.AlignVCenter
                        padding: 0
                        visible: browser.tree !== null && browser.tree.isLoading
                        running: visible
                        HoverHandler { id: spinnerHover }
                        HubToolTip { text: "Loading project files..."; shown: spinnerHover.hovered }
                    }
                }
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

                ColumnLayout {
                    objectName: "RemoteEmptyState"
                    anchors.centerIn: parent
                    width: Math.min(360, parent.width - 24)
                    spacing: 10
                    visible: browser.tree !== null && browser.tree.showEmptyState
                    ShapeIcon {
                        Layout.preferredWidth: 48
                        Layout.preferredHeight: 48
                        Layout.alignment: Qt.AlignHCenter
                        path: "M10,4H4C2.9,4 2,4.9 2,6V18C2,19.1 2.9,20 4,20H20C21.1,20 22,19.1 22,18V8C22,6.9 21.1,6 20,6H12L10,4Z M14,17H18V15H14M14,13H18V11H14M14,9H18V7H14M6,17H10V15H6M6,13H10V11H6M6,9H10V7H6Z"
                        fillColor: "#33FFFFFF"
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "This project is empty"
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "There are no files or folders available to download."
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                }

                ColumnLayout {
                    objectName: "RemoteErrorState"
                    anchors.centerIn: parent
                    width: Math.min(360, parent.width - 32)
                    spacing: 10
                    visible: browser.tree !== null && browser.tree.showErrorState
                    Text {
                        Layout.fillWidth: true
                        text: "Couldn't load project files"
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    Text {
                        objectName: "RemoteErrorMessage"
                        Layout.fillWidth: true
                        text: browser.tree !== null ? browser.tree.errorMessage : ""
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                    SegmentButton {
                        objectName: "RemoteErrorRetryButton"
                        Layout.alignment: Qt.AlignHCenter
                        text: "Retry"
                        enabled: browser.tree !== null && browser.tree.refreshCommand.canExecute
                        onClicked: {
                            if (browser.tree !== null)
                                browser.run(browser.tree.refreshCommand, undefined)
                        }
                    }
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
