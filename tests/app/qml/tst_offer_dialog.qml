import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Brevantix

// The incoming-transfer dialog over a fake offer model (and once over the real one): paging, scrolling back to the
// top, the folder choice, the notices, the answer and what its opener receives however it closes or goes away.
TestCase {
    name: "OfferDialog"
    when: windowShown

    property var window: null

    function openOffer(fake) {
        window = DialogsHarness.open("Room/FileOfferDialog", fake)
        tryVerify(function() { return window.visible }, 5000, "dialog shown")
        tryVerify(function() { return item("acceptOffer").width > 0 && item("folderCard").height > 0 }, 5000,
                  "laid out")
        return window
    }
    function item(name) {
        return findChild(window.contentItem, name)
    }
    function closedCount() {
        return DialogsHarness.windowsClosed
    }

    function cleanup() {
        var open = Harness.findWindow("fileOfferDialog")
        if (open)
            open.close()
        window = null
        Harness.closeMainWindow()
    }

    function test_window_is_modal_over_and_centred_on_its_owner() {
        var owner = Harness.openMainWindow()
        owner.x = 120
        owner.y = 80
        openOffer(DialogsHarness.fakeOffer())
        compare(window.title, "Incoming Transfer")
        compare(window.width, 600)
        compare(window.height, 500)
        compare(window.minimumWidth, 450)
        compare(window.minimumHeight, 400)
        compare(window.modality, Qt.WindowModal)
        compare(window.transientParent, owner)
        fuzzyCompare(window.x, owner.x + owner.width / 2 - window.width / 2, 1)
        fuzzyCompare(window.y, owner.y + owner.height / 2 - window.height / 2, 1)
        verify(DialogsHarness.hasApplicationIcon(window))
    }

    function test_pager_data() {
        return [
            { tag: "first page", page: 1, previous: false, next: true },
            { tag: "middle page", page: 2, previous: true, next: true },
            { tag: "last page", page: 3, previous: true, next: false },
        ]
    }

    function test_pager(data) {
        var fake = DialogsHarness.fakeOffer()
        fake.totalPages = 3
        fake.currentPage = data.page
        fake.canGoPrevious = data.previous
        fake.canGoNext = data.next
        openOffer(fake)
        compare(item("pageText").text, data.page + " of 3")
        compare(item("previousPage").enabled, data.previous)
        compare(item("nextPage").enabled, data.next)
    }

    function test_scroll_to_top_request_brings_the_first_row_back() {
        var fake = DialogsHarness.fakeOffer()
        fake.fillRows(50, 1)
        openOffer(fake)
        var list = item("FilesScrollViewer")
        tryCompare(list, "count", 50)
        list.positionViewAtEnd()
        verify(!list.atYBeginning, "scrolled down")
        fake.fillRows(50, 2)
        fake.requestScrollToTop()
        tryVerify(function() { return list.atYBeginning }, 2000, "back at the top")
        var first = list.itemAtIndex(0)
        verify(first !== null, "the first row is laid out")
        compare(findChild(first, "fileRowPath").text, "page2/first.bin")
        compare(first.mapToItem(list, 0, 0).y, list.topMargin)
    }

    // More rows than the box holds: the scroll bar stays shown; a short list needs none. The window draws a frame.
    function test_a_list_longer_than_its_box_shows_its_scroll_bar_and_the_window_its_frame() {
        var fake = DialogsHarness.fakeOffer()
        fake.fillRows(7, 1)
        openOffer(fake)
        var list = item("FilesScrollViewer")
        tryCompare(list, "count", 7)
        var bar = list.ScrollBar.vertical
        if (list.contentHeight > list.height)
            compare(bar.policy, ScrollBar.AlwaysOn)
        fake.fillRows(1, 2)
        tryCompare(list, "count", 1)
        tryCompare(bar, "policy", ScrollBar.AsNeeded)
        fake.fillRows(50, 3)
        tryCompare(list, "count", 50)
        tryCompare(bar, "policy", ScrollBar.AlwaysOn)
        verify(item("offerFrame").visible)
        compare(item("offerFrame").border.width, 1)
    }

    function test_without_files_the_card_is_hidden_and_the_answer_still_works() {
        var fake = DialogsHarness.fakeOffer()
        fake.hasFiles = false
        openOffer(fake)
        compare(item("filesCard").visible, false)
        verify(item("folderCard").visible)
        var closed = closedCount()
        item("rejectOffer").clicked()
        tryCompare(DialogsHarness, "windowsClosed", closed + 1)
        compare(DialogsHarness.openerResult, [null, false])
    }

    // While existing files are counted the model offers neither a folder change nor Accept; Accept follows the
    // command's executability exactly.
    function test_folder_choice_and_accept_follow_the_model_data() {
        return [
            { tag: "counting", canChangePath: false, canAccept: false },
            { tag: "checked writable", canChangePath: true, canAccept: true },
            { tag: "folder unavailable", canChangePath: true, canAccept: false },
            { tag: "resume folder confirmed", canChangePath: false, canAccept: true },
        ]
    }

    function test_folder_choice_and_accept_follow_the_model(data) {
        var fake = DialogsHarness.fakeOffer()
        fake.canChangePath = data.canChangePath
        fake.canAccept = data.canAccept
        openOffer(fake)
        compare(item("saveFolder").enabled, data.canChangePath)
        compare(item("browseFolder").enabled, data.canChangePath)
        compare(item("acceptOffer").enabled, data.canAccept)
        fake.canAccept = !data.canAccept
        compare(item("acceptOffer").enabled, !data.canAccept, "Accept follows a later change")
    }

    // Blank is the engine's white space: U+0085 is blank there (JavaScript's trim keeps it) and U+FEFF is not
    // (JavaScript's trim removes it).
    function test_notices_data() {
        return [
            { tag: "empty", text: "", shown: false },
            { tag: "spaces and tabs", text: "  \t ", shown: false },
            { tag: "next line character", text: "\u0085", shown: false },
            { tag: "ideographic space", text: "\u3000\u2003", shown: false },
            { tag: "zero width no-break space", text: "\uFEFF", shown: true },
            { tag: "a message", text: "Cannot write to <b>/srv</b>.", shown: true },
        ]
    }

    function test_notices(data) {
        var fake = DialogsHarness.fakeOffer()
        fake.warningText = data.text
        fake.errorText = data.text
        openOffer(fake)
        var warning = item("offerWarning")
        var error = item("offerError")
        compare(warning.visible, data.shown)
        compare(error.visible, data.shown)
        if (data.shown) {
            verify(warning.height > 0 && error.height > 0)
            compare(warning.textFormat, Text.PlainText)
            compare(error.textFormat, Text.PlainText)
            compare(String(warning.color), String(Colors.brushWarning))
            compare(String(error.color), String(Colors.brushDanger))
        } else {
            compare(warning.parent.implicitHeight, 0, "the notices take no room")
        }
    }

    // Values that are not texts are never "not blank".
    function test_not_blank_converter_data() {
        return [
            { tag: "number", value: 5, expected: false },
            { tag: "null", value: null, expected: false },
            { tag: "undefined", value: undefined, expected: false },
            { tag: "boolean", value: true, expected: false },
            { tag: "padded text", value: "\u2003 x \u0085", expected: true },
        ]
    }

    function test_not_blank_converter(data) {
        compare(Converters.isStringNotEmpty(data.value), data.expected)
    }

    function test_overwrite_notice_shows_when_asked() {
        var fake = DialogsHarness.fakeOffer()
        openOffer(fake)
        var notice = item("overwriteWarning")
        compare(notice.visible, false)
        fake.showOverwriteWarning = true
        compare(notice.visible, true)
        compare(String(notice.color), "#ff4500")
    }

    function test_closing_before_an_answer_rejects_once() {
        Harness.openMainWindow()
        var fake = DialogsHarness.fakeOffer()
        fake.canAccept = true
        openOffer(fake)
        var closed = closedCount()
        window.close()
        tryCompare(DialogsHarness, "windowsClosed", closed + 1)
        compare(fake.tryRejectCalls, 1)
        compare(DialogsHarness.openerResult, [null, false])
    }

    function test_accept_closes_with_the_folder_and_the_close_keeps_it() {
        Harness.openMainWindow()
        var fake = DialogsHarness.fakeOffer()
        fake.rebuildFolders(["/home/user/Downloads", "/srv/incoming"], 1)
        fake.canAccept = true
        openOffer(fake)
        var closed = closedCount()
        item("acceptOffer").clicked()
        tryCompare(DialogsHarness, "windowsClosed", closed + 1)
        compare(DialogsHarness.openerResult, ["/srv/incoming", true])
        compare(fake.result, ["/srv/incoming", true])
    }

    function test_browse_passes_its_window() {
        var fake = DialogsHarness.fakeOffer()
        openOffer(fake)
        item("browseFolder").clicked()
        compare(fake.selectFolderParameter, window)
    }

    function test_folder_index_is_written_only_by_the_users_choice() {
        var fake = DialogsHarness.fakeOffer()
        fake.rebuildFolders(["/a", "/b", "/c"], 0)
        openOffer(fake)
        var combo = item("saveFolder")
        compare(combo.currentIndex, 0)
        combo.popup.open()
        tryCompare(combo.popup, "opened", true)
        waitForRendering(window.contentItem)
        var choice = combo.popup.contentItem.itemAtIndex(2)
        verify(choice)
        mouseClick(choice)
        tryCompare(fake, "folderIndexWrites", 1)
        compare(fake.selectedFolderIndex, 2)
        fake.rebuildFolders(["/a", "/picked", "/b", "/c"], 1)
        compare(combo.count, 4)
        compare(combo.currentIndex, 1)
        compare(combo.currentText, "/picked")
        fake.rebuildFolders(["/a"], 0)
        compare(combo.currentIndex, 0)
        compare(fake.folderIndexWrites, 1, "rebuilding the list writes nothing back")
    }

    // A second Browse rebuilds the list with the index unchanged: the drop-down keeps showing the model's folder,
    // the one Accept answers with.
    function test_rebuilt_list_with_the_same_index_shows_the_models_folder() {
        Harness.openMainWindow()
        var fake = DialogsHarness.fakeOffer()
        fake.rebuildFolders(["/d", "/x"], 1)
        fake.canAccept = true
        openOffer(fake)
        var combo = item("saveFolder")
        compare(combo.currentText, "/x")
        fake.rebuildFolders(["/d", "/y"], 1)
        compare(combo.currentIndex, 1)
        compare(combo.currentText, "/y")
        fake.rebuildFolders(["/d", "/z", "/y"], 1)
        compare(combo.currentText, "/z")
        compare(fake.folderIndexWrites, 0, "rebuilding the list writes nothing back")
        var closed = closedCount()
        item("acceptOffer").clicked()
        tryCompare(DialogsHarness, "windowsClosed", closed + 1)
        compare(DialogsHarness.openerResult, ["/z", true])
    }

    // The real model: 120 listed files among empty-folder markers page as 50, 50 and 20 rows, none of them a
    // marker; closing the window refuses the offer.
    function test_real_model_pages_files_without_markers() {
        Harness.openMainWindow()
        var model = DialogsHarness.showRealOffer(120, 6)
        tryVerify(function() { window = Harness.findWindow("fileOfferDialog"); return window !== null }, 5000)
        var list = item("FilesScrollViewer")
        var expected = [50, 50, 20]
        for (var page = 1; page <= 3; ++page) {
            tryCompare(list, "count", expected[page - 1])
            compare(item("pageText").text, page + " of 3")
            compare(item("previousPage").enabled, page > 1)
            compare(item("nextPage").enabled, page < 3)
            for (var row = 0; row < list.count; ++row) {
                var path = list.model.get(row).relativePath
                verify(path.toLowerCase().indexOf(".brevantix-temp") < 0, path)
            }
            if (page < 3)
                item("nextPage").clicked()
        }
        compare(model.currentPage, 3)
        var closed = closedCount()
        window.close()
        compare(closedCount(), closed, "the opener has not resumed yet")
        compare(model.result, [null, false], "the window refused the offer itself")
        tryCompare(DialogsHarness, "windowsClosed", closed + 1)
        compare(DialogsHarness.openerResult, "refused")
    }

    // A window destroyed without closing runs no closing handler: its opener still refuses the offer.
    function test_real_model_window_destroyed_without_closing_refuses() {
        Harness.openMainWindow()
        var model = DialogsHarness.showRealOffer(3, 0)
        tryVerify(function() { window = Harness.findWindow("fileOfferDialog"); return window !== null }, 5000)
        var closed = closedCount()
        DialogsHarness.destroyLater(window)
        window = null
        tryCompare(DialogsHarness, "windowsClosed", closed + 1, 5000)
        compare(DialogsHarness.openerResult, "refused")
    }
}
