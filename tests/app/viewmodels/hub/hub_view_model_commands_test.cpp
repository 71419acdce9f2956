// The hub page's commands on own projects: create, share, activate, delete and copy, the availability texts, the
// members' hosting notice, and the receive policy and webhook switch, over the real repositories and editor.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/utils/service_endpoints.hpp"
#include "app/viewmodels/commands.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "tests/app/viewmodels/hub/hub_page_fixture.hpp"
#include "tests/testkit/fake_command.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_view_model_commands_test {
namespace {

using Status = HubProjectAvailabilityStatus;

// Adds helpers of two kinds: some act through the page as a user would, others look past it into
// the repository and the database. Tests compare the two, since the page can show one thing while
// another is stored.
class HubCommandsTest : public hub_page_test::HubPageTest {
protected:
    // Creates through the page and waits for the new project's editor.
    void CreateNamed(const std::string& name) {
        Hub().SetNewProjectName(name);
        Run(Hub().CreateProjectAsync());
        // The end of the creation is not enough, because the selection loads its editor in a task
        // of its own. The null check keeps an empty selection and an empty editor from passing as
        // a match.
        ASSERT_TRUE(testkit::PumpUntil([&] {
            return Hub().SelectionTask().IsCompleted() && Hub().SelectedProject() != nullptr && Edited() == Selected();
        }));
    }
    // Runs the command as the view would and waits for its end.
    void Execute(CommandBase* command, const QVariant& parameter = {}) {
        // Only the asynchronous kind of command hands back a task that can be awaited. A command
        // of another kind fails at the assertion instead of being run without a wait.
        auto* async = qobject_cast<AsyncCommand*>(command);
        ASSERT_NE(async, nullptr);
        const Task<void> run = async->ExecuteAsync(parameter);
        ASSERT_TRUE(testkit::PumpUntil([&] { return run.IsCompleted(); }));
    }
    // Reads the stored row, not the page's copy. The optional is dereferenced unchecked, so the
    // project has to exist; the delete test asks the repository directly for that reason.
    HubProject Stored(Guid id) { return *m_worker.Run(m_projects.GetProjectAsync(id)); }
    // The runtime records calls of several kinds in one list, such as the notices about removed
    // members. Filtering by prefix keeps those out of the counts.
    std::vector<std::string> OnlineCalls() {
        std::vector<std::string> calls;
        for (const std::string& call : m_runtime.Calls) {
            if (call.starts_with("online ")) {
                calls.push_back(call);
            }
        }
        return calls;
    }
    // Counts the owner rows of all projects together, so the tests that use it add a single
    // session and expect either one or none.
    int OwnerSessions() {
        return std::stoi(m_db.Scalar("SELECT COUNT(*) FROM HubTransferSessions WHERE Side = 'Owner'"));
    }
    // Writes the session straight into the store, as no transfer runs here. ProjectRef carries the
    // project's id as text, and that is what ties the row to the project whose deletion has to
    // remove it.
    void AddOwnerSession(const HubProject& project) {
        HubTransferSessionRecord record = HubTransferSessionRecord::Create(*m_clock);
        record.TransferId = Guid::NewGuid();
        record.Side = HubTransferSide::Owner;
        record.ProjectRef = project.ProjectId.ToString();
        record.MemberRef = "member";
        record.Direction = HubTransferDirection::Upload;
        m_worker.Run(HubTransferStore(m_db.ConnectionString(), m_clock).UpsertAsync(record));
    }
};

TEST_F(HubCommandsTest, CreateValidatesTheNameSelectsTheProjectAndRenewsTheCode) {
    // A blank name asks nothing and stores nothing.
    Hub().SetNewProjectName("   ");
    Run(Hub().CreateProjectAsync());
    EXPECT_EQ(Hub().ErrorMessage(), "Enter a project name.");
    EXPECT_EQ(Hub().CreatedProjectCount(), 0);

    // The repository's own limit reaches the banner; the code stays for the next attempt.
    const std::string code = Hub().NewProjectCode();
    // Pins down that a code is on offer before the failing attempt, since the comparison further
    // down would also hold for two empty codes.
    ASSERT_EQ(code.size(), 64u);
    // One character more than the 200 that the error message names. The check looks for the number
    // only, so the rest of the wording is free to change.
    Hub().SetNewProjectName(std::string(201, 'n'));
    Run(Hub().CreateProjectAsync());
    ASSERT_TRUE(Hub().ErrorMessage().has_value());
    EXPECT_NE(Hub().ErrorMessage()->find("200"), std::string::npos) << *Hub().ErrorMessage();
    EXPECT_EQ(Hub().CreatedProjectCount(), 0);
    EXPECT_EQ(Hub().NewProjectCode(), code);
    // The busy state has to end on the failing path too, or the page would stay locked after a
    // refused name.
    EXPECT_FALSE(Hub().IsBusy());

    // The spaces around the name are trimmed on the way, so "  Launch " is stored as "Launch".
    CreateNamed("  Launch ");
    ASSERT_EQ(Hub().CreatedProjectCount(), 1);
    const HubProject created = Hub().SelectedProject()->Project();
    EXPECT_EQ(created.Name, "Launch");
    EXPECT_EQ(created.Status, HubProjectStatus::Active);
    // The project takes the code that was on offer, unchanged by the two failed attempts. The page
    // must then offer a fresh one, or the next project would be created with the same code.
    EXPECT_EQ(created.ServerCode, code);
    EXPECT_EQ(Hub().NewProjectName(), "");
    EXPECT_NE(Hub().NewProjectCode(), code);
    EXPECT_EQ(Hub().ErrorMessage(), std::nullopt);
    EXPECT_TRUE(Hub().IsProjectActive());
    EXPECT_TRUE(Hub().ShowSharingControls());
    EXPECT_FALSE(Hub().ShowStartSharing());
    // Comparing the whole list shows that hosting was asked once, for this project, and not at all
    // for the two refused names.
    EXPECT_EQ(OnlineCalls(), std::vector<std::string>{"online " + created.ProjectId.ToString() + " 0"});
    EXPECT_FALSE(Hub().IsBusy());
}

TEST_F(HubCommandsTest, TheNewProjectsWebhookSwitchFollowsTheDefaultOnlyWhenWebhooksAreAvailable) {
    struct Case {
        bool Available;
        bool Default;
        bool Expected;
    };
    // The expected value is both flags taken together. The third case is the telling one: the
    // default is on, but without webhooks the new project still gets them switched off.
    for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(std::to_string(c.Available) + std::to_string(c.Default));
        // The old page is dropped first, so that the next call to Hub() builds one that uses the
        // replaced providers.
        m_hub.reset();
        m_providers.WebhooksAvailable = [&c] { return c.Available; };
        m_providers.GlobalWebhookDefault = [&c] { return c.Default; };
        CreateNamed("Hooks");
        EXPECT_EQ(Stored(Hub().SelectedProject()->Project().ProjectId).WebhookEnabled, c.Expected);
        EXPECT_EQ(Hub().IsWebhookAvailable(), c.Available);
        EXPECT_EQ(Hub().ShowWebhookUnavailableWarning(), !c.Available);
    }
}

TEST_F(HubCommandsTest, CreateAsksAboutUnsavedChangesFirstAndReportsAProjectThatIsNotOnline) {
    CreateNamed("First");
    const Guid first = *Selected();
    // The flag alone is enough to make the page ask before it leaves the project; no real edit is
    // needed.
    Hub().Editor()->SetIsDirty(true);
    m_dialogs.Answer = "Cancel";
    Hub().SetNewProjectName("Second");
    Run(Hub().CreateProjectAsync());
    EXPECT_EQ(m_dialogs.Shown.size(), 1u);
    EXPECT_EQ(Hub().CreatedProjectCount(), 1);
    EXPECT_EQ(Selected(), first);
    // The typed name survives the cancelled attempt, and the next call relies on it: it creates
    // "Second" without the name being set again.
    EXPECT_EQ(Hub().NewProjectName(), "Second");

    // Leaving is allowed, but hosting cannot bring the new project online.
    m_dialogs.Answer = "Discard changes";
    // Hosting only refuses from here on, so the first project is not affected. The creation itself
    // is not undone: the project is stored and selected, and the message joins the success with
    // the reason it is not online.
    m_runtime.Availability = HubProjectAvailabilityResult::Failed(Status::Stopped, std::nullopt);
    Run(Hub().CreateProjectAsync());
    EXPECT_EQ(Hub().CreatedProjectCount(), 2);
    EXPECT_NE(Selected(), first);
    EXPECT_EQ(Hub().ErrorMessage(), "Project created. Hub hosting is stopped.");
}

TEST_F(HubCommandsTest, AvailabilityTextsNameTheStatusAndTheError) {
    struct Case {
        Status Value;
        std::optional<std::string> Error;
        std::string Text;
    };
    // An error is appended in brackets after the text, as with "code_taken". The blank error of
    // the Inactive case counts as none, so no empty brackets appear. The status given as the bare
    // number 8 gets the same text as HostUnavailable.
    const std::vector<Case> cases = {
        {Status::ProjectNotFound, std::nullopt, "This project no longer exists."},
        {Status::Inactive, " ", "Activate this project before sharing its invite."},
        {Status::RegistrationRejected, "code_taken",
         "The signaling server rejected this project's registration. (code_taken)"},
        {Status::AuthenticationRequired, std::nullopt, "Sign in before sharing this project's invite."},
        {Status::HostUnavailable, std::nullopt, "Hub hosting is currently unavailable."},
        {Status::TimedOut, std::nullopt, "Signaling registration did not complete in time."},
        {Status::Stopped, std::nullopt, "Hub hosting is stopped."},
        {Status::AnonymousBlocked, std::nullopt, "Sign in to host Hub projects."},
        {Status::WorkspaceMismatch, std::nullopt, "This project belongs to a different workspace."},
        {Status::HardwareHashRequired, std::nullopt, "This device is not authorized to host Hub projects."},
        {static_cast<Status>(8), std::nullopt, "Hub hosting is currently unavailable."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HubViewModel::DescribeProjectAvailability(HubProjectAvailabilityResult::Failed(c.Value, c.Error)),
                  c.Text);
    }
}

TEST_F(HubCommandsTest, ACancelledOrFailingRequestForAvailabilityBecomesAResult) {
    // No project with this id is stored. The method passes the question on to hosting and does not
    // look the project up first.
    const Guid id = Guid::NewGuid();
    // No callback: nothing stands in the way.
    EXPECT_TRUE(Run(Hub().EnsureProjectAvailabilityAsync(id)).IsOnline());

    // What hosting throws must not escape to the caller, who expects a result in every case. A
    // cancellation becomes TimedOut with a fixed error word, which the text then shows in
    // brackets.
    m_runtime.OnlineFailure = std::make_exception_ptr(OperationCanceledException());
    const HubProjectAvailabilityResult cancelled = Run(Hub().EnsureProjectAvailabilityAsync(id));
    EXPECT_EQ(cancelled, HubProjectAvailabilityResult::Failed(Status::TimedOut, "hub_registration_cancelled"));
    EXPECT_EQ(HubViewModel::DescribeProjectAvailability(cancelled),
              "Signaling registration did not complete in time. (hub_registration_cancelled)");

    testkit::LogCapture log;
    // Other exceptions become HostUnavailable and carry the exception's own message as the error.
    // The log names the project, which the result does not.
    m_runtime.OnlineFailure = std::make_exception_ptr(std::runtime_error("the broker pipe closed"));
    EXPECT_EQ(Run(Hub().EnsureProjectAvailabilityAsync(id)),
              HubProjectAvailabilityResult::Failed(Status::HostUnavailable, "the broker pipe closed"));
    EXPECT_TRUE(log.Contains(spdlog::level::err, "[Hub] Failed to make project " + id.ToString() + " available."));
}

TEST_F(HubCommandsTest, AnInviteIsCopiedOnlyWhileTheProjectIsOnlineTheIdAlways) {
    CreateNamed("Launch");
    HubProjectDisplay* card = Hub().SelectedProject();
    // Changed after the creation, so the project is active and selected but its invite would lead
    // nowhere. The copy therefore asks hosting again at this moment and does not trust an earlier
    // answer.
    m_runtime.Availability = HubProjectAvailabilityResult::Failed(Status::Stopped, std::nullopt);
    Run(Hub().CopyProjectCodeAsync(card));
    EXPECT_EQ(m_clipboard, std::nullopt);
    ASSERT_EQ(m_toasts.size(), 1u);
    EXPECT_EQ(m_toasts[0], (Toast{"Invite unavailable", "Hub hosting is stopped.", 3, 0}));

    m_toasts.clear();
    // Hosting is still stopped here. The id is only a name for the project and not a way in, so it
    // is copied without asking.
    Run(Hub().CopySelectedProjectIdAsync());
    EXPECT_EQ(m_clipboard, card->ProjectIdDisplay().toStdString());
    ASSERT_EQ(m_toasts.size(), 1u);
    EXPECT_EQ(m_toasts[0], (Toast{"Copied", "Project ID copied to the clipboard.", 1, 5}));

    m_toasts.clear();
    m_runtime.Availability = HubProjectAvailabilityResult::Online();
    // The card travels as a QObject pointer inside a QVariant, which is the form in which a QML
    // view hands an object to a command.
    Execute(Hub().CopyProjectCodeCommand(), QVariant::fromValue<QObject*>(card));
    EXPECT_EQ(m_clipboard, card->CodeDisplay().toStdString());
    EXPECT_EQ(m_toasts.back(), (Toast{"Copied", "Invite code copied to the clipboard.", 1, 5}));

    // A window without a clipboard copies nothing and says nothing.
    m_toasts.clear();
    m_hasClipboard = false;
    m_clipboard.reset();
    // The success message depends on the copy having happened, so without a clipboard the toast
    // has to be left out as well.
    Run(Hub().CopySelectedProjectIdAsync());
    EXPECT_EQ(m_clipboard, std::nullopt);
    EXPECT_TRUE(m_toasts.empty());
}

TEST_F(HubCommandsTest, StartSharingSavesActivatesAndChecksAvailability) {
    CreateNamed("Launch");
    const Guid id = *Selected();
    // Done through the editor and not the repository, so that the editor knows the new revision
    // and the next step starts without a conflict.
    Run(Hub().Editor()->SetStatusAsync(HubProjectStatus::Inactive));
    EXPECT_TRUE(Hub().ShowStartSharing());
    // Removes the request made by the creation, so the counts below start at zero.
    m_runtime.Calls.clear();

    // The save meets a newer revision stored elsewhere: nothing is activated and the page is not busy.
    Hub().Editor()->SetIsDirty(true);
    // This write goes past the editor and raises the stored revision, while the editor keeps the
    // old one as its expectation. Because the editor is dirty, sharing has to save first, and that
    // save fails on the revision.
    m_worker.Run(m_projects.SetWebhookEnabledAsync(id, false, Hub().Editor()->ExpectedRevision()));
    Run(Hub().StartSharingAsync());
    EXPECT_EQ(Stored(id).Status, HubProjectStatus::Inactive);
    EXPECT_TRUE(OnlineCalls().empty());
    EXPECT_FALSE(Hub().IsBusy());
    // Brings the editor back to the stored revision. Without it the toggle below would run into
    // the same conflict.
    Run(Hub().Editor()->DiscardAndReloadAsync());

    // Toggling an inactive project starts sharing; the project is told to come online.
    Run(Hub().ToggleProjectStatusAsync());
    EXPECT_EQ(Stored(id).Status, HubProjectStatus::Active);
    EXPECT_TRUE(Hub().IsProjectActive());
    // Only the toggle has asked hosting since the calls were cleared. The count is still one after
    // the deactivation further down, which shows that switching off does not ask.
    EXPECT_EQ(OnlineCalls().size(), 1u);
    EXPECT_EQ(Hub().ErrorMessage(), std::nullopt);

    // Toggling an active one deactivates it without asking hosting.
    Run(Hub().ToggleProjectStatusAsync());
    EXPECT_EQ(Stored(id).Status, HubProjectStatus::Inactive);
    EXPECT_EQ(OnlineCalls().size(), 1u);
    EXPECT_FALSE(Hub().IsBusy());

    // Changed elsewhere meanwhile: the conflict text, the stored state kept.
    m_worker.Run(m_projects.SetWebhookEnabledAsync(id, true, Hub().Editor()->ExpectedRevision()));
    // The editor has no unsaved changes this time, so there is no save to fail. The status change
    // itself carries the outdated revision and is refused by the repository.
    Run(Hub().ToggleProjectStatusAsync());
    EXPECT_EQ(Hub().ErrorMessage(), "This project changed elsewhere. Refresh and try again.");
    EXPECT_EQ(Stored(id).Status, HubProjectStatus::Inactive);
    EXPECT_FALSE(Hub().IsBusy());
}

TEST_F(HubCommandsTest, SettingTheActiveFlagRunsTheToggleOnlyForANewValue) {
    CreateNamed("Launch");
    const Guid id = *Selected();
    // The revision serves as a trace of any write. The status alone could not show a needless one,
    // since it would read Active before and after.
    const int revision = Stored(id).Revision;
    Hub().SetIsProjectActive(true);
    // The command can still be started, so the setter did not set it running for a value that was
    // already in force.
    EXPECT_TRUE(Hub().ToggleProjectStatusCommand()->canExecute());
    EXPECT_EQ(Stored(id).Revision, revision);

    // A property setter cannot be awaited, so it only starts the command; the test waits for the
    // command to end before it reads the stored status.
    Hub().SetIsProjectActive(false);
    ASSERT_TRUE(testkit::PumpUntil([&] { return !Hub().ToggleProjectStatusCommand()->running(); }));
    EXPECT_EQ(Stored(id).Status, HubProjectStatus::Inactive);
    // The page's flag is awaited separately from the command, as it may follow the stored status a
    // little later.
    ASSERT_TRUE(testkit::PumpUntil([&] { return !Hub().IsProjectActive(); }));
}

TEST_F(HubCommandsTest, DeleteAsksRemovesTheCardAndMovesASelectionOnlyWhenItWasDeleted) {
    CreateNamed("Alpha");
    CreateNamed("Beta");
    CreateNamed("Gamma");
    HubProjectDisplay* alpha = Hub().Projects().At(0);
    HubProjectDisplay* gamma = Hub().Projects().At(2);
    // A copy by value, because the card behind the pointer is gone once the project is deleted,
    // while its id is still needed for the checks.
    const HubProject alphaProject = alpha->Project();
    ASSERT_EQ(Hub().SelectedProject(), gamma);
    AddOwnerSession(alphaProject);
    ASSERT_EQ(OwnerSessions(), 1);
    // Drops the change notices from the three creations, so that the single one expected below
    // belongs to the deletion.
    m_changed.clear();

    // Declined: nothing happens.
    m_dialogs.ConfirmAnswers = {false};
    Run(Hub().DeleteProjectAsync(alpha));
    EXPECT_EQ(m_dialogs.Confirmed, std::vector<std::string>{"Delete project"});
    EXPECT_EQ(Hub().CreatedProjectCount(), 3);

    // Another project than the selected one: the selection stays, its sessions go with it.
    m_dialogs.Confirmed.clear();
    Run(Hub().DeleteProjectAsync(alpha));
    EXPECT_EQ(Hub().CreatedProjectCount(), 2);
    EXPECT_EQ(Hub().SelectedProject(), gamma);
    // The session was stored under Alpha's id, and nothing else clears it. Left behind, it would
    // refer to a project that no longer exists.
    EXPECT_EQ(OwnerSessions(), 0);
    EXPECT_FALSE(m_worker.Run(m_projects.GetProjectAsync(alphaProject.ProjectId)).has_value());
    ASSERT_EQ(m_changed.size(), 1u);
    EXPECT_TRUE(m_changed[0].starts_with(alphaProject.ProjectId.ToString())) << m_changed[0];

    // The selected one with unsaved changes: asked twice, then the first remaining project is selected.
    Hub().Editor()->SetIsDirty(true);
    m_dialogs.Confirmed.clear();
    // The order of the questions matters: the unsaved changes come first, since leaving the
    // project can still be refused there, before anything is deleted.
    Run(Hub().DeleteProjectAsync(gamma));
    EXPECT_EQ(m_dialogs.Confirmed, (std::vector<std::string>{"Unsaved changes", "Delete project"}));
    ASSERT_EQ(Hub().CreatedProjectCount(), 1);
    // Alpha and Gamma are gone, so Beta has moved up to the first place and becomes the selection.
    EXPECT_EQ(Hub().SelectedProject(), Hub().Projects().At(0));
    EXPECT_EQ(Hub().SelectedProject()->Project().Name, "Beta");
    ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == Selected(); }));

    // The last one: nothing left to select, and the page hears of it although the card is gone.
    QSignalSpy announced(&Hub(), &HubViewModel::selectedProjectChanged);
    // The argument is the very card that the deletion destroys, so the method must not reach for
    // it once the card has been removed from the list.
    Run(Hub().DeleteProjectAsync(Hub().SelectedProject()));
    EXPECT_EQ(Hub().SelectedProject(), nullptr);
    EXPECT_GE(announced.count(), 1);
    EXPECT_TRUE(Hub().ShowCreatedSelectionPrompt());
    // With no project selected there must be no editor either, or it could go on saving into a
    // deleted project.
    EXPECT_EQ(Hub().Editor(), nullptr);
    EXPECT_FALSE(Hub().IsBusy());
}

TEST_F(HubCommandsTest, AFailingDeleteKeepsTheCardAndTheOwnersSessions) {
    CreateNamed("Alpha");
    const HubProject project = Hub().SelectedProject()->Project();
    AddOwnerSession(project);
    // The trigger makes SQLite abort each delete on this table while reads and other writes still
    // work, so the failure strikes exactly at the removal of the project.
    m_db.Exec("CREATE TRIGGER refuse BEFORE DELETE ON HubProjects BEGIN SELECT RAISE(ABORT, 'disk is failing'); END;");
    testkit::LogCapture log;
    Run(Hub().DeleteProjectAsync(Hub().SelectedProject()));
    // The page shows a fixed text and not the database's own words; the failure is recorded in the
    // log.
    EXPECT_EQ(Hub().ErrorMessage(), "Failed to delete the project.");
    EXPECT_TRUE(log.Contains(spdlog::level::err, "[Hub] Failed to delete project."));
    EXPECT_EQ(Hub().CreatedProjectCount(), 1);
    EXPECT_EQ(Selected(), project.ProjectId);
    // The sessions may only go together with the project. Were they removed ahead of it and kept
    // out, a failed deletion would cost the owner the transfer history of a project that is still
    // there.
    EXPECT_EQ(OwnerSessions(), 1);
    EXPECT_FALSE(Hub().IsBusy());
}

// One owner's way through the page: create two projects, switch between them past the unsaved-changes prompt
// with each answer, activate one while hosting is stopped, be refused its invite, and delete it.
TEST_F(HubCommandsTest, AnOwnersWalkFromCreateToDelete) {
    CreateNamed("Alpha");
    const Guid alpha = *Selected();
    CreateNamed("Beta");
    const Guid beta = *Selected();
    ASSERT_NE(alpha, beta);

    // An empty Pressed stands for a dialog that was closed without a button, which has to count as
    // staying.
    struct Step {
        std::optional<std::string> Pressed;
        Guid Expected;
    };
    // From Beta: Cancel and a closed dialog stay, Discard leaves; from Alpha, Save leaves with the save stored.
    for (const Step& step :
         {Step{"Cancel", beta}, Step{std::nullopt, beta}, Step{"Discard changes", alpha}, Step{"Save", beta}}) {
        SCOPED_TRACE(step.Pressed.value_or("closed"));
        // Read anew in each round, since the steps build on each other: the first two stay on
        // Beta, the third moves to Alpha, and so the fourth starts from Alpha and returns to Beta.
        const Guid from = *Selected();
        const int revision = Stored(from).Revision;
        Hub().Editor()->SetIsDirty(true);
        m_dialogs.Answer = step.Pressed;
        m_dialogs.Shown.clear();
        // Always asks for the other of the two projects, so a selection that does not move is the
        // effect of the answer and not of the request.
        Run(Hub().RequestSelectProjectAsync(Card(Stored(from == alpha ? beta : alpha))));
        ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().SelectionTask().IsCompleted(); }));
        EXPECT_EQ(m_dialogs.Shown.size(), 1u);
        EXPECT_EQ(Selected(), step.Expected);
        // Only Save writes, and it does so once: the project being left goes up by one revision.
        // Discard leaves the project too, but its stored revision stays as it was.
        EXPECT_EQ(Stored(from).Revision, step.Pressed == "Save" ? revision + 1 : revision);
        // The next round marks the editor dirty, so it has to belong to the newly selected project
        // by then. When the selection stayed, the editor is already the right one.
        if (step.Expected != from) {
            ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == step.Expected; }));
        }
    }

    // Deactivated, then activated again while hosting is stopped: stored active, the reason shown.
    Hub().SetIsProjectActive(false);
    ASSERT_TRUE(testkit::PumpUntil([&] { return !Hub().ToggleProjectStatusCommand()->running(); }));
    EXPECT_TRUE(Hub().ShowStartSharing());
    m_runtime.Availability = HubProjectAvailabilityResult::Failed(Status::Stopped, std::nullopt);
    Execute(Hub().StartSharingCommand());
    // The refusal by hosting does not take the activation back. The owner's wish is stored, and
    // the page shows the sharing controls together with the reason why the project is not
    // reachable.
    EXPECT_EQ(Stored(beta).Status, HubProjectStatus::Active);
    EXPECT_EQ(Hub().ErrorMessage(), "Hub hosting is stopped.");
    EXPECT_TRUE(Hub().ShowSharingControls());

    // The invite is refused while offline.
    Execute(Hub().CopySelectedProjectCodeCommand());
    EXPECT_EQ(m_clipboard, std::nullopt);
    ASSERT_FALSE(m_toasts.empty());
    EXPECT_EQ(m_toasts.back().Title, "Invite unavailable");

    // The deletion confirms by the default answer, and as Beta has no unsaved changes, nothing
    // else is asked.
    Execute(Hub().DeleteProjectCommand(), QVariant::fromValue<QObject*>(Hub().SelectedProject()));
    EXPECT_EQ(Hub().CreatedProjectCount(), 1);
    EXPECT_EQ(Selected(), alpha);
    ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == alpha; }));
    EXPECT_FALSE(Hub().IsBusy());
    // After four rounds of prompts and a deletion no departure may be left pending, or it would
    // stand in the way of the next attempt to leave.
    EXPECT_EQ(Hub().DepartureState(), HubDepartureState::Idle);
}

// ---- Members ----

TEST_F(HubCommandsTest, TheEditorSeesTheMembersAndAStaleLoadAddsNothing) {
    CreateNamed("Alpha");
    const HubProject alpha = Hub().SelectedProject()->Project();
    Hub().SetEmailToAdd("ann@example.com");
    Execute(Hub().AddEmailCommand());
    ASSERT_EQ(Hub().Editor()->Access().Members().size(), 1u);
    EXPECT_EQ(Hub().Editor()->Access().Members()[0].NormalizedEmail, "ann@example.com");
    // Selecting another project has to empty the list at once, before that project's own members
    // are loaded.
    CreateNamed("Beta");
    EXPECT_TRUE(Hub().Emails().empty());

    // The list of Alpha arrives after Beta was selected: Beta's list stays empty.
    Run(Hub().LoadEmailsAsync(Card(alpha)));
    EXPECT_TRUE(Hub().Emails().empty());
    EXPECT_TRUE(Hub().Editor()->Access().Members().empty());
}

TEST_F(HubCommandsTest, AFailedHostingNoticeIsRetriedOnceThenWarned) {
    CreateNamed("Alpha");
    for (const char* email : {"ann@example.com", "bob@example.com"}) {
        Hub().SetEmailToAdd(email);
        Run(Hub().AddEmailAsync());
    }
    // Adding the two members may have left calls behind. Cleared, the list counts only the notices
    // about removals.
    m_runtime.Calls.clear();

    // One failure: the retry after two seconds succeeds and nothing is shown.
    const std::size_t timers = m_clock->WaitingTimers();
    m_runtime.MemberRemovedFailures = 1;
    // Written in another case than the stored address, which still has to find Ann's entry.
    Execute(Hub().RemoveEmailCommand(), QString("ANN@example.com"));
    // The clock may only be moved once the retry has set its timer. Advanced earlier, it would
    // pass by and the timer set afterwards would go on waiting.
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_clock->WaitingTimers() == timers + 1; }));
    EXPECT_EQ(m_runtime.Calls.size(), 1u);
    m_clock->Advance(std::chrono::seconds(2));
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_runtime.Calls.size() == 2; }));
    EXPECT_TRUE(m_toasts.empty());

    // Two failures: the warning.
    testkit::LogCapture log;
    m_runtime.MemberRemovedFailures = 2;
    // Ann has been removed above, so the first entry is now Bob.
    Run(Hub().RemoveEmailAsync(Hub().Emails()[0]));
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_clock->WaitingTimers() == timers + 1; }));
    m_clock->Advance(std::chrono::seconds(2));
    ASSERT_TRUE(testkit::PumpUntil([&] { return !m_toasts.empty(); }));
    // Two calls from Ann's removal and two from Bob's. A third attempt for Bob would make it five,
    // so the retry happens once and then gives up.
    EXPECT_EQ(m_runtime.Calls.size(), 4u);
    EXPECT_EQ(m_toasts[0], (Toast{"Member removed", "Their open connection could not be closed right away.", 2, 0}));
    EXPECT_TRUE(log.Contains(spdlog::level::warn, "[Hub] Could not close the removed member's connections."));
    // The failed notice does not bring the member back: the removal is stored first, and only the
    // closing of the open connection is reported as missing.
    EXPECT_FALSE(Hub().HasMembers());
}

TEST_F(HubCommandsTest, SuggestionsPutRecentContactsFirstAndReadTheStoredWorkspace) {
    // With no stored account record there are no workspace members.
    EXPECT_TRUE(HubViewModel::ReadWorkspaceEmails(m_db.ConnectionString()).empty());
    m_db.Exec(
        "INSERT INTO KeyValueStore (Key, Value) VALUES ('AccountRecord', "
        "'{\"workspace\":{\"members\":[\"cat@example.com\",\"Ann@example.com\"]}}');");
    // The addresses come back in the stored order and spelling; neither sorting nor matching of
    // case happens at this stage.
    EXPECT_EQ(HubViewModel::ReadWorkspaceEmails(m_db.ConnectionString()),
              (std::vector<std::string>{"cat@example.com", "Ann@example.com"}));
    // A database that cannot be read gives none.
    EXPECT_TRUE(HubViewModel::ReadWorkspaceEmails(m_root.Path().string() + "/missing/none.db").empty());

    // Ann is in both lists with different spelling. She is offered once, in the recent contact's
    // spelling and place, and Cat follows, so three entries become two.
    m_contacts = ContactList::Build({"ann@example.com"}, {"cat@example.com", "Ann@example.com"});
    Run(Hub().RefreshAvailableContactsAsync());
    ASSERT_EQ(Hub().AvailableContacts().size(), 2u);
    EXPECT_EQ(Hub().AvailableContacts()[0].Email, "ann@example.com");
    EXPECT_EQ(Hub().availableContactList(), (QStringList{"ann@example.com", "cat@example.com"}));
}

// ---- Receive policy and webhook switch ----

TEST_F(HubCommandsTest, TheReceivePolicyIsStoredThroughTheEditorAndOverwriteIsConfirmed) {
    CreateNamed("Alpha");
    const Guid id = *Selected();
    Run(Hub().SetProjectReceivePolicyAsync(2));
    EXPECT_EQ(Stored(id).ReceiveStoragePolicy, ReceiveStoragePolicy::TransferFolder);
    // The index is read from the page, which follows the stored project after the save has ended,
    // so it is awaited and not checked at once.
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().ProjectReceivePolicyIndex() == 2; }));

    // Declined Overwrite: nothing stored, nothing raised.
    std::vector<std::string> raised;
    // Collects each announced property by name. A declined choice must leave the list empty, while
    // the failing save at the end has to put one particular name into it.
    QObject::connect(&Hub(), &ViewModelBase::propertyChanged, &Hub(),
                     [&raised](const QByteArray& name) { raised.push_back(name.toStdString()); });
    m_dialogs.ConfirmAnswers = {false};
    Run(Hub().SetProjectReceivePolicyAsync(3));
    EXPECT_EQ(m_dialogs.Confirmed, std::vector<std::string>{"Enable destructive overwrites?"});
    EXPECT_EQ(Stored(id).ReceiveStoragePolicy, ReceiveStoragePolicy::TransferFolder);
    EXPECT_TRUE(raised.empty());

    // The same index does nothing; 0 clears the stored policy.
    const int revision = Stored(id).Revision;
    Run(Hub().SetProjectReceivePolicyAsync(2));
    EXPECT_EQ(Stored(id).Revision, revision);
    Execute(Hub().SetProjectReceivePolicyCommand(), 0);
    // An empty policy means that the project follows the global default, which is why the
    // description below begins with the default's text while the index reads 0.
    EXPECT_EQ(Stored(id).ReceiveStoragePolicy, std::nullopt);
    EXPECT_EQ(Hub().ProjectReceivePolicyIndex(), 0);
    EXPECT_TRUE(
        Hub().ProjectReceivePolicyDescription().starts_with("Global default: Save directly; rename collisions. "))
        << Hub().ProjectReceivePolicyDescription();

    // A failing store: the text, and the selector told again.
    m_worker.Run(m_projects.SetWebhookEnabledAsync(id, false, Stored(id).Revision));
    raised.clear();
    // The webhook write just above raised the revision behind the editor's back, so the save of
    // the policy is refused. The message starts with a fixed text and goes on with the cause.
    Run(Hub().SetProjectReceivePolicyAsync(5));
    ASSERT_TRUE(Hub().ErrorMessage().has_value());
    EXPECT_TRUE(Hub().ErrorMessage()->starts_with("Could not save the receive policy. ")) << *Hub().ErrorMessage();
    // A selector in the view has already moved to the new choice. The property is announced
    // although its value did not change, so that the selector reads it again and returns to the
    // stored one.
    EXPECT_NE(std::find(raised.begin(), raised.end(), "projectReceivePolicyIndex"), raised.end());
}

TEST_F(HubCommandsTest, TheWebhookSwitchShowsAConflictAndTheStoredValue) {
    CreateNamed("Alpha");
    const Guid id = *Selected();
    EXPECT_EQ(Hub().WebhookUrlDisplay(), "Not configured");
    // Sets the value that is already shown. The setter has to ignore it, or a view that writes
    // back what it has just read would start a save each time.
    Hub().SetIsProjectWebhookEnabled(Hub().IsProjectWebhookEnabled());
    EXPECT_FALSE(Hub().SetProjectWebhookEnabledCommand()->running());

    const bool before = Hub().IsProjectWebhookEnabled();
    Run(Hub().SetProjectWebhookEnabledAsync(!before));
    EXPECT_EQ(Stored(id).WebhookEnabled, !before);
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().IsProjectWebhookEnabled() == !before; }));

    // Another writer changes the status, not the switch. The conflict arises all the same, since
    // the revision covers the project as a whole.
    m_worker.Run(m_projects.SetStatusAsync(id, HubProjectStatus::Inactive, Stored(id).Revision));
    int switchRaised = 0;
    QObject::connect(&Hub(), &HubViewModel::isProjectWebhookEnabledChanged, &Hub(), [&] { ++switchRaised; });
    Run(Hub().SetProjectWebhookEnabledAsync(before));
    EXPECT_EQ(Hub().ErrorMessage(), "This project changed elsewhere. Reload the project and try again.");
    // Announced once even though the value is the same as before. A switch in the view has already
    // flipped and needs the signal to go back.
    EXPECT_EQ(switchRaised, 1);
    EXPECT_EQ(Hub().IsProjectWebhookEnabled(), !before);
}

TEST_F(HubCommandsTest, HelpLinksOpenTheDocumentationOrShowTheLink) {
    const std::string site = ServiceEndpoints::Current().WebSiteUrl;
    {
        // Takes the place of the real xdg-open, so no browser starts. The block ends its life
        // before the second half, which needs the command to be absent.
        testkit::FakeCommand xdgOpen("xdg-open");
        Execute(Hub().OpenReceivePolicyHelpCommand());
        // The helper runs as a process of its own, so its call is awaited. The full address is
        // compared, including the part after "#", which leads to the section in question.
        EXPECT_EQ(xdgOpen.WaitForCall(), std::vector<std::string>{site + "/docs/hubs#save-modes"});
        Execute(Hub().OpenWebhookHelpCommand());
        EXPECT_EQ(xdgOpen.WaitForCall(), std::vector<std::string>{site + "/docs/webhooks#collisions"});
    }
    EXPECT_TRUE(m_toasts.empty());

    // No browser: the link is shown in an information toast that stays.
    testkit::ScopedEnvironment noBrowser("PATH", testkit::FakeCommand::PathWithout("xdg-open"));
    Execute(Hub().OpenWebhookHelpCommand());
    // The command must not fail silently: without a browser the user gets the same address as
    // text, ready to be opened by hand.
    ASSERT_EQ(m_toasts.size(), 1u);
    EXPECT_EQ(m_toasts[0], (Toast{"Could not open browser",
                                  "Open this link in your browser:\n" + site + "/docs/webhooks#collisions", 0, 0}));
}

}  // namespace
}  // namespace brevantix::hub_view_model_commands_test
