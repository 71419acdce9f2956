import QtQuick
import QtTest
import Brevantix

// The live transfers banner over the real server monitor, fed by scripted snapshots of a scripted hosting runtime:
// hidden without rows, its two presentations, the filter line, the dots, the 280 limit, the card mapping, a pause
// swapping the primary command on the same card, the row commands reaching the host, and the pulse while hidden.
Item {
    id: root
    width: 520
    height: 700

    Component {
        id: viewComponent
        HubServerTransfersView { width: 500 }
    }

    TestCase {
        name: "HubServerTransfersView"
        when: windowShown

        property var view: null

        readonly property var live: ({ key: "live", state: "Transferring", summary: "keynote-master.mov",
                                       path: "/Deliveries/Keynote", total: 1000, done: 420, speed: 2048,
                                       remaining: 30 })
        readonly property var paused: ({ key: "paused", state: "Paused", pause: 1, summary: "stills.zip",
                                         client: "bea@example.com", direction: "Upload", total: 1000, done: 500 })
        readonly property var waiting: ({ key: "waiting", state: "AwaitingApproval", summary: "credits.pdf" })

        function init() {
            view = createTemporaryObject(viewComponent, root, { viewModel: MonitorHarness.reset() })
            verify(view)
        }
        function part(name) {
            var found = findChild(view, name)
            verify(found, name)
            return found
        }
        function publish(active) {
            MonitorHarness.publish({ active: active })
            tryCompare(MonitorHarness.monitor.active, "count", active.length)
        }
        function card(row) {
            var found = part("ServerTransferRows").itemAt(row)
            verify(found, "card " + row)
            return found
        }
        function button(card, name) {
            var found = findChild(card, name)
            verify(found, name)
            return found
        }
        function expand() {
            mouseClick(part("ServerTransferBannerToggle"))
            tryVerify(function() { return MonitorHarness.monitor.isPanelExpanded })
            // Clicks land where the laid-out cards are.
            waitForItemPolished(part("ServerTransferBanner"))
            waitForItemPolished(part("ServerTransferBannerContent"))
            waitForRendering(view)
        }

        function test_no_rows_hides_the_whole_banner() {
            MonitorHarness.publish({ active: [] })
            wait(0)
            verify(!part("ServerTransferBanner").visible)
            compare(view.implicitHeight, 0)
            publish([live])
            verify(part("ServerTransferBanner").visible)
            verify(view.implicitHeight > 0)
            publish([])
            verify(!part("ServerTransferBanner").visible)
        }

        function test_presentations_data() {
            return [
                { tag: "collapsed", clicks: 0, status: true, label: "Show transfers", content: false },
                { tag: "expanded", clicks: 1, status: false, label: "Hide", content: true },
                { tag: "collapsed again", clicks: 2, status: true, label: "Show transfers", content: false },
            ]
        }
        function test_presentations(data) {
            publish([live, paused])
            for (var i = 0; i < data.clicks; ++i) {
                var before = MonitorHarness.monitor.isPanelExpanded
                mouseClick(part("ServerTransferBannerToggle"))
                tryVerify(function() { return MonitorHarness.monitor.isPanelExpanded !== before })
            }
            verify(part("ServerTransferTitle").visible)
            compare(part("ServerTransferTitle").text, "2 ongoing transfers")
            compare(part("ServerTransferCollapsedStatus").visible, data.status)
            compare(part("ServerTransferCollapsedStatus").text, MonitorHarness.monitor.transferBannerStatus)
            compare(part("ServerTransferToggleLabel").text, data.label)
            compare(part("ServerTransferBannerContent").visible, data.content)
        }

        function test_filter_line() {
            publish([live, paused])
            expand()
            verify(!part("ServerTransferFilter").visible)
            MonitorHarness.focusTransfers(["live"], "Transfers of Keynote")
            tryCompare(part("ServerTransferFilter"), "visible", true)
            compare(part("ServerTransferFilterLabel").text, "Transfers of Keynote")
            compare(MonitorHarness.monitor.active.count, 1)
            waitForItemPolished(part("ServerTransferBannerContent"))
            waitForRendering(view)
            mouseClick(part("ShowAllTransfersButton"))
            tryCompare(part("ServerTransferFilter"), "visible", false)
            tryCompare(MonitorHarness.monitor.active, "count", 2)
        }

        function test_dots_data() {
            return [
                { tag: "live only", rows: ["live"], live: true, waiting: false },
                { tag: "paused only", rows: ["paused"], live: false, waiting: true },
                { tag: "waiting only", rows: ["waiting"], live: false, waiting: true },
                { tag: "live and paused", rows: ["live", "paused"], live: true, waiting: false },
            ]
        }
        function test_dots(data) {
            var named = { live: live, paused: paused, waiting: waiting }
            var rows = data.rows.map(function(name) { return named[name] })
            publish(rows)
            compare(part("LiveTransferIndicator").visible, data.live)
            compare(part("WaitingTransferIndicator").visible, data.waiting)
            var cell = part("ServerTransferIndicator")
            compare(cell.width, 10)
            compare(cell.height, 10)
        }

        function test_tall_list_scrolls_inside_the_banner() {
            var rows = []
            for (var i = 0; i < 6; ++i)
                rows.push({ key: "t" + i, state: "Transferring", summary: "file-" + i + ".mov", total: 100, done: i,
                            speed: 10 })
            publish(rows)
            expand()
            var list = part("ServerTransferList")
            tryCompare(list, "height", 280)
            verify(list.contentHeight > 280, list.contentHeight)
            compare(list.contentWidth, list.width)
            list.contentY = list.contentHeight - list.height
            verify(list.contentY > 0)
        }

        function test_card_mapping() {
            publish([live, waiting])
            expand()
            var row = MonitorHarness.monitor.active.get(0)
            var shown = card(0)
            compare(shown.directionLabel, "Outgoing")
            compare(shown.itemPreview, "keynote-master.mov")
            compare(shown.contextText, row.contextText)
            compare(shown.destinationText, "/Deliveries/Keynote")
            compare(shown.stateText, "Sending to client\u2026")
            verify(shown.showProgress)
            verify(!shown.showWait)
            compare(shown.progressPercent, 42)
            compare(shown.progressText, row.progressText)
            compare(shown.bytesText, row.bytesText)
            compare(shown.speedText, row.speedText)
            compare(shown.etaText, row.etaText)
            compare(shown.primaryLabel, "Pause")
            verify(shown.primaryAction === row.pauseCommand)
            verify(button(shown, "PrimaryTransferAction").visible)
            compare(shown.secondaryLabel, "Cancel")
            verify(shown.secondaryAction === row.cancelCommand)
            compare(shown.secondaryTooltip, "Stop this transfer; the client can resume it later")
            verify(button(shown, "SecondaryTransferAction").visible)
            // Never a note, statistics or an error.
            compare(shown.noteText, "")
            compare(shown.finalStatsText, "")
            compare(shown.errorText, "")
            verify(shown.showStateText)
            // Waiting for approval: the waiting bar, no primary button, cancel still offered.
            var other = card(1)
            verify(other.showWait)
            verify(!other.showProgress)
            verify(!button(other, "PrimaryTransferAction").visible)
            verify(!button(other, "SecondaryTransferAction").visible)
        }

        function test_pause_snapshot_swaps_the_primary_command_on_the_same_card() {
            publish([live])
            expand()
            var shown = card(0)
            var row = MonitorHarness.monitor.active.get(0)
            verify(shown.primaryAction === row.pauseCommand)
            var pausedLive = JSON.parse(JSON.stringify(live))
            pausedLive.state = "Paused"
            pausedLive.pause = 1
            MonitorHarness.publish({ active: [pausedLive] })
            tryCompare(shown, "primaryLabel", "Resume")
            verify(card(0) === shown, "the row keeps its card")
            verify(shown.primaryAction === row.resumeCommand)
            compare(shown.stateText, "Paused by project owner")
        }

        function test_row_commands_reach_the_host() {
            publish([live, paused])
            expand()
            mouseClick(button(card(0), "PrimaryTransferAction"))
            tryCompare(MonitorHarness, "commands", ["Pause live"])
            mouseClick(button(card(1), "PrimaryTransferAction"))
            tryCompare(MonitorHarness, "commands", ["Pause live", "Resume paused"])
            mouseClick(button(card(0), "SecondaryTransferAction"))
            tryCompare(MonitorHarness, "commands", ["Pause live", "Resume paused", "Defer live"])
        }

        function test_pulse_stops_while_hidden() {
            publish([live])
            var dot = part("LiveTransferIndicator")
            verify(dot.pulsing)
            view.visible = false
            verify(!dot.pulsing)
            view.visible = true
            verify(dot.pulsing)
            MonitorHarness.publish({ active: [paused] })
            tryVerify(function() { return !dot.pulsing })
        }
    }
}
