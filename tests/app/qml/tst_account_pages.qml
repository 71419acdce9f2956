import QtQuick
import QtQuick.Controls
import QtTest
import Brevantix

// The sign-in, two-factor and account pages over the real main window view model (a temporary database) signing in
// at the stand-in's account API, shown by the model's state as in the main window.
Item {
    id: root
    width: 1000
    height: 760

    property QtObject vm: null

    TwoFactorPage {
        id: twoFactor
        anchors.centerIn: parent
        visible: !!root.vm && root.vm.state === AppState.twoFactorVerification
        viewModel: root.vm
    }
    AccountPage {
        id: account
        anchors.centerIn: parent
        height: Math.min(implicitHeight, parent.height)
        visible: !!root.vm && root.vm.state === AppState.account
        viewModel: root.vm
    }

    // The sign-in form over a scripted model, for error texts the service never sends.
    QtObject {
        id: scripted
        property bool isLoggedIn: false
        property string loginEmail: ""
        property string loginPassword: ""
        property string loginErrorMessage: ""
    }
    AccountPage {
        id: scriptedPage
        x: -2000
        viewModel: scripted
    }

    // The main window over the same model, for what its page hosts do.
    Component {
        id: mainWindow
        Main {}
    }

    TestCase {
        name: "AccountPages"
        when: windowShown

        readonly property int slow: 20000

        function init() {
            root.vm = null
            root.vm = ControlsHarness.accountModel(false)
            tryCompare(root.vm, "state", AppState.lobby, slow)
        }
        function cleanup() {
            root.vm = null
            // Keys go to the active window; a test may have activated another.
            root.Window.window.requestActivate()
        }

        function element(page, name) {
            var found = findChild(page, name)
            verify(found, name)
            return found
        }
        function type(field, text) {
            field.forceActiveFocus()
            for (var i = 0; i < text.length; ++i)
                keyClick(text[i])
        }
        function openAccount() {
            root.vm.openAccountCommand.execute(undefined)
            tryCompare(root.vm, "state", AppState.account, slow)
        }
        function signInThroughTheForm(email, password) {
            openAccount()
            type(element(account, "emailField"), email)
            type(element(account, "passwordField"), password)
            keyClick(Qt.Key_Return)
        }
        // Signed in (without a code) and back on the account page.
        function signIn(email) {
            signInThroughTheForm(email, "pw")
            tryCompare(root.vm, "isLoggedIn", true, slow)
            tryCompare(root.vm, "state", AppState.lobby, slow)
            openAccount()
        }
        // Waits until the layout has taken in its children's changes.
        function settled(layout) {
            tryVerify(function() { return !isPolishScheduled(layout) })
        }
        // Whether the item lies wholly inside the view of the scroll area that holds it (and its layouts are done).
        function insideItsScrollArea(item) {
            var area = item.parent
            while (area && area.contentY === undefined)
                area = area.parent
            if (!area || isPolishScheduled(item.parent))
                return false
            var box = item.mapToItem(area, 0, 0)
            return box.y >= 0 && box.y + item.height <= area.height && box.x >= 0 && box.x + item.width <= area.width
        }
        function lastToastTitle() {
            var toasts = root.vm.toasts
            return toasts.count > 0 ? toasts.get(toasts.count - 1).title : ""
        }

        function test_enter_signs_in_once_and_not_while_signing_in() {
            openAccount()
            var password = element(account, "passwordField")
            type(element(account, "emailField"), "solo@studio.test")
            compare(root.vm.loginEmail, "solo@studio.test")
            type(password, "pw")
            compare(password.displayText, "●●", "every character is drawn as the mask")
            compare(root.vm.loginPassword, "pw")
            ControlsHarness.delayAccountEndpoint("app-login", 1500)
            keyClick(Qt.Key_Return)
            verify(root.vm.loginCommand.running)
            verify(!element(account, "loginButton").enabled, "the button is off while the sign-in runs")
            keyClick(Qt.Key_Enter)
            keyClick(Qt.Key_Return)
            tryCompare(root.vm, "isLoggedIn", true, slow)
            compare(ControlsHarness.accountRequests("app-login"), 1)
            // Back where the page was opened from, with the form cleared.
            tryCompare(root.vm, "state", AppState.lobby, slow)
            compare(root.vm.loginPassword, "")
            compare(password.text, "")
        }

        // Signed in with Return in the password or the code box: the box, hidden with its page, gives up the
        // focus, so keys typed in the lobby reach neither box and Return signs in no second time.
        function test_hidden_boxes_take_no_keys_data() {
            return [
                { tag: "password", email: "solo@studio.test" },
                { tag: "two-factor code", email: "twofa@studio.test", code: "123456" },
            ]
        }

        function test_hidden_boxes_take_no_keys(data) {
            var window = createTemporaryObject(mainWindow, root, { viewModel: root.vm, visible: true })
            window.requestActivate()
            tryVerify(function() { return window.active }, slow)
            // The hidden pages are built after the first frame; the boxes checked below belong to them.
            tryVerify(function() { return window.pagesBuilt }, slow)
            var accountHost = element(window.contentItem, "accountPage")
            var twoFactorHost = element(window.contentItem, "twoFactorPage")
            openAccount()
            type(element(accountHost, "emailField"), data.email)
            type(element(accountHost, "passwordField"), "pw")
            keyClick(Qt.Key_Return)
            if (data.code) {
                tryCompare(root.vm, "state", AppState.twoFactorVerification, slow)
                type(element(twoFactorHost, "otpField"), data.code)
                keyClick(Qt.Key_Return)
            }
            tryCompare(root.vm, "isLoggedIn", true, slow)
            tryCompare(root.vm, "state", AppState.lobby, slow)
            var logins = ControlsHarness.accountRequests("app-login")
            var toasts = root.vm.toasts.count

            for (var item = window.activeFocusItem; item; item = item.parent)
                verify(item !== accountHost && item !== twoFactorHost, "a hidden page keeps the focus")
            keyClick("x")
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            verify(!root.vm.loginCommand.running, "Return started a sign-in")
            compare(root.vm.loginPassword, "")
            compare(root.vm.loginOtpCode, "")
            compare(element(accountHost, "passwordField").text, "")
            compare(element(twoFactorHost, "otpField").text, "")
            // The account page answers after anything the keys could have sent.
            openAccount()
            mouseClick(element(accountHost, "refreshAccountButton"))
            tryVerify(function() { return lastToastTitle() === "Synced" }, slow)
            verify(root.vm.isLoggedIn)
            compare(ControlsHarness.accountRequests("app-login"), logins)
            for (var i = toasts; i < root.vm.toasts.count; ++i)
                verify(root.vm.toasts.get(i).title !== "Login Failed", "a second sign-in was sent")
        }

        function test_keypad_enter_and_the_button_are_the_same_action() {
            openAccount()
            type(element(account, "emailField"), "solo@studio.test")
            type(element(account, "passwordField"), "wrong")
            keyClick(Qt.Key_Enter)
            tryCompare(element(account, "loginError"), "visible", true, slow)
            compare(ControlsHarness.accountRequests("app-login"), 1)
            mouseClick(element(account, "loginButton"))
            tryVerify(function() { return ControlsHarness.accountRequests("app-login") === 2 }, slow)
        }

        function test_a_refused_sign_in_shows_the_error_line() {
            openAccount()
            var error = element(account, "loginError")
            var form = element(account, "signInForm")
            verify(!error.visible)
            settled(form)
            var blankHeight = form.implicitHeight
            type(element(account, "emailField"), "solo@studio.test")
            type(element(account, "passwordField"), "wrong")
            keyClick(Qt.Key_Return)
            tryCompare(error, "visible", true, slow)
            compare(error.text, "Invalid email or password.")
            compare(error.color, Colors.brushDanger)
            tryVerify(function() { return form.implicitHeight > blankHeight })
            tryVerify(function() { return lastToastTitle() === "Login Failed" }, slow)
            // The next attempt clears it at once.
            ControlsHarness.delayAccountEndpoint("app-login", 1500)
            mouseClick(element(account, "loginButton"))
            tryCompare(error, "visible", false, slow)
            tryCompare(form, "implicitHeight", blankHeight)
            tryCompare(error, "visible", true, slow)
        }

        function test_error_line_takes_no_room_when_blank_data() {
            return [
                { tag: "empty", text: "", shown: false },
                { tag: "spaces", text: "   ", shown: false },
                { tag: "line breaks and tabs", text: "\n\t \n", shown: false },
                { tag: "a message", text: "Invalid email or password.", shown: true },
                { tag: "markup stays text", text: "<b>bold</b>", shown: true },
            ]
        }

        // Hidden, the line is left out of the form's layout (the form's height is checked over the real model).
        function test_error_line_takes_no_room_when_blank(data) {
            scripted.loginErrorMessage = data.text
            var error = element(scriptedPage, "loginError")
            compare(error.visible, data.shown)
            compare(error.textFormat, Text.PlainText)
            if (data.shown)
                compare(error.text, data.text)
            scripted.loginErrorMessage = ""
        }

        function test_tab_never_reaches_the_hidden_form() {
            // Signed out, Tab walks the form.
            openAccount()
            element(account, "emailField").forceActiveFocus()
            keyClick(Qt.Key_Tab)
            compare(root.Window.activeFocusItem, element(account, "passwordField"))
            root.vm.closeAccountCommand.execute(undefined)
            tryCompare(root.vm, "state", AppState.lobby, slow)

            signIn("solo@studio.test")
            var form = element(account, "signInForm")
            verify(!form.visible)
            element(account, "closeAccountButton").forceActiveFocus()
            for (var i = 0; i < 12; ++i) {
                keyClick(Qt.Key_Tab)
                var focused = root.Window.activeFocusItem
                for (var item = focused; item; item = item.parent)
                    verify(item !== form, "Tab reached " + focused.objectName)
            }
        }

        function test_two_factor_code() {
            signInThroughTheForm("twofa@studio.test", "pw")
            tryCompare(root.vm, "state", AppState.twoFactorVerification, slow)
            verify(twoFactor.visible)
            verify(!account.visible)
            compare(ControlsHarness.accountRequests("app-login"), 1)
            var code = element(twoFactor, "otpField")
            var error = element(twoFactor, "otpError")
            compare(code.placeholderText, "6-digit code")
            verify(!error.visible)

            // A blank code, or spaces, sends nothing and shows nothing.
            code.forceActiveFocus()
            keyClick(Qt.Key_Return)
            type(code, "   ")
            keyClick(Qt.Key_Enter)
            mouseClick(element(twoFactor, "verifyButton"))
            compare(ControlsHarness.accountRequests("app-login"), 1)
            verify(!error.visible)
            compare(root.vm.state, AppState.twoFactorVerification)

            // A refused code: the message under the box, the code kept for correction.
            code.selectAll()
            type(code, "000000")
            keyClick(Qt.Key_Return)
            tryCompare(error, "visible", true, slow)
            compare(error.text, "Invalid two-factor code.")
            compare(code.text, "000000")
            compare(root.vm.state, AppState.twoFactorVerification)

            // Back clears both.
            mouseClick(element(twoFactor, "close2faButton"))
            tryCompare(root.vm, "state", AppState.account, slow)
            compare(root.vm.loginOtpCode, "")
            compare(code.text, "")
            verify(!error.visible)
            verify(!root.vm.isLoggedIn)

            // Again, with the right code: signed in and back in the lobby the page was opened from.
            mouseClick(element(account, "loginButton"))
            tryCompare(root.vm, "state", AppState.twoFactorVerification, slow)
            type(code, "123456")
            keyClick(Qt.Key_Return)
            tryCompare(root.vm, "isLoggedIn", true, slow)
            tryCompare(root.vm, "state", AppState.lobby, slow)
            compare(root.vm.loggedInEmail, "twofa@studio.test")
        }

        function test_cross_leaves_the_two_factor_step_clearing_the_code() {
            signInThroughTheForm("twofa@studio.test", "pw")
            tryCompare(root.vm, "state", AppState.twoFactorVerification, slow)
            type(element(twoFactor, "otpField"), "99")
            mouseClick(element(twoFactor, "close2faCrossButton"))
            tryCompare(root.vm, "state", AppState.account, slow)
            compare(root.vm.loginOtpCode, "")
        }

        function test_account_forms_data() {
            return [
                { tag: "signed out", email: "", signedIn: false },
                { tag: "no workspace", email: "solo@studio.test", signedIn: true, workspace: "" },
                { tag: "workspace", email: "twofa@studio.test", code: "123456", signedIn: true,
                  workspace: "Stand-in Studio", values: ["Disabled", "Disabled", "Enabled", "Optional"] },
                { tag: "workspace with every policy", email: "hooks@studio.test", signedIn: true,
                  workspace: "Hook Works", values: ["Enabled", "Enabled", "Enabled", "Enabled"] },
                { tag: "workspace without settings", email: "solo@studio.test", signedIn: true,
                  record: '{"workspace": {"id": 3, "name": "Bare Rooms", "settings": null}, "cached_email": null}',
                  workspace: "Bare Rooms", values: ["Disabled", "Disabled", "Disabled", "Optional"] },
            ]
        }

        function test_account_forms(data) {
            if (data.record)
                ControlsHarness.setAccountRecord(data.email, data.record)
            if (data.code) {
                signInThroughTheForm(data.email, "pw")
                tryCompare(root.vm, "state", AppState.twoFactorVerification, slow)
                type(element(twoFactor, "otpField"), data.code)
                keyClick(Qt.Key_Return)
                tryCompare(root.vm, "isLoggedIn", true, slow)
                tryCompare(root.vm, "state", AppState.lobby, slow)
                openAccount()
            } else if (data.signedIn) {
                signIn(data.email)
            } else {
                openAccount()
            }
            var withWorkspace = data.signedIn && data.workspace !== ""
            compare(element(account, "signInTitle").visible, !data.signedIn)
            compare(element(account, "signInForm").visible, !data.signedIn)
            compare(element(account, "refreshAccountButton").visible, data.signedIn)
            compare(element(account, "closeAccountButton").visible, true)
            compare(element(account, "signedInBody").visible, data.signedIn)
            compare(element(account, "manageAccountRow").visible, data.signedIn)
            compare(element(account, "logoutButton").visible, data.signedIn)
            compare(element(account, "signedInAs").visible, data.signedIn && !withWorkspace)
            compare(element(account, "workspaceName").visible, withWorkspace)
            compare(element(account, "welcomeLine").visible, withWorkspace)
            compare(element(account, "workspaceCard").visible, withWorkspace)
            if (data.signedIn && !withWorkspace)
                compare(element(account, "signedInAs").text, data.email)
            if (withWorkspace) {
                compare(element(account, "workspaceName").text, data.workspace)
                compare(element(account, "welcomeLine").text, "Welcome, " + data.email + "!")
                var names = ["internalOnlyValue", "blockUnknownValue", "auditLoggingValue", "twoFactorValue"]
                for (var i = 0; i < names.length; ++i)
                    compare(element(account, names[i]).text, data.values[i], names[i])
            }
        }

        function test_refresh_refused_signs_out_on_the_spot() {
            signIn("hooks@studio.test")
            compare(element(account, "workspaceName").text, "Hook Works")
            // A refresh that the service answers takes over the new record.
            ControlsHarness.setAccountRecord("hooks@studio.test",
                '{"workspace": {"id": 7, "name": "Hook Works Renamed", "settings": null}, "cached_email": null}')
            var before = ControlsHarness.accountRequests("account")
            mouseClick(element(account, "refreshAccountButton"))
            tryCompare(element(account, "workspaceName"), "text", "Hook Works Renamed", slow)
            compare(ControlsHarness.accountRequests("account"), before + 1)
            compare(element(account, "blockUnknownValue").text, "Disabled")
            tryVerify(function() { return lastToastTitle() === "Synced" }, slow)

            // A refused key: signed out while the page stays open, and "Synced" still shows.
            ControlsHarness.revokeAccountKey("hooks@studio.test")
            var toasts = root.vm.toasts.count
            mouseClick(element(account, "refreshAccountButton"))
            tryCompare(root.vm, "isLoggedIn", false, slow)
            compare(root.vm.state, AppState.account)
            verify(element(account, "signInForm").visible)
            verify(element(account, "signInTitle").visible)
            tryVerify(function() { return root.vm.toasts.count > toasts }, slow)
            compare(lastToastTitle(), "Synced")
        }

        function test_sign_out_leaves_and_the_page_then_shows_the_form() {
            signIn("solo@studio.test")
            // The signed-in body is laid out, its button enabled and wholly inside the scrolled area before the
            // click can reach it: while the page still grows to the new body, the button lies below the area's
            // clip, where a click is lost.
            var logout = element(account, "logoutButton")
            settled(logout.parent)
            tryVerify(function() { return logout.visible && logout.enabled && insideItsScrollArea(logout) }, slow)
            mouseClick(logout)
            tryCompare(root.vm, "state", AppState.lobby, slow)
            verify(!root.vm.isLoggedIn)
            tryVerify(function() { return lastToastTitle() === "Logged Out" }, slow)
            openAccount()
            verify(element(account, "signInForm").visible)
            verify(!element(account, "signedInBody").visible)
        }

        // The links go to the maker's pages on its web site.
        function test_links_name_the_fixed_pages() {
            openAccount()
            var site = root.vm.webSiteUrl
            verify(site.indexOf("https://") === 0)
            compare(element(account, "forgotPasswordButton").url, site + "/reset-password")
            compare(element(account, "signUpButton").url, site + "/register")
            compare(element(account, "openDashboardButton").url, root.vm.accountDashboardUrl)
        }
    }
}
