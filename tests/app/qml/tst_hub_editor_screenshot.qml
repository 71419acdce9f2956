import QtQuick
import QtQuick.Window
import QtTest
import Brevantix

// The project editor in the test window over the real editor: a mixed project (virtual folders, linked folders and
// files, live items, a linked folder and a linked file gone from disk) opened from the keyboard and the expanders,
// then previewed as a member who may not see one folder. Under Xvfb the pictures are kept.
Rectangle {
    id: root
    width: 1040
    height: 640
    color: Colors.brushBase

    HubFileSystemView {
        id: view
        anchors.fill: parent
        anchors.margins: 16
    }

    TestCase {
    id: testCase
    name: "HubEditorScreenshot"
    when: windowShown

    function test_mixed_project() {
        var editor = HubEditorHarness.open("screenshot")
        tryVerify(() => HubEditorHarness.settled(), 10000)
        view.viewModel = editor
        var window = root.Window.window
        waitForRendering(root)
        var rows = editor.treeRows
        var tree = findChild(view, "FileTree")
        tree.forceActiveFocus()

        // Down to the linked folder, Right opens it and lists its items; the expanders open the virtual folders.
        var shared = HubEditorHarness.node("Shared")
        for (var i = 0; i < rows.count && editor.selectedNode !== shared; ++i)
            keyClick(Qt.Key_Down)
        compare(editor.selectedNode, shared)
        keyClick(Qt.Key_Right)
        tryVerify(() => HubEditorHarness.settled(), 10000)
        tryVerify(() => rows.rowOf(HubEditorHarness.node("Shared/inner")) >= 0)
        waitForRendering(root)
        for (var path of ["Docs", "Private"]) {
            var expander = findChild(findChild(view, "TreeRow:" + path), "Expander")
            mouseClick(expander)
            verify(HubEditorHarness.node(path).isExpanded, path)
        }
        tryVerify(() => HubEditorHarness.settled(), 10000)
        keyClick(Qt.Key_Down)
        waitForRendering(root)
        verify(findChild(view, "TreeRow:Private/salaries.xlsx"))
        verify(findChild(findChild(view, "TreeRow:Broken"), "UnavailableFolderBadge").visible)
        verify(findChild(findChild(view, "TreeRow:Docs/gone.txt"), "UnavailableFileBadge").visible)
        Harness.saveScreenshot(window, "hub-editor-tree")

        // As ann the folder Private and what is in it leave the tree; the banner says whose view it is.
        editor.access.selectedPreviewPrincipal = editor.access.previewPrincipals[0]
        waitForRendering(root)
        verify(findChild(view, "PreviewBanner").visible)
        compare(rows.rowOf(HubEditorHarness.node("Private")), -1)
        verify(rows.rowOf(HubEditorHarness.node("Docs")) >= 0)
        var docs = findChild(findChild(view, "TreeRow:Docs"), "Expander")
        mouseClick(docs)
        tryVerify(() => HubEditorHarness.settled(), 10000)
        waitForRendering(root)
        verify(!findChild(view, "TreeRow:Private"))
        Harness.saveScreenshot(window, "hub-editor-preview")
        view.viewModel = null
    }
    }
}
