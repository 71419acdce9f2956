import QtQuick
import QtQuick.Controls
import Brevantix

// One row of the member's remote tree over its HubRemoteNodeViewModel: the hover, selection and drop-target
// layers (taking no input), the expander, and the cells on the tree's columns (icon, name, path line, upload and
// view-only markers, date, size); a load-more row shows only its "Load more" button. The row reports its left
// presses and hovering by signal; the expander and the button keep their own clicks. What it shows of
// the node is plain text.
Item {
    id: row

    property HubRemoteNodeViewModel node: null
    property HubBrowserColumnsViewModel columns: null
    property int depth: 0
    signal pressedRow(HubRemoteNodeViewModel node, int modifiers, int tapCount)
    signal hoverChanged(HubRemoteNodeViewModel node, bool hovered)

    readonly property bool isLoadMore: node !== null && node.isLoadMoreRow
    readonly property bool canExpand: node !== null && node.isFolder && node.hasChildren
    readonly property alias panel: panel

    // The folder, document, upload and download glyphs on a 24-unit grid.
    readonly property string folderPath: "M10,4H4C2.9,4 2,4.9 2,6V18C2,19.1 2.9,20 4,20H20C21.1,20 22,19.1 22,18V8C22,6.9 21.1,6 20,6H12L10,4Z"
    readonly property string filePath: "M13,9V3.5L18.5,9M6,2C4.89,2 4,2.89 4,4V20A2,2 0 0,0 6,22H18A2,2 0 0,0 20,20V8L14,2H6Z"
    readonly property string uploadPath: "M9,16V10H5L12,3L19,10H15V16H9M5,20V18H19V20H5Z"
    readonly property string downloadPath: "M5,20H19V18H5M19,9H15V3H9V9H5L12,16L19,9Z"

    objectName: "RemoteRow:" + (node !== null ? node.virtualPath : "")
    implicitHeight: Math.max(34, panel.implicitHeight)

    // Presses on the row itself (not on its expander or button); left button only. The row reports the press
    // itself (a second one soon after on the same row is the double click).
    TapHandler {
        objectName: "RowTap"
        acceptedButtons: Qt.LeftButton
        gesturePolicy: TapHandler.ReleaseWithinBounds
        onPressedChanged: if (pressed) row.pressedRow(row.node, point.modifiers, 1)
    }
    HoverHandler {
        id: rowHover
        onHoveredChanged: row.hoverChanged(row.node, hovered)
    }

    Item {
        id: layers
        x: panel.x
        width: Math.max(0, row.width - x)
        height: row.height
        Rectangle {
            objectName: "HoverLayer"
            anchors.fill: parent
            radius: 6
            color: Colors.brushHubTreeHover
            visible: row.node !== null && row.node.isHoverScope
            enabled: false
        }
        Rectangle {
            objectName: "SelectionLayer"
            anchors.fill: parent
            radius: 6
            color: Colors.brushHubTreeSelected
            visible: row.node !== null && row.node.isSelectedScope
            enabled: false
        }
        Rectangle {
            objectName: "DropTargetFrame"
            anchors.fill: parent
            radius: 6
            color: StudioTheme.transparent
            border.color: Colors.brushAccent
            border.width: 2
            visible: row.node !== null && row.node.isDropTarget
            enabled: false
        }
    }

    // The expander: a chevron that turns down while the folder is expanded; its click only toggles the folder.
    Item {
        id: expander
        objectName: "Expander"
        x: panel.indentation.indent
        width: panel.indentation.expanderSlot
        height: row.height
        visible: row.canExpand && !row.isLoadMore
        Text {
            objectName: "ExpanderChevron"
            x: panel.indentation.chevronMargin
            width: panel.indentation.chevronWidth
            height: parent.height
            clip: true
            text: "\u203A"
            textFormat: Text.PlainText
            font.pixelSize: 16
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            rotation: row.node !== null && row.node.isExpanded ? 90 : 0
            color: Colors.brushTextSecondary
        }
        TapHandler {
            acceptedButtons: Qt.LeftButton
            gesturePolicy: TapHandler.ReleaseWithinBounds
            onTapped: {
                if (row.node !== null)
                    row.node.isExpanded = !row.node.isExpanded
            }
        }
    }

    HubFileRowPanel {
        id: panel
        objectName: "RowCells"
        columns: row.columns
        depth: row.depth
        x: indentation.indent + indentation.expanderSlot
        height: row.height
        width: placesColumns ? implicitWidth : Math.max(0, row.width - x)
        visible: !row.isLoadMore

        // Name cell: icon, gap, name with its path line, markers.
        Item {
            objectName: "NameCell"
            implicitHeight: nameColumn.implicitHeight + 8
            Item {
                id: iconSlot
                objectName: "NodeIcon"
                x: 6
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                ShapeIcon {
                    objectName: "FolderIcon"
                    anchors.centerIn: parent
                    width: 16
                    height: 16
                    path: row.folderPath
                    fillColor: "#FFD8B46A"
                    visible: row.node !== null && row.node.isFolder
                }
                ShapeIcon {
                    objectName: "FileIcon"
                    anchors.centerIn: parent
                    width: 16
                    height: 16
                    path: row.filePath
                    fillColor: Colors.brushTextSecondary
                    visible: row.node !== null && row.node.isFileEntry
                }
                BusyIndicator {
                    objectName: "PlaceholderSpinner"
                    anchors.fill: parent
                    padding: 0
                    running: visible
                    visible: row.node !== null && row.node.isLoadingPlaceholder
                }
            }
            Column {
                id: nameColumn
                anchors.left: iconSlot.right
                anchors.leftMargin: 8
                anchors.right: markers.left
                anchors.rightMargin: markers.width > 0 ? 8 : 0
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    objectName: "NameText"
                    width: parent.width
                    text: row.node !== null ? row.node.name : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 13
                    color: Colors.brushTextPrimary
                }
                Text {
                    objectName: "VirtualPathText"
                    width: parent.width
                    visible: row.node !== null && row.node.hasVirtualPath
                    text: row.node !== null ? row.node.virtualPath : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 10
                    color: Colors.brushTextSecondary
                }
            }
            Row {
                id: markers
                objectName: "Markers"
                anchors.right: parent.right
                anchors.rightMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                ShapeIcon {
                    id: uploadMarker
                    objectName: "UploadMarker"
                    width: 16
                    height: 16
                    path: row.uploadPath
                    fillColor: Colors.brushAccent
                    visible: row.node !== null && row.node.showUploadIcon
                    HoverHandler { id: uploadHover }
                    HubToolTip { text: "Uploads allowed here"; shown: uploadHover.hovered }
                }
                Item {
                    objectName: "DownloadBlockedMarker"
                    width: 16
                    height: 16
                    visible: row.node !== null && row.node.isDownloadBlocked
                    ShapeIcon {
                        anchors.fill: parent
                        path: row.downloadPath
                        fillColor: Colors.brushTextSecondary
                        opacity: 0.5
                    }
                    ShapeIcon {
                        anchors.fill: parent
                        path: "M5,3 L19,20"
                        strokeColor: Colors.brushWarning
                        strokeWidth: 1.6
                    }
                    HoverHandler { id: blockedHover }
                    HubToolTip {
                        text: "View only. You do not have permission to download this item."
                        shown: blockedHover.hovered
                    }
                }
            }
        }

        // Date cell.
        Item {
            objectName: "DateCell"
            Text {
                objectName: "DateText"
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                text: row.node !== null ? row.node.dateDisplay : ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 11
                color: Colors.brushTextSecondary
            }
        }

        // Size cell, right-aligned.
        Item {
            objectName: "SizeCell"
            Text {
                objectName: "SizeText"
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 12
                text: row.node !== null ? row.node.sizeDisplay : ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignRight
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 11
                color: Colors.brushTextSecondary
            }
        }
    }

    SegmentButton {
        id: loadMoreButton
        objectName: "RowLoadMoreButton"
        visible: row.isLoadMore
        x: panel.x + 6
        anchors.verticalCenter: parent.verticalCenter
        text: "Load more"
        font.pixelSize: 11
        leftPadding: 6
        rightPadding: 6
        topPadding: 2
        bottomPadding: 2
        enabled: row.isLoadMore && row.node.paginationCommand !== null && row.node.paginationCommand.canExecute
        onClicked: {
            if (enabled)
                row.node.paginationCommand.execute()
        }
    }
}
