// The hub page's own projects: the list, the selection with its unsaved-changes prompt and the editor it opens,
// over a migrated temporary database and the real project editor.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/hub/member/joined_hub_display.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_storage_reader.hpp"
#include "engine/hub/hub_virtual_tree.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/app/viewmodels/hub/hub_page_fixture.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/store/store_fixture.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_view_model_selection_test {
namespace {

using HubSelectionTest = hub_page_test::HubPageTest;

TEST_F(HubSelectionTest, RefreshSelectsTheFirstProjectThenKeepsTheChoiceByIdAndDropsAGoneOne) {
    EXPECT_EQ(Hub().HostSelectionTitle(), "Run your own automations.");
    EXPECT_EQ(Hub().HostSelectionDescription(),
              "Set up a project to share folders, collect uploads and connect your studio's workflow.");
    // An empty list selects nothing.
    Run(Hub().RefreshAsync());
    EXPECT_EQ(Selected(), std::nullopt);
    EXPECT_FALSE(Hub().IsBusy());

    const HubProject first = Create("Alpha");
    // Moves the test clock on between the two creations, so that Alpha and Beta do not carry the
    // same time and their order is not left to a tie.
    m_clock->Advance(std::chrono::seconds(1));
    const HubProject second = Create("Beta");
    Run(Hub().RefreshAsync());
    ASSERT_EQ(Hub().CreatedProjectCount(), 2);
    EXPECT_EQ(Hub().HostSelectionTitle(), "Your projects, in one place");
    EXPECT_EQ(Hub().HostSelectionDescription(),
              "Select a project in the sidebar to manage its files, collaborators and transfers.");
    // Nothing remembered: the first card (the newest access) is selected and opened in the editor.
    const Guid firstListed = Hub().Projects().At(0)->Project().ProjectId;
    ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == firstListed; }));
    EXPECT_EQ(Selected(), firstListed);
    EXPECT_TRUE(Hub().HasProject(firstListed.ToString()));

    // The other project chosen, a refresh keeps it on its new card.
    const HubProject other = firstListed == first.ProjectId ? second : first;
    Pick(other);
    EXPECT_EQ(Selected(), other.ProjectId);
    EXPECT_EQ(Edited(), other.ProjectId);
    Run(Hub().RefreshAsync());
    EXPECT_EQ(Selected(), other.ProjectId);
    // Compares pointers, so the selection must be the very card now in the list and not an older
    // one with the same id.
    EXPECT_EQ(Hub().SelectedProject(), Card(other));

    // Deleted elsewhere: the refresh leaves nothing selected and drops the editor.
    m_worker.Run(m_projects.DeleteAsync(other.ProjectId));
    Run(Hub().RefreshAsync());
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().Editor() == nullptr; }));
    EXPECT_EQ(Selected(), std::nullopt);
    EXPECT_EQ(Hub().CreatedProjectCount(), 1);
}

TEST_F(HubSelectionTest, AFailingLoadKeepsTheListAndShowsTheText) {
    Create("Alpha");
    Run(Hub().RefreshAsync());
    ASSERT_EQ(Names(), std::vector<std::string>{"Alpha"});
    // The projects table gone: listing fails.
    m_db.Exec("PRAGMA foreign_keys = OFF; DROP TABLE HubProjects;");
    testkit::LogCapture log;
    Run(Hub().RefreshAsync());
    EXPECT_EQ(Names(), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(Hub().ErrorMessage(), "Failed to load your projects. Please try again.");
    EXPECT_TRUE(log.Contains(spdlog::level::err, "[Hub] Failed to load projects."));
    // The busy flag has to fall on the failure path as well as after a successful load.
    EXPECT_FALSE(Hub().IsBusy());
}

// Starts each test with Alpha selected and open with unsaved changes, Beta as the project to move
// to, and no dialog recorded. The tests can therefore expect the first box shown to be their own.
class LeavePromptTest : public HubSelectionTest {
protected:
    void SetUp() override {
        m_first = Create("Alpha");
        m_clock->Advance(std::chrono::seconds(1));
        m_second = Create("Beta");
        Run(Hub().RefreshAsync());
        // Alpha is picked explicitly because the refresh selects whichever card is listed first,
        // which need not be Alpha.
        Pick(m_first);
        ASSERT_EQ(Edited(), m_first.ProjectId);
        // Only the flag is set and no item is edited; that is enough for the page to ask before
        // leaving.
        Hub().Editor()->SetIsDirty(true);
        // Clears the record and starts counting last, so that nothing done during the setup is
        // mistaken for a result of the test.
        m_dialogs.Shown.clear();
        CountAnnouncements();
    }
    HubProject m_first;
    HubProject m_second;
};

TEST_F(LeavePromptTest, EachAnswerDecidesWhetherTheSelectionMoves) {
    struct Case {
        std::optional<std::string> Pressed;
        bool BreakSave;
        bool Moves;
    };
    // Save (saved, then a save that fails), Discard, Cancel, the dialog closed.
    const std::vector<Case> cases = {{"Cancel", false, false},
                                     {std::nullopt, false, false},
                                     {"Save", true, false},
                                     {"Discard changes", false, true},
                                     {"Save", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Pressed.value_or("closed") + (c.BreakSave ? " failing" : ""));
        // The id is copied, as the selection may have changed by the time it is compared below.
        // The target is the other project, whichever of the two is selected in this round.
        const Guid from = *Selected();
        const HubProject& target = from == m_first.ProjectId ? m_second : m_first;
        // Set again in each round, because a move opens another editor and the reload after the
        // failing save drops the changes; without it no box would appear.
        Hub().Editor()->SetIsDirty(true);
        if (c.BreakSave) {
            // Another window saved meanwhile: this save meets a newer revision and is not stored.
            m_worker.Run(
                m_projects.SetStatusAsync(from, HubProjectStatus::Inactive, Hub().Editor()->ExpectedRevision()));
        }
        m_dialogs.Answer = c.Pressed;
        m_dialogs.Shown.clear();
        // Taken before the request, so that an announcement made while the request is still
        // running is counted too.
        const int announcedBefore = m_announced;
        EXPECT_EQ(Run(Hub().RequestSelectProjectAsync(Card(target))), c.Moves);
        ASSERT_EQ(m_dialogs.Shown.size(), 1u);
        const CustomMessageBox& box = m_dialogs.Shown[0];
        EXPECT_EQ(box.Title, "Unsaved changes");
        EXPECT_EQ(box.Buttons, (std::vector<std::string>{"Save", "Discard changes", "Cancel"}));
        EXPECT_EQ(box.DefaultButton, "Save");
        EXPECT_EQ(box.CancelButton, "Cancel");
        EXPECT_EQ(box.Icon, MessageBoxIcon::Warning);
        // The request's answer and the loading of the selected project are separate steps, so the
        // load is awaited before the selection and the editor are compared.
        ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().SelectionTask().IsCompleted(); }));
        EXPECT_EQ(Selected(), c.Moves ? target.ProjectId : from);
        if (c.Moves) {
            EXPECT_EQ(Edited(), target.ProjectId);
        } else {
            // Refused: the list is told the selection again.
            ASSERT_TRUE(testkit::PumpUntil([&] { return m_announced > announcedBefore; }));
            // A refusal must not cost any work: after Cancel, a closed box or a failed save, the
            // editor still has its unsaved changes.
            EXPECT_TRUE(Hub().Editor()->HasUnsavedChanges());
        }
        if (c.BreakSave) {
            // Reload the project so that later saves meet the stored revision.
            Run(Hub().Editor()->DiscardAndReloadAsync());
        }
        // Each outcome, the failed save included, has to end the departure, or the next round's
        // request would be refused as a second one.
        EXPECT_EQ(Hub().DepartureState(), HubDepartureState::Idle);
    }
}

TEST_F(LeavePromptTest, TheMessageNamesTheProject) {
    m_dialogs.Answer = "Cancel";
    Run(Hub().RequestSelectProjectAsync(Card(m_second)));
    ASSERT_EQ(m_dialogs.Shown.size(), 1u);
    // The text names Alpha, the project being left, and not Beta, the one asked for.
    EXPECT_EQ(m_dialogs.Shown[0].Text,
              "'Alpha' has unsaved changes to its files. Save them before leaving? Discarding returns the project to "
              "its last saved state.");
}

TEST_F(LeavePromptTest, ADialogThatCannotBeShownCancelsASelectionButSavesOnQuit) {
    // The same failure is met twice with opposite results: a change of selection is given up,
    // while the departure further down saves and goes ahead.
    m_dialogs.Fail = true;
    testkit::LogCapture log;
    EXPECT_FALSE(Run(Hub().RequestSelectProjectAsync(Card(m_second))));
    EXPECT_EQ(Selected(), m_first.ProjectId);
    EXPECT_TRUE(log.Contains(spdlog::level::err, "[Hub] Failed to show the unsaved-changes prompt."));

    int quits = 0;
    // The continuation counts its runs through a reference to a local, which is sound because Run
    // waits for the request before the test returns.
    HubViewModel::Continuation quit = [&quits]() -> boost::asio::awaitable<void> {
        ++quits;
        co_return;
    };
    // The refused selection left the changes unsaved, so this request begins with a dirty editor
    // and the same dialog failure. It must save first and then run the continuation exactly once.
    EXPECT_TRUE(Run(Hub().RequestDepartureAsync(quit, true)));
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(Hub().Editor()->HasUnsavedChanges());
}

TEST_F(LeavePromptTest, ASecondSelectionWhileThePromptIsOpenIsRefusedAndReannounced) {
    // An engaged Held keeps the box open until its result is set, which gives the test time to act
    // while the prompt is pending.
    m_dialogs.Held.emplace();
    Hub().SetSelectedProjectFromList(Card(m_second));
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_dialogs.Shown.size() == 1; }));
    // An open prompt already blocks other ways of leaving the page.
    EXPECT_FALSE(Hub().CanLeaveForQuickTransferInvite());
    const int announcedBefore = m_announced;
    // A click on the same pending target and one on another card: both bounce.
    Hub().SetSelectedProjectFromList(Card(m_second));
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_announced == announcedBefore + 1; }));
    // Run returns while the box is still open, so the refusal is given at once and does not wait
    // for the first request's answer.
    EXPECT_FALSE(Run(Hub().RequestSelectProjectAsync(Card(m_second))));
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_announced == announcedBefore + 2; }));
    EXPECT_EQ(m_dialogs.Shown.size(), 1u);

    // The refused attempts must not have disturbed the first request: its answer still leads to
    // Beta, and no second box has been shown.
    m_dialogs.Held->TrySetResult(std::string("Discard changes"));
    ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == m_second.ProjectId; }));
    EXPECT_EQ(Selected(), m_second.ProjectId);
    EXPECT_EQ(m_dialogs.Shown.size(), 1u);
}

// A refresh while the unsaved-changes box is open replaces the cards: the kept selection moves to the new card of
// the same project, and the answer still switches to the project it was asked for.
TEST_F(LeavePromptTest, ARefreshWhileThePromptIsOpenKeepsTheSelectionOnTheNewCards) {
    m_dialogs.Held.emplace();
    Hub().SetSelectedProjectFromList(Card(m_second));
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_dialogs.Shown.size() == 1; }));
    // A QPointer turns null when its object is destroyed. The comparison with the new card
    // therefore holds whether the old card is gone or still alive, and a new card at a reused
    // address cannot be mistaken for it.
    const QPointer<HubProjectDisplay> oldCard(Card(m_first));
    QSignalSpy busy(&Hub(), &HubViewModel::isBusyChanged);
    const Task<void> refreshing = Start(Hub().RefreshAsync());
    // Busy going on and off again makes two changes, which marks the list as reloaded. The
    // refresh's own task is not awaited here, only after the box has been answered.
    ASSERT_TRUE(testkit::PumpUntil([&] { return busy.count() >= 2; }));
    ASSERT_NE(Card(m_first), nullptr);
    EXPECT_NE(Card(m_first), oldCard.data());
    EXPECT_EQ(Hub().SelectedProject(), Card(m_first)) << "the selection stayed on a card that is gone";
    // The editor must stay on Alpha too, since the box has not been answered and the refresh alone
    // may not decide the move.
    EXPECT_EQ(Edited(), m_first.ProjectId);

    m_dialogs.Held->TrySetResult(std::string("Discard changes"));
    ASSERT_TRUE(testkit::PumpUntil([&] { return refreshing.IsCompleted(); }));
    EXPECT_EQ(Selected(), m_second.ProjectId);
    EXPECT_EQ(Hub().SelectedProject(), Card(m_second));
    ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == m_second.ProjectId; }));
    EXPECT_EQ(m_dialogs.Shown.size(), 1u);
}

// The editor went away between the request and the start of the posted prompt: nothing is left to ask about.
TEST_F(LeavePromptTest, AnEditorGoneBeforeThePromptStartsAsksNothing) {
    const Task<bool> asking = Start(Hub().ConfirmLeaveEditorAsync(false));
    // Queued behind the request: the selection's load clears the editor before the prompt runs.
    Hub().SetSelectedProject(nullptr);
    ASSERT_TRUE(testkit::PumpUntil([&] { return asking.IsCompleted(); }));
    // The fault check comes first because the next line dereferences the result, which exists only
    // if the task finished normally. The result is true: with no editor left, nothing stands in
    // the way of leaving.
    ASSERT_FALSE(asking.IsFaulted());
    EXPECT_TRUE(*asking.TryGetResult());
    EXPECT_TRUE(m_dialogs.Shown.empty());
    EXPECT_EQ(Hub().Editor(), nullptr);
}

// Coming back to the window re-reads the linked storage of the open project with the real editor.
TEST_F(HubSelectionTest, RefreshingFromDiskReadsTheOpenProjectsLinkedFilesAgain) {
    EXPECT_NO_THROW(Run(Hub().RefreshEditorFromDiskAsync()));  // no editor: nothing to do
    const std::filesystem::path file = m_root.Path() / "linked" / "a.txt";
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before anything looks at it.
    std::ofstream(file) << "a";
    const HubProject project = Create("Alpha");
    // The linked file is put into the project by loading its stored snapshot, replacing the nodes
    // and saving against the revision just read. This comes before the refresh, so the editor
    // opens with the file already in it.
    HubProjectSnapshot snapshot = *m_worker.Run(m_projects.LoadSnapshotAsync(project.ProjectId));
    HubVirtualTree tree(project.ProjectId);
    tree.AddFile("a.txt", file.string());
    snapshot.Nodes = std::make_shared<std::vector<HubVirtualNode>>(tree.Nodes());
    m_worker.Run(m_projects.SaveSnapshotAsync(snapshot, snapshot.Project.Revision, std::nullopt));
    Run(Hub().RefreshAsync());
    ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == project.ProjectId; }));
    // Finds the row by name on each call instead of keeping a pointer, since rows may be replaced
    // while the loop is pumped. It returns null until the row exists.
    const auto row = [&]() -> HubNodeViewModel* {
        for (HubNodeViewModel* node : HubProjectEditorViewModel::CollectNodes(Hub().Editor()->RootNodes())) {
            if (node->Name() == QStringLiteral("a.txt")) {
                return node;
            }
        }
        return nullptr;
    };
    // The file has to be seen as available first; otherwise a row that was missing from the start
    // would pass the final check without any second read.
    ASSERT_TRUE(testkit::PumpUntil([&] { return row() && row()->Storage() == HubNodeViewModel::StorageState::Available; }));

    std::filesystem::remove(file);
    Run(Hub().RefreshEditorFromDiskAsync());
    // An invalid task means no storage check is pending, and a completed one means it has ended;
    // either way the row's state can be read.
    ASSERT_TRUE(testkit::PumpUntil([&] { return !row()->StorageTask.IsValid() || row()->StorageTask.IsCompleted(); }));
    EXPECT_TRUE(row()->IsMissingSource());
}

// A refresh (as when the tray opens a hosted project) leaves a selected joined hub alone: no own project is
// selected over it and nothing is asked.
TEST_F(HubSelectionTest, RefreshLeavesASelectedJoinedHubAlone) {
    const std::string code = "AB12CD34EF56AB12CD34";
    m_worker.Run(JoinedHubRepository(m_db.ConnectionString()).SaveAsync(code));
    Create("Alpha");
    // The task is copied into a local so that each poll looks at the same load. The joined hub was
    // saved beforehand, so it can be among the rows searched next.
    const Task<void> loading = Hub().JoinedLoadTask();
    ASSERT_TRUE(testkit::PumpUntil([&] { return loading.IsCompleted(); }));
    JoinedHubDisplay* hub = Hub().JoinedHubs().Find([&](const JoinedHubDisplay& row) { return row.Hub().Code == code; });
    ASSERT_NE(hub, nullptr);
    Hub().SetSelectedJoinedHub(hub);
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().JoinedSelectionTask().IsCompleted(); }));
    Run(Hub().RefreshAsync());
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().SelectionTask().IsCompleted(); }));
    // The same pointer as before the refresh is expected, so the joined rows are not rebuilt by
    // it. The project count of 1 below shows that the refresh did load the own projects.
    EXPECT_EQ(Hub().SelectedJoinedHub(), hub);
    EXPECT_EQ(Selected(), std::nullopt);
    EXPECT_EQ(Hub().CreatedProjectCount(), 1);
    EXPECT_TRUE(m_dialogs.Shown.empty());
}

// A member removed while the selection moves on to another project with the same member: only the first project's
// list loses it.
TEST_F(HubSelectionTest, ARemovalThatOutlivesTheSelectionLeavesTheNewProjectsListAlone) {
    const HubProject first = Create("Alpha");
    m_clock->Advance(std::chrono::seconds(1));
    const HubProject second = Create("Beta");
    Run(Hub().RefreshAsync());
    // Both projects get the same address on purpose: a removal matched against whatever list is on
    // screen would then take the wrong project's member, which the last checks would reveal.
    for (const HubProject& project : {first, second}) {
        Pick(project);
        Hub().SetEmailToAdd("ann@example.com");
        Run(Hub().AddEmailAsync());
        ASSERT_EQ(Hub().Emails().size(), 1u);
    }
    Pick(first);
    ASSERT_EQ(Hub().Emails().size(), 1u);
    // The database's write lock held elsewhere keeps the removal waiting.
    SqliteConnection writer(m_db.ConnectionString());
    // BEGIN IMMEDIATE takes SQLite's write lock at once. Other connections can still read, so the
    // second project can load while the removal waits to write.
    writer.ExecuteScript("BEGIN IMMEDIATE;");
    const Task<void> removing = Start(Hub().RemoveEmailAsync(Hub().Emails()[0]));
    // Waits for the removal to have begun for the first project before the selection moves; moving
    // earlier would test a different order.
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().IsBusy(); }));
    Hub().SetSelectedProject(Card(second));
    const Task<void> loading = Hub().ProjectChangeTask();
    ASSERT_TRUE(testkit::PumpUntil([&] { return loading.IsCompleted() && Edited() == second.ProjectId; }));
    ASSERT_EQ(Hub().Emails().size(), 1u);
    // Confirms that the removal is still waiting after the second project's list has loaded.
    // Without this the overlap that the test is about might not have happened.
    EXPECT_FALSE(removing.IsCompleted());
    // Nothing was written under the lock, so rolling back only releases it and lets the removal go
    // on.
    writer.ExecuteScript("ROLLBACK;");
    ASSERT_TRUE(testkit::PumpUntil([&] { return removing.IsCompleted(); }));
    EXPECT_EQ(Hub().Emails().size(), 1u) << "the other project's member vanished from its list";
    const HubMemberRepository members(m_db.ConnectionString());
    // The database is asked as well as the screen: the first project must really have lost the
    // member, and the second must still have it.
    EXPECT_EQ(m_worker.Run(members.ListForProjectAsync(first.ProjectId)).size(), 0u);
    EXPECT_EQ(m_worker.Run(members.ListForProjectAsync(second.ProjectId)).size(), 1u);
}

TEST_F(HubSelectionTest, TheEditorsSaveUpdatesTheCardAndTellsHosting) {
    const HubProject project = Create("Alpha");
    Run(Hub().RefreshAsync());
    ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == project.ProjectId; }));
    // Changing the status stores the project and so raises its revision. The card is looked up
    // afterwards, and the exact comparison of m_changed allows one notice only, carrying that same
    // revision.
    Run(Hub().Editor()->SetStatusAsync(HubProjectStatus::Inactive));
    EXPECT_EQ(Card(project)->Project().Status, HubProjectStatus::Inactive);
    EXPECT_EQ(m_changed, std::vector<std::string>{project.ProjectId.ToString() + " " +
                                                  std::to_string(Card(project)->Project().Revision)});

    // The editor is handed out only for the settled selection's project.
    EXPECT_EQ(Run(Hub().GetSelectedEditorAsync(project.ProjectId.ToString())), Hub().Editor());
    EXPECT_EQ(Run(Hub().GetSelectedEditorAsync(Guid::NewGuid().ToString())), nullptr);
}

TEST(HubMemberEmailTest, AnAtSignWithANameBeforeAndAFullStopAfterIsEnough) {
    for (const char* valid : {"a@b.c", "a@b@c.d", "a@.", " a@b.c "}) {
        EXPECT_TRUE(HubViewModel::IsValidEmail(valid)) << valid;
    }
    for (const char* invalid : {"@b.c", "a@bc", "a@", "", "   ", " @b.c", "ab.c"}) {
        EXPECT_FALSE(HubViewModel::IsValidEmail(invalid)) << invalid;
    }
}

TEST_F(HubSelectionTest, MembersAreStoredNormalisedCountedAndRemovedWithHostingTold) {
    const HubProject project = Create("Alpha");
    Run(Hub().RefreshAsync());
    ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == project.ProjectId; }));
    EXPECT_EQ(Hub().MembersCountText(), "");
    EXPECT_FALSE(Hub().HasMembers());

    Hub().SetEmailToAdd("  Ann@Example.COM ");
    Run(Hub().AddEmailAsync());
    ASSERT_EQ(Hub().Emails().size(), 1u);
    // The typed text is trimmed and put in lower case, and the entered form is stored that way
    // too, not only the normalised one.
    EXPECT_EQ(Hub().Emails()[0].Member.EnteredEmail, "ann@example.com");
    EXPECT_EQ(Hub().Emails()[0].Member.NormalizedEmail, "ann@example.com");
    // The input is emptied only when the address was accepted; the refused cases below keep it.
    EXPECT_EQ(Hub().EmailToAdd(), "");
    EXPECT_EQ(Hub().MembersCountText(), "1 member");
    EXPECT_TRUE(Hub().HasMembers());

    // The same address in other case and spacing, and malformed ones, are refused and the text is kept.
    struct Case {
        const char* Typed;
        const char* Error;
    };
    for (const Case& c : {Case{" ANN@example.com", "This email address is already a member."},
                          Case{"ann@", "Enter a valid email address."}, Case{"  ", "Enter a valid email address."}}) {
        Hub().SetEmailToAdd(c.Typed);
        Run(Hub().AddEmailAsync());
        EXPECT_EQ(Hub().MembersErrorMessage(), c.Error) << c.Typed;
        EXPECT_EQ(Hub().EmailToAdd(), c.Typed);
        EXPECT_EQ(Hub().Emails().size(), 1u);
    }

    Hub().SetEmailToAdd("bob@example.com");
    Run(Hub().AddEmailAsync());
    // The last refused case left an error behind; a successful addition has to clear it.
    EXPECT_EQ(Hub().MembersErrorMessage(), std::nullopt);
    EXPECT_EQ(Hub().MembersCountText(), "2 members");

    // Reselected, the stored list comes back in order.
    Run(Hub().RefreshAsync());
    ASSERT_EQ(Hub().Emails().size(), 2u);

    // Index 0 is used twice because the list closes up: removing Ann moves Bob to the front. The
    // calls checked below, Ann's and then Bob's, confirm that order.
    Run(Hub().RemoveEmailAsync(Hub().Emails()[0]));
    Run(Hub().RemoveEmailAsync(Hub().Emails()[0]));
    // An empty list gives an empty text and not "0 members".
    EXPECT_EQ(Hub().MembersCountText(), "");
    EXPECT_FALSE(Hub().HasMembers());
    EXPECT_EQ(m_worker.Run(HubMemberRepository(m_db.ConnectionString()).ListForProjectAsync(project.ProjectId)).size(),
              0u);
    // Hosting is told the normalised address of each removed member.
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_runtime.Calls.size() == 2; }));
    // Each call is recorded as "removed", the project id, a further part and the address. The
    // start and end are compared, and the part between them is left unchecked.
    const std::string prefix = "removed " + project.ProjectId.ToString() + " ";
    EXPECT_EQ(m_runtime.Calls[0].substr(0, prefix.size()), prefix);
    EXPECT_TRUE(m_runtime.Calls[0].ends_with(" ann@example.com")) << m_runtime.Calls[0];
    EXPECT_TRUE(m_runtime.Calls[1].ends_with(" bob@example.com")) << m_runtime.Calls[1];
}

}  // namespace
}  // namespace brevantix::hub_view_model_selection_test
