import QtQuick
import QtTest
import Brevantix

// The main window shell over a scripted view model: every page is built once (the shown one at once, the others in
// the background after the first frame) and exactly the pages of the current state show; the update banner, the
// agreement card and the buttons that run the view model's commands.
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
        readonly property bool isInRoom: state >= 2 && state <= 6
        property bool isUpdateAvailable: false
        // As the view model: an update shows only in the lobby and the hub.
        readonly property bool showUpdateBanner: isUpdateAvailable && (state === 1 || state === 13)
        property string updateBannerText: "A new version of Brevantix has been downloaded. Restart to install."
        property string eulaText: "The agreement."
        property string creditsText: "Brevantix uses the following open source libraries:"
        property string appVersionText: "Version 0.1.0"
        property string webSiteUrl: "https://www.site.test"
        property QtObject hub: HubPageHarness.hub
        property bool isLoggedIn: false
        property string loggedInEmail: ""
        property string loginEmail: ""
        property string loginPassword: ""
        property string loginOtpCode: ""
        property string loginErrorMessage: ""
        property string statusMessage: ""
        property QtObject room: QtObject {
            property string roomCode: "ABC123"
            property string peerDisplayEmail: "peer@brevantix.test"
        }
        property bool canExitRoom: true
        property bool isProgressVisible: false
        property string progressText: ""
        property QtObject toasts: null
        property FakeCommand acceptEulaCommand: FakeCommand {}
        property FakeCommand applyUpdateCommand: FakeCommand {}
        property FakeCommand openAccountCommand: FakeCommand {}
        property FakeCommand closeAccountCommand: FakeCommand {}
        property FakeCommand close2faCommand: FakeCommand {}
        property FakeCommand loginCommand: FakeCommand {}
        property FakeCommand logoutCommand: FakeCommand {}
        // The settings child: the members the view reads through it.
        property QtObject settings: QtObject {
            property FakeCommand openSettingsCommand: FakeCommand {}
            property FakeCommand closeSettingsCommand: FakeCommand {}
        }
        property FakeCommand openAboutCommand: FakeCommand {}
        property FakeCommand closeAboutCommand: FakeCommand {}
        property FakeCommand closeHubCommand: FakeCommand {}
        property FakeCommand closeToastCommand: FakeCommand {}
        property FakeCommand requestFilesCommand: FakeCommand {}
        property FakeCommand joinRoomCommand: FakeCommand {}
        property FakeCommand prepareReceiveInviteCommand: FakeCommand {}
        property FakeCommand cancelWaitingForPeerCommand: FakeCommand {}
        property FakeCommand backToLobbyCommand: FakeCommand {}
    }

    Main {
        id: window
        viewModel: model
        visible: true
    }

    // A second main window over the same model, not shown until a test shows it.
    Component {
        id: unshownWindow
        Main { viewModel: model }
    }

    Component {
        id: filePageSlot
        PageSlot {
            property string tipText: "first"
            page: "qrc:/Brevantix/Views/Lobby/WakeBadge.qml"
            pageProperties: ({ tip: tipText })
        }
    }

    Component {
        id: pageSlot
        PageSlot {
            sourceComponent: Rectangle { implicitWidth: 40; implicitHeight: 30 }
        }
    }

    TestCase {
        name: "MainWindow"
        when: windowShown

        readonly property var pageNames: ["eulaPage", "lobbyPage", "waitingPage", "wakeBadge", "reconnectingPage",
            "roomPage", "twoFactorPage", "accountPage", "settingsPage", "aboutPage", "hubPage"]

        function cleanup() {
            while (Harness.toasts.count > 0)
                Harness.removeToast(Harness.toasts.get(0))
            model.toasts = null
            model.state = 0
            model.isUpdateAvailable = false
            model.room.roomCode = "ABC123"
        }

        function element(name) {
            var found = findChild(window.contentItem, name)
            verify(found, name)
            return found
        }

        // The pages of the page area, in child order, with their objectNames.
        function test_pages_are_built_once_in_order() {
            var area = element("pageArea")
            var names = []
            for (var i = 0; i < area.children.length; ++i)
                names.push(area.children[i].objectName)
            compare(names, pageNames)
            model.state = 1
            var lobby = element("lobbyPage").item
            verify(lobby)
            model.state = 11
            model.state = 1
            compare(element("lobbyPage").item, lobby, "the page is kept, not made anew")
        }

        function slotOf(win, name) {
            var found = findChild(win.contentItem, name)
            verify(found, name)
            return found
        }

        // Before its first frame a window has built only the page it shows; a page whose state comes is whole at
        // once and the page left is kept; after the first frame the other pages are built, hidden.
        function test_pages_are_built_when_shown_then_in_the_background() {
            model.state = 1
            var win = createTemporaryObject(unshownWindow, root)
            verify(slotOf(win, "lobbyPage").item)
            for (var i = 0; i < pageNames.length; ++i) {
                if (pageNames[i] !== "lobbyPage")
                    compare(slotOf(win, pageNames[i]).item, null, pageNames[i] + " is built before the first frame")
            }
            verify(!win.pagesBuilt)

            var lobby = slotOf(win, "lobbyPage").item
            model.state = 11
            var close = findChild(slotOf(win, "settingsPage"), "closePageButton")
            verify(close && close.visible && close.enabled, "the settings page is whole as it shows")
            verify(!slotOf(win, "lobbyPage").visible)
            model.state = 1
            compare(slotOf(win, "lobbyPage").item, lobby, "the lobby is kept while hidden")
            verify(slotOf(win, "settingsPage").item, "the settings page is kept while hidden")

            win.visible = true
            tryVerify(function() { return win.pagesBuilt }, 20000)
            for (i = 0; i < pageNames.length; ++i) {
                var slot = slotOf(win, pageNames[i])
                verify(slot.item, pageNames[i])
                compare(slot.visible, pageNames[i] === "lobbyPage", pageNames[i])
            }
            compare(slotOf(win, "lobbyPage").item, lobby)
        }

        // A page still building in the background when it is shown is finished at once; hidden again, it is kept.
        function test_page_slot_finishes_a_background_build_when_shown() {
            var slot = createTemporaryObject(pageSlot, root)
            compare(slot.status, Loader.Null, "neither shown nor asked for: not built")
            slot.buildInBackground = true
            compare(slot.status, Loader.Loading)
            compare(slot.item, null)
            slot.shown = true
            compare(slot.status, Loader.Ready)
            verify(slot.item, "built in the same turn as it shows")
            verify(slot.visible && slot.enabled)
            var page = slot.item
            slot.shown = false
            verify(!slot.visible && !slot.enabled)
            compare(slot.item, page)
            slot.buildInBackground = false
            compare(slot.item, page, "nothing takes a built page down")
        }

        function test_page_slot_builds_hidden_in_the_background() {
            var slot = createTemporaryObject(pageSlot, root, { buildInBackground: true })
            tryCompare(slot, "status", Loader.Ready)
            verify(slot.item)
            verify(!slot.visible && !slot.enabled)
            compare(slot.width, 40, "the slot takes its page's size")
        }

        // A page built from its file has its properties however it was built, and follows them afterwards.
        function test_page_slot_gives_a_page_file_its_properties_data() {
            return [
                { tag: "shown", background: false, wait: false },
                { tag: "background build finished on showing", background: true, wait: false },
                { tag: "background build", background: true, wait: true },
            ]
        }

        function test_page_slot_gives_a_page_file_its_properties(data) {
            var slot = createTemporaryObject(filePageSlot, root)
            compare(slot.item, null)
            slot.buildInBackground = data.background
            if (data.wait)
                tryCompare(slot, "status", Loader.Ready)
            slot.shown = true
            compare(slot.status, Loader.Ready)
            compare(slot.item.tip, "first")
            slot.tipText = "second"
            compare(slot.item.tip, "second")
        }

        function test_page_per_state_data() {
            return [
                { tag: "Eula", state: 0, pages: ["eulaPage"] },
                { tag: "Lobby", state: 1, pages: ["lobbyPage"] },
                { tag: "InRoom_Idle", state: 2, pages: ["roomPage"] },
                { tag: "InRoom_Gathering", state: 3, pages: ["roomPage"] },
                { tag: "InRoom_Negotiating", state: 4, pages: ["roomPage"] },
                { tag: "InRoom_Transferring", state: 5, pages: ["roomPage"] },
                { tag: "InRoom_Paused", state: 6, pages: ["roomPage"] },
                { tag: "WaitingForConnection", state: 7, pages: ["waitingPage", "wakeBadge"] },
                { tag: "Reconnecting", state: 8, pages: ["reconnectingPage"] },
                { tag: "Account", state: 9, pages: ["accountPage"] },
                { tag: "TwoFactorVerification", state: 10, pages: ["twoFactorPage"] },
                { tag: "Settings", state: 11, pages: ["settingsPage"] },
                { tag: "About", state: 12, pages: ["aboutPage"] },
                { tag: "Hub", state: 13, pages: ["hubPage"] },
                { tag: "unknown value", state: 99, pages: [] },
            ]
        }

        function test_page_per_state(data) {
            model.isUpdateAvailable = true
            model.state = data.state
            for (var i = 0; i < pageNames.length; ++i) {
                var name = pageNames[i]
                compare(element(name).visible, data.pages.indexOf(name) >= 0, name)
            }
            compare(element("UpdateBanner").visible, data.state === 1 || data.state === 13, "update banner")
        }

        // The visible buttons under ITEM (a button: an item with a clicked signal and a text or an icon).
        function buttonsUnder(item, found) {
            if (!item.visible)
                return found
            if (item.clicked !== undefined && item.width > 0 && item.height > 0 && item.enabled)
                found.push(item)
            for (var i = 0; i < item.children.length; ++i)
                buttonsUnder(item.children[i], found)
            return found
        }

        // The toasts lie over the page, bottom right and above every other element: while they show, nothing of the
        // lobby, the room, the settings or the hub page moves or changes size, so a click aimed a moment earlier
        // still lands on its control.
        function test_toasts_lie_over_a_page_that_does_not_move_data() {
            return [ { tag: "lobby", state: 1 }, { tag: "room", state: 5 }, { tag: "settings", state: 11 },
                     { tag: "hub", state: 13 } ]
        }
        function test_toasts_lie_over_a_page_that_does_not_move(data) {
            tryVerify(() => window.pagesBuilt, 20000, "every page built")
            model.state = data.state
            model.toasts = Harness.toasts
            var host = element("toastHost")
            var area = element("pageArea")
            waitForRendering(window.contentItem)
            var before = area.mapToItem(window.contentItem, 0, 0, area.width, area.height)
            var buttons = buttonsUnder(area, [])
            verify(buttons.length > 0, "buttons found")
            var places = buttons.map(b => b.mapToItem(window.contentItem, 0, 0, b.width, b.height))
            for (var i = 0; i < 6; ++i)
                Harness.addToast("Toast " + i, "A message long enough to wrap onto a second line of the card.", 3, i % 2 === 0)
            tryCompare(host, "count", 6)
            verify(host.visible)
            waitForRendering(window.contentItem)
            var during = area.mapToItem(window.contentItem, 0, 0, area.width, area.height)
            compare(Qt.rect(during.x, during.y, during.width, during.height),
                    Qt.rect(before.x, before.y, before.width, before.height), "the page area keeps its place")
            for (var b = 0; b < buttons.length; ++b) {
                var r = buttons[b].mapToItem(window.contentItem, 0, 0, buttons[b].width, buttons[b].height)
                compare(Qt.rect(r.x, r.y, r.width, r.height),
                        Qt.rect(places[b].x, places[b].y, places[b].width, places[b].height),
                        "button " + (buttons[b].objectName || buttons[b].text) + " stays")
            }
            // Bottom right of the window, over the page: the host is no part of the content and stacks above it.
            var hostRect = host.mapToItem(window.contentItem, 0, 0, host.width, host.height)
            compare(hostRect.x + hostRect.width, window.width - 24, "right edge")
            compare(hostRect.y + hostRect.height, window.height - 64, "bottom edge")
            verify(hostRect.x < before.x + before.width, "the toasts overlap the page area")
            verify(host.z > element("contentArea").z, "above the page")
            verify(!isAncestor(element("contentArea"), host), "not laid out with the page")
            while (Harness.toasts.count > 0)
                Harness.removeToast(Harness.toasts.get(0))
            tryCompare(host, "visible", false)
            compare(area.width, before.width)
        }

        function isAncestor(ancestor, item) {
            for (var p = item.parent; p; p = p.parent) {
                if (p === ancestor)
                    return true
            }
            return false
        }

        function test_update_banner_follows_the_update() {
            model.state = 1
            verify(!element("UpdateBanner").visible)
            model.isUpdateAvailable = true
            verify(element("UpdateBanner").visible)
            compare(element("updateBannerText").text, model.updateBannerText)
            // The button, focused when the banner hides, gives up the focus: Space on another page applies nothing.
            window.requestActivate()
            tryVerify(function() { return window.active })
            var button = element("applyUpdateButton")
            button.forceActiveFocus()
            verify(button.activeFocus)
            var before = model.applyUpdateCommand.calls.length
            model.state = 11
            verify(!element("UpdateBanner").visible)
            verify(!button.activeFocus, "the hidden banner's button keeps the focus")
            keyClick(Qt.Key_Space)
            compare(model.applyUpdateCommand.calls.length, before)
            model.state = 1
            verify(element("UpdateBanner").visible, "back in the lobby the banner returns")
            mouseClick(element("applyUpdateButton"))
            compare(model.applyUpdateCommand.calls.length, before + 1)
        }

        function test_long_banner_text_wraps_beside_the_button() {
            model.state = 1
            model.isUpdateAvailable = true
            var button = element("applyUpdateButton")
            var line = element("updateBannerText")
            // The button's right edge: the window's less the content margin and the card's padding.
            var rightEdge = function() { return button.mapToItem(null, button.width, 0).x }
            tryVerify(function() { return rightEdge() === window.width - 32 })
            model.updateBannerText = "A long explanation of the update. ".repeat(30)
            tryVerify(function() { return line.lineCount > 1 })
            tryVerify(function() { return rightEdge() === window.width - 32 })
            verify(line.mapToItem(null, line.width, 0).x <= button.mapToItem(null, 0, 0).x)
            model.updateBannerText = "A new version of Brevantix has been downloaded. Restart to install."
        }

        function test_agreement_card_keeps_its_size_and_scrolls() {
            model.eulaText = "A clause of the agreement.\n".repeat(400)
            var card = element("eulaPage")
            compare(card.width, 640)
            compare(card.height, 440)
            var area = element("pageArea")
            compare(card.x, (area.width - 640) / 2)
            compare(card.y, (area.height - 440) / 2)
            var scroller = element("EulaScrollViewer")
            verify(scroller.contentHeight > scroller.height, "the text is longer than its box")
            compare(element("eulaText").readOnly, true)
            model.eulaText = "The agreement."
        }

        function test_window_size_limits() {
            compare(window.width, 1330)
            compare(window.height, 832)
            compare(window.minimumWidth, 820)
            compare(window.minimumHeight, 520)
            window.width = 819
            window.height = 519
            tryVerify(function() { return window.width >= 820 && window.height >= 520 })
            window.width = 1330
            window.height = 832
        }

        // The waiting card is as tall as its content up to its bound, within the page area.
        function test_waiting_card_shows_its_content() {
            model.state = 7
            var scroll = element("WaitingScroll")
            tryVerify(function() { return scroll.contentHeight > 0 })
            compare(scroll.height, Math.min(scroll.contentHeight, 620))
            verify(element("waitingPage").height <= element("pageArea").height)
        }

        function test_buttons_run_commands_data() {
            return [
                { tag: "accept the agreement", state: 0, button: "acceptEulaButton", command: "acceptEulaCommand" },
                { tag: "account from the lobby", state: 1, button: "accountButton", command: "openAccountCommand" },
                { tag: "settings from the lobby", state: 1, button: "settingsButton", owner: "settings",
                  command: "openSettingsCommand" },
                { tag: "create an invite", state: 1, button: "createInviteButton",
                  command: "prepareReceiveInviteCommand" },
                { tag: "sign in", state: 9, button: "loginButton", command: "loginCommand" },
                { tag: "leave the sign-in", state: 9, button: "closeAccountButton", command: "closeAccountCommand" },
                { tag: "verify the code", state: 10, button: "verifyButton", command: "loginCommand" },
                { tag: "close the settings", state: 11, button: "closePageButton", owner: "settings",
                  command: "closeSettingsCommand" },
                { tag: "about from the settings", state: 11, button: "openAboutButton", command: "openAboutCommand" },
                { tag: "back from the about screen", state: 12, button: "aboutBackButton",
                  command: "closeAboutCommand" },
            ]
        }

        // Scrolls the page that holds the item until the item is in view.
        function reveal(item) {
            for (var p = item.parent; p; p = p.parent) {
                if (p.contentY !== undefined && p.contentHeight !== undefined && p.height !== undefined) {
                    var top = item.mapToItem(p.contentItem, 0, 0).y
                    p.contentY = Math.max(0, Math.min(top - 8, p.contentHeight - p.height))
                    return
                }
            }
        }

        function test_buttons_run_commands(data) {
            model.state = data.state
            var button = element(data.button)
            verify(button.visible)
            reveal(button)
            // The command's owner: the window model, or the child `data.owner` names.
            var owner = data.owner ? model[data.owner] : model
            var before = owner[data.command].calls.length
            mouseClick(button)
            compare(owner[data.command].calls.length, before + 1)
        }

        // The leave buttons of the room pages run each page's own command.
        function test_leave_buttons_data() {
            return [
                { tag: "waiting", state: 7, page: "waitingPage", button: "CancelWaitingButton",
                  command: "cancelWaitingForPeerCommand" },
                { tag: "reconnecting", state: 8, page: "reconnectingPage", button: "CancelReconnectButton",
                  command: "backToLobbyCommand" },
                { tag: "in the room", state: 2, page: "roomPage", button: "LeaveTransferButton",
                  command: "backToLobbyCommand" },
            ]
        }

        function test_leave_buttons(data) {
            model.state = data.state
            var button = findChild(element(data.page), data.button)
            verify(button)
            // The command's owner: the window model, or the child `data.owner` names.
            var owner = data.owner ? model[data.owner] : model
            var before = owner[data.command].calls.length
            mouseClick(button)
            compare(owner[data.command].calls.length, before + 1)
        }

        // The code box writes the typed code to the view model, which joins with it (trimming it itself).
        function test_join_hands_over_the_typed_code() {
            model.state = 1
            var field = element("roomCodeBox")
            compare(field.text, "ABC123")
            // Keys go to the active window's focused field.
            window.requestActivate()
            mouseClick(field)
            tryVerify(function() { return window.active && field.activeFocus })
            field.selectAll()
            keyClick(Qt.Key_Backspace)
            compare(model.room.roomCode, "")
            var typed = "  xyz789 "
            for (var i = 0; i < typed.length; ++i)
                keyClick(typed[i] === " " ? Qt.Key_Space : typed[i])
            compare(model.room.roomCode, "  xyz789 ")
            var before = model.joinRoomCommand.calls.length
            mouseClick(element("connectButton"))
            compare(model.joinRoomCommand.calls.length, before + 1)
            // The box still follows the view model afterwards.
            model.room.roomCode = "ABC123"
            compare(field.text, "ABC123")
        }

        function test_sign_in_fields_write_the_view_model() {
            model.state = 9
            var email = element("emailField")
            email.text = "demo@brevantix.test"
            email.textEdited()
            compare(model.loginEmail, "demo@brevantix.test")
        }

        function test_room_pages_show_code_and_peer() {
            model.state = 7
            compare(element("roomCode").text, "ABC123")
            model.state = 3
            compare(element("peerEmail").text, "peer@brevantix.test")
        }

        function test_account_shows_the_signed_in_email() {
            model.isLoggedIn = true
            model.loggedInEmail = "demo@brevantix.test"
            model.state = 1
            compare(element("accountEmail").text, "demo@brevantix.test")
            verify(element("accountEmail").visible)
            verify(!element("accountWord").visible)
            model.isLoggedIn = false
        }

        function test_about_screen_shows_texts_in_bounded_boxes() {
            model.creditsText = "Brevantix uses the following open source libraries:\n\n" + "Lib (MIT)\nhttps://x\n\n".repeat(60)
            model.state = 12
            compare(element("appVersionText").text, "Version 0.1.0")
            compare(element("aboutWebSite").text, "www.site.test", "the web site setting, without its scheme")
            compare(element("aboutCreditsText").text, model.creditsText)
            compare(element("aboutCreditsText").textFormat, TextEdit.PlainText)
            verify(element("aboutCreditsBox").height <= 280)
            verify(element("aboutEulaBox").height <= 280)
            // The hidden hub page is built in the background.
            tryVerify(function() { return findChild(element("hubPage"), "hubView") }, 20000)
            compare(findChild(element("hubPage"), "hubView").viewModel, model.hub)
            compare(findChild(element("hubPage"), "hubView").windowViewModel, model)
        }

        // The hub page always offers the way back: "Quick Transfers" runs closeHubCommand, "Hub Transfers" nothing.
        function test_hub_page_mode_switch_leaves_the_hub() {
            model.state = 13
            var page = element("hubPage")
            tryVerify(function() { return findChild(page, "hubQuickTransfersSegment") })
            var quick = findChild(page, "hubQuickTransfersSegment")
            var hub = findChild(page, "hubHubTransfersSegment")
            verify(quick.visible && quick.enabled)
            var before = model.closeHubCommand.calls.length
            mouseClick(hub)
            compare(model.closeHubCommand.calls.length, before)
            mouseClick(quick)
            compare(model.closeHubCommand.calls.length, before + 1)
            model.closeHubCommand.canExecute = false
            verify(!quick.enabled)
            mouseClick(quick)
            compare(model.closeHubCommand.calls.length, before + 1)
            model.closeHubCommand.canExecute = true
        }

        function test_hub_view_keeps_its_state_while_hidden() {
            model.state = 13
            var view = findChild(element("hubPage"), "hubView")
            view.objectName = "hubViewMarked"
            model.state = 1
            model.state = 13
            verify(findChild(element("hubPage"), "hubViewMarked"))
            view.objectName = "hubView"
        }
    }
}
