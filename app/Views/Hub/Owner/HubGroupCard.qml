import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// One group of a project on the Members tab: its name (renamed as typed), its removal, and the checklist of the
// project's members, narrowed by the filter text.
HairlineBorder {
    id: card
    property HubAclGroupEditorViewModel group: null

    implicitHeight: content.implicitHeight + 20
    radius: 8
    borderWidth: 1
    color: Colors.brushSurface1

    ColumnLayout {
        id: content
        x: 10
        y: 10
        width: card.width - 20
        spacing: 7

        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            StudioInput {
                objectName: "GroupNameInput"
                Layout.fillWidth: true
                implicitWidth: 0
                text: card.group !== null ? card.group.name : ""
                onTextEdited: if (card.group !== null) card.group.name = text
            }
            GhostButton {
                id: removeGroup
                objectName: "RemoveGroupButton"
                Layout.leftMargin: 6
                text: "Remove"
                onClicked: {
                    if (card.group !== null && card.group.removeCommand.canExecute)
                        card.group.removeCommand.execute(undefined)
                }
                HubToolTip {
                    text: "Delete this group"
                    shown: removeGroup.hovered
                }
            }
        }
        Text {
            text: "Members"
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Colors.brushTextSecondary
        }
        StudioInput {
            objectName: "GroupMemberFilter"
            Layout.fillWidth: true
            implicitWidth: 0
            placeholderText: "Search members"
            leftPadding: 8
            rightPadding: 8
            topPadding: 6
            bottomPadding: 6
            font.pixelSize: 12
            verticalAlignment: TextInput.AlignVCenter
            text: card.group !== null ? card.group.memberFilter : ""
            onTextEdited: if (card.group !== null) card.group.memberFilter = text
        }
        ListView {
            objectName: "GroupMemberChecklist"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(200, contentHeight)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // The checklist's options (a list of objects, which this qmllint cannot type).
            // qmllint disable type
            model: card.group !== null ? card.group.displayMembers : []
            // qmllint enable type
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: AclSubjectListItemChrome {
                id: optionRow
                required property HubAclSubjectOptionViewModel modelData
                width: ListView.view.width
                contentItem: CheckBox {
                    id: option
                    objectName: "GroupMemberOption"
                    text: optionRow.modelData !== null ? optionRow.modelData.name : ""
                    checked: optionRow.modelData !== null && optionRow.modelData.isSelected
                    onToggled: {
                        if (optionRow.modelData !== null)
                            optionRow.modelData.isSelected = checked
                        checked = Qt.binding(() => optionRow.modelData !== null && optionRow.modelData.isSelected)
                    }
                    contentItem: Text {
                        leftPadding: option.indicator.width + option.spacing
                        text: option.text
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Colors.brushTextPrimary
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }
}
