import QtQuick
import QtQuick.Layouts
import Brevantix

// The joined project's header: its title, the creator's address with the workspace badges, the project id, and
// beside them the sleep-prevention badge, the connection details, Retry, the hub's branding and Deselect.
RowLayout {
    id: header
    objectName: "JoinedHeader"

    property HubViewModel viewModel: null
    // The window's view model (a MainWindowViewModel), for the sleep-prevention badge; anything else hides it.
    property var windowViewModel: null
    property JoinedHubDisplay joinedHub: null
    property var branding: null
    // A command to run with its parameter, when it can run with it.
    signal commandRequested(QtObject command, var parameter)

    Layout.fillWidth: true
    Layout.bottomMargin: 4
    spacing: 0

    Flow {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        spacing: 0
        Text {
            objectName: "JoinedTitleText"
            // At most 360 for the text, then its 16 of margin.
            width: Math.min(implicitWidth, 360 + rightPadding)
            rightPadding: 16
            height: Math.max(implicitHeight, chip.height)
            verticalAlignment: Text.AlignVCenter
            text: header.joinedHub !== null ? header.joinedHub.title : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 22
            font.weight: Font.Bold
            color: Colors.brushTextPrimary
        }
        Item {
            id: chip
            objectName: "JoinedSubtitleChip"
            width: chipRow.implicitWidth + 20 + 8
            height: chipRow.implicitHeight + 8
            Row {
                id: chipRow
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                // The creator's address, at most 360 wide: cut with an ellipsis, and selectable (while
                // the selectable copy has the focus it shows instead, clipped to the same width).
                Item {
                    objectName: "JoinedSubtitle"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: header.joinedHub !== null && header.joinedHub.hasSubtitle
                    width: Math.min(subtitleText.implicitWidth, 360)
                    height: subtitleText.implicitHeight
                    Text {
                        objectName: "JoinedSubtitleElided"
                        anchors.fill: parent
                        visible: !subtitleText.activeFocus
                        text: subtitleText.text
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                    TextEdit {
                        id: subtitleText
                        objectName: "JoinedSubtitleText"
                        anchors.fill: parent
                        clip: true
                        opacity: activeFocus ? 1 : 0
                        text: header.joinedHub !== null ? header.joinedHub.subtitle : ""
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                        selectionColor: Colors.brushAccent
                    }
                }
                StatusBadge {
                    id: internalBadge
                    objectName: "JoinedInternalBadge"
                    anchors.verticalCenter: parent.verticalCenter
                    kind: "success"
                    visible: header.branding !== null && header.branding.isSameWorkspace === true
                    text: "Internal"
                    label.font.pixelSize: 11
                    label.font.weight: Font.DemiBold
                    label.color: Colors.brushSuccess
                    HoverHandler { id: internalHover }
                    HubToolTip { text: "Same workspace as you"; shown: internalHover.hovered }
                }
                StatusBadge {
                    objectName: "JoinedExternalBadge"
                    anchors.verticalCenter: parent.verticalCenter
                    kind: "warning"
                    visible: header.branding !== null && header.branding.showExternalBadge === true
                    text: "External"
                    label.font.pixelSize: 11
                    label.font.weight: Font.DemiBold
                    label.color: Colors.brushWarning
                    HoverHandler { id: externalHover }
                    HubToolTip { text: "Not in your workspace"; shown: externalHover.hovered }
                }
            }
        }
        Item {
            objectName: "JoinedProjectIdChip"
            visible: header.joinedHub !== null && header.joinedHub.hasProjectId
            width: projectIdText.implicitWidth + 20 + 8
            height: Math.max(projectIdText.implicitHeight + 8, chip.height)
            TextEdit {
                id: projectIdText
                objectName: "JoinedProjectIdText"
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                visible: header.joinedHub !== null && header.joinedHub.hasProjectId
                text: header.joinedHub !== null ? header.joinedHub.projectIdDisplay : ""
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                font.pixelSize: 10
                font.family: StudioTheme.codeFontFamily
                opacity: 0.65
                color: Colors.brushTextSecondary
            }
        }
    }

    RowLayout {
        Layout.alignment: Qt.AlignTop
        Layout.leftMargin: 12
        spacing: 4
        WakeBadge {
            objectName: "JoinedSleepPreventionIndicator"
            Layout.alignment: Qt.AlignVCenter
            iconSize: 14
            visible: header.windowViewModel !== null && header.windowViewModel !== undefined
                     && header.windowViewModel.showCoffeeCup === true
            tip: header.windowViewModel !== null && header.windowViewModel !== undefined
                 && header.windowViewModel.coffeeCupTooltip !== undefined
                 ? header.windowViewModel.coffeeCupTooltip : ""
        }
        GhostButton {
            id: detailsButton
            objectName: "JoinedConnectionDetailsButton"
            Layout.alignment: Qt.AlignVCenter
            visible: header.viewModel !== null && header.viewModel.showJoinedConnectionDetails
            borderWidth: 0
            leftPadding: 6
            rightPadding: 6
            topPadding: 4
            bottomPadding: 4
            enabled: header.viewModel !== null && header.viewModel.showJoinedRelayGuidanceCommand.canExecute
            onClicked: {
                if (header.viewModel !== null)
                    header.commandRequested(header.viewModel.showJoinedRelayGuidanceCommand, undefined)
            }
            contentItem: ConnectionStatusIndicator {
                objectName: "JoinedConnectionStatus"
                route: header.viewModel !== null ? header.viewModel.joinedConnectionRoute : 0
                font.pixelSize: 12
            }
            HubToolTip { text: "Connection details and diagnostics"; shown: detailsButton.hovered }
        }
        PrimaryButton {
            objectName: "JoinedRetryButton"
            Layout.alignment: Qt.AlignVCenter
            text: "Retry"
            visible: header.viewModel !== null && header.viewModel.showJoinedRetry
            enabled: header.viewModel !== null && header.viewModel.retryJoinedHubCommand.canExecute
            onClicked: {
                if (header.viewModel !== null)
                    header.commandRequested(header.viewModel.retryJoinedHubCommand, undefined)
            }
        }
        WorkspaceBrandingView {
            id: headerBranding
            objectName: "HubHeaderBranding"
            Layout.alignment: Qt.AlignVCenter
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Binding on branding {
                when: header.viewModel !== null
                value: header.viewModel !== null ? header.viewModel.headerBranding : headerBranding.branding
            }
        }
        CloseIconButton {
            id: deselectButton
            objectName: "DeselectJoinedHubButton"
            Layout.alignment: Qt.AlignVCenter
            text: "\u2715"
            enabled: header.viewModel !== null && header.viewModel.deselectJoinedHubCommand.canExecute
            onClicked: {
                if (header.viewModel !== null)
                    header.commandRequested(header.viewModel.deselectJoinedHubCommand, undefined)
            }
            HubToolTip { text: "Deselect project"; shown: deselectButton.hovered }
        }
    }
}
