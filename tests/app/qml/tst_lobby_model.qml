import QtQuick
import QtTest
import Brevantix

// The lobby bound to the real main window view model (inert: no database, no background work): its lists start
// empty, a drop stages through the window's drop target, and the composer's buttons follow the staged list.
Item {
    id: root
    width: 1300
    height: 800

    LobbyPage {
        id: lobby
        anchors.fill: parent
        viewModel: Harness.mainViewModel()
        dropTarget: Harness.dropTargetFor(lobby.viewModel)
    }

    TestCase {
        name: "LobbyOverTheViewModel"
        when: windowShown

        function element(name) {
            var found = findChild(lobby, name)
            verify(found, name)
            return found
        }

        function test_lists_start_empty_and_the_webhook_is_off() {
            verify(element("pendingEmptyText").visible)
            verify(!element("pendingList").visible)
            verify(element("recentEmptyText").visible)
            verify(!element("recentList").visible)
            verify(!element("connectingOverlay").visible)
            verify(!element("WaitingWebhookToggle").enabled, "not signed in: no webhook")
            verify(!element("WaitingWebhookToggle").checked)
            verify(!element("webhookMissingNote").visible)
            verify(element("accountWord").visible)
            verify(element("refreshPendingButton").enabled, "the refresh command is bound")
        }

        function cleanup() {
            Harness.setWorkspaceWebhook(lobby.viewModel, false, null)
            Harness.setConnecting(lobby.viewModel, false, "")
        }

        // The webhook switch is usable only with a workspace webhook URL; a workspace without one shows the note.
        function test_webhook_card_follows_the_account_data() {
            return [
                { tag: "no workspace", workspace: false, url: null, enabled: false, note: false },
                { tag: "workspace without a URL", workspace: true, url: null, enabled: false, note: true },
                { tag: "blank URL", workspace: true, url: "  ", enabled: false, note: true },
                { tag: "URL set", workspace: true, url: "https://hooks.brevantix.test/in", enabled: true,
                  note: false },
            ]
        }
        function test_webhook_card_follows_the_account(data) {
            Harness.setWorkspaceWebhook(lobby.viewModel, data.workspace, data.url)
            var toggle = element("WaitingWebhookToggle")
            compare(toggle.enabled, data.enabled)
            compare(toggle.checked, data.enabled && lobby.viewModel.settings.waitingWebhookEnabled)
            compare(element("webhookMissingNote").visible, data.note)
        }

        // The overlay offers Cancel only while the staged files are gathered.
        function test_overlay_cancel_only_while_gathering_data() {
            return [
                { tag: "preparing", phase: "Preparing connection...", cancel: false },
                { tag: "gathering", phase: "Gathering files...", cancel: true },
                { tag: "peer", phase: "Connecting to peer...", cancel: false },
            ]
        }
        function test_overlay_cancel_only_while_gathering(data) {
            Harness.setConnecting(lobby.viewModel, true, data.phase)
            verify(element("connectingOverlay").visible)
            compare(element("connectionPhaseText").text, data.phase)
            compare(element("cancelConnectingButton").visible, data.cancel)
        }

        function test_code_box_writes_the_room_code() {
            var box = element("roomCodeBox")
            box.forceActiveFocus()
            box.selectAll()
            keyClick("a")
            keyClick("b")
            compare(lobby.viewModel.room.roomCode, "ab")
            box.selectAll()
            keyClick(Qt.Key_Backspace)
            compare(lobby.viewModel.room.roomCode, "")
        }

        function test_a_drop_stages_and_the_composer_follows() {
            var clear = element("clearStagedButton")
            var create = element("CreateQuickTransferButton")
            verify(!clear.enabled)
            verify(!create.enabled)
            verify(lobby.stageDrop({ hasUrls: true, urls: [Qt.url("file:///tmp/lobby-folder"),
                                                           Qt.url("file:///tmp/lobby-file.txt")] }))
            verify(lobby.viewModel.uploadPicker.hasItems)
            compare(lobby.viewModel.stagedItems.count, 2)
            verify(clear.enabled)
            verify(create.enabled, "the command follows the staged list")
            // Two chips, in drop order.
            var list = element("ItemList")
            compare(list.count, 2)
            list.forceLayout()
            var paths = []
            for (var i = 0; i < list.count; ++i)
                paths.push(findChild(list.itemAtIndex(i), "ChipPath").text)
            compare(paths, ["/tmp/lobby-folder", "/tmp/lobby-file.txt"])
            verify(!element("Placeholder").visible)
            mouseClick(clear)
            verify(!lobby.viewModel.uploadPicker.hasItems)
            verify(!clear.enabled)
            verify(!create.enabled)
        }
    }
}
