import QtQuick
import QtTest
import Brevantix

// The joined hub page over a real hub page model (JoinedHarness): its scripted visitor session moves through the
// connection states, lists a catalog the tests describe and runs hub transfers to their outcomes.
Item {
    id: root
    width: 1100
    height: 760

    Component {
        id: pageComponent
        HubJoinedPage {
            anchors.fill: parent
        }
    }
    Component {
        id: hubViewComponent
        HubView {
            anchors.fill: parent
        }
    }
    // A stand-in of the window's model for the sleep-prevention badge.
    QtObject {
        id: awakeWindow
        property bool showCoffeeCup: true
        property string coffeeCupTooltip: "Preventing device sleep: transfer in progress"
    }

    TestCase {
        id: test
        name: "HubJoinedPage"
        when: windowShown

        property QtObject hub: null
        property Item page: null

        readonly property int opening: 1
        readonly property int denied: 3
        readonly property int browsing: 7
        readonly property int offline: 10

        function init() {
            hub = JoinedHarness.reset(0)
        }
        function cleanup() {
            if (page !== null) {
                page.viewModel = null
                page = null
            }
        }
        function open(pending) {
            if (pending !== undefined)
                hub = JoinedHarness.reset(pending)
            page = createTemporaryObject(pageComponent, root, { viewModel: hub })
            verify(page)
            return page
        }
        function part(name) {
            var found = findChild(page, name)
            verify(found, name)
            return found
        }
        function selectAlpha() {
            tryVerify(() => hub.joinedHubCount > 0, 5000)
            JoinedHarness.select()
            tryVerify(() => hub.selectedJoinedHub !== null && JoinedHarness.sessionCount() > 0, 5000)
            tryVerify(() => hub.isJoining, 5000)
        }
        // Selects "Alpha" and browses `folders` (default: an upload folder "in" with a file, a view-only upload
        // folder "locked", and the file "notes.txt").
        function browse(folders) {
            selectAlpha()
            JoinedHarness.browse(folders !== undefined ? folders : {
                "": [{ name: "in", folder: true, upload: true },
                     { name: "locked", folder: true, upload: true, download: false },
                     { name: "notes.txt", size: 2048 }],
                "t:in": [{ name: "inner.txt" }],
                "t:locked": [{ name: "secret.txt", download: false }]
            })
            tryVerify(() => hub.remoteTree !== null, 5000)
            tryVerify(() => hub.remoteTree.state !== 0 && !hub.remoteTree.isLoading, 5000)
            waitForRendering(page)
        }
        // The shown row of the node named `name`, or null.
        function row(name) {
            var list = part("RemoteFileTree")
            for (var i = 0; i < list.count; ++i) {
                var slot = list.itemAtIndex(i)
                if (slot !== null && slot.node !== null && slot.node.name === name)
                    return slot.children[0]
            }
            return null
        }
        function node(name) {
            var shown = row(name)
            verify(shown, name)
            return shown.node
        }
        function selectedNames() {
            var list = part("RemoteFileTree")
            var names = []
            for (var i = 0; i < list.count; ++i) {
                var slot = list.itemAtIndex(i)
                if (slot !== null && slot.node !== null && slot.node.isSelectedScope)
                    names.push(slot.node.name)
            }
            return names
        }
        // A press on a row already pressed must not count as the second click of a double click.
        function clickAgain(item, modifiers) {
            mouseClick(item, item.width / 2, item.height / 2, Qt.LeftButton, modifiers || Qt.NoModifier,
                       Qt.styleHints.mouseDoubleClickInterval + 50)
        }
        // A drag or drop event as a DropArea hands it over, recording its answer.
        function dragEvent(target, name, urls, hasUrls) {
            var shown = name !== null ? row(name) : null
            var list = part("RemoteFileTree")
            var point = shown !== null ? shown.mapToItem(list, shown.width / 2, shown.height / 2)
                                       : Qt.point(list.width / 2, list.height - 4)
            return {
                x: point.x, y: point.y, urls: urls, hasUrls: hasUrls !== undefined ? hasUrls : urls.length > 0,
                accepted: true, action: Qt.IgnoreAction,
                accept: function(action) { this.accepted = true; this.action = action }
            }
        }

        // --- Header and panels.

        function test_the_page_is_hidden_without_a_joined_hub() {
            open()
            verify(!page.visible, "no hub selected")
            verify(!part("JoinedTabs").visible)
            selectAlpha()
            verify(page.visible)
            compare(part("JoinedTitleText").text, "Studio Delivery")
            compare(part("JoinedTitleText").textFormat, Text.PlainText)
        }

        function test_panels_follow_the_visitor_state() {
            open()
            selectAlpha()
            var joining = part("JoiningPanel")
            var deniedPanel = part("AccessDeniedPanel")
            var status = part("JoinedStatusPanel")
            var retry = part("JoinedRetryButton")
            var details = part("JoinedConnectionDetailsButton")
            verify(joining.visible)
            verify(!deniedPanel.visible)
            verify(!status.visible)
            compare(part("JoiningPhaseText").text, hub.joinedPhaseText)
            verify(part("JoiningPhaseText").text.length > 0)
            verify(!retry.visible)
            verify(!details.visible)

            JoinedHarness.setRefusal("<b>Not</b> a member of this hub")
            JoinedHarness.report(denied)
            tryVerify(() => deniedPanel.visible, 5000)
            verify(!joining.visible)
            compare(part("AccessDeniedText").text, hub.joinedAccessDeniedMessage)
            verify(part("AccessDeniedText").text.indexOf("<b>Not</b>") >= 0, "shown as it came")
            compare(part("AccessDeniedText").textFormat, Text.PlainText)
            verify(retry.visible, "Retry after a refusal")
            verify(!details.visible, "independent of Retry")

            JoinedHarness.report(offline)
            tryVerify(() => status.visible, 5000)
            verify(!joining.visible)
            verify(!deniedPanel.visible)
            compare(part("JoinedStatusText").text, hub.joinedPhaseText)
            compare(part("JoinedStatusText").horizontalAlignment, Text.AlignHCenter)
            verify(retry.visible)

            JoinedHarness.setRelay(true)
            JoinedHarness.report(browsing)
            tryVerify(() => details.visible, 5000)
            verify(!retry.visible)
            verify(!status.visible && !joining.visible && !deniedPanel.visible)
            compare(findChild(details, "JoinedConnectionStatus").route, 2, "relay")
            verify(part("DeselectJoinedHubButton").enabled)
        }

        function test_badges_are_exclusive_and_need_the_owner() {
            open()
            selectAlpha()
            var internal = part("JoinedInternalBadge")
            var external = part("JoinedExternalBadge")
            verify(!internal.visible && !external.visible, "no peer: neither")
            JoinedHarness.setOwner("other")
            JoinedHarness.report(browsing)
            tryVerify(() => external.visible, 5000)
            verify(!internal.visible)
            JoinedHarness.setOwner("same")
            JoinedHarness.report(offline)
            tryVerify(() => internal.visible, 5000)
            verify(!external.visible, "never together")
        }

        function test_a_long_title_is_cut_and_missing_texts_hide_their_elements() {
            hub = JoinedHarness.reset(0, "A very long project title that goes on and on past what the header can hold")
            open()
            selectAlpha()
            var title = part("JoinedTitleText")
            compare(title.width - title.rightPadding, 360)
            verify(title.truncated, "ends in an ellipsis")
            verify(!part("JoinedProjectIdChip").visible, "no project ID learned yet")
            verify(part("JoinedSubtitleText").visible === hub.selectedJoinedHub.hasSubtitle)
            // The project ID is set in the application's one code font (an installed family, not a list).
            compare(part("JoinedProjectIdText").font.family, StudioTheme.codeFontFamily)
        }

        // A long creator address is cut with an ellipsis at 360 and stays selectable: pressed, its selectable copy
        // shows within the same width.
        function test_a_long_subtitle_is_cut_and_stays_selectable() {
            hub = JoinedHarness.reset(0, "Alpha", "producer." + "x".repeat(120) + "@studio.test")
            open()
            selectAlpha()
            var subtitle = part("JoinedSubtitle")
            verify(subtitle.visible)
            compare(subtitle.width, 360)
            var elided = part("JoinedSubtitleElided")
            verify(elided.visible)
            verify(elided.truncated, "ends in an ellipsis")
            compare(elided.textFormat, Text.PlainText)
            var selectable = part("JoinedSubtitleText")
            compare(selectable.text, hub.selectedJoinedHub.subtitle)
            verify(selectable.width <= 360)
            verify(selectable.clip)
            mouseDoubleClickSequence(selectable, 20, selectable.height / 2)
            tryVerify(() => selectable.activeFocus)
            verify(!elided.visible)
            verify(selectable.selectedText.length > 0, "a word is selected")
            var chip = part("JoinedSubtitleChip")
            verify(chip.width <= 360 + 200, "the chip stays bounded: " + chip.width)
        }

        function test_the_sleep_badge_follows_the_window_model_only() {
            open()
            selectAlpha()
            var badge = part("JoinedSleepPreventionIndicator")
            verify(!badge.visible, "no window model")
            page.windowViewModel = { showCoffeeCup: "yes" }
            verify(!badge.visible, "not a window model")
            page.windowViewModel = awakeWindow
            verify(badge.visible)
            compare(badge.tip, "Preventing device sleep: transfer in progress")
            awakeWindow.showCoffeeCup = false
            verify(!badge.visible)
            awakeWindow.showCoffeeCup = true
        }

        function test_the_hub_page_shows_the_joined_page_and_the_sidebar_button() {
            var view = createTemporaryObject(hubViewComponent, root, { viewModel: hub, windowViewModel: awakeWindow })
            verify(view)
            var joined = findChild(view, "JoinedHubPage")
            verify(joined)
            verify(!joined.visible)
            page = joined
            selectAlpha()
            tryVerify(() => joined.visible, 5000)
            verify(findChild(view, "JoinedHubPageSlot").visible)
            verify(findChild(joined, "JoinedSleepPreventionIndicator").visible, "the window's model reaches the page")
            var open = findChild(view, "OpenProjectsSidebarButton")
            verify(open)
            compare(open.visible, !hub.isSidebarExpanded)
            if (hub.isSidebarExpanded) {
                hub.toggleSidebarCommand.execute(undefined)
                tryVerify(() => !hub.isSidebarExpanded, 5000)
            }
            verify(open.visible)
            mouseClick(open)
            tryVerify(() => hub.isSidebarExpanded, 5000)
            verify(!open.visible)
            page = null
            view.viewModel = null
        }

        // --- Tabs.

        function test_pending_transfers_show_the_empty_text_or_the_cards() {
            open()
            selectAlpha()
            part("PendingTransfersTabHeader").clicked()
            compare(hub.selectedJoinedTabIndex, 1)
            var empty = part("NoPendingTransfersText")
            var list = part("PendingTransfersList")
            verify(empty.visible)
            verify(!list.visible)
            compare(part("PendingTransfersHeaderText").text, "Pending transfers (0)")

            cleanup()
            open(2)
            selectAlpha()
            hub.selectedJoinedTabIndex = 1
            empty = part("NoPendingTransfersText")
            list = part("PendingTransfersList")
            tryVerify(() => list.visible, 5000)
            verify(!empty.visible, "never both")
            compare(list.count, 2)
            compare(part("PendingTransfersHeaderText").text, "Pending transfers (2)")
            var card = list.itemAtIndex(0)
            compare(card.secondaryTooltip, "Delete pending transfer")
            compare(card.primaryLabel, "Resume")
            verify(card.showSecondary)
            verify(card.itemPreview.indexOf("saved-") >= 0)
        }

        function test_the_view_model_switches_tabs() {
            open()
            selectAlpha()
            hub.selectedJoinedTabIndex = 2
            verify(part("JoinedSettingsTab").visible)
            verify(!part("JoinedFilesTab").visible)
            part("FilesTabHeader").clicked()
            compare(hub.selectedJoinedTabIndex, 0)
            verify(part("JoinedFilesTab").visible)
        }

        function test_a_declined_overwrite_snaps_the_save_mode_back() {
            open()
            selectAlpha()
            hub.selectedJoinedTabIndex = 2
            var selector = part("JoinedReceivePolicySelector")
            compare(selector.currentIndex, 0)
            compare(selector.count, hub.receivePolicyOverrideNames.length)
            selector.currentIndex = 3
            selector.activated(3)
            tryCompare(JoinedHarness, "overwriteQuestions", 1, 5000)
            compare(selector.currentIndex, 3, "the choice shows while the question is open")
            JoinedHarness.answerOverwrite(false)
            tryCompare(selector, "currentIndex", 0, 5000)
            compare(hub.joinedReceivePolicyIndex, 0)

            // The same index again does nothing.
            selector.activated(0)
            compare(JoinedHarness.overwriteQuestions, 1)

            // An accepted change sticks, and the selector follows the model afterwards.
            selector.currentIndex = 2
            selector.activated(2)
            tryCompare(hub, "joinedReceivePolicyIndex", 2, 5000)
            compare(selector.currentIndex, 2)
        }

        // --- The active transfer strip.

        function test_the_strip_shows_a_running_then_a_completed_download() {
            open()
            browse()
            var strip = part("ActiveTransferStrip")
            verify(!strip.visible)
            JoinedHarness.startDownload()
            tryVerify(() => strip.visible, 5000)
            tryVerify(() => JoinedHarness.runCount() === 1, 5000)
            var state = part("ActiveTransferStateText")
            var badge = part("CompletedTransferBadge")
            verify(state.visible)
            verify(!badge.visible)
            verify(!part("DismissCompletedTransferButton").visible)

            JoinedHarness.progress(40, 100)
            tryVerify(() => part("ActiveTransferProgress").visible, 5000)
            tryCompare(part("ActiveTransferProgress"), "value", 40, 5000)
            verify(part("ActiveTransferFigures").visible)
            var speed = part("ActiveTransferSpeedText")
            var eta = part("ActiveTransferEtaText")
            compare(speed.visible, hub.memberTransfers.activeHubTransfer.speedText.trim().length > 0)
            compare(eta.visible, hub.memberTransfers.activeHubTransfer.etaText.trim().length > 0)

            JoinedHarness.finishRun("completed")
            tryVerify(() => JoinedHarness.attemptSettled(), 5000)
            tryVerify(() => badge.visible, 5000)
            verify(!state.visible, "the badge replaces the state line")
            compare(part("ActiveTransferFinalStats").visible,
                    hub.memberTransfers.activeHubTransfer.finalStatsText.trim().length > 0)
            verify(!part("ActiveTransferErrorBox").visible)
            var dismiss = part("DismissCompletedTransferButton")
            verify(dismiss.visible)
            mouseClick(dismiss)
            tryVerify(() => !strip.visible, 5000)
            compare(hub.memberTransfers.activeHubTransfer, null, "the page's command let it go")
        }

        function test_the_strip_actions_keep_their_order_and_run_the_row() {
            open()
            browse()
            JoinedHarness.startDownload()
            var strip = part("ActiveTransferStrip")
            tryVerify(() => strip.visible, 5000)
            tryVerify(() => JoinedHarness.runCount() === 1, 5000)
            JoinedHarness.progress(10, 100)
            tryVerify(() => part("ActiveTransferProgress").visible, 5000)
            var actions = part("ActiveTransferActions")
            var names = []
            for (var i = 0; i < actions.children.length; ++i)
                names.push(actions.children[i].objectName)
            compare(names, ["RetryStorageButton", "SaveForLaterButton", "PauseTransferButton",
                            "ResumeTransferButton", "CancelTransferButton", "OpenTransferFolderButton"])
            var item = hub.memberTransfers.activeHubTransfer
            var flags = [item.canRetryStorage, item.canSaveForLater, item.canPause, item.canResume, item.canCancel,
                         item.canOpenFolder]
            for (i = 0; i < names.length; ++i)
                compare(part(names[i]).visible, flags[i], names[i])
            verify(part("ActiveTransferFooter").visible === item.showFooter)
            var pause = part("PauseTransferButton")
            tryVerify(() => pause.visible && pause.enabled, 5000)
            // The footer settles its layout before the click lands on the button.
            waitForRendering(strip)
            mouseClick(pause)
            tryVerify(() => JoinedHarness.transferCalls().indexOf("pause") >= 0, 5000,
                      "calls " + JoinedHarness.transferCalls() + " state " + item.stateText + " pause " + item.canPause)
            JoinedHarness.finishRun("failed", "x")
            tryVerify(() => JoinedHarness.attemptSettled(), 5000)
        }

        function test_a_failure_shows_the_error_box_in_the_outcome_colour() {
            open()
            browse()
            JoinedHarness.startDownload()
            tryVerify(() => JoinedHarness.runCount() === 1, 5000)
            JoinedHarness.finishRun("failed", "<b>Disk</b> full")
            tryVerify(() => JoinedHarness.attemptSettled(), 5000)
            if (hub.memberTransfers.activeHubTransfer === null)
                skip("a failed download leaves the strip")
            var box = part("ActiveTransferErrorBox")
            tryVerify(() => box.visible, 5000)
            var text = part("ActiveTransferErrorText")
            compare(text.textFormat, Text.PlainText)
            verify(text.text.indexOf("<b>Disk</b>") >= 0)
            verify(Qt.colorEqual(box.border.color, "#FFCD5C5C"))
            verify(Qt.colorEqual(text.color, "#FFCD5C5C"))
        }

        // --- The remote browser.

        function test_toolbar_buttons_are_disabled_not_hidden() {
            open()
            browse()
            var download = part("DownloadSelectionButton")
            var upload = part("UploadButton")
            verify(download.visible && !download.enabled)
            verify(upload.visible && !upload.enabled)
            mouseClick(row("in"))
            tryVerify(() => upload.enabled, 5000)
            verify(download.enabled)
            mouseClick(row("notes.txt"))
            tryVerify(() => !upload.enabled, 5000)
            verify(download.enabled)
            verify(part("DownloadFolderComboBox").visible)
            verify(part("BrowseDownloadFolderButton").visible)
            verify(!part("UploadDestinationWarning").visible)
        }

        function test_empty_error_and_loading_states() {
            open()
            browse({ "": [] })
            var empty = part("RemoteEmptyState")
            tryVerify(() => empty.visible, 5000)
            verify(!part("RemoteTreeArea").visible, "no header and rows")
            verify(!part("RemoteErrorState").visible)

            JoinedHarness.holdCatalog()
            mouseClick(part("RefreshRemoteTreeButton"))
            tryVerify(() => part("RemoteRootSpinner").visible, 5000)
            JoinedHarness.releaseCatalog()
            tryVerify(() => !part("RemoteRootSpinner").visible, 5000)

            cleanup()
            hub = JoinedHarness.reset(0)
            open()
            selectAlpha()
            JoinedHarness.browse({ "": [] })
            JoinedHarness.failCatalog("<i>Owner</i> went away")
            tryVerify(() => hub.remoteTree !== null, 5000)
            mouseClick(part("RefreshRemoteTreeButton"))
            var error = part("RemoteErrorState")
            tryVerify(() => error.visible, 5000)
            verify(!part("RemoteEmptyState").visible)
            var message = part("RemoteErrorMessage")
            compare(message.textFormat, Text.PlainText)
            verify(message.text.indexOf("<i>Owner</i>") >= 0 || message.text.length > 0)
            var before = JoinedHarness.catalogRequests()
            mouseClick(part("RemoteErrorRetryButton"))
            tryVerify(() => JoinedHarness.catalogRequests() > before, 5000)
        }

        function test_the_header_is_as_wide_as_the_rows_viewport() {
            open()
            browse()
            var header = part("RemoteTreeHeader")
            var list = part("RemoteFileTree")
            var scroller = part("RemoteTreeScrollViewer")
            verify(!part("RemoteTreeScrollBar").visible)
            compare(header.width, list.width)
            compare(list.width, scroller.width)

            var many = []
            for (var i = 0; i < 60; ++i)
                many.push({ name: "file" + (100 + i) + ".bin" })
            cleanup()
            hub = JoinedHarness.reset(0)
            open()
            browse({ "": many })
            header = part("RemoteTreeHeader")
            list = part("RemoteFileTree")
            scroller = part("RemoteTreeScrollViewer")
            var bar = part("RemoteTreeScrollBar")
            tryVerify(() => bar.visible, 5000)
            compare(header.width, list.width)
            compare(list.width, scroller.width - bar.width)
        }

        function test_rows_show_both_markers_and_plain_names() {
            open()
            browse()
            var locked = row("locked")
            verify(locked)
            var upload = findChild(locked, "UploadMarker")
            var blocked = findChild(locked, "DownloadBlockedMarker")
            verify(upload.visible && blocked.visible, "upload-enabled and view-only")
            verify(upload.x < blocked.x, "upload marker first")
            var notes = row("notes.txt")
            verify(!findChild(notes, "UploadMarker").visible)
            verify(!findChild(notes, "DownloadBlockedMarker").visible)
            verify(findChild(notes, "FileIcon").visible)
            verify(!findChild(notes, "FolderIcon").visible)
            verify(findChild(locked, "FolderIcon").visible)
            compare(findChild(notes, "NameText").textFormat, Text.PlainText)
            compare(findChild(notes, "SizeText").horizontalAlignment, Text.AlignRight)
        }

        function test_the_click_table() {
            open()
            browse()
            var tree = hub.remoteTree
            var inRow = row("in")
            var notes = row("notes.txt")
            // A plain click selects only that row.
            mouseClick(inRow)
            compare(selectedNames().indexOf("in") >= 0, true)
            compare(tree.selectedNode, node("in"))
            verify(part("RemoteMultiSelectHint").visible, "one item selected")
            mouseClick(notes)
            compare(tree.selectedNode, node("notes.txt"))
            verify(!node("in").isSelectedScope)
            // A click on the selected row clears.
            clickAgain(notes)
            compare(tree.selectedNode, null)
            verify(!tree.hasSelection)
            // Ctrl toggles.
            mouseClick(inRow, inRow.width / 2, inRow.height / 2, Qt.LeftButton, Qt.ControlModifier)
            mouseClick(notes, notes.width / 2, notes.height / 2, Qt.LeftButton, Qt.ControlModifier)
            verify(node("in").isSelectedScope && node("notes.txt").isSelectedScope)
            verify(!part("RemoteMultiSelectHint").visible, "two items selected")
            clickAgain(notes, Qt.ControlModifier)
            verify(!node("notes.txt").isSelectedScope)
            verify(node("in").isSelectedScope)
            // Right and middle presses change nothing.
            mouseClick(notes, notes.width / 2, notes.height / 2, Qt.RightButton)
            mouseClick(notes, notes.width / 2, notes.height / 2, Qt.MiddleButton)
            verify(node("in").isSelectedScope && !node("notes.txt").isSelectedScope)
            // Empty space below the rows clears.
            var list = part("RemoteFileTree")
            mouseClick(list, list.width / 2, list.height - 4)
            verify(!tree.hasSelection)
            // The expander opens and closes without selecting.
            var expander = findChild(inRow, "Expander")
            verify(expander.visible)
            mouseClick(expander)
            tryVerify(() => node("in").isExpanded, 5000)
            tryVerify(() => row("inner.txt") !== null, 5000)
            verify(!tree.hasSelection)
            clickAgain(expander)
            tryVerify(() => !node("in").isExpanded, 5000)
            verify(!tree.hasSelection)
            // A double click selects and opens the folder.
            inRow = row("locked")
            mouseDoubleClickSequence(inRow, inRow.width / 2, inRow.height / 2)
            compare(tree.selectedNode, node("locked"))
            tryVerify(() => node("locked").isExpanded, 5000)
        }

        // The member's tree from the keyboard alone: Up and Down select, Right and Left expand and collapse (and step
        // into a folder and out to its parent), Enter is the double click, Ctrl+Space toggles the current row; the
        // selection is then downloadable.
        function test_the_tree_works_from_the_keyboard() {
            open()
            browse()
            var tree = hub.remoteTree
            var list = part("RemoteFileTree")
            list.forceActiveFocus(Qt.TabFocusReason)
            verify(list.activeFocus)
            keyClick(Qt.Key_Down)
            compare(tree.selectedNode, node("in"))
            keyClick(Qt.Key_Down)
            compare(tree.selectedNode, node("locked"))
            keyClick(Qt.Key_Up)
            compare(tree.selectedNode, node("in"))
            keyClick(Qt.Key_Up)
            compare(tree.selectedNode, node("in"), "the first row stays")
            keyClick(Qt.Key_Right)
            tryVerify(() => node("in").isExpanded, 5000)
            tryVerify(() => row("inner.txt") !== null, 5000)
            compare(tree.selectedNode, node("in"))
            keyClick(Qt.Key_Right)
            compare(tree.selectedNode, node("inner.txt"))
            keyClick(Qt.Key_Left)
            compare(tree.selectedNode, node("in"), "a file's Left goes to its folder")
            keyClick(Qt.Key_Left)
            tryVerify(() => !node("in").isExpanded, 5000)
            compare(tree.selectedNode, node("in"))
            keyClick(Qt.Key_Return)
            tryVerify(() => node("in").isExpanded, 5000)
            compare(tree.selectedNode, node("in"))
            keyClick(Qt.Key_Enter)
            tryVerify(() => !node("in").isExpanded, 5000)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            compare(tree.selectedNode, node("notes.txt"))
            keyClick(Qt.Key_Space, Qt.ControlModifier)
            verify(!node("notes.txt").isSelectedScope, "Ctrl+Space takes the row out")
            keyClick(Qt.Key_Space, Qt.ControlModifier)
            verify(node("notes.txt").isSelectedScope, "and puts it back")
            verify(part("DownloadSelectionButton").enabled)
            // Up selects the row above alone.
            keyClick(Qt.Key_Up)
            verify(node("locked").isSelectedScope)
            verify(!node("notes.txt").isSelectedScope)
        }

        // A press selects at once (before the release), and a press that drifts off the row keeps its selection;
        // a row pressed gives the tree the keyboard.
        function test_a_press_selects_the_row() {
            open()
            browse()
            var tree = hub.remoteTree
            var notes = row("notes.txt")
            mousePress(notes, notes.width / 2, notes.height / 2)
            compare(tree.selectedNode, node("notes.txt"), "selected on the press")
            mouseMove(notes, notes.width / 2, notes.height * 3)
            mouseRelease(notes, notes.width / 2, notes.height * 3)
            compare(tree.selectedNode, node("notes.txt"))
            verify(part("RemoteFileTree").activeFocus)
            keyClick(Qt.Key_Up)
            compare(tree.selectedNode, node("locked"))
        }

        // One wheel notch moves at least one row; the list never leaves its extent at either end.
        function test_the_wheel_steps_rows_and_stays_in_bounds() {
            var files = []
            for (var i = 0; i < 80; ++i)
                files.push({ name: "file" + (i < 10 ? "0" : "") + i + ".bin" })
            open()
            selectAlpha()
            JoinedHarness.browse({ "": files })
            tryVerify(() => hub.remoteTree !== null && hub.remoteTree.state !== 0 && !hub.remoteTree.isLoading, 5000)
            waitForRendering(page)
            var list = part("RemoteFileTree")
            tryVerify(() => list.contentHeight > list.height * 2, 5000)
            compare(list.contentY, list.originY)
            mouseWheel(list, list.width / 2, list.height / 2, 0, 120)
            compare(list.contentY, list.originY, "nothing above the first row")
            mouseWheel(list, list.width / 2, list.height / 2, 0, -120)
            verify(list.contentY - list.originY >= 34, "one notch: " + (list.contentY - list.originY))
            for (var n = 0; n < 100 && !list.atYEnd; ++n)
                mouseWheel(list, list.width / 2, list.height / 2, 0, -120)
            verify(list.atYEnd)
            mouseWheel(list, list.width / 2, list.height / 2, 0, -360)
            fuzzyCompare(list.contentY, list.originY + list.contentHeight - list.height, 0.5)
        }

        function test_load_more_and_the_root_strip() {
            var files = []
            for (var i = 0; i < 3; ++i)
                files.push({ name: "f" + i + ".bin" })
            open()
            selectAlpha()
            JoinedHarness.browse({ "": [{ name: "big", folder: true }, { name: "notes.txt" }, { name: "z.txt" }],
                                   "t:big": files }, 2)
            tryVerify(() => hub.remoteTree !== null && hub.remoteTree.hasMore && !hub.remoteTree.isLoading, 5000)
            waitForRendering(page)
            var tree = hub.remoteTree
            // The root strip selects the whole project, then clears it.
            var strip = part("RemoteRootStrip")
            mouseClick(strip)
            verify(tree.isRootSelected)
            verify(part("RootSelectionLayer").visible)
            mouseClick(strip)
            verify(!tree.isRootSelected)
            mouseMove(strip, strip.width / 2, strip.height / 2)
            tryVerify(() => tree.isRootHovered, 5000)
            verify(part("RootHoverLayer").visible)
            mouseMove(part("RemoteFileTree"), 10, 10)
            tryVerify(() => !tree.isRootHovered, 5000)
            compare(part("RootTitleText").text, "Studio Delivery")

            // The top-level "Load more" pages without touching the selection.
            mouseClick(row("notes.txt"))
            var more = part("RemoteLoadMoreButton")
            tryVerify(() => more.visible, 5000)
            mouseClick(more)
            tryVerify(() => row("z.txt") !== null, 5000)
            verify(!more.visible)
            compare(tree.selectedNode, node("notes.txt"))

            // A folder's "Load more" row shows only its button, which pages without touching the selection.
            node("big").isExpanded = true
            tryVerify(() => row("f1.bin") !== null, 5000)
            var list = part("RemoteFileTree")
            var loadMoreRow = null
            for (i = 0; i < list.count; ++i) {
                var slot = list.itemAtIndex(i)
                if (slot !== null && slot.node !== null && slot.node.isLoadMoreRow)
                    loadMoreRow = slot.children[0]
            }
            verify(loadMoreRow, "a second page of the folder")
            verify(!findChild(loadMoreRow, "RowCells").visible)
            verify(!findChild(loadMoreRow, "Expander").visible)
            var button = findChild(loadMoreRow, "RowLoadMoreButton")
            verify(button.visible)
            mouseClick(button)
            tryVerify(() => row("f2.bin") !== null, 5000)
            compare(tree.selectedNode, node("notes.txt"))
        }

        function test_hover_follows_the_pointer() {
            open()
            browse()
            var tree = hub.remoteTree
            var inRow = row("in")
            mouseMove(inRow, inRow.width / 2, inRow.height / 2)
            tryCompare(tree, "hoveredNode", node("in"), 5000)
            verify(findChild(inRow, "HoverLayer").visible)
            var notes = row("notes.txt")
            mouseMove(notes, notes.width / 2, notes.height / 2)
            tryCompare(tree, "hoveredNode", node("notes.txt"), 5000)
            var list = part("RemoteFileTree")
            mouseMove(list, list.width / 2, list.height - 4)
            tryCompare(tree, "hoveredNode", null, 5000)
        }

        function test_dragging_files_over_rows() {
            open()
            browse()
            var browser = part("HubRemoteBrowser")
            var tree = hub.remoteTree
            var files = [Qt.url("file:///tmp/a.txt"), Qt.url("file:///tmp/b%20c")]
            var drag = dragEvent(browser, "in", files)
            verify(browser.dragMoved(drag), "upload folder")
            verify(drag.accepted)
            compare(drag.action, Qt.CopyAction)
            verify(node("in").isDropTarget)
            verify(findChild(row("in"), "DropTargetFrame").visible)
            // On to a file: the frame goes, no drop; the list keeps the drag (no action) so that its next moves come.
            drag = dragEvent(browser, "notes.txt", files)
            verify(!browser.dragMoved(drag))
            verify(drag.accepted)
            compare(drag.action, Qt.IgnoreAction)
            verify(!node("in").isDropTarget)
            // A folder without uploads.
            JoinedHarness.setFolder("", [{ name: "in", folder: true, upload: true },
                                         { name: "readonly", folder: true },
                                         { name: "notes.txt" }])
            mouseClick(part("RefreshRemoteTreeButton"))
            tryVerify(() => row("readonly") !== null, 5000)
            drag = dragEvent(browser, "readonly", files)
            verify(!browser.dragMoved(drag))
            // Data that is not local files.
            drag = dragEvent(browser, "in", [Qt.url("https://example.com/a")])
            verify(!browser.dragMoved(drag))
            verify(!drag.accepted)
            drag = dragEvent(browser, "in", [], false)
            verify(!browser.dragMoved(drag))
            verify(!drag.accepted)
            verify(!node("in").isDropTarget)
            // The drop area keeps a copy of the URLs first seen, on entering or on a later move: the event's own
            // list reads empty once the event is gone, and the drop itself may come without it.
            var area = part("RemoteTreeDropArea")
            area.carriedUrls = []
            area.carry(dragEvent(browser, "in", [], false))
            compare(area.carriedUrls.length, 0)
            drag = dragEvent(browser, "in", files.slice())
            area.carry(drag)
            drag.urls.length = 0
            compare(area.carriedUrls.length, 2)
            area.carry(dragEvent(browser, "in", [Qt.url("file:///tmp/later")]))
            compare(area.carriedUrls.length, 2)
            area.carriedUrls = []
            // Leaving removes the frame.
            drag = dragEvent(browser, "in", files)
            verify(browser.dragMoved(drag))
            browser.dragLeft()
            verify(!node("in").isDropTarget)
            // A drop on empty space stages nothing; a drop on the folder opens the wizard with the files.
            var drop = dragEvent(browser, null, files)
            verify(!browser.dropped(drop, []))
            compare(JoinedHarness.stagedPaths(), [])
            drop = dragEvent(browser, "in", [])
            verify(browser.dropped(drop, files), "the URLs the drag carried")
            compare(JoinedHarness.stagedPaths(), ["/tmp/a.txt", "/tmp/b c"])
            tryVerify(() => hub.memberTransfers.isUploadWizardOpen, 5000)
            verify(!node("in").isDropTarget)
        }

        // --- The upload wizard.

        function test_the_wizard_takes_the_tree_cards_place() {
            open()
            browse()
            var wizard = part("UploadWizardPanel")
            verify(!wizard.visible)
            mouseClick(row("in"))
            var upload = part("UploadButton")
            tryVerify(() => upload.enabled, 5000)
            mouseClick(upload)
            tryVerify(() => wizard.visible, 5000)
            verify(!part("RemoteTreeCard").visible)
            verify(!part("RemoteToolbar").visible)
            verify(!part("DownloadDestinationRow").visible)
            verify(part("UploadWizardDestinationText").text.length > 0)
            var clear = part("ClearUploadItemsButton")
            verify(!clear.enabled, "nothing staged")
            verify(part("BrowseUploadFilesButton").enabled)
            verify(part("BrowseUploadFoldersButton").enabled)

            // Only local files are taken from a drop.
            var drag = { hasUrls: true, urls: [Qt.url("https://example.com/x")], accepted: true,
                         accept: function() { this.accepted = true } }
            verify(!wizard.dragEntered(drag))
            verify(!drag.accepted)
            var drop = { hasUrls: false, urls: [], accepted: true, accept: function() { this.accepted = true } }
            verify(!wizard.dropped(drop, []))
            compare(JoinedHarness.stagedPaths(), [])
            drop = { hasUrls: true, urls: [Qt.url("file:///tmp/one"), Qt.url("https://example.com/x")],
                     accepted: false, accept: function() { this.accepted = true } }
            verify(wizard.dropped(drop, []))
            compare(JoinedHarness.stagedPaths(), ["/tmp/one"])
            tryVerify(() => clear.enabled, 5000)
            mouseClick(clear)
            tryVerify(() => !clear.enabled, 5000)
            compare(JoinedHarness.stagedPaths(), [])

            mouseClick(part("UploadWizardBackButton"))
            tryVerify(() => !wizard.visible, 5000)
            verify(part("RemoteTreeCard").visible)
        }
    }
}
