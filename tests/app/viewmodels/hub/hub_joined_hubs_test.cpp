// The member's joined hubs on the hub page: Hub codes, the list, removal with its prompt, the rows' texts and
// identity, the joined tabs and the per-hub save mode, over a migrated temporary database.
#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>

#include "app/utils/data_store.hpp"
#include "app/utils/receive_policy_ui.hpp"
#include "app/utils/small_stores.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "tests/app/viewmodels/hub/hub_joined_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_joined_hubs_test {
namespace {

using testkit::JoinedHubTest;
using testkit::kCodeA;
using testkit::kCodeB;
using testkit::kCodeC;

TEST_F(JoinedHubTest, CodesInAnyAcceptedFormAreStoredNormalisedSelectedAndJoined) {
    const std::vector<std::string> accepted = {"ab12cd34ef56ab12cd34", " AB12-CD34-EF56-AB12-CD34 ",
                                               "ab12_cd34 ef56-AB12 cd34"};
    for (const std::string& typed : accepted) {
        SCOPED_TRACE(typed);
        Hub().SetNewHubCode(typed);
        Run(Hub().AddJoinedHub());
        Settle();
        ASSERT_EQ(Stored().size(), 1u);
        EXPECT_EQ(Stored()[0].Code, kCodeA);
        ASSERT_EQ(Hub().JoinedHubCount(), 1);
        EXPECT_EQ(Hub().SelectedJoinedHub(), Hub().JoinedHubs().At(0));
        EXPECT_EQ(Hub().SelectionState(), HubSelectionState::JoinedSelected);
        EXPECT_EQ(Hub().NewHubCode(), "");
        EXPECT_EQ(Hub().JoinedErrorMessage(), std::nullopt);
        EXPECT_EQ(Session().JoinedCode(), kCodeA);
        EXPECT_EQ(Hub().JoinedPhaseText(), "Connecting to coordination server...");
    }
    // The re-adds replaced the session each time: one selection per add, each earlier one ended first.
    EXPECT_EQ(*Calls, (std::vector<std::string>{"select " + kCodeA, "deselect " + kCodeA, "dispose " + kCodeA,
                                                "select " + kCodeA, "deselect " + kCodeA, "dispose " + kCodeA,
                                                "select " + kCodeA}));
    // The access was stamped.
    EXPECT_TRUE(Stored()[0].LastAccessedAtUtc.has_value());

    for (const std::string& typed : {std::string("AB12CD34EF56AB12CD3"), std::string("AB12CD34EF56AB12CD34A"),
                                     std::string("AB12CD34EF56AB12CD3G"), std::string()}) {
        SCOPED_TRACE(typed);
        Hub().SetNewHubCode(typed);
        Run(Hub().AddJoinedHub());
        EXPECT_EQ(Hub().JoinedErrorMessage(), "Enter a valid Hub code.");
        EXPECT_EQ(Stored().size(), 1u);
        EXPECT_EQ(Hub().NewHubCode(), typed);
    }
    EXPECT_EQ(Sessions.size(), 3u);
}

TEST_F(JoinedHubTest, WithoutSignInAddingAsksForItAndStoresNothing) {
    SignedIn = false;
    Hub().SetNewHubCode(kCodeA);
    Run(Hub().AddJoinedHub());
    EXPECT_EQ(SignInRequests, 1);
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(Hub().JoinedHubCount(), 0);
    EXPECT_EQ(Hub().JoinedErrorMessage(), std::nullopt);
    // Selecting a stored hub without sign-in connects nothing.
    Seed(kCodeB);
    Run(Hub().LoadJoinedHubsAsync());
    Select(Row(kCodeB));
    EXPECT_EQ(Hub().JoinedErrorMessage(), "Sign in to join a Hub.");
    EXPECT_TRUE(Sessions.empty());
    EXPECT_EQ(Hub().VisitorSession(), nullptr);
}

TEST_F(JoinedHubTest, JoiningAndOwnProjectsExcludeEachOther) {
    HubProjectRepository projects(m_db.ConnectionString());
    m_worker.Run(projects.CreateAsync("Mine", HubProjectStatus::Active, HubCode::NewServerCode(),
                                      Clock::System()->UtcNow()));
    Run(Hub().RefreshAsync());
    ASSERT_NE(Hub().SelectedProject(), nullptr);
    Settle();
    EXPECT_EQ(Hub().SelectionState(), HubSelectionState::CreatedSelected);
    EXPECT_FALSE(Hub().ShowCreatedSelectionPrompt());

    Hub().SetNewHubCode(kCodeA);
    Run(Hub().AddJoinedHub());
    Settle();
    EXPECT_EQ(Hub().SelectedProject(), nullptr);
    EXPECT_EQ(Hub().SelectedJoinedHub(), Row(kCodeA));
    EXPECT_EQ(Hub().SelectionState(), HubSelectionState::JoinedSelected);
    ASSERT_EQ(Sessions.size(), 1u);

    // Choosing the own project again deselects the joined hub and ends its session.
    Run(Hub().RequestSelectProjectAsync(Hub().Projects().At(0)));
    Settle();
    EXPECT_EQ(Hub().SelectedJoinedHub(), nullptr);
    EXPECT_EQ(Hub().SelectionState(), HubSelectionState::CreatedSelected);
    EXPECT_EQ(Hub().VisitorSession(), nullptr);
    EXPECT_EQ(Calls->back(), "dispose " + kCodeA);
    EXPECT_EQ(Hub().JoinedPhaseText(), "");

    // And deselecting everything shows the first-run prompt.
    Run(Hub().RequestSelectProjectAsync(nullptr));
    Settle();
    EXPECT_TRUE(Hub().ShowCreatedSelectionPrompt());
}

TEST_F(JoinedHubTest, ReAddingAKnownCodeMovesItsRowToTheTopAsANewRow) {
    Seed(kCodeA, "Alpha");
    Seed(kCodeB, "Beta");
    // B was added last: listed first.
    Run(Hub().LoadJoinedHubsAsync());
    ASSERT_EQ(Hub().JoinedHubCount(), 2);
    QPointer<JoinedHubDisplay> old = Row(kCodeA);
    EXPECT_EQ(Hub().JoinedHubs().indexOf(old), 1);

    Hub().SetNewHubCode("ab12-cd34-ef56-ab12-cd34");
    Run(Hub().AddJoinedHub());
    Settle();
    ASSERT_EQ(Hub().JoinedHubCount(), 2);
    JoinedHubDisplay* top = Hub().JoinedHubs().At(0);
    EXPECT_EQ(top->Hub().Code, kCodeA);
    EXPECT_EQ(top->Title(), "Alpha");
    EXPECT_NE(top, old.data());
    EXPECT_EQ(Hub().SelectedJoinedHub(), top);
    EXPECT_EQ(Stored().size(), 2u);
    EXPECT_EQ(Session().JoinedCode(), kCodeA);
}

TEST_F(JoinedHubTest, RemovalAsksWithTheSentencesThatApplyAndDeletesEverythingOfTheHub) {
    struct Case {
        const char* Name;
        bool Selected;
        bool Running;
        HubTransferLifecycle Saved;
        std::string Expected;
    };
    const std::vector<Case> cases = {
        {"selected with a running download", true, true, HubTransferLifecycle::ReadyToResume,
         "Remove 'Alpha' from your joined projects? Its active transfer will be stopped. Its saved transfers and "
         "partial downloads will also be deleted. You can add it again with its invite code."},
        {"selected with a saved download", true, false, HubTransferLifecycle::ReadyToResume,
         "Remove 'Alpha' from your joined projects? Its saved transfers and partial downloads will also be deleted. "
         "You can add it again with its invite code."},
        {"not selected, only finished transfers", false, false, HubTransferLifecycle::Completed,
         "Remove 'Alpha' from your joined projects? You can add it again with its invite code."},
        {"not selected, a failed transfer", false, false, HubTransferLifecycle::Failed,
         "Remove 'Alpha' from your joined projects? Its saved transfers and partial downloads will also be deleted. "
         "You can add it again with its invite code."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Seed(kCodeA, "Alpha");
        SeedTransfer(kCodeA, c.Saved, 1);
        Run(Hub().LoadJoinedHubsAsync());
        if (c.Selected) {
            Select(Row(kCodeA));
        }
        Hub().Busy = c.Running ? std::optional(HubTransferDirection::Download) : std::nullopt;
        Dialogs.Questions.clear();

        // "No" keeps everything.
        Dialogs.ConfirmAnswer = false;
        Run(Hub().RemoveJoinedHub(Row(kCodeA)));
        ASSERT_EQ(Dialogs.Questions.size(), 1u);
        EXPECT_EQ(Dialogs.Questions[0].Title, "Remove project");
        EXPECT_EQ(Dialogs.Questions[0].Text, c.Expected);
        EXPECT_EQ(Dialogs.Questions[0].Icon, MessageBoxIcon::Warning);
        EXPECT_EQ(Hub().JoinedHubCount(), 1);
        EXPECT_EQ(Hub().SelectedJoinedHub() != nullptr, c.Selected);

        Dialogs.ConfirmAnswer = true;
        Run(Hub().RemoveJoinedHub(Row(kCodeA)));
        EXPECT_EQ(Hub().JoinedHubCount(), 0);
        EXPECT_TRUE(Stored().empty());
        EXPECT_EQ(StoredTransfers(kCodeA), 0u);
        EXPECT_EQ(Hub().SelectedJoinedHub(), nullptr);
        EXPECT_EQ(Hub().VisitorSession(), nullptr);
        EXPECT_EQ(Hub().SelectionState(), HubSelectionState::None);
        EXPECT_EQ(Hub().DepartureState(), HubDepartureState::Idle);
        EXPECT_FALSE(Hub().HasJoinedHubs());
    }
}

TEST_F(JoinedHubTest, RemovalFailuresKeepTheRowAndReleaseTheGuard) {
    testkit::LogCapture logs;
    Seed(kCodeA, "Alpha");
    Run(Hub().LoadJoinedHubsAsync());

    // The saved transfers of a hub that is not selected cannot be read: the command fails before asking.
    Sql("ALTER TABLE HubTransferSessions RENAME TO HubTransferSessionsAway;");
    EXPECT_ANY_THROW(Run(Hub().RemoveJoinedHub(Row(kCodeA))));
    EXPECT_TRUE(Dialogs.Questions.empty());
    EXPECT_EQ(Hub().DepartureState(), HubDepartureState::Idle);
    EXPECT_EQ(Hub().JoinedHubCount(), 1);
    Sql("ALTER TABLE HubTransferSessionsAway RENAME TO HubTransferSessions;");

    // The store refuses the deletion: the row stays, with the error line.
    Sql("CREATE TRIGGER KeepJoined BEFORE DELETE ON JoinedHubs BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    Run(Hub().RemoveJoinedHub(Row(kCodeA)));
    EXPECT_EQ(Hub().JoinedErrorMessage(), "Failed to remove the Hub.");
    EXPECT_EQ(Hub().JoinedHubCount(), 1);
    EXPECT_EQ(Stored().size(), 1u);
    EXPECT_TRUE(logs.Contains(spdlog::level::err, "[Hub] Failed to remove the joined Hub."));
    EXPECT_EQ(Hub().DepartureState(), HubDepartureState::Idle);

    // A prompt that cannot be shown counts as no.
    Dialogs.FailConfirm = true;
    Run(Hub().RemoveJoinedHub(Row(kCodeA)));
    EXPECT_EQ(Hub().JoinedHubCount(), 1);
    EXPECT_TRUE(logs.Contains(spdlog::level::err, "[Hub] Failed to show the joined-project removal prompt."));
}

TEST_F(JoinedHubTest, AListSelectionWhileADepartureIsAskedBouncesBack) {
    Seed(kCodeA);
    Seed(kCodeB);
    Seed(testkit::kCodeC);
    Run(Hub().LoadJoinedHubsAsync());
    Select(Row(kCodeA));
    Hub().Busy = HubTransferDirection::Download;
    Dialogs.HeldCustom.emplace("held leave prompt");
    int announced = 0;
    QObject::connect(&Hub(), &HubViewModel::selectedJoinedHubChanged, &Hub(), [&] { ++announced; });

    Hub().SetSelectedJoinedHubFromList(Row(kCodeB));
    ASSERT_TRUE(testkit::PumpUntil([&] { return Dialogs.Custom.size() == 1; }));
    EXPECT_EQ(Dialogs.Custom[0].Title, "Leave active transfer?");
    EXPECT_EQ(Hub().DepartureState(), HubDepartureState::Confirming);
    // A second click while the box is open is re-announced, not queued.
    Hub().SetSelectedJoinedHubFromList(Row(testkit::kCodeC));
    EXPECT_TRUE(testkit::PumpUntil([&] { return announced == 1; }));
    EXPECT_EQ(Dialogs.Custom.size(), 1u);

    // "Stay" keeps the hub and its session.
    Dialogs.HeldCustom->TrySetResult(std::string("Stay"));
    Settle();
    EXPECT_EQ(Hub().SelectedJoinedHub(), Row(kCodeA));
    EXPECT_EQ(Sessions.size(), 1u);
    EXPECT_EQ(Hub().DepartureState(), HubDepartureState::Idle);

    // "Leave" switches.
    Dialogs.HeldCustom.reset();
    Hub().SetSelectedJoinedHubFromList(Row(kCodeB));
    Settle();
    EXPECT_EQ(Hub().SelectedJoinedHub(), Row(kCodeB));
    EXPECT_EQ(Session().JoinedCode(), kCodeB);
}

TEST_F(JoinedHubTest, RowTextsAndIdentity) {
    JoinedHub record;
    record.Code = kCodeA;
    JoinedHubDisplay row(record);
    EXPECT_EQ(row.CodeDisplay(), "AB12-CD34-EF56-AB12-CD34");
    EXPECT_EQ(row.Title(), "AB12-CD34-EF56-AB12-CD34");
    EXPECT_EQ(row.Subtitle(), "Unknown");
    EXPECT_TRUE(row.HasSubtitle());
    EXPECT_FALSE(row.HasProjectId());
    EXPECT_EQ(row.ProjectIdDisplay(), "");

    const Guid id = Guid::Parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    int hubChanges = 0;
    QObject::connect(&row, &JoinedHubDisplay::hubChanged, [&] { ++hubChanges; });
    row.ApplyIdentity("  Studio files ", " owner@example.com ", id);
    EXPECT_EQ(row.Title(), "Studio files");
    EXPECT_EQ(row.Subtitle(), "owner@example.com");
    EXPECT_EQ(row.ProjectIdDisplay(), "Project ID: 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    EXPECT_EQ(hubChanges, 1);

    // A blank name, the all-zero id and the same facts keep the record; a blank e-mail clears it.
    row.ApplyIdentity("   ", "   ", Guid::Empty());
    row.ApplyIdentity(std::nullopt, "owner@example.com", std::nullopt);
    row.ApplyIdentity("Studio files", "owner@example.com", id);
    EXPECT_EQ(hubChanges, 1);
    EXPECT_EQ(row.Hub().DisplayName, "Studio files");
    EXPECT_EQ(row.Hub().ProjectId, id);
    row.ApplyIdentity(std::nullopt, " ", std::nullopt);
    EXPECT_EQ(row.CreatorEmail(), std::nullopt);
    EXPECT_EQ(row.Subtitle(), "Unknown");
    // Nothing of it is stored.
    EXPECT_TRUE(Stored().empty());

    // The joined tabs: values outside the three are ignored.
    EXPECT_EQ(Hub().SelectedJoinedTab(), HubViewModel::JoinedHubTab::Files);
    for (const int index : {2, 3, -1}) {
        Hub().SetSelectedJoinedTabIndex(index);
    }
    EXPECT_EQ(Hub().SelectedJoinedTabIndex(), 2);
    EXPECT_EQ(Hub().SelectedJoinedTab(), HubViewModel::JoinedHubTab::Settings);
}

TEST_F(JoinedHubTest, SaveModeOverridesOfTheSelectedHub) {
    Seed(kCodeA);
    Run(Hub().LoadJoinedHubsAsync());
    // Nothing selected: nothing happens.
    Run(Hub().SetJoinedReceivePolicy(1));
    EXPECT_EQ(Hub().JoinedReceivePolicyIndex(), 0);

    Select(Row(kCodeA));
    const auto stored = [&] { return HubDownloadPolicyStore::Get(kCodeA, m_db.ConnectionString()); };
    EXPECT_EQ(Hub().JoinedReceivePolicyIndex(), 0);
    EXPECT_EQ(Hub().JoinedReceivePolicyDescription().rfind("Global default: ", 0), 0u);

    // Overwrite asks (through the dialogs unless a confirmation is set); declined stores nothing.
    int asked = 0;
    bool answer = false;
    Dialogs.ConfirmAnswer = false;
    Run(Hub().SetJoinedReceivePolicy(3));
    ASSERT_EQ(Dialogs.Questions.size(), 1u);
    EXPECT_EQ(Dialogs.Questions[0].Title, ReceivePolicyUi::DangerTitle);
    EXPECT_EQ(Dialogs.Questions[0].Text, ReceivePolicyUi::DangerMessageFor(1));
    EXPECT_EQ(stored(), std::nullopt);
    Hub().ConfirmDownloadOverwrite = [&]() -> boost::asio::awaitable<bool> {
        ++asked;
        co_return answer;
    };
    Run(Hub().SetJoinedReceivePolicy(3));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(Hub().JoinedReceivePolicyIndex(), 0);
    answer = true;
    Run(Hub().SetJoinedReceivePolicy(3));
    EXPECT_EQ(stored(), ReceiveStoragePolicy::Overwrite);
    EXPECT_EQ(Hub().JoinedReceivePolicyIndex(), 3);
    EXPECT_EQ(Hub().JoinedReceivePolicyDescription(), HubViewModel::OverrideDescription(3, ReceiveStoragePolicy::Rename,
                                                                                         HubPermission::Download));

    // Out of range stores Rename; index 0 deletes the override.
    Run(Hub().SetJoinedReceivePolicy(9));
    EXPECT_EQ(stored(), ReceiveStoragePolicy::Rename);
    EXPECT_EQ(Hub().JoinedReceivePolicyIndex(), 1);
    Run(Hub().SetJoinedReceivePolicy(0));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(Hub().JoinedReceivePolicyIndex(), 0);

    // A failing store shows its text and keeps the choice.
    Sql("CREATE TRIGGER NoOverrides BEFORE INSERT ON HubDownloadPolicyOverrides BEGIN SELECT RAISE(ABORT, "
        "'disk says no'); END;");
    Run(Hub().SetJoinedReceivePolicy(2));
    ASSERT_TRUE(Hub().JoinedErrorMessage().has_value());
    EXPECT_EQ(Hub().JoinedErrorMessage()->rfind("Could not save the download policy. ", 0), 0u);
    EXPECT_NE(Hub().JoinedErrorMessage()->find("disk says no"), std::string::npos);
    EXPECT_EQ(Hub().JoinedReceivePolicyIndex(), 0);
    EXPECT_EQ(stored(), std::nullopt);

    // A value stored meanwhile is read when the hub is selected again; without a selection the index is 0.
    Sql("DROP TRIGGER NoOverrides;");
    HubDownloadPolicyStore::Set(kCodeA, ReceiveStoragePolicy::RejectItems, m_db.ConnectionString());
    Select(nullptr);
    EXPECT_EQ(Hub().JoinedReceivePolicyIndex(), 0);
    Select(Row(kCodeA));
    EXPECT_TRUE(testkit::PumpUntil([&] { return Hub().JoinedReceivePolicyIndex() == 5; }));
}

// The "Global default" texts name the stored defaults from the start, not only after a settings save in this run;
// a default another window stored is read again when a joined hub is selected.
TEST_F(JoinedHubTest, TheGlobalDefaultsComeFromTheStoredSettings) {
    AppConfig config;
    config.HubClientReceivePolicy = ReceiveStoragePolicy::Overwrite;
    config.HubServerReceivePolicy = ReceiveStoragePolicy::TransferFolder;
    ASSERT_TRUE(DataStore::Save(config, DataStore::ScopeAll, m_db.ConnectionString()));
    Seed(kCodeA);
    Seed(kCodeB);
    EXPECT_TRUE(testkit::PumpUntil(
        [&] { return Hub().ProjectReceivePolicyDefault() == ReceiveStoragePolicy::TransferFolder; }));
    EXPECT_EQ(Hub().ProjectReceivePolicyDescription(),
              HubViewModel::OverrideDescription(0, ReceiveStoragePolicy::TransferFolder, HubPermission::Upload));
    Select(Row(kCodeA));
    const auto joinedText = [](ReceiveStoragePolicy policy) {
        return HubViewModel::OverrideDescription(0, policy, HubPermission::Download);
    };
    EXPECT_TRUE(testkit::PumpUntil(
        [&] { return Hub().JoinedReceivePolicyDescription() == joinedText(ReceiveStoragePolicy::Overwrite); }))
        << Hub().JoinedReceivePolicyDescription();

    config.HubClientReceivePolicy = ReceiveStoragePolicy::RejectItems;
    ASSERT_TRUE(DataStore::Save(config, DataStore::ScopeAll, m_db.ConnectionString()));
    QSignalSpy described(&Hub(), &HubViewModel::joinedReceivePolicyDescriptionChanged);
    Select(Row(kCodeB));
    EXPECT_TRUE(testkit::PumpUntil(
        [&] { return Hub().JoinedReceivePolicyDescription() == joinedText(ReceiveStoragePolicy::RejectItems); }))
        << Hub().JoinedReceivePolicyDescription();
    EXPECT_GT(described.count(), 0);
}

// After the monitor's all-activity or all-connections view, a joined hub takes the panel alone: the monitor points
// at no project, so its pages hide and the first-run prompt stays away.
TEST_F(JoinedHubTest, AJoinedHubTakesThePanelFromTheMonitorsWideViews) {
    Seed(kCodeA);
    Seed(kCodeB);
    for (const bool connections : {false, true}) {
        SCOPED_TRACE(connections ? "all connections" : "all project activity");
        Run(Hub().OpenAllAsync(connections));
        ASSERT_EQ(Hub().ServerMonitor().Scope(),
                  connections ? HubMonitorScope::AllConnections : HubMonitorScope::AllProjects);
        const std::string code = connections ? kCodeB : kCodeA;
        EXPECT_TRUE(Run(Hub().RequestSelectJoinedHubAsync(Row(code))));
        Settle();
        EXPECT_EQ(Hub().SelectedJoinedHub(), Row(code));
        EXPECT_EQ(Hub().ServerMonitor().Scope(), HubMonitorScope::Hidden);
        EXPECT_FALSE(Hub().ShowCreatedSelectionPrompt());
    }
    // Added by its code from the all-activity view: the same.
    Run(Hub().OpenAllAsync(false));
    Hub().SetNewHubCode(kCodeC);
    Run(Hub().AddJoinedHub());
    Settle();
    EXPECT_EQ(Hub().SelectedJoinedHub(), Row(kCodeC));
    EXPECT_EQ(Hub().ServerMonitor().Scope(), HubMonitorScope::Hidden);
}

// Each step of a departure re-announces whether a transfer may start and the joined page's flags, so nothing read
// while it ran stays stale; a departure refused at once changes nothing and announces nothing.
TEST_F(JoinedHubTest, EachDepartureStepReannouncesWhatMayStart) {
    Seed(kCodeA);
    Select(Row(kCodeA));
    QSignalSpy canStart(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::canStartHubTransferChanged);
    QSignalSpy canDownload(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::canDownloadSelectionChanged);
    QSignalSpy canUpload(&Hub().MemberTransfers(), &HubMemberTransfersViewModel::canUploadToSelectionChanged);
    int duringAction = -1;
    int refusedInside = -1;
    HubViewModel::Continuation action = [&]() -> boost::asio::awaitable<void> {
        duringAction = static_cast<int>(canStart.count());
        // A second departure while this one runs is refused without a transition.
        HubViewModel::Continuation nothing = []() -> boost::asio::awaitable<void> { co_return; };
        const bool second = co_await Hub().RequestDepartureAsync(nothing, false);
        refusedInside = second ? 1 : 0;
        EXPECT_EQ(static_cast<int>(canStart.count()), duringAction);
    };
    EXPECT_TRUE(Run(Hub().RequestDepartureAsync(action, false)));
    // Begin and Confirm before the action, Reset after it.
    EXPECT_EQ(duringAction, 2);
    EXPECT_EQ(refusedInside, 0);
    EXPECT_EQ(canStart.count(), 3);
    EXPECT_GE(canDownload.count(), 3);
    EXPECT_GE(canUpload.count(), 3);
    EXPECT_TRUE(Hub().MemberTransfers().CanStartHubTransfer());
}

// Choosing an own project while a joined hub is shown: the request ends once the hub is left, and meanwhile the page's
// selection task is the project's load (which the project commands wait for), not the hub's disconnect.
TEST_F(JoinedHubTest, ChoosingAProjectWaitsForTheHubToBeLeftAndSettlesOnTheProjectsLoad) {
    HubProjectRepository projects(m_db.ConnectionString());
    m_worker.Run(projects.CreateAsync("Mine", HubProjectStatus::Active, HubCode::NewServerCode(),
                                      Clock::System()->UtcNow()));
    Seed(kCodeA);
    Run(Hub().RefreshAsync());
    Settle();
    ASSERT_TRUE(Run(Hub().RequestSelectJoinedHubAsync(Row(kCodeA))));
    Settle();
    ASSERT_EQ(Hub().SelectedProject(), nullptr);
    Session().HoldDeselect.emplace("held deselect");
    const Task<bool> selecting = SpawnTask(Executor(), Hub().RequestSelectProjectAsync(Hub().Projects().At(0)), "pick");
    ASSERT_TRUE(testkit::PumpUntil([&] { return !Calls->empty() && Calls->back() == "deselect " + kCodeA; }));
    const Task<void> loading = Hub().ProjectChangeTask();
    ASSERT_TRUE(testkit::PumpUntil([&] { return loading.IsCompleted(); }));
    EXPECT_TRUE(Hub().SelectionTask().IsCompleted()) << "the selection task is the hub's held disconnect";
    EXPECT_FALSE(selecting.IsCompleted()) << "the request ended before the hub was left";
    Session().HoldDeselect->TrySetResult();
    ASSERT_TRUE(testkit::PumpUntil([&] { return selecting.IsCompleted(); }));
    EXPECT_TRUE(*selecting.TryGetResult());
    EXPECT_EQ(Hub().VisitorSession(), nullptr);
    EXPECT_EQ(Hub().SelectedProject(), Hub().Projects().At(0));
}

}  // namespace
}  // namespace brevantix::hub_joined_hubs_test
