import QtQuick
import QtQuick.Layouts
import Brevantix

// One row of the project editor's tree over its HubNodeViewModel: the expander, three highlight layers that take
// no input, and the row frame (a HubFileRowPanel on the editor's columns) with the name cell (icon, then
// HubFileTreeRowTexts with the name or rename box and the path line, then HubFileTreeRowBadges), the date and the
// size. What it shows of the node is plain text.
Item {
    id: row

    property HubNodeViewModel node: null
    property HubProjectEditorViewModel editor: null
    property int depth: 0
    property real listPadding: 0
    // The view that takes the row's pointer input.
    property HubFileSystemViewBase pointerView: null

    readonly property HubBrowserColumnsViewModel columns: editor !== null ? editor.columns : null
    readonly property bool canExpand: node !== null && node.isFolder && !node.isPlaceholder
    readonly property alias panel: panel
    readonly property alias renameBox: texts.renameBox
    readonly property alias menuButton: badges.menuButton

    // A click on the row's "More actions" button.
    // (x, y): where in the button the pointer clicked it; below the button for a click from the keyboard.
    signal rowMenuClicked(real x, real y)

    objectName: "TreeRow:" + (node !== null ? node.virtualPathDisplay : "")
    implicitHeight: Math.max(34, panel.implicitHeight)

    // The closed folder and the document with a folded corner, on a 16 × 16 grid.
    readonly property string folderPath: "M1.5 3.5A1.5 1.5 0 0 1 3 2h3.6l1.6 1.8H13a1.5 1.5 0 0 1 1.5 1.5v7.2A1.5 1.5 0 0 1 13 14H3a1.5 1.5 0 0 1-1.5-1.5z"
    readonly property string documentPath: "M4 1.5h5.2L13 5.3v8.2a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1v-11a1 1 0 0 1 1-1zM9 1.8V5.5h3.7z"

    // --- Pointer input: beneath everything else of the row, so that its buttons, rename box and expander keep
    // their own clicks.
    HubTreePointerArea {
        objectName: "RowPointerArea"
        anchors.fill: parent
        view: row.pointerView
    }

    // The expander: a chevron that turns down while the folder is expanded; a click toggles the expansion.
    Item {
        id: expander
        objectName: "Expander"
        x: panel.indentation.indent
        width: panel.indentation.expanderSlot
        height: row.height
        visible: row.canExpand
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
            onTapped: {
                if (row.node !== null)
                    row.node.isExpanded = !row.node.isExpanded
            }
        }
    }

    // The outer border: its tooltip, the three layers and the row frame.
    Item {
        id: outer
        objectName: "RowBorder"
        x: panel.x
        width: panel.width
        height: row.height

        HoverHandler { id: rowHover }
        HubToolTip {
            objectName: "RowToolTip"
            text: row.node !== null ? row.node.toolTipText : ""
            shown: rowHover.hovered
        }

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
            objectName: "DropLayer"
            anchors.fill: parent
            radius: 6
            color: "#1F4C9EFF"
            border.color: Colors.brushAccent
            border.width: 2
            visible: row.node !== null && row.node.isDropTarget
            enabled: false
        }
    }

    HubFileRowPanel {
        id: panel
        objectName: "RowFrame"
        columns: row.columns
        depth: row.depth
        leftPadding: row.listPadding
        x: indentation.indent + indentation.expanderSlot
        height: row.height
        // Without columns the cells cover the panel, whose width then comes from the row.
        width: placesColumns ? implicitWidth : Math.max(0, row.width - x)

        // Cell 1: icon, name, path line and badge strip.
        Item {
            objectName: "NameCell"
            implicitHeight: nameGrid.implicitHeight + 8
            RowLayout {
                id: nameGrid
                anchors.fill: parent
                anchors.leftMargin: 6
                anchors.rightMargin: 6
                anchors.topMargin: 4
                anchors.bottomMargin: 4
                spacing: 0

                Item {
                    objectName: "NodeIcon"
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                    Layout.alignment: Qt.AlignVCenter
                    ShapeIcon {
                        objectName: "RealFolderIcon"
                        anchors.fill: parent
                        bounds: Qt.rect(0, 0, 16, 16)
                        path: row.folderPath
                        fillColor: "#FFD8B46A"
                        visible: row.node !== null && row.node.isRealFolder
                    }
                    ShapeIcon {
                        objectName: "VirtualFolderIcon"
                        anchors.fill: parent
                        bounds: Qt.rect(0, 0, 16, 16)
                        path: row.folderPath
                        fillColor: "#FF8A93A5"
                        opacity: 0.85
                        visible: row.node !== null && row.node.isVirtualFolder
                    }
                    ShapeIcon {
                        objectName: "FileIcon"
                        anchors.fill: parent
                        bounds: Qt.rect(0, 0, 16, 16)
                        path: row.documentPath
                        fillColor: Colors.brushTextSecondary
                        visible: row.node !== null && !row.node.isFolder
                    }
                }
                Item { Layout.preferredWidth: 8 }

                HubFileTreeRowTexts {
                    id: texts
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    node: row.node
                    editor: row.editor
                }

                HubFileTreeRowBadges {
                    id: badges
                    Layout.alignment: Qt.AlignVCenter
                    Layout.leftMargin: 6
                    node: row.node
                    editor: row.editor
                    onMenuClicked: (x, y) => row.rowMenuClicked(x, y)
                }
            }
        }

        // Cell 2: the date, under the Date caption (8 on both sides).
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

        // Cell 3: the size, right-aligned under the Size caption (8 left, 12 right).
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
}
