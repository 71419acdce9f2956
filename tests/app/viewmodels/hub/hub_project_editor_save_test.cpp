/*
 * Checks how the project editor writes its working copy to the store, gives it up, and tells the
 * user and the page about it. The editor tests open a small sample, edit it, and compare the
 * editor's own state with what a separate load reads back and with the projects raised through
 * ProjectChanged. Much turns on the expected revision: a save passes while it matches the stored
 * one, so tests provoke conflicts by writing to the store behind the editor's back. Questions and
 * messages go to a dialog double that records them. The last two tests need no editor and check
 * the small display types for projects and members.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>

#include "app/utils/service_endpoints.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "tests/app/viewmodels/hub/hub_editor_dialogs.hpp"
#include "tests/app/viewmodels/hub/hub_editor_fixture.hpp"

namespace brevantix::hub_project_editor_save_test {
namespace {

using namespace hub_editor_test;

class HubEditorSaveTest : public HubEditorTest {
protected:
    HubEditorSaveTest() {
        // The hook has to be in place before an editor is opened, since it fills in the
        // environment the editor is given.
        m_environmentHook = [this](HubEditorEnvironment& environment) { environment.Dialogs = &m_dialogs; };
    }

    HubVirtualTree Sample() {
        WriteFile("src/notes.txt", "notes");
        HubVirtualTree tree(m_project.ProjectId);
        // Also keeps the id of Docs in the fixture. Each call builds a new tree, so a second call
        // replaces it.
        m_docs = tree.AddFolder("Docs", std::nullopt).NodeId;
        tree.AddFile("notes.txt", DiskText("src/notes.txt"), m_docs);
        return tree;
    }
    void OpenSample() {
        Open(Sample());
        // Subscribed after opening, so the list holds what saves, settings and reloads raise later
        // and nothing from the opening itself.
        m_changed = Editor().ProjectChanged.Add([this](const HubProject& project) { m_raised.push_back(project); });
    }
    // Reads the store through the fixture's own repository, so it shows what was really written
    // and not what the editor believes.
    HubProjectSnapshot Stored() { return *m_worker.Run(m_projects.LoadSnapshotAsync(m_project.ProjectId)); }
    bool SaveIfDirty() {
        bool result = false;
        // The lambda captures nothing and takes its needs as parameters, because a coroutine keeps
        // its parameters in its own frame while captures stay in the lambda object. Both are
        // references, so the coroutine must finish before this function returns.
        Run([](HubProjectEditorViewModel& editor, bool& out) -> boost::asio::awaitable<void> {
            out = co_await editor.SaveIfDirtyAsync();
        }(Editor(), result));
        return result;
    }
    // A new virtual folder at the root, renamed to `name`.
    void AddFolder(const std::string& name) {
        // With a folder selected, the new one could land inside it; clearing the selection puts it
        // at the root.
        Editor().ClearSelection();
        Editor().NewVirtualFolder();
        // The new folder is expected to be the selected row with its rename open, which is how it
        // is found and named here.
        HubNodeViewModel* row = Editor().SelectedNode();
        ASSERT_NE(row, nullptr);
        row->SetName(QString::fromStdString(name));
        Editor().CommitRename(row);
        // An open rename here means that the name was refused. The assertion leaves only this
        // helper, so the test itself continues.
        ASSERT_FALSE(Editor().IsRenaming());
    }
    // Looks through all nodes at any depth for exactly this name.
    static bool Holds(const HubProjectSnapshot& snapshot, const std::string& name) {
        for (const HubVirtualNode& node : *snapshot.Nodes) {
            if (node.Name == name) return true;
        }
        return false;
    }

    EditorDialogs m_dialogs;
    Guid m_docs;
    std::uint64_t m_changed = 0;
    std::vector<HubProject> m_raised;
};

// The same unusable repository serves both halves. The clean save succeeds because it does not
// touch it, and the save after an edit fails, which proves that the repository really would have
// failed the first one.
TEST_F(HubEditorSaveTest, ACleanSaveDoesNoDatabaseWork) {
    // A repository over a database that cannot be opened: any work would fail the save.
    m_editorRepository = HubProjectRepository((m_root.Path() / "missing" / "none.db").string());
    OpenSample();
    EXPECT_FALSE(Editor().CanSave());
    EXPECT_TRUE(SaveIfDirty());
    EXPECT_TRUE(Editor().ValidationMessage().isEmpty());
    EXPECT_TRUE(m_raised.empty());

    AddFolder("Extra");
    EXPECT_TRUE(Editor().CanSave());
    EXPECT_FALSE(SaveIfDirty());
    EXPECT_EQ(Editor().ValidationMessage(), QStringLiteral("Failed to save the project."));
    // After a failure the edit is still unsaved and the saving state has ended, so the user can
    // try again.
    EXPECT_TRUE(Editor().IsDirty());
    EXPECT_FALSE(Editor().IsSaving());
}

// No CommitRename is called here: the save itself has to commit the open rename, and a name it
// refuses must stop it before anything is written.
TEST_F(HubEditorSaveTest, SavingCommitsOpenRenamesAndStopsAtARefusedOne) {
    OpenSample();
    const std::int32_t revision = Stored().Project.Revision;
    HubNodeViewModel* docs = Row("Docs");
    Editor().BeginRename(docs);
    docs->SetName(QStringLiteral("bad/name"));
    // An open rename alone is enough to allow saving, even though the tree has not changed yet.
    EXPECT_TRUE(Editor().CanSave());
    EXPECT_FALSE(SaveIfDirty());
    EXPECT_EQ(Editor().ValidationMessage(),
              QStringLiteral("Virtual node names cannot contain path separators or traversal segments."));
    // The row stays in edit mode with the refused name, so it can be corrected in place, as
    // happens next.
    EXPECT_TRUE(docs->IsEditing());
    EXPECT_EQ(Stored().Project.Revision, revision);

    docs->SetName(QStringLiteral("Papers"));
    QSignalSpy saving(&Editor(), &HubProjectEditorViewModel::isSavingChanged);
    EXPECT_TRUE(SaveIfDirty());
    // One change when saving begins and one when it ends. The spy was made after the refused save,
    // so that one is not counted.
    EXPECT_EQ(saving.count(), 2);
    EXPECT_TRUE(Holds(Stored(), "Papers"));
    EXPECT_EQ(Stored().Project.Revision, revision + 1);
    EXPECT_EQ(Editor().ExpectedRevision(), revision + 1);
    EXPECT_FALSE(Editor().IsDirty());
    EXPECT_FALSE(Editor().CanSave());
    ASSERT_EQ(m_raised.size(), 1u);
    EXPECT_EQ(m_raised.back().Revision, revision + 1);
}

// A conflict must lose neither side: the edits stay in the editor until the user discards them,
// and the other window's folder stays in the store.
TEST_F(HubEditorSaveTest, AConflictKeepsTheEditsUntilADiscardReloads) {
    OpenSample();
    AddFolder("Mine");
    // Another window saves first.
    HubProjectSnapshot other = Stored();
    // The list is copied first, so the second tree is built over nodes of its own.
    other.Nodes = std::make_shared<std::vector<HubVirtualNode>>(*other.Nodes);
    HubVirtualTree theirs(m_project.ProjectId, other.Nodes, other.Overrides);
    theirs.AddFolder("Theirs", std::nullopt);
    other.Nodes = std::make_shared<std::vector<HubVirtualNode>>(theirs.Nodes());
    // This raises the stored revision, and the editor's expected one is now behind.
    m_worker.Run(m_projects.SaveSnapshotAsync(other, other.Project.Revision, std::nullopt));

    EXPECT_FALSE(SaveIfDirty());
    EXPECT_EQ(Editor().ValidationMessage(),
              QStringLiteral("This project changed elsewhere. Reload to see the latest version."));
    EXPECT_TRUE(Editor().IsDirty());
    EXPECT_NE(Row("Mine"), nullptr);
    EXPECT_FALSE(Holds(Stored(), "Mine"));

    // The dialog double agrees here, so the reload goes ahead.
    Run(Editor().Discard());
    EXPECT_EQ(m_dialogs.Confirms,
              (std::vector<std::string>{
                  "Discard changes|Discard all unsaved changes and reload the project from the last saved state?"}));
    EXPECT_EQ(Row("Mine"), nullptr);
    EXPECT_NE(Row("Theirs"), nullptr);
    EXPECT_FALSE(Editor().IsDirty());
    EXPECT_TRUE(Editor().ValidationMessage().isEmpty());
    // The reload also takes over the stored revision. Without that the save below would meet the
    // same conflict again.
    EXPECT_EQ(Editor().ExpectedRevision(), Stored().Project.Revision);
    ASSERT_FALSE(m_raised.empty());

    AddFolder("Again");
    EXPECT_TRUE(SaveIfDirty());
    EXPECT_TRUE(Holds(Stored(), "Again"));
    // The later save keeps the other window's folder, because the working copy was reloaded with
    // it.
    EXPECT_TRUE(Holds(Stored(), "Theirs"));
}

// The editor's copy still lists Ann in a group when she is deleted, so saving it would write a
// membership for a member who no longer exists. The user gets the same message as for a newer
// revision.
TEST_F(HubEditorSaveTest, ASaveNamingAMemberDeletedSinceTheLoadIsAConflict) {
    HubMemberRepository members(m_db.ConnectionString());
    const HubMember ann = m_worker.Run(
        members.UpsertAsync(HubMember(m_project.ProjectId, "ann@example.com", "ann@example.com", m_clock->UtcNow())));
    HubProjectSnapshot withGroup = Stored();
    const Guid crew = Guid::NewGuid();
    withGroup.Groups = std::make_shared<std::vector<HubGroup>>(std::vector{HubGroup(crew, m_project.ProjectId, "Crew")});
    // Stored before the editor opens, so that the membership is part of the copy it loads.
    withGroup.GroupMembers = std::make_shared<std::vector<HubGroupMember>>(
        std::vector{HubGroupMember(m_project.ProjectId, crew, ann.MemberId)});
    m_worker.Run(m_projects.SaveSnapshotAsync(withGroup, withGroup.Project.Revision, std::nullopt));
    OpenSample();
    AddFolder("Mine");
    // Asserted because the test would prove nothing if no member had been deleted.
    ASSERT_TRUE(m_worker.Run(members.DeleteAsync(m_project.ProjectId, "ann@example.com")));
    EXPECT_FALSE(SaveIfDirty());
    EXPECT_EQ(Editor().ValidationMessage(),
              QStringLiteral("This project changed elsewhere. Reload to see the latest version."));
    EXPECT_TRUE(Editor().IsDirty());
    EXPECT_FALSE(Holds(Stored(), "Mine"));
}

// Each case makes one edit after the save has taken its snapshot. That save must store the earlier
// edit and not the later one, and the editor must remain dirty although the save succeeded. The
// cases share one editor, so their edits add up.
TEST_F(HubEditorSaveTest, AnEditMadeWhileASaveRunsStaysUnsavedUntilTheNextSave) {
    OpenSample();
    struct Case {
        const char* Edit;
        std::function<void()> Make;
        // Whether the stored project holds the edit.
        std::function<bool(const HubProjectSnapshot&)> Stored;
    };
    const std::vector<Case> cases{
        {"a new folder", [&] { AddFolder("During"); },
         [](const HubProjectSnapshot& snapshot) { return Holds(snapshot, "During"); }},
        {"a rename", [&] {
             HubNodeViewModel* docs = Row("Docs");
             Editor().BeginRename(docs);
             docs->SetName(QStringLiteral("Papers"));
             Editor().CommitRename(docs);
         },
         [](const HubProjectSnapshot& snapshot) { return Holds(snapshot, "Papers"); }},
        {"a switch to restrictive access", [&] { Editor().Access().UseRestrictiveMode(); },
         [](const HubProjectSnapshot& snapshot) {
             return snapshot.Project.AccessMode == HubAccessMode::Restrictive;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Edit);
        // Makes the editor dirty with a name of its own per case, such as "Before a rename", so
        // there is something for the first save to write.
        AddFolder("Before " + std::string(c.Edit));
        // A second connection holds the database, so the save waits with its snapshot taken.
        SqliteConnection holder(m_db.ConnectionString());
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write.
        holder.ExecuteScript("BEGIN IMMEDIATE;");
        // Started as a task and not run to its end, because this same thread has to make the edit
        // and release the lock before the save can finish.
        const Task<void> save = SpawnTask(Executor(), Editor().Save(), "save");
        // The edit must not come before this point, or it would still get into the snapshot.
        ASSERT_TRUE(testkit::PumpUntil([&] { return Editor().IsSaving(); }));
        c.Make();
        // The holder has written nothing, so the rollback merely frees the lock.
        holder.ExecuteScript("ROLLBACK;");
        ASSERT_TRUE(testkit::PumpUntil([&] { return save.IsCompleted(); }));
        HubProjectSnapshot stored = Stored();
        EXPECT_TRUE(Holds(stored, "Before " + std::string(c.Edit)));
        EXPECT_FALSE(c.Stored(stored));
        // The revision advances although the editor is still dirty. If it stayed behind, the
        // second save would be refused as a conflict.
        EXPECT_EQ(Editor().ExpectedRevision(), stored.Project.Revision);
        EXPECT_TRUE(Editor().IsDirty());
        EXPECT_TRUE(Editor().CanSave());
        EXPECT_TRUE(Editor().ValidationMessage().isEmpty());
        // The page hears of what was stored; the working copy keeps the edit.
        ASSERT_FALSE(m_raised.empty());
        EXPECT_EQ(m_raised.back().Revision, stored.Project.Revision);
        // Matters in the third case: the working copy is already restrictive, while the project
        // raised must still show the mode that was stored.
        EXPECT_EQ(m_raised.back().AccessMode, stored.Project.AccessMode);

        EXPECT_TRUE(SaveIfDirty());
        stored = Stored();
        EXPECT_TRUE(c.Stored(stored));
        EXPECT_FALSE(Editor().IsDirty());
    }
    EXPECT_TRUE(Editor().Access().IsRestrictive());
    EXPECT_EQ(Editor().Project().AccessMode, HubAccessMode::Restrictive);
}

// Status, webhook and storage policy go straight to the store, past the working copy, and must not
// take an unsaved folder with them or drop it.
TEST_F(HubEditorSaveTest, SettingsAreWrittenAtOnceAndALaterSaveStillPasses) {
    OpenSample();
    AddFolder("Unsaved");
    Run(Editor().SetStatusAsync(HubProjectStatus::Inactive));
    Run(Editor().SetWebhookEnabledAsync(false));
    Run(Editor().SetReceiveStoragePolicyAsync(ReceiveStoragePolicy::Overwrite));
    HubProjectSnapshot stored = Stored();
    EXPECT_EQ(stored.Project.Status, HubProjectStatus::Inactive);
    EXPECT_FALSE(stored.Project.WebhookEnabled);
    EXPECT_EQ(stored.Project.ReceiveStoragePolicy, ReceiveStoragePolicy::Overwrite);
    EXPECT_FALSE(Holds(stored, "Unsaved"));
    EXPECT_TRUE(Editor().IsDirty());
    // Each of the three writes changes the stored revision, and the editor has to follow it for
    // the save below to pass.
    EXPECT_EQ(Editor().ExpectedRevision(), stored.Project.Revision);
    EXPECT_EQ(Editor().Project().Status, HubProjectStatus::Inactive);
    // One per setting written.
    ASSERT_EQ(m_raised.size(), 3u);
    EXPECT_EQ(m_raised.back(), stored.Project);

    EXPECT_TRUE(SaveIfDirty());
    stored = Stored();
    EXPECT_TRUE(Holds(stored, "Unsaved"));
    EXPECT_EQ(stored.Project.Status, HubProjectStatus::Inactive);
    EXPECT_EQ(stored.Project.ReceiveStoragePolicy, ReceiveStoragePolicy::Overwrite);

    // The repository's refusals reach the caller; the expected revision stays.
    const std::int32_t revision = Editor().ExpectedRevision();
    // Written past the editor with the revision it also expects, which leaves the editor one write
    // behind.
    m_worker.Run(m_projects.SetStatusAsync(m_project.ProjectId, HubProjectStatus::Active, revision, std::nullopt));
    // Unlike a failed save, which shows a validation message, a refused setting is thrown to the
    // caller.
    EXPECT_THROW(Run(Editor().SetWebhookEnabledAsync(true)), HubRevisionConflictException);
    EXPECT_EQ(Editor().ExpectedRevision(), revision);
    // The editor's revision is still out of date here, so getting the validation error shows that
    // a bad value is reported ahead of the conflict.
    EXPECT_THROW(Run(Editor().SetStatusAsync(static_cast<HubProjectStatus>(7))), HubValidationException);
}

TEST_F(HubEditorSaveTest, DiscardAsksNothingWhenCleanAndChangesNothingWhenTheProjectIsGone) {
    OpenSample();
    Run(Editor().Discard());
    EXPECT_TRUE(m_dialogs.Confirms.empty());

    AddFolder("Mine");
    m_worker.Run(m_projects.DeleteAsync(m_project.ProjectId));
    // The user agrees, but there is no stored project to load. The working copy must then stay as
    // it was, with the unsaved folder and the dirty state, and the page is told nothing.
    Run(Editor().Discard());
    EXPECT_EQ(m_dialogs.Confirms.size(), 1u);
    EXPECT_TRUE(Editor().IsDirty());
    EXPECT_NE(Row("Mine"), nullptr);
    EXPECT_NE(Row("Docs"), nullptr);
    EXPECT_TRUE(m_raised.empty());

    // Declined: nothing reloads either.
    m_dialogs.Answer = false;
    Run(Editor().Discard());
    EXPECT_NE(Row("Mine"), nullptr);
}

TEST_F(HubEditorSaveTest, WarningsFollowMembersAndUploadRules) {
    OpenSample();
    EXPECT_FALSE(Editor().ShowNoMembersWarning());
    QSignalSpy members(&Editor(), &HubProjectEditorViewModel::showNoMembersWarningChanged);
    Editor().SetHasMembers(false);
    // Setting the same value again must not signal a second time.
    Editor().SetHasMembers(false);
    EXPECT_EQ(members.count(), 1);
    EXPECT_TRUE(Editor().ShowNoMembersWarning());
    EXPECT_EQ(Editor().NoMembersStatusText(),
              QStringLiteral("No members configured yet. Add members on the Members tab before sharing the invite."));
    // The sample has no rule that allows uploads, so this warning shows without further setup.
    EXPECT_FALSE(Editor().HasUploadFolder());
    EXPECT_TRUE(Editor().ShowNoUploadFolderWarning());
    EXPECT_EQ(Editor().UploadStatusText(),
              QStringLiteral("No folder is accepting uploads yet. Members cannot upload."));
    Editor().SetValidationMessage(QStringLiteral("x"));
    Editor().DismissValidationCommand()->execute();
    EXPECT_TRUE(Editor().ValidationMessage().isEmpty());
}

TEST_F(HubEditorSaveTest, TheGuideOpensThroughTheSeamAndAProblemIsShown) {
    std::vector<std::string> opened;
    std::vector<std::string> toasts;
    // Replaces the hook set by the fixture's constructor, so the dialogs have to be passed in
    // again.
    m_environmentHook = [&](HubEditorEnvironment& environment) {
        environment.Dialogs = &m_dialogs;
        // Stands in for the browser: it records the address and reports a problem at once, so the
        // path for a failed opening is the one tested.
        environment.OpenLink = [&](std::string url,
                                   HubEditorEnvironment::ProblemCallback problem) -> boost::asio::awaitable<void> {
            opened.push_back(url);
            problem("Could not open browser", "Open this link in your browser:\n" + url);
            co_return;
        };
        // Joins title, message, kind and seconds with bars, so one string checks all four; the
        // expected text ends in "|0|0".
        environment.ShowToast = [&](const QString& title, const QString& message, int kind, int seconds) {
            toasts.push_back(title.toStdString() + "|" + message.toStdString() + "|" + std::to_string(kind) + "|" +
                             std::to_string(seconds));
        };
    };
    OpenSample();
    const std::string url = HubProjectEditorViewModel::HowItWorksUrl();
    EXPECT_TRUE(url.ends_with("/docs/hubs"));
    EXPECT_EQ(url, ServiceEndpoints::Current().WebSiteUrl + "/docs/hubs");
    Run(Editor().ShowHowItWorks());
    EXPECT_EQ(opened, (std::vector<std::string>{url}));
    EXPECT_EQ(toasts, (std::vector<std::string>{"Could not open browser|Open this link in your browser:\n" + url +
                                                "|0|0"}));
    EXPECT_TRUE(m_dialogs.Messages.empty());

    // Without the main window's toasts: a message box.
    m_editor.reset();
    // Copied before the hook is replaced, and captured by value below. A hook that called the
    // member itself would call itself without end.
    auto withToasts = m_environmentHook;
    m_environmentHook = [&, withToasts](HubEditorEnvironment& environment) {
        withToasts(environment);
        // Has to come after the first hook, which sets the toast function that is cleared here.
        environment.ShowToast = {};
    };
    Open(Sample());
    Run(Editor().ShowHowItWorks());
    EXPECT_EQ(m_dialogs.Messages,
              (std::vector<std::string>{"Could not open browser|Open this link in your browser:\n" + url}));
}

TEST_F(HubEditorSaveTest, DisposingTwiceDoesNothingMore) {
    OpenSample();
    Editor().Dispose();
    EXPECT_TRUE(Editor().IsDisposed());
    Editor().Dispose();
    EXPECT_TRUE(Editor().IsDisposed());
    // A disposed editor writes nothing.
    Run(Editor().Save());
    EXPECT_TRUE(m_raised.empty());
}

TEST(HubProjectDisplayTest, ReadsStatusMonitoringAndCode) {
    testkit::EnsureGuiApplication();
    HubProject project;
    project.ProjectId = Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    project.ServerCode = std::string(64, 'A');
    project.Status = HubProjectStatus::Active;
    HubProjectDisplay display(project);
    EXPECT_EQ(display.StatusText(), QStringLiteral("Active"));
    const std::string client = HubCode::DeriveClientCode(project.ServerCode);
    const QString code = display.CodeDisplay();
    // Five groups have four dashes between them, which leaves 20 of the 24 characters for the code
    // itself.
    ASSERT_EQ(code.size(), 24);
    EXPECT_EQ(code.split(QLatin1Char('-')).size(), 5);
    EXPECT_EQ(code.toStdString(), HubCode::GroupClientCode(client));
    EXPECT_EQ(QString(code).remove(QLatin1Char('-')).toStdString(), client);
    EXPECT_EQ(display.ProjectIdDisplay(), QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));

    QSignalSpy status(&display, &HubProjectDisplay::statusTextChanged);
    project.Status = HubProjectStatus::Inactive;
    display.SetProject(project);
    // The same project again must not raise the signal, so the count below is one for two calls.
    display.SetProject(project);
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(display.StatusText(), QStringLiteral("Inactive"));
    project.ServerCode = "not a code";
    display.SetProject(project);
    // A server code that cannot be used gives an empty text instead of an exception.
    EXPECT_TRUE(display.CodeDisplay().isEmpty());

    struct Case {
        int Active;
        int Pending;
        int Unseen;
        const char* Text;
    };
    // Only active transfers reach the text. With 3 active, 2 pending and 9 unseen it is "3
    // active", and with 5 pending alone it is empty.
    for (const Case& c : std::vector<Case>{{3, 0, 0, "3 active"}, {3, 2, 9, "3 active"}, {0, 5, 0, ""}, {0, 0, 4, ""},
                                           {0, 0, 0, ""}, {1, 0, 0, "1 active"}}) {
        display.SetActiveTransferCount(c.Active);
        display.SetPendingTransferCount(c.Pending);
        display.SetUnseenActivityCount(c.Unseen);
        EXPECT_EQ(display.MonitoringText().toStdString(), c.Text);
    }
    QSignalSpy monitoring(&display, &HubProjectDisplay::monitoringTextChanged);
    // The last case left one active transfer. The signal follows the pending count even though
    // that count does not appear in the text.
    display.SetPendingTransferCount(6);
    EXPECT_EQ(monitoring.count(), 1);
}

TEST(HubMemberDisplayTest, TextAndEqualityFollowTheMember) {
    HubMember member(Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e"), "Ann@Example.com", "ann@example.com",
                     DateTimeOffset());
    const HubMemberDisplay display{member};
    EXPECT_EQ(ToString(display), "HubMemberDisplay { Member = " + ToString(member) + " }");
    EXPECT_EQ(display, HubMemberDisplay{member});
    // Equal displays must hash alike, or they could not serve as keys in an unordered container.
    EXPECT_EQ(std::hash<HubMemberDisplay>()(display), std::hash<HubMemberDisplay>()(HubMemberDisplay{member}));
    HubMember other = member;
    other.EnteredEmail = "bob@example.com";
    // A difference in the email as entered is enough to make two displays unequal, even with the
    // same normalized address.
    EXPECT_NE(display, HubMemberDisplay{other});
}

}  // namespace
}  // namespace brevantix::hub_project_editor_save_test
