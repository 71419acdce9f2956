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

    // Set once the window has drawn its first frame: from then on the hidden pages are built in the background.
    property bool buildHiddenPages: false
    Connections {
        target: window
        enabled: !window.buildHiddenPages
        function onFrameSwapped() { window.buildHiddenPages = true }
    }
    // Every page of the page area is built.
    readonly property bool pagesBuilt: {
        for (let i = 0; i < pageArea.children.length; ++i) {
            if (pageArea.children[i].status !== Loader.Ready)
                return false
        }
        return true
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
            enabled: visible  // hidden, its button gives up the keyboard focus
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
        // page would otherwise keep the keyboard focus and take the keys typed on the shown one). The first frame
        // builds only the page it shows; the others are built in the background after it, and a page whose state
        // comes first is built at once.
        Item {
            id: pageArea
            objectName: "pageArea"
            Layout.fillWidth: true
            Layout.fillHeight: true

            PageSlot {
                objectName: "eulaPage"
                anchors.centerIn: parent
                shown: window.shows(AppState.eula)
                buildInBackground: window.buildHiddenPages
                sourceComponent: GlassCard {
                    width: 640
                    height: 440
                    padding: 32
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
            }

            PageSlot {
                objectName: "lobbyPage"
                anchors.fill: parent
                shown: window.shows(AppState.lobby)
                buildInBackground: window.buildHiddenPages
                page: Qt.resolvedUrl("Views/Lobby/LobbyPage.qml")
                pageProperties: ({ viewModel: window.viewModel, dropTarget: window.dropTarget })
            }

            PageSlot {
                objectName: "waitingPage"
                anchors.centerIn: parent
                shown: window.shows(AppState.waitingForConnection)
                buildInBackground: window.buildHiddenPages
                page: Qt.resolvedUrl("Views/Lobby/WaitingRoomCard.qml")
                // The slot takes the card's size, so the card is bounded by the page area.
                pageProperties: ({ viewModel: window.viewModel, availableHeight: pageArea.height })
            }

            // Beside the waiting card: the computer is kept awake while the room waits.
            PageSlot {
                objectName: "wakeBadge"
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                shown: window.shows(AppState.waitingForConnection)
                buildInBackground: window.buildHiddenPages
                page: Qt.resolvedUrl("Views/Lobby/WakeBadge.qml")
            }

            PageSlot {
                objectName: "reconnectingPage"
                anchors.centerIn: parent
                shown: window.shows(AppState.reconnecting)
                buildInBackground: window.buildHiddenPages
                page: Qt.resolvedUrl("Views/Room/ReconnectingCard.qml")
                pageProperties: ({ viewModel: window.viewModel })
            }

            PageSlot {
                objectName: "roomPage"
                anchors.fill: parent
                shown: !!window.viewModel && window.viewModel.isInRoom === true
                buildInBackground: window.buildHiddenPages
                page: Qt.resolvedUrl("Views/Room/TransferRoomPage.qml")
                pageProperties: ({ viewModel: window.viewModel, dropTarget: window.dropTarget })
            }

            PageSlot {
                objectName: "twoFactorPage"
                anchors.centerIn: parent
                shown: window.shows(AppState.twoFactorVerification)
                buildInBackground: window.buildHiddenPages
                page: Qt.resolvedUrl("Views/Lobby/TwoFactorPage.qml")
                pageProperties: ({ viewModel: window.viewModel })
            }

            PageSlot {
                objectName: "accountPage"
                anchors.centerIn: parent
                shown: window.shows(AppState.account)
                buildInBackground: window.buildHiddenPages
                // At most the page area's height; the page's body scrolls.
                height: item ? Math.min(item.implicitHeight, pageArea.height) : 0
                page: Qt.resolvedUrl("Views/Settings/AccountPage.qml")
                pageProperties: ({ viewModel: window.viewModel })
            }

            PageSlot {
                objectName: "settingsPage"
                anchors.fill: parent
                shown: window.shows(AppState.settings)
                buildInBackground: window.buildHiddenPages
                page: Qt.resolvedUrl("Views/Settings/SettingsPage.qml")
                pageProperties: ({ viewModel: window.viewModel })
            }

            PageSlot {
                objectName: "aboutPage"
                anchors.fill: parent
                shown: window.shows(AppState.about)
                buildInBackground: window.buildHiddenPages
                page: Qt.resolvedUrl("Views/Settings/AboutScreen.qml")
                pageProperties: ({ viewModel: window.viewModel })
            }

            PageSlot {
                objectName: "hubPage"
                anchors.fill: parent
                shown: window.shows(AppState.hub)
                buildInBackground: window.buildHiddenPages
                page: Qt.resolvedUrl("Views/Hub/HubView.qml")
                pageProperties: ({ viewModel: window.viewModel ? window.viewModel.hub : null, windowViewModel: window.viewModel })
            }
        }
    }

    // Over the page area, bottom right: nothing under it moves while toasts show.
    ToastHost {
        id: toasts
        objectName: "toastHost"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        anchors.bottomMargin: 64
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
}
