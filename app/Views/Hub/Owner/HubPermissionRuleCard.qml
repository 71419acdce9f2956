import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// One permission's rule on the selected item (its HubAclPermissionRowViewModel): the permission's check box, the
// reason it does not apply, and the rule's settings (audience, scope, and the members and groups it names). Each
// control shows the row's value and writes it back only on the owner's own input; a row rebuilt by the rewrite
// is shown as it comes. Names are plain text.
HairlineBorder {
    id: card
    property HubAclPermissionRowViewModel row: null

    objectName: "permissionRuleCard:" + (row !== null ? row.permissionLabel : "")
    radius: 8
    color: Colors.brushSurface1
    implicitWidth: content.implicitWidth + 20
    implicitHeight: content.implicitHeight + 20

    // A check box whose caption is plain text.
    component PlainCheckBox: CheckBox {
        id: box
        property color captionColor: Colors.brushTextPrimary
        property int captionSize: 12
        contentItem: Text {
            leftPadding: box.indicator !== null ? box.indicator.width + box.spacing : 0
            text: box.text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: box.captionSize
            color: box.captionColor
        }
    }
    // A switch with no caption of its own.
    component BareSwitch: StudioSwitch {
        text: ""
        spacing: 0
    }

    // The index of the row's audience among its choices.
    function audienceIndex() {
        if (row === null)
            return -1
        const choices = row.audienceChoices
        for (let i = 0; i < choices.length; ++i) {
            if (choices[i].value === row.selectedAudience.value)
                return i
        }
        return -1
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8

        PlainCheckBox {
            id: permissionBox
            objectName: "PermissionCheckBox"
            Layout.fillWidth: true
            text: card.row !== null ? card.row.permissionLabel : ""
            font.weight: Font.DemiBold
            captionSize: 13
            enabled: card.row !== null && card.row.isTargetSupported
            checked: card.row !== null && card.row.isEnabled
            onToggled: {
                if (card.row !== null)
                    card.row.isEnabled = checked
                checked = Qt.binding(() => card.row !== null && card.row.isEnabled)
            }
        }

        Text {
            objectName: "UnavailableReason"
            Layout.fillWidth: true
            text: card.row !== null ? card.row.unavailableReason : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: Colors.brushTextSecondary
            visible: card.row !== null && !card.row.isTargetSupported
        }

        ColumnLayout {
            objectName: "RuleSettings"
            Layout.fillWidth: true
            spacing: 7
            visible: card.row !== null && card.row.isTargetSupported
            enabled: card.row !== null && card.row.isEnabled

            StudioCombo {
                id: audience
                objectName: "AudienceCombo"
                Layout.fillWidth: true
                model: card.row !== null ? card.row.audienceChoices : []
                displayText: card.row !== null ? card.row.selectedAudience.label : ""
                currentIndex: card.audienceIndex()
                delegate: ItemDelegate {
                    id: choice
                    required property var modelData
                    required property int index
                    objectName: "AudienceChoice:" + modelData.label
                    width: ListView.view ? ListView.view.width : implicitWidth
                    highlighted: ListView.isCurrentItem
                    background: Rectangle {
                        anchors.fill: parent
                        anchors.leftMargin: 4
                        anchors.rightMargin: 4
                        anchors.topMargin: 1
                        anchors.bottomMargin: 1
                        radius: 6
                        color: choice.highlighted ? Colors.brushSurface1 : StudioTheme.transparent
                    }
                    contentItem: Text {
                        text: choice.modelData.label
                        textFormat: Text.PlainText
                        color: Colors.brushTextPrimary
                        elide: Text.ElideRight
                        verticalAlignment: Text.AlignVCenter
                    }
                }
                onActivated: index => {
                    if (card.row !== null)
                        card.row.selectedAudience = card.row.audienceChoices[index]
                    currentIndex = Qt.binding(card.audienceIndex)
                }
            }

            PlainCheckBox {
                objectName: "RecursiveCheckBox"
                Layout.fillWidth: true
                text: "This item and descendants"
                checked: card.row !== null && card.row.isRecursive
                onToggled: {
                    if (card.row !== null)
                        card.row.isRecursive = checked
                    checked = Qt.binding(() => card.row !== null && card.row.isRecursive)
                }
            }

            ColumnLayout {
                objectName: "SubjectPicker"
                Layout.fillWidth: true
                spacing: 8
                visible: card.row !== null && card.row.needsSubjects

                StudioInput {
                    objectName: "SubjectFilterBox"
                    Layout.fillWidth: true
                    placeholderText: "Search members and groups"
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 6
                    bottomPadding: 6
                    font.pixelSize: 12
                    verticalAlignment: TextInput.AlignVCenter
                    text: card.row !== null ? card.row.subjectFilter : ""
                    onTextEdited: {
                        if (card.row !== null)
                            card.row.subjectFilter = text
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Text {
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        text: "Show selected only"
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                    BareSwitch {
                        objectName: "OnlySelectedSwitch"
                        Layout.alignment: Qt.AlignVCenter
                        checked: card.row !== null && card.row.onlySelected
                        onToggled: {
                            if (card.row !== null)
                                card.row.onlySelected = checked
                            checked = Qt.binding(() => card.row !== null && card.row.onlySelected)
                        }
                    }
                }

                Flow {
                    objectName: "GroupBadges"
                    Layout.fillWidth: true
                    spacing: 0
                    visible: card.row !== null && card.row.hasDisplayGroups
                    Repeater {
                        // qmllint disable
                        model: card.row !== null ? card.row.displayGroups : []
                        // qmllint enable
                        // The badge with its margin 0,0,6,6.
                        Item {
                            id: badgeSlot
                            required property HubAclSubjectOptionViewModel modelData
                            implicitWidth: badge.implicitWidth + 6
                            implicitHeight: badge.implicitHeight + 6
                            width: implicitWidth
                            height: implicitHeight
                            GroupBadgeButton {
                                id: badge
                                objectName: "GroupBadge:" + badgeSlot.modelData.name
                                text: badgeSlot.modelData.name
                                checked: badgeSlot.modelData.isSelected
                                contentItem: Text {
                                    text: badge.text
                                    textFormat: Text.PlainText
                                    font: badge.font
                                    color: badge.currentForeground
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                }
                                onClicked: badgeSlot.modelData.toggleCommand.execute(undefined)
                            }
                        }
                    }
                }

                ListView {
                    id: memberList
                    objectName: "MemberList"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(contentHeight, 180)
                    Layout.maximumHeight: 180
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    flickableDirection: Flickable.VerticalFlick
                    contentWidth: width
                    // qmllint disable
                    model: card.row !== null ? card.row.displayMembers : []
                    // qmllint enable
                    ScrollBar.vertical: ScrollBar {
                        objectName: "MemberScrollBar"
                        policy: memberList.contentHeight > memberList.height ? ScrollBar.AlwaysOn
                                                                              : ScrollBar.AlwaysOff
                    }
                    delegate: AclSubjectListItemChrome {
                        id: member
                        required property HubAclSubjectOptionViewModel modelData
                        width: ListView.view.width
                        contentItem: PlainCheckBox {
                            objectName: "MemberCheckBox:" + member.modelData.name
                            text: member.modelData.name
                            checked: member.modelData.isSelected
                            onToggled: {
                                member.modelData.isSelected = checked
                                checked = Qt.binding(() => member.modelData.isSelected)
                            }
                        }
                    }
                }
            }
        }
    }
}
