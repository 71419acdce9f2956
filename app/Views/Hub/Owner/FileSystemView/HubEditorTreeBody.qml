import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The tree card's body: the column header over the rows of the tree (or the empty state), and the drop readout
// drawn over them. Pointer input goes to the view; the context menus, the menu keys and the moves of the selection
// go up as requests.
Item {
    id: body
    objectName: "TreeCardBody"

    property HubProjectEditorViewModel viewModel: null
    property HubTreeRowsBase rows: null
    // The view that takes the tree's pointer input.
    property HubFileSystemViewBase view: null
    readonly property alias fileTree: fileTree
    readonly property alias treeScroll: treeScroll

    // A right click at (x, y) of the tree.
    signal contextMenuRequested(real x, real y)
    // The Menu key or Shift+F10 in the tree.
    signal keyboardMenuRequested()
    signal selectionMoveRequested(int move)
    // A row's "More actions" button clicked at (x, y) of `control`.
    signal rowMenuRequested(Item control, HubNodeViewModel node, real x, real y)

    function isContextMenuKey(event) {
        return event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))
    }

    // The tree area: the column header as wide as the rows' viewport, over the rows.
    Item {
        id: treeArea
        objectName: "TreeArea"
        anchors.fill: parent
        clip: true
        visible: body.viewModel !== null && body.viewModel.hasNodes

        HubBrowserHeader {
            id: browserHeader
            objectName: "TreeHeader"
            viewModel: body.viewModel !== null ? body.viewModel.columns : null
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
                onTapped: (point) => body.contextMenuRequested(point.position.x, point.position.y)
            }

            // --- Pointer input on the empty space beneath the rows, and hover over the tree.
            HubTreePointerArea {
                objectName: "EmptySpacePointerArea"
                anchors.fill: fileTree
                view: body.view
            }
            HoverHandler {
                objectName: "TreeHover"
                onPointChanged: {
                    const slot = fileTree.itemAt(point.position.x, point.position.y + fileTree.contentY)
                    body.view.treeHoverMoved(slot !== null ? slot.children[0] : null)
                }
                onHoveredChanged: {
                    if (!hovered)
                        body.view.treeHoverExited()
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
                model: body.rows
                ScrollBar.vertical: verticalBar

                Keys.onPressed: (event) => {
                    if (body.isContextMenuKey(event)) {
                        body.keyboardMenuRequested()
                        event.accepted = true
                    }
                }
                Keys.onUpPressed: body.selectionMoveRequested(HubTreeRowsBase.MoveUp)
                Keys.onDownPressed: body.selectionMoveRequested(HubTreeRowsBase.MoveDown)
                Keys.onRightPressed: body.selectionMoveRequested(HubTreeRowsBase.MoveRight)
                Keys.onLeftPressed: body.selectionMoveRequested(HubTreeRowsBase.MoveLeft)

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
                        editor: body.viewModel
                        pointerView: body.view
                        onRowMenuClicked: (x, y) => body.rowMenuRequested(treeRowItem.menuButton, slot.node, x, y)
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
        visible: body.viewModel === null || !body.viewModel.hasNodes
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
        visible: body.viewModel !== null && body.viewModel.hasDragFeedback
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
                visible: body.viewModel !== null && body.viewModel.hasDropTarget
            }
            Text {
                objectName: "DropTargetText"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                text: body.viewModel !== null ? body.viewModel.dropTargetText : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: Colors.brushTextPrimary
            }
        }
    }
}
