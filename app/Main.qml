import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brevantix

// The main window: one page per screen state of the view model, chosen by the loader, with the toasts on top.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Brevantix"
    width: 900
    height: 640
    minimumWidth: 480
    minimumHeight: 400
    color: "#161A22"

    property QtObject viewModel
    readonly property int screenState: viewModel ? viewModel.state : -1

    // Runs a command of the view model when it exists (some arrive with later features).
    function run(command, parameter) {
        if (command && command.canExecute)
            command.execute(parameter)
    }

    function pageFor(state) {
        switch (state) {
        case 0: return eulaPage
        case 1: return lobbyPage
        case 2: case 3: case 4: case 5: case 6: return roomPage
        case 7: return waitingPage
        case 8: return reconnectingPage
        case 9: return signInPage
        case 10: return twoFactorPage
        case 11: return settingsPage
        case 12: return aboutPage
        case 13: return hubPage
        default: return null
        }
    }

    Loader {
        id: pageLoader
        objectName: "pageLoader"
        anchors.fill: parent
        anchors.margins: 24
        sourceComponent: window.pageFor(window.screenState)
    }

    ToastList {
        objectName: "toastList"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: 360
        model: window.viewModel ? window.viewModel.toasts : null
        onDismissed: toast => window.run(window.viewModel.closeToastCommand, toast)
    }

    component PageTitle: PlainLabel {
        font.pixelSize: 22
        font.bold: true
    }

    Component {
        id: eulaPage
        ColumnLayout {
            objectName: "eulaPage"
            spacing: 12
            PageTitle { text: "End User License Agreement" }
            PlainLabel {
                objectName: "eulaUpdateNote"
                visible: window.viewModel.isEulaUpdate
                Layout.fillWidth: true
                text: "The agreement has been updated since you last accepted it."
            }
            ScrollView {
                id: eulaScroll
                Layout.fillWidth: true
                Layout.fillHeight: true
                PlainLabel {
                    objectName: "eulaText"
                    width: eulaScroll.availableWidth
                    text: window.viewModel.eulaText
                }
            }
            Button {
                objectName: "acceptEulaButton"
                text: "Accept"
                onClicked: window.run(window.viewModel.acceptEulaCommand)
            }
        }
    }

    Component {
        id: lobbyPage
        ColumnLayout {
            objectName: "lobbyPage"
            spacing: 12
            RowLayout {
                PageTitle { text: "Brevantix"; Layout.fillWidth: true }
                PlainLabel {
                    objectName: "accountEmail"
                    visible: window.viewModel.isLoggedIn
                    text: window.viewModel.loggedInEmail
                }
                Button {
                    objectName: "signInButton"
                    visible: !window.viewModel.isLoggedIn
                    text: "Sign in"
                    onClicked: window.run(window.viewModel.openAccountCommand)
                }
                Button {
                    objectName: "accountButton"
                    visible: window.viewModel.isLoggedIn
                    text: "Account"
                    onClicked: window.run(window.viewModel.openAccountCommand)
                }
                Button {
                    objectName: "settingsButton"
                    text: "Settings"
                    onClicked: window.run(window.viewModel.openSettingsCommand)
                }
            }
            Button {
                objectName: "createRoomButton"
                text: "Create room"
                enabled: !!window.viewModel.requestFilesCommand && window.viewModel.requestFilesCommand.canExecute
                onClicked: window.run(window.viewModel.requestFilesCommand)
            }
            RowLayout {
                TextField {
                    id: codeField
                    objectName: "joinCodeField"
                    placeholderText: "Room code"
                    Layout.preferredWidth: 200
                }
                Button {
                    objectName: "joinButton"
                    text: "Join"
                    enabled: codeField.text.trim().length > 0 && !!window.viewModel.joinRoomCommand
                    onClicked: {
                        // Joining reads the room code of the view model.
                        window.viewModel.roomCode = codeField.text.trim()
                        window.run(window.viewModel.joinRoomCommand, codeField.text.trim())
                    }
                }
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: signInPage
        ColumnLayout {
            objectName: "signInPage"
            spacing: 12
            PageTitle { text: window.viewModel.isLoggedIn ? "Account" : "Sign in" }
            PlainLabel {
                objectName: "signedInAs"
                visible: window.viewModel.isLoggedIn
                text: window.viewModel.loggedInEmail
            }
            TextField {
                objectName: "emailField"
                visible: !window.viewModel.isLoggedIn
                placeholderText: "E-mail"
                text: window.viewModel.loginEmail
                onTextEdited: window.viewModel.loginEmail = text
                Layout.preferredWidth: 320
            }
            TextField {
                objectName: "passwordField"
                visible: !window.viewModel.isLoggedIn
                placeholderText: "Password"
                echoMode: TextInput.Password
                text: window.viewModel.loginPassword
                onTextEdited: window.viewModel.loginPassword = text
                onAccepted: window.run(window.viewModel.loginCommand)
                Layout.preferredWidth: 320
            }
            PlainLabel {
                objectName: "loginError"
                visible: text.length > 0
                color: Theme.accentRed
                text: window.viewModel.loginErrorMessage
            }
            RowLayout {
                Button {
                    objectName: "loginButton"
                    visible: !window.viewModel.isLoggedIn
                    text: "Sign in"
                    onClicked: window.run(window.viewModel.loginCommand)
                }
                Button {
                    objectName: "logoutButton"
                    visible: window.viewModel.isLoggedIn
                    text: "Sign out"
                    onClicked: window.run(window.viewModel.logoutCommand)
                }
                Button {
                    objectName: "closeAccountButton"
                    text: "Back"
                    onClicked: window.run(window.viewModel.closeAccountCommand)
                }
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: twoFactorPage
        ColumnLayout {
            objectName: "twoFactorPage"
            spacing: 12
            PageTitle { text: "Two-factor verification" }
            TextField {
                objectName: "otpField"
                placeholderText: "Code"
                text: window.viewModel.loginOtpCode
                onTextEdited: window.viewModel.loginOtpCode = text
                onAccepted: window.run(window.viewModel.loginCommand)
                Layout.preferredWidth: 200
            }
            PlainLabel {
                visible: text.length > 0
                color: Theme.accentRed
                text: window.viewModel.loginErrorMessage
            }
            RowLayout {
                Button {
                    objectName: "verifyButton"
                    text: "Verify"
                    onClicked: window.run(window.viewModel.loginCommand)
                }
                Button {
                    objectName: "close2faButton"
                    text: "Back"
                    onClicked: window.run(window.viewModel.close2faCommand)
                }
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: waitingPage
        ColumnLayout {
            objectName: "waitingPage"
            spacing: 12
            PageTitle { text: "Waiting for the other side" }
            PlainLabel {
                objectName: "roomCode"
                font.pixelSize: 28
                text: window.viewModel.roomCode
            }
            PlainLabel { text: window.viewModel.statusMessage }
            Button {
                objectName: "leaveButton"
                text: "Leave"
                onClicked: window.run(window.viewModel.cancelWaitingForPeerCommand)
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: reconnectingPage
        ColumnLayout {
            objectName: "reconnectingPage"
            spacing: 12
            PageTitle { text: "Reconnecting…" }
            PlainLabel { text: window.viewModel.statusMessage }
            Button {
                objectName: "leaveButton"
                text: "Leave"
                onClicked: window.run(window.viewModel.backToLobbyCommand)
            }
            Item { Layout.fillHeight: true }
        }
    }

    Component {
        id: roomPage
        ColumnLayout {
            objectName: "roomPage"
            spacing: 12
            PageTitle { text: "Connected" }
            PlainLabel {
                objectName: "peerEmail"
                text: window.viewModel.peerDisplayEmail !== undefined ? window.viewModel.peerDisplayEmail : ""
            }
            PlainLabel { text: window.viewModel.statusMessage }
            PlainLabel {
                visible: window.viewModel.isProgressVisible
                text: window.viewModel.progressText
            }
            Button {
                objectName: "leaveButton"
                text: "Leave"
                enabled: window.viewModel.canExitRoom
                onClicked: window.run(window.viewModel.backToLobbyCommand)
            }
            Item { Layout.fillHeight: true }
        }
    }

    // A page with a title and a way back (the inline component does not see the window's ids).
    component SimplePage: ColumnLayout {
        id: simplePage
        property alias title: heading.text
        property QtObject closeCommand
        spacing: 12
        PageTitle { id: heading }
        Button {
            objectName: "closePageButton"
            text: "Back"
            onClicked: {
                if (simplePage.closeCommand && simplePage.closeCommand.canExecute)
                    simplePage.closeCommand.execute(undefined)
            }
        }
        Item { Layout.fillHeight: true }
    }

    Component {
        id: settingsPage
        SimplePage {
            objectName: "settingsPage"
            title: "Settings"
            closeCommand: window.viewModel.closeSettingsCommand
        }
    }

    Component {
        id: aboutPage
        SimplePage {
            objectName: "aboutPage"
            title: "About Brevantix"
            closeCommand: window.viewModel.closeAboutCommand
        }
    }

    Component {
        id: hubPage
        SimplePage {
            objectName: "hubPage"
            title: "Hub"
            closeCommand: window.viewModel.closeHubCommand
        }
    }
}
