import QtQuick
import QtQuick.Layouts
import Brevantix

// The badge strip of a tree row, always in this order: linked folder, transfer activity, upload, loading, virtual
// folder, the unavailable badges, access, download blocked, and the "More actions" button.
RowLayout {
    id: strip
    objectName: "BadgeStrip"

    property HubNodeViewModel node: null
    property HubProjectEditorViewModel editor: null
    readonly property alias menuButton: menuButton

    // A click on the "More actions" button at (x, y) of the button; below the button for a click from the keyboard.
    signal menuClicked(real x, real y)

    spacing: 6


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

    FolderKindBadge {
        id: linkedBadge
        objectName: "LinkedFolderBadge"
        text: "Linked"
        color: "#124C9EFF"
        border.color: "#334C9EFF"
        visible: strip.node !== null && strip.node.isNestedLinkedFolder
        HoverHandler { id: linkedHover }
        HubToolTip {
            text: strip.node !== null ? strip.node.toolTipText : ""
            shown: linkedHover.hovered
        }
    }
    GhostButton {
        id: transfersButton
        objectName: "TransferActivityButton"
        visible: strip.node !== null && strip.node.hasTransferActivity
        text: strip.node !== null ? strip.node.transferActivityText : ""
        leftPadding: 6
        rightPadding: 6
        topPadding: 2
        bottomPadding: 2
        font.pixelSize: 10
        onClicked: {
            if (strip.editor !== null)
                strip.editor.access.showTransferActivityCommand.execute(strip.node)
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
        visible: strip.node !== null && strip.node.showUploadIcon
        HoverHandler { id: uploadHover }
        HubToolTip {
            text: strip.node !== null ? strip.node.uploadIconTip : ""
            shown: uploadHover.hovered
        }
    }
    // Hover only, for the tooltip: the bar itself takes no input.
    Item {
        objectName: "LoadingBar"
        Layout.preferredWidth: 40
        Layout.preferredHeight: 3
        Layout.alignment: Qt.AlignVCenter
        visible: strip.node !== null && strip.node.isLoadingChildren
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
        visible: strip.node !== null && strip.node.isVirtualFolder
    }
    UnavailableBadge {
        objectName: "UnavailableFolderBadge"
        text: "Folder unavailable"
        visible: strip.node !== null && strip.node.isBrokenMount
    }
    UnavailableBadge {
        objectName: "UnavailableFileBadge"
        text: "File unavailable"
        visible: strip.node !== null && strip.node.isMissingSource
    }
    Rectangle {
        objectName: "AccessBadge"
        radius: 6
        color: "#1A4C9EFF"
        border.color: Colors.brushAccent
        border.width: 1
        implicitWidth: accessText.implicitWidth + 16
        implicitHeight: accessText.implicitHeight + 8
        visible: strip.node !== null && strip.node.hasAccessBadge
        Text {
            id: accessText
            anchors.centerIn: parent
            text: strip.node !== null ? strip.node.accessBadge : ""
            textFormat: Text.PlainText
            font.pixelSize: 12
            font.weight: Font.Bold
            color: Colors.brushTextPrimary
        }
        HoverHandler { id: accessHover }
        HubToolTip {
            text: strip.node !== null ? strip.node.accessBadgeTip : ""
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
        visible: strip.node !== null && strip.node.isPreviewDownloadBlocked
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
        visible: strip.node !== null && !strip.node.isPlaceholder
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
            strip.menuClicked(keyboard ? 0 : menuButton.pressX, keyboard ? menuButton.height : menuButton.pressY)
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
