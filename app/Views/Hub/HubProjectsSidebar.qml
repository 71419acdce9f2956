import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The projects sidebar of the hub page: the joined projects with the join row above the own projects with the
// navigation to all activity and all connections and the creation of a project. The split panel shares the height
// between the two sections. The lists never own their selection: a card shows the view model's, and a tap on it
// asks the view model to select it (which may ask about unsaved changes, or refuse).
GlassCard {
    id: sidebar
    property HubViewModel viewModel: null
    readonly property HubServerMonitorViewModel monitor: viewModel !== null ? viewModel.serverMonitor : null
    readonly property HubActivityLogViewModel activityLog: monitor !== null ? monitor.activityLog : null

    implicitWidth: 260
    padding: 12

    // Runs `command` with `parameter` when it can run.
    function runWith(command, parameter) {
        if (command && command.canExecuteWith(parameter))
            command.execute(parameter)
    }
    function run(command) {
        if (command && command.canExecute)
            command.execute(undefined)
    }
    function selectProject(card) {
        if (sidebar.viewModel !== null && sidebar.viewModel.selectedProject !== card)
            sidebar.viewModel.selectedProject = card
    }
    function selectJoinedHub(hub) {
        if (sidebar.viewModel !== null && sidebar.viewModel.selectedJoinedHub !== hub)
            sidebar.viewModel.selectedJoinedHub = hub
    }
    // Up and Down in a list: asks for the card above or below the selected one (the first or the last when none
    // is selected) through the same setter as a press.
    function stepIn(list, selected, step, select) {
        const model = list.model
        if (model === null || list.count === 0)
            return
        const at = selected !== null ? model.indexOf(selected) : -1
        const next = at < 0 ? (step > 0 ? 0 : list.count - 1) : Math.max(0, Math.min(list.count - 1, at + step))
        if (next !== at) {
            select(model.get(next))
            list.positionViewAtIndex(next, ListView.Contain)
        }
    }

    HubSidebarSplitPanel {
        id: sections
        objectName: "SidebarSections"
        anchors.fill: parent
        spacing: 12
        firstSectionItemCount: sidebar.viewModel !== null ? sidebar.viewModel.joinedHubCount : 0
        secondSectionItemCount: sidebar.viewModel !== null ? sidebar.viewModel.createdProjectCount : 0

        ColumnLayout {
            id: joinedSection
            objectName: "JoinedSection"
            spacing: 0

            ColumnLayout {
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                spacing: 8

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Text {
                        objectName: "JoinedProjectsHeading"
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        text: "Joined projects"
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                    }
                    SidebarToggleButton {
                        id: hideButton
                        objectName: "CloseProjectsSidebarButton"
                        pointsLeft: true
                        Accessible.name: "Hide projects sidebar"
                        onClicked: sidebar.run(sidebar.viewModel !== null ? sidebar.viewModel.toggleSidebarCommand : null)
                        HubToolTip {
                            text: "Hide projects sidebar"
                            shown: hideButton.hovered
                        }
                    }
                }

                // The code box and, in one cell beside it, Join or Sign in (exactly one shows). Placed by hand: the
                // cell's width follows the sign-in state, also while the page is hidden.
                Item {
                    id: joinRow
                    Layout.fillWidth: true
                    implicitHeight: Math.max(hubCodeInput.implicitHeight, joinButton.implicitHeight)
                    readonly property bool signedIn: sidebar.viewModel !== null && sidebar.viewModel.isLoggedIn
                    readonly property real actionWidth: signedIn ? joinButton.implicitWidth : signInButton.implicitWidth

                    StudioInput {
                        id: hubCodeInput
                        objectName: "JoinHubCodeInput"
                        width: joinRow.width - joinRow.actionWidth - 6
                        height: joinRow.height
                        placeholderText: "Enter a project code"
                        leftPadding: 10
                        rightPadding: 10
                        topPadding: 8
                        bottomPadding: 8
                        verticalAlignment: TextInput.AlignVCenter
                        text: sidebar.viewModel !== null ? sidebar.viewModel.newHubCode : ""
                        onTextEdited: if (sidebar.viewModel !== null) sidebar.viewModel.newHubCode = text
                        Keys.onReturnPressed: sidebar.run(sidebar.viewModel !== null ? sidebar.viewModel.addJoinedHubCommand : null)
                        Keys.onEnterPressed: sidebar.run(sidebar.viewModel !== null ? sidebar.viewModel.addJoinedHubCommand : null)
                    }
                    PrimaryButton {
                        id: joinButton
                        objectName: "JoinHubButton"
                        x: joinRow.width - width
                        width: implicitWidth
                        height: joinRow.height
                        text: "Join"
                        visible: sidebar.viewModel !== null && sidebar.viewModel.isLoggedIn
                        enabled: sidebar.viewModel !== null && sidebar.viewModel.addJoinedHubCommand.canExecute
                        onClicked: sidebar.run(sidebar.viewModel.addJoinedHubCommand)
                    }
                    PrimaryButton {
                        id: signInButton
                        objectName: "HubSignInButton"
                        x: joinRow.width - width
                        width: implicitWidth
                        height: joinRow.height
                        text: "Sign in"
                        visible: sidebar.viewModel !== null && sidebar.viewModel.showHubSignInRequired
                        enabled: sidebar.viewModel !== null && sidebar.viewModel.signInCommand.canExecute
                        onClicked: sidebar.run(sidebar.viewModel.signInCommand)
                    }
                }

                Text {
                    objectName: "JoinedErrorLine"
                    Layout.fillWidth: true
                    // Hidden only for none: an empty text still takes its line.
                    visible: sidebar.viewModel !== null && Converters.isNotNull(sidebar.viewModel.joinedErrorMessage)
                    text: visible ? String(sidebar.viewModel.joinedErrorMessage) : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Colors.brushDanger
                }
            }

            ListView {
                id: joinedList
                objectName: "JoinedProjectList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 0
                implicitHeight: contentHeight
                visible: sidebar.viewModel !== null && sidebar.viewModel.hasJoinedHubs
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: sidebar.viewModel !== null ? sidebar.viewModel.joinedHubs : null
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                activeFocusOnTab: true
                keyNavigationEnabled: false
                Keys.onUpPressed: sidebar.stepIn(joinedList, sidebar.viewModel.selectedJoinedHub, -1, sidebar.selectJoinedHub)
                Keys.onDownPressed: sidebar.stepIn(joinedList, sidebar.viewModel.selectedJoinedHub, 1, sidebar.selectJoinedHub)
                delegate: Item {
                    id: joinedCard
                    required property JoinedHubDisplay item
                    required property int index
                    objectName: "JoinedProjectCard:" + index
                    // qmllint disable unqualified
                    readonly property bool selected: sidebar.viewModel !== null && sidebar.viewModel.selectedJoinedHub === item
                    // qmllint enable unqualified
                    width: ListView.view.width - 8
                    height: joinedFrame.height + 6

                    ProjectCardFrame {
                        id: joinedFrame
                        objectName: "projectCard"
                        width: parent.width
                        height: joinedRow.implicitHeight + 16
                        hovered: joinedHover.hovered
                        selected: joinedCard.selected
                        // qmllint disable unqualified
                        focusShown: joinedCard.selected && joinedList.activeFocus
                        // qmllint enable unqualified
                        HoverHandler {
                            id: joinedHover
                            cursorShape: Qt.PointingHandCursor
                        }
                        // Selects on the press; the list takes the keyboard.
                        TapHandler {
                            // qmllint disable unqualified
                            onPressedChanged: {
                                if (pressed) {
                                    joinedList.forceActiveFocus(Qt.MouseFocusReason)
                                    sidebar.selectJoinedHub(joinedCard.item)
                                }
                            }
                            // qmllint enable unqualified
                        }
                    }
                    RowLayout {
                        id: joinedRow
                        x: 10
                        y: 8
                        width: parent.width - 20
                        spacing: 4
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            spacing: 3
                            Text {
                                objectName: "JoinedTitle"
                                Layout.fillWidth: true
                                text: joinedCard.item !== null ? joinedCard.item.title : ""
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                                color: Colors.brushTextPrimary
                            }
                            Text {
                                objectName: "JoinedSubtitle"
                                Layout.fillWidth: true
                                visible: joinedCard.item !== null && joinedCard.item.hasSubtitle
                                text: joinedCard.item !== null ? joinedCard.item.subtitle : ""
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: 11
                                color: Colors.brushTextSecondary
                            }
                        }
                        HubGlyphButton {
                            objectName: "RemoveJoinedHubButton"
                            Layout.alignment: Qt.AlignVCenter
                            iconPath: HubIcons.trash
                            toolTipText: "Remove this joined project"
                            // qmllint disable unqualified
                            onClicked: sidebar.runWith(sidebar.viewModel !== null ? sidebar.viewModel.removeJoinedHubCommand : null,
                                                       joinedCard.item)
                            // qmllint enable unqualified
                        }
                    }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 2
                implicitHeight: 1
                color: StudioTheme.inputBorder
            }
        }

        ColumnLayout {
            id: ownSection
            objectName: "OwnSection"
            spacing: 0

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Text {
                    Layout.bottomMargin: 2
                    text: "My projects"
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.weight: Font.Bold
                    color: Colors.brushTextPrimary
                }
                ActivityNavigationButton {
                    id: allActivityButton
                    objectName: "AllProjectActivityButton"
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    Layout.rightMargin: 8
                    Layout.bottomMargin: 1
                    selected: sidebar.monitor !== null && sidebar.monitor.isAllProjects
                    onClicked: sidebar.run(sidebar.viewModel !== null ? sidebar.viewModel.openAllProjectActivityCommand : null)
                    contentItem: RowLayout {
                        spacing: 7
                        ShapeIcon {
                            Layout.preferredWidth: 14
                            Layout.preferredHeight: 14
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: 1
                            bounds: Qt.rect(2, 2, 20, 20)
                            path: HubIcons.history
                            strokeColor: allActivityButton.currentForeground
                            strokeWidth: 1.6
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 1
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 8
                                Text {
                                    objectName: "AllActivityLabel"
                                    Layout.fillWidth: true
                                    Layout.alignment: Qt.AlignVCenter
                                    text: sidebar.activityLog !== null ? sidebar.activityLog.allActivityLabel : ""
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    font.pixelSize: 12
                                    font.weight: Font.DemiBold
                                    color: allActivityButton.currentForeground
                                }
                                Row {
                                    Layout.alignment: Qt.AlignVCenter
                                    spacing: 5
                                    Rectangle {
                                        id: errorDot
                                        objectName: "AllActivityErrorIndicator"
                                        width: 7
                                        height: 7
                                        radius: 3.5
                                        color: Colors.brushDanger
                                        visible: sidebar.activityLog !== null
                                                 && sidebar.activityLog.hasAllActivityErrors
                                        HoverHandler { id: errorHover }
                                        HubToolTip {
                                            text: sidebar.activityLog !== null
                                                  ? sidebar.activityLog.allErrorsTooltip : ""
                                            shown: errorHover.hovered
                                        }
                                    }
                                    Rectangle {
                                        objectName: "AllActivityWarningIndicator"
                                        width: 7
                                        height: 7
                                        radius: 3.5
                                        color: Colors.brushWarning
                                        visible: sidebar.activityLog !== null
                                                 && sidebar.activityLog.hasAllActivityWarnings
                                        HoverHandler { id: warningHover }
                                        HubToolTip {
                                            text: sidebar.activityLog !== null
                                                  ? sidebar.activityLog.allWarningsTooltip : ""
                                            shown: warningHover.hovered
                                        }
                                    }
                                }
                            }
                            Text {
                                objectName: "AllActivitySubtitle"
                                Layout.fillWidth: true
                                text: sidebar.activityLog !== null ? sidebar.activityLog.allActivitySubtitle : ""
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 10
                                font.weight: Font.Normal
                                color: Colors.brushTextSecondary
                            }
                        }
                    }
                }
                ActivityNavigationButton {
                    id: allConnectionsButton
                    objectName: "AllConnectionsButton"
                    Layout.fillWidth: true
                    Layout.rightMargin: 8
                    Layout.bottomMargin: 2
                    selected: sidebar.monitor !== null && sidebar.monitor.isAllConnections
                    onClicked: sidebar.run(sidebar.viewModel !== null ? sidebar.viewModel.openAllConnectionsCommand : null)
                    contentItem: Item {
                        implicitWidth: connectionsIndicator.implicitWidth
                        implicitHeight: connectionsIndicator.implicitHeight
                        ConnectionStatusIndicator {
                            id: connectionsIndicator
                            anchors.left: parent.left
                            anchors.verticalCenter: parent.verticalCenter
                            route: sidebar.monitor !== null ? sidebar.monitor.allConnectionRoute : 0
                            label: sidebar.monitor !== null ? sidebar.monitor.allConnectionsHeader : null
                            font.pixelSize: 12
                        }
                    }
                }
            }

            ListView {
                id: projectList
                objectName: "ProjectList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 0
                implicitHeight: contentHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: sidebar.viewModel !== null ? sidebar.viewModel.projects : null
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                activeFocusOnTab: true
                keyNavigationEnabled: false
                Keys.onUpPressed: sidebar.stepIn(projectList, sidebar.viewModel.selectedProject, -1, sidebar.selectProject)
                Keys.onDownPressed: sidebar.stepIn(projectList, sidebar.viewModel.selectedProject, 1, sidebar.selectProject)
                delegate: Item {
                    id: projectCard
                    required property HubProjectDisplay item
                    required property int index
                    objectName: "ProjectCard:" + index
                    // qmllint disable unqualified
                    readonly property bool selected: sidebar.viewModel !== null && sidebar.viewModel.selectedProject === item
                    // qmllint enable unqualified
                    width: ListView.view.width - 8
                    height: projectFrame.height + 6

                    ProjectCardFrame {
                        id: projectFrame
                        objectName: "projectCard"
                        width: parent.width
                        height: projectRow.implicitHeight + 16
                        hovered: projectHover.hovered
                        selected: projectCard.selected
                        // qmllint disable unqualified
                        focusShown: projectCard.selected && projectList.activeFocus
                        // qmllint enable unqualified
                        HoverHandler {
                            id: projectHover
                            cursorShape: Qt.PointingHandCursor
                        }
                        // Selects on the press; the list takes the keyboard.
                        TapHandler {
                            // qmllint disable unqualified
                            onPressedChanged: {
                                if (pressed) {
                                    projectList.forceActiveFocus(Qt.MouseFocusReason)
                                    sidebar.selectProject(projectCard.item)
                                }
                            }
                            // qmllint enable unqualified
                        }
                    }
                    RowLayout {
                        id: projectRow
                        x: 10
                        y: 8
                        width: parent.width - 20
                        spacing: 4
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            spacing: 3
                            Text {
                                objectName: "ProjectName"
                                Layout.fillWidth: true
                                text: projectCard.item !== null ? projectCard.item.name : ""
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                                color: Colors.brushTextPrimary
                            }
                            Text {
                                objectName: "ProjectStatus"
                                Layout.fillWidth: true
                                text: projectCard.item !== null ? projectCard.item.statusText : ""
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: 11
                                color: Colors.brushTextSecondary
                            }
                            Text {
                                objectName: "ProjectMonitoring"
                                Layout.fillWidth: true
                                visible: projectCard.item !== null
                                         && IsStringNotEmptyConverter.convert(projectCard.item.monitoringText)
                                text: projectCard.item !== null ? projectCard.item.monitoringText : ""
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 11
                                color: Colors.brushTextSecondary
                            }
                        }
                        Row {
                            Layout.alignment: Qt.AlignVCenter
                            spacing: 2
                            HubGlyphButton {
                                objectName: "CopyProjectCodeButton"
                                iconPath: HubIcons.copy
                                toolTipText: "Copy invite code"
                                // qmllint disable unqualified
                                onClicked: sidebar.runWith(sidebar.viewModel !== null ? sidebar.viewModel.copyProjectCodeCommand : null,
                                                           projectCard.item)
                                // qmllint enable unqualified
                            }
                            HubGlyphButton {
                                objectName: "DeleteProjectButton"
                                iconPath: HubIcons.trash
                                toolTipText: "Delete project"
                                // qmllint disable unqualified
                                onClicked: sidebar.runWith(sidebar.viewModel !== null ? sidebar.viewModel.deleteProjectCommand : null,
                                                           projectCard.item)
                                // qmllint enable unqualified
                            }
                        }
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 8
                StudioInput {
                    id: newProjectInput
                    objectName: "NewProjectNameInput"
                    Layout.fillWidth: true
                    implicitWidth: 0
                    placeholderText: "New project name"
                    leftPadding: 10
                    rightPadding: 10
                    topPadding: 8
                    bottomPadding: 8
                    verticalAlignment: TextInput.AlignVCenter
                    text: sidebar.viewModel !== null ? sidebar.viewModel.newProjectName : ""
                    onTextEdited: if (sidebar.viewModel !== null) sidebar.viewModel.newProjectName = text
                    Keys.onReturnPressed: sidebar.run(sidebar.viewModel !== null ? sidebar.viewModel.createProjectCommand : null)
                    Keys.onEnterPressed: sidebar.run(sidebar.viewModel !== null ? sidebar.viewModel.createProjectCommand : null)
                }
                PrimaryButton {
                    objectName: "CreateHubProjectButton"
                    Layout.fillWidth: true
                    text: sidebar.viewModel !== null ? sidebar.viewModel.createProjectActionText : ""
                    enabled: sidebar.viewModel !== null && sidebar.viewModel.createProjectCommand.canExecute
                    onClicked: sidebar.run(sidebar.viewModel.createProjectCommand)
                }
                Text {
                    objectName: "ProjectErrorLine"
                    Layout.fillWidth: true
                    visible: sidebar.viewModel !== null && Converters.isNotNull(sidebar.viewModel.errorMessage)
                    text: visible ? String(sidebar.viewModel.errorMessage) : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Colors.brushDanger
                }
            }
        }
    }
}
