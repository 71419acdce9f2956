import QtQuick
import QtTest
import Brevantix

// The toast list bound to an ObjectListModel of AppToast rows.
Item {
    width: 600
    height: 800

    ToastList {
        id: toastList
        width: 400
        height: 600
        model: Harness.toasts
    }

    TestCase {
        name: "ToastList"
        when: windowShown

        function cleanup() {
            while (Harness.toasts.count > 0)
                Harness.removeToast(Harness.toasts.get(0))
        }

        // The delegate of row i, laid out now.
        function row(i) {
            toastList.forceLayout()
            var item = toastList.itemAtIndex(i)
            verify(item, "delegate " + i)
            return item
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
            tryCompare(toastList, "count", 1)
            var indicator = findChild(row(0), "toastIndicator")
            verify(indicator)
            compare(String(indicator.color), data.colour)
        }

        function test_rows_follow_the_model() {
            Harness.addToast("First", "one", 0, false)
            Harness.addToast("Second", "two", 1, true)
            Harness.addToast("Third", "three", 3, false)
            tryCompare(toastList, "count", 3)
            var middle = Harness.toasts.get(1)
            Harness.removeToast(Harness.toasts.get(0))
            tryCompare(toastList, "count", 2)
            // The remaining rows keep their objects and their order.
            compare(Harness.toasts.get(0), middle)
            compare(findChild(row(0), "toastTitle").text, "Second")
            compare(findChild(row(1), "toastTitle").text, "Third")
        }

        function test_action_link_runs_its_command() {
            Harness.addToast("With action", "body", 2, true)
            Harness.addToast("Without", "body", 2, false)
            tryCompare(toastList, "count", 2)
            var action = findChild(row(0), "toastAction")
            verify(action.visible)
            compare(action.text, "View details")
            verify(!findChild(row(1), "toastAction").visible)
            var before = Harness.toastActions
            mouseClick(action)
            compare(Harness.toastActions, before + 1)
        }

        function test_texts_are_shown_as_plain_text() {
            Harness.addToast("<b>peer</b>", "<a href='x'>link</a>", 0, false)
            tryCompare(toastList, "count", 1)
            var title = findChild(row(0), "toastTitle")
            compare(title.text, "<b>peer</b>")
            compare(title.textFormat, Text.PlainText)
        }
    }
}
