import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The project editor's permissions column over its HubProjectEditorViewModel: the narrow "Permissions" tab while the
// panel is closed, else the panel "Member permissions" (access mode, the simple upload rule of the selected linked
// folder, the fine-grained rules of the selected item, "View as" and the reset), which scrolls inside itself. As
// wide as what it shows: 36, or the editor's panel width.
Item {
    id: column
    objectName: "PermissionsColumn"

    property HubProjectEditorViewModel viewModel: null
    // The editor's access rules, which the panel shows and edits.
    readonly property HubProjectAccessViewModel access: viewModel !== null ? viewModel.access : null
    readonly property bool panelOpen: access !== null && access.isPermissionsPanelOpen

    implicitWidth: panelOpen ? access.permissionsPanelWidth : 36
    clip: true

    // Icons on a 16 × 16 grid.
    readonly property string padlockPath: "M4.5 7V5a3.5 3.5 0 0 1 7 0v2h1a1 1 0 0 1 1 1v6a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1V8a1 1 0 0 1 1-1zm1.5 0h4V5a2 2 0 0 0-4 0z"
    readonly property string chevronLeftPath: "M10.3 1.3 11.7 2.7 6.4 8l5.3 5.3-1.4 1.4L3.6 8z"
    readonly property string chevronRightPath: "M5.7 1.3 4.3 2.7 9.6 8l-5.3 5.3 1.4 1.4L12.4 8z"
    readonly property string uploadPath: "M8 1.5 12.5 6H9.3v5H6.7V6H3.5zM2.5 12.8h11v1.7h-11z"

    // The index of the previewed member or group among the choices, -1 for none.
    function previewIndex() {
        if (access === null || access.selectedPreviewPrincipal === undefined
                || access.selectedPreviewPrincipal === null)
            return -1
        const principals = access.previewPrincipals
        for (let i = 0; i < principals.length; ++i) {
            if (principals[i].label === access.selectedPreviewPrincipal.label)
                return i
        }
        return -1
    }

    // A card on the first surface.
    component Card: HairlineBorder {
        id: card
        property real padding: 10
        default property alias content: cardContent.data
        property alias spacing: cardContent.spacing
        Layout.fillWidth: true
        radius: 8
        color: Colors.brushSurface1
        implicitHeight: cardContent.implicitHeight + 2 * padding
        ColumnLayout {
            id: cardContent
            anchors.fill: parent
            anchors.margins: card.padding
        }
    }
    component CardText: Text {
        Layout.fillWidth: true
        textFormat: Text.PlainText
        color: Colors.brushTextPrimary
    }

    // Closed: the tab, stretched over the body's height at the right edge.
    PermissionsTabButton {
        id: tab
        objectName: "PermissionsTab"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        width: 36
        padding: 0
        leftRadius: 8
        rightRadius: 0
        visible: !column.panelOpen
        onClicked: if (column.viewModel !== null) column.access.togglePermissionsPanelCommand.execute(undefined)
        HubToolTip { text: "Show member permissions"; shown: tab.hovered }
        contentItem: Item {
            Column {
                anchors.centerIn: parent
                spacing: 10
                ShapeIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 16
                    height: 16
                    bounds: Qt.rect(0, 0, 16, 16)
                    path: column.padlockPath
                    fillColor: Colors.brushTextSecondary
                }
                // Turned to read from top to bottom, in an item as large as the turned text.
                Item {
                    objectName: "PermissionsTabCaption"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: caption.implicitHeight
                    height: caption.implicitWidth
                    Text {
                        id: caption
                        anchors.centerIn: parent
                        rotation: 90
                        text: "Permissions"
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: Colors.brushTextSecondary
                    }
                }
                ShapeIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 12
                    height: 12
                    bounds: Qt.rect(0, 0, 16, 16)
                    path: column.chevronLeftPath
                    fillColor: Colors.brushTextSecondary
                }
            }
        }
    }

    // Open: the panel.
    HairlineBorder {
        id: panel
        objectName: "PermissionsPanel"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        width: column.access !== null ? column.access.permissionsPanelWidth : 0
        radius: 10
        color: Colors.brushSurface2
        visible: column.panelOpen

        Flickable {
            id: panelScroll
            objectName: "PermissionsScroll"
            anchors.fill: parent
            anchors.margins: 12
            clip: true
            contentWidth: width
            contentHeight: stack.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            ScrollBar.vertical: ScrollBar {
                objectName: "PermissionsScrollBar"
                policy: panelScroll.contentHeight > panelScroll.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            ColumnLayout {
                id: stack
                width: panelScroll.width
                spacing: 8

                // 1. The header.
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Text {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        text: "Member permissions"
                        textFormat: Text.PlainText
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    IconButton {
                        id: collapseButton
                        objectName: "PermissionsCollapseButton"
                        Layout.rightMargin: 10
                        Accessible.name: "Hide member permissions"
                        onClicked: {
                            if (column.viewModel !== null)
                                column.access.togglePermissionsPanelCommand.execute(undefined)
                        }
                        contentItem: Item {
                            ShapeIcon {
                                objectName: "PermissionsCollapseChevron"
                                anchors.centerIn: parent
                                width: 14
                                height: 14
                                bounds: Qt.rect(0, 0, 16, 16)
                                path: column.chevronRightPath
                                fillColor: Colors.brushTextSecondary
                            }
                        }
                        HubToolTip { text: "Hide member permissions"; shown: collapseButton.hovered }
                    }
                }

                // 2. The access mode.
                Card {
                    objectName: "AccessModeCard"
                    padding: 8
                    spacing: 6
                    CardText {
                        text: "Access mode"
                        font.weight: Font.DemiBold
                    }
                    HairlineBorder {
                        objectName: "AccessModeSwitch"
                        Layout.fillWidth: true
                        radius: 10
                        color: Colors.brushSurface2
                        implicitHeight: permissiveSegments.implicitHeight + 8
                        RowLayout {
                            id: permissiveSegments
                            objectName: "PermissiveSegments"
                            anchors.fill: parent
                            anchors.margins: 4
                            spacing: 0
                            visible: column.access !== null && column.access.isPermissive
                            SegmentButtonActive {
                                objectName: "SimpleSegmentActive"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                text: "Simple"
                            }
                            SegmentButton {
                                objectName: "FineGrainedSegment"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                text: "Fine-grained"
                                onClicked: {
                                    if (column.viewModel !== null)
                                        column.access.useRestrictiveModeCommand.execute(undefined)
                                }
                            }
                        }
                        RowLayout {
                            objectName: "RestrictiveSegments"
                            anchors.fill: parent
                            anchors.margins: 4
                            spacing: 0
                            visible: column.access !== null && column.access.isRestrictive
                            SegmentButton {
                                objectName: "SimpleSegment"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                text: "Simple"
                                onClicked: {
                                    if (column.viewModel !== null)
                                        column.access.usePermissiveModeCommand.execute(undefined)
                                }
                            }
                            SegmentButtonActive {
                                objectName: "FineGrainedSegmentActive"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                text: "Fine-grained"
                            }
                        }
                    }
                    CardText {
                        objectName: "ModeDefaultsText"
                        text: column.access !== null ? column.access.modeDefaultsText : ""
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                    CardText {
                        objectName: "CustomRuleSummary"
                        text: column.access !== null ? column.access.customRuleSummary : ""
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                }

                // 3. The simple upload rule of the selected linked folder.
                Card {
                    objectName: "SimpleUploadsCard"
                    spacing: 8
                    visible: column.access !== null && column.access.isPermissive
                    GhostButton {
                        id: uploadButton
                        objectName: "SimpleUploadButton"
                        Layout.fillWidth: true
                        enabled: column.viewModel !== null && column.viewModel.selectedCanToggleUploads
                        onClicked: {
                            if (column.viewModel !== null)
                                column.access.toggleUploadFolderCommand.execute(undefined)
                        }
                        contentItem: Item {
                            implicitWidth: uploadRow.implicitWidth
                            implicitHeight: uploadRow.implicitHeight
                            Row {
                                id: uploadRow
                                anchors.centerIn: parent
                                spacing: 8
                                ShapeIcon {
                                    objectName: "SimpleUploadIcon"
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 16
                                    height: 16
                                    bounds: Qt.rect(0, 0, 16, 16)
                                    path: column.uploadPath
                                    fillColor: Colors.brushTextSecondary
                                }
                                Text {
                                    objectName: "SimpleUploadText"
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: column.access !== null ? column.access.uploadToggleText : ""
                                    textFormat: Text.PlainText
                                    font.weight: Font.DemiBold
                                    color: Colors.brushTextPrimary
                                }
                            }
                        }
                        HubToolTip {
                            text: "Allow or disable uploads into this linked folder"
                            shown: uploadButton.hovered
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Text {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            text: "This item and descendants"
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            color: Colors.brushTextPrimary
                        }
                        StudioSwitch {
                            id: scopeSwitch
                            objectName: "SimpleUploadScopeSwitch"
                            Layout.alignment: Qt.AlignVCenter
                            text: ""
                            spacing: 0
                            enabled: column.viewModel !== null && column.viewModel.selectedCanToggleUploads
                            checked: column.access !== null && column.access.simpleUploadRecursive
                            onToggled: {
                                if (column.viewModel !== null)
                                    column.access.simpleUploadRecursive = checked
                                checked = Qt.binding(() => column.access !== null
                                                           && column.access.simpleUploadRecursive)
                            }
                            HubToolTip {
                                text: "On: include descendant folders. Off: this folder only."
                                shown: scopeSwitch.hovered
                            }
                        }
                    }
                }

                // 4. The fine-grained rules of the selected item.
                ColumnLayout {
                    objectName: "FineGrainedRules"
                    Layout.fillWidth: true
                    spacing: 8
                    visible: column.access !== null && column.access.isRestrictive
                    Text {
                        objectName: "PermissionSelectionMessage"
                        Layout.fillWidth: true
                        text: column.access !== null ? column.access.permissionSelectionMessage : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                        visible: column.viewModel !== null
                                 && IsStringNotEmptyConverter.convert(column.access.permissionSelectionMessage)
                    }
                    ColumnLayout {
                        objectName: "PermissionRuleList"
                        Layout.fillWidth: true
                        spacing: 8
                        Repeater {
                            model: column.access !== null ? column.access.permissionRows : null
                            HubPermissionRuleCard {
                                required property HubAclPermissionRowViewModel item
                                Layout.fillWidth: true
                                row: item
                            }
                        }
                    }
                }

                // 5. The preview as one member or group.
                Card {
                    objectName: "ViewAsCard"
                    spacing: 7
                    visible: column.access !== null && column.access.isRestrictive
                    CardText {
                        text: "View as"
                        font.weight: Font.DemiBold
                    }
                    CardText {
                        text: "Pick a member or group to preview their access. The tree starts collapsed; expand folders to inspect what they can see."
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: Colors.brushTextSecondary
                    }
                    StudioCombo {
                        id: viewAs
                        objectName: "ViewAsCombo"
                        Layout.fillWidth: true
                        model: column.access !== null ? column.access.previewPrincipals : []
                        displayText: currentIndex >= 0 ? column.access.previewPrincipals[currentIndex].label : ""
                        currentIndex: column.previewIndex()
                        delegate: ItemDelegate {
                            id: option
                            required property var modelData
                            required property int index
                            objectName: "ViewAsChoice:" + modelData.label
                            width: ListView.view ? ListView.view.width : implicitWidth
                            highlighted: ListView.isCurrentItem
                            background: Rectangle {
                                anchors.fill: parent
                                anchors.leftMargin: 4
                                anchors.rightMargin: 4
                                anchors.topMargin: 1
                                anchors.bottomMargin: 1
                                radius: 6
                                color: option.highlighted ? Colors.brushSurface1 : StudioTheme.transparent
                            }
                            contentItem: Text {
                                text: option.modelData.label
                                textFormat: Text.PlainText
                                color: Colors.brushTextPrimary
                                elide: Text.ElideRight
                                verticalAlignment: Text.AlignVCenter
                            }
                        }
                        onActivated: index => {
                            if (column.viewModel !== null)
                                column.access.selectedPreviewPrincipal = column.access.previewPrincipals[index]
                            currentIndex = Qt.binding(column.previewIndex)
                        }
                    }
                    GhostButton {
                        objectName: "ViewAsExitPreviewButton"
                        text: "Exit preview"
                        visible: column.access !== null && column.access.isPreviewActive
                        onClicked: if (column.viewModel !== null) column.access.exitPreviewCommand.execute(undefined)
                    }
                }

                // 6. The reset.
                DangerButton {
                    objectName: "ResetAllPermissionsButton"
                    text: "Reset all permissions"
                    enabled: column.access !== null && column.access.canResetPermissions
                    onClicked: {
                        if (column.viewModel !== null)
                            column.access.resetSimplePermissionsCommand.execute(undefined)
                    }
                }
            }
        }
    }
}
