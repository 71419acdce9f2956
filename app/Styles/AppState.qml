pragma Singleton
import QtQuick

// The screen states of the main window's view model.
QtObject {
    readonly property int eula: 0
    readonly property int lobby: 1
    readonly property int inRoomIdle: 2
    readonly property int inRoomGathering: 3
    readonly property int inRoomNegotiating: 4
    readonly property int inRoomTransferring: 5
    readonly property int inRoomPaused: 6
    readonly property int waitingForConnection: 7
    readonly property int reconnecting: 8
    readonly property int account: 9
    readonly property int twoFactorVerification: 10
    readonly property int settings: 11
    readonly property int about: 12
    readonly property int hub: 13
}
