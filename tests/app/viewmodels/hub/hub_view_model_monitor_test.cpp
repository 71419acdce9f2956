// The hub page and its server monitor: the monitor follows the bound runtime and the selected project, its figures
// reach the project cards, and its toasts reach the host.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/owner/hub_project_display.hpp"
#include "app/viewmodels/hub/page/hub_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_node_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/app/viewmodels/fake_hub_host.hpp"
#include "tests/app/viewmodels/hub/hub_page_fixture.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix::hub_view_model_monitor_test {
namespace {

// The new TransferId on each call keeps two rows distinct even when they name the same project and
// direction, as rows compared or counted by id would need.
HubServerTransferInfo Row(const Guid& project, HubTransferDirection direction) {
    HubServerTransferInfo info;
    info.ProjectId = project;
    info.TransferId = Guid::NewGuid();
    info.Direction = direction;
    info.State = HubTransferItemState::Transferring;
    return info;
}

// Builds a runtime snapshot whose only filled part is the server monitoring. The epoch is the same
// on each call, so two snapshots built here differ by their sequence and rows and never by epoch.
HubRuntimeSnapshot Monitoring(std::int64_t sequence, std::vector<HubServerTransferInfo> active,
                              std::vector<HubServerTransferInfo> pending) {
    HubServerMonitoringSnapshot monitoring;
    monitoring.Epoch = Guid::Parse("6f1c2a8e-0b1d-4c6e-9a55-0d4f3c2b1a09");
    monitoring.Sequence = sequence;
    // Each list is moved into a shared const vector, so copies of the snapshot share the rows and
    // none of them can change the rows under another.
    monitoring.Active = std::make_shared<const std::vector<HubServerTransferInfo>>(std::move(active));
    monitoring.Pending = std::make_shared<const std::vector<HubServerTransferInfo>>(std::move(pending));
    HubRuntimeSnapshot snapshot;
    snapshot.ServerMonitoring = std::move(monitoring);
    return snapshot;
}

// Holds a hub page over a migrated temporary database with two active projects. Member order
// matters: m_db has to exist before m_projects takes its connection string, and m_hub is declared
// last, after everything it uses.
class HubMonitorPageTest : public testkit::UiTest {
protected:
    HubMonitorPageTest() : m_projects(m_db.ConnectionString()) {
        // The migration creates the tables, so it has to run before the first CreateAsync below;
        // m_projects has been constructed by then but has not yet queried anything.
        DatabaseManager::Migrate(m_db.ConnectionString());
        // The two projects get times 1,000 seconds apart (2,000,000 ms against 1,000,000 ms), so
        // they never tie when ordered by time.
        m_first = m_worker.Run(m_projects.CreateAsync("First", HubProjectStatus::Active, HubCode::NewServerCode(),
                                                      DateTimeOffset{TicksFromUnixMilliseconds(2'000'000), 0}));
        m_second = m_worker.Run(m_projects.CreateAsync("Second", HubProjectStatus::Active, HubCode::NewServerCode(),
                                                       DateTimeOffset{TicksFromUnixMilliseconds(1'000'000), 0}));
        HubViewModel::Options options;
        options.Database = m_db.ConnectionString();
        options.Ui = Executor();
        m_hub = std::make_unique<HubViewModel>(HubViewModel::Providers{}, std::move(options));
    }
    // The page is given m_runtime by plain address, so it must be destroyed while that runtime
    // still exists. Resetting here does so before any member goes.
    ~HubMonitorPageTest() override { m_hub.reset(); }

    // Runs a refresh to its end, including the selection it may start. SelectionTask is read again
    // on each poll, so a task that begins during the refresh is the one waited for. A failed
    // ASSERT leaves only this helper, and the calling test runs on.
    void Refresh() {
        const Task<void> task = SpawnTask(Executor(), m_hub->RefreshAsync(), "hub page test");
        ASSERT_TRUE(testkit::PumpUntil([&] { return task.IsCompleted() && m_hub->SelectionTask().IsCompleted(); }));
    }
    // The result of Find is dereferenced unchecked, so the project must already be in the list.
    // Look the card up again after a refresh instead of keeping the reference, because a refresh
    // replaces the cards.
    HubProjectDisplay& Card(const HubProject& project) {
        return *m_hub->Projects().Find(
            [&](const HubProjectDisplay& card) { return card.Project().ProjectId == project.ProjectId; });
    }

    storetest::TempDatabase m_db;
    storetest::Worker m_worker;
    HubProjectRepository m_projects;
    HubProject m_first;
    HubProject m_second;
    testkit::FakeHubRuntime m_runtime;
    std::unique_ptr<HubViewModel> m_hub;
};

TEST_F(HubMonitorPageTest, TheMonitorsFiguresReachTheCardsAndFollowEachSnapshot) {
    // The snapshot is in place before the runtime is bound and nothing is published, so the first
    // figures can only come from what the runtime already holds at binding.
    m_runtime.Snapshot = Monitoring(
        1, {Row(m_first.ProjectId, HubTransferDirection::Download)},
        {Row(m_first.ProjectId, HubTransferDirection::Upload), Row(m_first.ProjectId, HubTransferDirection::Download)});
    m_hub->BindRuntime(&m_runtime);
    EXPECT_EQ(m_hub->BoundRuntime(), &m_runtime);
    EXPECT_EQ(m_hub->ServerMonitor().BoundRuntime(), &m_runtime);
    Refresh();
    // First has one active download and two pending rows, an upload and a download. The active
    // download counts, giving 1, while the pending download is left out, so pending is 1 and not
    // 2.
    EXPECT_EQ(Card(m_first).ActiveTransferCount(), 1);
    EXPECT_EQ(Card(m_first).PendingTransferCount(), 1) << "unfinished uploads only";
    EXPECT_EQ(Card(m_second).ActiveTransferCount(), 0);

    // The second snapshot has no row for First, so its figures must fall back to 0 instead of
    // keeping the values of sequence 1.
    m_runtime.PublishFromWorker(Monitoring(2,
                                           {Row(m_second.ProjectId, HubTransferDirection::Upload),
                                            Row(m_second.ProjectId, HubTransferDirection::Download)},
                                           {}));
    // The snapshot comes from a worker thread, so the UI loop has to be pumped before the cards
    // change. Active rows count in both directions: one upload and one download make 2. Only after
    // this wait do the zero checks on First mean anything.
    ASSERT_TRUE(testkit::PumpUntil([&] { return Card(m_second).ActiveTransferCount() == 2; }));
    EXPECT_EQ(Card(m_first).ActiveTransferCount(), 0);
    EXPECT_EQ(Card(m_first).PendingTransferCount(), 0);
}

TEST_F(HubMonitorPageTest, TheMonitorFollowsTheSelectedProjectAndPassesItsToastsOn) {
    Refresh();
    ASSERT_NE(m_hub->SelectedProject(), nullptr);
    HubServerMonitorViewModel& monitor = m_hub->ServerMonitor();
    EXPECT_EQ(monitor.Scope(), HubMonitorScope::Project);
    EXPECT_EQ(monitor.ProjectId(), m_hub->SelectedProject()->Project().ProjectId);
    // The two checks that follow do not pump the loop, so clearing the selection has to reach the
    // monitor within this call.
    m_hub->SetSelectedProject(nullptr);
    EXPECT_EQ(monitor.Scope(), HubMonitorScope::Hidden);
    EXPECT_EQ(monitor.ProjectId(), std::nullopt);

    std::vector<std::string> toasts;
    // Joining the four arguments into one string lets a single comparison check their values,
    // their order and that exactly one toast arrived.
    m_hub->ShowToast = [&](const std::string& title, const std::string& message, int kind, int seconds) {
        toasts.push_back(title + "|" + message + "|" + std::to_string(kind) + "|" + std::to_string(seconds));
    };
    monitor.ToastRequested.Raise("Webhook delivered", "Done.", 1, 6);
    EXPECT_EQ(toasts, std::vector<std::string>{"Webhook delivered|Done.|1|6"});
}

TEST_F(HubMonitorPageTest, OpeningAllActivityOrAllConnectionsLeavesTheProjectAndWidensTheMonitor) {
    Refresh();
    ASSERT_NE(m_hub->SelectedProject(), nullptr);
    HubServerMonitorViewModel& monitor = m_hub->ServerMonitor();
    // Pairs each command with the scope it must lead to. The rounds share one page, so only the
    // first starts from a selected project; the second starts from the all-projects scope with
    // nothing selected.
    const struct {
        CommandBase* Command;
        HubMonitorScope Scope;
    } cases[] = {{m_hub->OpenAllProjectActivityCommand(), HubMonitorScope::AllProjects},
                 {m_hub->OpenAllConnectionsCommand(), HubMonitorScope::AllConnections}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(EnumName(c.Scope)));
        ASSERT_TRUE(c.Command->canExecute());
        c.Command->execute();
        // Both conditions are needed: the scope may already be right while the command is still
        // running, and the next round needs a finished command.
        ASSERT_TRUE(testkit::PumpUntil([&] { return !c.Command->running() && monitor.Scope() == c.Scope; }));
        EXPECT_EQ(m_hub->SelectedProject(), nullptr);
        EXPECT_EQ(monitor.ProjectId(), std::nullopt);
        EXPECT_FALSE(m_hub->ShowCreatedSelectionPrompt()) << "the monitor takes the panel";
    }
    EXPECT_TRUE(m_hub->CanLeaveForQuickTransferInvite());
}

}  // namespace

namespace {

using hub_page_test::HubPageTest;

// An editor opened while transfers run shows them on its items at once, and an item's "show transfers" focuses the
// monitor's live transfers on that item's.
TEST_F(HubPageTest, AnOpenedEditorShowsTheLiveTransfersAtOnceAndFocusesTheMonitorOnAnItems) {
    const HubProject films = Create("Films");
    const HubProject other = Create("Other");
    Hub().BindRuntime(&m_runtime);
    Run(Hub().RefreshAsync());
    Pick(films);
    ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == films.ProjectId; }));
    HubProjectEditorViewModel* editor = Hub().Editor();
    ASSERT_NE(editor, nullptr);
    // The new folder gives the project one item that a transfer can refer to. It is saved so that
    // it is stored for the later editor to load, and so that moving to the other project meets no
    // unsaved changes.
    editor->NewVirtualFolderCommand()->execute();
    editor->SaveCommand()->execute();
    ASSERT_TRUE(testkit::PumpUntil([&] { return !editor->IsDirty() && !editor->SaveCommand()->running(); }));
    ASSERT_EQ(editor->RootNodes().count(), 1);
    // The id is copied out because the editor and its rows are replaced when the selection moves;
    // the id still names the folder in the next editor.
    const Guid folder = editor->RootNodes().At(0)->NodeId();

    HubServerTransferInfo live;
    live.ProjectId = films.ProjectId;
    live.TransferId = Guid::NewGuid();
    live.State = HubTransferItemState::Transferring;
    live.Nodes = std::make_shared<const std::vector<HubTransferNodeRef>>(
        std::vector<HubTransferNodeRef>{{folder, std::nullopt}});
    HubServerMonitoringSnapshot monitoring;
    monitoring.Epoch = Guid::NewGuid();
    monitoring.Sequence = 1;
    monitoring.Active =
        std::make_shared<const std::vector<HubServerTransferInfo>>(std::vector<HubServerTransferInfo>{live});
    HubRuntimeSnapshot snapshot;
    snapshot.ServerMonitoring = monitoring;
    // With the other project open, the snapshot arrives while no editor for Films exists. Its rows
    // can then learn of the transfer only from what the monitor already holds.
    Pick(other);
    ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == other.ProjectId; }));
    m_runtime.PublishFromWorker(snapshot);
    ASSERT_TRUE(testkit::PumpUntil([&] { return Hub().ServerMonitor().Snapshot().has_value(); }));

    // A new editor, made after the snapshot: no change of the monitor follows it.
    Pick(films);
    ASSERT_TRUE(testkit::PumpUntil([&] { return Edited() == films.ProjectId; }));
    // The pointer is read again because the earlier one belonged to the editor that was open
    // before the selection moved away.
    editor = Hub().Editor();
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->RootNodes().count(), 1);
    HubNodeViewModel* row = editor->RootNodes().At(0);
    // Checked without another wait for the row, since the ids must be there as soon as the editor
    // is open.
    EXPECT_EQ(row->ActiveTransferIds(), std::vector<Guid>{live.TransferId});

    HubServerMonitorViewModel& monitor = Hub().ServerMonitor();
    EXPECT_FALSE(monitor.HasTransferFilter());
    // The cast makes the variant hold a QObject* and not a HubNodeViewModel*, which QVariant
    // treats as a different type.
    editor->Access().ShowTransferActivityCommand()->execute(QVariant::fromValue(static_cast<QObject*>(row)));
    EXPECT_TRUE(monitor.HasTransferFilter());
    EXPECT_EQ(monitor.transferFilterLabel(), row->Name());
    EXPECT_TRUE(monitor.IsPanelExpanded());
    // The one live transfer refers to this folder, so it has to remain in the list once the filter
    // is on.
    EXPECT_EQ(monitor.Active().count(), 1);
}

}  // namespace
}  // namespace brevantix::hub_view_model_monitor_test
