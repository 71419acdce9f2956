import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The Members tab of an own project: the members by e-mail (held by the hub page's model) and the project's groups
// (edited through the project editor, so they are saved or discarded with the project's other edits).
Item {
    id: tab
    property HubViewModel viewModel: null
    readonly property HubProjectEditorViewModel editor: viewModel !== null ? viewModel.editor : null
    readonly property HubProjectAccessViewModel access: editor !== null ? editor.access : null
    readonly property alias emailBox: emailBox

    function run(command) {
        if (command && command.canExecute)
            command.execute(undefined)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 6
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Row {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 12
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Members"
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: Colors.brushTextPrimary
                }
                Text {
                    objectName: "MembersCountText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: tab.viewModel !== null ? tab.viewModel.membersCountText : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: Colors.brushTextSecondary
                }
            }
            Row {
                spacing: 6
                GhostButton {
                    id: discardButton
                    objectName: "MembersDiscardButton"
                    text: "Discard"
                    enabled: tab.editor !== null && tab.editor.hasUnsavedChanges
                    onClicked: tab.run(tab.editor !== null ? tab.editor.discardCommand : null)
                    HubToolTip {
                        text: "Throw away unsaved changes and reload the last saved version"
                        shown: discardButton.hovered
                    }
                }
                Rectangle {
                    objectName: "MembersUnsavedDot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 10
                    height: 10
                    radius: 5
                    color: "#FFF2C94C"
                    visible: tab.editor !== null && tab.editor.hasUnsavedChanges
                    HoverHandler { id: dotHover }
                    HubToolTip {
                        text: "Unsaved changes. Press Save to store them."
                        shown: dotHover.hovered
                    }
                }
                PrimaryButton {
                    id: saveButton
                    objectName: "MembersSaveButton"
                    text: "Save"
                    width: Math.max(90, implicitWidth)
                    enabled: tab.editor !== null && tab.editor.canSave
                    onClicked: tab.run(tab.editor !== null ? tab.editor.saveCommand : null)
                    HubToolTip {
                        text: "Save this project's changes (Ctrl+S)."
                        shown: saveButton.hovered
                    }
                }
            }
        }

        Flickable {
            id: scroll
            objectName: "MembersScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 14
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            contentWidth: width
            contentHeight: column.implicitHeight
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: column
                width: scroll.width
                spacing: 14

                RowLayout {
                    objectName: "EditorValidationBanner"
                    Layout.alignment: Qt.AlignLeft
                    Layout.maximumWidth: column.width
                    spacing: 8
                    visible: tab.editor !== null && tab.editor.validationMessage.length > 0
                    Text {
                        objectName: "EditorValidationText"
                        Layout.fillWidth: true
                        text: tab.editor !== null ? tab.editor.validationMessage : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Colors.brushDanger
                    }
                    IconButton {
                        id: dismissButton
                        objectName: "DismissEditorValidationButton"
                        Layout.alignment: Qt.AlignTop
                        text: "✕"
                        Accessible.name: "Dismiss error"
                        onClicked: tab.run(tab.editor !== null ? tab.editor.dismissValidationCommand : null)
                        HubToolTip {
                            text: "Dismiss error"
                            shown: dismissButton.hovered
                        }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    StudioAutoCompleteBox {
                        id: emailBox
                        objectName: "MemberEmailBox"
                        Layout.fillWidth: true
                        implicitWidth: 0
                        placeholderText: "Add a member by email"
                        containsMode: true
                        minimumPrefixLength: 0
                        maxDropDownHeight: 180
                        model: tab.viewModel !== null ? tab.viewModel.availableContacts : []
                        text: tab.viewModel !== null ? tab.viewModel.emailToAdd : ""
                        // Enter adds while the add can run; otherwise the key goes on.
                        Keys.onReturnPressed: event => tab.submitEmail(event)
                        Keys.onEnterPressed: event => tab.submitEmail(event)
                        Connections {
                            target: emailBox.input
                            function onTextChanged() {
                                if (tab.viewModel !== null && tab.viewModel.emailToAdd !== emailBox.text)
                                    tab.viewModel.emailToAdd = emailBox.text
                            }
                        }
                    }
                    PrimaryButton {
                        objectName: "AddMemberButton"
                        Layout.alignment: Qt.AlignVCenter
                        text: "Add"
                        enabled: tab.viewModel !== null && tab.viewModel.addEmailCommand.canExecute
                        onClicked: tab.run(tab.viewModel.addEmailCommand)
                    }
                }

                Text {
                    objectName: "MembersErrorLine"
                    Layout.fillWidth: true
                    visible: tab.viewModel !== null && Converters.isNotNull(tab.viewModel.membersErrorMessage)
                    text: visible ? String(tab.viewModel.membersErrorMessage) : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Colors.brushDanger
                }

                HairlineBorder {
                    objectName: "MembersCard"
                    Layout.fillWidth: true
                    implicitHeight: membersContent.implicitHeight + 24
                    radius: 10
                    borderWidth: 1
                    color: Colors.brushSurface2

                    Item {
                        id: membersContent
                        x: 12
                        y: 12
                        width: parent.width - 24
                        implicitHeight: tab.viewModel !== null && tab.viewModel.hasMembers
                                        ? memberList.height : Math.max(96, emptyState.implicitHeight)

                        Column {
                            id: emptyState
                            objectName: "MembersEmptyState"
                            anchors.centerIn: parent
                            width: parent.width
                            spacing: 4
                            visible: tab.viewModel === null || !tab.viewModel.hasMembers
                            Text {
                                width: parent.width
                                horizontalAlignment: Text.AlignHCenter
                                text: "No members yet"
                                textFormat: Text.PlainText
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                                color: Colors.brushTextPrimary
                            }
                            Text {
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: Math.min(360, parent.width)
                                horizontalAlignment: Text.AlignHCenter
                                text: "Add the email address of each person you want to invite to this project."
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 12
                                color: Colors.brushTextSecondary
                            }
                        }

                        ListView {
                            id: memberList
                            objectName: "MemberList"
                            width: parent.width
                            height: Math.min(420, contentHeight)
                            visible: tab.viewModel !== null && tab.viewModel.hasMembers
                            clip: true
                            boundsBehavior: Flickable.StopAtBounds
                            model: tab.viewModel !== null ? tab.viewModel.emails : []
                            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                            footer: Item { height: 8 }
                            delegate: Item {
                                id: memberRow
                                required property string modelData
                                required property int index
                                objectName: "MemberRow:" + modelData
                                width: ListView.view.width
                                height: memberFrame.height + 6
                                HairlineBorder {
                                    id: memberFrame
                                    width: parent.width
                                    height: Math.max(memberText.implicitHeight, removeMember.implicitHeight) + 12
                                    radius: 8
                                    borderWidth: 1
                                    color: Colors.brushSurface1
                                }
                                Text {
                                    id: memberText
                                    objectName: "MemberEmail"
                                    x: 10
                                    width: parent.width - 20 - removeMember.width
                                    anchors.verticalCenter: memberFrame.verticalCenter
                                    text: memberRow.modelData
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    font.pixelSize: 13
                                    color: Colors.brushTextPrimary
                                }
                                HubGlyphButton {
                                    id: removeMember
                                    objectName: "RemoveMemberButton"
                                    anchors.right: parent.right
                                    anchors.rightMargin: 10
                                    anchors.verticalCenter: memberFrame.verticalCenter
                                    iconPath: HubIcons.cross
                                    toolTipText: "Remove member"
                                    // qmllint disable unqualified
                                    onClicked: {
                                        const command = tab.viewModel !== null ? tab.viewModel.removeEmailCommand : null
                                        if (command && command.canExecuteWith(memberRow.modelData))
                                            command.execute(memberRow.modelData)
                                    }
                                    // qmllint enable unqualified
                                }
                            }
                        }
                    }
                }

                HairlineBorder {
                    objectName: "GroupsCard"
                    Layout.fillWidth: true
                    implicitHeight: groupsColumn.implicitHeight + 24
                    radius: 10
                    borderWidth: 1
                    color: Colors.brushSurface2

                    ColumnLayout {
                        id: groupsColumn
                        x: 12
                        y: 12
                        width: parent.width - 24
                        spacing: 10
                        Text {
                            text: "Groups"
                            textFormat: Text.PlainText
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                            color: Colors.brushTextPrimary
                        }
                        Text {
                            Layout.fillWidth: true
                            text: "Groups are local to this project. A member can belong to any number of groups, which lets you grant permissions to several people at once."
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            color: Colors.brushTextSecondary
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            StudioInput {
                                objectName: "NewGroupNameInput"
                                Layout.fillWidth: true
                                implicitWidth: 0
                                placeholderText: "Group name"
                                text: tab.access !== null ? tab.access.newGroupName : ""
                                onTextEdited: if (tab.editor !== null) tab.access.newGroupName = text
                                Keys.onReturnPressed: tab.run(tab.access !== null ? tab.access.addAclGroupCommand : null)
                                Keys.onEnterPressed: tab.run(tab.access !== null ? tab.access.addAclGroupCommand : null)
                            }
                            PrimaryButton {
                                objectName: "AddGroupButton"
                                Layout.alignment: Qt.AlignVCenter
                                text: "Add"
                                enabled: tab.access !== null && tab.access.addAclGroupCommand.canExecute
                                onClicked: tab.run(tab.access.addAclGroupCommand)
                            }
                        }
                        Text {
                            objectName: "NoGroupsText"
                            Layout.fillWidth: true
                            visible: tab.access === null || !tab.access.hasAclGroups
                            text: "No groups yet. Create one to address several members with a single permission rule."
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            color: Colors.brushTextSecondary
                        }
                        Repeater {
                            model: tab.access !== null ? tab.access.aclGroups : null
                            delegate: HubGroupCard {
                                required property HubAclGroupEditorViewModel item
                                Layout.fillWidth: true
                                group: item
                            }
                        }
                    }
                }
            }
        }
    }

    function submitEmail(event) {
        const command = tab.viewModel !== null ? tab.viewModel.addEmailCommand : null
        if (command && command.canExecute) {
            event.accepted = true
            command.execute(undefined)
        } else {
            event.accepted = false
        }
    }
}
