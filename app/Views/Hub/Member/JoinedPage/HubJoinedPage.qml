import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The member's page of the selected joined hub over the hub page's `viewModel` (a HubViewModel): the header
// (HubJoinedHeader: title, subtitle with the Internal or External badge, project ID, sleep-prevention badge of the
// window's model, connection details, Retry, branding, close), the joining, access-denied and status panels
// (HubJoinedPanels), and the tabs Files (transfer strip, remote browser, upload wizard), the pending transfers and
// Settings (this hub's save mode). Shown while a joined hub is selected; built once. Every text from the owner is
// plain.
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
        HubJoinedHeader {
            viewModel: page.viewModel
            windowViewModel: page.windowViewModel
            joinedHub: page.joinedHub
            branding: page.branding
            onCommandRequested: (command, parameter) => page.run(command, parameter)
        }

        // Row 1: the joining, access-denied and status panels.
        HubJoinedPanels {
            viewModel: page.viewModel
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
                                HubJoinedPanelText {
                                    objectName: "JoinedReceivePolicyDescription"
                                    Layout.fillWidth: true
                                    text: page.viewModel !== null ? page.viewModel.joinedReceivePolicyDescription : ""
                                    font.pixelSize: 12
                                    color: Colors.brushTextSecondary
                                }
                                HubJoinedPanelText {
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
