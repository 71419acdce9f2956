import QtQuick
import QtQuick.Window
import QtTest
import Brevantix

// The project editor's menus, rename and permissions panel driven by the X server's own pointer and keyboard
// (xdotool) over the real editor (HubEditorHarness "acl"): a linked folder's right-click menu and "Allow Uploads",
// a rename typed and committed with Enter, and the fine-grained panel with a rule edited and "View as" a member.
// Under Xvfb the pictures are kept.
Rectangle {
    id: root
    width: 1180
    height: 760
    color: Colors.brushBase

    HubFileSystemView {
        id: view
        anchors.fill: parent
        anchors.margins: 16
    }

    TestCase {
        id: testCase
        name: "HubEditorActionsScreenshot"
        when: windowShown

        // Runs xdotool and waits until it has ended.
        function input(args) {
            verify(HubEditorHarness.realInput(root.Window.window, args), "xdotool starts")
            tryVerify(() => HubEditorHarness.realInputDone(), 10000)
            compare(HubEditorHarness.realInputFailure(), "")
        }
        // A real click of `button` (1 left, 3 right) at the centre of `item`.
        function click(item, button) {
            verify(item, "an item to click")
            var at = item.mapToGlobal(item.width / 2, item.height / 2)
            input(["mousemove", "--sync", String(Math.round(at.x)), String(Math.round(at.y)), "click",
                   String(button)])
        }
        function part(item, name) {
            var found = findChild(item, name)
            verify(found, name)
            return found
        }
        function row(path) {
            return part(view, "TreeRow:" + path)
        }
        function entry(text) {
            var menu = view.openMenu
            verify(menu, "a menu is open")
            for (var i = 0; i < menu.count; ++i) {
                if (menu.itemAt(i).objectName === "MenuEntry:" + text)
                    return menu.itemAt(i)
            }
            fail("no entry " + text)
        }

        function test_menus_rename_and_permissions() {
            if (Qt.platform.pluginName !== "xcb")
                skip("real input needs the X server")
            var editor = HubEditorHarness.open("acl")
            tryVerify(() => HubEditorHarness.settled(), 10000)
            view.viewModel = editor
            var window = root.Window.window
            waitForRendering(root)

            // Simple mode, then the linked folder's menu from a right click and "Allow Uploads".
            click(part(view, "SimpleSegment"), 1)
            tryVerify(() => editor.access.isPermissive, 5000)
            waitForRendering(root)
            var shared = HubEditorHarness.node("Shared")
            click(part(row("Shared"), "NameText"), 3)
            tryVerify(() => view.openMenu !== null && view.openMenu.opened, 5000)
            compare(editor.selectedNode, shared)
            verify(entry("Allow Uploads"))
            waitForRendering(root)
            Harness.saveScreenshot(window, "hub-editor-row-menu")
            click(entry("Allow Uploads"), 1)
            tryVerify(() => shared.showUploadIcon, 5000)
            tryVerify(() => view.openMenu === null, 5000)
            verify(part(row("Shared"), "UploadIcon").visible)

            // A rename typed into the box and committed with Enter.
            var docs = HubEditorHarness.node("Docs")
            waitForRendering(root)
            click(part(row("Docs"), "NameText"), 3)
            tryVerify(() => view.openMenu !== null && view.openMenu.opened, 5000)
            click(entry("Virtual Rename"), 1)
            var box = part(row("Docs"), "RenameBox")
            tryVerify(() => box.activeFocus, 5000)
            compare(box.selectedText, "Docs")
            input(["type", "--delay", "20", "Papers"])
            tryCompare(box, "text", "Papers")
            waitForRendering(root)
            Harness.saveScreenshot(window, "hub-editor-rename")
            input(["key", "Return"])
            tryVerify(() => !docs.isEditing, 5000)
            compare(docs.name, "Papers")

            // Fine-grained: the linked folder's Browse rule gets the group Core and loses its descendants; then
            // the tree as ann sees it.
            click(part(view, "FineGrainedSegment"), 1)
            tryVerify(() => editor.access.isRestrictive, 5000)
            click(part(row("Shared"), "NameText"), 1)
            tryCompare(editor, "selectedNode", shared)
            waitForRendering(root)
            var browse = part(view, "permissionRuleCard:Browse")
            var core = part(browse, "GroupBadge:<b>Core</b>")
            click(core, 1)
            tryVerify(() => core.checked, 5000)
            click(part(browse, "RecursiveCheckBox"), 1)
            tryVerify(() => !editor.access.permissionRows.get(0).isRecursive, 5000)
            verify(shared.accessBadge.indexOf("B*") < 0)
            // The panel scrolls inside itself down to "View as" under the wheel.
            var combo = part(view, "ViewAsCombo")
            var scroll = part(view, "PermissionsScroll")
            var over = scroll.mapToGlobal(scroll.width / 2, scroll.height / 2)
            input(["mousemove", "--sync", String(Math.round(over.x)), String(Math.round(over.y)), "click", "--repeat",
                   "12", "--delay", "30", "5"])
            // The wheel flicks the panel: the click waits until it has come to rest with the combo in sight.
            tryVerify(() => {
                var at = combo.mapToItem(scroll, 0, 0).y
                return !scroll.moving && at >= 0 && at + combo.height <= scroll.height
            }, 5000, "View as in sight")
            waitForRendering(root)
            click(combo, 1)
            tryVerify(() => combo.popup.opened, 5000)
            waitForRendering(root)
            var ann = -1
            for (var i = 0; i < editor.access.previewPrincipals.length; ++i) {
                if (editor.access.previewPrincipals[i].label === "ann@example.com")
                    ann = i
            }
            verify(ann >= 0)
            combo.popup.contentItem.positionViewAtIndex(ann, ListView.Contain)
            waitForRendering(root)
            click(combo.popup.contentItem.itemAtIndex(ann), 1)
            tryVerify(() => editor.access.isPreviewActive, 5000)
            tryVerify(() => !combo.popup.visible, 5000)
            verify(part(view, "ViewAsExitPreviewButton").visible)
            verify(part(view, "PreviewBanner").visible)
            waitForRendering(root)
            Harness.saveScreenshot(window, "hub-editor-permissions")
            view.viewModel = null
        }
    }
}
