import QtQuick
import QtQuick.Layouts
import Brevantix

// One row of the project editor's tree over its HubNodeViewModel: the expander, three highlight layers that take
// no input, and the row frame (a HubFileRowPanel on the editor's columns) with the name cell (icon, name or rename
// box, path line, badge strip), the date and the size. What it shows of the node is plain text.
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
    readonly property alias renameBox: renameBox
    readonly property alias menuButton: menuButton

    // A click on the row's "More actions" button.
    // (x, y): where in the button the pointer clicked it; below the button for a click from the keyboard.
    signal rowMenuClicked(real x, real y)

    // The longest rename, in UTF-16 units.
    readonly property int renameMaximumLength: 120

    objectName: "TreeRow:" + (node !== null ? node.virtualPathDisplay : "")
    implicitHeight: Math.max(34, panel.implicitHeight)

    // The rename box's text without a high surrogate left alone by the length limit (or a stray low one).
    function withoutLoneSurrogates(text) {
        let kept = ""
        for (let i = 0; i < text.length; ++i) {
            const unit = text.charCodeAt(i)
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    kept += text.charAt(i) + text.charAt(i + 1)
                    ++i
                }
            } else if (unit < 0xDC00 || unit > 0xDFFF) {
                kept += text.charAt(i)
            }
        }
        return kept
    }

    // A key that ends the rename: the editor commits or cancels it.
    function endRename(event, commit) {
        if (editor === null || node === null) {
            event.accepted = false
            return
        }
        if (commit)
            editor.commitRenameCommand.execute(node)
        else
            editor.cancelRenameCommand.execute(node)
        event.accepted = true
    }

    // The "Linked" and "Virtual" badges.
    component FolderKindBadge: Rectangle {
        property alias text: caption.text
        radius: 6
        border.width: 1
        implicitWidth: caption.implicitWidth + 12
        implicitHeight: caption.implicitHeight + 4
        Layout.alignment: Qt.AlignVCenter
        Text {
            id: caption
            anchors.centerIn: parent
            textFormat: Text.PlainText
            font.pixelSize: 10
            font.weight: Font.DemiBold
            color: Colors.brushTextSecondary
        }
    }

    // The "Folder unavailable" and "File unavailable" badges.
    component UnavailableBadge: Rectangle {
        property alias text: caption.text
        radius: 6
        color: "#1AEF4444"
        border.color: "#66EF4444"
        border.width: 1
        implicitWidth: caption.implicitWidth + 12
        implicitHeight: caption.implicitHeight + 4
        Layout.alignment: Qt.AlignVCenter
        Text {
            id: caption
            anchors.centerIn: parent
            textFormat: Text.PlainText
            font.pixelSize: 10
            font.weight: Font.DemiBold
            color: "#FFFCA5A5"
        }
    }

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

                ColumnLayout {
                    id: texts
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 2

                    Item {
                        Layout.fillWidth: true
                        implicitHeight: row.node !== null && row.node.isEditing ? renameBox.implicitHeight
                                                                              : nameText.implicitHeight
                        Text {
                            id: nameText
                            objectName: "NameText"
                            width: Math.min(implicitWidth, 320, parent.width)
                            text: row.node !== null ? row.node.name : ""
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 13
                            color: Colors.brushTextPrimary
                            visible: row.node === null || !row.node.isEditing
                        }
                        StudioInput {
                            id: renameBox
                            objectName: "RenameBox"
                            width: Math.max(180, Math.min(320, parent.width))
                            visible: row.node !== null && row.node.isEditing
                            maximumLength: row.renameMaximumLength
                            leftPadding: 6
                            rightPadding: 6
                            topPadding: 2
                            bottomPadding: 2
                            font.pixelSize: 13
                            // The node's name whenever the box shows, also in a row made while the rename is
                            // already open (a new folder) and in a reused row.
                            function loadName() {
                                if (visible && row.node !== null)
                                    text = row.node.name
                            }
                            onVisibleChanged: loadName()
                            Component.onCompleted: loadName()
                            Connections {
                                target: row
                                function onNodeChanged() { renameBox.loadName() }
                            }
                            // Enter commits, Escape cancels; losing the focus commits while the rename is open
                            // (after Escape or a commit it is not).
                            Keys.onReturnPressed: (event) => row.endRename(event, true)
                            Keys.onEnterPressed: (event) => row.endRename(event, true)
                            Keys.onEscapePressed: (event) => row.endRename(event, false)
                            onActiveFocusChanged: {
                                if (!activeFocus && row.editor !== null && row.node !== null && row.node.isEditing)
                                    row.editor.commitRenameCommand.execute(row.node)
                            }
                            onTextEdited: {
                                const kept = row.withoutLoneSurrogates(text)
                                if (kept !== text) {
                                    const cursor = Math.min(cursorPosition, kept.length)
                                    text = kept
                                    cursorPosition = cursor
                                }
                                if (row.node !== null)
                                    row.node.name = text
                            }
                        }
                    }

                    RowLayout {
                        objectName: "PathLine"
                        Layout.fillWidth: true
                        spacing: 6
                        Text {
                            objectName: "VirtualPathText"
                            Layout.maximumWidth: 240
                            text: row.node !== null ? row.node.virtualPathDisplay : ""
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 10
                            color: Colors.brushTextSecondary
                        }
                        Text {
                            objectName: "PathArrow"
                            text: "\u2192"
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            color: Colors.brushTextSecondary
                            Layout.alignment: Qt.AlignVCenter
                            visible: row.node !== null && row.node.hasRealLocation
                        }
                        Text {
                            objectName: "SourcePathText"
                            Layout.fillWidth: true
                            text: row.node !== null ? row.node.sourcePathDisplay : ""
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 10
                            font.family: StudioTheme.codeFontFamily
                            color: Colors.brushTextSecondary
                            visible: row.node !== null && row.node.hasRealLocation
                        }
                    }
                }

                // The badge strip, always in this order.
                RowLayout {
                    id: strip
                    objectName: "BadgeStrip"
                    Layout.alignment: Qt.AlignVCenter
                    Layout.leftMargin: 6
                    spacing: 6

                    FolderKindBadge {
                        id: linkedBadge
                        objectName: "LinkedFolderBadge"
                        text: "Linked"
                        color: "#124C9EFF"
                        border.color: "#334C9EFF"
                        visible: row.node !== null && row.node.isNestedLinkedFolder
                        HoverHandler { id: linkedHover }
                        HubToolTip {
                            text: row.node !== null ? row.node.toolTipText : ""
                            shown: linkedHover.hovered
                        }
                    }
                    GhostButton {
                        id: transfersButton
                        objectName: "TransferActivityButton"
                        visible: row.node !== null && row.node.hasTransferActivity
                        text: row.node !== null ? row.node.transferActivityText : ""
                        leftPadding: 6
                        rightPadding: 6
                        topPadding: 2
                        bottomPadding: 2
                        font.pixelSize: 10
                        onClicked: {
                            if (row.editor !== null)
                                row.editor.showTransferActivityCommand.execute(row.node)
                        }
                        HubToolTip {
                            text: "Show these active transfers"
                            shown: transfersButton.hovered
                        }
                    }
                    ShapeIcon {
                        id: uploadIcon
                        objectName: "UploadIcon"
                        Layout.preferredWidth: 16
                        Layout.preferredHeight: 16
                        bounds: Qt.rect(0, 0, 16, 16)
                        path: "M8 1.5 12.5 6H9.3v5H6.7V6H3.5zM2.5 12.8h11v1.7h-11z"
                        fillColor: Colors.brushAccent
                        visible: row.node !== null && row.node.showUploadIcon
                        HoverHandler { id: uploadHover }
                        HubToolTip {
                            text: row.node !== null ? row.node.uploadIconTip : ""
                            shown: uploadHover.hovered
                        }
                    }
                    // Hover only, for the tooltip: the bar itself takes no input.
                    Item {
                        objectName: "LoadingBar"
                        Layout.preferredWidth: 40
                        Layout.preferredHeight: 3
                        Layout.alignment: Qt.AlignVCenter
                        visible: row.node !== null && row.node.isLoadingChildren
                        IndeterminateBar {
                            anchors.fill: parent
                            implicitHeight: 3
                            enabled: false
                        }
                        HoverHandler { id: loadingHover }
                        HubToolTip { text: "Checking storage\u2026"; shown: loadingHover.hovered }
                    }
                    FolderKindBadge {
                        objectName: "VirtualFolderBadge"
                        text: "Virtual"
                        color: "#1AFFFFFF"
                        border.color: "#30FFFFFF"
                        visible: row.node !== null && row.node.isVirtualFolder
                    }
                    UnavailableBadge {
                        objectName: "UnavailableFolderBadge"
                        text: "Folder unavailable"
                        visible: row.node !== null && row.node.isBrokenMount
                    }
                    UnavailableBadge {
                        objectName: "UnavailableFileBadge"
                        text: "File unavailable"
                        visible: row.node !== null && row.node.isMissingSource
                    }
                    Rectangle {
                        objectName: "AccessBadge"
                        radius: 6
                        color: "#1A4C9EFF"
                        border.color: Colors.brushAccent
                        border.width: 1
                        implicitWidth: accessText.implicitWidth + 16
                        implicitHeight: accessText.implicitHeight + 8
                        visible: row.node !== null && row.node.hasAccessBadge
                        Text {
                            id: accessText
                            anchors.centerIn: parent
                            text: row.node !== null ? row.node.accessBadge : ""
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            font.weight: Font.Bold
                            color: Colors.brushTextPrimary
                        }
                        HoverHandler { id: accessHover }
                        HubToolTip {
                            text: row.node !== null ? row.node.accessBadgeTip : ""
                            shown: accessHover.hovered
                        }
                    }
                    Rectangle {
                        objectName: "DownloadBlockedBadge"
                        radius: 6
                        color: "#1AF2C94C"
                        border.color: Colors.brushWarning
                        border.width: 1
                        implicitWidth: blockedText.implicitWidth + 14
                        implicitHeight: blockedText.implicitHeight + 6
                        visible: row.node !== null && row.node.isPreviewDownloadBlocked
                        Text {
                            id: blockedText
                            anchors.centerIn: parent
                            text: "No download"
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            font.weight: Font.DemiBold
                            color: "#FFF2C94C"
                        }
                        HoverHandler { id: blockedHover }
                        HubToolTip {
                            text: "The previewed member or group can see this item but cannot download it."
                            shown: blockedHover.hovered
                        }
                    }
                    IconButton {
                        id: menuButton
                        objectName: "RowMenuButton"
                        visible: row.node !== null && !row.node.isPlaceholder
                        Accessible.name: "More actions"
                        // Whether the click coming is the keyboard's (Space): its menu opens below the button.
                        property bool keyboardClick: false
                        Keys.onPressed: (event) => {
                            if (event.key === Qt.Key_Space)
                                menuButton.keyboardClick = true
                        }
                        onClicked: {
                            const keyboard = menuButton.keyboardClick
                            menuButton.keyboardClick = false
                            row.rowMenuClicked(keyboard ? 0 : menuButton.pressX, keyboard ? menuButton.height : menuButton.pressY)
                        }
                        contentItem: Item {
                            Column {
                                anchors.centerIn: parent
                                width: 4
                                height: 14
                                spacing: 1
                                Repeater {
                                    model: 3
                                    Rectangle {
                                        width: 4
                                        height: 4
                                        radius: 2
                                        color: Colors.brushTextSecondary
                                    }
                                }
                            }
                        }
                        HubToolTip {
                            text: "More actions"
                            shown: menuButton.hovered
                        }
                    }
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
