import QtQuick
import QtQuick.Controls
import QtTest
import Brevantix
import "contrast.js" as Contrast

// The hub page, owner side, over a real HubViewModel on a temporary database (HubPageHarness): the frame and the
// sidebar, the stacked pages of the main panel, the first-run screen, the project page with its tabs, the Members
// and Settings tabs, and the page's input handling. Every test fails on any QML warning.
Item {
    id: root
    width: 1330
    height: 780

    // Keys the page leaves unhandled reach here.
    property int unhandledReturns: 0
    property int unhandledSaves: 0
    focus: true
    Keys.onReturnPressed: ++root.unhandledReturns
    Keys.onEnterPressed: ++root.unhandledReturns
    Keys.onPressed: event => { if (event.key === Qt.Key_S) ++root.unhandledSaves }

    Component {
        id: pageComponent
        HubView {}
    }
    Component {
        id: prefixBox
        StudioAutoCompleteBox {}
    }

    TestCase {
        id: test
        name: "HubPage"
        when: windowShown

        property var page: null
        property HubViewModel hub: null

        function init() {
            failOnWarning(/.?/)
            root.width = 1330
            root.height = 780
            root.unhandledReturns = 0
            root.unhandledSaves = 0
        }
        function cleanup() {
            page = null
            hub = null
        }

        // A page over a fresh model (see HubPageHarness.reset), settled on its lists.
        function open(projects, joined, signedIn, webhookUrl) {
            hub = HubPageHarness.reset(projects || [], joined || [], signedIn === undefined ? true : signedIn,
                                       webhookUrl || "")
            page = createTemporaryObject(pageComponent, root, { viewModel: hub, width: root.width, height: root.height })
            verify(page)
            tryCompare(hub, "createdProjectCount", (projects || []).length)
            tryCompare(hub, "joinedHubCount", (joined || []).length)
            if ((projects || []).length > 0)
                tryVerify(() => hub.editor !== null && hub.selectedProject !== null)
            tryVerify(() => HubPageHarness.settled())
            waitForRendering(page)
            return page
        }
        function element(name, parent) {
            const found = findChild(parent || page, name)
            verify(found, "no element " + name)
            return found
        }
        function visiblePages() {
            const names = ["HubSetupView", "AllProjectActivityPage", "AllConnectionsPage", "SelectedProjectPage",
                           "JoinedHubPageSlot"]
            return names.filter(name => element(name).visible)
        }
        function card(index) {
            return element("ProjectCard:" + index)
        }
        function cardFrame(index) {
            return findChild(card(index), "projectCard")
        }
        function typeText(item, text) {
            mouseClick(item)
            for (let i = 0; i < text.length; ++i)
                keyClick(text[i])
        }
        function makeEditorDirty() {
            hub.editor.access.newGroupName = "Editors"
            hub.editor.access.addAclGroupCommand.execute(undefined)
            tryVerify(() => hub.editor.hasUnsavedChanges)
        }

        // ---- Frame, sidebar and the pages ----

        function test_first_run_screen_alone_then_a_project_from_it() {
            open([], [])
            compare(visiblePages(), ["HubSetupView"])
            const input = element("SetupProjectNameInput")
            typeText(input, "Atlas")
            // The sidebar's box edits the same name.
            compare(element("NewProjectNameInput").text, "Atlas")
            compare(hub.newProjectName, "Atlas")
            // Centred, at most 620 wide, never sideways.
            const column = element("SetupColumn")
            compare(column.width, 620)
            fuzzyCompare(column.mapToItem(element("HubSetupView"), 0, 0).x + 310, element("HubSetupView").width / 2, 1)
            compare(element("SetupScroll").contentWidth, element("SetupScroll").width)
            keyClick(Qt.Key_Return)
            tryCompare(hub, "createdProjectCount", 1)
            tryVerify(() => hub.selectedProject !== null)
            compare(visiblePages(), ["SelectedProjectPage"])
            compare(element("ProjectTabs").currentIndex, 0)
            compare(hub.serverMonitor.selectedTabIndex, 0)
            compare(element("ProjectTitle").text, "Atlas")
        }

        // A project made while it could not be shared keeps its reason under the button only while the reason holds:
        // a sign-in ends "Sign in before sharing", a later check that finds the project online ends any other;
        // another cause stays.
        function test_a_creation_error_goes_with_its_cause_data() {
            return [
                { tag: "signed in again", status: 4, error: "Your session has expired. Please sign in again.",
                  text: "Project created. Sign in before sharing this project's invite. (Your session has expired. Please sign in again.)",
                  cure: "sign in" },
                { tag: "online at the next check", status: 6, error: "",
                  text: "Project created. Signaling registration did not complete in time.", cure: "copy invite" },
                { tag: "a sign-in does not end a time-out", status: 6, error: "",
                  text: "Project created. Signaling registration did not complete in time.", cure: "sign in",
                  stays: true },
            ]
        }
        function test_a_creation_error_goes_with_its_cause(data) {
            open([], [], false)
            HubPageHarness.setAvailability(data.status, data.error)
            typeText(element("SetupProjectNameInput"), "Atlas")
            keyClick(Qt.Key_Return)
            tryCompare(hub, "createdProjectCount", 1)
            const line = element("ProjectErrorLine")
            tryVerify(() => line.visible)
            compare(line.text, data.text)
            HubPageHarness.setAvailability(0, "")
            if (data.cure === "sign in") {
                HubPageHarness.setSignedIn(true)
            } else {
                HubPageHarness.setSignedIn(true)
                mouseClick(findChild(card(0), "CopyProjectCodeButton"))
                tryCompare(HubPageHarness, "clipboard", hub.selectedCodeDisplay)
            }
            if (data.stays) {
                tryVerify(() => HubPageHarness.settled())
                verify(line.visible, "the time-out is still the last word")
                compare(line.text, data.text)
            } else {
                tryVerify(() => !line.visible)
                compare(hub.errorMessage, null)
            }
        }

        function test_exactly_one_page_shows_for_each_state() {
            open(["Alpha"], [])
            compare(visiblePages(), ["SelectedProjectPage"])
            mouseClick(element("AllProjectActivityButton"))
            tryCompare(hub.serverMonitor, "isAllProjects", true)
            compare(visiblePages(), ["AllProjectActivityPage"])
            compare(hub.selectedProject, null)
            tryCompare(hub.openAllProjectActivityCommand, "running", false)
            mouseClick(element("AllConnectionsButton"))
            tryCompare(hub.serverMonitor, "isAllConnections", true)
            tryCompare(hub.openAllConnectionsCommand, "running", false)
            compare(visiblePages(), ["AllConnectionsPage"])
            mouseClick(card(0))
            tryVerify(() => hub.selectedProject !== null && hub.editor !== null && HubPageHarness.settled())
            compare(visiblePages(), ["SelectedProjectPage"])
            mouseClick(element("CloseCreatedProjectButton"))
            tryCompare(hub, "selectedProject", null)
            compare(visiblePages(), ["HubSetupView"])
        }

        // A joined hub chosen from the monitor's wide views takes the panel alone.
        function test_a_joined_hub_after_the_wide_views_shows_alone() {
            open(["Alpha"], ["AAAA-BBBB-CCCC-DDDD-EEEE"])
            const buttons = ["AllProjectActivityButton", "AllConnectionsButton"]
            const pages = ["AllProjectActivityPage", "AllConnectionsPage"]
            for (let i = 0; i < buttons.length; ++i) {
                mouseClick(element(buttons[i]))
                tryVerify(() => hub.serverMonitor.isAllProjects || hub.serverMonitor.isAllConnections)
                tryCompare(hub.openAllProjectActivityCommand, "running", false)
                tryCompare(hub.openAllConnectionsCommand, "running", false)
                compare(visiblePages(), [pages[i]])
                mouseClick(element("JoinedProjectCard:0"))
                tryVerify(() => hub.selectedJoinedHub !== null && HubPageHarness.settled())
                compare(visiblePages(), ["JoinedHubPageSlot"])
            }
        }

        function test_join_row_offers_join_or_sign_in() {
            open([], [], false)
            verify(element("HubSignInButton").visible)
            verify(!element("JoinHubButton").visible)
            open([], [], true)
            verify(!element("HubSignInButton").visible)
            verify(element("JoinHubButton").visible)
        }

        // Signing in while the page is hidden (it is built in the background) swaps the action in its cell.
        function test_join_row_swaps_its_action_while_hidden() {
            open([], [], false)
            page.visible = false
            HubPageHarness.setSignedIn(true)
            page.visible = true
            const input = element("JoinHubCodeInput")
            const join = element("JoinHubButton")
            tryVerify(() => join.visible && !element("HubSignInButton").visible)
            tryVerify(() => join.mapToItem(page, 0, 0).x >= input.mapToItem(page, input.width, 0).x)
            verify(join.width > 0)
        }

        function test_error_lines_hide_only_for_none() {
            compare(Converters.isNotNull(""), true)
            compare(Converters.isNotNull(null), false)
            compare(Converters.isNotNull(undefined), false)
            open([], [])
            compare(hub.errorMessage, null)
            verify(!element("ProjectErrorLine").visible)
            verify(!element("JoinedErrorLine").visible)
            // An empty name is refused with a text.
            mouseClick(element("CreateHubProjectButton"))
            tryVerify(() => hub.errorMessage !== null)
            verify(element("ProjectErrorLine").visible)
            compare(element("ProjectErrorLine").text, hub.errorMessage)
        }

        function test_sidebar_follows_the_width_and_the_hide_button() {
            open(["Alpha"], [])
            const sidebar = element("ProjectsSidebar")
            page.width = 999
            tryCompare(hub, "isSidebarExpanded", false)
            verify(!sidebar.visible)
            compare(element("HubBody").spacing, 0)
            tryCompare(element("HubMainPanel"), "x", 0)
            tryCompare(element("HubMainPanel"), "width", page.width)
            page.width = 1000
            tryCompare(hub, "isSidebarExpanded", true)
            verify(sidebar.visible)
            tryCompare(sidebar, "width", 260)
            tryCompare(element("HubMainPanel"), "x", 272)
            // The user's choice holds over the width.
            mouseClick(element("CloseProjectsSidebarButton"))
            tryCompare(hub, "isSidebarExpanded", false)
            page.width = 1200
            compare(hub.isSidebarExpanded, false)
        }

        function test_card_buttons_act_on_their_own_card() {
            open(["Alpha", "Beta"], [])
            const alpha = hub.selectedProject
            const beta = card(0).item === alpha ? card(1).item : card(0).item
            const betaIndex = card(0).item === beta ? 0 : 1
            mouseClick(findChild(card(betaIndex), "CopyProjectCodeButton"))
            tryCompare(HubPageHarness, "clipboard", beta.codeDisplay)
            verify(beta.codeDisplay.length > 0)
            compare(hub.selectedProject, alpha)
            HubPageHarness.confirmAnswer = true
            mouseClick(findChild(card(betaIndex), "DeleteProjectButton"))
            tryCompare(hub, "createdProjectCount", 1)
            compare(hub.selectedProject, alpha)
            compare(card(0).item, alpha)
        }

        function test_deleting_the_selected_project_returns_to_the_first_run_screen() {
            open(["Alpha"], [])
            HubPageHarness.confirmAnswer = true
            mouseClick(findChild(card(0), "DeleteProjectButton"))
            tryCompare(hub, "createdProjectCount", 0)
            tryCompare(hub, "selectedProject", null)
            compare(visiblePages(), ["HubSetupView"])
        }

        function test_joined_list_takes_space_only_with_joined_hubs() {
            open(["Alpha"], [])
            const joinedList = element("JoinedProjectList")
            verify(!joinedList.visible)
            const ownWithout = element("OwnSection").y
            open(["Alpha"], ["AAAA-BBBB-CCCC-DDDD-EEEE", "0123-4567-89AB-CDEF-0123"])
            verify(element("JoinedProjectList").visible)
            verify(element("OwnSection").y > ownWithout)
            compare(element("JoinedProjectList").count, 2)
            // Removing a joined hub from its card needs no selection first.
            const first = element("JoinedProjectCard:0")
            HubPageHarness.confirmAnswer = true
            mouseClick(findChild(first, "RemoveJoinedHubButton"))
            tryCompare(hub, "joinedHubCount", 1)
            compare(hub.selectedJoinedHub, null)
        }

        function test_long_and_marked_up_names_are_plain_and_elided() {
            const longText = "N".repeat(200)
            open([longText, "<b>x</b>"], [])
            const names = [findChild(card(0), "ProjectName"), findChild(card(1), "ProjectName")]
            const longName = names[0].text === longText ? names[0] : names[1]
            const marked = names[0].text === longText ? names[1] : names[0]
            verify(longName.truncated)
            verify(element("ProjectsSidebar").width <= 260)
            verify(longName.width < 260)
            compare(marked.text, "<b>x</b>")
            compare(marked.textFormat, Text.PlainText)
        }

        // The project list from the keyboard: Up and Down ask for the card above or below through the same setter
        // as a press (an unsaved prompt included), and the focused list rings the selected card.
        function test_project_cards_move_with_up_and_down() {
            open(["Alpha", "Beta", "Gamma"], [])
            const list = element("ProjectList")
            const model = hub.projects
            const first = model.get(0)
            if (hub.selectedProject !== first) {
                hub.selectedProject = first
                tryVerify(() => hub.selectedProject === first && HubPageHarness.settled())
            }
            list.forceActiveFocus(Qt.TabFocusReason)
            verify(list.activeFocus)
            verify(findChild(card(0), "cardFocusRing").visible)
            keyClick(Qt.Key_Down)
            tryVerify(() => hub.selectedProject === model.get(1) && HubPageHarness.settled())
            keyClick(Qt.Key_Down)
            tryVerify(() => hub.selectedProject === model.get(2) && HubPageHarness.settled())
            keyClick(Qt.Key_Down)
            compare(hub.selectedProject, model.get(2), "the last card stays")
            verify(findChild(card(2), "cardFocusRing").visible)
            verify(!findChild(card(0), "cardFocusRing").visible)
            keyClick(Qt.Key_Up)
            tryVerify(() => hub.selectedProject === model.get(1) && HubPageHarness.settled())
            // Unsaved changes ask first; Cancel keeps the card.
            makeEditorDirty()
            list.forceActiveFocus(Qt.TabFocusReason)
            HubPageHarness.unsavedAnswer = "Cancel"
            keyClick(Qt.Key_Up)
            tryCompare(HubPageHarness, "unsavedPrompts", 1)
            compare(hub.selectedProject, model.get(1))
        }

        // The joined list likewise; a card is selected on the press, before the release.
        function test_joined_cards_select_on_press_and_move_with_up_and_down() {
            open(["Alpha"], ["AAAA-BBBB-CCCC-DDDD-EEEE", "0123-4567-89AB-CDEF-0123"])
            const list = element("JoinedProjectList")
            const model = hub.joinedHubs
            const firstCard = element("JoinedProjectCard:0")
            mousePress(firstCard, 20, 10)
            tryCompare(hub, "selectedJoinedHub", model.get(0), 5000, "selected on the press")
            mouseRelease(firstCard, 20, 10)
            verify(list.activeFocus)
            tryVerify(() => HubPageHarness.settled())
            keyClick(Qt.Key_Down)
            tryVerify(() => hub.selectedJoinedHub === model.get(1) && HubPageHarness.settled())
            keyClick(Qt.Key_Up)
            tryVerify(() => hub.selectedJoinedHub === model.get(0) && HubPageHarness.settled())
        }

        function test_selected_card_wins_over_hover() {
            open(["Alpha", "Beta"], [])
            const selectedIndex = card(0).item === hub.selectedProject ? 0 : 1
            mouseMove(card(selectedIndex), 20, 10)
            const frame = cardFrame(selectedIndex)
            verify(frame.hovered)
            compare(String(frame.frameColor), String(Colors.brushAccent))
            const other = cardFrame(1 - selectedIndex)
            mouseMove(card(1 - selectedIndex), 20, 10)
            verify(other.hovered && !other.selected)
            compare(String(other.frameColor), "#334c9eff")
        }

        function test_a_refused_switch_keeps_the_old_highlight() {
            open(["Alpha", "Beta"], [])
            const alpha = hub.selectedProject
            const alphaIndex = card(0).item === alpha ? 0 : 1
            makeEditorDirty()
            HubPageHarness.unsavedAnswer = "Cancel"
            mouseClick(card(1 - alphaIndex))
            tryCompare(HubPageHarness, "unsavedPrompts", 1)
            compare(hub.selectedProject, alpha)
            verify(card(alphaIndex).selected)
            verify(!card(1 - alphaIndex).selected)
            // Discarding lets the switch through.
            HubPageHarness.unsavedAnswer = "Discard changes"
            mouseClick(card(1 - alphaIndex))
            tryVerify(() => hub.selectedProject !== alpha)
            verify(card(1 - alphaIndex).selected)
            verify(!card(alphaIndex).selected)
        }

        // ---- The project page ----

        function test_sharing_swaps_the_chips_and_start_sharing() {
            open(["Alpha"], [])
            verify(element("InviteCodeChip").visible)
            verify(element("SharingChip").visible)
            verify(!element("StartSharingButton").visible)
            compare(element("InviteCodeText").text, hub.selectedCodeDisplay)
            compare(element("InviteCodeText").font.family, StudioTheme.codeFontFamily)
            mouseClick(element("ProjectSharingToggle"))
            tryCompare(hub, "showStartSharing", true)
            verify(!element("InviteCodeChip").visible)
            verify(!element("SharingChip").visible)
            verify(element("StartSharingButton").visible)
            // The Connections tab offers no copy action while not shared.
            compare(element("ConnectionsTabPage").canCopyInvite, false)
            mouseClick(element("StartSharingButton"))
            tryCompare(hub, "showSharingControls", true)
            verify(element("InviteCodeChip").visible)
            compare(element("ConnectionsTabPage").canCopyInvite, true)
            mouseClick(element("CopyInviteCodeButton"))
            tryCompare(HubPageHarness, "clipboard", hub.selectedCodeDisplay)
        }

        // A card's button tip opens on the pointer and reads against its background; the "Sharing" switch of a
        // shared project is on in the accent colour.
        function test_tooltip_reads_and_the_sharing_switch_shows_on() {
            open(["Alpha"], [])
            const button = findChild(card(0), "CopyProjectCodeButton")
            verify(button)
            const tip = findChild(button, "glyphToolTip")
            verify(tip)
            mouseMove(button, button.width / 2, button.height / 2)
            tryCompare(tip, "opened", true, 5000)
            compare(tip.contentItem.text, "Copy invite code")
            const measured = Contrast.ratio(tip.contentItem.color, Contrast.over(tip.background.color, Colors.brushSurface1))
            verify(measured >= 4.5, "contrast " + measured.toFixed(2))
            mouseMove(root, 1, 1)
            tryCompare(tip, "visible", false, 5000)

            const toggle = element("ProjectSharingToggle")
            verify(toggle.checked)
            const track = findChild(toggle, "switchTrack")
            verify(track, "the styled switch")
            verify(Qt.colorEqual(track.color, Colors.brushAccent), String(track.color))
        }

        function test_tabs_follow_the_monitor_and_four_opens_the_activity() {
            open(["Alpha"], [])
            const tabs = element("ProjectTabs")
            const names = ["FilesTab", "MembersTab", "PendingTab", "SettingsTab", "ActivityTab", "ConnectionsTab"]
            for (let index = 0; index < names.length; ++index) {
                mouseClick(element(names[index]))
                compare(tabs.currentIndex, index)
                compare(hub.serverMonitor.selectedTabIndex, index)
                compare(element("ProjectTabPages").currentIndex, index)
            }
            mouseClick(element("ActivityTab"))
            tryCompare(hub.serverMonitor, "isActivityOpen", true)
            // The monitor's own change reaches the tab row.
            hub.serverMonitor.selectedTabIndex = 1
            compare(tabs.currentIndex, 1)
        }

        function test_a_low_panel_scrolls_the_project_page_and_keeps_the_error_line() {
            open(["Alpha"], [])
            page.height = 500
            const scroll = element("SelectedProjectScroll")
            tryVerify(() => scroll.height < 680)
            compare(element("ProjectGrid").height, 680)
            verify(scroll.contentHeight > scroll.height)
            // The error line lies below the scrolled area.
            const line = element("MonitorErrorLine")
            verify(line.mapToItem(page, 0, 0).y >= scroll.mapToItem(page, 0, scroll.height).y - 1)
            page.height = 900
            tryVerify(() => scroll.height > 680)
            compare(element("ProjectGrid").height, scroll.height)
        }

        // ---- Members ----

        function test_members_tab_adds_with_enter_and_offers_contained_suggestions() {
            open(["Alpha"], [])
            mouseClick(element("MembersTab"))
            verify(element("MembersEmptyState").visible)
            verify(!element("MemberList", element("MembersTabPage")).visible)
            const box = element("MemberEmailBox")
            mouseClick(box.input)
            // All suggestions for an empty text, then those containing the typed text, in any case.
            tryCompare(box, "suggestionsShown", true)
            compare(box.matches.length, 3)
            keyClick("E")
            keyClick("X")
            compare(box.matches.slice().sort(), ["ann@example.com", "carla@example.com"])
            box.input.selectAll()
            keyClick(Qt.Key_Backspace)
            typeText(box.input, "dana@example.com")
            const before = root.unhandledReturns
            keyClick(Qt.Key_Return)
            tryCompare(hub, "membersCountText", "1 member")
            compare(root.unhandledReturns, before)
            verify(!element("MembersEmptyState").visible)
            verify(element("MemberList", element("MembersTabPage")).visible)
            compare(element("MemberList", element("MembersTabPage")).count, 1)
            compare(box.text, "")
            // An invalid address is the command's to refuse, with its text.
            typeText(box.input, "nobody")
            keyClick(Qt.Key_Return)
            tryVerify(() => hub.membersErrorMessage !== null)
            verify(element("MembersErrorLine").visible)
            compare(hub.membersCountText, "1 member")
        }

        // A row's remove button removes that member and no other.
        function test_a_rows_remove_button_removes_that_member() {
            open(["Alpha"], [])
            mouseClick(element("MembersTab"))
            const box = element("MemberEmailBox")
            for (const address of ["ann@example.com", "bea@example.com", "cy@example.com"]) {
                typeText(box.input, address)
                keyClick(Qt.Key_Return)
                tryCompare(box, "text", "")
            }
            tryCompare(hub, "membersCountText", "3 members")
            mouseClick(findChild(element("MemberRow:bea@example.com"), "RemoveMemberButton"))
            tryCompare(hub, "membersCountText", "2 members")
            const list = element("MemberList", element("MembersTabPage"))
            tryCompare(list, "count", 2)
            verify(findChild(list, "MemberRow:ann@example.com"))
            verify(findChild(list, "MemberRow:cy@example.com"))
            verify(!findChild(list, "MemberRow:bea@example.com"))
        }

        // A group card renames its group as typed, narrows its checklist by the filter and keeps the ticks when
        // the filter is cleared; a tick makes the member part of the group and leaves the editor with changes.
        function test_a_group_card_renames_filters_and_ticks() {
            root.height = 1000
            open(["Alpha"], [])
            mouseClick(element("MembersTab"))
            const box = element("MemberEmailBox")
            for (const address of ["ann@example.com", "bea@example.com"]) {
                typeText(box.input, address)
                keyClick(Qt.Key_Return)
                tryCompare(box, "text", "")
            }
            tryCompare(hub, "membersCountText", "2 members")
            typeText(element("NewGroupNameInput"), "Editors")
            mouseClick(element("AddGroupButton"))
            const groups = element("GroupsCard")
            tryVerify(() => findChild(groups, "GroupNameInput") !== null)
            const name = findChild(groups, "GroupNameInput")
            const group = name.parent.parent.parent.group
            verify(group)
            compare(group.name, "Editors")
            name.forceActiveFocus()
            keyClick(Qt.Key_End)
            keyClick(Qt.Key_S)
            compare(group.name, "Editorss", "renamed as typed")
            const checklist = findChild(groups, "GroupMemberChecklist")
            tryCompare(checklist, "count", 2)
            const filter = findChild(groups, "GroupMemberFilter")
            filter.forceActiveFocus()
            for (const c of "BEA")
                keyClick(c)
            tryCompare(checklist, "count", 1)
            const option = findChild(checklist, "GroupMemberOption")
            compare(option.text, "bea@example.com")
            option.forceActiveFocus()
            keyClick(Qt.Key_Space)
            verify(option.checked)
            verify(hub.editor.hasUnsavedChanges)
            filter.forceActiveFocus()
            filter.selectAll()
            keyClick(Qt.Key_Backspace)
            tryCompare(checklist, "count", 2)
            let ticked = []
            for (let i = 0; i < checklist.count; ++i) {
                const row = checklist.itemAtIndex(i)
                const box = findChild(row, "GroupMemberOption")
                if (box.checked)
                    ticked.push(box.text)
            }
            compare(ticked, ["bea@example.com"], "the tick stays once the filter is cleared")
        }

        function test_enter_goes_on_while_the_add_cannot_run() {
            open(["Alpha"], [])
            mouseClick(element("MembersTab"))
            const box = element("MemberEmailBox")
            typeText(box.input, "erin@example.com")
            // Two Enters in one go: the second meets the running add, which cannot run again.
            const before = root.unhandledReturns
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Return)
            tryCompare(hub, "membersCountText", "1 member")
            compare(root.unhandledReturns, before + 1)
        }

        function test_auto_complete_box_keeps_prefix_suggestions_by_default() {
            const box = createTemporaryObject(prefixBox, root, { width: 200, model: ["alpha@x.test", "max@alpha.test"] })
            verify(box)
            compare(box.matches.length, 0)
            box.text = "al"
            compare(box.matches, ["alpha@x.test"])
        }

        function test_discard_save_and_the_dot_follow_the_editor() {
            open(["Alpha"], [])
            mouseClick(element("MembersTab"))
            verify(!element("MembersDiscardButton").enabled)
            verify(!element("MembersSaveButton").enabled)
            verify(!element("MembersUnsavedDot").visible)
            makeEditorDirty()
            verify(element("MembersDiscardButton").enabled)
            verify(element("MembersUnsavedDot").visible)
            compare(element("MembersSaveButton").enabled, hub.editor.canSave)
            mouseClick(element("MembersDiscardButton"))
            tryCompare(hub.editor, "hasUnsavedChanges", false)
            verify(!element("MembersUnsavedDot").visible)
        }

        // ---- Settings ----

        function test_policy_selector_snaps_back_after_a_refusal() {
            open(["Alpha"], [])
            mouseClick(element("SettingsTab"))
            const selector = element("ProjectReceivePolicySelector")
            compare(selector.currentIndex, hub.projectReceivePolicyIndex)
            const start = selector.currentIndex
            // Overwrite needs a confirmation; declined, the selector shows the policy in force.
            HubPageHarness.confirmAnswer = false
            selector.currentIndex = 3
            selector.activated(3)
            tryVerify(() => HubPageHarness.asked.length === 1)
            compare(hub.projectReceivePolicyIndex, start)
            tryCompare(selector, "currentIndex", start)
            // The entry in force again asks nothing and changes nothing.
            selector.activated(start)
            compare(HubPageHarness.asked.length, 1)
            compare(selector.currentIndex, start)
            // Another entry applies once, with its description.
            const description = element("ProjectReceivePolicyDescription").text
            selector.currentIndex = 2
            selector.activated(2)
            tryCompare(hub, "projectReceivePolicyIndex", 2)
            compare(selector.currentIndex, 2)
            verify(element("ProjectReceivePolicyDescription").text !== description)
        }

        // The selector and the check box keep the owner's choice while its command runs (the Overwrite question
        // open, the webhook save on its way) and show the value in force once it has ended.
        function test_settings_keep_the_choice_while_the_command_runs() {
            root.height = 1000
            open(["Alpha"], [])
            mouseClick(element("SettingsTab"))
            const selector = element("ProjectReceivePolicySelector")
            const start = selector.currentIndex
            verify(start !== 3)
            HubPageHarness.holdConfirm = true
            selector.currentIndex = 3
            selector.activated(3)
            tryVerify(() => HubPageHarness.asked.length === 1)
            verify(hub.setProjectReceivePolicyCommand.running)
            compare(selector.currentIndex, 3, "the choice shows while the question is open")
            HubPageHarness.answerConfirm(true)
            tryCompare(hub, "projectReceivePolicyIndex", 3)
            tryVerify(() => !hub.setProjectReceivePolicyCommand.running)
            compare(selector.currentIndex, 3)
            // An entry that asks nothing applies as well, and the selector follows the model afterwards.
            selector.currentIndex = 1
            selector.activated(1)
            tryCompare(hub, "projectReceivePolicyIndex", 1)
            tryVerify(() => !hub.setProjectReceivePolicyCommand.running)
            compare(selector.currentIndex, 1)
            compare(HubPageHarness.asked.length, 1)

            const toggle = element("ProjectWebhookToggle")
            const before = toggle.checked
            mouseClick(toggle)
            verify(hub.setProjectWebhookEnabledCommand.running, "the save runs")
            compare(toggle.checked, !before, "the tick shows while the save runs")
            tryCompare(hub, "isProjectWebhookEnabled", !before)
            tryVerify(() => !hub.setProjectWebhookEnabledCommand.running)
            compare(toggle.checked, !before)
        }

        function test_webhook_address_or_warning() {
            open(["Alpha"], [], true, "https://hooks.studio.test/" + "x".repeat(200))
            mouseClick(element("SettingsTab"))
            verify(element("WebhookUrlText").visible)
            verify(!element("WebhookUnavailableWarning").visible)
            verify(element("WebhookSettingsCard").width <= 760)
            open(["Alpha"], [], true, "")
            mouseClick(element("SettingsTab"))
            verify(!element("WebhookUrlText").visible)
            verify(element("WebhookUnavailableWarning").visible)
            verify(element("ProjectWebhookToggle").enabled)
        }

        function test_webhook_box_returns_to_the_value_in_force_after_a_conflict() {
            root.height = 1000
            open(["Alpha"], [])
            mouseClick(element("SettingsTab"))
            const toggle = element("ProjectWebhookToggle")
            const start = hub.isProjectWebhookEnabled
            compare(toggle.checked, start)
            HubPageHarness.changeWebhookElsewhere("Alpha", !start)
            mouseClick(toggle)
            tryVerify(() => hub.errorMessage !== null)
            compare(hub.isProjectWebhookEnabled, start)
            tryCompare(toggle, "checked", start)
            compare(element("SettingsProjectIdText").text, hub.selectedProject.projectIdDisplay)
            compare(element("SettingsProjectIdText").text, element("ProjectIdText").text)
        }

        // ---- Input ----

        function test_ctrl_s_saves_only_with_exactly_control_on_the_shown_page() {
            open(["Alpha"], [])
            makeEditorDirty()
            root.forceActiveFocus()
            // A save starts at once (the command runs); a key left alone reaches the root.
            keyClick(Qt.Key_S, Qt.ControlModifier | Qt.ShiftModifier)
            verify(!hub.saveProjectCommand.running)
            compare(root.unhandledSaves, 1)
            page.visible = false
            keyClick(Qt.Key_S, Qt.ControlModifier)
            verify(!hub.saveProjectCommand.running)
            compare(root.unhandledSaves, 2)
            page.visible = true
            keyClick(Qt.Key_S, Qt.ControlModifier)
            compare(root.unhandledSaves, 2)
            tryCompare(hub.editor, "hasUnsavedChanges", false)
        }

        function test_activity_age_timer_runs_while_in_a_window() {
            open([], [])
            const timer = element("ActivityAgeTimer")
            compare(timer.interval, 60000)
            verify(timer.running)
        }
    }
}
