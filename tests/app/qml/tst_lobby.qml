import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import Brevantix

// The lobby over a scripted view model: the connecting overlay, the join and request panels, the auto-accept and
// webhook cards, the send composer, the pending and recent lists with their row commands, the footer, the drop
// zone's hand-over and the width reflow.
Item {
    id: root
    width: 1300
    height: 800

    // A command as the view model's: not executable while it runs.
    component FakeCommand: QtObject {
        property bool running: false
        readonly property bool canExecute: !running
        property var calls: []
        function canExecuteWith(parameter) {
            return !running
        }
        function execute(parameter) {
            calls = calls.concat([parameter === undefined ? null : parameter])
        }
    }

    component FakeRow: QtObject {
        property string directionLabel: "↑ Sending"
        property string summary: "report.pdf"
        property string timestamp: "Today 10:15"
        property string removeTooltip: "Remove pending transfer"
        property bool isSending: true
        property bool isRemoving: false
    }

    FakeRow { id: sendRow; summary: "<b>report</b>.pdf" }
    FakeRow {
        id: receiveRow
        directionLabel: "↓ Receiving"
        summary: "photos"
        isSending: false
        removeTooltip: "Delete partially received files"
    }

    QtObject {
        id: model
        property QtObject room: QtObject {
            property string roomCode: ""
            property bool isConnecting: false
            property string connectionPhase: ""
            property var reconnectHistory: []
            property bool hasReconnectHistory: false
            property FakeCommand removeReconnectHistoryCommand: FakeCommand {}
        }
        // The settings child: the members the view reads through it.
        property QtObject settings: QtObject {
            property bool waitingAutoAccept: true
            property var waitingFolderOptions: ["/home/user/Downloads", "/data/incoming"]
            property int selectedSaveFolderIndex: -1
            property bool effectiveWaitingWebhookEnabled: false
            property FakeCommand selectWaitingFolderCommand: FakeCommand {}
            property FakeCommand openSettingsCommand: FakeCommand {}
        }
        // As the view model: Cancel is offered only while the staged files are gathered.
        readonly property bool isGatheringFiles: room.connectionPhase === "Gathering files..."
        property bool isWebhookFeatureAvailable: false
        property bool showWebhookUrlMissingWarning: false
        property QtObject uploadPicker: QtObject {
            property bool hasItems: false
            readonly property bool isEmpty: !hasItems
            readonly property string placeholder: "Drag & drop files or folders here"
            readonly property var items: null
        }
        property var pendingTransfers: []
        property bool hasPendingTransfers: false
        property bool isLoggedIn: false
        property string loggedInEmail: ""
        property FakeCommand openHubCommand: FakeCommand {}
        property FakeCommand cancelConnectingCommand: FakeCommand {}
        property FakeCommand joinRoomCommand: FakeCommand {}
        property FakeCommand prepareReceiveInviteCommand: FakeCommand {}
        property FakeCommand browseFilesCommand: FakeCommand {}
        property FakeCommand browseFoldersCommand: FakeCommand {}
        property FakeCommand clearStagedItemsCommand: FakeCommand {}
        property FakeCommand createRoomAndSendFilesCommand: FakeCommand {}
        property FakeCommand refreshPendingTransfersCommand: FakeCommand {}
        property FakeCommand sendPendingTransferCommand: FakeCommand {}
        property FakeCommand removePendingTransferCommand: FakeCommand {}
        property FakeCommand reconnectFromHistoryCommand: FakeCommand {}
        property FakeCommand openAccountCommand: FakeCommand {}
    }

    LobbyPage {
        id: lobby
        anchors.fill: parent
        viewModel: model
        dropTarget: Harness.dropTargetFor(null)
    }

    // Grids reflowing two children at 640 (as the join card's) and three at 1080, beside the lobby.
    ReflowGrid {
        id: twoGrid
        z: -1
        opacity: 0
        Repeater {
            id: twoCells
            model: 2
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: 60
            }
        }
    }

    ReflowGrid {
        id: threeGrid
        z: -1
        opacity: 0
        wideFrom: 1080
        wideColumns: 3
        Repeater {
            model: 3
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: 40
            }
        }
    }

    TestCase {
        name: "Lobby"
        when: windowShown

        function init() {
            model.room.isConnecting = false
            model.room.connectionPhase = ""
            model.isWebhookFeatureAvailable = false
            model.showWebhookUrlMissingWarning = false
            model.settings.effectiveWaitingWebhookEnabled = false
            model.settings.waitingAutoAccept = true
            model.uploadPicker.hasItems = false
            model.pendingTransfers = []
            model.hasPendingTransfers = false
            model.room.reconnectHistory = []
            model.room.hasReconnectHistory = false
            model.isLoggedIn = false
            model.loggedInEmail = ""
            sendRow.isRemoving = false
            model.reconnectFromHistoryCommand.running = false
            model.createRoomAndSendFilesCommand.running = false
        }

        function element(name) {
            var found = findChild(lobby, name)
            verify(found, name)
            return found
        }
        // The delegates of a list, in order.
        function rowsOf(listName) {
            var list = element(listName)
            list.forceLayout()
            var rows = []
            for (var i = 0; i < list.contentItem.children.length; ++i) {
                var child = list.contentItem.children[i]
                if (child.row !== undefined)
                    rows.push(child)
            }
            rows.sort(function(a, b) { return a.y - b.y })
            return rows
        }
        // Scrolls the join column so that `item` is in view.
        function reveal(item) {
            var flick = element("JoinAreaScroll").contentItem
            var top = item.mapToItem(flick.contentItem, 0, 0).y
            flick.contentY = Math.max(0, Math.min(top - 8, flick.contentHeight - flick.height))
        }
        function calls(command) {
            return command.calls.length
        }

        function test_overlay_blocks_the_columns_but_not_the_mode_bar_or_the_lists() {
            model.room.isConnecting = true
            model.room.connectionPhase = "Connecting to peer..."
            verify(element("connectingOverlay").visible)
            compare(element("connectionPhaseText").text, "Connecting to peer...")
            var before = calls(model.joinRoomCommand)
            mouseClick(element("connectButton"))
            mouseClick(element("createInviteButton"))
            compare(calls(model.joinRoomCommand), before)
            compare(calls(model.prepareReceiveInviteCommand), 0)
            var hub = calls(model.openHubCommand)
            mouseClick(element("hubTransfersSegment"))
            compare(calls(model.openHubCommand), hub + 1)
            var settings = calls(model.settings.openSettingsCommand)
            mouseClick(element("settingsButton"))
            compare(calls(model.settings.openSettingsCommand), settings + 1)
            model.room.isConnecting = false
            verify(!element("connectingOverlay").visible)
            mouseClick(element("connectButton"))
            compare(calls(model.joinRoomCommand), before + 1)
        }

        function test_cancel_shows_only_while_gathering_files_data() {
            return [
                { tag: "gathering", phase: "Gathering files...", cancel: true },
                { tag: "preparing", phase: "Preparing connection...", cancel: false },
                { tag: "peer", phase: "Connecting to peer...", cancel: false },
            ]
        }
        function test_cancel_shows_only_while_gathering_files(data) {
            model.room.isConnecting = true
            model.room.connectionPhase = data.phase
            var cancel = element("cancelConnectingButton")
            compare(cancel.visible, data.cancel)
            if (data.cancel) {
                var before = calls(model.cancelConnectingCommand)
                mouseClick(cancel)
                compare(calls(model.cancelConnectingCommand), before + 1)
            }
        }

        function test_enter_in_the_code_box_connects_once() {
            var box = element("roomCodeBox")
            box.forceActiveFocus()
            box.selectAll()
            keyClick("k")
            keyClick("7")
            compare(model.room.roomCode, "k7", "typing writes the code as it changes")
            var before = calls(model.joinRoomCommand)
            keyClick(Qt.Key_Return)
            compare(calls(model.joinRoomCommand), before + 1)
            keyClick(Qt.Key_Enter)
            compare(calls(model.joinRoomCommand), before + 2)
            model.room.roomCode = ""
        }

        function test_webhook_switch_data() {
            return [
                { tag: "not signed in", available: false, note: false },
                { tag: "workspace without a webhook", available: false, note: true },
                { tag: "workspace with a webhook", available: true, note: false },
            ]
        }
        function test_webhook_switch(data) {
            reveal(element("WaitingWebhookToggle"))
            model.isWebhookFeatureAvailable = data.available
            model.showWebhookUrlMissingWarning = data.note
            var toggle = element("WaitingWebhookToggle")
            compare(toggle.enabled, data.available)
            compare(toggle.checked, false)
            compare(element("webhookMissingNote").visible, data.note)
            if (data.available) {
                mouseClick(toggle)
                compare(model.settings.effectiveWaitingWebhookEnabled, true, "the user's toggle writes back")
            }
        }

        function test_zz_screenshot() {
            model.pendingTransfers = [sendRow, receiveRow]
            model.hasPendingTransfers = true
            model.room.reconnectHistory = [{ remoteDisplayName: "Ada", initiatedText: "Initiated 5 minutes ago" }]
            model.room.hasReconnectHistory = true
            model.uploadPicker.hasItems = true
            wait(50)
            Harness.saveScreenshot(lobby.Window.window, "lobby")
            model.room.isConnecting = true
            model.room.connectionPhase = "Gathering files..."
            wait(50)
            Harness.saveScreenshot(lobby.Window.window, "lobby-connecting")
        }

        function test_save_folder_follows_auto_accept_and_the_users_choice() {
            model.settings.selectedSaveFolderIndex = -1
            var box = element("waitingFolderBox")
            compare(box.displayText, "Pick a folder...")
            box.activated(1)
            compare(model.settings.selectedSaveFolderIndex, 1)
            compare(box.currentIndex, 1)
            compare(box.displayText, "/data/incoming")
            model.settings.waitingAutoAccept = false
            verify(!element("saveToRow").enabled)
            verify(!box.enabled)
            verify(!element("browseWaitingFolderButton").enabled)
            model.settings.waitingAutoAccept = true
            verify(box.enabled)
            compare(box.currentIndex, 1, "the selection is kept")
            // A list rebuilt by the view model never writes the index back.
            model.settings.waitingFolderOptions = ["/home/user/Downloads", "/data/incoming", "/mnt/share"]
            compare(model.settings.selectedSaveFolderIndex, 1)
            model.settings.selectedSaveFolderIndex = 0
            compare(box.displayText, "/home/user/Downloads")
            reveal(element("browseWaitingFolderButton"))
            mouseClick(element("browseWaitingFolderButton"))
            compare(calls(model.settings.selectWaitingFolderCommand), 1)
            compare(model.settings.selectWaitingFolderCommand.calls[0], lobby.Window.window, "the window is the parameter")
        }

        function test_auto_accept_switch_writes_back() {
            model.settings.waitingAutoAccept = false
            var toggle = element("waitingAutoAcceptSwitch")
            reveal(toggle)
            verify(!toggle.checked)
            mouseClick(toggle)
            compare(model.settings.waitingAutoAccept, true)
        }

        function test_clear_and_create_code_follow_the_staged_list() {
            var clear = element("clearStagedButton")
            var create = element("CreateQuickTransferButton")
            verify(!clear.enabled)
            verify(!create.enabled)
            verify(element("browseFilesButton").enabled)
            verify(element("browseFoldersButton").enabled)
            compare(element("UploadPickerView").viewModel, model.uploadPicker)
            verify(element("Placeholder").visible)
            compare(element("Placeholder").text, "Drag & drop files or folders here")
            model.uploadPicker.hasItems = true
            verify(clear.enabled)
            verify(create.enabled)
            verify(!element("Placeholder").visible)
            mouseClick(create)
            compare(calls(model.createRoomAndSendFilesCommand), 1)
            model.createRoomAndSendFilesCommand.running = true
            verify(!create.enabled, "a running create disables its button")
            model.createRoomAndSendFilesCommand.running = false
            mouseClick(clear)
            compare(calls(model.clearStagedItemsCommand), 1)
            model.uploadPicker.hasItems = false
            verify(!clear.enabled)
            verify(!create.enabled)
        }

        // At the window's default size the join column shows whole, the auto-accept card with its folder row last,
        // without scrolling; the lists keep their heading and two rows.
        function test_join_column_shows_the_folder_row_whole_at_the_default_size() {
            compare([root.width, root.height], [1300, 800])
            model.pendingTransfers = [sendRow, receiveRow]
            model.hasPendingTransfers = true
            var scroll = element("JoinAreaScroll")
            scroll.contentItem.contentY = 0
            var card = element("autoAcceptCard")
            tryVerify(function() {
                var bottom = card.mapToItem(scroll, 0, card.height).y
                return bottom <= scroll.height
            }, 5000, "the auto-accept card ends inside the column")
            verify(element("saveToRow").mapToItem(scroll, 0, 0).y >= 0)
            verify(element("listsRow").height >= lobby.listsMinimum)
            // Cards below it (the webhook card) that need scrolling to show the bar.
            compare(scroll.ScrollBar.vertical.policy,
                    scroll.contentHeight > scroll.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded)
            model.pendingTransfers = []
            model.hasPendingTransfers = false
        }

        function test_composer_keeps_its_drop_zone_height_and_scrolls_vertically() {
            var zone = element("DropZoneLobby")
            verify(zone.height >= 180)
            root.height = 480
            tryVerify(function() { return element("SendAreaScroll").height < 200 })
            compare(zone.height, 180, "the minimum holds in a short window")
            var scroll = element("SendAreaScroll")
            verify(scroll.contentHeight > scroll.height, "the composer scrolls")
            compare(scroll.contentWidth, scroll.availableWidth, "never sideways")
            root.height = 800
            tryVerify(function() { return zone.height > 180 }, 5000, "a tall window grows the drop zone")
        }

        function test_empty_texts_and_lists() {
            verify(element("pendingEmptyText").visible)
            verify(!element("pendingList").visible)
            verify(element("recentEmptyText").visible)
            verify(!element("recentList").visible)
            compare(element("pendingEmptyText").text,
                    "No active transfers. Host a session or enter an invite code to begin.")
            compare(element("recentEmptyText").text,
                    "No recent connections. Transfers you leave appear here for 24 hours.")
            model.pendingTransfers = [sendRow]
            model.hasPendingTransfers = true
            model.room.reconnectHistory = [{ remoteDisplayName: "Ada", initiatedText: "Initiated 5 minutes ago" }]
            model.room.hasReconnectHistory = true
            verify(!element("pendingEmptyText").visible)
            verify(element("pendingList").visible)
            verify(!element("recentEmptyText").visible)
            verify(element("recentList").visible)
            model.pendingTransfers = []
            model.hasPendingTransfers = false
            verify(element("pendingEmptyText").visible, "removing the last row brings the text back")
        }

        function test_pending_rows_offer_their_buttons() {
            model.pendingTransfers = [sendRow, receiveRow]
            model.hasPendingTransfers = true
            var rows = rowsOf("pendingList")
            compare(rows.length, 2)
            var send = findChild(rows[0], "sendPendingButton")
            verify(send.visible)
            verify(findChild(rows[0], "removePendingButton").visible)
            compare(findChild(rows[0], "pendingSummary").text, "<b>report</b>.pdf")
            compare(findChild(rows[0], "pendingSummary").textFormat, Text.PlainText)
            verify(!findChild(rows[1], "sendPendingButton").visible, "a receiving row never offers Send")
            verify(findChild(rows[1], "removePendingButton").visible)
            compare(findChild(rows[1], "directionChip").text, "↓ Receiving")
            mouseClick(send)
            compare(model.sendPendingTransferCommand.calls[0], sendRow, "the row is the parameter")
            mouseClick(findChild(rows[1], "removePendingButton"))
            compare(model.removePendingTransferCommand.calls[0], receiveRow)
            // While removing, the busy indicator takes the place of the remove button.
            sendRow.isRemoving = true
            verify(!findChild(rows[0], "removePendingButton").visible)
            verify(findChild(rows[0], "removingIndicator").visible)
            sendRow.isRemoving = false
            verify(findChild(rows[0], "removePendingButton").visible)
            verify(!findChild(rows[0], "removingIndicator").visible)
            var refresh = calls(model.refreshPendingTransfersCommand)
            mouseClick(element("refreshPendingButton"))
            compare(calls(model.refreshPendingTransfersCommand), refresh + 1)
        }

        function test_a_running_reconnect_disables_every_rows_reconnect() {
            var ada = { remoteDisplayName: "Ada", initiatedText: "Initiated 5 minutes ago", reconnectCode: "A1" }
            var bob = { remoteDisplayName: "Anonymous user", initiatedText: "Initiated 2 hours ago", reconnectCode: "B2" }
            model.room.reconnectHistory = [ada, bob]
            model.room.hasReconnectHistory = true
            var rows = rowsOf("recentList")
            compare(rows.length, 2)
            compare(findChild(rows[1], "recentName").text, "Anonymous user")
            mouseClick(findChild(rows[1], "reconnectButton"))
            compare(model.reconnectFromHistoryCommand.calls[0].reconnectCode, "B2", "the row is the parameter")
            model.reconnectFromHistoryCommand.running = true
            verify(!findChild(rows[0], "reconnectButton").enabled)
            verify(!findChild(rows[1], "reconnectButton").enabled)
            verify(findChild(rows[0], "removeRecentButton").enabled, "the other command is untouched")
            model.reconnectFromHistoryCommand.running = false
            verify(findChild(rows[0], "reconnectButton").enabled)
            mouseClick(findChild(rows[0], "removeRecentButton"))
            compare(model.room.removeReconnectHistoryCommand.calls[0].reconnectCode, "A1")
        }

        function test_account_button_shows_the_email_cut_at_260() {
            verify(element("accountWord").visible)
            verify(!element("accountEmail").visible)
            model.loggedInEmail = "a.very.long.mailbox.name.that.keeps.going@an-equally-long-workspace-domain.example"
            model.isLoggedIn = true
            verify(!element("accountWord").visible)
            var email = element("accountEmail")
            verify(email.visible)
            tryVerify(function() { return email.width <= 260 && email.truncated })
            mouseClick(element("accountButton"))
            compare(calls(model.openAccountCommand), 1)
        }

        // The drop zone hands a drop with URLs to the window's target, which keeps local files in order.
        function test_drop_hands_local_files_over_in_order() {
            var before = Harness.dropCalls
            verify(lobby.stageDrop({ hasUrls: true, urls: [Qt.url("file:///tmp/b%20c.txt"), Qt.url("file:///tmp/a"),
                                                           Qt.url("https://example.com/x")] }))
            compare(Harness.dropCalls, before + 1, "one call for the whole drop")
            compare(Harness.droppedPaths, ["/tmp/b c.txt", "/tmp/a"])
            verify(!lobby.stageDrop({ hasUrls: false, urls: [] }), "text only is not a drop of files")
            verify(!lobby.stageDrop({ hasUrls: true, urls: [Qt.url("https://example.com/x")] }),
                   "nothing local: unhandled and never fetched")
            compare(Harness.dropCalls, before + 1)
            // A drop that arrives without its data takes the list its drag carried.
            verify(lobby.stageDrop({ hasUrls: true, urls: [] }, [Qt.url("file:///tmp/carried")]))
            compare(Harness.dropCalls, before + 2)
            compare(Harness.droppedPaths, ["/tmp/carried"])
            verify(!lobby.acceptsDrag({ hasUrls: false, urls: [] }))
            verify(lobby.acceptsDrag({ hasUrls: true, urls: [Qt.url("file:///tmp/a")] }))
            verify(!lobby.acceptsDrag({ hasUrls: true, urls: [Qt.url("https://example.com/x")] }), "web links only")
        }

        function test_reflow_at_640_data() {
            return [
                { tag: "639 stacks", width: 639, wide: false },
                { tag: "640 side by side", width: 640, wide: true },
            ]
        }
        function test_reflow_at_640(data) {
            var lobbyGrid = element("JoinRequestGrid")
            compare(lobbyGrid.wideFrom, 640)
            verify(lobbyGrid.children[0] === element("JoinPanel") && lobbyGrid.children[1] === element("RequestPanel"))
            twoGrid.width = data.width
            compare(twoGrid.wide, data.wide)
            var join = twoCells.itemAt(0)
            var request = twoCells.itemAt(1)
            tryVerify(function() {
                return data.wide ? request.x === join.width + 16 && request.y === 0
                                 : request.x === 0 && request.y === join.height + 12
            }, 5000, "panel positions")
            compare(join.x, 0)
            compare(join.y, 0)
            compare(join.width, data.wide ? (640 - 16) / 2 : 639)
        }

        function test_reflow_at_1080_data() {
            return [
                { tag: "1079 three rows", width: 1079, columns: 1 },
                { tag: "1080 one row", width: 1080, columns: 3 },
            ]
        }
        function test_reflow_at_1080(data) {
            threeGrid.width = data.width
            compare(threeGrid.columns, data.columns)
            tryVerify(function() {
                var cells = Array.prototype.filter.call(threeGrid.children, c => c.implicitHeight === 40)
                var third = cells[2]
                return data.columns === 3 ? third.y === 0 && third.x > 0 : third.x === 0 && third.y === 2 * (40 + 12)
            }, 5000, "the third child's place")
        }
    }
}
