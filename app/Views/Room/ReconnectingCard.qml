import QtQuick
import QtQuick.Layouts
import Brevantix

// The reconnecting card: the heading, the pulsing dots and the current reconnect step; a reconnect the user started
// adds the note on the 24-hour retry window. Cancel gives up and leaves the transfer.
GlassCard {
    id: card

    property QtObject viewModel

    ViewModelAccess { id: vm; viewModel: card.viewModel }
    ViewModelAccess { id: room; viewModel: card.viewModel ? card.viewModel.room : null }

    width: 420
    padding: 32
    implicitHeight: content.implicitHeight + 2 * padding

    ColumnLayout {
        id: content
        width: parent.width
        spacing: 24

        Text {
            objectName: "ReconnectHeading"
            Layout.fillWidth: true
            text: room.text("reconnectHeading") || "Reconnecting to Peer"
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 20
            font.weight: Font.Bold
            color: Colors.brushWarning
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 12
            PulseDots {
                objectName: "ReconnectDots"
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                dotSize: 8
                color: Colors.brushTextSecondary
            }
            Text {
                objectName: "ReconnectionStatus"
                Layout.fillWidth: true
                text: room.text("reconnectionStatus")
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Colors.brushTextSecondary
            }
            Text {
                objectName: "ManualReconnectNote"
                Layout.fillWidth: true
                visible: room.flag("isManualReconnect")
                text: "Brevantix will keep trying for up to 24 hours. You can stop whenever you want."
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: Colors.brushTextSecondary
            }
        }
        DangerButton {
            objectName: "CancelReconnectButton"
            Layout.fillWidth: true
            text: "Cancel"
            enabled: vm.can("backToLobbyCommand")
            onClicked: vm.run("backToLobbyCommand")
        }
    }
}
