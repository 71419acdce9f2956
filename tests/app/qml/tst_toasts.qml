import QtQuick
import QtTest
import Brevantix

// The toast host over an ObjectListModel of AppToast rows, above a page that counts the clicks it gets.
Item {
    width: 600
    height: 800

    MouseArea {
        id: page
        property int clicks: 0
        anchors.fill: parent
        onClicked: ++clicks
    }

    ToastHost {
        id: host
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        model: Harness.toasts
        onCloseRequested: toast => Harness.removeToast(toast)
    }

    TestCase {
        name: "ToastHost"
        when: windowShown

        function cleanup() {
            while (Harness.toasts.count > 0)
                Harness.removeToast(Harness.toasts.get(0))
        }

        // The cards in their order on screen, top first.
        function cards() {
            var column = host.contentItem.children[0]
            var found = []
            for (var i = 0; i < column.children.length; ++i) {
                if (column.children[i].objectName === "toastCard")
                    found.push(column.children[i])
            }
            found.sort(function(a, b) { return a.y - b.y })
            return found
        }

        function card(i) {
            var all = cards()
            verify(i < all.length, "card " + i)
            return all[i]
        }

        function part(i, name) {
            var found = findChild(card(i), name)
            verify(found, name)
            return found
        }

        function test_indicator_colours_data() {
            return [
                { tag: "information", kind: 0, colour: "#3b82f6" },
                { tag: "success", kind: 1, colour: "#22c55e" },
                { tag: "warning", kind: 2, colour: "#f2c94c" },
                { tag: "error", kind: 3, colour: "#ef4444" },
                { tag: "out of range", kind: 7, colour: "#3b82f6" },
                { tag: "negative", kind: -1, colour: "#3b82f6" },
            ]
        }

        function test_indicator_colours(data) {
            Harness.addToast("Title", "Body", data.kind, false)
            tryCompare(host, "count", 1)
            compare(String(part(0, "toastIndicator").color), data.colour)
        }

        function test_newest_is_lowest_and_cards_follow_the_model() {
            Harness.addToast("First", "one", 0, false)
            Harness.addToast("Second", "two", 1, true)
            Harness.addToast("Third", "three", 3, false)
            tryCompare(host, "count", 3)
            compare(part(0, "toastTitle").text, "First")
            compare(part(2, "toastTitle").text, "Third")
            compare(card(0).width, 380)
            var middle = Harness.toasts.get(1)
            Harness.removeToast(Harness.toasts.get(0))
            tryCompare(host, "count", 2)
            compare(Harness.toasts.get(0), middle)
            compare(part(0, "toastTitle").text, "Second")
            compare(part(1, "toastTitle").text, "Third")
        }

        // The close button removes exactly its own toast.
        function test_close_removes_its_own_toast() {
            Harness.addToast("Keep 1", "", 0, false)
            Harness.addToast("Close me", "", 0, false)
            Harness.addToast("Keep 2", "", 0, false)
            tryCompare(host, "count", 3)
            waitForRendering(host)
            mouseClick(part(1, "toastClose"))
            tryCompare(host, "count", 2)
            compare(Harness.toasts.get(0).title, "Keep 1")
            compare(Harness.toasts.get(1).title, "Keep 2")
        }

        function test_time_and_action_visibility_data() {
            return [
                { tag: "transient", persistent: false, action: false, time: false },
                { tag: "persistent", persistent: true, action: false, time: true },
                { tag: "transient with action", persistent: false, action: true, time: false },
                { tag: "persistent with action", persistent: true, action: true, time: true },
            ]
        }

        function test_time_and_action_visibility(data) {
            Harness.addToast("Title", "Body", 0, data.action)
            var toast = Harness.toasts.get(0)
            toast.timestamp = "14:05"
            toast.isPersistent = data.persistent
            tryCompare(host, "count", 1)
            compare(part(0, "toastTime").visible, data.time)
            compare(part(0, "toastTime").text, "14:05")
            compare(part(0, "toastAction").visible, data.action)
        }

        function test_action_runs_its_command_and_keeps_the_toast() {
            Harness.addToast("With action", "body", 2, true)
            tryCompare(host, "count", 1)
            var action = part(0, "toastAction")
            compare(action.text, "View details")
            var before = Harness.toastActions
            waitForRendering(host)
            mouseClick(action)
            compare(Harness.toastActions, before + 1)
            compare(host.count, 1)
        }

        function test_texts_are_shown_as_plain_text() {
            Harness.addToast("<b>x</b>", "<a href='x'>link</a>", 0, false)
            tryCompare(host, "count", 1)
            compare(part(0, "toastTitle").text, "<b>x</b>")
            compare(part(0, "toastTitle").textFormat, Text.PlainText)
            compare(part(0, "toastMessage").textFormat, Text.PlainText)
        }

        // Without toasts the host is hidden, so a click in its corner reaches the page beneath.
        function test_empty_host_lets_clicks_through() {
            compare(host.count, 0)
            verify(!host.visible)
            var before = page.clicks
            mouseClick(page, page.width - 40, page.height - 40)
            compare(page.clicks, before + 1)
            Harness.addToast("Covering", "", 0, false)
            tryCompare(host, "count", 1)
            waitForRendering(host)
            mouseClick(page, page.width - 100, page.height - 40)
            compare(page.clicks, before + 1, "a card takes the click")
        }

        // Past 600 the host scrolls and keeps the newest card in view.
        function test_overflow_scrolls_to_the_newest() {
            for (var i = 0; i < 12; ++i)
                Harness.addToast("Toast " + i, "A message that takes a line or two of the card's width.", 0, false)
            tryCompare(host, "count", 12)
            tryCompare(host, "height", 600)
            verify(host.contentHeight > 600)
            var newest = card(11)
            tryVerify(function() { return host.contentY + host.height >= newest.y + newest.height })
            compare(part(11, "toastTitle").text, "Toast 11")
        }
    }
}
