import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The waiting card: the room's code to share and copy, the e-mail invite, the wait for the peer with the time left
// before the room expires, and Cancel. The content scrolls inside the card when the page is lower than it, and the
// scrolling part is never taller than 620.
GlassCard {
    id: card

    property QtObject viewModel
    ViewModelAccess { id: vm; viewModel: card.viewModel }
    ViewModelAccess {
        id: room
        viewModel: card.viewModel ? card.viewModel.room : null
        onViewModelChanged: card.syncInviteText()
    }

    // The height the card may take at most: its parent's, unless the host gives another.
    property real availableHeight: parent ? parent.height : 0

    width: 500
    padding: 28
    height: Math.min(content.implicitHeight, 620, Math.max(0, availableHeight - 2 * padding)) + 2 * padding

    // The box text follows the view model (an invite empties it); the user's edits are written back.
    function syncInviteText() {
        const wanted = room.text("inviteEmail")
        if (inviteBox.text !== wanted)
            inviteBox.text = wanted
    }
    Connections {
        target: room.viewModel
        ignoreUnknownSignals: true
        function onInviteEmailChanged() { card.syncInviteText() }
    }
    Component.onCompleted: syncInviteText()

    ScrollView {
        id: scroll
        objectName: "WaitingScroll"
        anchors.fill: parent
        clip: true
        contentWidth: availableWidth
        contentHeight: content.implicitHeight
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            id: content
            width: scroll.availableWidth
            spacing: 16

            Text {
                Layout.fillWidth: true
                text: "Share This Code With Your Peer"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 20
                font.weight: Font.Bold
                color: Colors.brushTextPrimary
            }

            // The code and its copy button.
            HairlineBorder {
                objectName: "CodeBox"
                Layout.fillWidth: true
                implicitHeight: codeColumn.implicitHeight + 28
                radius: 12
                color: Colors.brushSurface2
                ColumnLayout {
                    id: codeColumn
                    anchors.fill: parent
                    anchors.leftMargin: 20
                    anchors.rightMargin: 20
                    anchors.topMargin: 14
                    anchors.bottomMargin: 14
                    spacing: 12
                    TextEdit {
                        objectName: "roomCode"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: codeColumn.width
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.WrapAnywhere
                        horizontalAlignment: TextEdit.AlignHCenter
                        text: room.text("roomCode")
                        font.family: StudioTheme.codeFontFamily
                        font.pixelSize: 32
                        font.weight: Font.Bold
                        color: Colors.brushAccent
                        selectionColor: Colors.brushAccent
                        selectedTextColor: Colors.brushTextPrimary
                    }
                    PrimaryButton {
                        objectName: "CopyCodeButton"
                        Layout.fillWidth: true
                        text: "Copy Code"
                        enabled: room.can("copyRoomCodeCommand")
                        onClicked: room.run("copyRoomCodeCommand", Window.window)
                    }
                }
            }

            // The e-mail invite.
            HairlineBorder {
                objectName: "InviteBox"
                Layout.fillWidth: true
                implicitHeight: inviteColumn.implicitHeight + 32
                radius: 12
                color: Colors.brushSurface2
                ColumnLayout {
                    id: inviteColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 10
                    Text {
                        text: "Send Email Invite"
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: Colors.brushTextPrimary
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        InviteEmailBox {
                            id: inviteBox
                            objectName: "InviteEmailBox"
                            Layout.fillWidth: true
                            contacts: room.member("availableContacts") || []
                            onEdited: text => { if (room.viewModel) room.viewModel.inviteEmail = text }
                            onSubmitted: vm.run("sendEmailInviteCommand")
                            onRemoveRequested: email => room.run("removeRecentContactCommand", email)
                        }
                        PrimaryButton {
                            objectName: "SendInviteButton"
                            text: "Send Invite"
                            enabled: vm.can("sendEmailInviteCommand")
                            onClicked: vm.run("sendEmailInviteCommand")
                        }
                    }
                    RowLayout {
                        objectName: "InviteConfirmation"
                        visible: room.flag("hasLastInvitedEmail") && room.text("lastInvitedEmail").length > 0
                        spacing: 6
                        RoomIcon {
                            Layout.alignment: Qt.AlignVCenter
                            implicitWidth: 14
                            implicitHeight: 14
                            name: "check"
                            color: "#FF22C55E"
                        }
                        Text {
                            objectName: "LastInvitedEmail"
                            Layout.alignment: Qt.AlignVCenter
                            Layout.maximumWidth: inviteColumn.width - 20
                            text: room.text("lastInvitedEmail")
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            color: Colors.brushTextSecondary
                        }
                    }
                }
            }

            // The wait for the peer.
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 12
                PulseDots {
                    objectName: "WaitingDots"
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 8
                    dotSize: 8
                    color: Colors.brushTextSecondary
                }
                Text {
                    Layout.fillWidth: true
                    text: "Waiting for peer to accept..."
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: Colors.brushTextSecondary
                }
                RowLayout {
                    objectName: "CountdownLine"
                    Layout.alignment: Qt.AlignHCenter
                    visible: Converters.isStringNotEmpty(room.text("roomExpiryCountdown"))
                    spacing: 6
                    Text {
                        Layout.alignment: Qt.AlignVCenter
                        text: "Time left to accept:"
                        font.pixelSize: 12
                        color: Colors.brushTextSecondary
                    }
                    Text {
                        objectName: "RoomExpiryCountdown"
                        Layout.alignment: Qt.AlignVCenter
                        text: room.text("roomExpiryCountdown")
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.weight: Font.Bold
                        color: Colors.brushAccent
                    }
                }
            }

            DangerButton {
                objectName: "CancelWaitingButton"
                Layout.fillWidth: true
                text: "Cancel"
                enabled: vm.can("cancelWaitingForPeerCommand")
                onClicked: vm.run("cancelWaitingForPeerCommand")
            }
        }
    }
}
