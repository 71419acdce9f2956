import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The transfer room: the header (the peer and its badges, the workspace branding, the route button, the
// speed-limit and wake badges, "Speed Limits" and "Leave Transfer") above two equal columns: the drop zone with
// the staged items and their buttons, and the status panel (the progress group with Pause, Resume and Cancel, then
// the outcome and notice sections).
Item {
    id: page

    property QtObject viewModel
    // Stages the local files of a drop (stageUrls(urls) → whether anything was staged).
    property QtObject dropTarget
    // The locale of the progress figure.
    property var uiLocale: Qt.locale()

    readonly property int roomState: vm.member("state") !== null ? vm.member("state") : -1

    // "{0:F1}%": one digit after the locale's decimal separator, then a percent sign.
    function percentText(value) {
        const number = typeof value === "number" && isFinite(value) ? value : 0
        return number.toLocaleString(page.uiLocale, "f", 1) + "%"
    }

    // A drop on the drop zone: its local files are staged through the window's target. `carried` is the list the
    // drag brought in, used when the drop itself arrives without its data (some X drops do).
    function stageDrop(drop, carried) {
        const urls = drop.urls && drop.urls.length > 0 ? drop.urls : (carried || [])
        return !!drop.hasUrls && !!page.dropTarget && !!page.viewModel && page.dropTarget.stageUrls(urls) === true
    }

    ViewModelAccess { id: vm; viewModel: page.viewModel }
    ViewModelAccess { id: room; viewModel: page.viewModel ? page.viewModel.room : null }
    // The speed limits: the window model's settings child.
    ViewModelAccess { id: settingsAccess; viewModel: page.viewModel ? page.viewModel.settings : null }

    // A warning or success badge of the header: padding 6, 3 and an 11-point semi-bold label, or the children given
    // (an icon and a text) in a row.
    component HeaderBadge: StatusBadge {
        id: headerBadge
        property string tip
        default property alias extras: extra.data
        property alias rowSpacing: extra.spacing
        readonly property bool hasExtras: extra.children.length > 0
        implicitWidth: (hasExtras ? extra.implicitWidth : label.implicitWidth) + 12
        implicitHeight: (hasExtras ? extra.implicitHeight : label.implicitHeight) + 6
        label.font.pixelSize: 11
        label.font.weight: Font.DemiBold
        label.color: kind === "success" ? Colors.brushSuccess : Colors.brushWarning
        Row {
            id: extra
            anchors.centerIn: parent
            spacing: 5
        }
        HoverHandler { id: hover }
        HubToolTip {
            text: headerBadge.tip
            shown: hover.hovered && headerBadge.tip.length > 0
        }
    }
    component BadgeText: Text {
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        font.pixelSize: 11
        font.weight: Font.DemiBold
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The header.
        RowLayout {
            objectName: "RoomHeader"
            Layout.fillWidth: true
            Layout.bottomMargin: 10
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 16
                RowLayout {
                    Layout.alignment: Qt.AlignVCenter
                    Layout.maximumWidth: page.width * 0.45
                    spacing: 8
                    Text {
                        objectName: "peerEmail"
                        Layout.alignment: Qt.AlignVCenter
                        Layout.fillWidth: true
                        text: room.text("peerDisplayEmail")
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 15
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                    }
                    HeaderBadge {
                        objectName: "UnknownBadge"
                        Layout.alignment: Qt.AlignVCenter
                        kind: "warning"
                        text: "Unknown"
                        tip: "Peer has no verified identity"
                        visible: room.flag("isAnonymousPeer")
                    }
                    HeaderBadge {
                        objectName: "InternalBadge"
                        Layout.alignment: Qt.AlignVCenter
                        kind: "success"
                        tip: "Same workspace as you"
                        visible: vm.flag("isSameWorkspace")
                        rowSpacing: 4
                        RoomIcon {
                            width: 10
                            height: 10
                            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                            name: "check"
                            color: Colors.brushSuccess
                        }
                        BadgeText {
                            text: "Internal"
                            color: Colors.brushSuccess
                        }
                    }
                    HeaderBadge {
                        objectName: "ExternalBadge"
                        Layout.alignment: Qt.AlignVCenter
                        kind: "warning"
                        text: "External"
                        tip: "Not in your workspace"
                        // Never beside "Internal".
                        visible: vm.flag("showExternalBadge") && !vm.flag("isSameWorkspace")
                    }
                }
                WorkspaceBrandingView {
                    id: branding
                    objectName: "QuickRoomBranding"
                    Layout.alignment: Qt.AlignVCenter
                }
                Binding {
                    target: branding
                    property: "branding"
                    value: vm.member("workspaceBranding")
                    when: vm.member("workspaceBranding") !== null
                }
                Item { Layout.fillWidth: true }
            }

            RowLayout {
                objectName: "RoomHeaderActions"
                Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                Layout.leftMargin: 12
                spacing: 8
                GhostButton {
                    id: connectionDetailsButton
                    objectName: "ConnectionDetailsButton"
                    Layout.alignment: Qt.AlignVCenter
                    borderWidth: 0
                    leftPadding: 6
                    rightPadding: 6
                    topPadding: 4
                    bottomPadding: 4
                    HubToolTip {
                        text: "Connection details and diagnostics"
                        shown: connectionDetailsButton.hovered
                    }
                    enabled: room.can("showRelayGuidanceCommand")
                    onClicked: room.run("showRelayGuidanceCommand")
                    // The button reads as its route ("Direct connection" or "Relay active").
                    text: routeIndicator.displayText
                    contentItem: ConnectionStatusIndicator {
                        id: routeIndicator
                        objectName: "RouteIndicator"
                        readonly property string text: displayText
                        route: vm.number("connectionRoute")
                        font.pixelSize: 12
                    }
                }
                HeaderBadge {
                    objectName: "SpeedLimitedBadge"
                    Layout.alignment: Qt.AlignVCenter
                    kind: "warning"
                    tip: "Speed limits are active"
                    visible: settingsAccess.flag("isSpeedLimitsActive")
                    RoomIcon {
                        width: 10
                        height: 10
                        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                        name: "triangle"
                        color: Colors.brushWarning
                    }
                    BadgeText {
                        text: "Speed Limited"
                        color: Colors.brushWarning
                    }
                }
                WakeBadge {
                    objectName: "RoomWakeBadge"
                    Layout.alignment: Qt.AlignVCenter
                    iconSize: 14
                    visible: vm.flag("showCoffeeCup")
                    tip: vm.text("coffeeCupTooltip")
                }
                GhostButton {
                    objectName: "SpeedLimitsButton"
                    Layout.alignment: Qt.AlignVCenter
                    text: "Speed Limits"
                    enabled: settingsAccess.can("openSpeedLimitsCommand")
                    onClicked: settingsAccess.run("openSpeedLimitsCommand", Window.window)
                }
                DangerButton {
                    objectName: "LeaveTransferButton"
                    Layout.alignment: Qt.AlignVCenter
                    text: "Leave Transfer"
                    enabled: vm.flag("canExitRoom") && vm.can("backToLobbyCommand")
                    onClicked: vm.run("backToLobbyCommand")
                }
            }
        }

        // The work area.
        RowLayout {
            objectName: "RoomWorkArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            GlassCard {
                id: dropZone
                objectName: "DropZone"
                implicitWidth: 0
                implicitHeight: 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                Layout.rightMargin: 8
                borderColor: Colors.brushAccent
                borderWidth: 2
                color: roomDrop.containsDrag ? StudioTheme.outlineHover : Colors.brushGlassPanel

                DropArea {
                    id: roomDrop
                    objectName: "roomDropArea"
                    anchors.fill: parent
                    anchors.margins: -dropZone.padding
                    // Some X drops deliver their URLs only while the drag moves in.
                    property var draggedUrls: []
                    onEntered: drag => {
                        draggedUrls = drag.hasUrls ? drag.urls : []
                        drag.accepted = draggedUrls.some(url => String(url).startsWith("file:"))
                    }
                    onExited: draggedUrls = []
                    onDropped: drop => {
                        const staged = page.stageDrop(drop, draggedUrls)
                        draggedUrls = []
                        drop.accepted = staged
                    }
                }

                ColumnLayout {
                    anchors.fill: parent
                    spacing: 0
                    UploadPickerView {
                        objectName: "RoomUploadPicker"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        implicitHeight: 60
                        viewModel: vm.member("uploadPicker")
                    }
                    Item {
                        id: buttonArea
                        Layout.fillWidth: true
                        Layout.topMargin: 10
                        implicitHeight: buttons.implicitHeight
                        // Centred while the buttons fit on one line; wrapped lines keep the 8 gaps.
                        readonly property real lineWidth: browseFiles.implicitWidth + browseFolders.implicitWidth
                                                          + clearButton.implicitWidth + sendButton.implicitWidth + 24
                        Flow {
                            id: buttons
                            objectName: "DropZoneButtons"
                            width: Math.min(buttonArea.width, buttonArea.lineWidth)
                            anchors.horizontalCenter: parent.horizontalCenter
                            spacing: 8
                            OutlineButton {
                                id: browseFiles
                                objectName: "BrowseFilesButton"
                                text: "Browse Files"
                                enabled: Converters.inverseBool(vm.member("isTransferInitiated"))
                                         && vm.can("browseFilesCommand")
                                onClicked: vm.run("browseFilesCommand")
                            }
                            OutlineButton {
                                id: browseFolders
                                objectName: "BrowseFoldersButton"
                                text: "Browse Folders"
                                enabled: Converters.inverseBool(vm.member("isTransferInitiated"))
                                         && vm.can("browseFoldersCommand")
                                onClicked: vm.run("browseFoldersCommand")
                            }
                            GhostButton {
                                id: clearButton
                                objectName: "ClearStagedButton"
                                text: "Clear"
                                enabled: Converters.inverseBool(vm.member("isTransferInitiated"))
                                         && vm.can("clearStagedItemsCommand")
                                onClicked: vm.run("clearStagedItemsCommand")
                            }
                            PrimaryButton {
                                id: sendButton
                                objectName: "SendButton"
                                text: "Send"
                                enabled: vm.flag("canSend") && vm.can("sendFilesCommand")
                                onClicked: vm.run("sendFilesCommand")
                            }
                        }
                    }
                }
            }

            GlassCard {
                objectName: "StatusPanel"
                implicitWidth: 0
                implicitHeight: 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                Layout.leftMargin: 8

                ScrollView {
                    id: statusScroll
                    objectName: "StatusScroll"
                    anchors.fill: parent
                    clip: true
                    contentWidth: availableWidth
                    contentHeight: panel.implicitHeight
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                    ColumnLayout {
                        id: panel
                        objectName: "StatusPanelStack"
                        width: statusScroll.availableWidth
                        spacing: 12

                        // The progress group.
                        ColumnLayout {
                            objectName: "ProgressGroup"
                            Layout.fillWidth: true
                            visible: vm.flag("showTransferProgress")
                            spacing: 10
                            StudioProgressBar {
                                objectName: "TransferProgressBar"
                                Layout.fillWidth: true
                                from: 0
                                to: 100
                                value: vm.number("progressPercentage")
                            }
                            GridLayout {
                                objectName: "ProgressFigures"
                                Layout.fillWidth: true
                                visible: vm.flag("showStructuredProgress")
                                columns: 2
                                columnSpacing: 0
                                rowSpacing: 10
                                FigureLabel { text: "Progress" }
                                FigureValue {
                                    objectName: "ProgressPercentText"
                                    text: page.percentText(vm.member("progressPercentage"))
                                    font.weight: Font.Bold
                                }
                                FigureLabel { text: "Transferred" }
                                FigureValue {
                                    objectName: "ProgressBytesText"
                                    text: vm.text("progressBytesText")
                                }
                                FigureLabel {
                                    objectName: "SpeedLabel"
                                    text: "Speed"
                                    visible: Converters.isStringNotEmpty(vm.text("progressSpeedText"))
                                }
                                FigureValue {
                                    objectName: "ProgressSpeedText"
                                    text: vm.text("progressSpeedText")
                                    visible: Converters.isStringNotEmpty(text)
                                }
                                FigureLabel {
                                    objectName: "EtaLabel"
                                    text: "Time left"
                                    visible: Converters.isStringNotEmpty(vm.text("progressEtaText"))
                                }
                                FigureValue {
                                    objectName: "ProgressEtaText"
                                    text: vm.text("progressEtaText")
                                    visible: Converters.isStringNotEmpty(text)
                                }
                            }
                            Text {
                                objectName: "ProgressLine"
                                Layout.fillWidth: true
                                visible: Converters.inverseBool(vm.member("showStructuredProgress"))
                                text: vm.text("progressText")
                                textFormat: Text.PlainText
                                horizontalAlignment: Text.AlignHCenter
                                wrapMode: Text.Wrap
                                font.pixelSize: 13
                                font.weight: Font.Bold
                                color: Colors.brushTextPrimary
                            }
                            RowLayout {
                                objectName: "TransferControls"
                                Layout.alignment: Qt.AlignHCenter
                                visible: vm.flag("showTransferControls")
                                spacing: 12
                                PrimaryButton {
                                    objectName: "PauseButton"
                                    text: "Pause"
                                    visible: Converters.enumToBool(page.roomState, AppState.inRoomTransferring)
                                    enabled: vm.can("pauseTransferCommand")
                                    onClicked: vm.run("pauseTransferCommand")
                                }
                                PrimaryButton {
                                    objectName: "ResumeButton"
                                    text: "Resume"
                                    visible: Converters.enumToBool(page.roomState, AppState.inRoomPaused)
                                    enabled: vm.flag("canResume") && vm.can("resumeTransferCommand")
                                    onClicked: vm.run("resumeTransferCommand")
                                }
                                DangerButton {
                                    objectName: "CancelTransferButton"
                                    text: "Cancel"
                                    enabled: vm.can("cancelTransferCommand")
                                    onClicked: vm.run("cancelTransferCommand")
                                }
                            }
                            Rectangle {
                                Layout.fillWidth: true
                                Layout.topMargin: 4
                                Layout.bottomMargin: 16
                                implicitHeight: 1
                                color: StudioTheme.inputBorder
                            }
                        }

                        TransferOutcomes {
                            objectName: "TransferOutcomes"
                            Layout.fillWidth: true
                            viewModel: page.viewModel
                        }
                    }
                }
            }
        }
    }

    component FigureLabel: Text {
        Layout.alignment: Qt.AlignVCenter
        Layout.rightMargin: 16
        font.pixelSize: 14
        color: Colors.brushTextSecondary
    }
    component FigureValue: Text {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: Colors.brushTextPrimary
    }
}
