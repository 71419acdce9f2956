import QtQuick
import QtTest
import Brevantix

// The project editor view's pointer gestures and drops over the real editor (HubEditorHarness, the "mixed" sample):
// clicks, Ctrl-clicks and click-to-deselect with synthesized mouse input, the start of a move drag through a
// recording (or failing) drag starter, and drag events made here handed to the view as its drop area would.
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
    // A drag event as the drop area hands it on.
    Component {
        id: dragEventComponent
        QtObject {
            property real x
            property real y
            property var formats: []
            property QtObject source: null
            property bool hasUrls: false
            property var urls: []
            property string nodeId: ""
            function getDataAsString(format: string): string {
                return format === "hub-node" ? nodeId : ""
            }
        }
    }
    QtObject { id: thisProcess }

    TestCase {
        id: test
        name: "HubEditorGestures"
        when: windowShown

        property QtObject editor: null
        property Item shownView: null

        function openView() {
            if (shownView !== null) {
                shownView.viewModel = null
                shownView = null
            }
            editor = HubEditorHarness.open("mixed")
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
        function treeRow(view, path) {
            var row = findChild(view, "TreeRow:" + path)
            verify(row, path)
            return row
        }
        // A drag event over the middle of `item` (or over the point x, y of the drop area).
        function dragOver(view, item, extra) {
            var area = part(view, "TreeDropArea")
            var point = item.mapToItem(area, item.width / 2, item.height / 2)
            var properties = { x: point.x, y: point.y }
            for (var key in extra)
                properties[key] = extra[key]
            return createTemporaryObject(dragEventComponent, test, properties)
        }
        // A point on the row's name, away from its buttons and expander.
        function namePoint(row) {
            var name = findChild(row, "NameText")
            verify(name)
            return name.mapToItem(row, Math.min(name.width, 20) / 2, name.height / 2)
        }
        function nodeDrag(path) {
            return { formats: ["hub-node"], source: thisProcess, nodeId: HubEditorHarness.nodeIdOf(HubEditorHarness.node(path)) }
        }

        function test_clicks_select_toggle_and_deselect() {
            var view = openView()
            var docs = HubEditorHarness.node("Docs")
            var shared = HubEditorHarness.node("Shared")
            var docsRow = treeRow(view, "Docs")
            var d = namePoint(docsRow)
            mouseClick(docsRow, d.x, d.y)
            compare(editor.selectedNode, docs)
            compare(view.gestureState, 0)
            // Ctrl adds a row and removes it again.
            var sharedRow = treeRow(view, "Shared")
            var s = namePoint(sharedRow)
            mouseClick(sharedRow, s.x, s.y, Qt.LeftButton, Qt.ControlModifier)
            verify(docs.isSelectedScope)
            verify(shared.isSelectedScope)
            // Away from the first click, so that it makes no double click.
            mouseClick(sharedRow, s.x + 30, s.y, Qt.LeftButton, Qt.ControlModifier)
            verify(!shared.isSelectedScope)
            verify(docs.isSelectedScope)
            // A click on the selected row deselects everything; a press alone does not yet.
            mousePress(docsRow, d.x + 30, d.y)
            compare(view.gestureState, 2)
            compare(editor.selectedNode, docs)
            mouseRelease(docsRow, d.x + 30, d.y)
            compare(editor.selectedNode, null)
            verify(!docs.isSelectedScope)
            // A click on the empty space below the rows clears the root selection too.
            editor.selectRootCommand.execute(undefined)
            verify(editor.isRootSelected)
            var tree = part(view, "FileTree")
            mouseClick(tree, 20, tree.height - 5)
            verify(!editor.isRootSelected)
            // A right press selects nothing (its release opens the row's menu, which does).
            mousePress(docsRow, d.x, d.y, Qt.RightButton)
            compare(editor.selectedNode, null)
            compare(view.gestureState, 0)
            mouseRelease(docsRow, d.x, d.y, Qt.RightButton)
            compare(editor.selectedNode, docs)
            verify(view.openMenu !== null)
            view.openMenu.close()
        }

        function test_double_click_selects_alone_and_toggles_the_folder() {
            var view = openView()
            var docs = HubEditorHarness.node("Docs")
            var docsRow = treeRow(view, "Docs")
            verify(!docs.isExpanded)
            var d = namePoint(docsRow)
            mouseDoubleClickSequence(docsRow, d.x, d.y)
            verify(docs.isExpanded)
            compare(editor.selectedNode, docs)
            compare(view.gestureState, 0)
        }

        function test_row_controls_keep_their_clicks() {
            var view = openView()
            var shared = HubEditorHarness.node("Shared")
            var docs = HubEditorHarness.node("Docs")
            editor.selectedNode = docs
            var expander = findChild(treeRow(view, "Shared"), "Expander")
            mouseClick(expander)
            verify(shared.isExpanded)
            compare(editor.selectedNode, docs)
            compare(view.gestureState, 0)
        }

        function test_hover_follows_the_rows_and_the_root_strip() {
            var view = openView()
            var docsRow = treeRow(view, "Docs")
            var d = namePoint(docsRow)
            mouseMove(docsRow, d.x, d.y)
            tryCompare(editor, "hoveredNode", HubEditorHarness.node("Docs"))
            var strip = part(view, "RootStrip")
            mouseMove(strip, strip.width / 2, strip.height / 2)
            tryVerify(() => editor.isRootHovered)
            tryCompare(editor, "hoveredNode", null)
            mouseClick(strip, strip.width / 2, strip.height / 2)
            verify(editor.isRootSelected)
            mouseClick(strip, strip.width / 2, strip.height / 2)
            verify(!editor.isRootSelected)
            mouseMove(root, 2, root.height - 2)
            tryVerify(() => !editor.isRootHovered)
        }

        function test_a_drag_carries_the_node_id_and_moves_only() {
            var view = openView()
            HubEditorHarness.recordDrags(view, false)
            var docsRow = treeRow(view, "Docs")
            var d = namePoint(docsRow)
            var x = d.x
            var y = d.y
            mousePress(docsRow, x, y)
            // Whole pixels here (the 5.9 case is a unit test): 5 and 5 start nothing.
            mouseMove(docsRow, x + 5, y + 5)
            compare(view.gestureState, 1)
            mouseMove(docsRow, x + 6, y)
            compare(view.gestureState, 3)
            tryCompare(view, "gestureState", 0)
            compare(HubEditorHarness.recordedDrags(),
                    ["hub-node=" + HubEditorHarness.nodeIdOf(HubEditorHarness.node("Docs")) + " 2"])
            // The press selected the row; the drag kept it.
            compare(editor.selectedNode, HubEditorHarness.node("Docs"))
            mouseRelease(docsRow, x + 6, y)
            compare(editor.selectedNode, HubEditorHarness.node("Docs"))
        }

        function test_a_failing_drag_start_shows_its_text_and_leaves_no_highlight() {
            var view = openView()
            HubEditorHarness.recordDrags(view, true)
            var docsRow = treeRow(view, "Docs")
            var sharedRow = treeRow(view, "Shared")
            var x = namePoint(docsRow).x
            mousePress(docsRow, x, 10)
            mouseMove(docsRow, x, 30)
            compare(view.gestureState, 3)
            // The drag's first event reaches the tree before the start fails.
            view.treeDragMoved(part(view, "TreeDropArea"), dragOver(view, sharedRow, nodeDrag("Docs")))
            verify(findChild(sharedRow, "DropLayer").visible)
            tryCompare(view, "gestureState", 0)
            compare(editor.validationMessage, "The drag could not be started. Try again.")
            verify(part(view, "ImportValidationBanner").visible)
            verify(!findChild(sharedRow, "DropLayer").visible)
            verify(!part(view, "DropTargetReadout").visible)
            compare(editor.dropTargetFolder, null)
            mouseRelease(docsRow, x, 30)
        }

        function test_drag_feedback_and_leaving_the_card() {
            var view = openView()
            var area = part(view, "TreeDropArea")
            var sharedRow = treeRow(view, "Shared")
            var readout = part(view, "DropTargetReadout")
            // Plain text: no feedback, the action none.
            compare(view.treeDragMoved(area, dragOver(view, sharedRow, { formats: ["text/plain"] })), Qt.IgnoreAction)
            verify(!readout.visible)
            // A node id from another program moves nothing.
            var foreign = nodeDrag("Docs")
            foreign.source = null
            compare(view.treeDragMoved(area, dragOver(view, sharedRow, foreign)), Qt.IgnoreAction)
            verify(!readout.visible)
            // Files: linked, copied.
            compare(view.treeDragMoved(area, dragOver(view, sharedRow, { hasUrls: true, formats: ["text/uri-list"] })),
                    Qt.CopyAction)
            verify(findChild(sharedRow, "DropLayer").visible)
            verify(readout.visible)
            // A row onto itself: refused with its reason.
            compare(view.treeDragMoved(area, dragOver(view, sharedRow, nodeDrag("Shared"))), Qt.IgnoreAction)
            compare(part(view, "DropTargetText").text, "Cannot move a folder into itself or its subfolders.")
            verify(!findChild(sharedRow, "DropLayer").visible)
            // A folder onto another: moved.
            compare(view.treeDragMoved(area, dragOver(view, sharedRow, nodeDrag("Docs"))), Qt.MoveAction)
            verify(findChild(sharedRow, "DropLayer").visible)
            // Leaving the card clears the highlight and the readout at once.
            view.treeDragLeft()
            verify(!findChild(sharedRow, "DropLayer").visible)
            verify(!readout.visible)
            compare(editor.dropTargetFolder, null)
        }

        function test_drag_events_measure_the_rows_once_per_layout() {
            var view = openView()
            var area = part(view, "TreeDropArea")
            var sharedRow = treeRow(view, "Shared")
            var before = view.dropLayoutMeasurements
            var event = dragOver(view, sharedRow, nodeDrag("Docs"))
            for (var i = 0; i < 200; ++i) {
                event.y = event.y + (i % 2 === 0 ? 1 : -1)
                view.treeDragMoved(area, event)
            }
            compare(view.dropLayoutMeasurements, before + 1)
            // A change of the rows measures again.
            HubEditorHarness.node("Docs").isExpanded = true
            tryVerify(() => HubEditorHarness.settled(), 10000)
            waitForRendering(view)
            view.treeDragMoved(area, event)
            compare(view.dropLayoutMeasurements, before + 2)
            view.treeDragLeft()
        }

        function test_drops_move_rows_and_report_unresolved_files() {
            var view = openView()
            var area = part(view, "TreeDropArea")
            var docs = HubEditorHarness.node("Docs")
            compare(view.treeDropped(area, dragOver(view, treeRow(view, "Docs"), nodeDrag("Broken"))), Qt.MoveAction)
            // Moved into Docs, which is expanded, with the moved row selected alone.
            var moved = HubEditorHarness.node("Docs/Broken")
            verify(moved)
            verify(HubEditorHarness.node("Docs").isExpanded)
            compare(editor.selectedNode, moved)
            compare(editor.dropTargetFolder, null)
            verify(!part(view, "DropTargetReadout").visible)
            // Files that give no local items: the failure under "Dropped items".
            waitForRendering(view)
            compare(view.treeDropped(area, dragOver(view, treeRow(view, "Shared"), { hasUrls: true, urls: [] })),
                    Qt.CopyAction)
            tryVerify(() => editor.validationMessage.indexOf("Dropped items") >= 0)
            verify(editor.validationMessage.indexOf("The dropped items could not be resolved to local files or folders.") >= 0)
        }

        function test_leaving_the_window_mid_press_resets_and_clears_the_feedback() {
            var view = openView()
            var docsRow = treeRow(view, "Docs")
            var d = namePoint(docsRow)
            mousePress(docsRow, d.x, d.y)
            compare(view.gestureState, 1)
            view.treeDragMoved(part(view, "TreeDropArea"), dragOver(view, treeRow(view, "Shared"), nodeDrag("Docs")))
            verify(editor.hasDropTarget)
            view.parent = null
            compare(view.gestureState, 0)
            compare(editor.dropTargetFolder, null)
            verify(!editor.hasDragFeedback)
            view.parent = root
            waitForRendering(view)
            mouseRelease(view, 10, 10)
        }

        function test_a_new_editor_mid_press_resets_and_moves_the_focus_requests() {
            var view = openView()
            var old = editor
            var docsRow = treeRow(view, "Docs")
            var d = namePoint(docsRow)
            var pressed = docsRow.mapToItem(view, d.x, d.y)
            mousePress(view, pressed.x, pressed.y)
            compare(view.gestureState, 1)
            view.treeDragMoved(part(view, "TreeDropArea"), dragOver(view, treeRow(view, "Shared"), nodeDrag("Docs")))
            verify(old.hasDropTarget)
            var selections = createTemporaryObject(spyComponent, test, { target: view, signalName: "selectionFocusRequested" })
            var renames = createTemporaryObject(spyComponent, test, { target: view, signalName: "renameFocusRequested" })
            HubEditorHarness.raiseFocusRequests(old)
            compare(selections.count, 1)
            compare(renames.count, 1)

            HubEditorHarness.keepOpen()
            var next = HubEditorHarness.open("mixed")
            tryVerify(() => HubEditorHarness.settled(), 10000)
            view.viewModel = next
            editor = next
            compare(view.gestureState, 0)
            compare(old.dropTargetFolder, null)
            verify(!old.hasDragFeedback)
            HubEditorHarness.raiseFocusRequests(old)
            compare(selections.count, 1)
            compare(renames.count, 1)
            HubEditorHarness.raiseFocusRequests(next)
            compare(selections.count, 2)
            compare(renames.count, 2)
            // The release after the switch clears nothing.
            mouseRelease(view, pressed.x, pressed.y)
            compare(next.selectedNode, null)
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }
}
