import QtQuick
import QtTest
import Brevantix
import "ink.js" as Ink

// The live connections over the real server monitor, fed by scripted snapshots: the empty state or the list, the
// host's copy button, project names only in the all-connections scope, a replaced record building a new card, the
// route indicator always reading "Connection details", and the details button opening that connection.
Item {
    id: root
    width: 520
    height: 500

    // The window's surface behind the views, so that their light text shows in a grab.
    Rectangle {
        anchors.fill: parent
        color: Colors.brushSurface1
    }

    Component {
        id: viewComponent
        HubConnectionsView { width: 500; height: 460 }
    }

    TestCase {
        name: "HubConnectionsView"
        when: windowShown

        property var view: null

        function init() {
            view = createTemporaryObject(viewComponent, root, { viewModel: MonitorHarness.reset() })
            verify(view)
            compare(view.objectName, "Root")
        }
        function part(item, name) {
            var found = item.objectName === name ? item : findChild(item, name)
            verify(found, name)
            return found
        }
        function publish(connections, expected) {
            MonitorHarness.publish({ connections: connections })
            tryCompare(MonitorHarness.monitor.connections, "count", expected === undefined ? connections.length
                                                                                          : expected)
        }
        function card(index) {
            var found = part(view, "ConnectionCards").itemAt(index)
            verify(found, "card " + index)
            return found
        }

        function test_empty_state_xor_list() {
            verify(part(view, "ConnectionsEmptyState").visible)
            verify(!part(view, "ConnectionsIntro").visible)
            verify(!part(view, "ConnectionsList").visible)
            compare(part(view, "EmptyConnectionsText").text, MonitorHarness.monitor.emptyConnectionsText)
            publish([{ client: "ada@example.com" }])
            verify(!part(view, "ConnectionsEmptyState").visible)
            verify(part(view, "ConnectionsIntro").visible)
            verify(part(view, "ConnectionsList").visible)
            publish([])
            verify(part(view, "ConnectionsEmptyState").visible)
        }

        function test_copy_button_only_when_the_host_allows_it() {
            var copy = part(view, "CopyInviteButton")
            verify(!copy.visible)
            var command = HubHarness.command(true)
            view.copyInviteCommand = command
            verify(!copy.visible)
            view.canCopyInvite = true
            verify(copy.visible)
            mouseClick(copy)
            compare(HubHarness.runs(command), 1)
            compare(HubHarness.lastParameter(command), undefined)
        }

        function test_project_names_only_for_all_connections() {
            var scene = [{ client: "ada@example.com", project: "Alpha" }, { client: "bea@example.com", project: "Beta" }]
            publish(scene, 1)
            verify(!part(card(0), "ConnectionProject").visible)
            MonitorHarness.showAllConnections()
            tryCompare(MonitorHarness.monitor.connections, "count", 2)
            compare(part(card(0), "ConnectionClient").text, "ada@example.com")
            verify(part(card(0), "ConnectionProject").visible)
            compare(part(card(0), "ConnectionProject").text, "Alpha")
            compare(part(card(1), "ConnectionProject").text, "Beta")
        }

        function test_replaced_record_builds_a_new_card() {
            publish([{ client: "ada@example.com" }])
            var first = card(0)
            compare(part(first, "ConnectionPath").text, "Direct connection")
            compare(part(first, "ConnectionRouteIndicator").state, "direct")
            MonitorHarness.publish({ connections: [{ client: "ada@example.com", relay: true, key: "relay-1" }] })
            tryVerify(function() { return card(0) !== first })
            var second = card(0)
            compare(part(second, "ConnectionPath").text, "Relay active")
            compare(part(second, "ConnectionRouteIndicator").route, 2)
            compare(part(second, "ConnectionRouteIndicator").state, "relay")
        }

        function test_indicator_reads_connection_details_data() {
            return [{ tag: "direct", relay: false, route: 1 }, { tag: "relay", relay: true, route: 2 }]
        }
        function test_indicator_reads_connection_details(data) {
            publish([{ client: "<b>ada</b>", relay: data.relay, key: "k" }])
            var indicator = part(card(0), "ConnectionRouteIndicator")
            compare(indicator.route, data.route)
            compare(indicator.displayText, "Connection details")
            compare(part(card(0), "ConnectionClient").text, "<b>ada</b>")
            compare(part(card(0), "ConnectionClient").textFormat, Text.PlainText)
            // On screen too: the brackets are drawn, as wide as the plain rendering.
            var element = part(card(0), "ConnectionClient")
            var reference = Ink.references(this, element, "<b>ada</b>", root)
            tryVerify(() => Ink.literal(this, element, reference), 5000,
                      "shown " + Ink.shown(this, element) + " against " + JSON.stringify(reference))
        }

        function test_details_button_opens_that_connection() {
            publish([{ client: "ada@example.com" }, { client: "bea@example.com", relay: true, key: "k" }])
            mouseClick(part(card(1), "ConnectionDetailsButton"))
            tryCompare(MonitorHarness, "diagnosticsOpened", 1)
        }
    }
}
