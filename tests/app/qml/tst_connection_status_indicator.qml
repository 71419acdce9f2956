import QtQuick
import QtTest
import Brevantix

// The connection status indicator: icons, states and text by route and label, and no notice for an unchanged value.
Item {
    id: root
    width: 400
    height: 200

    Component {
        id: indicatorComponent
        ConnectionStatusIndicator {}
    }

    SignalSpy { id: displaySpy; signalName: "displayTextChanged" }
    SignalSpy { id: routeSpy; signalName: "routeChanged" }
    SignalSpy { id: labelSpy; signalName: "labelChanged" }

    TestCase {
        name: "ConnectionStatusIndicator"
        when: windowShown

        function make(properties) {
            var indicator = createTemporaryObject(indicatorComponent, root, properties || {})
            verify(indicator)
            return indicator
        }

        // The shown parts of an indicator: its state, which icons show, the label's text.
        function expectShown(indicator, state, direct, relay, text) {
            compare(indicator.state, state, "state")
            var routeIcon = findChild(indicator, "RouteIcon")
            compare(routeIcon.visible, direct || relay, "route icon")
            compare(findChild(indicator, "DirectIcon").visible, direct, "check mark")
            compare(findChild(indicator, "RelayIcon").visible, relay, "triangle")
            compare(indicator.displayText, text)
            compare(findChild(indicator, "StatusLabel").text, text)
        }

        function test_new_indicator() {
            var indicator = make()
            compare(indicator.objectName, "Root")
            compare(indicator.route, 0)
            verify(indicator.label === undefined || indicator.label === null)
            expectShown(indicator, "", false, false, "Connection unavailable")
        }

        function test_routes_data() {
            return [
                { tag: "none", route: 0, state: "", direct: false, relay: false, text: "Connection unavailable" },
                { tag: "direct", route: 1, state: "direct", direct: true, relay: false, text: "Direct connection" },
                { tag: "relay", route: 2, state: "relay", direct: false, relay: true, text: "Relay active" },
                { tag: "unknown", route: 3, state: "", direct: false, relay: false, text: "Connection unavailable" },
                { tag: "negative", route: -1, state: "", direct: false, relay: false,
                  text: "Connection unavailable" },
            ]
        }

        function test_routes(data) {
            var indicator = make({ route: data.route })
            expectShown(indicator, data.state, data.direct, data.relay, data.text)
            // The icon row takes no room unless a route shows.
            var label = findChild(indicator, "StatusLabel")
            tryCompare(label, "x", data.direct || data.relay ? 14 + 7 : 0)
        }

        function test_direct_to_relay_swaps_icon_and_text() {
            var indicator = make({ route: 1 })
            expectShown(indicator, "direct", true, false, "Direct connection")
            indicator.route = 2
            expectShown(indicator, "relay", false, true, "Relay active")
            indicator.route = 0
            expectShown(indicator, "", false, false, "Connection unavailable")
        }

        function test_label_replaces_route_text() {
            var indicator = make({ route: 2, label: "<b>Via</b> relay eu-1" })
            expectShown(indicator, "relay", false, true, "<b>Via</b> relay eu-1")
            compare(findChild(indicator, "StatusLabel").textFormat, Text.PlainText)

            indicator.label = ""
            expectShown(indicator, "relay", false, true, "")

            indicator.label = null
            expectShown(indicator, "relay", false, true, "Relay active")

            indicator.label = "Peer"
            indicator.label = undefined
            expectShown(indicator, "relay", false, true, "Relay active")
        }

        function test_unchanged_values_raise_no_notice() {
            var indicator = make({ route: 1, label: "Peer" })
            displaySpy.target = indicator
            routeSpy.target = indicator
            labelSpy.target = indicator
            displaySpy.clear()
            routeSpy.clear()
            labelSpy.clear()

            indicator.route = 1
            indicator.label = "Peer"
            compare(routeSpy.count, 0, "route")
            compare(labelSpy.count, 0, "label")
            compare(displaySpy.count, 0, "display text")

            // A route change under a label leaves the text, so the text raises nothing.
            indicator.route = 2
            compare(routeSpy.count, 1)
            compare(displaySpy.count, 0)

            indicator.label = null
            compare(displaySpy.count, 1)
            compare(indicator.displayText, "Relay active")
        }
    }
}
