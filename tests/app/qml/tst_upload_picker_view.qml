import QtQuick
import QtTest
import Brevantix

// The upload picker: placeholder or chips, remove buttons that follow canEdit and pass their path, elided paths,
// over a fake view model and over the real one.
Item {
    id: root
    width: 420
    height: 300

    Component {
        id: fakeModelComponent
        QtObject {
            property var items: ControlsHarness.stagedList()
            property string placeholder: "Drag & drop files or folders here"
            property bool canEdit: true
            readonly property bool hasItems: items.count > 0
            readonly property bool isEmpty: items.count === 0
            property QtObject removeItemCommand: QtObject {
                property bool canExecute: true
                property var calls: []
                function execute(parameter) { calls = calls.concat([parameter]) }
            }
        }
    }

    Component {
        id: pickerComponent
        UploadPickerView { width: 320; height: 200 }
    }

    TestCase {
        name: "UploadPickerView"
        when: windowShown

        function make(model) {
            var view = createTemporaryObject(pickerComponent, root, { viewModel: model })
            verify(view)
            return view
        }

        function fake() {
            var model = createTemporaryObject(fakeModelComponent, root)
            verify(model)
            return model
        }

        // The chips shown, top to bottom.
        function chips(view) {
            var list = findChild(view, "ItemList")
            list.forceLayout()
            var found = []
            var children = list.contentItem.children
            for (var i = 0; i < children.length; ++i) {
                var chip = findChild(children[i], "FileChip")
                if (chip && children[i].visible)
                    found.push(children[i])
            }
            found.sort(function (a, b) { return a.y - b.y })
            return found
        }

        function button(row) { return findChild(row, "RemoveButton") }
        function pathText(row) { return findChild(row, "ChipPath") }

        function expectEmpty(view, empty) {
            compare(findChild(view, "Placeholder").visible, empty, "placeholder")
            compare(findChild(view, "ItemList").visible, !empty, "list")
        }

        function test_empty_shows_only_the_placeholder() {
            var view = make(fake())
            expectEmpty(view, true)
            compare(findChild(view, "Placeholder").text, "Drag & drop files or folders here")
            compare(findChild(view, "Placeholder").textFormat, Text.PlainText)
            compare(chips(view).length, 0)
        }

        function test_items_replace_the_placeholder_and_back() {
            var model = fake()
            var view = make(model)
            ControlsHarness.stage(model.items, "/home/ann/report.pdf")
            expectEmpty(view, false)
            var shown = chips(view)
            compare(shown.length, 1)
            compare(pathText(shown[0]).text, "/home/ann/report.pdf")

            ControlsHarness.stage(model.items, "/home/ann/<b>photos</b>")
            shown = chips(view)
            compare(shown.length, 2)
            compare(pathText(shown[1]).text, "/home/ann/<b>photos</b>")
            compare(pathText(shown[1]).textFormat, Text.PlainText)

            verify(ControlsHarness.unstage(model.items, "/home/ann/report.pdf"))
            verify(ControlsHarness.unstage(model.items, "/home/ann/<b>photos</b>"))
            expectEmpty(view, true)
        }

        function test_remove_passes_the_chips_path() {
            var model = fake()
            var view = make(model)
            ControlsHarness.stage(model.items, "/data/a.txt")
            ControlsHarness.stage(model.items, "/data/b.txt")
            var shown = chips(view)
            mouseClick(button(shown[1]))
            compare(model.removeItemCommand.calls, ["/data/b.txt"])
            mouseClick(button(shown[0]))
            compare(model.removeItemCommand.calls, ["/data/b.txt", "/data/a.txt"])
        }

        function test_can_edit_locks_every_remove_button() {
            var model = fake()
            var view = make(model)
            ControlsHarness.stage(model.items, "/data/a.txt")
            ControlsHarness.stage(model.items, "/data/b.txt")
            model.canEdit = false
            var shown = chips(view)
            for (var i = 0; i < shown.length; ++i) {
                compare(button(shown[i]).enabled, false)
                mouseClick(button(shown[i]))
            }
            compare(model.removeItemCommand.calls, [])
            // The chips stay while locked.
            expectEmpty(view, false)

            model.canEdit = true
            for (var j = 0; j < shown.length; ++j)
                compare(button(shown[j]).enabled, true)
            mouseClick(button(shown[0]))
            compare(model.removeItemCommand.calls, ["/data/a.txt"])
        }

        function test_long_path_is_elided_and_its_button_stays_whole() {
            var model = fake()
            var view = make(model)
            var longPath = "/home/ann/" + "very-long-folder-name/".repeat(12) + "final-file.tar.gz"
            ControlsHarness.stage(model.items, longPath)
            var row = chips(view)[0]
            var text = pathText(row)
            compare(text.text, longPath)
            verify(text.truncated, "the path is cut")
            verify(text.width < text.implicitWidth)
            var removeButton = button(row)
            var topLeft = removeButton.mapToItem(view, 0, 0)
            verify(topLeft.x >= 0)
            verify(topLeft.x + removeButton.width <= view.width, "the button stays inside the view")
            verify(text.mapToItem(view, text.width, 0).x <= topLeft.x, "the text ends before the button")
            compare(removeButton.width, 28)
        }

        function test_placeholder_change_shows_at_once() {
            var model = fake()
            var view = make(model)
            model.placeholder = "Drop files to share with the hub"
            compare(findChild(view, "Placeholder").text, "Drop files to share with the hub")
        }

        function test_real_view_model() {
            var model = ControlsHarness.picker()
            var view = make(model)
            expectEmpty(view, true)
            compare(findChild(view, "Placeholder").text, "Drag & drop files or folders here")

            ControlsHarness.stage(model.items, "/srv/one.bin")
            ControlsHarness.stage(model.items, "/srv/two.bin")
            var shown = chips(view)
            compare(shown.length, 2)

            model.canEdit = false
            compare(button(shown[0]).enabled, false)
            mouseClick(button(shown[0]))
            compare(ControlsHarness.pickerRemovals(), [])
            model.canEdit = true

            mouseClick(button(chips(view)[1]))
            compare(ControlsHarness.pickerRemovals(), ["/srv/two.bin"])
            compare(chips(view).length, 1)
            mouseClick(button(chips(view)[0]))
            compare(ControlsHarness.pickerRemovals(), ["/srv/two.bin", "/srv/one.bin"])
            expectEmpty(view, true)
        }
    }
}
