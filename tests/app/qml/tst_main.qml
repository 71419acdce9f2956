import QtQuick
import QtTest
import Brevantix

// The main window's pages over a scripted view model: one page per screen state, and its buttons run the view
// model's commands.
Item {
    id: root

    component FakeCommand: QtObject {
        property bool canExecute: true
        property var calls: []
        function execute(parameter) {
            calls = calls.concat([parameter === undefined ? null : parameter])
        }
    }

    QtObject {
        id: model
        property int state: 0
        property string eulaText: "The agreement."
        property bool isEulaUpdate: false
        property bool isLoggedIn: false
        property string loggedInEmail: ""
        property string loginEmail: ""
        property string loginPassword: ""
        property string loginOtpCode: ""
        property string loginErrorMessage: ""
        property string roomCode: "ABC123"
        property string statusMessage: ""
        property string peerDisplayEmail: "peer@brevantix.test"
        property bool canExitRoom: true
        property bool isProgressVisible: false
        property string progressText: ""
        property QtObject toasts: null
        property FakeCommand acceptEulaCommand: FakeCommand {}
        property FakeCommand openAccountCommand: FakeCommand {}
        property FakeCommand closeAccountCommand: FakeCommand {}
        property FakeCommand close2faCommand: FakeCommand {}
        property FakeCommand loginCommand: FakeCommand {}
        property FakeCommand logoutCommand: FakeCommand {}
        property FakeCommand openSettingsCommand: FakeCommand {}
        property FakeCommand closeSettingsCommand: FakeCommand {}
        property FakeCommand closeAboutCommand: FakeCommand {}
        property FakeCommand closeHubCommand: FakeCommand {}
        property FakeCommand closeToastCommand: FakeCommand {}
        property FakeCommand requestFilesCommand: FakeCommand {}
        property FakeCommand joinRoomCommand: FakeCommand {}
        property FakeCommand cancelWaitingForPeerCommand: FakeCommand {}
        property FakeCommand backToLobbyCommand: FakeCommand {}
    }

    Main {
        id: window
        viewModel: model
        visible: true
    }

    TestCase {
        name: "MainWindow"

        function page() {
            var loader = findChild(window.contentItem, "pageLoader")
            verify(loader)
            tryVerify(function() { return loader.item !== null })
            return loader.item
        }

        function child(name) {
            var found = findChild(page(), name)
            verify(found, name)
            return found
        }

        function test_title() {
            compare(window.title, "Brevantix")
        }

        function test_page_per_state_data() {
            return [
                { tag: "agreement", state: 0, page: "eulaPage" },
                { tag: "lobby", state: 1, page: "lobbyPage" },
                { tag: "in room, idle", state: 2, page: "roomPage" },
                { tag: "in room, transferring", state: 5, page: "roomPage" },
                { tag: "waiting", state: 7, page: "waitingPage" },
                { tag: "reconnecting", state: 8, page: "reconnectingPage" },
                { tag: "sign-in", state: 9, page: "signInPage" },
                { tag: "two-factor", state: 10, page: "twoFactorPage" },
                { tag: "settings", state: 11, page: "settingsPage" },
                { tag: "about", state: 12, page: "aboutPage" },
                { tag: "hub", state: 13, page: "hubPage" },
            ]
        }

        function test_page_per_state(data) {
            model.state = data.state
            compare(page().objectName, data.page)
        }

        function test_buttons_run_commands_data() {
            return [
                { tag: "accept the agreement", state: 0, button: "acceptEulaButton", command: "acceptEulaCommand" },
                { tag: "sign in from the lobby", state: 1, button: "signInButton", command: "openAccountCommand" },
                { tag: "create a room", state: 1, button: "createRoomButton", command: "requestFilesCommand" },
                { tag: "sign in", state: 9, button: "loginButton", command: "loginCommand" },
                { tag: "leave the sign-in", state: 9, button: "closeAccountButton", command: "closeAccountCommand" },
                { tag: "verify the code", state: 10, button: "verifyButton", command: "loginCommand" },
                { tag: "leave the waiting room", state: 7, button: "leaveButton",
                  command: "cancelWaitingForPeerCommand" },
                { tag: "leave the room", state: 2, button: "leaveButton", command: "backToLobbyCommand" },
                { tag: "close the settings", state: 11, button: "closePageButton", command: "closeSettingsCommand" },
            ]
        }

        function test_buttons_run_commands(data) {
            model.state = data.state
            var before = model[data.command].calls.length
            child(data.button).clicked()
            compare(model[data.command].calls.length, before + 1)
        }

        function test_join_hands_over_the_trimmed_code() {
            model.state = 1
            var field = child("joinCodeField")
            var join = child("joinButton")
            field.text = ""
            verify(!join.enabled)
            field.text = "  xyz789 "
            verify(join.enabled)
            join.clicked()
            compare(model.roomCode, "xyz789")
            compare(model.joinRoomCommand.calls[model.joinRoomCommand.calls.length - 1], "xyz789")
            model.roomCode = "ABC123"
        }

        function test_sign_in_fields_write_the_view_model() {
            model.state = 9
            var email = child("emailField")
            email.text = "demo@brevantix.test"
            email.textEdited()
            compare(model.loginEmail, "demo@brevantix.test")
        }

        function test_room_pages_show_code_and_peer() {
            model.state = 7
            compare(child("roomCode").text, "ABC123")
            model.state = 3
            compare(child("peerEmail").text, "peer@brevantix.test")
        }

        function test_account_shows_the_signed_in_email() {
            model.isLoggedIn = true
            model.loggedInEmail = "demo@brevantix.test"
            model.state = 1
            compare(child("accountEmail").text, "demo@brevantix.test")
            verify(!child("signInButton").visible)
            model.isLoggedIn = false
        }
    }
}
