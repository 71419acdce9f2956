import QtQuick
import QtQuick.Controls
import QtTest
import Brevantix

// The project editor view's context menus, rename keys, focus and toolbar reflow over the real editor
// (HubEditorHarness): "mixed" (virtual and linked folders, files, live items) and "long" (70 virtual folders and
// 121 files).
Item {
    id: root
    width: 1000
    height: 640

    Component {
        id: viewComponent
        HubFileSystemView {
            anchors.fill: parent
        }
    }

    TestCase {
        id: test
        name: "HubEditorMenus"
        when: windowShown

        property QtObject editor: null
        property Item shownView: null

        function openView(sample) {
            if (shownView !== null) {
                shownView.viewModel = null
                shownView = null
            }
            editor = HubEditorHarness.open(sample)
            verify(editor)
            tryVerify(() => HubEditorHarness.settled(), 10000)
            var view = createTemporaryObject(viewComponent, root, { viewModel: editor })
            verify(view)
            waitForRendering(view)
            shownView = view
            return view
        }
        function part(item, name) {
            var found = findChild(item, name)
            verify(found, name)
            return found
        }
        function treeRow(view, path) {
            return findChild(view, "TreeRow:" + path)
        }
        // The open menu's entries, "-" for a separator.
        function menuTexts(view) {
            var menu = view.openMenu
            verify(menu, "a menu is open")
            var texts = []
            for (var i = 0; i < menu.count; ++i) {
                var entry = menu.itemAt(i)
                texts.push(entry.objectName === "MenuSeparator" ? "-" : entry.text)
            }
            return texts
        }
        function menuEntry(view, text) {
            var menu = view.openMenu
            for (var i = 0; i < menu.count; ++i) {
                if (menu.itemAt(i).objectName === "MenuEntry:" + text)
                    return menu.itemAt(i)
            }
            fail("no entry " + text)
        }
        function waitForMenu(view) {
            tryVerify(() => view.openMenu !== null && view.openMenu.opened)
        }

        function test_all_named_parts_resolve() {
            var view = openView("mixed")
            var names = ["EditorRoot", "ToolbarGrid", "ProjectActions", "ImportValidationBanner",
                         "ImportValidationMessage", "DismissImportValidationButton", "TreeCard", "TreeCardLayout",
                         "RootStrip", "TreeScroll", "FileTree", "LinkedFolderBadge", "VirtualFolderBadge",
                         "EmptyState", "MultiSelectHint", "DropTargetReadout", "PermissionsColumn", "PermissionsTab",
                         "PermissionsCollapseButton", "PermissionsCollapseChevron", "SimpleUploadsCard",
                         "SimpleUploadButton", "SimpleUploadIcon", "SimpleUploadScopeSwitch", "PermissionRuleList",
                         "ViewAsCard", "ResetAllPermissionsButton"]
            compare(names.length, 27)
            for (var name of names)
                verify(findChild(view, name), name)
        }

        function test_toolbar_reflows_below_520() {
            var view = openView("empty")
            var actions = part(view, "ProjectActions")
            var tools = part(view, "ToolbarTools")
            var grid = part(view, "ToolbarGrid")
            view.anchors.fill = undefined
            // The layouts round widths to whole pixels: 519 is the widest toolbar below 520 here (the C++ table
            // has 519.9).
            view.width = 519
            waitForRendering(view)
            compare(grid.width, 519)
            verify(view.actionsBelow)
            tryVerify(() => actions.y >= tools.y + tools.height && actions.x + actions.width === grid.width, 2000,
                      "under the tools, at the right")
            view.width = 520
            waitForRendering(view)
            compare(grid.width, 520)
            verify(!view.actionsBelow)
            tryVerify(() => actions.x >= tools.x + tools.width && actions.y < tools.y + tools.height, 2000,
                      "beside the tools")
            view.width = 400
            tryVerify(() => view.actionsBelow)
            view.width = 1000
            tryVerify(() => !view.actionsBelow)
        }

        // "More actions" opens its menu at the pointer, relative to the button.
        function test_the_row_button_opens_its_menu_at_the_pointer() {
            var view = openView("mixed")
            var button = findChild(treeRow(view, "Shared"), "RowMenuButton")
            var places = []
            for (var at of [Qt.point(3, 4), Qt.point(button.width - 3, button.height - 3)]) {
                mouseClick(button, at.x, at.y)
                waitForMenu(view)
                var corner = view.openMenu.parent.mapToItem(button, view.openMenu.x, view.openMenu.y)
                places.push(corner)
                keyClick(Qt.Key_Escape)
                tryVerify(() => view.openMenu === null)
            }
            fuzzyCompare(places[0].x, 3, 1)
            fuzzyCompare(places[0].y, 4, 1)
            fuzzyCompare(places[1].x - places[0].x, button.width - 6, 1)
            fuzzyCompare(places[1].y - places[0].y, button.height - 7, 1)
            // From the keyboard, below the button.
            button.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            waitForMenu(view)
            var below = view.openMenu.parent.mapToItem(button, view.openMenu.x, view.openMenu.y)
            fuzzyCompare(below.x, 0, 1)
            fuzzyCompare(below.y, button.height, 1)
            keyClick(Qt.Key_Escape)
            tryVerify(() => view.openMenu === null)
        }

        function test_the_row_button_opens_its_node_menu() {
            var view = openView("mixed")
            editor.selectedNode = HubEditorHarness.node("Docs")
            mouseClick(findChild(treeRow(view, "Shared"), "RowMenuButton"))
            waitForMenu(view)
            compare(editor.selectedNode, HubEditorHarness.node("Shared"))
            compare(menuTexts(view), ["Virtual Rename", "Expand", "Open folder in file manager", "Delete"])
            var expand = menuEntry(view, "Expand")
            compare(expand.contentItem.textFormat, Text.PlainText)
            mouseClick(expand)
            verify(HubEditorHarness.node("Shared").isExpanded)
            tryVerify(() => view.openMenu === null, 5000, "the clicked menu closes and goes")

            // Dismissed, a menu leaves the row selected.
            mouseClick(findChild(treeRow(view, "Docs"), "RowMenuButton"))
            waitForMenu(view)
            compare(menuTexts(view)[0], "Link Files Here")
            compare(menuTexts(view)[3], "-")
            keyClick(Qt.Key_Escape)
            tryVerify(() => view.openMenu === null)
            compare(editor.selectedNode, HubEditorHarness.node("Docs"))
        }

        function test_right_clicks_in_the_tree() {
            var view = openView("mixed")
            var tree = part(view, "FileTree")
            // A row: its menu, the row alone selected.
            editor.selectedNode = HubEditorHarness.node("Shared")
            var docs = treeRow(view, "Docs")
            mouseClick(part(docs, "NameText"), 5, 5, Qt.RightButton)
            waitForMenu(view)
            compare(editor.selectedNode, HubEditorHarness.node("Docs"))
            compare(menuTexts(view)[0], "Link Files Here")
            keyClick(Qt.Key_Escape)
            tryVerify(() => view.openMenu === null)
            // The empty space beneath the rows: the root menu, nothing selected.
            mouseClick(tree, 40, tree.height - 10, Qt.RightButton)
            waitForMenu(view)
            compare(menuTexts(view)[0], "Link Files")
            compare(editor.selectedNode, null)
            keyClick(Qt.Key_Escape)
            tryVerify(() => view.openMenu === null)
        }

        function test_the_root_strip_and_the_keys_open_menus() {
            var view = openView("mixed")
            editor.selectedNode = HubEditorHarness.node("Docs")
            mouseClick(part(view, "RootStrip"), 200, 10, Qt.RightButton)
            waitForMenu(view)
            compare(menuTexts(view), ["Link Files", "Link Folders", "New Virtual Folder", "-", "Expand All",
                                      "Collapse All", "-", "Refresh"])
            compare(editor.selectedNode, null)
            keyClick(Qt.Key_Escape)
            tryVerify(() => view.openMenu === null)

            // The Menu key and Shift+F10 open the selected row's menu at that row, or the root menu.
            var tree = part(view, "FileTree")
            tree.forceActiveFocus()
            keyClick(Qt.Key_Menu)
            waitForMenu(view)
            compare(menuTexts(view)[0], "Link Files")
            keyClick(Qt.Key_Escape)
            tryVerify(() => view.openMenu === null)
            editor.selectedNode = HubEditorHarness.node("Shared")
            tree.forceActiveFocus()
            keyClick(Qt.Key_F10, Qt.ShiftModifier)
            waitForMenu(view)
            compare(menuTexts(view)[0], "Virtual Rename")
            var row = treeRow(view, "Shared")
            var at = view.openMenu.parent.mapToItem(view, 0, 0)
            var rowAt = row.mapToItem(view, 0, 0)
            verify(Math.abs(at.y - rowAt.y) < row.height + 1, "the menu opens at the row")
            keyClick(Qt.Key_Escape)
            tryVerify(() => view.openMenu === null)
            // F10 alone opens nothing.
            tree.forceActiveFocus()
            keyClick(Qt.Key_F10)
            compare(view.openMenu, null)
        }

        // The arrows the rename box leaves (Up and Down always, Left at the start, Right at the end) stay with it:
        // the selection, the folder being renamed and the open rename are as they were.
        function test_arrows_in_the_rename_box_leave_the_tree_alone_data() {
            return [
                { tag: "down", key: Qt.Key_Down, atEnd: true, expanded: false },
                { tag: "up", key: Qt.Key_Up, atEnd: true, expanded: false },
                { tag: "right at the end", key: Qt.Key_Right, atEnd: true, expanded: false },
                { tag: "left at the start", key: Qt.Key_Left, atEnd: false, expanded: true },
            ]
        }
        function test_arrows_in_the_rename_box_leave_the_tree_alone(data) {
            var view = openView("mixed")
            var docs = HubEditorHarness.node("Docs")
            docs.isExpanded = data.expanded
            tryVerify(() => HubEditorHarness.settled(), 10000)
            editor.selectedNode = docs
            editor.beginRenameCommand.execute(docs)
            var box = findChild(treeRow(view, "Docs"), "RenameBox")
            tryVerify(() => box.activeFocus)
            box.cursorPosition = data.atEnd ? box.text.length : 0
            keyClick(data.key)
            compare(editor.selectedNode, docs)
            compare(docs.isExpanded, data.expanded)
            verify(docs.isEditing)
            verify(box.activeFocus)
            keyClick(Qt.Key_Escape)
            verify(!docs.isEditing)
        }

        function test_rename_keys_and_focus() {
            var view = openView("mixed")
            var docs = HubEditorHarness.node("Docs")
            // "Virtual Rename" from the menu: the box takes the focus with its whole text selected.
            mouseClick(findChild(treeRow(view, "Docs"), "RowMenuButton"))
            waitForMenu(view)
            mouseClick(menuEntry(view, "Virtual Rename"))
            var box = findChild(treeRow(view, "Docs"), "RenameBox")
            tryVerify(() => box.activeFocus)
            compare(box.selectedText, "Docs")
            keyClick(Qt.Key_P)
            keyClick(Qt.Key_Return)
            verify(!docs.isEditing)
            compare(docs.name, "p")

            // Escape restores the name; the focus loss that follows changes nothing.
            editor.beginRenameCommand.execute(docs)
            tryVerify(() => box.activeFocus && box.selectedText === "p")
            keyClick(Qt.Key_Q)
            compare(docs.name, "q")
            keyClick(Qt.Key_Escape)
            verify(!docs.isEditing)
            compare(docs.name, "p")
            part(view, "RootStrip").forceActiveFocus()
            verify(!box.activeFocus)
            compare(docs.name, "p")

            // A click elsewhere keeps the typed name.
            editor.beginRenameCommand.execute(docs)
            tryVerify(() => box.activeFocus && box.selectedText === "p")
            keyClick(Qt.Key_R)
            part(view, "RootStrip").forceActiveFocus()
            verify(!docs.isEditing)
            compare(docs.name, "r")
            verify(editor.isDirty)

            // A new virtual folder: its box has the focus with "New Folder" selected.
            mouseClick(part(view, "NewVirtualFolderButton"))
            var made = editor.selectedNode
            verify(made)
            verify(made.isEditing)
            tryVerify(() => {
                var row = treeRow(view, made.virtualPathDisplay)
                return row !== null && findChild(row, "RenameBox").activeFocus
            })
            var madeBox = findChild(treeRow(view, made.virtualPathDisplay), "RenameBox")
            compare(madeBox.selectedText, "New Folder")
            keyClick(Qt.Key_Escape)
        }

        function test_a_moved_item_scrolls_into_view_with_48_more() {
            var view = openView("long")
            var tree = part(view, "FileTree")
            var rows = editor.treeRows
            // The folders come first; the file with the long name is the last row.
            var last = rows.nodeAt(rows.count - 1)
            var folder = rows.nodeAt(40)
            verify(folder.isFolder)
            verify(!last.isFolder)
            compare(tree.contentY, 0)
            HubEditorHarness.moveInto(last, folder)
            tryVerify(() => editor.selectedNode !== null && editor.selectedNode.name === last.name)
            var moved = editor.selectedNode
            compare(rows.rowOf(moved), 41, "the first item of the opened folder")
            tryVerify(() => tree.itemAtIndex(41) !== null)
            var item = tree.itemAtIndex(41)
            // Brought into view from above it, then 48 further.
            tryCompare(tree, "contentY", item.y + item.height - tree.height + 48)
            var top = item.y - tree.contentY
            verify(top >= 0 && top + item.height <= tree.height, "in view")

            // Back to the root, where it is the last row again: clamped at the end of the list.
            tree.positionViewAtBeginning()
            HubEditorHarness.moveInto(moved, null)
            tryVerify(() => rows.rowOf(editor.selectedNode) === rows.count - 1)
            tryCompare(tree, "contentY", tree.originY + Math.max(tree.contentHeight - tree.height, 0))
            item = tree.itemAtIndex(rows.count - 1)
            verify(item !== null)
            verify(item.y - tree.contentY + item.height <= tree.height + 0.5)
        }
    }
}
