import QtQuick
import QtTest
import Brevantix

// The project editor view over the real editor (HubEditorHarness): a temporary project of virtual folders, linked
// folders and files, live items inside a linked folder, a linked folder and a linked file gone from disk, and a
// member whose access rule shows her only one folder.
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
    Component {
        id: rowComponent
        HubFileTreeRow {
            width: 900
        }
    }

    TestCase {
        id: test
        name: "HubFileSystemView"
        when: windowShown

        property QtObject editor: null

        property Item shownView: null

        // A new editor and a view over it; the previous view lets go of its editor first.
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
        function part(view, name) {
            var found = findChild(view, name)
            verify(found, name)
            return found
        }
        function expand(path) {
            var node = HubEditorHarness.node(path)
            verify(node, path)
            node.isExpanded = true
            tryVerify(() => HubEditorHarness.settled(), 10000)
            return node
        }
        function treeRow(view, path) {
            return findChild(view, "TreeRow:" + path)
        }
        function rowOver(node) {
            var row = createTemporaryObject(rowComponent, root, { node: node, editor: editor })
            verify(row)
            return row
        }

        function test_blank_status_lines_stay_hidden() {
            var view = openView("mixed")
            var banner = part(view, "ImportValidationBanner")
            var busy = part(view, "BusyLine")
            var hint = part(view, "SelectionHint")
            verify(!banner.visible)
            verify(!busy.visible)
            verify(!hint.visible)
            HubEditorHarness.setValidationMessage(" \t\u00A0\n")
            verify(!banner.visible, "white space only")
            HubEditorHarness.setValidationMessage("'x': The file or folder no longer exists.")
            verify(banner.visible)
            compare(part(view, "ImportValidationMessage").text, "'x': The file or folder no longer exists.")
            mouseClick(part(view, "DismissImportValidationButton"))
            verify(!banner.visible)
            compare(editor.validationMessage, "")

            editor.processingMessage = "\u2003 \t"
            verify(!busy.visible, "white space only")
            editor.processingMessage = "Checking <b>storage</b>"
            verify(busy.visible)
            compare(part(view, "BusyText").text, "Checking <b>storage</b>")
            editor.processingMessage = ""
            verify(!busy.visible)

            // The selection hint shows for an item inside a linked folder.
            expand("Shared")
            editor.selectedNode = HubEditorHarness.node("Shared/a.txt")
            verify(hint.visible)
            compare(hint.text, "Items inside a linked folder are managed on disk. Remove them in your file manager.")
            editor.selectedNode = HubEditorHarness.node("Docs")
            verify(!hint.visible)

            // The busy line shows while "expand all" runs (held at its first pause, after 64 folders).
            view = openView("long")
            busy = part(view, "BusyLine")
            HubEditorHarness.holdExpansion(true)
            editor.expandAllCommand.execute(undefined)
            tryVerify(() => busy.visible)
            compare(part(view, "BusyText").text, "Expanding all folders...")
            HubEditorHarness.holdExpansion(false)
            tryVerify(() => !busy.visible)
        }

        function test_nodes_swap_the_tree_and_the_empty_state() {
            var view = openView("empty")
            verify(part(view, "EmptyState").visible)
            verify(!part(view, "TreeArea").visible)
            verify(part(view, "RootStrip").visible)
            compare(part(view, "ProjectNameText").text, "Launch <b>Plan</b>")
            compare(part(view, "ProjectNameText").textFormat, Text.PlainText)
            var hint = part(view, "MultiSelectHint")
            compare(hint.text, "Hold Ctrl and click to select multiple items.")

            view = openView("mixed")
            hint = part(view, "MultiSelectHint")
            verify(!part(view, "EmptyState").visible)
            verify(part(view, "TreeArea").visible)
            verify(treeRow(view, "Shared"))
            // The root strip, the preview banner's row and the hint keep their rows.
            var layout = part(view, "TreeCardLayout")
            verify(layout.rootRowHeight > 0)
            compare(layout.previewRowHeight, 0)
            editor.selectedNode = HubEditorHarness.node("Docs")
            verify(hint.visible)
            editor.access.selectedPreviewPrincipal = editor.access.previewPrincipals[0]
            verify(part(view, "PreviewBanner").visible)
            verify(layout.previewRowHeight > 0)
            verify(part(view, "TreeArea").visible)
        }

        SignalSpy { id: selectionSpy; signalName: "selectedNodeChanged" }
        SignalSpy { id: nameSpy; signalName: "nameChanged" }
        SignalSpy { id: editingSpy; signalName: "isEditingChanged" }

        // Only the user's keys and clicks write: neither a new view, nor rows made again, nor scrolling does.
        function test_building_and_rebuilding_writes_nothing() {
            editor = HubEditorHarness.open("mixed")
            tryVerify(() => HubEditorHarness.settled(), 10000)
            var first = editor.treeRows.nodeAt(0)
            selectionSpy.target = editor
            nameSpy.target = first
            editingSpy.target = first
            var view = createTemporaryObject(viewComponent, root, { viewModel: editor })
            waitForRendering(view)
            var before = editor.treeRows.count
            editor.expandAllCommand.execute(undefined)
            tryVerify(() => editor.treeRows.count > before)
            tryVerify(() => HubEditorHarness.settled(), 10000)
            editor.collapseAllCommand.execute(undefined)
            tryVerify(() => IsStringNotEmptyConverter.convert(editor.processingMessage) === false)
            mouseWheel(part(view, "FileTree"), 100, 100, 0, -480)
            waitForRendering(view)
            compare(selectionSpy.count, 0)
            compare(nameSpy.count, 0)
            compare(editingSpy.count, 0)
            selectionSpy.target = null
            nameSpy.target = null
            editingSpy.target = null
        }

        function test_project_actions_have_both_places() {
            var view = openView("empty")
            var actions = part(view, "ProjectActions")
            var tools = part(view, "ToolbarTools")
            compare(actions.y, tools.y)
            verify(actions.x >= tools.x + tools.width)
            view.actionsBelow = true
            waitForRendering(view)
            verify(actions.y >= tools.y + tools.height)
            compare(actions.x + actions.width, part(view, "ToolbarGrid").width)
            // "Discard" and "Save" keep their own themes' paddings.
            compare(part(view, "SaveButton").leftPadding, StudioTheme.buttonPaddingH)
            compare(part(view, "DiscardButton").leftPadding, StudioTheme.buttonPaddingH)
            compare(part(view, "LinkFilesButton").leftPadding, 10)
        }

        function test_readout_icon_and_root_label_rules() {
            var view = openView("mixed")
            var readout = part(view, "DropTargetReadout")
            var icon = part(view, "DropTargetIcon")
            var label = part(view, "RootLabel")
            verify(!readout.visible)
            verify(!readout.enabled, "takes no input")
            HubEditorHarness.setDrag(3, "Linked folders cannot take <i>this</i>.")
            verify(readout.visible)
            verify(!icon.visible)
            compare(part(view, "DropTargetText").text, "Linked folders cannot take <i>this</i>.")
            verify(!label.visible)
            HubEditorHarness.setDrag(1, "")
            verify(icon.visible)
            verify(label.visible, "the root is the target")
            compare(part(view, "DropTargetText").text, "Drop to add at the project root")
            editor.dropTargetFolder = HubEditorHarness.node("Docs")
            verify(!label.visible)
            compare(part(view, "DropTargetText").text, "Drop to add into \"Docs\"")
            editor.dropTargetFolder = null
            HubEditorHarness.setDrag(0, "")
            verify(!readout.visible)
            // Selected or hovered, the root shows no label.
            editor.isRootSelected = true
            editor.isRootHovered = true
            verify(!label.visible)
            verify(part(view, "RootSelectionOverlay").visible)
            verify(part(view, "RootHoverOverlay").visible)
            verify(!part(view, "RootDropOverlay").visible)
        }

        function test_header_is_as_wide_as_the_rows() {
            var view = openView("mixed")
            var header = part(view, "TreeHeader")
            var tree = part(view, "FileTree")
            var scroll = part(view, "TreeScroll")
            verify(!part(view, "TreeScrollBar").visible)
            compare(header.width, tree.width)
            compare(tree.width, scroll.width)

            view = openView("long")
            header = part(view, "TreeHeader")
            tree = part(view, "FileTree")
            scroll = part(view, "TreeScroll")
            var bar = part(view, "TreeScrollBar")
            verify(bar.visible)
            verify(bar.width > 0)
            compare(header.width, tree.width)
            compare(tree.width, scroll.width - bar.width)
            // The wheel scrolls; a drag of the mouse does not.
            compare(tree.contentY, 0)
            mouseDrag(tree, 100, 200, 0, -150)
            compare(tree.contentY, 0)
            mouseWheel(tree, 100, 100, 0, -240)
            tryVerify(() => tree.contentY > 0)
        }

        // One wheel notch moves at least one row; the tree never leaves its extent at either end.
        function test_the_wheel_steps_rows_and_stays_in_bounds() {
            var view = openView("long")
            var tree = part(view, "FileTree")
            verify(tree.contentHeight > tree.height * 2)
            compare(tree.contentY, tree.originY)
            mouseWheel(tree, 100, 100, 0, 120)
            compare(tree.contentY, tree.originY, "nothing above the first row")
            mouseWheel(tree, 100, 100, 0, -120)
            verify(tree.contentY - tree.originY >= 34, "one notch: " + (tree.contentY - tree.originY))
            for (var n = 0; n < 300 && !tree.atYEnd; ++n)
                mouseWheel(tree, 100, 100, 0, -120)
            verify(tree.atYEnd)
            mouseWheel(tree, 100, 100, 0, -360)
            fuzzyCompare(tree.contentY, tree.originY + tree.contentHeight - tree.height, 0.5)
            mouseWheel(tree, 100, 100, 0, 120)
            verify(tree.contentY < tree.originY + tree.contentHeight - tree.height - 33, "and back up a row")
        }

        function test_rows_over_the_node_kinds_data() {
            return [
                { tag: "linked folder at the root", path: "Shared", icon: "RealFolderIcon", badge: "",
                  unavailable: "", arrow: true, menu: true },
                { tag: "nested linked folder", path: "Docs/Nested", icon: "RealFolderIcon", badge: "LinkedFolderBadge",
                  unavailable: "", arrow: true, menu: true },
                { tag: "folder inside a linked folder", path: "Shared/inner", icon: "RealFolderIcon", badge: "",
                  unavailable: "", arrow: true, menu: true },
                { tag: "virtual folder", path: "Docs", icon: "VirtualFolderIcon", badge: "VirtualFolderBadge",
                  unavailable: "", arrow: false, menu: true },
                { tag: "file", path: "Docs/report.pdf", icon: "FileIcon", badge: "", unavailable: "", arrow: true,
                  menu: true },
                { tag: "placeholder", path: "", icon: "FileIcon", badge: "", unavailable: "", arrow: false,
                  menu: false },
                { tag: "unavailable linked folder", path: "Broken", icon: "RealFolderIcon", badge: "",
                  unavailable: "UnavailableFolderBadge", arrow: true, menu: true },
                { tag: "unavailable linked file", path: "Docs/gone.txt", icon: "FileIcon", badge: "",
                  unavailable: "UnavailableFileBadge", arrow: true, menu: true },
            ]
        }
        function test_rows_over_the_node_kinds(data) {
            editor = HubEditorHarness.open("mixed")
            tryVerify(() => HubEditorHarness.settled(), 10000)
            expand("Shared")
            var node = data.path !== "" ? HubEditorHarness.node(data.path)
                                        : HubEditorHarness.node("Shared/inner").children.get(0)
            verify(node)
            if (data.path === "")
                verify(node.isPlaceholder)
            var row = rowOver(node)
            var icons = ["RealFolderIcon", "VirtualFolderIcon", "FileIcon"]
            for (var i = 0; i < icons.length; ++i)
                compare(findChild(row, icons[i]).visible, icons[i] === data.icon, icons[i])
            var badges = ["LinkedFolderBadge", "VirtualFolderBadge"]
            for (i = 0; i < badges.length; ++i)
                compare(findChild(row, badges[i]).visible, badges[i] === data.badge, badges[i])
            var unavailable = ["UnavailableFolderBadge", "UnavailableFileBadge"]
            for (i = 0; i < unavailable.length; ++i)
                compare(findChild(row, unavailable[i]).visible, unavailable[i] === data.unavailable, unavailable[i])
            compare(findChild(row, "PathArrow").visible, data.arrow, "arrow")
            compare(findChild(row, "SourcePathText").visible, data.arrow, "source path")
            compare(findChild(row, "RowMenuButton").visible, data.menu, "menu")
            compare(findChild(row, "VirtualPathText").text, node.virtualPathDisplay)
            compare(findChild(row, "NameText").text, node.name)
            if (data.arrow)
                verify(findChild(row, "SourcePathText").text.indexOf(HubEditorHarness.diskRoot()) === 0)
        }

        function test_strip_order_elision_and_rename_limit() {
            editor = HubEditorHarness.open("long")
            tryVerify(() => HubEditorHarness.settled(), 10000)
            var longNode = null
            for (var i = 0; i < editor.treeRows.count; ++i) {
                var candidate = editor.treeRows.nodeAt(i)
                if (candidate.name.length > 90)
                    longNode = candidate
            }
            verify(longNode)
            var row = rowOver(longNode)
            var strip = findChild(row, "BadgeStrip")
            var order = ["LinkedFolderBadge", "TransferActivityButton", "UploadIcon", "LoadingBar",
                         "VirtualFolderBadge", "UnavailableFolderBadge", "UnavailableFileBadge", "AccessBadge",
                         "DownloadBlockedBadge", "RowMenuButton"]
            // The long name is cut at 320 (or where the strip begins) while the strip keeps its natural width.
            var name = findChild(row, "NameText")
            verify(name.truncated)
            verify(name.width <= 320)
            compare(strip.width, strip.implicitWidth)
            verify(name.mapToItem(row, 0, 0).x + name.width <= strip.mapToItem(row, 0, 0).x)
            for (i = 0; i < order.length; ++i)
                findChild(row, order[i]).visible = true
            waitForRendering(row)
            compare(strip.width, strip.implicitWidth)
            for (i = 1; i < order.length; ++i) {
                var before = findChild(row, order[i - 1])
                var after = findChild(row, order[i])
                verify(before.x + before.width <= after.x, order[i - 1] + " before " + order[i])
            }

            // The rename box takes 120 UTF-16 units and never half of a pair.
            longNode.isEditing = true
            var box = findChild(row, "RenameBox")
            verify(box.visible)
            verify(!name.visible)
            compare(box.maximumLength, 120)
            verify(box.width >= 180 && box.width <= 320)
            box.forceActiveFocus()
            box.selectAll()
            keyClick(Qt.Key_Delete)
            for (i = 0; i < 121; ++i)
                keyClick(Qt.Key_A)
            compare(box.text.length, 120)
            keyClick(Qt.Key_Backspace)
            compare(box.text.length, 119)
            HubEditorHarness.setClipboard("\uD83D\uDE00")
            keySequence(StandardKey.Paste)
            compare(box.text.length, 119, "no lone surrogate")
            var last = box.text.charCodeAt(box.text.length - 1)
            verify(last < 0xD800 || last > 0xDFFF)
            compare(longNode.name, box.text, "the user's text reaches the name")
            longNode.isEditing = false
            verify(name.visible)
        }

        function test_preview_hides_rows_with_their_subtrees() {
            var view = openView("mixed")
            expand("Docs")
            var rows = editor.treeRows
            verify(rows.rowOf(HubEditorHarness.node("Docs/report.pdf")) >= 0)
            var principals = editor.access.previewPrincipals
            var ann = -1
            for (var i = 0; i < principals.length; ++i) {
                if (principals[i].label === "ann@example.com")
                    ann = i
            }
            verify(ann >= 0)
            editor.access.selectedPreviewPrincipal = principals[ann]
            var banner = part(view, "PreviewBanner")
            verify(banner.visible)
            compare(part(view, "PreviewBannerText").text, "Viewing the project as ann@example.com")
            compare(rows.rowOf(HubEditorHarness.node("Docs")), -1)
            compare(rows.rowOf(HubEditorHarness.node("Broken")), -1)
            verify(rows.rowOf(HubEditorHarness.node("Shared")) >= 0)
            waitForRendering(view)
            verify(!treeRow(view, "Docs"))
            verify(treeRow(view, "Shared"))
            // Absent from the rows, not zero-height gaps.
            compare(rows.count, 1)

            mouseClick(part(view, "ExitPreviewButton"))
            verify(!banner.visible)
            verify(rows.rowOf(HubEditorHarness.node("Docs")) >= 0)
            waitForRendering(view)
            verify(treeRow(view, "Docs"))
        }

        function test_keyboard_walks_the_visible_rows() {
            var view = openView("mixed")
            var tree = part(view, "FileTree")
            var rows = editor.treeRows
            tree.forceActiveFocus()
            keyClick(Qt.Key_Down)
            compare(editor.selectedNode, rows.nodeAt(0))
            keyClick(Qt.Key_Down)
            compare(editor.selectedNode, rows.nodeAt(1))
            keyClick(Qt.Key_Up)
            compare(editor.selectedNode, rows.nodeAt(0))
            keyClick(Qt.Key_Up)
            compare(editor.selectedNode, rows.nodeAt(0), "stays at the top")

            // Right on the linked folder expands it: first its placeholder or its listed children, then children.
            var shared = HubEditorHarness.node("Shared")
            editor.selectedNode = shared
            var before = rows.count
            keyClick(Qt.Key_Right)
            verify(shared.isExpanded)
            verify(rows.count > before)
            tryVerify(() => HubEditorHarness.settled(), 10000)
            tryVerify(() => rows.rowOf(HubEditorHarness.node("Shared/a.txt")) >= 0)
            // Right again goes to the first child; Left from there goes back up; Left again collapses.
            keyClick(Qt.Key_Right)
            compare(editor.selectedNode, rows.nodeAt(rows.rowOf(shared) + 1))
            keyClick(Qt.Key_Left)
            compare(editor.selectedNode, shared)
            keyClick(Qt.Key_Left)
            verify(!shared.isExpanded)
            compare(rows.count, before)
            // A click on the expander toggles the folder.
            waitForRendering(view)
            var expander = findChild(treeRow(view, "Shared"), "Expander")
            verify(expander.visible)
            mouseClick(expander)
            verify(shared.isExpanded)
            mouseClick(expander)
            verify(!shared.isExpanded)
        }
    }
}
