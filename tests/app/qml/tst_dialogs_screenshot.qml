import QtQuick
import QtQuick.Window
import QtTest
import Brevantix

// The incoming-transfer dialog, the speed limits window and the connection details window as a person sees them,
// over their main window. Under Xvfb (a screenshot folder is set) each picture must exist and show more than one
// colour; elsewhere the pictures are not taken.
TestCase {
    name: "DialogWindowsScreenshots"
    when: windowShown

    function keep(window, name) {
        waitForRendering(window.contentItem)
        var path = Harness.saveScreenshot(window, name)
        if (DialogsHarness.screenshotFolder() === "")
            return
        verify(path !== "", name + ".png was saved")
        var colours = DialogsHarness.distinctColours(path)
        verify(colours !== -1, name + ".png was written")
        verify(colours > 1, name + ".png shows more than one colour")
    }
    function row(label, local, remote) {
        return { label: label, local: local, remote: remote }
    }

    function cleanup() {
        var names = ["fileOfferDialog", "speedLimitsWindow", "connectionDiagnosticsWindow"]
        for (var i = 0; i < names.length; ++i) {
            var open = Harness.findWindow(names[i])
            if (open)
                open.close()
        }
        Harness.closeMainWindow()
    }

    function test_offer_dialog() {
        Harness.openMainWindow()
        DialogsHarness.showRealOffer(120, 3)
        var window = null
        tryVerify(function() { window = Harness.findWindow("fileOfferDialog"); return window !== null }, 5000)
        tryCompare(findChild(window.contentItem, "FilesScrollViewer"), "count", 50)
        tryCompare(findChild(window.contentItem, "acceptOffer"), "enabled", true, 5000)
        keep(window, "file-offer-dialog")
    }

    function test_speed_limits_window() {
        Harness.openMainWindow()
        var fake = DialogsHarness.fakeSpeedLimits()
        var window = DialogsHarness.open("Settings/SpeedLimitsWindow", fake)
        tryVerify(function() { return window.visible }, 5000)
        keep(window, "speed-limits-window")
    }

    function test_connection_details_window() {
        Harness.openMainWindow()
        var fake = DialogsHarness.fakeDiagnostics()
        fake.hasDetails = true
        fake.hasResults = true
        fake.canRun = true
        fake.route = 1
        fake.connectionTitle = "Direct connection"
        fake.connectionDescription = "Files travel directly between the two devices."
        fake.status = "Diagnostics complete."
        fake.testedAt = "Tested at 14:02:11"
        fake.runLabel = "Run again"
        fake.connectionTransport = "IPv6"
        fake.natTestServers = "nat.example.test:3478"
        fake.rows = [row("IP address", "2001:db8:85a3::8a2e:370:7334", "2001:db8:1f70::999:de8:7648:6e8"),
                     row("Connection interface", "ethernet (enp0s31f6)", "wifi (wlan0)"),
                     row("Latency", "12.5 ms", "14.0 ms"),
                     row("IPv6 Internet access", "verified", "verified")]
        fake.advancedRows = [row("NAT type", "Full cone", "Port restricted"),
                             row("NAT mapping", "endpoint_independent", "endpoint_independent"),
                             row("Latency samples", "5", "5")]
        var window = DialogsHarness.open("Room/ConnectionDiagnosticsWindow", fake)
        tryVerify(function() { return window.visible }, 5000)
        keep(window, "connection-details-window")
    }
}
