import QtQuick
import QtQuick.Window
import QtTest
import Brevantix

// The monitor views over the real server monitor, each in its own window and driven by real clicks: the transfers
// banner expanded (live, paused and waiting cards), the unfinished uploads, the connections of one project and of
// all projects, and the details of a relay entry with saved diagnostics. Under Xvfb their pictures are kept.
TestCase {
    id: testCase
    name: "HubMonitorScreenshot"
    when: true

    Component {
        id: windowComponent
        Window {
            id: window
            property alias content: slot.data
            width: 560
            height: 640
            color: Colors.brushBase
            Item {
                id: slot
                x: 16
                y: 16
                width: window.width - 32
                height: window.height - 32
            }
        }
    }
    Component {
        id: transfersComponent
        HubServerTransfersView {}
    }
    Component {
        id: pendingComponent
        HubServerPendingView {}
    }
    Component {
        id: connectionsComponent
        HubConnectionsView {}
    }
    Component {
        id: detailsComponent
        HubActivityDetailsView {}
    }

    // Offscreen (the plain Quick Test run) nothing is drawn to wait for.
    readonly property bool drawn: Qt.platform.pluginName !== "offscreen"

    function show(title, component, properties) {
        var window = createTemporaryObject(windowComponent, testCase, { title: title })
        var view = component.createObject(window.contentItem.children[0], properties)
        view.anchors.fill = view.parent
        window.show()
        tryCompare(window, "visible", true)
        if (drawn)
            waitForRendering(window.contentItem)
        return { window: window, view: view }
    }
    function keep(shown, name) {
        if (drawn)
            waitForRendering(shown.window.contentItem)
        Harness.saveScreenshot(shown.window, name)
        shown.window.close()
    }

    function test_monitor_views() {
        var monitor = MonitorHarness.reset()
        MonitorHarness.publish({
            active: [
                { key: "live", state: "Transferring", summary: "keynote-master.mov", path: "/Deliveries/Keynote",
                  total: 3113851289, done: 1288490188, speed: 39845888, remaining: 45 },
                { key: "paused", state: "Paused", pause: 1, direction: "Upload", client: "bea@example.com",
                  summary: "stills.zip", path: "/Incoming/Stills", total: 524288000, done: 209715200 },
                { key: "waiting", state: "AwaitingApproval", direction: "Upload", client: "cy@example.com",
                  summary: "credits.pdf", path: "/Incoming" }
            ],
            pending: [
                { key: "raw", state: "ReadyToResume", direction: "Upload", client: "bea@example.com",
                  summary: "raw footage (14 items)", path: "/Incoming/Raw", total: 8589934592, done: 2147483648,
                  message: "The client went offline.", connected: false },
                { key: "notes", state: "ReadyToResume", direction: "Upload", client: "<b>cy</b>@example.com",
                  summary: "notes.txt", total: 0 }
            ],
            connections: [
                { client: "ada@example.com", project: "Alpha" },
                { client: "cy@example.com", project: "Alpha", relay: true, key: "relay-results" },
                { client: "bea@example.com", project: "Beta", relay: true, key: "relay-beta" }
            ]
        })
        tryCompare(monitor.active, "count", 3)

        var transfers = show("Live transfers", transfersComponent, { viewModel: monitor })
        var toggle = findChild(transfers.view, "ServerTransferBannerToggle")
        mouseClick(toggle)
        tryCompare(monitor, "isPanelExpanded", true)
        if (drawn)
            waitForRendering(transfers.window.contentItem)
        Harness.saveScreenshot(transfers.window, "hub-live-transfers")
        // The third card lies below the 280 limit: the wheel scrolls the list inside the banner.
        var list = findChild(transfers.view, "ServerTransferList")
        // While the pointer rests on the toggle its tooltip may open over the list, and a tooltip takes the wheel:
        // the pointer leaves the toggle first, and a turn that still lands on the closing tooltip is turned again.
        mouseMove(list, list.width / 2, list.height / 2)
        tryVerify(function() { return !toggle.hovered })
        for (var notch = 0; notch < 20 && !list.atYEnd; ++notch) {
            var before = list.contentY
            tryVerify(function() {
                if (list.contentY > before)
                    return true
                mouseWheel(list, list.width / 2, list.height / 2, 0, -120)
                return false
            })
        }
        verify(list.atYEnd)
        keep(transfers, "hub-live-transfers-scrolled")

        keep(show("Unfinished uploads", pendingComponent, { viewModel: monitor }), "hub-unfinished-uploads")

        keep(show("Project connections", connectionsComponent, { viewModel: monitor }), "hub-connections-project")
        MonitorHarness.showAllConnections()
        tryCompare(monitor.connections, "count", 3)
        keep(show("All connections", connectionsComponent, { viewModel: monitor }), "hub-connections-all")

        MonitorHarness.openActivity()
        tryVerify(function() { return MonitorHarness.activityItem("relay-results") !== null }, 5000)
        var details = show("Relay entry", detailsComponent, { viewModel: MonitorHarness.activityItem("relay-results") })
        compare(findChild(details.view, "SavedDiagnostics").visible, true)
        keep(details, "hub-activity-relay-details")
    }
}
