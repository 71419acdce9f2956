import QtQuick
import QtQuick.Window
import QtTest
import Brevantix

// The Markdown viewer in a window of its own: links through the window's launcher, failures as a toast on the main
// view model or in the window's notification area, blank texts, scrolling back to the top and the Disabled mode.
TestCase {
    id: testCase
    name: "MarkdownViewer"

    Component {
        id: viewerWindow
        Window {
            id: window
            property var viewModel: null
            property var opened: []
            property bool launcherAnswer: true
            property var launcher: function(url) {
                opened.push(url)
                return launcherAnswer
            }
            property alias viewer: viewer
            width: 500
            height: 400
            MarkdownViewer {
                id: viewer
                anchors.fill: parent
            }
        }
    }

    function openViewer(markdown, properties) {
        var window = createTemporaryObject(viewerWindow, null, properties || {})
        verify(window)
        window.show()
        window.viewer.markdown = markdown
        var panel = findChild(window.viewer, "MarkdownBlocks")
        if (window.viewer.blocks.length > 0)
            tryVerify(function() { return panel.implicitHeight > 0 }, 5000, "blocks laid out")
        return window
    }

    function textBlocks(window) {
        var found = []
        var walk = function(item) {
            for (var i = 0; i < item.children.length; ++i) {
                var child = item.children[i]
                if (child.objectName === "MarkdownText")
                    found.push(child)
                walk(child)
            }
        }
        walk(window.contentItem)
        return found
    }

    // Clicks the middle of the character at `offset` of a text block.
    function clickAt(edit, offset) {
        var rect = edit.positionToRectangle(offset)
        var next = edit.positionToRectangle(offset + 1)
        mouseClick(edit, (rect.x + next.x) / 2, rect.y + rect.height / 2)
    }

    function test_valid_link_goes_to_the_launcher_and_invalid_ones_do_nothing() {
        var window = openViewer("open [site](https://example.com/a) or [mail](mailto:team@example.com) "
                                + "or [bad](javascript:alert(1)) or [page](/relative)")
        var edit = textBlocks(window)[0]
        verify(edit)
        compare(edit.linkCount, 2)
        var plain = edit.getText(0, edit.length)
        clickAt(edit, plain.indexOf("site") + 1)
        tryCompare(window.opened, "length", 1)
        compare(window.opened[0], "https://example.com/a")
        clickAt(edit, plain.indexOf("mail") + 1)
        tryCompare(window.opened, "length", 2)
        compare(window.opened[1], "mailto:team@example.com")
        clickAt(edit, plain.indexOf("bad") + 1)
        clickAt(edit, plain.indexOf("page") + 1)
        clickAt(edit, plain.indexOf("open") + 1)
        // A valid link clicked after them arrives next: the invalid ones called nothing.
        clickAt(edit, plain.indexOf("site") + 1)
        tryCompare(window.opened, "length", 3)
        compare(window.opened[2], "https://example.com/a")
    }

    function test_failure_with_the_main_view_model_shows_a_toast() {
        var model = Harness.mainViewModel()
        var before = model.toasts.count
        var window = openViewer("[site](https://example.com)", { viewModel: model, launcherAnswer: false })
        window.viewer.openUrl("https://example.com")
        tryCompare(model.toasts, "count", before + 1)
        var toast = model.toasts.get(model.toasts.count - 1)
        compare(toast.title, "Could not open browser")
        compare(toast.message, "Open this link in your browser:\nhttps://example.com")
        compare(toast.kind, 0)
        verify(toast.isPersistent)
        compare(findChild(window.contentItem, "MarkdownNotificationHost"), null)
    }

    function test_failures_elsewhere_fill_the_notification_area_up_to_three() {
        var window = openViewer("[site](https://example.com)", { launcherAnswer: false })
        for (var i = 1; i <= 4; ++i)
            window.viewer.openUrl("https://example.com/" + i)
        tryVerify(function() {
            var host = findChild(window.contentItem, "MarkdownNotificationHost")
            return host !== null && window.opened.length === 4
        }, 5000)
        var host = findChild(window.contentItem, "MarkdownNotificationHost")
        compare(host.count, 3)
        var notices = []
        for (var c = 0; c < host.children.length; ++c) {
            // the Column of notifications
            var column = host.children[c]
            for (var n = 0; n < column.children.length; ++n) {
                if (column.children[n].objectName === "MarkdownNotification")
                    notices.push(column.children[n])
            }
        }
        compare(notices.length, 3)
        compare(notices[0].message, "Open this link in your browser:\nhttps://example.com/2")
        compare(notices[2].message, "Open this link in your browser:\nhttps://example.com/4")
        verify(notices[0].width <= 380 + 24)
    }

    function test_blank_texts_show_nothing_data() {
        return [
            { tag: "null", text: null },
            { tag: "empty", text: "" },
            { tag: "white space", text: "  \n\t \n" },
        ]
    }

    function test_blank_texts_show_nothing(data) {
        var window = openViewer("# Before")
        compare(window.viewer.blocks.length, 1)
        window.viewer.markdown = data.text
        compare(window.viewer.blocks.length, 0)
        compare(textBlocks(window).length, 0)
    }

    function test_a_new_text_scrolls_back_to_the_top() {
        var text = ""
        for (var i = 0; i < 80; ++i)
            text += "Paragraph " + i + "\n\n"
        var window = openViewer(text)
        var scroll = findChild(window.viewer, "MarkdownScroll")
        verify(scroll.contentHeight > scroll.height)
        scroll.contentY = 300
        compare(scroll.contentY, 300)
        window.viewer.markdown = text + "More"
        compare(scroll.contentY, 0)
    }

    function test_disabled_removes_the_padding_and_grows_with_the_content() {
        var window = openViewer("Some text\n\n- a\n- b")
        var panel = findChild(window.viewer, "MarkdownBlocks")
        compare(panel.width, window.viewer.width - 16)
        compare(window.viewer.implicitHeight, 0)
        window.viewer.verticalScrollBarVisibility = MarkdownViewer.Disabled
        compare(panel.width, window.viewer.width)
        tryVerify(function() { return window.viewer.implicitHeight >= panel.implicitHeight + 8 }, 5000)
        verify(!findChild(window.viewer, "MarkdownScroll").interactive)
        window.viewer.verticalScrollBarVisibility = MarkdownViewer.Hidden
        compare(panel.width, window.viewer.width - 16)
    }

    function test_blocks_draw_with_their_parts() {
        var window = openViewer("# Title\n\n> quoted\n\n| a | b | c |\n|---|---|---|\n| 1 |\n\n```\ncode\n```\n\n---\n\n"
                                + "3. three\n4. four")
        var edits = textBlocks(window)
        compare(edits[0].font.pixelSize, 22)
        verify(findChild(window.contentItem, "MarkdownQuoteBar"))
        verify(findChild(window.contentItem, "MarkdownCode"))
        verify(findChild(window.contentItem, "MarkdownRule"))
        var table = findChild(window.contentItem, "MarkdownTable")
        verify(table)
        compare(table.columns, 3)
        compare(table.columnWidth, table.width / 3)
        var marker = findChild(window.contentItem, "MarkdownListMarker")
        compare(marker.text, "3.")
    }
}
