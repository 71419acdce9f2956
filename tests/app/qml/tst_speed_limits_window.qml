import QtQuick
import QtQuick.Window
import QtTest
import Brevantix

// The speed limits window over a fake of the main window's speed-limit members: the switches govern their fields,
// edits reach the model, Save hands over the window, and closing without saving stores nothing.
TestCase {
    name: "SpeedLimitsWindow"
    when: windowShown

    property var window: null

    function item(name) {
        return findChild(window.contentItem, name)
    }
    function openFake(fake) {
        window = DialogsHarness.open("Settings/SpeedLimitsWindow", fake)
        tryVerify(function() { return window.visible }, 5000, "window shown")
        return window
    }
    function chooseUnit(combo, index) {
        combo.popup.open()
        tryCompare(combo.popup, "opened", true)
        waitForRendering(window.contentItem)
        mouseClick(combo.popup.contentItem.itemAtIndex(index))
        tryCompare(combo.popup, "visible", false)
    }
    function typeInto(field, text) {
        field.forceActiveFocus()
        field.selectAll()
        for (var i = 0; i < text.length; ++i)
            keyClick(text[i])
    }

    function cleanup() {
        var open = Harness.findWindow("speedLimitsWindow")
        if (open)
            open.close()
        window = null
        Harness.closeMainWindow()
    }

    function test_window_is_fixed_modal_and_centred() {
        var owner = Harness.openMainWindow()
        openFake(DialogsHarness.fakeSpeedLimits())
        compare(window.title, "Speed Limits")
        compare([window.width, window.height], [400, 360])
        compare([window.minimumWidth, window.minimumHeight], [400, 360])
        compare([window.maximumWidth, window.maximumHeight], [400, 360])
        compare(window.modality, Qt.WindowModal)
        compare(window.transientParent, owner)
        fuzzyCompare(window.y, owner.y + owner.height / 2 - window.height / 2, 1)
        verify(DialogsHarness.hasApplicationIcon(window))
        compare(item("uploadLimitValue").placeholderText, "Upload Limit")
        compare(item("downloadLimitValue").placeholderText, "Download Limit")
    }

    function test_switching_a_limit_off_disables_its_field_and_unit_data() {
        return [ { tag: "upload", direction: "upload" }, { tag: "download", direction: "download" } ]
    }

    function test_switching_a_limit_off_disables_its_field_and_unit(data) {
        var fake = DialogsHarness.fakeSpeedLimits()
        var member = data.direction === "upload" ? "editUploadLimitEnabled" : "editDownloadLimitEnabled"
        fake[member] = true
        openFake(fake)
        var check = item(data.direction + "LimitEnabled")
        var field = item(data.direction + "LimitValue")
        var unit = item(data.direction + "LimitUnit")
        verify(check.checked && field.enabled && unit.enabled)
        mouseClick(check)
        compare(fake[member], false, "the switch writes back")
        verify(!field.enabled && !unit.enabled)
        verify(field.opacity < 1 && unit.opacity < 1, "they look disabled")
        mouseClick(check)
        compare(fake[member], true)
        verify(field.enabled && unit.enabled)
    }

    function test_edits_write_back_to_the_model() {
        var fake = DialogsHarness.fakeSpeedLimits()
        fake.editDownloadLimitEnabled = true
        openFake(fake)
        typeInto(item("uploadLimitValue"), "2.5")
        compare(fake.editUploadLimitValueText, "2.5")
        typeInto(item("downloadLimitValue"), "100")
        compare(fake.editDownloadLimitValueText, "100")
        chooseUnit(item("uploadLimitUnit"), 1)
        compare(fake.editUploadLimitUnitIndex, 1)
        chooseUnit(item("downloadLimitUnit"), 0)
        compare(fake.editDownloadLimitUnitIndex, 0)
        // And the model's values reach the fields.
        fake.editUploadLimitValueText = "7"
        compare(item("uploadLimitValue").text, "7")
        fake.editDownloadLimitUnitIndex = 1
        compare(item("downloadLimitUnit").currentIndex, 1)
    }

    function test_save_receives_the_window() {
        var fake = DialogsHarness.fakeSpeedLimits()
        openFake(fake)
        item("speedLimitsSave").clicked()
        compare(fake.saves, 1)
        compare(fake.savedWith, window)
    }

    function test_closing_without_saving_keeps_the_stored_limits() {
        var fake = DialogsHarness.fakeSpeedLimits()
        var stored = fake.stored
        openFake(fake)
        typeInto(item("uploadLimitValue"), "99")
        mouseClick(item("downloadLimitEnabled"))
        var closed = DialogsHarness.windowsClosed
        window.close()
        tryCompare(DialogsHarness, "windowsClosed", closed + 1)
        compare(fake.stored, stored)
        compare(fake.saves, 0)
        // Opening again refills the fields from the stored limits.
        fake.beginEdit()
        openFake(fake)
        compare(item("uploadLimitValue").text, stored[1])
        compare(item("downloadLimitEnabled").checked, stored[3])
        compare(item("downloadLimitUnit").currentIndex, stored[5])
    }

    // Cancel and Escape leave without saving, as closing the window does.
    function test_cancel_and_escape_close_without_saving_data() {
        return [ { tag: "cancel", escape: false }, { tag: "escape", escape: true } ]
    }

    function test_cancel_and_escape_close_without_saving(data) {
        var fake = DialogsHarness.fakeSpeedLimits()
        var stored = fake.stored
        openFake(fake)
        typeInto(item("uploadLimitValue"), "42")
        var closed = DialogsHarness.windowsClosed
        if (data.escape)
            keyClick(Qt.Key_Escape)
        else
            mouseClick(item("speedLimitsCancel"))
        tryCompare(DialogsHarness, "windowsClosed", closed + 1)
        compare(fake.saves, 0)
        compare(fake.stored, stored)
    }

    // The check boxes are drawn in the window's colours, not the toolkit's white.
    function test_check_boxes_follow_the_theme() {
        openFake(DialogsHarness.fakeSpeedLimits())
        var check = item("uploadLimitEnabled")
        verify(Qt.colorEqual(check.palette.base, Colors.brushSurface2))
        verify(Qt.colorEqual(check.palette.text, Colors.brushTextPrimary))
    }

    // The main window's own model: an edit closed without saving neither reaches the stored limits nor comes back
    // when the window opens again.
    function test_real_model_reopens_with_the_stored_limits() {
        Harness.openMainWindow()
        var model = DialogsHarness.speedLimitsMainModel().settings
        var stored = [model.isUploadLimitEnabled, model.uploadLimitValueText, model.uploadLimitUnitIndex,
                      model.isDownloadLimitEnabled, model.downloadLimitValueText, model.downloadLimitUnitIndex]
        model.openSpeedLimitsCommand.execute(null)
        tryVerify(function() { window = Harness.findWindow("speedLimitsWindow"); return window !== null }, 5000)
        if (!item("uploadLimitEnabled").checked)
            mouseClick(item("uploadLimitEnabled"))
        typeInto(item("uploadLimitValue"), "99")
        mouseClick(item("downloadLimitEnabled"))
        compare(model.editUploadLimitValueText, "99", "the edit reached the model")
        compare(model.editDownloadLimitEnabled, !stored[3])
        window.close()
        tryVerify(function() { return Harness.findWindow("speedLimitsWindow") === null }, 5000, "window closed")
        compare([model.isUploadLimitEnabled, model.uploadLimitValueText, model.uploadLimitUnitIndex,
                 model.isDownloadLimitEnabled, model.downloadLimitValueText, model.downloadLimitUnitIndex], stored)
        tryVerify(function() { return model.openSpeedLimitsCommand.canExecute }, 5000, "the first opening has ended")
        model.openSpeedLimitsCommand.execute(null)
        tryVerify(function() { window = Harness.findWindow("speedLimitsWindow"); return window !== null }, 5000)
        compare(item("uploadLimitEnabled").checked, stored[0])
        compare(item("uploadLimitValue").text, stored[1])
        compare(item("uploadLimitUnit").currentIndex, stored[2])
        compare(item("downloadLimitEnabled").checked, stored[3])
        compare(item("downloadLimitValue").text, stored[4])
        compare(item("downloadLimitUnit").currentIndex, stored[5])
    }
}
