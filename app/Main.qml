import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The main window: the wave background, the content area (the update banner above the page area) and the toasts
// above everything. Every page is built once and shows itself by the view model's state.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Brevantix"
    width: 1330
    height: 832
    minimumWidth: 820
    minimumHeight: 520
    color: Colors.brushBase
    // The standard controls (Basic style) in the dark palette.
    palette.window: Colors.brushBase
    palette.windowText: Colors.brushTextPrimary
    palette.base: Colors.brushSurface2
    palette.alternateBase: Colors.brushSurface1
    palette.text: Colors.brushTextPrimary
    palette.placeholderText: Colors.brushTextSecondary
    palette.button: Colors.brushSurface1
    palette.buttonText: Colors.brushTextPrimary
    palette.highlight: Colors.brushAccent
    palette.highlightedText: Colors.brushTextPrimary
    palette.mid: Colors.brushSurface2
    palette.dark: Colors.brushSurface1

    // Centred on its screen; the application may restore a stored placement afterwards.
    Component.onCompleted: {
        x = Screen.virtualX + Math.max(0, (Screen.width - width) / 2)
        y = Screen.virtualY + Math.max(0, (Screen.height - height) / 2)
    }
    // The minimum holds even where no window manager enforces it.
    onWidthChanged: if (width < minimumWidth) width = minimumWidth
    onHeightChanged: if (height < minimumHeight) height = minimumHeight

    property QtObject viewModel
    // Stages the local files of a drop (stageUrls(urls) → whether anything was staged); set by the application.
    property QtObject dropTarget
    readonly property var screenState: viewModel ? viewModel.state : undefined

    // Runs a command of the view model when it exists (some arrive with later features).
    function run(command, parameter) {
        if (command && command.canExecute)
            command.execute(parameter)
    }
    function shows(state) {
        return Converters.enumToBool(window.screenState, state)
    }

    // Two translucent waves along the bottom edge.
    WaveBackground {
        objectName: "waveBackground"
        anchors.fill: parent
        z: 0
        color: Colors.brushSurface1
    }

    ColumnLayout {
        id: content
        objectName: "contentArea"
        anchors.fill: parent
        anchors.margins: 16
        z: 1
        spacing: 0

        GlassCard {
            id: updateBanner
            objectName: "UpdateBanner"
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            implicitHeight: bannerRow.implicitHeight + 2 * padding
            borderColor: Colors.brushAccent
            borderWidth: 2
            visible: !!window.viewModel && window.viewModel.showUpdateBanner === true
            RowLayout {
                id: bannerRow
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                spacing: 0
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 4
                    Text {
                        text: "Update available"
                        font.pixelSize: 16
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                    }
                    Text {
                        objectName: "updateBannerText"
                        Layout.fillWidth: true
                        text: window.viewModel ? window.viewModel.updateBannerText : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: Colors.brushTextSecondary
                    }
                }
                PrimaryButton {
                    objectName: "applyUpdateButton"
                    Layout.leftMargin: 12
                    Layout.alignment: Qt.AlignVCenter
                    text: "Update"
                    onClicked: window.run(window.viewModel.applyUpdateCommand)
                }
            }
        }

        // The page area: every page lies in this one cell, each visible and enabled only in its own state (a hidden
        // page would otherwise keep the keyboard focus and take the keys typed on the shown one).
        Item {
            id: pageArea
            objectName: "pageArea"
            Layout.fillWidth: true
            Layout.fillHeight: true

            GlassCard {
                objectName: "eulaPage"
                anchors.centerIn: parent
                width: 640
                height: 440
                padding: 32
                visible: window.shows(AppState.eula)
                enabled: window.shows(AppState.eula)
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 0
                    Text {
                        Layout.fillWidth: true
                        Layout.bottomMargin: 16
                        text: "End User License Agreement"
                        horizontalAlignment: Text.AlignHCenter
                        font.pixelSize: 20
                        font.weight: Font.Bold
                        color: Colors.brushTextPrimary
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.bottomMargin: 24
                        color: Colors.brushSurface2
                        radius: 8
                        ScrollView {
                            id: eulaScroll
                            objectName: "EulaScrollViewer"
                            anchors.fill: parent
                            anchors.margins: 12
                            clip: true
                            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                            ReadingText {
                                objectName: "eulaText"
                                width: eulaScroll.availableWidth
                                rightPadding: 16
                                font.pixelSize: 13
                                text: window.viewModel ? window.viewModel.eulaText : ""
                            }
                        }
                    }
                    PrimaryButton {
                        objectName: "acceptEulaButton"
                        Layout.fillWidth: true
                        text: "I Have Read and I Accept the EULA"
                        onClicked: window.run(window.viewModel.acceptEulaCommand)
                    }
                }
            }

            LobbyPage {
                objectName: "lobbyPage"
                anchors.fill: parent
                visible: window.shows(AppState.lobby)
                enabled: window.shows(AppState.lobby)
                viewModel: window.viewModel
                dropTarget: window.dropTarget
            }

            WaitingRoomCard {
                objectName: "waitingPage"
                anchors.centerIn: parent
                visible: window.shows(AppState.waitingForConnection)
                enabled: window.shows(AppState.waitingForConnection)
                viewModel: window.viewModel
            }

            // Beside the waiting card: the computer is kept awake while the room waits.
            WakeBadge {
                objectName: "wakeBadge"
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                visible: window.shows(AppState.waitingForConnection)
            }

            ReconnectingCard {
                objectName: "reconnectingPage"
                anchors.centerIn: parent
                visible: window.shows(AppState.reconnecting)
                enabled: window.shows(AppState.reconnecting)
                viewModel: window.viewModel
            }

            TransferRoomPage {
                objectName: "roomPage"
                anchors.fill: parent
                visible: !!window.viewModel && window.viewModel.isInRoom === true
                enabled: !!window.viewModel && window.viewModel.isInRoom === true
                viewModel: window.viewModel
                dropTarget: window.dropTarget
            }

            TwoFactorPage {
                objectName: "twoFactorPage"
                anchors.centerIn: parent
                visible: window.shows(AppState.twoFactorVerification)
                enabled: window.shows(AppState.twoFactorVerification)
                viewModel: window.viewModel
            }

            AccountPage {
                objectName: "accountPage"
                anchors.centerIn: parent
                height: Math.min(implicitHeight, parent.height)
                visible: window.shows(AppState.account)
                enabled: window.shows(AppState.account)
                viewModel: window.viewModel
            }

            SettingsPage {
                objectName: "settingsPage"
                anchors.fill: parent
                visible: window.shows(AppState.settings)
                enabled: window.shows(AppState.settings)
                viewModel: window.viewModel
            }

            AboutScreen {
                objectName: "aboutPage"
                anchors.fill: parent
                visible: window.shows(AppState.about)
                enabled: window.shows(AppState.about)
                viewModel: window.viewModel
            }

            Item {
                objectName: "hubPage"
                anchors.fill: parent
                visible: window.shows(AppState.hub)
                enabled: window.shows(AppState.hub)
                HubView {
                    anchors.fill: parent
                    hubViewModel: window.viewModel ? window.viewModel.hub : null
                }
            }
        }
    }

    ToastHost {
        objectName: "toastHost"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        z: 1200
        model: window.viewModel ? window.viewModel.toasts : null
        onCloseRequested: toast => window.run(window.viewModel.closeToastCommand, toast)
    }

    // The window's own notification area, bottom right, at most four; the window hands it to the view model.
    NotificationHost {
        objectName: "NotificationHost"
        maxItems: 4
        z: 1100
    }

    component PageTitle: Text {
        font.pixelSize: 22
        font.weight: Font.Bold
        color: Colors.brushTextPrimary
    }
}
