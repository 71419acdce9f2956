import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The selected own project in the hub page's main panel: the header (name, invite code, project ID, sharing,
// branding, close) over the six tabs, whose index the server monitor holds (4 is its open activity log). The
// page is at least 680 high: a lower panel scrolls it whole, with the monitor's error line kept in view below.
Item {
    id: page
    property HubViewModel viewModel: null
    readonly property HubServerMonitorViewModel monitor: viewModel !== null ? viewModel.serverMonitor : null
    readonly property HubActivityLogViewModel activityLog: monitor !== null ? monitor.activityLog : null
    readonly property HubProjectDisplay project: viewModel !== null ? viewModel.selectedProject : null

    function run(command) {
        if (command && command.canExecute)
            command.execute(undefined)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Flickable {
            id: scroll
            objectName: "SelectedProjectScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            contentWidth: width
            contentHeight: projectGrid.height
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: projectGrid
                objectName: "ProjectGrid"
                width: scroll.width
                height: Math.max(680, scroll.height)
                spacing: 0

                RowLayout {
                    objectName: "ProjectHeader"
                    Layout.fillWidth: true
                    Layout.bottomMargin: 4
                    spacing: 0

                    Flow {
                        id: chips
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        spacing: 0

                        Text {
                            objectName: "ProjectTitle"
                            width: Math.min(implicitWidth, 360) + 16
                            height: Math.max(implicitHeight, 32)
                            rightPadding: 16
                            verticalAlignment: Text.AlignVCenter
                            text: page.project !== null ? page.project.name : ""
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 22
                            font.weight: Font.Bold
                            color: Colors.brushTextPrimary
                        }

                        MetaChip {
                            objectName: "InviteCodeChip"
                            serverHeaderFact: true
                            visible: page.viewModel !== null && page.viewModel.showSharingControls
                            Row {
                                spacing: 8
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: "Invite code"
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    color: Colors.brushTextSecondary
                                }
                                Text {
                                    objectName: "InviteCodeText"
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: page.viewModel !== null ? page.viewModel.selectedCodeDisplay : ""
                                    textFormat: Text.PlainText
                                    font.family: StudioTheme.codeFontFamily
                                    font.pixelSize: 13
                                    color: Colors.brushAccent
                                }
                                HubGlyphButton {
                                    objectName: "CopyInviteCodeButton"
                                    anchors.verticalCenter: parent.verticalCenter
                                    iconPath: HubIcons.copy
                                    toolTipText: "Copy invite code"
                                    onClicked: page.run(page.viewModel !== null ? page.viewModel.copySelectedProjectCodeCommand : null)
                                }
                            }
                        }

                        MetaChip {
                            objectName: "ProjectIdChip"
                            serverHeaderFact: true
                            Row {
                                spacing: 8
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: "Project ID"
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    color: Colors.brushTextSecondary
                                }
                                TextEdit {
                                    objectName: "ProjectIdText"
                                    anchors.verticalCenter: parent.verticalCenter
                                    readOnly: true
                                    selectByMouse: true
                                    text: page.project !== null ? page.project.projectIdDisplay : ""
                                    textFormat: TextEdit.PlainText
                                    font.family: StudioTheme.codeFontFamily
                                    font.pixelSize: 10
                                    color: Colors.brushTextPrimary
                                    selectionColor: Colors.brushAccent
                                }
                                HubGlyphButton {
                                    objectName: "CopyProjectIdButton"
                                    anchors.verticalCenter: parent.verticalCenter
                                    iconPath: HubIcons.copy
                                    toolTipText: "Copy project ID"
                                    onClicked: page.run(page.viewModel !== null ? page.viewModel.copySelectedProjectIdCommand : null)
                                }
                            }
                        }

                        MetaChip {
                            id: sharingChip
                            objectName: "SharingChip"
                            serverHeaderFact: true
                            visible: page.viewModel !== null && page.viewModel.showSharingControls
                            HoverHandler { id: sharingHover }
                            HubToolTip {
                                text: "Active projects can be reached by members. Inactive projects stay intact but are unreachable by others until switched back on."
                                shown: sharingHover.hovered
                            }
                            Row {
                                spacing: 8
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: "Sharing"
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    color: Colors.brushTextSecondary
                                }
                                StudioSwitch {
                                    id: sharingToggle
                                    objectName: "ProjectSharingToggle"
                                    anchors.verticalCenter: parent.verticalCenter
                                    padding: 0
                                    checked: page.viewModel !== null && page.viewModel.isProjectActive
                                    // The gesture asks the view model; the switch then shows the value in force.
                                    onToggled: {
                                        if (page.viewModel !== null)
                                            page.viewModel.isProjectActive = checked
                                        checked = Qt.binding(() => page.viewModel !== null && page.viewModel.isProjectActive)
                                    }
                                }
                            }
                        }

                        Item {
                            width: startSharing.implicitWidth + 8
                            height: Math.max(startSharing.implicitHeight, 32)
                            visible: page.viewModel !== null && page.viewModel.showStartSharing
                            PrimaryButton {
                                id: startSharing
                                objectName: "StartSharingButton"
                                anchors.verticalCenter: parent.verticalCenter
                                text: "Start sharing"
                                visible: parent.visible
                                enabled: page.viewModel !== null && page.viewModel.startSharingCommand.canExecute
                                onClicked: page.run(page.viewModel.startSharingCommand)
                            }
                        }
                    }

                    Row {
                        Layout.alignment: Qt.AlignTop
                        Layout.leftMargin: 12
                        spacing: 12
                        WorkspaceBrandingView {
                            id: branding
                            objectName: "CreatedProjectBranding"
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Binding {
                            target: branding
                            property: "branding"
                            when: page.viewModel !== null
                            value: page.viewModel !== null ? page.viewModel.ownBranding : null
                        }
                        CloseIconButton {
                            id: closeButton
                            objectName: "CloseCreatedProjectButton"
                            anchors.verticalCenter: parent.verticalCenter
                            text: "✕"
                            Accessible.name: "Deselect project"
                            onClicked: page.run(page.viewModel !== null ? page.viewModel.closeProjectCommand : null)
                            HubToolTip {
                                text: "Deselect project"
                                shown: closeButton.hovered
                            }
                        }
                    }
                }

                TabBar {
                    id: tabs
                    objectName: "ProjectTabs"
                    Layout.fillWidth: true
                    spacing: 16
                    background: Item {}
                    currentIndex: page.monitor !== null ? page.monitor.selectedTabIndex : 0
                    onCurrentIndexChanged: {
                        if (page.monitor !== null && page.monitor.selectedTabIndex !== currentIndex)
                            page.monitor.selectedTabIndex = currentIndex
                    }

                    HubTabButton {
                        objectName: "FilesTab"
                        text: "Files"
                    }
                    HubTabButton {
                        objectName: "MembersTab"
                        text: "Members"
                    }
                    HubTabButton {
                        objectName: "PendingTab"
                        text: page.monitor !== null ? page.monitor.pendingHeader : ""
                    }
                    HubTabButton {
                        objectName: "SettingsTab"
                        text: "Settings"
                    }
                    HubTabButton {
                        id: activityTab
                        objectName: "ActivityTab"
                        text: page.monitor !== null ? page.monitor.activityHeader : ""
                        contentItem: Row {
                            spacing: 7
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: activityTab.text
                                textFormat: Text.PlainText
                                font: activityTab.font
                                color: activityTab.textColor
                            }
                            Rectangle {
                                objectName: "projectActivityError"
                                anchors.verticalCenter: parent.verticalCenter
                                width: 7
                                height: 7
                                radius: 3.5
                                color: Colors.brushDanger
                                visible: page.activityLog !== null && page.activityLog.hasProjectActivityErrors
                                HoverHandler { id: projectErrorHover }
                                HubToolTip {
                                    text: page.activityLog !== null ? page.activityLog.projectErrorsTooltip : ""
                                    shown: projectErrorHover.hovered
                                }
                            }
                            Rectangle {
                                objectName: "projectActivityWarning"
                                anchors.verticalCenter: parent.verticalCenter
                                width: 7
                                height: 7
                                radius: 3.5
                                color: Colors.brushWarning
                                visible: page.activityLog !== null && page.activityLog.hasProjectActivityWarnings
                                HoverHandler { id: projectWarningHover }
                                HubToolTip {
                                    text: page.activityLog !== null ? page.activityLog.projectWarningsTooltip : ""
                                    shown: projectWarningHover.hovered
                                }
                            }
                        }
                    }
                    HubTabButton {
                        id: connectionsTab
                        objectName: "ConnectionsTab"
                        text: page.monitor !== null ? page.monitor.connectionsHeader : ""
                        contentItem: Item {
                            implicitWidth: connectionsHeader.implicitWidth
                            implicitHeight: connectionsHeader.implicitHeight
                            ConnectionStatusIndicator {
                                id: connectionsHeader
                                anchors.verticalCenter: parent.verticalCenter
                                route: page.monitor !== null ? page.monitor.connectionRoute : 0
                                label: connectionsTab.text
                                font.pixelSize: 13
                                font.weight: Font.Normal
                            }
                        }
                    }
                }

                StackLayout {
                    id: tabPages
                    objectName: "ProjectTabPages"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    currentIndex: tabs.currentIndex

                    ColumnLayout {
                        objectName: "FilesTabPage"
                        spacing: 0
                        HubServerTransfersView {
                            objectName: "ServerActiveTransferPanel"
                            Layout.fillWidth: true
                            Layout.topMargin: 6
                            viewModel: page.monitor
                        }
                        HubFileSystemView {
                            objectName: "ProjectFileSystemView"
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            viewModel: page.viewModel !== null ? page.viewModel.editor : null
                        }
                    }
                    HubMembersTab {
                        objectName: "MembersTabPage"
                        viewModel: page.viewModel
                    }
                    HubServerPendingView {
                        objectName: "PendingTabPage"
                        viewModel: page.monitor
                    }
                    HubSettingsTab {
                        objectName: "SettingsTabPage"
                        viewModel: page.viewModel
                    }
                    HubActivityView {
                        objectName: "ActivityTabPage"
                        viewModel: page.monitor
                    }
                    HubConnectionsView {
                        objectName: "ConnectionsTabPage"
                        viewModel: page.monitor
                        copyInviteCommand: page.viewModel !== null ? page.viewModel.copySelectedProjectCodeCommand : null
                        canCopyInvite: page.viewModel !== null && page.viewModel.showSharingControls
                    }
                }
            }
        }

        Column {
            Layout.fillWidth: true
            Text {
                objectName: "MonitorErrorLine"
                width: parent.width
                visible: text.length > 0
                text: page.monitor !== null ? page.monitor.errorMessage : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Colors.brushDanger
            }
        }
    }
}
