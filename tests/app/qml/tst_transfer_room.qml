import QtQuick
import QtTest
import Brevantix

// The waiting card, the reconnecting card and the transfer room over a scripted view model: the room's sections
// through the phases of a transfer, the progress figure in two locales, Pause and Resume, the invite suggestions,
// the countdown and the 24-hour note, the storage actions and the identity badges.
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
        property string summary: "12 MB • 2 items • report.pdf, photos"
        property string timestamp: "2026-12-17 10:15:00"
    }

    QtObject {
        id: model
        property QtObject room: QtObject {
            property FakeCommand showRelayGuidanceCommand: FakeCommand {}
            property string roomCode: "k7Qx-93Ab"
            property string inviteEmail: ""
            property string lastInvitedEmail: ""
            readonly property bool hasLastInvitedEmail: lastInvitedEmail.length > 0
            property string reconnectHeading: "Reconnecting to Peer"
            property FakeCommand copyRoomCodeCommand: FakeCommand {}
            property var availableContacts: []
            property string roomExpiryCountdown: ""
            property string reconnectionStatus: "Attempt 2: connecting..."
            property bool isManualReconnect: false
            property string peerDisplayEmail: "peer@brevantix.test"
            property bool isAnonymousPeer: false
            property FakeCommand removeRecentContactCommand: FakeCommand {}
        }
        property int state: 2

        property bool isSameWorkspace: false
        property bool showExternalBadge: false
        property var workspaceBranding: ControlsHarness.branding({})
        property int connectionRoute: 1
        // The settings child: the members the view reads through it.
        property QtObject settings: QtObject {
            property bool isSpeedLimitsActive: false
            property FakeCommand openSpeedLimitsCommand: FakeCommand {}
        }
        property bool showCoffeeCup: true
        property string coffeeCupTooltip: "Preventing device sleep: Quick Transfer"
        property bool canExitRoom: true
        property QtObject uploadPicker: null
        property bool canSend: false

        property bool showTransferProgress: false
        property double progressPercentage: 0
        property bool showStructuredProgress: true
        property string progressBytesText: "0 B of 4 MB"
        property string progressSpeedText: "1.0 MB/s"
        property string progressEtaText: "3s"
        property string progressText: ""
        property bool showTransferControls: true
        property bool canResume: false

        property bool isTransferInitiated: false
        property string successMessage: ""
        property bool canOpenReceivedPath: false
        property bool isSending: false
        property bool isProgressVisible: false
        property string receivePolicyStatus: ""
        property bool isReceivePolicyWaiting: false
        property bool showWebhookPreLoading: false
        property bool showWebhookPostLoading: false
        property string transferStatusMessage: ""
        property bool showStorageRecoveryActions: false
        property bool canSaveStorageTransfer: false
        property bool canCancelBatchOffer: false
        property bool hasPendingSendTransfers: false
        property var pendingSendTransfers: []
        property bool isWebhookWaiting: false

        property FakeCommand sendEmailInviteCommand: FakeCommand {}
        property FakeCommand cancelWaitingForPeerCommand: FakeCommand {}
        property FakeCommand backToLobbyCommand: FakeCommand {}
        property FakeCommand browseFilesCommand: FakeCommand {}
        property FakeCommand browseFoldersCommand: FakeCommand {}
        property FakeCommand clearStagedItemsCommand: FakeCommand {}
        property FakeCommand sendFilesCommand: FakeCommand {}
        property FakeCommand pauseTransferCommand: FakeCommand {}
        property FakeCommand resumeTransferCommand: FakeCommand {}
        property FakeCommand cancelTransferCommand: FakeCommand {}
        property FakeCommand openReceivedPathCommand: FakeCommand {}
        property FakeCommand retryStorageCommand: FakeCommand {}
        property FakeCommand saveTransferForLaterCommand: FakeCommand {}
        property FakeCommand cancelBatchOfferCommand: FakeCommand {}
        property FakeCommand refreshPendingTransfersCommand: FakeCommand {}
        property FakeCommand sendPendingTransferCommand: FakeCommand {}
    }

    FakeRow { id: firstRow }
    FakeRow { id: secondRow; summary: "3 KB • 1 item • <b>notes</b>.txt" }

    property string showing: "room"

    Item {
        id: pageArea
        anchors.fill: parent
        WaitingRoomCard {
            id: waiting
            anchors.centerIn: parent
            visible: root.showing === "waiting"
            viewModel: model
        }
        ReconnectingCard {
            id: reconnecting
            anchors.centerIn: parent
            visible: root.showing === "reconnecting"
            viewModel: model
        }
        TransferRoomPage {
            id: room
            anchors.fill: parent
            visible: root.showing === "room"
            viewModel: model
        }
    }

    Component {
        id: realViews
        Item {
            property QtObject model
            width: 1300
            height: 800
            WaitingRoomCard { viewModel: parent.model }
            ReconnectingCard { viewModel: parent.model }
            TransferRoomPage { anchors.fill: parent; viewModel: parent.model }
        }
    }

    TestCase {
        name: "TransferRoom"
        when: windowShown

        // The values every test starts from: a room just entered, nothing under way.
        readonly property var defaults: ({
            state: 2, isTransferInitiated: false, successMessage: "", canOpenReceivedPath: false, isSending: false,
            isProgressVisible: false, receivePolicyStatus: "", isReceivePolicyWaiting: false,
            showWebhookPreLoading: false, showWebhookPostLoading: false, transferStatusMessage: "",
            showStorageRecoveryActions: false, canSaveStorageTransfer: false, canCancelBatchOffer: false,
            showTransferProgress: false, showTransferControls: true, canResume: false, canExitRoom: true,
            showStructuredProgress: true, progressPercentage: 0, progressSpeedText: "1.0 MB/s",
            progressEtaText: "3s", hasPendingSendTransfers: false, isWebhookWaiting: false, inviteEmail: "",
            availableContacts: [], lastInvitedEmail: "", roomExpiryCountdown: "", isManualReconnect: false,
            isAnonymousPeer: false, isSameWorkspace: false, showExternalBadge: false
        })

        function init() {
            apply(defaults)
            model.pendingSendTransfers = []
            model.sendPendingTransferCommand.running = false
            root.showing = "room"
            room.uiLocale = Qt.locale("C")
        }

        function apply(values) {
            for (var key in values) {
                if (model[key] !== undefined)
                    model[key] = values[key]
                else
                    model.room[key] = values[key]
            }
        }
        function element(parent, name) {
            var found = findChild(parent, name)
            verify(found, name)
            return found
        }
        function calls(command) {
            return command.calls.length
        }

        // The sections of the status panel through the phases of a transfer.
        function test_sections_follow_the_room_phases_data() {
            return [
                { tag: "room entered", values: {},
                  shown: ["ReadyToReceiveBadge", "PendingSends", "NoPendingSendsText"] },
                { tag: "sending", values: { state: 3, isTransferInitiated: true, isSending: true,
                                            canCancelBatchOffer: true },
                  shown: ["SendingIndicator", "SendingBar", "CancelOfferButton"] },
                { tag: "receiving, destination and webhook checks",
                  values: { state: 4, isTransferInitiated: true, isReceivePolicyWaiting: true,
                            receivePolicyStatus: "Checking destination...", showWebhookPreLoading: true },
                  shown: ["ReceivePolicyStatus", "WebhookPreLoading"] },
                { tag: "storage gone", values: { state: 5, isTransferInitiated: true, isProgressVisible: true,
                                                 showTransferProgress: true, showStorageRecoveryActions: true,
                                                 canSaveStorageTransfer: true,
                                                 transferStatusMessage: "Waiting for storage to reconnect..." },
                  shown: ["ProgressGroup", "TransferStatusMessage", "StorageRecoveryActions", "RetryStorageButton",
                          "SaveForLaterButton"] },
                { tag: "webhook post-processing", values: { state: 5, isTransferInitiated: true,
                                                            isProgressVisible: true, showWebhookPostLoading: true },
                  shown: ["WebhookPostLoading"] },
                { tag: "completed", values: { successMessage: "Transfer completed successfully.",
                                              canOpenReceivedPath: true },
                  shown: ["ReadyToReceiveBadge", "PendingSends", "NoPendingSendsText", "CompletionCard",
                          "OpenReceivedItemButton"] },
            ]
        }
        function test_sections_follow_the_room_phases(data) {
            apply(data.values)
            var sections = ["ReadyToReceiveBadge", "CompletionCard", "OpenReceivedItemButton", "SendingIndicator",
                            "SendingBar", "ReceivePolicyStatus", "WebhookPreLoading", "WebhookPostLoading",
                            "TransferStatusMessage", "StorageRecoveryActions", "RetryStorageButton",
                            "SaveForLaterButton", "CancelOfferButton", "PendingSends", "NoPendingSendsText",
                            "PendingSendList", "ProgressGroup"]
            for (var i = 0; i < sections.length; ++i) {
                var name = sections[i]
                compare(element(room, name).visible, data.shown.indexOf(name) >= 0, name)
            }
            verify(!(element(room, "ProgressGroup").visible && element(room, "SendingBar").visible),
                   "never the endless bar beside the progress bar")
        }

        // Once the progress group is up, the sending bar gives way to it.
        function test_sending_bar_gives_way_to_the_progress_group() {
            apply({ state: 5, isTransferInitiated: true, isSending: true, isProgressVisible: true,
                    showTransferProgress: true })
            verify(element(room, "ProgressGroup").visible)
            verify(!element(room, "SendingBar").visible)
        }

        function test_progress_figure_in_the_ui_locale_data() {
            return [
                { tag: "C 0", locale: "C", value: 0, text: "0.0%" },
                { tag: "C a third", locale: "C", value: 100 / 3, text: "33.3%" },
                { tag: "C 100", locale: "C", value: 100, text: "100.0%" },
                { tag: "de_DE 0", locale: "de_DE", value: 0, text: "0,0%" },
                { tag: "de_DE a third", locale: "de_DE", value: 100 / 3, text: "33,3%" },
                { tag: "de_DE 100", locale: "de_DE", value: 100, text: "100,0%" },
            ]
        }
        function test_progress_figure_in_the_ui_locale(data) {
            room.uiLocale = Qt.locale(data.locale)
            apply({ state: 5, isTransferInitiated: true, showTransferProgress: true, progressPercentage: data.value })
            compare(element(room, "ProgressPercentText").text, data.text)
            compare(element(room, "TransferProgressBar").value, data.value)
        }

        // A blank speed or time left hides its whole row; once all bytes are done the line replaces the table.
        function test_blank_figure_rows_and_the_progress_line() {
            apply({ state: 6, isTransferInitiated: true, showTransferProgress: true, progressSpeedText: "",
                    progressEtaText: "  " })
            verify(element(room, "ProgressBytesText").visible)
            for (var name of ["SpeedLabel", "ProgressSpeedText", "EtaLabel", "ProgressEtaText"])
                verify(!element(room, name).visible, name)
            verify(!element(room, "ProgressLine").visible)
            apply({ state: 5, progressSpeedText: "2.0 MB/s", progressEtaText: "4s" })
            verify(element(room, "SpeedLabel").visible && element(room, "EtaLabel").visible)
            model.progressText = "Finishing up..."
            model.showStructuredProgress = false
            verify(!element(room, "ProgressFigures").visible)
            compare(element(room, "ProgressLine").text, "Finishing up...")
            verify(element(room, "ProgressLine").visible)
        }

        function test_pause_and_resume_by_state_data() {
            var rows = []
            var states = [2, 3, 4, 5, 6]
            for (var s of states) {
                for (var resume of [false, true]) {
                    rows.push({ tag: "state " + s + (resume ? ", can resume" : ""), state: s, canResume: resume,
                                pause: s === 5, resume: s === 6, resumeEnabled: s === 6 && resume })
                }
            }
            return rows
        }
        function test_pause_and_resume_by_state(data) {
            apply({ state: data.state, canResume: data.canResume, isTransferInitiated: true,
                    showTransferProgress: true, canExitRoom: data.state !== 5 && data.state !== 6 })
            var pause = element(room, "PauseButton")
            var resume = element(room, "ResumeButton")
            compare(pause.visible, data.pause)
            compare(resume.visible, data.resume)
            compare(resume.visible && resume.enabled, data.resumeEnabled)
            verify(element(room, "CancelTransferButton").visible)
            compare(element(room, "LeaveTransferButton").enabled, data.state !== 5 && data.state !== 6)
            if (data.pause) {
                var before = calls(model.pauseTransferCommand)
                mouseClick(pause)
                compare(calls(model.pauseTransferCommand), before + 1)
            }
            if (data.resumeEnabled) {
                var resumed = calls(model.resumeTransferCommand)
                mouseClick(resume)
                compare(calls(model.resumeTransferCommand), resumed + 1)
            }
            // A webhook or destination phase hides the whole row.
            model.showTransferControls = false
            verify(!element(room, "CancelTransferButton").visible)
            verify(!pause.visible && !resume.visible)
        }

        function test_save_for_later_never_without_retry_data() {
            return [
                { tag: "storage available", show: false, canSave: false },
                { tag: "save flag alone", show: false, canSave: true },
                { tag: "retry alone", show: true, canSave: false },
                { tag: "both", show: true, canSave: true },
            ]
        }
        function test_save_for_later_never_without_retry(data) {
            apply({ state: 5, isTransferInitiated: true, showStorageRecoveryActions: data.show,
                    canSaveStorageTransfer: data.canSave })
            var retry = element(room, "RetryStorageButton")
            var save = element(room, "SaveForLaterButton")
            compare(retry.visible, data.show)
            compare(save.visible, data.show && data.canSave)
            if (save.visible) {
                mouseClick(save)
                compare(calls(model.saveTransferForLaterCommand), 1)
                model.saveTransferForLaterCommand.calls = []
            }
        }

        // Texts that come from peers, services or the system are drawn as plain text, never as markup.
        function test_outside_data_is_plain_text() {
            model.pendingSendTransfers = [secondRow]
            model.hasPendingSendTransfers = true
            var names = [
                [room, "peerEmail"], [room, "PendingSendSummary"], [room, "SuccessMessage"],
                [room, "TransferStatusMessage"], [room, "ReceivePolicyStatus"], [room, "ProgressLine"],
                [room, "ProgressBytesText"], [room, "ProgressSpeedText"], [room, "ProgressEtaText"],
                [waiting, "roomCode"], [waiting, "LastInvitedEmail"], [waiting, "RoomExpiryCountdown"],
                [reconnecting, "ReconnectionStatus"]
            ]
            for (var i = 0; i < names.length; ++i) {
                var item = element(names[i][0], names[i][1])
                compare(item.textFormat, Text.PlainText, names[i][1])
            }
        }

        // Every row sends its own transfer; a webhook phase or a send being started disables all of them.
        function test_pending_sends() {
            model.pendingSendTransfers = [firstRow, secondRow]
            model.hasPendingSendTransfers = true
            verify(!element(room, "NoPendingSendsText").visible)
            var list = element(room, "PendingSendList")
            verify(list.visible)
            var buttons = []
            var summaries = []
            for (var i = 0; i < list.children.length; ++i) {
                var chip = list.children[i]
                if (chip.objectName !== "PendingSendRow")
                    continue
                buttons.push(element(chip, "SendPendingButton"))
                summaries.push(element(chip, "PendingSendSummary").text)
            }
            compare(summaries, [firstRow.summary, secondRow.summary], "plain text, in order")
            mouseClick(buttons[1])
            compare(model.sendPendingTransferCommand.calls, [secondRow])
            model.isWebhookWaiting = true
            verify(!buttons[0].enabled && !buttons[1].enabled)
            model.isWebhookWaiting = false
            model.sendPendingTransferCommand.running = true
            verify(!buttons[0].enabled && !buttons[1].enabled)
            model.sendPendingTransferCommand.running = false
            verify(buttons[0].enabled)
            mouseClick(element(room, "RefreshPendingSendsButton"))
            compare(calls(model.refreshPendingTransfersCommand), 1)
            model.isTransferInitiated = true
            verify(!element(room, "PendingSends").visible)
            model.sendPendingTransferCommand.calls = []
            model.refreshPendingTransfersCommand.calls = []
        }

        function test_identity_badges_data() {
            return [
                { tag: "anonymous", values: { peerDisplayEmail: "Anonymous", isAnonymousPeer: true },
                  shown: ["UnknownBadge"] },
                { tag: "same workspace", values: { isSameWorkspace: true, showExternalBadge: false },
                  shown: ["InternalBadge"] },
                { tag: "other workspace", values: { showExternalBadge: true }, shown: ["ExternalBadge"] },
                { tag: "contradicting flags", values: { isSameWorkspace: true, showExternalBadge: true },
                  shown: ["InternalBadge"] },
            ]
        }
        function test_identity_badges(data) {
            model.room.peerDisplayEmail = "peer@brevantix.test"
            apply(data.values)
            compare(element(room, "peerEmail").text, model.room.peerDisplayEmail)
            for (var name of ["UnknownBadge", "InternalBadge", "ExternalBadge"])
                compare(element(room, name).visible, data.shown.indexOf(name) >= 0, name)
            model.room.peerDisplayEmail = "peer@brevantix.test"
        }

        // The header's right-hand items keep their order, and the route button opens the connection details.
        function test_header_order_and_route() {
            model.settings.isSpeedLimitsActive = true
            model.connectionRoute = 2
            var names = ["ConnectionDetailsButton", "SpeedLimitedBadge", "RoomWakeBadge", "SpeedLimitsButton",
                         "LeaveTransferButton"]
            var ordered = () => {
                var xs = names.map(name => element(room, name).mapToItem(room, 0, 0).x)
                return xs.every((x, i) => i === 0 || x > xs[i - 1])
            }
            tryVerify(ordered, 5000, "route, speed badge, wake badge, speed limits, leave")
            compare(element(room, "RouteIndicator").text, "Relay active")
            compare(element(room, "ConnectionDetailsButton").text, "Relay active")
            model.connectionRoute = 1
            compare(element(room, "RouteIndicator").text, "Direct connection")
            compare(element(room, "RoomWakeBadge").tip, "Preventing device sleep: Quick Transfer")
            mouseClick(element(room, "ConnectionDetailsButton"))
            compare(calls(model.room.showRelayGuidanceCommand), 1)
            mouseClick(element(room, "SpeedLimitsButton"))
            compare(model.settings.openSpeedLimitsCommand.calls[0], room.Window.window, "the window owns the dialog")
            model.settings.isSpeedLimitsActive = false
            verify(!element(room, "SpeedLimitedBadge").visible)
        }

        // Browsing and clearing stop once a transfer was initiated; Send follows CanSend.
        function test_drop_zone_buttons() {
            for (var initiated of [false, true]) {
                model.isTransferInitiated = initiated
                for (var name of ["BrowseFilesButton", "BrowseFoldersButton", "ClearStagedButton"])
                    compare(element(room, name).enabled, !initiated, name)
            }
            verify(!element(room, "SendButton").enabled)
            model.canSend = true
            mouseClick(element(room, "SendButton"))
            compare(calls(model.sendFilesCommand), 1)
            model.canSend = false
        }

        // Files dropped on the drop zone are staged like picked ones.
        function test_drop_zone_stages_local_files() {
            room.dropTarget = Harness.dropTargetFor(null)
            var before = Harness.dropCalls
            verify(room.stageDrop({ hasUrls: true, urls: [Qt.url("file:///tmp/b%20c.txt"), Qt.url("file:///tmp/a")] }))
            compare(Harness.droppedPaths, ["/tmp/b c.txt", "/tmp/a"])
            verify(!room.stageDrop({ hasUrls: false, urls: [] }))
            verify(room.stageDrop({ hasUrls: true, urls: [] }, [Qt.url("file:///tmp/carried")]))
            compare(Harness.droppedPaths, ["/tmp/carried"])
            compare(Harness.dropCalls, before + 2)
            room.dropTarget = null
        }

        function test_waiting_card_code_and_copy() {
            root.showing = "waiting"
            compare(element(waiting, "roomCode").text, "k7Qx-93Ab")
            verify(element(waiting, "roomCode").selectByMouse)
            mouseClick(element(waiting, "CopyCodeButton"))
            compare(model.room.copyRoomCodeCommand.calls, [waiting.Window.window])
            verify(!element(waiting, "InviteConfirmation").visible)
            model.room.lastInvitedEmail = "ada@example.com"
            verify(element(waiting, "InviteConfirmation").visible)
            compare(element(waiting, "LastInvitedEmail").text, "ada@example.com")
            mouseClick(element(waiting, "CancelWaitingButton"))
            compare(calls(model.cancelWaitingForPeerCommand), 1)
            model.room.copyRoomCodeCommand.calls = []
            model.cancelWaitingForPeerCommand.calls = []
        }

        function test_countdown_line_data() {
            return [
                { tag: "no countdown", text: "", shown: false },
                { tag: "white space", text: "  \t", shown: false },
                { tag: "running", text: "04:59", shown: true },
                { tag: "days", text: "1d 02:03:04", shown: true },
            ]
        }
        function test_countdown_line(data) {
            root.showing = "waiting"
            model.room.roomExpiryCountdown = data.text
            compare(element(waiting, "CountdownLine").visible, data.shown)
            if (data.shown)
                compare(element(waiting, "RoomExpiryCountdown").text, data.text)
        }

        function test_24_hour_note_only_for_a_manual_reconnect_data() {
            return [
                { tag: "automatic", manual: false },
                { tag: "started by the user", manual: true },
            ]
        }
        function test_24_hour_note_only_for_a_manual_reconnect(data) {
            root.showing = "reconnecting"
            model.room.isManualReconnect = data.manual
            compare(element(reconnecting, "ManualReconnectNote").visible, data.manual)
            verify(element(reconnecting, "ReconnectDots").visible)
            compare(element(reconnecting, "ReconnectHeading").text, "Reconnecting to Peer")
            compare(element(reconnecting, "ReconnectionStatus").text, "Attempt 2: connecting...")
            mouseClick(element(reconnecting, "CancelReconnectButton"))
            compare(calls(model.backToLobbyCommand), 1)
            model.backToLobbyCommand.calls = []
        }

        readonly property var contacts: [
            { email: "Ada@Example.com", canRemove: true },
            { email: "bob@work.test", canRemove: false },
            { email: "carol@example.com", canRemove: true },
        ]

        // The offered suggestions: their addresses and whether each has a remove button.
        function offered(box) {
            if (!box.suggestionsShown)
                return []
            var list = box.list
            list.forceLayout()
            var rows = []
            for (var i = 0; i < list.contentItem.children.length; ++i) {
                var row = list.contentItem.children[i]
                if (row.objectName === "InviteSuggestion")
                    rows.push(row)
            }
            rows.sort((a, b) => a.y - b.y)
            return rows.map(row => row.email + (findChild(row, "RemoveSuggestionButton").visible ? " ✕" : ""))
        }
        function focusedBox() {
            root.showing = "waiting"
            model.room.availableContacts = contacts
            var box = element(waiting, "InviteEmailBox")
            box.input.forceActiveFocus()
            return box
        }

        function test_suggestions_filter_anywhere_in_any_case() {
            var box = focusedBox()
            compare(offered(box), [], "nothing offered before a keystroke")
            keyClick("e")
            keyClick("x")
            compare(model.room.inviteEmail, "ex", "typing writes the view model")
            compare(offered(box), ["Ada@Example.com ✕", "carol@example.com ✕"])
            keyClick("a")
            keyClick("m")
            keyClick("p")
            compare(offered(box), ["Ada@Example.com ✕", "carol@example.com ✕"])
            for (var i = 0; i < 5; ++i)
                keyClick(Qt.Key_Backspace)
            compare(box.text, "")
            compare(offered(box), ["Ada@Example.com ✕", "bob@work.test", "carol@example.com ✕"],
                    "an empty text offers every suggestion; members have no remove button")
            keyClick("z")
            compare(offered(box), [])
        }

        function test_choosing_and_removing_a_suggestion() {
            var box = focusedBox()
            keyClick("r")
            var rows = []
            box.list.forceLayout()
            for (var i = 0; i < box.list.contentItem.children.length; ++i) {
                var row = box.list.contentItem.children[i]
                if (row.objectName === "InviteSuggestion")
                    rows.push(row)
            }
            rows.sort((a, b) => a.y - b.y)
            compare(rows.length, 2)
            mouseClick(findChild(rows[1], "RemoveSuggestionButton"))
            compare(model.room.removeRecentContactCommand.calls, ["carol@example.com"])
            mouseClick(rows[0], 10, rows[0].height / 2)
            compare(box.text, "bob@work.test", "choosing fills the box with the address alone")
            compare(model.room.inviteEmail, "bob@work.test")
            verify(!box.suggestionsShown)
            compare(calls(model.sendEmailInviteCommand), 0)
            model.room.removeRecentContactCommand.calls = []
        }

        // Enter on a highlighted suggestion picks it; any other Enter does what "Send Invite" does.
        function test_enter_picks_or_sends() {
            var box = focusedBox()
            keyClick("c")
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            compare(box.text, "carol@example.com")
            compare(calls(model.sendEmailInviteCommand), 0, "picking does not send")
            keyClick(Qt.Key_Return)
            compare(calls(model.sendEmailInviteCommand), 1)
            keyClick(Qt.Key_Enter, Qt.ShiftModifier)
            compare(calls(model.sendEmailInviteCommand), 2)
            mouseClick(element(waiting, "SendInviteButton"))
            compare(calls(model.sendEmailInviteCommand), 3)
            // The view model empties the box after an invite.
            model.room.inviteEmail = ""
            compare(box.text, "")
            model.sendEmailInviteCommand.calls = []
        }

        function test_long_suggestion_list_scrolls_within_180() {
            var many = []
            for (var i = 0; i < 30; ++i)
                many.push({ email: "user" + i + "@example.com", canRemove: i % 2 === 0 })
            root.showing = "waiting"
            model.room.availableContacts = many
            var box = element(waiting, "InviteEmailBox")
            box.input.forceActiveFocus()
            keyClick("u")
            verify(box.suggestionsShown)
            verify(box.list.height <= 180, "list height " + box.list.height)
            verify(box.list.contentHeight > box.list.height)
        }

        // A low page area scrolls the waiting card's content; the scrolling part never exceeds 620.
        function test_waiting_card_scrolls_when_low() {
            root.showing = "waiting"
            var scroll = element(waiting, "WaitingScroll")
            verify(scroll.height <= 620)
            pageArea.anchors.fill = undefined
            pageArea.height = 300
            pageArea.width = root.width
            verify(scroll.height <= 300 - 2 * waiting.padding)
            verify(scroll.contentHeight > scroll.height)
            pageArea.anchors.fill = root
        }

        // Every member the views read exists on the real view model.
        function test_the_real_view_model_has_every_member_read() {
            var views = createTemporaryObject(realViews, root, { model: Harness.mainViewModel() })
            verify(views)
            // The members each view's access found missing.
            var missing = []
            var accesses = 0
            var visit = function(node) {
                if (!node)
                    return
                if (node.reported !== undefined && node.viewModel !== undefined) {
                    ++accesses
                    missing = missing.concat(Object.keys(node.reported))
                }
                var data = node.data
                for (var i = 0; data && i < data.length; ++i)
                    visit(data[i])
            }
            visit(views)
            verify(accesses >= 4, "the views' accesses were found")
            compare(missing, [])
            compare(findChild(views, "RouteIndicator").text, "Direct connection")
            compare(findChild(views, "ReconnectHeading").text, "Reconnecting to Peer")
        }

        function test_zz_screenshots() {
            apply({ state: 5, isTransferInitiated: true, isProgressVisible: true, showTransferProgress: true,
                    progressPercentage: 42.5, canExitRoom: false, isSameWorkspace: true })
            model.settings.isSpeedLimitsActive = true
            waitForRendering(room)
            Harness.saveScreenshot(room.Window.window, "transfer-room")
            root.showing = "waiting"
            model.room.roomExpiryCountdown = "04:59"
            model.room.lastInvitedEmail = "ada@example.com"
            waitForRendering(waiting)
            Harness.saveScreenshot(room.Window.window, "transfer-room-waiting")
            model.settings.isSpeedLimitsActive = false
        }
    }
}
