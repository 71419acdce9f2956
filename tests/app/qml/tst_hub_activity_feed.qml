import QtQuick
import QtQuick.Controls
import QtTest
import Brevantix

// The activity feed over the real server monitor reading a real activity log of 300 entries on a temporary
// database: the inspector's arrangement across 940 px, Escape, binding, the reading position across refreshes,
// the filters, the card icon colours, older pages and a webhook retry through the scripted host.
Item {
    id: root
    width: 1300
    height: 720

    // Called inside each refresh just after the feed's own handlers, while watched.
    property var onRefreshStarting: null

    Connections {
        target: MonitorHarness
        function onRefreshStartingSeen() {
            if (root.onRefreshStarting)
                root.onRefreshStarting()
        }
    }

    TextField {
        id: outside
        objectName: "OutsideInput"
        x: 0
        y: 680
        width: 200
    }

    Component {
        id: viewComponent
        HubActivityView { width: 940; height: 660 }
    }

    TestCase {
        name: "HubActivityView"
        when: windowShown

        property var monitor: null

        function init() {
            root.onRefreshStarting = null
            monitor = MonitorHarness.reset()
            MonitorHarness.openFeed(300)
            tryCompare(monitor.activityLog.activity, "count", 100, 10000)
            tryCompare(monitor.activityLog, "isLoadingHistory", false)
        }
        function cleanup() {
            root.onRefreshStarting = null
        }

        function make(width) {
            var view = createTemporaryObject(viewComponent, root, { viewModel: monitor, width: width || 940 })
            verify(view)
            waitForRendering(view)
            return view
        }
        function part(item, name) {
            var found = findChild(item, name)
            verify(found, name)
            return found
        }
        function openDetails(key) {
            var item = MonitorHarness.activityItem(key || "feed-1")
            verify(item)
            monitor.activityLog.showActivityDetailsCommand.execute(item)
            tryCompare(monitor.activityLog, "isDetailsOpen", true)
            return item
        }
        function offset(view) {
            return view.feedList.contentY - view.feedList.originY
        }
        function scrollTo(view, y) {
            view.feedList.contentY = view.feedList.originY + y
            view.feedList.forceLayout()
        }
        // The card showing `item`, or null while it has none.
        function cardOf(view, item) {
            for (var i = 0; i < view.feedList.count; ++i) {
                var card = view.feedList.itemAtIndex(i)
                if (card !== null && card.item === item)
                    return card
            }
            return null
        }
        function screenY(view, card) {
            return card.mapToItem(view.feedList, 0, 0).y
        }
        // Stores `newer` entries above the list and runs one refresh to its end.
        function refreshWith(newer, expectedCount) {
            var refresh = monitor.activityLog.refreshActivityCommand
            tryCompare(refresh, "running", false)
            MonitorHarness.addNewerFeedEntries(newer)
            refresh.execute()
            tryCompare(refresh, "running", false, 10000)
            compare(monitor.activityLog.activity.count, expectedCount)
        }
        // The card of the feed entry "feed-<index>" as first loaded, brought into view.
        function feedCard(view, index) {
            view.feedList.positionViewAtIndex(index, ListView.Beginning)
            var card = view.feedList.itemAtIndex(index)
            verify(card, "card " + index)
            return card
        }

        function test_arrangement_data() {
            return [
                { tag: "940 is wide", width: 940, beside: true },
                { tag: "939.5 is narrow", width: 939.5, beside: false },
                { tag: "wider still", width: 1280, beside: true },
            ]
        }
        function test_arrangement(data) {
            var view = make(data.width)
            var feed = part(view, "ActivityFeedHost")
            var details = part(view, "ActivityDetailsHost")
            var body = part(view, "ActivityBody")
            // Closed: the feed alone over the full width.
            verify(feed.visible)
            verify(!details.visible)
            compare(feed.width, body.width)
            // The card's details button opens its own entry.
            var card = feedCard(view, 1)
            mouseClick(part(card, "eventDetailsButton"))
            tryCompare(monitor.activityLog, "isDetailsOpen", true)
            var item = card.item
            verify(details.visible)
            compare(part(details, "ActivityDetails").viewModel, item)
            compare(feed.visible, data.beside)
            if (data.beside) {
                compare(feed.width, body.width - 380)
                compare(details.x, body.width - 380 + 12)
                compare(details.width, 380 - 12)
            } else {
                compare(details.x, 0)
                compare(details.width, body.width)
            }
            mouseClick(part(details, "CloseActivityDetailsButton"))
            tryCompare(monitor.activityLog, "isDetailsOpen", false)
            verify(feed.visible)
            verify(!details.visible)
            compare(feed.width, body.width)
        }

        function test_resizing_across_940_switches_at_once() {
            var view = make(939)
            var feed = part(view, "ActivityFeedHost")
            var details = part(view, "ActivityDetailsHost")
            // Opened while narrow: the inspector in the feed's place.
            openDetails()
            verify(!feed.visible)
            compare(details.width, part(view, "ActivityBody").width)
            // Widened: the feed on the left, the inspector in the 380 px column behind its margin.
            view.width = 1000
            verify(feed.visible)
            compare(feed.width, 620)
            compare(details.x, 632)
            compare(details.width, 368)
            view.width = 939.5
            verify(!feed.visible)
            compare(details.x, 0)
            view.width = 940
            verify(feed.visible)
            compare(details.x, 572)
        }

        function test_escape_inside_the_view_closes_the_details() {
            var view = make()
            openDetails()
            mouseClick(part(view, "ActivitySearch"))
            verify(part(view, "ActivitySearch").activeFocus)
            keyClick(Qt.Key_Escape)
            tryCompare(monitor.activityLog, "isDetailsOpen", false)
            // With the focus outside the view, Escape leaves the details open.
            openDetails()
            mouseClick(outside)
            verify(outside.activeFocus)
            keyClick(Qt.Key_Escape)
            wait(0)
            verify(monitor.activityLog.isDetailsOpen)
        }

        function test_binding_keeps_one_set_of_subscriptions() {
            var view = make()
            compare(MonitorHarness.refreshSubscriptions(), 1)
            view.bind()
            view.bind()
            compare(MonitorHarness.refreshSubscriptions(), 1)
            view.viewModel = null
            compare(MonitorHarness.refreshSubscriptions(), 0)
            compare(view.monitor, null)
            view.viewModel = monitor
            compare(MonitorHarness.refreshSubscriptions(), 1)
            // Detached: unbound; attached again: bound.
            view.parent = null
            compare(MonitorHarness.refreshSubscriptions(), 0)
            view.parent = root
            compare(MonitorHarness.refreshSubscriptions(), 1)
            // The inspector notices reach the arrangement only while bound.
            view.viewModel = null
            openDetails()
            verify(part(view, "ActivityFeedHost").visible)
            compare(view.arrangement.columns, 1)
        }

        function test_near_the_top_a_refresh_shows_the_top() {
            var view = make()
            scrollTo(view, 96)
            compare(offset(view), 96)
            refreshWith(20, 120)
            fuzzyCompare(offset(view), 0, 0.5)
        }

        function test_further_down_the_anchor_keeps_its_height() {
            var view = make()
            scrollTo(view, 97)
            var index = -1
            for (var i = 0; i < view.feedList.count && index < 0; ++i) {
                var card = view.feedList.itemAtIndex(i)
                if (card !== null && screenY(view, card) + card.height > 0)
                    index = i
            }
            verify(index >= 0)
            var before = screenY(view, view.feedList.itemAtIndex(index))
            verify(before < 0, "the anchor starts above the visible area")
            refreshWith(20, 120)
            var after = cardOf(view, MonitorHarness.activityItem("feed-" + index))
            verify(after, "the anchor card is laid out")
            fuzzyCompare(screenY(view, after), before, 1)
            verify(offset(view) > 20 * 60, "the inserted cards lie above")
        }

        function test_a_card_ending_at_the_top_is_not_the_anchor() {
            var view = make()
            // Card 4's top at the top of the visible area, so card 3's bottom (with its gap) lies exactly there.
            // Card 4 starts just below the visible area, where the list creates its cards over later frames.
            tryVerify(function() { return view.feedList.itemAtIndex(4) !== null }, 5000, "card 4 is created")
            var fifth = view.feedList.itemAtIndex(4)
            view.feedList.contentY = fifth.y
            view.feedList.forceLayout()
            verify(offset(view) > 96)
            var third = view.feedList.itemAtIndex(3)
            compare(screenY(view, third) + third.height, 0)
            var captured = null
            MonitorHarness.watchRefresh()
            root.onRefreshStarting = function() { captured = view.pendingScrollKey }
            refreshWith(20, 120)
            compare(captured, "feed-4")
            fuzzyCompare(screenY(view, cardOf(view, fifth.item)), 0, 1)
        }

        function test_a_vanished_anchor_restores_the_old_offset() {
            var view = make()
            scrollTo(view, 300)
            var anchorKey = ""
            MonitorHarness.watchRefresh()
            root.onRefreshStarting = function() { anchorKey = view.pendingScrollKey }
            // A first refresh names the anchor; the second runs without it.
            refreshWith(0, 100)
            verify(anchorKey.indexOf("feed-") === 0, anchorKey)
            var kept = offset(view)
            MonitorHarness.removeFeedEntry(anchorKey)
            monitor.activityLog.refreshActivityCommand.execute()
            tryCompare(monitor.activityLog.activity, "count", 99, 10000)
            tryCompare(monitor.activityLog, "isLoadingHistory", false)
            verify(MonitorHarness.activityItem(anchorKey) === null)
            fuzzyCompare(offset(view), kept, 0.5)
        }

        function test_a_hidden_view_or_covered_feed_captures_nothing() {
            var view = make(900)
            scrollTo(view, 300)
            var captured = []
            MonitorHarness.watchRefresh()
            root.onRefreshStarting = function() { captured.push(view.hasPendingScroll) }
            refreshWith(1, 101)
            view.visible = false
            refreshWith(1, 102)
            view.visible = true
            openDetails()
            verify(!part(view, "ActivityFeedHost").visible)
            refreshWith(1, 103)
            compare(captured, [true, false, false])
            verify(!view.hasPendingScroll)
        }

        function test_detaching_mid_refresh_makes_the_completion_a_no_op() {
            var view = make()
            scrollTo(view, 300)
            var captured = null
            MonitorHarness.watchRefresh()
            root.onRefreshStarting = function() {
                captured = view.hasPendingScroll
                view.parent = null
            }
            refreshWith(20, 120)
            verify(captured, "a position was captured before the detach")
            verify(!view.hasPendingScroll)
            compare(view.monitor, null)
            // Only the test's own handler is left.
            compare(MonitorHarness.refreshSubscriptions(), 1)
        }

        function test_a_filter_change_reloads_without_anchoring() {
            var view = make()
            scrollTo(view, 300)
            var refreshes = 0
            MonitorHarness.watchRefresh()
            root.onRefreshStarting = function() { ++refreshes }
            var severity = part(view, "SeverityFilter")
            compare(severity.currentText, "All severities")
            severity.forceActiveFocus()
            keyClick(Qt.Key_Down)
            tryCompare(monitor.activityLog, "severityFilter", "Errors")
            tryVerify(function() {
                return !monitor.activityLog.isLoadingHistory && monitor.activityLog.activity.count > 0
            }, 10000)
            compare(refreshes, 0)
            fuzzyCompare(offset(view), 0, 0.5)
            // A value the monitor sets is shown, not written back.
            monitor.activityLog.typeFilter = "Webhooks"
            compare(part(view, "TypeFilter").currentText, "Webhooks")
            compare(monitor.activityLog.typeFilter, "Webhooks")
        }

        function test_project_selector_only_for_all_projects() {
            var view = make()
            var always = ["TimeFilter", "TypeFilter", "SeverityFilter", "ClientFilter"]
            for (var i = 0; i < always.length; ++i)
                verify(part(view, always[i]).visible, always[i])
            verify(!part(view, "ProjectFilter").visible)
            monitor.scope = 2
            tryCompare(monitor, "isAllProjects", true)
            verify(part(view, "ProjectFilter").visible)
            for (var j = 0; j < always.length; ++j)
                verify(part(view, always[j]).visible, always[j])
            // Each selector at least its minimum width, 8 px before the next one.
            var time = part(view, "TimeFilter")
            var type = part(view, "TypeFilter")
            compare(time.width, Math.max(135, time.implicitWidth))
            compare(type.width, Math.max(115, type.implicitWidth))
            compare(type.mapToItem(time, 0, 0).x, time.width + 8)
        }

        function test_icon_colour_data() {
            return [
                { tag: "webhook error", index: 0, colour: Colors.brushDanger },
                { tag: "completed", index: 1, colour: Colors.brushSuccess },
                { tag: "failed transfer", index: 7, colour: Colors.brushDanger },
            ]
        }
        function test_icon_colour(data) {
            var view = make()
            var card = feedCard(view, data.index)
            var item = MonitorHarness.activityItem("feed-" + data.index)
            compare(card.item, item)
            compare(part(card, "eventIcon").strokeColor, data.colour)
            compare(part(card, "eventSummary").text, item.summary)
        }

        function test_load_older_events_appends_pages() {
            var view = make()
            var more = part(view, "LoadOlderEventsButton")
            verify(more.visible)
            var pages = [200, 300]
            for (var i = 0; i < pages.length; ++i) {
                view.feedList.positionViewAtEnd()
                waitForRendering(view)
                mouseClick(more)
                tryCompare(monitor.activityLog.loadMoreActivityCommand, "running", false, 10000)
                compare(monitor.activityLog.activity.count, pages[i])
            }
            verify(MonitorHarness.activityItem("feed-299") !== null)
            // A full last page leaves the button until a page comes back short.
            if (more.visible) {
                view.feedList.positionViewAtEnd()
                waitForRendering(view)
                mouseClick(more)
                tryCompare(monitor.activityLog.loadMoreActivityCommand, "running", false, 10000)
            }
            tryCompare(more, "visible", false)
            compare(monitor.activityLog.activity.count, 300)
        }

        function test_retry_button_runs_the_items_command() {
            var view = make()
            var item = MonitorHarness.activityItem("feed-0")
            var card = cardOf(view, item)
            verify(card)
            var retry = part(card, "eventRetryButton")
            tryCompare(retry, "visible", true)
            compare(retry.text, item.retryWebhookText)
            MonitorHarness.holdCommands()
            mouseClick(retry)
            tryCompare(retry, "text", "Retrying webhook\u2026")
            MonitorHarness.releaseCommands(true)
            tryCompare(retry, "visible", false)
            verify(MonitorHarness.commands.indexOf("RetryPostWebhook -") >= 0, MonitorHarness.commands)
        }

        function test_search_box_writes_the_search_text() {
            var view = make()
            var search = part(view, "ActivitySearch")
            mouseClick(search)
            keyClick(Qt.Key_U)
            keyClick(Qt.Key_P)
            keyClick(Qt.Key_L)
            tryCompare(monitor.activityLog, "searchText", "upl")
            tryVerify(function() {
                const log = monitor.activityLog
                return !log.isLoadingHistory && log.activity.count > 0 && log.activity.count < 100
            }, 10000)
            var first = view.feedList.itemAtIndex(0)
            verify(first)
            compare(part(first, "eventSummary").text, "Upload failed")
            // Set by the monitor, shown in the box.
            monitor.activityLog.searchText = ""
            compare(search.text, "")
        }
    }
}
