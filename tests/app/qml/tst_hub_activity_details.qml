import QtQuick
import QtTest
import Brevantix
import "ink.js" as Ink

// The activity details over rows of the real server monitor's activity log, read from a temporary database with
// one entry of every kind: which sections each kind shows, the facts grid, the paths list limit, the response
// growing the pane, the webhook retry through the scripted host, the relay inspection and literal peer texts.
Item {
    id: root
    width: 440
    height: 560

    // The window's surface behind the views, so that their light text shows in a grab.
    Rectangle {
        anchors.fill: parent
        color: Colors.brushSurface1
    }

    Component {
        id: viewComponent
        HubActivityDetailsView { width: 420; height: 540 }
    }

    TestCase {
        name: "HubActivityDetailsView"
        when: windowShown

        readonly property var sectionNames: ["CompletionDetails", "MetricTiles", "ReceiptItems", "AffectedPaths",
                                             "WebhookDetails", "RelayDetails", "SavedDiagnostics", "SavedNatBlock",
                                             "InspectConnectionButton", "EventImpact", "EventDiagnostic",
                                             "WebhookResponse"]

        function initTestCase() {
            MonitorHarness.reset()
            // The relayed connection that wrote "relay-results" is still live.
            MonitorHarness.publish({ connections: [{ client: "cy@example.com", relay: true, key: "relay-results" }] })
            tryCompare(MonitorHarness.monitor.connections, "count", 1)
            MonitorHarness.openActivity()
            var keys = MonitorHarness.activityKeys()
            for (var i = 0; i < keys.length; ++i) {
                var key = keys[i]
                tryVerify(function() { return MonitorHarness.activityItem(key) !== null }, 5000, key)
            }
        }
        function make(key) {
            var view = createTemporaryObject(viewComponent, root, { viewModel: MonitorHarness.activityItem(key) })
            verify(view)
            return view
        }
        function part(view, name) {
            var found = findChild(view, name)
            verify(found, name)
            return found
        }
        function shownSections(view) {
            var shown = []
            for (var i = 0; i < sectionNames.length; ++i) {
                if (part(view, sectionNames[i]).visible)
                    shown.push(sectionNames[i])
            }
            return shown
        }

        function test_sections_data() {
            return [
                { tag: "completed with metrics", key: "completed",
                  sections: ["CompletionDetails", "MetricTiles", "ReceiptItems"] },
                { tag: "blocked with 40 paths", key: "blocked", sections: ["AffectedPaths", "EventImpact"] },
                { tag: "webhook with retries and a response", key: "t001/post-1",
                  sections: ["WebhookDetails", "EventImpact", "EventDiagnostic", "WebhookResponse"] },
                { tag: "relay with saved results", key: "relay-results",
                  sections: ["RelayDetails", "SavedDiagnostics", "SavedNatBlock", "InspectConnectionButton"] },
                { tag: "relay with facts only", key: "relay-facts", sections: ["RelayDetails", "SavedDiagnostics"] },
                { tag: "relay without diagnostics", key: "relay-none", sections: ["RelayDetails"] },
                { tag: "error with detail", key: "error", sections: ["EventDiagnostic"] },
                { tag: "hosting status", key: "hosting", sections: [] },
            ]
        }
        function test_sections(data) {
            var view = make(data.key)
            compare(shownSections(view), data.sections)
            // The header and the project always.
            verify(part(view, "DetailsHeader").visible)
            compare(part(view, "DetailsSummary").text, view.viewModel.summary)
            compare(part(view, "DetailsTypeLabel").text, view.viewModel.typeLabel)
            verify(part(view, "ProjectCaption").visible)
            verify(part(view, "ProjectValue").visible)
            compare(part(view, "ProjectValue").text, "Alpha")
            // Caption and value together.
            compare(part(view, "ClientCaption").visible, view.viewModel.hasClient)
            compare(part(view, "ClientValue").visible, view.viewModel.hasClient)
            compare(part(view, "LocationCaption").visible, view.viewModel.hasVirtualPath)
            compare(part(view, "LocationValue").visible, view.viewModel.hasVirtualPath)
        }

        function test_sections_keep_their_order() {
            var view = make("t001/post-1")
            var order = ["DetailsHeader", "DetailsFacts", "CompletionDetails", "AffectedPaths", "WebhookDetails",
                         "RelayDetails", "EventImpact", "EventDiagnostic", "WebhookResponse"]
            var sections = part(view, "DetailsSections").children
            var at = []
            for (var i = 0; i < order.length; ++i) {
                for (var j = 0; j < sections.length; ++j) {
                    if (sections[j].objectName === order[i])
                        at.push(j)
                }
            }
            compare(at.length, order.length)
            for (var k = 1; k < at.length; ++k)
                verify(at[k] > at[k - 1], order[k])
        }

        function test_facts_and_tiles_of_a_completed_transfer() {
            var view = make("completed")
            compare(part(view, "ClientValue").text, "<b>x</b>")
            compare(part(view, "ClientValue").textFormat, TextEdit.PlainText)
            verify(part(view, "ClientValue").selectByMouse)
            verify(part(view, "ClientValue").readOnly)
            compare(part(view, "LocationValue").text, "/Deliveries/Final")
            compare(part(view, "CompletionDirection").text, "Outgoing \u00b7 to client")
            var tiles = ["TransferredTile", "DurationTile", "AverageSpeedTile"]
            for (var i = 0; i < tiles.length; ++i)
                verify(part(view, tiles[i]).visible, tiles[i])
            compare(part(view, "TransferredTile").rightGap, 8)
            compare(part(view, "DurationTile").rightGap, 8)
            compare(part(view, "AverageSpeedTile").rightGap, 0)
            compare(part(view, "DurationTile").value, view.viewModel.durationText)
            compare(part(view, "FileCount").text, "3 files")
            var items = part(view, "ReceiptItemRows")
            compare(items.count, 3)
            compare(findChild(items.itemAt(1), "ReceiptItemText").text, "<i>stills</i>.zip")
        }

        // Names from peers and from the disk are drawn as typed: the angle brackets of "<b>x</b>" are on screen
        // (the ink is as wide as the plain rendering, not as the bold "x").
        function test_marked_up_names_show_their_brackets_on_screen_data() {
            return [
                { tag: "client", entry: "completed", name: "ClientValue", text: "<b>x</b>" },
                { tag: "receipt item", entry: "completed", name: "ReceiptItemRows", item: 1, inner: "ReceiptItemText",
                  text: "<i>stills</i>.zip" },
            ]
        }
        function test_marked_up_names_show_their_brackets_on_screen(data) {
            var view = make(data.entry)
            var element = part(view, data.name)
            if (data.inner !== undefined)
                element = findChild(element.itemAt(data.item), data.inner)
            verify(element)
            tryVerify(() => element.visible && element.width > 0)
            compare(element.text, data.text)
            var reference = Ink.references(this, element, data.text, root)
            verify(reference.plain > reference.rich * 1.5, JSON.stringify(reference))
            tryVerify(() => Ink.literal(this, element, reference), 5000,
                      "shown " + Ink.shown(this, element) + " against " + JSON.stringify(reference))
        }

        function test_paths_list_stops_at_300_and_scrolls() {
            var view = make("blocked")
            var list = part(view, "AffectedPathList")
            compare(list.count, 40)
            var first = findChild(list.itemAtIndex(0), "AffectedPath")
            compare(first.text, "Incoming/batch/frame-1001.exr")
            verify(first.readOnly)
            tryCompare(list, "height", 300)
            verify(list.contentHeight > 300)
            list.positionViewAtEnd()
            verify(list.contentY > 0)
            compare(part(view, "ImpactText").text, view.viewModel.impactText)
        }

        function test_long_response_grows_the_pane() {
            var view = make("t001/post-1")
            var viewer = part(view, "ResponseViewer")
            compare(viewer.verticalScrollBarVisibility, MarkdownViewer.Disabled)
            tryVerify(function() { return viewer.height > 600 }, 5000, "the viewer grows")
            compare(viewer.height, viewer.implicitHeight)
            var inner = findChild(viewer, "MarkdownScroll")
            verify(!inner.interactive)
            compare(viewer.rightPadding, 0)
            compare(inner.height, inner.contentHeight)
            var pane = part(view, "DetailsScroll")
            verify(pane.contentHeight > pane.height + 400)
            pane.contentY = pane.contentHeight - pane.height
            verify(pane.contentY > 0)
        }

        // One details view shows entry after entry: each opens at its top, however far down the previous one was
        // read.
        function test_each_entry_opens_at_its_top() {
            var view = make("t001/post-1")
            var pane = part(view, "DetailsScroll")
            tryVerify(function() { return pane.contentHeight > pane.height + 400 }, 5000)
            pane.contentY = pane.contentHeight - pane.height
            verify(pane.contentY > 0)
            view.viewModel = MonitorHarness.activityItem("relay-results")
            compare(pane.contentY, pane.originY)
            pane.contentY = Math.max(0, pane.contentHeight - pane.height)
            view.viewModel = MonitorHarness.activityItem("t001/post-1")
            compare(pane.contentY, pane.originY)
        }

        function test_webhook_retry_follows_the_entry() {
            var view = make("t001/post-1")
            var retry = part(view, "RetryWebhookButton")
            verify(retry.visible)
            compare(retry.text, "Retry webhook again")
            verify(part(view, "RetryAttemptText").visible)
            compare(part(view, "WebhookPhase").text, "After transfer")
            compare(part(view, "WebhookOutcome").text, "Delivery failed")
            MonitorHarness.holdCommands()
            mouseClick(retry)
            tryCompare(retry, "text", "Retrying webhook\u2026")
            MonitorHarness.releaseCommands(true)
            tryCompare(retry, "visible", false)
            verify(MonitorHarness.commands.indexOf("RetryPostWebhook -") >= 0, MonitorHarness.commands)
        }

        function test_relay_diagnostics() {
            var view = make("relay-results")
            compare(part(view, "RelayDiagnosticsStatus").text,
                    "Diagnostics complete. Results describe the network when tested.")
            verify(part(view, "RelayDiagnosticsTestedAt").text.indexOf("Tested at ") === 0)
            var rows = findChild(part(view, "SavedDiagnosticRows"), "SavedDiagnosticRow")
            verify(rows)
            compare(findChild(rows, "SavedDiagnosticLocal").width, findChild(rows, "SavedDiagnosticRemote").width)
            compare(part(view, "SavedNatNote").text,
                    "Saved observations for this connection, not live measurements. Interface types are estimates. "
                    + "Latency includes the relay; missing samples are not packet-loss measurements. NAT tests use "
                    + "an independently selected route and do not establish why the direct connection failed.")
            compare(part(view, "SavedNatServers").text, view.savedDiagnostics.natTestServers)
            mouseClick(part(view, "InspectConnectionButton"))
            tryCompare(MonitorHarness, "diagnosticsOpened", 1)

            var factsOnly = make("relay-facts")
            verify(part(factsOnly, "SavedDiagnostics").visible)
            verify(!part(factsOnly, "SavedNatBlock").visible)
            verify(!part(factsOnly, "InspectConnectionButton").visible)
        }
    }
}
