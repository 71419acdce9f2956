import QtQuick
import QtQuick.Window
import QtTest
import Brevantix

// The dialogs: confirmation results, the Markdown window's accents and the connection details window.
TestCase {
    name: "Dialogs"

    function waitForWindow(name) {
        var window = null
        tryVerify(function() { window = Harness.findWindow(name); return window !== null }, 5000,
                  "window " + name + " shown")
        return window
    }

    function cleanup() {
        var names = ["messageBox", "markdownDialog", "connectionDiagnosticsWindow", "speedLimitsWindow",
                     "fileOfferDialog"]
        for (var i = 0; i < names.length; ++i) {
            var window = Harness.findWindow(names[i])
            if (window)
                window.close()
        }
        Harness.closeMainWindow()
    }

    function test_confirm_result_data() {
        return [
            { tag: "closed with the window's button", button: "", expected: false },
            { tag: "Yes", button: "Yes", expected: true },
            { tag: "No", button: "No", expected: false },
        ]
    }

    function test_confirm_result(data) {
        Harness.openMainWindow()
        Harness.confirm("Delete", "Delete the transfer?")
        var box = waitForWindow("messageBox")
        compare(box.modality, Qt.WindowModal)
        verify(findChild(box.contentItem, "messageBoxButton_Yes"))
        verify(findChild(box.contentItem, "messageBoxButton_No"))
        compare(Harness.confirmResult, undefined)
        if (data.button === "")
            box.close()
        else
            findChild(box.contentItem, "messageBoxButton_" + data.button).clicked()
        tryCompare(Harness, "confirmResult", data.expected)
    }

    function test_confirm_without_main_window_waits_for_the_box() {
        Harness.confirm("Remove", "Remove the pending transfer?")
        var box = waitForWindow("messageBox")
        compare(box.modality, Qt.NonModal)
        compare(Harness.confirmResult, undefined)
        findChild(box.contentItem, "messageBoxButton_Yes").clicked()
        tryCompare(Harness, "confirmResult", true)
    }

    function test_markdown_accent_data() {
        return [
            { tag: "kind 0", kind: 0, accent: "#ef4444" },
            { tag: "kind 1", kind: 1, accent: "#f59e0b" },
            { tag: "kind 2", kind: 2, accent: "#22c55e" },
            { tag: "kind 3", kind: 3, accent: "#ef4444" },
            { tag: "kind 7", kind: 7, accent: "#ef4444" },
        ]
    }

    function test_markdown_accent(data) {
        Harness.showMarkdown("Webhook rejected the transfer", "**bold** <b>raw</b>", data.kind)
        var dialog = waitForWindow("markdownDialog")
        compare(String(findChild(dialog.contentItem, "AccentBar").color), data.accent)
        compare(String(findChild(dialog.contentItem, "HeadingText").color), data.accent)
        var body = findChild(dialog.contentItem, "MarkdownBody")
        compare(body.markdown, "**bold** <b>raw</b>")
        var text = findChild(body, "MarkdownText")
        compare(text.getText(0, text.length), "bold raw")
        dialog.close()
    }

    function test_markdown_dialog_is_modal_and_centred_on_its_owner() {
        var owner = Harness.openMainWindow()
        owner.x = 100
        owner.y = 50
        Harness.showMarkdown("Notice", "# Title\n\nText", 2)
        var dialog = waitForWindow("markdownDialog")
        compare(dialog.modality, Qt.WindowModal)
        compare(dialog.width, 640)
        compare(dialog.height, 620)
        compare(dialog.minimumWidth, 380)
        compare(dialog.minimumHeight, 280)
        compare(dialog.title, "Notice")
        fuzzyCompare(dialog.x, owner.x + owner.width / 2 - dialog.width / 2, 1)
        fuzzyCompare(dialog.y, owner.y + owner.height / 2 - dialog.height / 2, 1)
        dialog.close()
    }

    function test_markdown_dialog_with_an_empty_body_closes() {
        Harness.showMarkdown("Nothing to add", "", 1)
        var dialog = waitForWindow("markdownDialog")
        compare(findChild(findChild(dialog.contentItem, "MarkdownBody"), "MarkdownText"), null)
        verify(Qt.colorEqual(dialog.color, Colors.brushSurface1), "the palette's first surface")
        var close = findChild(dialog.contentItem, "markdownClose")
        // The application's primary button: the accent fill of its frame.
        verify(Qt.colorEqual(findChild(close, "buttonFrame").fillColor, Colors.brushAccent))
        verify(close.width >= 110)
        close.clicked()
        tryCompare(dialog, "visible", false)
    }

    function test_markdown_dialog_wraps_a_long_heading() {
        var heading = ""
        for (var i = 0; i < 30; ++i)
            heading += "The workspace webhook rejected part of the batch "
        Harness.showMarkdown("Notice", "Body", 0)
        var dialog = waitForWindow("markdownDialog")
        dialog.heading = heading
        var text = findChild(dialog.contentItem, "HeadingText")
        verify(text.lineCount > 1)
        verify(text.width <= dialog.width - 40)
        dialog.close()
    }

    function test_diagnostics_without_main_window_returns_at_once_and_keeps_refreshing() {
        Harness.showDiagnostics()
        var window = waitForWindow("connectionDiagnosticsWindow")
        tryCompare(Harness, "diagnosticsReturned", true)
        verify(window.visible)
        var reads = Harness.diagnosticsReads
        tryVerify(function() { return Harness.diagnosticsReads >= reads + 3 }, 5000, "refreshed after returning")
        tryCompare(findChild(window.contentItem, "DiagnosticStatus"), "text", "Read " + Harness.diagnosticsReads,
                   1000)
        var children = findChild(window.contentItem, "DiagnosticRows").children
        var rows = []
        for (var i = 0; i < children.length; ++i) {
            if (children[i].objectName === "diagnosticRow")
                rows.push(children[i])
        }
        compare(rows.length, 1)
        compare(rows[0].label, "IP address")
        compare(rows[0].local, "127.0.0.1")
        window.close()
    }

    function test_diagnostics_with_main_window_is_modal_until_closed() {
        Harness.openMainWindow()
        Harness.showDiagnostics()
        var window = waitForWindow("connectionDiagnosticsWindow")
        compare(window.modality, Qt.WindowModal)
        verify(!Harness.diagnosticsReturned)
        window.close()
        tryCompare(Harness, "diagnosticsReturned", true)
    }

    // The speed-limits window edits the model's edit fields; Save stores them and the model closes the window,
    // while an invalid value keeps it open.
    function test_speed_limits_window_saves_through_the_model() {
        var model = Harness.showSpeedLimits()
        var window = waitForWindow("speedLimitsWindow")
        var enabled = findChild(window.contentItem, "uploadLimitEnabled")
        var value = findChild(window.contentItem, "uploadLimitValue")
        var unit = findChild(window.contentItem, "uploadLimitUnit")
        verify(enabled && value && unit)
        enabled.toggle()
        enabled.toggled()
        compare(model.settings.editUploadLimitEnabled, true)
        model.settings.editUploadLimitValueText = "0"
        compare(value.text, "0")
        findChild(window.contentItem, "speedLimitsSave").clicked()
        tryCompare(model.toasts, "count", 1)  // the error toast
        verify(window.visible, "an invalid limit keeps the window open")
        model.settings.editUploadLimitValueText = "2.5"
        model.settings.editUploadLimitUnitIndex = 1
        compare(unit.currentIndex, 1)
        findChild(window.contentItem, "speedLimitsSave").clicked()
        tryCompare(model.settings, "uploadLimitValueText", "2.5")
        tryVerify(function() { return Harness.findWindow("speedLimitsWindow") === null }, 5000, "window closed")
        compare(model.settings.uploadLimitUnitIndex, 1)
    }

    // The incoming-transfer dialog pages the offer's files (names as plain text), answers through its model and
    // closes with the answer; closing it first refuses the offer.
    function test_offer_dialog_pages_and_accepts() {
        Harness.openMainWindow()
        var model = Harness.showOfferDialog(120)
        var window = waitForWindow("fileOfferDialog")
        var list = findChild(window.contentItem, "FilesScrollViewer")
        verify(list)
        tryCompare(list, "count", 50)
        compare(findChild(window.contentItem, "offerMessage").text, "Incoming batch: 120 files (1.17 KB)")
        findChild(window.contentItem, "nextPage").clicked()
        findChild(window.contentItem, "nextPage").clicked()
        tryCompare(list, "count", 20)
        compare(model.currentPage, 3)
        var accept = findChild(window.contentItem, "acceptOffer")
        tryCompare(accept, "enabled", true)
        accept.clicked()
        tryCompare(Harness, "offerAnswer", "accepted|/tmp")
        tryVerify(function() { return Harness.findWindow("fileOfferDialog") === null }, 5000, "window closed")
    }

    function test_offer_dialog_closed_refuses() {
        Harness.openMainWindow()
        Harness.showOfferDialog(2)
        var window = waitForWindow("fileOfferDialog")
        window.close()
        tryCompare(Harness, "offerAnswer", "refused")
    }
}
