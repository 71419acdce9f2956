import QtQuick
import QtQuick.Window
import QtTest
import Brevantix

// The activity feed over the real server monitor's 300-entry log in a window of its own, driven by real clicks:
// the feed alone, the details beside it at 1000 px, and the details in the feed's place at 760 px until "Back to
// activity". Under Xvfb their pictures are kept.
TestCase {
    id: testCase
    name: "HubActivityFeedScreenshot"
    when: true

    Component {
        id: windowComponent
        Window {
            id: window
            width: 1000
            height: 720
            color: Colors.brushBase
            HubActivityView {
                objectName: "FeedUnderTest"
                x: 16
                y: 8
                width: window.width - 32
                height: window.height - 16
            }
        }
    }

    readonly property bool drawn: Qt.platform.pluginName !== "offscreen"

    function keep(window, name) {
        if (drawn)
            waitForRendering(window.contentItem)
        Harness.saveScreenshot(window, name)
    }

    function test_feed_with_details() {
        var monitor = MonitorHarness.reset()
        MonitorHarness.openFeed(300)
        tryCompare(monitor.activityLog.activity, "count", 100, 10000)
        tryCompare(monitor.activityLog, "isLoadingHistory", false)
        var window = createTemporaryObject(windowComponent, testCase)
        var view = findChild(window.contentItem, "FeedUnderTest")
        view.viewModel = monitor
        window.show()
        tryCompare(window, "visible", true)
        keep(window, "hub-activity-feed")

        var list = view.feedList
        var card = list.itemAtIndex(1)
        verify(card)
        var button = findChild(card, "eventDetailsButton")
        mouseClick(button)
        tryCompare(monitor.activityLog, "isDetailsOpen", true)
        verify(findChild(view, "ActivityFeedHost").visible)
        keep(window, "hub-activity-feed-details")

        mouseClick(findChild(view, "CloseActivityDetailsButton"))
        tryCompare(monitor.activityLog, "isDetailsOpen", false)

        window.width = 760
        tryCompare(view, "width", 760 - 32)
        mouseClick(findChild(list.itemAtIndex(1), "eventDetailsButton"))
        tryCompare(monitor.activityLog, "isDetailsOpen", true)
        verify(!findChild(view, "ActivityFeedHost").visible)
        keep(window, "hub-activity-feed-narrow-details")
        mouseClick(findChild(view, "CloseActivityDetailsButton"))
        tryCompare(monitor.activityLog, "isDetailsOpen", false)
        verify(findChild(view, "ActivityFeedHost").visible)
        window.close()
    }
}
