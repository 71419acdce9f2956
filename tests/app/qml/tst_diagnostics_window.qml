import QtQuick
import QtQuick.Window
import QtTest
import Brevantix

// The connection details window over a fake model (and once over the real one with a scripted source): what each
// state shows, run and cancel, disposal on every way of closing, wrapping and selection.
TestCase {
    name: "DiagnosticsWindow"
    when: windowShown

    property var window: null
    readonly property var namedElements: [
        "ConnectionSummaryHeader", "ConnectionSummary", "DiagnosticStatus", "DiagnosticTestTime",
        "DiagnosticResults", "DiagnosticRows", "InterfaceEstimateNote", "AdvancedDetails", "AdvancedDivider",
        "AdvancedDiagnosticRows", "NatTestServerRow", "ConnectionGuideButton", "RunDiagnosticsButton",
        "CancelDiagnosticsButton"
    ]

    function item(name) {
        return findChild(window.contentItem, name)
    }
    function row(label, local, remote) {
        return { label: label, local: local, remote: remote }
    }
    function rowsIn(name, delegateName) {
        var found = []
        var children = item(name).children
        for (var i = 0; i < children.length; ++i) {
            if (children[i].objectName === delegateName)
                found.push(children[i])
        }
        return found
    }
    function openFake(fake) {
        window = DialogsHarness.open("Room/ConnectionDiagnosticsWindow", fake)
        tryVerify(function() { return window.visible }, 5000, "window shown")
        return window
    }
    function fakeWithResults() {
        var fake = DialogsHarness.fakeDiagnostics()
        fake.hasDetails = true
        fake.hasResults = true
        fake.route = 1
        fake.connectionTitle = "Direct connection"
        fake.rows = [row("IP address", "192.0.2.10", "198.51.100.7"), row("Latency", "12.5 ms", "14.0 ms")]
        fake.advancedRows = [row("NAT type", "Full cone", "Symmetric")]
        fake.connectionTransport = "IPv4"
        fake.natTestServers = "nat.test:3478"
        return fake
    }

    function cleanup() {
        var open = Harness.findWindow("connectionDiagnosticsWindow")
        if (open)
            open.close()
        window = null
        Harness.closeMainWindow()
    }

    function test_window_is_modal_over_its_owner() {
        var owner = Harness.openMainWindow()
        openFake(DialogsHarness.fakeDiagnostics())
        compare(window.title, "Connection details")
        compare(window.width, 800)
        compare(window.height, 520)
        compare(window.minimumWidth, 600)
        compare(window.minimumHeight, 360)
        compare(window.modality, Qt.WindowModal)
        compare(window.transientParent, owner)
        fuzzyCompare(window.x, owner.x + owner.width / 2 - window.width / 2, 1)
        verify(DialogsHarness.hasApplicationIcon(window))
        for (var i = 0; i < namedElements.length; ++i)
            verify(item(namedElements[i]) !== null, namedElements[i])
    }

    function test_states_data() {
        return [
            { tag: "no live connection", details: false, results: false, running: false,
              hint: "Reconnect to run diagnostics.",
              shown: ["ConnectionSummaryHeader", "ConnectionSummary", "DiagnosticStatus", "DiagnosticTestTime",
                      "ConnectionGuideButton",
                      "RunDiagnosticsButton"] },
            { tag: "live connection without results", details: true, results: false, running: false,
              hint: "Tests are available when both devices are idle or the transfer is paused.",
              shown: ["ConnectionSummaryHeader", "ConnectionSummary", "DiagnosticStatus", "DiagnosticTestTime",
                      "DiagnosticResults",
                      "DiagnosticRows", "AdvancedDetails", "AdvancedDivider", "ConnectionGuideButton",
                      "RunDiagnosticsButton"] },
            { tag: "results", details: true, results: true, running: false,
              hint: "Tests are available when both devices are idle or the transfer is paused.",
              shown: ["ConnectionSummaryHeader", "ConnectionSummary", "DiagnosticStatus", "DiagnosticTestTime",
                      "DiagnosticResults",
                      "DiagnosticRows", "InterfaceEstimateNote", "AdvancedDetails", "AdvancedDivider",
                      "AdvancedDiagnosticRows", "NatTestServerRow", "ConnectionGuideButton",
                      "RunDiagnosticsButton"] },
            { tag: "a run in progress", details: true, results: true, running: true, hint: "",
              shown: ["ConnectionSummaryHeader", "ConnectionSummary", "DiagnosticStatus", "DiagnosticTestTime",
                      "DiagnosticResults",
                      "DiagnosticRows", "InterfaceEstimateNote", "AdvancedDetails", "AdvancedDivider",
                      "AdvancedDiagnosticRows", "NatTestServerRow", "ConnectionGuideButton",
                      "CancelDiagnosticsButton"] },
        ]
    }

    function test_states(data) {
        var fake = DialogsHarness.fakeDiagnostics()
        fake.hasDetails = data.details
        fake.hasResults = data.results
        fake.isRunning = data.running
        fake.status = "Status"
        fake.eligibilityHint = data.hint
        fake.rows = [row("IP address", "192.0.2.10", "198.51.100.7")]
        fake.advancedRows = [row("NAT type", "Full cone", "Symmetric")]
        openFake(fake)
        for (var i = 0; i < namedElements.length; ++i) {
            var name = namedElements[i]
            compare(item(name).visible, data.shown.indexOf(name) >= 0, name)
        }
        compare(item("TransportRow").visible, data.details, "the transport row")
        compare(item("LatencyNote").visible, data.results, "the latency note")
        compare(item("NatNote").visible, data.results, "the NAT note")
        compare(findChild(window.contentItem, "diagnosticsClose").visible, true)
        compare(item("EligibilityHint").visible, data.hint !== "", "the eligibility hint")
        compare(item("EligibilityHint").text, data.hint)
        if (data.running)
            compare(item("CancelDiagnosticsButton").text, "Cancel tests")
        if (data.results)
            verify(item("NatNote").text.indexOf("A VPN\u2019s underlying") >= 0)
    }

    function test_run_and_cancel_buttons_use_their_commands() {
        var fake = fakeWithResults()
        fake.canRun = true
        fake.runLabel = "Run advanced diagnostics"
        openFake(fake)
        var run = item("RunDiagnosticsButton")
        compare(run.text, "Run advanced diagnostics")
        verify(run.enabled)
        run.clicked()
        compare(fake.runs, 1)
        fake.isRunning = true
        var cancel = item("CancelDiagnosticsButton")
        verify(cancel.visible && cancel.enabled)
        cancel.clicked()
        compare(fake.cancels, 1)
        fake.isRunning = false
        fake.canRun = false
        fake.runLabel = "Run again"
        compare(run.visible, true)
        compare(run.text, "Run again")
        compare(run.enabled, false, "disabled while the devices cannot be tested")
        item("ConnectionGuideButton").clicked()
        compare(fake.guideOpens, 1)
        var error = item("ErrorMessage")
        compare(error.visible, false)
        fake.errorMessage = "Diagnostics stopped."
        verify(error.visible)
        compare(error.textFormat, Text.PlainText)
        compare(String(error.color), String(Colors.brushDanger))
    }

    function test_every_way_of_closing_disposes_once_data() {
        return [
            { tag: "Close button", button: true },
            { tag: "window manager", button: false },
        ]
    }

    function test_every_way_of_closing_disposes_once(data) {
        Harness.openMainWindow()
        var fake = fakeWithResults()
        fake.isRunning = true
        openFake(fake)
        var closed = DialogsHarness.windowsClosed
        if (data.button)
            findChild(window.contentItem, "diagnosticsClose").clicked()
        else
            window.close()
        tryCompare(DialogsHarness, "windowsClosed", closed + 1)
        compare(fake.disposeCalls, 1)
        compare(fake.cancels, 0, "a run under way goes on")
    }

    function test_long_values_wrap_inside_the_view() {
        var fake = fakeWithResults()
        var address = "2001:0db8:85a3:0000:0000:8a2e:0370:7334%enp0s31f6-with-a-rather-long-interface-name"
        fake.rows = [row("IP address", address + address, address)]
        fake.connectionTransport = "Your device: IPv6 \u00b7 Peer: IPv4 " + address + address
        openFake(fake)
        window.width = 600
        var results = item("resultsView")
        var column = item("resultsColumn")
        var first = rowsIn("DiagnosticRows", "diagnosticRow")[0]
        var local = findChild(first, "rowLocal")
        var remote = findChild(first, "rowRemote")
        tryVerify(function() { return local.lineCount > 1 }, 2000, "the value wraps")
        verify(local.x + local.width <= remote.x, "the local value stays in its column")
        verify(remote.x + remote.width <= first.width + 0.5, "the peer value stays in its column")
        verify(findChild(item("TransportRow"), "rowLocal").lineCount > 1)
        verify(column.width <= results.width)
        verify(results.contentWidth <= results.width)
        verify(first.width <= results.width)
        compare(local.textFormat, TextEdit.PlainText)
    }

    function test_values_can_be_selected_and_labels_cannot() {
        var fake = fakeWithResults()
        openFake(fake)
        var first = rowsIn("DiagnosticRows", "diagnosticRow")[0]
        var local = findChild(first, "rowLocal")
        verify(local.readOnly && local.selectByMouse)
        local.selectAll()
        compare(local.selectedText, "192.0.2.10")
        var remote = findChild(first, "rowRemote")
        remote.selectAll()
        compare(remote.selectedText, "198.51.100.7")
        var label = findChild(first, "rowLabel")
        compare(label.text, "IP address")
        compare(label.selectByMouse, undefined, "a label is no selectable text")
        compare(typeof label.selectAll, "undefined")
    }

    // The real model over a scripted source follows a run from the button to its results.
    function test_real_model_follows_a_run() {
        Harness.openMainWindow()
        DialogsHarness.showScriptedDiagnostics()
        tryVerify(function() { window = Harness.findWindow("connectionDiagnosticsWindow"); return window !== null },
                  5000)
        var run = item("RunDiagnosticsButton")
        compare(run.text, "Run advanced diagnostics")
        tryCompare(run, "enabled", true)
        compare(item("ConnectionSummary").label, "Direct connection")
        compare(rowsIn("DiagnosticRows", "diagnosticRow").length, 1)
        run.clicked()
        tryCompare(item("CancelDiagnosticsButton"), "visible", true, 5000)
        compare(run.visible, false)
        compare(DialogsHarness.scriptedRuns, 1)
        tryCompare(item("DiagnosticTestTime"), "text", "Tested at " + Qt.formatTime(
                       new Date(1700000000000), "HH:mm:ss"))
        var rows = rowsIn("DiagnosticRows", "diagnosticRow")
        compare(rows.length, 4)
        compare(rows[2].label, "Latency")
        compare(rows[2].remote, "Checking\u2026")
        DialogsHarness.finishScriptedRun()
        tryCompare(run, "visible", true, 5000)
        compare(run.text, "Run again")
        compare(item("CancelDiagnosticsButton").visible, false)
        tryCompare(item("DiagnosticStatus"), "text", "Diagnostics complete.")
        rows = rowsIn("DiagnosticRows", "diagnosticRow")
        compare(rows[2].local, "12.5 ms")
        compare(rows[2].remote, "14.0 ms")
        compare(findChild(item("NatTestServerRow"), "rowLocal").text, "nat.test:3478")
        compare(item("ErrorMessage").visible, false)
        window.close()
        compare(DialogsHarness.scriptedCancels, 0)
    }
}
