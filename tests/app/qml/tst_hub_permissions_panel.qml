import QtQuick
import QtQuick.Controls
import QtTest
import Brevantix

// The project editor's permissions column over the real editor (HubEditorHarness "acl"): a restrictive project with
// a linked folder Shared that ann and the group Editors may browse, a virtual folder Docs whose Download rule names
// no one, twelve members and two groups. Confirmations are answered yes.
Item {
    id: root
    width: 1100
    height: 900

    Component {
        id: viewComponent
        HubFileSystemView {
            anchors.fill: parent
        }
    }

    TestCase {
        id: test
        name: "HubPermissionsPanel"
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
        function card(view, permission) {
            return part(view, "permissionRuleCard:" + permission)
        }
        function select(path) {
            var node = HubEditorHarness.node(path)
            verify(node, path)
            editor.selectedNode = node
            waitForRendering(shownView)
            return node
        }
        // To the simple mode through the switch (its question answered yes).
        function useSimple(view) {
            var segment = part(view, "SimpleSegment")
            tryVerify(() => segment.visible && segment.width > 0)
            waitForRendering(view)
            mouseClick(segment)
            tryVerify(() => editor.access.isPermissive)
            waitForRendering(view)
        }

        function test_tab_or_panel_and_the_column_widths() {
            var view = openView("acl")
            var column = part(view, "PermissionsColumn")
            var tab = part(view, "PermissionsTab")
            var panel = part(view, "PermissionsPanel")
            var treeCard = part(view, "TreeCard")
            // Restrictive: the panel starts open, 400 wide.
            verify(panel.visible)
            verify(!tab.visible)
            compare(column.width, 400)
            compare(panel.width, 400)
            var openTree = treeCard.width

            mouseClick(part(view, "PermissionsCollapseButton"))
            verify(!editor.access.isPermissionsPanelOpen)
            verify(tab.visible)
            verify(!panel.visible)
            tryCompare(column, "width", 36)
            compare(tab.width, 36)
            compare(tab.height, column.height, "the tab covers the body's height")
            waitForRendering(view)
            compare(treeCard.width, openTree + 400 - 36, "the tree takes the freed width")
            // The caption turned by 90 degrees sits in an item as large as the turned text.
            var caption = part(tab, "PermissionsTabCaption")
            verify(caption.height > caption.width)
            compare(caption.children[0].rotation, 90)
            compare(caption.width, caption.children[0].implicitHeight)
            compare(caption.height, caption.children[0].implicitWidth)
            compare(part(tab, "PART_Border").fillColor, Colors.brushSurface2)

            mouseClick(tab)
            verify(editor.access.isPermissionsPanelOpen)
            verify(panel.visible)
            verify(!tab.visible)
            useSimple(view)
            tryCompare(column, "width", 320)
            compare(panel.width, 320)
        }

        function test_the_panel_scrolls_inside_itself() {
            root.height = 420
            var view = openView("acl")
            select("Shared")
            var scroll = part(view, "PermissionsScroll")
            tryVerify(() => scroll.contentHeight > scroll.height)
            verify(part(view, "PermissionsScrollBar").visible)
            mouseWheel(scroll, scroll.width / 2, scroll.height / 2, 0, -240)
            tryVerify(() => scroll.contentY > 0)
            // The tab is not inside the scrolled area.
            mouseClick(part(view, "PermissionsCollapseButton"))
            var tab = part(view, "PermissionsTab")
            compare(tab.parent, part(view, "PermissionsColumn"))
            compare(tab.y, 0)
            root.height = 900
        }

        function test_the_access_mode_decides_what_shows_data() {
            return [
                { tag: "fine-grained", simple: false },
                { tag: "simple", simple: true },
            ]
        }
        function test_the_access_mode_decides_what_shows(data) {
            var view = openView("acl")
            if (data.simple)
                useSimple(view)
            compare(part(view, "PermissiveSegments").visible, data.simple)
            compare(part(view, "RestrictiveSegments").visible, !data.simple)
            compare(part(view, "SimpleUploadsCard").visible, data.simple)
            compare(part(view, "FineGrainedRules").visible, !data.simple)
            compare(part(view, "ViewAsCard").visible, !data.simple)
            compare(part(view, "ModeDefaultsText").text, editor.access.modeDefaultsText)
            compare(part(view, "CustomRuleSummary").text, editor.access.customRuleSummary)
            verify(part(view, "ResetAllPermissionsButton").enabled, "restrictive, or rules left")
        }

        function test_the_active_segment_runs_nothing() {
            var view = openView("acl")
            var asked = HubEditorHarness.confirmations()
            var active = part(view, "FineGrainedSegmentActive")
            verify(!active.enabled)
            mouseClick(active)
            verify(editor.access.isRestrictive)
            compare(HubEditorHarness.confirmations(), asked)
            useSimple(view)
            compare(HubEditorHarness.confirmations(), asked + 1)
            mouseClick(part(view, "SimpleSegmentActive"))
            verify(editor.access.isPermissive)
            compare(HubEditorHarness.confirmations(), asked + 1)
            mouseClick(part(view, "FineGrainedSegment"))
            verify(editor.access.isRestrictive)
        }

        function test_the_upload_card_follows_the_selection() {
            var view = openView("acl")
            useSimple(view)
            var button = part(view, "SimpleUploadButton")
            var scope = part(view, "SimpleUploadScopeSwitch")
            compare(scope.text, "", "no caption of its own")
            select("Docs")
            verify(!button.enabled)
            verify(!scope.enabled)
            // Disabled, the switch still shows the editor's value.
            editor.access.simpleUploadRecursive = false
            compare(scope.checked, false)
            editor.access.simpleUploadRecursive = true
            compare(scope.checked, true)

            var shared = select("Shared")
            verify(button.enabled)
            verify(scope.enabled)
            compare(part(view, "SimpleUploadText").text, "Allow Uploads")
            var treeCard = part(view, "TreeCard")
            var cardHeight = treeCard.height
            mouseClick(button)
            verify(shared.showUploadIcon)
            // The upload warning, the last status line, hides: the tree takes its height (the lines never take
            // the tree's).
            verify(!part(view, "NoUploadFolderWarning").visible)
            tryVerify(() => treeCard.height > cardHeight, 2000, "the tree grows")
            compare(part(view, "SimpleUploadText").text, "Disable Uploads")
            var badge = shared.uploadIconTip
            mouseClick(scope)
            compare(editor.access.simpleUploadRecursive, false)
            compare(scope.checked, false)
            verify(editor.isDirty)
            // Coming back to the folder shows its rule's scope, as the owner left it.
            select("Docs")
            select("Shared")
            compare(scope.checked, false)
            verify(badge.length > 0)
        }

        function test_a_blank_selection_message_hides_only_its_line() {
            var view = openView("acl")
            var message = part(view, "PermissionSelectionMessage")
            var list = part(view, "PermissionRuleList")
            select("Docs")
            compare(editor.access.permissionSelectionMessage, "")
            verify(!message.visible)
            verify(card(view, "Browse").visible)
            verify(card(view, "Upload").visible)
            // Several items: the message shows, the rows stay.
            editor.toggleSelectionCommand.execute(HubEditorHarness.node("Shared"))
            waitForRendering(view)
            verify(message.visible)
            compare(message.text, "Select one item to edit its permissions.")
            verify(card(view, "Browse").visible)
        }

        SignalSpy { id: dirtySpy; signalName: "isDirtyChanged" }
        SignalSpy { id: recursiveSpy; signalName: "isRecursiveChanged" }

        function test_rule_cards_show_their_row() {
            var view = openView("acl")
            dirtySpy.target = editor
            // Docs is a virtual folder: no uploads into it; no Browse rule; a Download rule naming no one.
            select("Docs")
            var upload = card(view, "Upload")
            verify(!part(upload, "PermissionCheckBox").enabled)
            verify(part(upload, "UnavailableReason").visible)
            compare(part(upload, "UnavailableReason").text, "Upload permission requires an available real folder.")
            verify(!part(upload, "RuleSettings").visible)
            var browse = card(view, "Browse")
            verify(!part(browse, "PermissionCheckBox").checked)
            verify(part(browse, "RuleSettings").visible, "a rule that is off shows its settings")
            verify(!part(browse, "RuleSettings").enabled)
            var download = card(view, "Download")
            verify(part(download, "PermissionCheckBox").checked)
            verify(!part(download, "UnavailableReason").visible, "a rule naming no one is valid")
            verify(part(download, "SubjectPicker").visible)
            compare(part(download, "AudienceCombo").displayText, "Selected members or groups")
            compare(part(download, "GroupBadge:Editors").checked, false)
            compare(editor.validationMessage, "")

            // Shared: ann and the group Editors; the other group not.
            select("Shared")
            browse = card(view, "Browse")
            var editors = part(browse, "GroupBadge:Editors")
            var core = part(browse, "GroupBadge:<b>Core</b>")
            verify(editors.checked)
            verify(!core.checked)
            compare(core.contentItem.textFormat, Text.PlainText)
            mouseClick(core)
            verify(core.checked)
            mouseClick(core)
            verify(!core.checked)

            // The member list scrolls past 180, never sideways.
            var members = part(browse, "MemberList")
            compare(members.height, 180)
            verify(members.contentHeight > 180)
            compare(members.contentWidth, members.width)
            verify(part(browse, "MemberScrollBar").visible)
            var ann = part(browse, "MemberCheckBox:ann@example.com")
            verify(ann.checked)
            compare(ann.contentItem.textFormat, Text.PlainText)

            // Ticking the scope rewrites the rule once; the card stays where it is.
            var y = browse.mapToItem(view, 0, 0).y
            var recursive = part(browse, "RecursiveCheckBox")
            recursiveSpy.target = editor.access.permissionRows.get(0)
            verify(recursive.checked)
            compare(HubEditorHarness.node("Shared").accessBadge, "B*")
            mouseClick(recursive)
            compare(recursiveSpy.count, 1)
            verify(!recursive.checked)
            compare(HubEditorHarness.node("Shared").accessBadge, "B")
            compare(card(view, "Browse"), browse)
            compare(browse.mapToItem(view, 0, 0).y, y)

            // "Everyone" hides the picker.
            var audience = part(browse, "AudienceCombo")
            audience.activated(0)
            compare(audience.displayText, "Everyone")
            verify(!part(browse, "SubjectPicker").visible)
            compare(editor.access.permissionRows.get(0).needsSubjects, false)
            recursiveSpy.target = null
            dirtySpy.target = null
        }

        function test_rebuilt_rows_and_a_new_project_write_nothing() {
            var view = openView("acl")
            dirtySpy.target = editor
            for (var path of ["Docs", "Shared", "Docs/report.pdf", "Shared"]) {
                select(path)
                verify(card(view, "Browse"))
            }
            editor.clearSelectionCommand.execute(undefined)
            waitForRendering(view)
            compare(dirtySpy.count, 0)
            verify(!editor.isDirty)
            var first = editor
            // Another project in the same view: neither editor is written.
            var next = HubEditorHarness.open("acl")
            tryVerify(() => HubEditorHarness.settled(), 10000)
            dirtySpy.target = next
            view.viewModel = next
            waitForRendering(view)
            view.viewModel = null
            shownView = null
            compare(dirtySpy.count, 0)
            verify(!next.isDirty)
            dirtySpy.target = null
        }

        function test_view_as_previews_a_member() {
            var view = openView("acl")
            var combo = part(view, "ViewAsCombo")
            var exit = part(view, "ViewAsExitPreviewButton")
            compare(combo.currentIndex, -1)
            compare(combo.displayText, "")
            verify(!exit.visible)
            var labels = []
            for (var i = 0; i < editor.access.previewPrincipals.length; ++i)
                labels.push(editor.access.previewPrincipals[i].label)
            compare(labels[0], "<b>Core</b> (group)")
            compare(labels[1], "Editors (group)")
            var ann = labels.indexOf("ann@example.com")
            verify(ann >= 0)
            combo.activated(ann)
            verify(editor.access.isPreviewActive)
            compare(combo.currentIndex, ann)
            compare(combo.displayText, "ann@example.com")
            verify(exit.visible)
            mouseClick(exit)
            verify(!editor.access.isPreviewActive)
            compare(combo.currentIndex, -1)
        }
    }
}
