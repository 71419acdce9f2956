import QtQuick
import QtTest
import Brevantix

// The unfinished uploads over the real server monitor, fed by scripted snapshots: the empty state or the list, the
// "To" line, the ✕ only on rows ready to resume, the progress block, and removal confirmed by the monitor first.
Item {
    id: root
    width: 520
    height: 600

    Component {
        id: viewComponent
        HubServerPendingView { width: 500; height: 560 }
    }

    TestCase {
        name: "HubServerPendingView"
        when: windowShown

        property var view: null

        readonly property var ready: ({ key: "ready", state: "ReadyToResume", direction: "Upload",
                                        summary: "raw footage", client: "bea@example.com",
                                        path: "/Incoming/Raw", total: 4096, done: 1024,
                                        message: "The client went offline.", connected: false })
        readonly property var noPath: ({ key: "nopath", state: "ReadyToResume", direction: "Upload",
                                         summary: "notes.txt", client: "cy@example.com", total: 0 })
        readonly property var deferring: ({ key: "deferring", state: "Deferring", direction: "Upload",
                                            summary: "mixdown.wav", client: "dee@example.com", total: 100,
                                            done: 10 })

        function init() {
            view = createTemporaryObject(viewComponent, root, { viewModel: MonitorHarness.reset() })
            verify(view)
        }
        function part(item, name) {
            var found = findChild(item, name)
            verify(found, name)
            return found
        }
        function publish(pending) {
            MonitorHarness.publish({ pending: pending })
            tryCompare(MonitorHarness.monitor.pending, "count", pending.length)
        }
        function row(index) {
            var found = part(view, "PendingIngressRows").itemAt(index)
            verify(found, "row " + index)
            return found
        }

        function test_empty_state_xor_list() {
            verify(part(view, "PendingEmptyState").visible)
            verify(!part(view, "PendingIngressScroll").visible)
            verify(part(view, "PendingHeader").visible)
            publish([ready])
            verify(!part(view, "PendingEmptyState").visible)
            verify(part(view, "PendingIngressScroll").visible)
            publish([])
            verify(part(view, "PendingEmptyState").visible)
            verify(!part(view, "PendingIngressScroll").visible)
        }

        function test_row_texts() {
            publish([ready, noPath])
            var first = row(0)
            compare(part(first, "PendingSummary").text, "raw footage")
            compare(part(first, "PendingClient").text, "bea@example.com")
            verify(part(first, "PendingDestination").visible)
            compare(part(first, "PendingPath").text, "/Incoming/Raw")
            compare(part(first, "PendingState").text, "Waiting for client to resume \u00b7 Offline")
            verify(part(first, "PendingStopDetail").visible)
            compare(part(first, "PendingStopDetail").text, "The client went offline.")
            compare(part(first, "PendingStopDetail").elide, Text.ElideRight)
            // No "To" line without a path.
            verify(!part(row(1), "PendingDestination").visible)
        }

        function test_remove_button_only_while_pending() {
            publish([ready, deferring])
            var remove = part(row(0), "RemovePendingButton")
            verify(remove.visible)
            verify(remove.enabled)
            compare(remove.text, "\u2715")
            compare(remove.Accessible.name, "Remove unfinished upload")
            verify(!part(row(1), "RemovePendingButton").visible)
        }

        function test_progress_block_follows_show_progress() {
            publish([ready, noPath])
            var withProgress = row(0)
            verify(part(withProgress, "PendingProgress").visible)
            compare(part(withProgress, "PendingBytes").text, MonitorHarness.monitor.pending.get(0).bytesText)
            compare(part(withProgress, "PendingPercent").text, "25.0%")
            compare(part(withProgress, "PendingProgressBar").value, 25)
            var without = row(1)
            verify(!part(without, "PendingProgress").visible)
            verify(part(without, "PendingStatus").visible)
            verify(part(without, "PendingState").visible)
        }

        function test_remove_asks_first() {
            publish([ready])
            MonitorHarness.confirmAnswer = false
            mouseClick(part(row(0), "RemovePendingButton"))
            tryCompare(MonitorHarness.asked, "length", 1)
            compare(MonitorHarness.asked[0], "Remove pending transfer?|Remove 'raw footage' for bea@example.com? "
                    + "Partial transfer files will be deleted from your storage.")
            tryVerify(function() { return MonitorHarness.monitor.pending.get(0).removeCommand.canExecute })
            compare(MonitorHarness.commands, [])
            MonitorHarness.confirmAnswer = true
            mouseClick(part(row(0), "RemovePendingButton"))
            tryCompare(MonitorHarness, "commands", ["RemovePending ready"])
            compare(MonitorHarness.asked.length, 2)
            // Nothing goes from the list until the host's next snapshot drops the row.
            compare(MonitorHarness.monitor.pending.count, 1)
            publish([])
        }
    }
}
