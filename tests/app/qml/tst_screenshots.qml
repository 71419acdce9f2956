import QtQuick
import QtTest

// The receive-policy notice window as a person sees it; under Xvfb its picture is kept as an artifact.
TestCase {
    name: "ReceivePolicyNotice"
    when: true

    function test_blocked_notice_with_paths() {
        // Blocked (1) at the offer stage (1) without a rejection status.
        var notice = Harness.showNotice(1, 1, -1)
        tryCompare(notice, "visible", true)
        compare(notice.title, "Transfer blocked by receiving save mode")
        compare(String(notice.titleColor), "#cd5c5c")
        var paths = findChild(notice.contentItem, "noticePaths")
        verify(paths.visible)
        compare(paths.count, 3)
        // Markup in a path is shown as typed, with its backslash normalised.
        compare(notice.paths[2].path, "<b>Photos</b>/img.png")
        verify(findChild(notice.contentItem, "noticeNextStep").visible)
        waitForRendering(notice.contentItem)
        Harness.saveScreenshot(notice, "receive-policy-notice")
        notice.close()
    }

    function test_notice_without_paths_or_next_step() {
        // Overwrite (2): warning colour, no next step; the harness always adds paths, so clear them.
        var notice = Harness.showNotice(2, 0, -1)
        notice.paths = []
        compare(String(notice.titleColor), "#daa520")
        verify(!findChild(notice.contentItem, "noticePathsLabel").visible)
        verify(!findChild(notice.contentItem, "noticeNextStep").visible)
        notice.close()
    }
}
