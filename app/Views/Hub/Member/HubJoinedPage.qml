import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The member's page of the selected joined hub over the hub page's `viewModel` (a HubViewModel): the header (title,
// subtitle with the Internal or External badge, project ID, sleep-prevention badge of the window's model, connection
// details, Retry, branding, close), the joining, access-denied and status panels, and the tabs Files (transfer
// strip, remote browser, upload wizard), the pending transfers and Settings (this hub's save mode). Shown while a
// joined hub is selected; built once. Every text from the owner is plain.
Item {
    id: page
    objectName: "JoinedHubPage"

    property HubViewModel viewModel: null
    // The window's view model (a MainWindowViewModel), for the sleep-prevention badge; anything else hides it.
    property var windowViewModel: null

    readonly property JoinedHubDisplay joinedHub: viewModel !== null
                                                   ? viewModel.selectedJoinedHub as JoinedHubDisplay : null
    readonly property var branding: viewModel !== null ? viewModel.joinedBranding : null
    readonly property alias tabs: tabs
    readonly property alias policySelector: policySelector
    readonly property alias remoteBrowser: remoteBrowser
    readonly property alias uploadWizard: uploadWizard
    readonly property alias transferStrip: transferStrip

    visible: joinedHub !== null

    function run(command, parameter) {
        if (command !== null && command.canExecuteWith(parameter))
            command.execute(parameter)
    }

    // The save-mode choice: runs the page's command when it differs from the mode in force, then shows the mode
    // in force again once the command has ended (a refused or failed change snaps back).
    function choosePolicy(index) {
        if (viewModel === null)
            return
        const command = viewModel.setJoinedReceivePolicyCommand
        if (index >= 0 && index !== viewModel.joinedReceivePolicyIndex && command.canExecuteWith(index)) {
            command.execute(index)
            if (command.running) {
                policyResync.pending = true
                return
            }
        }
        resyncPolicy()
    }
    function resyncPolicy() {
        policyResync.pending = false
        policySelector.currentIndex = Qt.binding(function() {
            return page.viewModel !== null ? page.viewModel.joinedReceivePolicyIndex : 0
        })
    }
    Connections {
        id: policyResync
        property bool pending: false
        target: page.viewModel !== null ? page.viewModel.setJoinedReceivePolicyCommand : null
        function onRunningChanged() {
            if (policyResync.pending && page.viewModel !== null && !page.viewModel.setJoinedReceivePolicyCommand.running)
                page.resyncPolicy()
        }
    }

    component PanelText: Text {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }
    component TabHeader: StudioButton {
        id: tabHeader
        property bool selected: false
        leftPadding: 12
        rightPadding: 12
        topPadding: 6
        bottomPadding: 6
        foreground: selected ? Colors.brushTextPrimary : Colors.brushTextSecondary
        fillHover: StudioTheme.ghostHover
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 2
            radius: 1
            color: Colors.brushAccent
            visible: tabHeader.selected
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Row 0: the header.
        RowLayout {
            objectName: "JoinedHeader"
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
                    text: page.joinedHub !== null ? page.joinedHub.title : ""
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
                            visible: page.joinedHub !== null && page.joinedHub.hasSubtitle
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
                                text: page.joinedHub !== null ? page.joinedHub.subtitle : ""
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
                            visible: page.branding !== null && page.branding.isSameWorkspace === true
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
                            visible: page.branding !== null && page.branding.showExternalBadge === true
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
                    visible: page.joinedHub !== null && page.joinedHub.hasProjectId
                    width: projectIdText.implicitWidth + 20 + 8
                    height: Math.max(projectIdText.implicitHeight + 8, chip.height)
                    TextEdit {
                        id: projectIdText
                        objectName: "JoinedProjectIdText"
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        visible: page.joinedHub !== null && page.joinedHub.hasProjectId
                        text: page.joinedHub !== null ? page.joinedHub.projectIdDisplay : ""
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
                    visible: page.windowViewModel !== null && page.windowViewModel !== undefined
                             && page.windowViewModel.showCoffeeCup === true
                    tip: page.windowViewModel !== null && page.windowViewModel !== undefined
                         && page.windowViewModel.coffeeCupTooltip !== undefined
                         ? page.windowViewModel.coffeeCupTooltip : ""
                }
                GhostButton {
                    id: detailsButton
                    objectName: "JoinedConnectionDetailsButton"
                    Layout.alignment: Qt.AlignVCenter
                    visible: page.viewModel !== null && page.viewModel.showJoinedConnectionDetails
                    borderWidth: 0
                    leftPadding: 6
                    rightPadding: 6
                    topPadding: 4
                    bottomPadding: 4
                    enabled: page.viewModel !== null && page.viewModel.showJoinedRelayGuidanceCommand.canExecute
                    onClicked: {
                        if (page.viewModel !== null)
                            page.run(page.viewModel.showJoinedRelayGuidanceCommand, undefined)
                    }
                    contentItem: ConnectionStatusIndicator {
                        objectName: "JoinedConnectionStatus"
                        route: page.viewModel !== null ? page.viewModel.joinedConnectionRoute : 0
                        font.pixelSize: 12
                    }
                    HubToolTip { text: "Connection details and diagnostics"; shown: detailsButton.hovered }
                }
                PrimaryButton {
                    objectName: "JoinedRetryButton"
                    Layout.alignment: Qt.AlignVCenter
                    text: "Retry"
                    visible: page.viewModel !== null && page.viewModel.showJoinedRetry
                    enabled: page.viewModel !== null && page.viewModel.retryJoinedHubCommand.canExecute
                    onClicked: {
                        if (page.viewModel !== null)
                            page.run(page.viewModel.retryJoinedHubCommand, undefined)
                    }
                }
                WorkspaceBrandingView {
                    id: headerBranding
                    objectName: "HubHeaderBranding"
                    Layout.alignment: Qt.AlignVCenter
                    Layout.leftMargin: 8
                    Layout.rightMargin: 8
                    Binding on branding {
                        when: page.viewModel !== null
                        value: page.viewModel !== null ? page.viewModel.headerBranding : headerBranding.branding
                    }
                }
                CloseIconButton {
                    id: deselectButton
                    objectName: "DeselectJoinedHubButton"
                    Layout.alignment: Qt.AlignVCenter
                    text: "\u2715"
                    enabled: page.viewModel !== null && page.viewModel.deselectJoinedHubCommand.canExecute
                    onClicked: {
                        if (page.viewModel !== null)
                            page.run(page.viewModel.deselectJoinedHubCommand, undefined)
                    }
                    HubToolTip { text: "Deselect project"; shown: deselectButton.hovered }
                }
            }
        }

        // Row 1: the joining, access-denied and status panels.
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 8
            HairlineBorder {
                objectName: "JoiningPanel"
                Layout.fillWidth: true
                Layout.bottomMargin: 10
                visible: page.viewModel !== null && page.viewModel.isJoining
                radius: 10
                color: Colors.brushSurface2
                borderWidth: 1
                implicitHeight: joiningColumn.implicitHeight + 28
                ColumnLayout {
                    id: joiningColumn
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    anchors.topMargin: 14
                    anchors.bottomMargin: 14
                    spacing: 10
                    PanelText {
                        objectName: "JoiningPhaseText"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: page.viewModel !== null ? page.viewModel.joinedPhaseText : ""
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    IndeterminateBar {
                        objectName: "JoiningProgress"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 4
                        implicitHeight: 4
                    }
                }
            }
            Rectangle {
                objectName: "AccessDeniedPanel"
                Layout.fillWidth: true
                Layout.bottomMargin: 10
                visible: page.viewModel !== null && page.viewModel.showJoinedDenied
                radius: 8
                color: Colors.brushSurface2
                border.color: Colors.brushDanger
                border.width: 1
                implicitHeight: deniedText.implicitHeight + 16
                PanelText {
                    id: deniedText
                    objectName: "AccessDeniedText"
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    anchors.topMargin: 8
                    anchors.bottomMargin: 8
                    text: page.viewModel !== null ? page.viewModel.joinedAccessDeniedMessage : ""
                    font.pixelSize: 12
                    color: Colors.brushDanger
                }
            }
            HairlineBorder {
                objectName: "JoinedStatusPanel"
                Layout.fillWidth: true
                Layout.bottomMargin: 10
                visible: page.viewModel !== null && page.viewModel.showJoinedStatusMessage
                radius: 8
                color: Colors.brushSurface2
                borderWidth: 1
                implicitHeight: statusText.implicitHeight + 16
                PanelText {
                    id: statusText
                    objectName: "JoinedStatusText"
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    anchors.rightMargin: 10
                    anchors.topMargin: 8
                    anchors.bottomMargin: 8
                    horizontalAlignment: Text.AlignHCenter
                    text: page.viewModel !== null ? page.viewModel.joinedPhaseText : ""
                    font.pixelSize: 12
                    color: Colors.brushTextSecondary
                }
            }
        }

        // Row 2: the tabs, their selection held by the page's model.
        ColumnLayout {
            id: tabs
            objectName: "JoinedTabs"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            spacing: 0
            readonly property int currentIndex: page.viewModel !== null ? page.viewModel.selectedJoinedTabIndex : 0
            function select(index) {
                if (page.viewModel !== null && page.viewModel.selectedJoinedTabIndex !== index)
                    page.viewModel.selectedJoinedTabIndex = index
            }

            Row {
                objectName: "JoinedTabHeaders"
                spacing: 4
                TabHeader {
                    objectName: "FilesTabHeader"
                    text: "Files"
                    selected: tabs.currentIndex === 0
                    onClicked: tabs.select(0)
                }
                TabHeader {
                    id: pendingHeader
                    objectName: "PendingTransfersTabHeader"
                    selected: tabs.currentIndex === 1
                    onClicked: tabs.select(1)
                    contentItem: Item {
                        objectName: "PendingTransfersHeaderPadding"
                        implicitWidth: pendingHeaderText.implicitWidth + 6
                        implicitHeight: pendingHeaderText.implicitHeight
                        Text {
                            id: pendingHeaderText
                            objectName: "PendingTransfersHeaderText"
                            text: page.viewModel !== null ? page.viewModel.memberTransfers.pendingHubTransfersTabHeader : ""
                            textFormat: Text.PlainText
                            font: pendingHeader.font
                            color: pendingHeader.currentForeground
                        }
                    }
                }
                TabHeader {
                    objectName: "SettingsTabHeader"
                    text: "Settings"
                    selected: tabs.currentIndex === 2
                    onClicked: tabs.select(2)
                }
            }

            StackLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: tabs.currentIndex

                // Files: the strip, then the browser's rows, the wizard in the tree card's place.
                ColumnLayout {
                    objectName: "JoinedFilesTab"
                    spacing: 0
                    Item { Layout.preferredHeight: 10 }
                    HubActiveTransferStrip {
                        id: transferStrip
                        Layout.fillWidth: true
                        Layout.bottomMargin: visible ? 10 : 0
                        viewModel: page.viewModel
                    }
                    Item {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        HubRemoteBrowser {
                            id: remoteBrowser
                            anchors.fill: parent
                            viewModel: page.viewModel
                        }
                        HubUploadWizardPanel {
                            id: uploadWizard
                            anchors.fill: parent
                            viewModel: page.viewModel
                        }
                    }
                }

                // The pending transfers: the empty text or the cards.
                Item {
                    objectName: "JoinedTransfersTab"
                    Text {
                        objectName: "NoPendingTransfersText"
                        anchors.centerIn: parent
                        width: Math.min(360, parent.width)
                        visible: page.viewModel !== null && page.viewModel.memberTransfers.hasNoHubTransfers
                        text: "No pending transfers. Stopped or interrupted transfers will appear here."
                        textFormat: Text.PlainText
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: Colors.brushTextSecondary
                    }
                    ListView {
                        id: pendingList
                        objectName: "PendingTransfersList"
                        anchors.fill: parent
                        anchors.topMargin: 10
                        clip: true
                        spacing: 8
                        boundsBehavior: Flickable.StopAtBounds
                        visible: page.viewModel !== null && page.viewModel.memberTransfers.hasHubTransfers
                        model: page.viewModel !== null ? page.viewModel.memberTransfers.pendingHubTransfers : null
                        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                        delegate: HubTransferCard {
                            id: card
                            required property HubTransferItemViewModel item
                            objectName: "PendingTransferCard:" + item.itemPreview
                            width: ListView.view.width
                            directionLabel: item.directionLabel
                            itemPreview: item.itemPreview
                            destinationText: item.destinationText
                            stateText: item.stateText
                            showStateText: item.showStateText
                            progressPercent: item.progressPercent
                            showProgress: item.showProgress
                            progressText: item.progressText
                            bytesText: item.bytesText
                            finalStatsText: item.finalStatsText
                            errorText: item.errorDetail
                            outcomeBrush: item.outcomeBrush
                            primaryAction: item.resumeCommand
                            showPrimary: item.canResume
                            secondaryAction: item.deletePendingCommand
                            showSecondary: item.canDeletePending
                            secondaryTooltip: "Delete pending transfer"
                        }
                    }
                }

                // Settings: this hub's save mode.
                ScrollView {
                    objectName: "JoinedSettingsTab"
                    clip: true
                    contentWidth: availableWidth
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                    ColumnLayout {
                        width: Math.min(760, parent.width)
                        spacing: 12
                        Item { Layout.preferredHeight: 0 }
                        GlassCard {
                            Layout.fillWidth: true
                            implicitHeight: settingsColumn.implicitHeight + 2 * padding
                            ColumnLayout {
                                id: settingsColumn
                                width: parent.width
                                spacing: 12
                                Text {
                                    text: "DOWNLOADS ON THIS COMPUTER"
                                    textFormat: Text.PlainText
                                    font.pixelSize: 10
                                    font.weight: Font.Bold
                                    color: Colors.brushTextSecondary
                                }
                                Text {
                                    text: "Save mode"
                                    textFormat: Text.PlainText
                                    font.pixelSize: 13
                                    font.weight: Font.DemiBold
                                    color: Colors.brushTextPrimary
                                }
                                StudioCombo {
                                    id: policySelector
                                    objectName: "JoinedReceivePolicySelector"
                                    Layout.fillWidth: true
                                    model: page.viewModel !== null ? page.viewModel.receivePolicyOverrideNames : []
                                    currentIndex: page.viewModel !== null ? page.viewModel.joinedReceivePolicyIndex : 0
                                    onActivated: index => page.choosePolicy(index)
                                }
                                PanelText {
                                    objectName: "JoinedReceivePolicyDescription"
                                    Layout.fillWidth: true
                                    text: page.viewModel !== null ? page.viewModel.joinedReceivePolicyDescription : ""
                                    font.pixelSize: 12
                                    color: Colors.brushTextSecondary
                                }
                                PanelText {
                                    Layout.fillWidth: true
                                    text: "Applies to new downloads from this Hub on this computer. Uploads use the Hub server's save mode."
                                    font.pixelSize: 12
                                    color: Colors.brushTextSecondary
                                }
                                GhostButton {
                                    objectName: "JoinedSaveModeGuideButton"
                                    Layout.alignment: Qt.AlignLeft
                                    text: "Save mode guide"
                                    enabled: page.viewModel !== null && page.viewModel.openReceivePolicyHelpCommand.canExecute
                                    onClicked: {
                                        if (page.viewModel !== null)
                                            page.run(page.viewModel.openReceivePolicyHelpCommand, undefined)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
