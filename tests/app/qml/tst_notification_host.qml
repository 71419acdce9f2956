import QtQuick
import QtTest
import Brevantix

// The main window's own notification area: the newest four, stacked upward from the bottom-right corner, each
// closed by its own button, and no obstacle to clicks on the window elsewhere.
Item {
    id: root

    component FakeCommand: QtObject {
        property bool canExecute: true
        property var calls: []
        function execute(parameter) {
            calls = calls.concat([parameter === undefined ? null : parameter])
        }
    }

    QtObject {
        id: model
        property int state: 1
        property QtObject toasts: null
        property FakeCommand openAccountCommand: FakeCommand {}
    }

    Main {
        id: window
        viewModel: model
        visible: true
    }

    TestCase {
        name: "NotificationHost"
        when: windowShown

        function host() {
            var found = findChild(window.contentItem, "NotificationHost")
            verify(found)
            return found
        }
        function notices() {
            var found = []
            var column = host().children[0]
            for (var i = 0; i < column.children.length; ++i) {
                if (column.children[i].objectName === "Notification")
                    found.push(column.children[i])
            }
            return found
        }
        // The cards once the removed ones have gone and the rest are laid out.
        function settled() {
            tryVerify(function() {
                return notices().length === host().count && !isPolishScheduled(host().children[0])
            })
            return notices()
        }
        function cleanup() {
            while (host().count > 0)
                mouseClick(findChild(settled()[0], "NotificationClose"))
        }

        function test_keeps_the_newest_four_at_the_bottom_right() {
            compare(host().maxItems, 4)
            for (var i = 1; i <= 5; ++i)
                host().add("Title " + i, "Message " + i)
            compare(host().count, 4)
            var items = settled()
            compare(items.length, 4)
            compare(items[0].title, "Title 2", "the oldest gave way")
            compare(items[3].title, "Title 5")
            compare(items[3].message, "Message 5")
            // The newest is the lowest card, in the window's bottom-right corner.
            tryVerify(function() {
                var corner = items[3].mapToItem(null, items[3].width, items[3].height)
                return corner.x === window.width - 16 && corner.y === window.height - 16
            })
            verify(items[0].mapToItem(null, 0, 0).y < items[3].mapToItem(null, 0, 0).y)
            verify(items[0].width <= 380 + 24)
        }

        function test_close_removes_exactly_its_notification() {
            host().add("First", "one")
            host().add("Second", "<b>two</b>")
            host().add("Third", "three")
            var items = settled()
            mouseClick(findChild(items[1], "NotificationClose"))
            compare(host().count, 2)
            items = settled()
            compare(items[0].title, "First")
            compare(items[1].title, "Third")
        }

        function test_the_rest_of_the_window_stays_clickable() {
            host().add("Note", "A notification in the corner.")
            var account = findChild(window.contentItem, "accountButton")
            verify(account && account.visible)
            var before = model.openAccountCommand.calls.length
            mouseClick(account)
            compare(model.openAccountCommand.calls.length, before + 1)
        }
    }
}
