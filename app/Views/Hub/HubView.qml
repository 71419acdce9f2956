import QtQuick
import QtQuick.Layouts
import Brevantix

// The hub page over the HubViewModel `viewModel`: the header with the mode switch, and the body of the projects
// sidebar beside the main panel, whose pages are stacked with one visible. The window's model `windowViewModel`
// gives "Quick Transfers" its closeHubCommand (none: the segment does nothing). The page feeds its width to the
// sidebar, refreshes the activity ages every minute while it is in a window, and saves the project on Ctrl+S.
Item {
    id: view
    objectName: "hubView"
    property HubViewModel viewModel: null
    property QtObject windowViewModel: null

    readonly property HubServerMonitorViewModel monitor: viewModel !== null
                                                         ? viewModel.serverMonitor : null

    ViewModelAccess {
        id: windowAccess
        viewModel: view.windowViewModel
    }

    function reportWidth() {
        if (view.viewModel !== null && view.width > 0)
            view.viewModel.updateSidebarViewport(view.width)
    }
    // Reported again when the lists change, as the sidebar's state follows both.
    readonly property int listedCount: viewModel !== null ? viewModel.createdProjectCount + viewModel.joinedHubCount : 0
    onWidthChanged: reportWidth()
    onViewModelChanged: reportWidth()
    onListedCountChanged: reportWidth()

    // The activity ages ("2 min ago") move on while the page is in a window.
    Timer {
        objectName: "ActivityAgeTimer"
        interval: 60000
        repeat: true
        running: view.Window.window !== null && view.viewModel !== null
        onTriggered: if (view.viewModel !== null) view.viewModel.refreshActivityAge()
    }

    // Ctrl+S (exactly Control) saves while the page shows and the save can run; otherwise the key goes on.
    Shortcut {
        objectName: "SaveProjectShortcut"
        sequences: ["Ctrl+S"]
        context: Qt.WindowShortcut
        enabled: view.visible && view.enabled && view.viewModel !== null
                 && view.viewModel.saveProjectCommand.canExecute === true
        onActivated: {
            if (view.viewModel !== null && view.viewModel.saveProjectCommand.canExecute === true)
                view.viewModel.saveProjectCommand.execute(undefined)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        GlassCard {
            id: header
            objectName: "HubHeader"
            implicitWidth: 0
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 8
            implicitHeight: headerRow.implicitHeight + 20
            padding: 0
            RowLayout {
                id: headerRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 10
                anchors.bottomMargin: 10
                spacing: 0
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 2
                    Text {
                        text: "Hub Transfers"
                        textFormat: Text.PlainText
                        font.pixelSize: 20
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "Always-on transfers your collaborators can browse or upload to, whenever they need."
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                }
                ModeSegments {
                    objectName: "hubModeSegments"
                    Layout.leftMargin: 12
                    Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
                    hubActive: true
                    quickSegmentName: "hubQuickTransfersSegment"
                    hubSegmentName: "hubHubTransfersSegment"
                    // Reads canExecute so that the binding follows the command's state.
                    canSwitch: windowAccess.can("closeHubCommand")
                    onSwitchRequested: windowAccess.run("closeHubCommand")
                }
            }
        }

        // Two columns: the sidebar's width (0 while folded away), the spacing, then the main panel.
        Item {
            id: body
            objectName: "HubBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            readonly property real spacing: view.viewModel !== null ? view.viewModel.sidebarSpacing : 0
            readonly property real sidebarWidth: view.viewModel !== null ? view.viewModel.sidebarWidth : 0

            HubProjectsSidebar {
                id: sidebar
                objectName: "ProjectsSidebar"
                x: 0
                width: body.sidebarWidth
                height: body.height
                visible: view.viewModel !== null && view.viewModel.isSidebarExpanded
                viewModel: view.viewModel
            }

            GlassCard {
                id: mainPanel
                objectName: "HubMainPanel"
                x: body.sidebarWidth + body.spacing
                width: body.width - x
                height: body.height
                padding: 0

                Item {
                    anchors.fill: parent

                    // The pages, stacked; the view model keeps their conditions apart.
                    Item {
                        id: contentPanel
                        objectName: "HubContentPanel"
                        anchors.fill: parent
                        anchors.margins: 16

                        HubSetupView {
                            objectName: "HubSetupView"
                            anchors.fill: parent
                            visible: view.viewModel !== null && view.viewModel.showCreatedSelectionPrompt
                            viewModel: view.viewModel
                        }

                        ColumnLayout {
                            objectName: "AllProjectActivityPage"
                            anchors.fill: parent
                            spacing: 0
                            visible: view.monitor !== null && view.monitor.isAllProjects
                            Text {
                                Layout.bottomMargin: 10
                                text: "All project activity"
                                textFormat: Text.PlainText
                                font.pixelSize: 20
                                font.weight: Font.Bold
                                color: Colors.brushTextPrimary
                            }
                            HubServerTransfersView {
                                objectName: "AllProjectTransfers"
                                Layout.fillWidth: true
                                viewModel: view.monitor
                            }
                            HubActivityView {
                                objectName: "AllProjectActivity"
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                viewModel: view.monitor
                            }
                        }

                        ColumnLayout {
                            objectName: "AllConnectionsPage"
                            anchors.fill: parent
                            spacing: 0
                            visible: view.monitor !== null && view.monitor.isAllConnections
                            ConnectionStatusIndicator {
                                objectName: "AllConnectionsTitle"
                                Layout.bottomMargin: 4
                                route: view.monitor !== null ? view.monitor.allConnectionRoute : 0
                                label: view.monitor !== null ? view.monitor.allConnectionsHeader : null
                                font.pixelSize: 20
                                font.weight: Font.DemiBold
                            }
                            HubConnectionsView {
                                objectName: "AllConnections"
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                viewModel: view.monitor
                            }
                        }

                        HubOwnProjectPage {
                            objectName: "SelectedProjectPage"
                            anchors.fill: parent
                            visible: view.viewModel !== null && view.viewModel.selectedProject !== null
                            viewModel: view.viewModel
                        }

                        Item {
                            objectName: "JoinedHubPageSlot"
                            anchors.fill: parent
                            visible: view.viewModel !== null && view.viewModel.selectedJoinedHub !== null
                            HubJoinedPage {
                                objectName: "JoinedHubPage"
                                anchors.fill: parent
                                viewModel: view.viewModel
                                windowViewModel: view.windowViewModel
                            }
                        }
                    }

                    // Over every page at the left edge while the sidebar is folded away.
                    SidebarToggleButton {
                        id: openSidebarButton
                        objectName: "OpenProjectsSidebarButton"
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        implicitWidth: 18
                        implicitHeight: 32
                        pointsLeft: false
                        radius: 5
                        fill: Colors.brushSurface2
                        borderWidth: 1
                        visible: view.viewModel !== null && !view.viewModel.isSidebarExpanded
                        Accessible.name: "Show projects sidebar"
                        onClicked: {
                            if (view.viewModel !== null && view.viewModel.toggleSidebarCommand.canExecute)
                                view.viewModel.toggleSidebarCommand.execute(undefined)
                        }
                        HubToolTip { text: "Show projects sidebar"; shown: openSidebarButton.hovered }
                    }
                }
            }
        }
    }
}
