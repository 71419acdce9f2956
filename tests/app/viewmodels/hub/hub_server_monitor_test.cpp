// The owner's server monitor over a scripted runtime: snapshot order, scopes, row reconciliation, the transfers
// panel, texts, owner commands and the connection diagnostics source.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QLocale>
#include <QPointer>
#include <optional>
#include <string>
#include <vector>

#include "app/services/shell/connection_diagnostics_source.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/monitor/hub_activity_log_view_model.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_server_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "app/viewmodels/shell/dialogs_port.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_activity.hpp"
#include "tests/app/viewmodels/fake_hub_host.hpp"
#include "tests/app/viewmodels/ui_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_server_monitor_test {
namespace {

using State = HubTransferItemState;
using Scope = HubMonitorScope;

// Confirmations answered with `Confirm`, recorded; the diagnostics windows opened, recorded.
class MonitorDialogs final : public IDialogs {
public:
    // Accepts by default, so a test sets it just to decline.
    bool Confirm = true;
    std::vector<std::string> Asked;
    std::vector<ConnectionDiagnosticsSource> Opened;

    boost::asio::awaitable<MessageBoxResult> MessageAsync(std::string, std::string, MessageBoxButtons,
                                                          MessageBoxIcon) override {
        co_return MessageBoxResult::Ok;
    }
    boost::asio::awaitable<bool> ConfirmAsync(std::string title, std::string text, MessageBoxIcon icon) override {
        // Title, text and icon are joined by "|" into one string, so a test can check a whole
        // question with a single comparison. The icon appears as its enum number.
        Asked.push_back(title + "|" + text + "|" + std::to_string(static_cast<int>(icon)));
        co_return Confirm;
    }
    boost::asio::awaitable<std::optional<std::string>> ShowCustomAsync(CustomMessageBox) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowMarkdownAsync(std::string, std::string, std::string, int) override { co_return; }
    boost::asio::awaitable<void> ShowConnectionDiagnosticsAsync(ConnectionDiagnosticsSource source) override {
        // The source is kept as a copy, so a test can call Read() on it after the dialog's
        // coroutine has ended.
        Opened.push_back(source);
        co_return;
    }
    boost::asio::awaitable<std::optional<std::string>> PickFolderAsync(std::string, std::string) override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<void> ShowSpeedLimitsAsync(QObject*) override { co_return; }
};

// Every call makes new transfer and attempt ids, so two calls give two different transfers. To
// show the same transfer in several snapshots, a test keeps the returned record and passes it
// again. Client name and summary are fixed because the removal question quotes them.
HubServerTransferInfo Transfer(const Guid& project, State state,
                               HubTransferDirection direction = HubTransferDirection::Download, double speed = 0) {
    HubServerTransferInfo info;
    info.ProjectId = project;
    info.TransferId = Guid::NewGuid();
    info.AttemptId = Guid::NewGuid();
    info.SessionId = "session-" + info.TransferId.ToString();
    info.ProjectName = "Project";
    info.ClientName = "ada@example.com";
    info.Direction = direction;
    info.State = state;
    info.SpeedBytesPerSecond = speed;
    info.TotalBytes = 100;
    info.Summary = "Films";
    // A fixed time instead of the clock, so records differ just where a test makes them differ;
    // the command test expects exactly this value back.
    info.UpdatedAtUtc = DateTimeOffset{TicksFromUnixMilliseconds(1'700'000'000'000), 60};
    return info;
}

HubConnectionInfo Connection(const Guid& project, std::string projectName, std::string client, bool relay = false) {
    HubConnectionInfo connection;
    connection.ProjectId = project;
    connection.ProjectName = std::move(projectName);
    connection.ClientName = std::move(client);
    // Reads the name from the record, because the parameter has been moved from. The id follows
    // from the client alone: "ada" gives "s-ada" in whatever project, so tests use different
    // clients for different sessions.
    connection.SessionId = "s-" + *connection.ClientName;
    connection.RelayUsed = relay;
    return connection;
}

// The default initializers let a test name just the lists it needs, as in {.Active = {a}}, and
// leave the others empty.
struct Rows {
    std::vector<HubServerTransferInfo> Active = {};
    std::vector<HubServerTransferInfo> Pending = {};
    std::vector<HubConnectionInfo> Connections = {};
    std::optional<std::string> HistoryError = {};
};

// The lists are wrapped in shared pointers that are set even when a list is empty. Epoch and
// sequence are chosen by the caller because the monitor accepts or drops a snapshot by them.
HubServerMonitoringSnapshot Snapshot(const Guid& epoch, std::int64_t sequence, Rows rows) {
    HubServerMonitoringSnapshot snapshot;
    snapshot.Epoch = epoch;
    snapshot.Sequence = sequence;
    snapshot.Active = std::make_shared<const std::vector<HubServerTransferInfo>>(std::move(rows.Active));
    snapshot.Pending = std::make_shared<const std::vector<HubServerTransferInfo>>(std::move(rows.Pending));
    snapshot.Connections = std::make_shared<const std::vector<HubConnectionInfo>>(std::move(rows.Connections));
    snapshot.HistoryError = std::move(rows.HistoryError);
    return snapshot;
}

HubRuntimeSnapshot Runtime(HubServerMonitoringSnapshot monitoring) {
    HubRuntimeSnapshot snapshot;
    snapshot.ServerMonitoring = std::move(monitoring);
    return snapshot;
}

// Keeps the order of the rows, so comparing the result checks the order as well as the membership.
std::vector<Guid> Ids(const ObjectListModel<HubServerTransferItemViewModel>& rows) {
    std::vector<Guid> ids;
    for (int row = 0; row < rows.count(); ++row) {
        ids.push_back(rows.At(row)->Info().TransferId);
    }
    return ids;
}

// Runs the monitor and its commands on the test's own thread. Tests either feed snapshots straight
// into ApplySnapshot or bind the fake runtime, which records the commands it receives.
class ServerMonitorTest : public testkit::UiTest {
protected:
    // The current locale is saved in the initializer list, before the body switches to the C
    // locale. The expected texts depend on that switch, for example on the decimal point in "1.5
    // KB/s".
    ServerMonitorTest() : m_saved(ViewModelBase::UiLocale()) {
        ViewModelBase::SetUiLocale(QLocale::c());
        HubServerMonitorViewModel::Options options;
        options.Dialogs = &m_dialogs;
        options.Ui = Executor();
        m_monitor = std::make_unique<HubServerMonitorViewModel>(std::move(options));
    }
    ~ServerMonitorTest() override {
        // The monitor goes first, while the dialogs and the runtime it points to still exist and
        // before the former locale returns.
        m_monitor.reset();
        ViewModelBase::SetUiLocale(m_saved);
    }

    template <class T>
    T Run(boost::asio::awaitable<T> work) {
        // The work runs on the UI executor, which is served by this very thread, so the loop is
        // pumped until the task completes; a blocking wait here would never see it finish.
        const Task<T> task = SpawnTask(Executor(), std::move(work), "server monitor test");
        EXPECT_TRUE(testkit::PumpUntil([&] { return task.IsCompleted(); }));
        if (task.IsFaulted()) {
            // Rethrown so that an exception inside the coroutine fails the test instead of being
            // lost in the task.
            std::rethrow_exception(task.Exception());
        }
        if constexpr (!std::is_void_v<T>) {
            return *task.TryGetResult();
        }
    }
    // Runs a row's command through the monitor.
    void Execute(int row, HubServerCommandKind kind, bool pending = false) {
        auto& rows = pending ? m_monitor->Pending() : m_monitor->Active();
        // The index counts the rows listed in the current scope, not those of the snapshot, so a
        // test selects a scope before it calls this.
        Run(m_monitor->ExecuteAsync(QPointer(rows.At(row)), kind));
    }

    HubServerMonitorViewModel& Monitor() { return *m_monitor; }

    const Guid m_epoch = Guid::NewGuid();
    const Guid m_p1 = Guid::NewGuid();
    const Guid m_p2 = Guid::NewGuid();
    MonitorDialogs m_dialogs;
    // Declared before the monitor and therefore destroyed after it, as are the dialogs.
    testkit::FakeHubRuntime m_runtime;

private:
    QLocale m_saved;
    std::unique_ptr<HubServerMonitorViewModel> m_monitor;
};

// ---- binding and order ----

TEST_F(ServerMonitorTest, BindingTakesTheMirroredSnapshotOrThePrimarysOwnAndFollowsWorkerThreadEvents) {
    // Two snapshots can exist in the fake: Snapshot is the instance's own and Mirrored the one
    // received from the primary. Here just the own one is set, and as a follower the monitor must
    // not show it.
    m_runtime.Snapshot = Runtime(Snapshot(m_epoch, 1, {.Active = {Transfer(m_p1, State::Transferring)}}));
    m_runtime.Election = HubHostElectionState::Follower;
    Monitor().BindRuntime(&m_runtime);
    EXPECT_FALSE(Monitor().Snapshot()) << "a follower without the primary's snapshot has none";

    m_runtime.Election = HubHostElectionState::Primary;
    Monitor().BindRuntime(&m_runtime);
    ASSERT_TRUE(Monitor().Snapshot());
    EXPECT_EQ(Monitor().Snapshot()->Sequence, 1);

    const Guid other = Guid::NewGuid();
    // The instance is still primary and its own snapshot is still set, so this shows that the
    // mirrored one wins when both are there.
    m_runtime.Mirrored = Runtime(Snapshot(other, 7, {}));
    Monitor().BindRuntime(&m_runtime);
    EXPECT_EQ(Monitor().Snapshot()->Epoch, other) << "the primary's snapshot comes first";

    // Each binding counts the unseen activity, which announces the summaries too: let the last count finish first.
    const Task<void> counting = Monitor().ActivityLog().LastRefreshTask();
    ASSERT_TRUE(testkit::PumpUntil([&] { return counting.IsCompleted(); }));
    int summaries = 0;
    Monitor().ProjectSummariesChanged.Add([&] { ++summaries; });
    m_runtime.PublishFromWorker(Runtime(Snapshot(other, 8, {.Active = {Transfer(m_p1, State::Transferring)}})));
    // Checked before the loop is pumped: the worker's event has been published, but the monitor
    // still holds sequence 7 because the change waits in this thread's queue.
    EXPECT_EQ(Monitor().Snapshot()->Sequence, 7) << "posted, not applied on the worker thread";
    ASSERT_TRUE(testkit::PumpUntil([&] { return Monitor().Snapshot()->Sequence == 8; }));
    EXPECT_EQ(summaries, 1);
    // Three bindings to the same runtime have been made by now, so a binding has to drop the
    // previous subscription before adding its own.
    EXPECT_EQ(m_runtime.SnapshotChanged.Count(), 1u) << "a rebinding leaves one subscription";

    Monitor().BindRuntime(nullptr);
    EXPECT_EQ(m_runtime.SnapshotChanged.Count(), 0u);
    EXPECT_EQ(m_runtime.ActivityChanged.Count(), 0u);
}

TEST_F(ServerMonitorTest, OlderOrRepeatedSnapshotsOfAnEpochAreDroppedAndANewEpochAlwaysApplies) {
    Monitor().SelectProject(m_p1);
    const auto a = Transfer(m_p1, State::Transferring);
    const auto b = Transfer(m_p1, State::Transferring);
    Monitor().ApplySnapshot(Snapshot(m_epoch, 5, {.Active = {a}}));
    // Counted from here on, so the first snapshot, which is meant to apply, is not included.
    int applied = 0;
    Monitor().ProjectSummariesChanged.Add([&] { ++applied; });

    // Sequence 3 is older than the applied 5, and the next one repeats 5 with other content. Both
    // carry b instead of a, so a snapshot wrongly applied would show in the ids as well as in the
    // counter.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 3, {.Active = {b}}));
    Monitor().ApplySnapshot(Snapshot(m_epoch, 5, {.Active = {b}}));
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(Ids(Monitor().Active()), std::vector<Guid>{a.TransferId});

    const Guid restarted = Guid::NewGuid();
    // Sequence 3 was dropped under the old epoch but applies here, because sequences are compared
    // within one epoch only. Otherwise a restarted host, counting from the start again, would be
    // ignored until it passed 5.
    Monitor().ApplySnapshot(Snapshot(restarted, 3, {.Active = {b}}));
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(Ids(Monitor().Active()), std::vector<Guid>{b.TransferId});
    EXPECT_EQ(Monitor().Snapshot()->Epoch, restarted);
}

TEST_F(ServerMonitorTest, AHistoryErrorShowsUntilASnapshotWithoutItUnlessAnotherErrorReplacedIt) {
    const std::string history(hub_monitoring_text::HistoryUnavailable);
    Monitor().ApplySnapshot(Snapshot(m_epoch, 1, {.HistoryError = history}));
    EXPECT_EQ(Monitor().ErrorMessage(), history);
    EXPECT_TRUE(Monitor().HasHistoryError());
    // The message shown is still the history error, so a snapshot without one clears it.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 2, {}));
    EXPECT_EQ(Monitor().ErrorMessage(), std::nullopt);

    Monitor().ApplySnapshot(Snapshot(m_epoch, 3, {.HistoryError = history}));
    // Another message has taken the place of the history error, so the next snapshot must leave it
    // alone: it belongs to something the snapshot says nothing about.
    Monitor().SetErrorMessage("This transfer is no longer active.");
    Monitor().ApplySnapshot(Snapshot(m_epoch, 4, {}));
    EXPECT_EQ(Monitor().ErrorMessage(), "This transfer is no longer active.");
}

// ---- scopes ----

TEST_F(ServerMonitorTest, EachScopeListsItsOwnRowsAndConnections) {
    const auto a1 = Transfer(m_p1, State::Transferring);
    const auto a2 = Transfer(m_p2, State::Transferring);
    const auto up1 = Transfer(m_p1, State::ReadyToResume, HubTransferDirection::Upload);
    // A pending download, which none of the scopes below lists: the pending panel shows uploads.
    // It also must not raise the count in the project summary.
    const auto down1 = Transfer(m_p1, State::ReadyToResume, HubTransferDirection::Download);
    const auto up2 = Transfer(m_p2, State::ReadyToResume, HubTransferDirection::Upload);
    Monitor().ApplySnapshot(
        Snapshot(m_epoch, 1,
                 {.Active = {a1, a2},
                  .Pending = {up1, down1, up2},
                  .Connections = {Connection(m_p1, "One", "ada"), Connection(m_p2, "Two", "bob")}}));
    // One navigation step with what it should leave in the lists. The steps run in order on the
    // same monitor, and the snapshot is applied once before them, so each step has to filter the
    // stored snapshot anew.
    struct Case {
        const char* Name;
        std::function<void()> Go;
        std::vector<Guid> Active, Pending;
        int Connections;
        Scope Expected;
    };
    const std::vector<Case> cases = {
        {"hidden", [&] { Monitor().SelectProject(std::nullopt); }, {}, {}, 0, Scope::Hidden},
        {"project", [&] { Monitor().SelectProject(m_p1); }, {a1.TransferId}, {up1.TransferId}, 1, Scope::Project},
        {"all projects",
         [&] { Run(Monitor().ShowAllAsync()); },
         {a1.TransferId, a2.TransferId},
         {up1.TransferId, up2.TransferId},
         2,
         Scope::AllProjects},
        {"all connections", [&] { Monitor().ShowAllConnections(); }, {}, {}, 2, Scope::AllConnections},
    };
    for (const Case& c : cases) {
        // Read before the step and compared after it, so a navigation has to raise the counter by
        // exactly one, including ShowAllAsync, which is a coroutine.
        const auto before = Monitor().NavigationCounter();
        c.Go();
        EXPECT_EQ(Monitor().Scope(), c.Expected) << c.Name;
        EXPECT_EQ(Monitor().NavigationCounter(), before + 1) << c.Name;
        EXPECT_EQ(Ids(Monitor().Active()), c.Active) << c.Name;
        EXPECT_EQ(Ids(Monitor().Pending()), c.Pending) << c.Name;
        EXPECT_EQ(Monitor().Connections().count(), c.Connections) << c.Name;
        EXPECT_EQ(Monitor().ProjectTransfers().size(), c.Active.size()) << c.Name;
        // Counts the connections of the whole snapshot, so it stays at 2 even in the hidden scope,
        // where the scoped list is empty.
        EXPECT_EQ(Monitor().AllConnectionsHeader(), "Active connections (2)") << c.Name;
    }
    // Asked while the scope is all connections, where both transfer lists are empty. The counts
    // still come out as one active, a1, and one pending, up1; down1 is left out.
    const auto summary = Monitor().GetProjectSummary(m_p1);
    EXPECT_EQ(summary, (HubServerMonitorViewModel::ProjectSummary{1, 1, 0})) << "unscoped, uploads only";
}

TEST_F(ServerMonitorTest, SelectingAProjectResetsTheTabTheFilterAndTheError) {
    const auto a = Transfer(m_p1, State::Transferring);
    Monitor().ApplySnapshot(Snapshot(m_epoch, 1, {.Active = {a}}));
    Monitor().SelectProject(m_p1);
    // Tab 4 is the one that opens the activity log, so both the index and the open flag have
    // something to reset.
    Monitor().SetSelectedTabIndex(4);
    EXPECT_TRUE(Monitor().IsActivityOpen());
    Monitor().FocusTransfers({a.TransferId}, "a.mov");
    Monitor().SetErrorMessage("Failed.");
    // A different project is selected while tab, filter and error are all set, so each of the
    // checks below sees a real change.
    Monitor().SelectProject(m_p2);
    EXPECT_EQ(Monitor().SelectedTabIndex(), 0);
    EXPECT_FALSE(Monitor().IsActivityOpen());
    EXPECT_FALSE(Monitor().HasTransferFilter());
    EXPECT_EQ(Monitor().ErrorMessage(), std::nullopt);
    EXPECT_EQ(Monitor().ProjectId(), m_p2);
    Run(Monitor().ShowAllAsync());
    EXPECT_EQ(Monitor().ProjectId(), std::nullopt);
    // Showing all projects opens the activity without a tab being chosen, while there is no longer
    // a single project id.
    EXPECT_TRUE(Monitor().IsActivityOpen());
}

// ---- rows ----

TEST_F(ServerMonitorTest, RowsAreReconciledInPlaceInTheOrderOfFirstAppearance) {
    // The tester follows the model's signals and ends the run on an inconsistent insert, remove or
    // index, which comparing the ids afterwards could not reveal.
    QAbstractItemModelTester tester(&Monitor().Active(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    Monitor().SelectProject(m_p1);
    auto a = Transfer(m_p1, State::Transferring);
    auto b = Transfer(m_p1, State::Transferring);
    const auto c = Transfer(m_p1, State::Gathering);
    Monitor().ApplySnapshot(Snapshot(m_epoch, 1, {.Active = {a, b}}));
    QPointer<HubServerTransferItemViewModel> rowB = Monitor().Active().At(1);

    b.BytesTransferred = 50;
    // Row a leaves, b has changed and c is new. The snapshot lists c before b, yet b keeps its
    // place and c is appended, so rows do not jump under the owner's pointer when a snapshot comes
    // in another order.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 2, {.Active = {c, b}}));
    EXPECT_EQ(Ids(Monitor().Active()), (std::vector<Guid>{b.TransferId, c.TransferId}));
    EXPECT_EQ(Monitor().Active().At(0), rowB.data()) << "the same row object, updated";
    EXPECT_EQ(rowB->Info().BytesTransferred, 50);

    int rowNotices = 0;
    QObject::connect(rowB.data(), &ViewModelBase::propertyChanged, [&](const QByteArray&) { ++rowNotices; });
    int moved = 0;
    QObject::connect(&Monitor().Active(), &QAbstractItemModel::rowsInserted, [&] { ++moved; });
    QObject::connect(&Monitor().Active(), &QAbstractItemModel::rowsRemoved, [&] { ++moved; });
    // The same content again, but with a higher sequence; with a repeated one the snapshot would
    // be dropped before the rows were compared, and the zero counts would prove nothing.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 3, {.Active = {c, b}}));
    EXPECT_EQ(rowNotices, 0) << "an unchanged record raises nothing";
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(Ids(Monitor().Active()), (std::vector<Guid>{b.TransferId, c.TransferId}));
}

TEST_F(ServerMonitorTest, TheTransferFilterDropsItselfWhenItsRowsLeave) {
    Monitor().SelectProject(m_p1);
    const auto a = Transfer(m_p1, State::Transferring);
    const auto b = Transfer(m_p1, State::Transferring);
    Monitor().ApplySnapshot(Snapshot(m_epoch, 1, {.Active = {a, b}}));
    // Focusing does two things: it narrows the list to the given ids and opens the panel, so the
    // rows looked for can be seen.
    Monitor().FocusTransfers({a.TransferId}, "a.mov");
    EXPECT_TRUE(Monitor().HasTransferFilter());
    EXPECT_TRUE(Monitor().IsPanelExpanded());
    EXPECT_EQ(Ids(Monitor().Active()), std::vector<Guid>{a.TransferId});

    // The filtered transfer a is gone while b remains. A filter kept here would leave an empty
    // list with a live transfer hidden behind it, so the monitor drops the filter and its label
    // and shows b.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 2, {.Active = {b}}));
    EXPECT_FALSE(Monitor().HasTransferFilter());
    EXPECT_EQ(Monitor().TransferFilterLabel(), std::nullopt);
    EXPECT_EQ(Ids(Monitor().Active()), std::vector<Guid>{b.TransferId});

    // The other way out: the filtered row is still there, and the command removes the filter by
    // hand.
    Monitor().FocusTransfers({b.TransferId}, "b.mov");
    Monitor().ClearTransferFilterCommand()->execute();
    EXPECT_FALSE(Monitor().HasTransferFilter());
}

TEST_F(ServerMonitorTest, ThePanelOpensOnTheFirstLiveRowOfAllProjectsOnlyAndClosesWhenTheLastEnds) {
    const auto a = Transfer(m_p1, State::Transferring);
    Monitor().SelectProject(m_p1);
    Monitor().ApplySnapshot(Snapshot(m_epoch, 1, {.Active = {a}}));
    EXPECT_FALSE(Monitor().IsPanelExpanded()) << "a project keeps the panel as it is";
    // Opened by hand, so that the next snapshot has something to close. Opening is automatic in
    // the all projects scope, while closing on the last row applies to a single project too.
    Monitor().TogglePanelCommand()->execute();
    EXPECT_TRUE(Monitor().IsPanelExpanded());
    EXPECT_EQ(Monitor().PanelToggleText(), "Hide");
    Monitor().ApplySnapshot(Snapshot(m_epoch, 2, {}));
    EXPECT_FALSE(Monitor().IsPanelExpanded());
    EXPECT_EQ(Monitor().PanelToggleText(), "Show transfers");

    Run(Monitor().ShowAllAsync());
    // The list goes from no rows to one, which is the change that opens the panel.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 3, {.Active = {a}}));
    EXPECT_TRUE(Monitor().IsPanelExpanded());
    // The owner closes the panel, and the next snapshot raises the count from one to two. That is
    // not a first row, so the panel stays as the owner left it.
    Monitor().TogglePanel();
    Monitor().ApplySnapshot(Snapshot(m_epoch, 4, {.Active = {a, Transfer(m_p2, State::Queued)}}));
    EXPECT_FALSE(Monitor().IsPanelExpanded()) << "only the first live row opens it";
    Monitor().TogglePanel();
    // From two rows to none: the panel closes although it was opened by hand.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 5, {}));
    EXPECT_FALSE(Monitor().IsPanelExpanded());

    Monitor().ShowAllConnections();
    Monitor().ExpandPanel();
    // The snapshot does hold a live transfer, but the all connections scope lists no transfers, so
    // the count that decides is zero.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 6, {.Active = {a}}));
    EXPECT_FALSE(Monitor().IsPanelExpanded()) << "no rows in scope close it";
}

// ---- texts ----

TEST_F(ServerMonitorTest, SummaryAndBannerTextsFollowTheRows) {
    Run(Monitor().ShowAllAsync());
    EXPECT_EQ(Monitor().TransferBannerStatus(), "");
    auto paused = Transfer(m_p1, State::Paused);
    paused.PauseInitiator = PauseInitiator::Local;
    // Has a speed of 4096 although its storage is unavailable, to show that a row waiting for
    // storage adds nothing to the speed in the texts.
    auto stalled = Transfer(m_p1, State::Transferring, HubTransferDirection::Download, 4096);
    stalled.StorageState = TransferStorageState::WaitingForLocal;
    // The speed adds up both directions: 1024 + 512 = 1536 bytes per second, which is 1.5 KB/s.
    // The paused row counts among the three transfers and again as the one paused.
    Monitor().ApplySnapshot(
        Snapshot(m_epoch, 1,
                 {.Active = {Transfer(m_p1, State::Transferring, HubTransferDirection::Download, 1024),
                             Transfer(m_p2, State::Transferring, HubTransferDirection::Upload, 512), paused}}));
    EXPECT_EQ(Monitor().ActiveSummary(), "Active transfers (3) · 1 paused · 1.5 KB/s");
    EXPECT_EQ(Monitor().TransferBannerText(), "3 ongoing transfers");
    EXPECT_EQ(Monitor().TransferBannerStatus(), "1 paused · 1.5 KB/s");
    EXPECT_TRUE(Monitor().HasLiveData());
    EXPECT_FALSE(Monitor().HasWaitingActivity());

    // No row is moving now, and the two have different reasons, so the status falls back to a text
    // that covers both. One paused row next to moving ones gave a count and a speed instead.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 2, {.Active = {paused, stalled}}));
    EXPECT_EQ(Monitor().TransferBannerStatus(), "Waiting or paused");
    EXPECT_TRUE(Monitor().HasWaitingActivity());
    // With a single reason left the status names it. The summary shows the count alone, without
    // the stalled row's 4096.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 3, {.Active = {stalled}}));
    EXPECT_EQ(Monitor().TransferBannerStatus(), "Waiting for storage to reconnect...");
    EXPECT_EQ(Monitor().TransferBannerText(), "1 ongoing transfer");
    EXPECT_EQ(Monitor().ActiveSummary(), "Active transfers (1)");
    // Transferring at speed 0: the row counts as live, but there is neither a speed nor a pause to
    // report, so the status is empty.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 4, {.Active = {Transfer(m_p1, State::Transferring)}}));
    EXPECT_TRUE(Monitor().HasLiveData());
    EXPECT_EQ(Monitor().TransferBannerStatus(), "");

    // The active list is empty in this snapshot, so the pending and active flags are seen to be
    // independent of each other.
    Monitor().ApplySnapshot(
        Snapshot(m_epoch, 5, {.Pending = {Transfer(m_p1, State::ReadyToResume, HubTransferDirection::Upload)}}));
    EXPECT_EQ(Monitor().PendingHeader(), "Pending ingress (1)");
    EXPECT_TRUE(Monitor().HasPending());
    EXPECT_FALSE(Monitor().HasActive());
}

TEST_F(ServerMonitorTest, ConnectionsAreSortedHeadedAndRouted) {
    QAbstractItemModelTester tester(&Monitor().Connections(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    Monitor().SelectProject(m_p1);
    EXPECT_EQ(Monitor().ConnectionRoute(), ConnectionRouteStatus::Unknown);
    EXPECT_EQ(Monitor().EmptyConnectionsText(),
              "Clients appear here when they join this project, even when no transfer is running.");
    const auto carol = Connection(m_p1, "alpha", "carol");
    const auto bob = Connection(m_p1, "Alpha", "Bob");
    const auto dave = Connection(m_p2, "Beta", "dave", true);
    // Given in the reverse of the expected order. Dave belongs to the other project, so he is
    // missing from the scoped list and header but counted in the header for all connections.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 1, {.Connections = {dave, carol, bob}}));
    ASSERT_EQ(Monitor().Connections().count(), 2);
    EXPECT_EQ(Monitor().Connections().Rows()[0].ClientName, "Bob") << "names differing in case order by client";
    EXPECT_EQ(Monitor().Connections().Rows()[1].ClientName, "carol");
    EXPECT_EQ(Monitor().ConnectionsHeader(), "Active connections (2)");
    EXPECT_EQ(Monitor().AllConnectionsHeader(), "Active connections (3)");
    // The two routes cover different sets: the project's two connections are both direct, while a
    // single relayed one, dave's, is enough to make the route over all of them Relay.
    EXPECT_EQ(Monitor().ConnectionRoute(), ConnectionRouteStatus::Direct);
    EXPECT_EQ(Monitor().AllConnectionRoute(), ConnectionRouteStatus::Relay);
    const QModelIndex first = Monitor().Connections().index(0);
    EXPECT_EQ(first.data(HubConnectionListModel::PathLabelRole).toString(), "Direct connection");

    // Counts removed rows, the sign that the list was rebuilt. A rebuild would cost the view its
    // selection and scroll position for no change.
    int resets = 0;
    QObject::connect(&Monitor().Connections(), &QAbstractItemModel::rowsRemoved, [&] { ++resets; });
    // A newer snapshot with the connections in another order and a transfer added, so it is
    // applied in full and just the sorted comparison keeps the list untouched.
    Monitor().ApplySnapshot(
        Snapshot(m_epoch, 2, {.Active = {Transfer(m_p1, State::Transferring)}, .Connections = {bob, dave, carol}}));
    EXPECT_EQ(resets, 0) << "the same sorted content leaves the list alone";

    Monitor().ShowAllConnections();
    EXPECT_EQ(Monitor().Connections().Rows()[2].ClientName, "dave");
    EXPECT_EQ(Monitor().EmptyConnectionsText(),
              "Clients appear here while browsing or transferring files in your projects.");

    // The follower has no mirrored snapshot, so it cannot vouch for any connection. The lists stay
    // empty even though a snapshot with bob is applied directly.
    m_runtime.Election = HubHostElectionState::Follower;
    Monitor().BindRuntime(&m_runtime);
    Monitor().ApplySnapshot(Snapshot(m_epoch, 3, {.Connections = {bob}}));
    EXPECT_EQ(Monitor().Connections().count(), 0) << "a follower without the primary's snapshot lists none";
    EXPECT_TRUE(Monitor().LiveConnections().empty());
}

// ---- commands ----

TEST_F(ServerMonitorTest, CommandsNeedASnapshotAndCarryTheRowsFacts) {
    // No snapshot yet: a row cannot exist, so the monitor is asked directly.
    Run(Monitor().ExecuteAsync(QPointer<HubServerTransferItemViewModel>(), HubServerCommandKind::Pause));
    // The host check comes before the row check, so a null row is answered with the message about
    // the host.
    EXPECT_EQ(Monitor().ErrorMessage(), "The Hub host is unavailable.");

    const auto live = Transfer(m_p1, State::Transferring);
    Monitor().SelectProject(m_p1);
    Monitor().ApplySnapshot(Snapshot(m_epoch, 1, {.Active = {live}}));
    // Row and snapshot exist now, but no runtime is bound, which leads to the same message.
    Execute(0, HubServerCommandKind::Pause);
    EXPECT_EQ(Monitor().ErrorMessage(), "The Hub host is unavailable.") << "no manager bound";

    // Binding keeps the snapshot applied before, as the command sent next still finds row 0 and
    // carries m_epoch.
    Monitor().BindRuntime(&m_runtime);
    Execute(0, HubServerCommandKind::Pause);
    ASSERT_EQ(m_runtime.Commands.size(), 1u);
    // Refers into the runtime's vector, where a further command may move the elements, so it is
    // read completely before the next one is sent.
    const HubServerCommand& sent = m_runtime.Commands[0];
    EXPECT_EQ(sent.Epoch, m_epoch);
    EXPECT_EQ(sent.ProjectId, live.ProjectId);
    EXPECT_EQ(sent.TransferId, live.TransferId);
    EXPECT_EQ(sent.AttemptId, live.AttemptId);
    EXPECT_EQ(sent.SessionId, live.SessionId);
    EXPECT_EQ(sent.Kind, HubServerCommandKind::Pause);
    // The command carries the time of the row as the owner saw it, next to the attempt and session
    // ids, so the host can tell whether it was given for the present state of the transfer.
    EXPECT_EQ(sent.ExpectedUpdatedAtUtc, live.UpdatedAtUtc);
    EXPECT_EQ(sent.ActivityEventKey, std::nullopt);
    EXPECT_EQ(Monitor().ErrorMessage(), std::nullopt) << "success clears the error";

    m_runtime.CommandResult = HubServerCommandResult::Failed("This transfer is no longer active.");
    // Goes through the row's own command this time, which starts the work and returns. The error
    // was cleared just before, so its appearance marks the end. The row's cancel is sent as Defer,
    // meaning the transfer is kept for later.
    Monitor().Active().At(0)->CancelCommand()->execute();
    ASSERT_TRUE(testkit::PumpUntil([&] { return Monitor().ErrorMessage().has_value(); }));
    EXPECT_EQ(m_runtime.Commands.back().Kind, HubServerCommandKind::Defer);
    EXPECT_EQ(Monitor().ErrorMessage(), "This transfer is no longer active.");
}

TEST_F(ServerMonitorTest, RemovalAsksFirstAndADeclineSendsNothing) {
    Monitor().BindRuntime(&m_runtime);
    Monitor().SelectProject(m_p1);
    Monitor().ApplySnapshot(
        Snapshot(m_epoch, 1, {.Pending = {Transfer(m_p1, State::ReadyToResume, HubTransferDirection::Upload)}}));
    // Serves as a marker: a declined question must leave it standing, since nothing was done, and
    // the confirmed removal must clear it.
    Monitor().SetErrorMessage("Earlier failure.");
    m_dialogs.Confirm = false;
    Execute(0, HubServerCommandKind::RemovePending, true);
    EXPECT_TRUE(m_runtime.Commands.empty());
    EXPECT_EQ(Monitor().ErrorMessage(), "Earlier failure.");
    ASSERT_EQ(m_dialogs.Asked.size(), 1u);
    // The question names the summary and the client from Transfer(), and the last part is the
    // warning icon's number, as ConfirmAsync records it.
    EXPECT_EQ(m_dialogs.Asked[0],
              "Remove pending transfer?|Remove 'Films' for ada@example.com? Partial transfer files will be deleted "
              "from your storage.|" +
                  std::to_string(static_cast<int>(MessageBoxIcon::Warning)));

    m_dialogs.Confirm = true;
    Execute(0, HubServerCommandKind::RemovePending, true);
    ASSERT_EQ(m_runtime.Commands.size(), 1u);
    EXPECT_EQ(m_runtime.Commands[0].Kind, HubServerCommandKind::RemovePending);
    EXPECT_EQ(Monitor().ErrorMessage(), std::nullopt);
}

TEST_F(ServerMonitorTest, AThrowingManagerIsCaughtAndShownAsUnconfirmed) {
    // Set up before the command, so that the log line written on failure is caught.
    testkit::LogCapture log;
    Monitor().BindRuntime(&m_runtime);
    Monitor().SelectProject(m_p1);
    Monitor().ApplySnapshot(Snapshot(m_epoch, 1, {.Active = {Transfer(m_p1, State::Transferring)}}));
    // The exception's own text is meant for the log. The owner sees a fixed message that leaves
    // the result open, because the host may have carried out the command before the failure.
    m_runtime.CommandThrows = "broker gone";
    Execute(0, HubServerCommandKind::Pause);
    EXPECT_EQ(Monitor().ErrorMessage(), "The host could not confirm this action. Refresh before trying again.");
    EXPECT_FALSE(log.LinesStartingWith("[HubActivity] Server command failed.").empty());
}

// ---- connection diagnostics ----

TEST_F(ServerMonitorTest, TheDiagnosticsSourceReadsTheLiveConnectionOfItsEpoch) {
    auto ada = Connection(m_p1, "One", "ada", true);
    auto bob = Connection(m_p1, "One", "bob");
    // Bob gets measured diagnostics and ada none, so the two sources take the two ways of Read():
    // the host's measurement passed on unchanged, or facts filled in from the connection record.
    ConnectionDiagnosticsSnapshot measured;
    measured.Connection = ConnectionLiveFacts{};
    measured.Connection->TransportFamily = "IPv6";
    measured.CanRun = true;
    bob.Diagnostics = measured;
    Monitor().ShowAllConnections();
    Monitor().ApplySnapshot(Snapshot(m_epoch, 1, {.Connections = {ada, bob}}));

    const ConnectionDiagnosticsSource adaSource = Monitor().CreateDiagnosticsSource(ada);
    const ConnectionDiagnosticsSource bobSource = Monitor().CreateDiagnosticsSource(bob);
    const auto filled = adaSource.Read();
    ASSERT_TRUE(filled.Connection);
    // Without a measurement the transport family is "unknown", but the relay flag is still known
    // from the record and carried over.
    EXPECT_EQ(filled.Connection->TransportFamily, "unknown");
    EXPECT_TRUE(filled.Connection->RelayUsed);
    EXPECT_EQ(bobSource.Read(), measured);

    // The epoch is the same and ada is missing, so the source reports a lost peer and not a
    // changed host. It looks the connection up on each read, so it needs no new source for that.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 2, {.Connections = {bob}}));
    EXPECT_EQ(adaSource.Read().Message, "This peer is no longer connected.");
    EXPECT_FALSE(adaSource.Read().Connection);

    // Bob was in the last snapshot, but a follower without the primary's snapshot has nothing
    // current to read, which the source treats like a changed host.
    m_runtime.Election = HubHostElectionState::Follower;
    Monitor().BindRuntime(&m_runtime);
    EXPECT_EQ(bobSource.Read().Message, "The Hub host changed. Reopen connection details.") << "primary unreachable";
    m_runtime.Election = HubHostElectionState::Primary;
    // Bob is listed with the same session id, yet his source keeps answering with the changed
    // host, because the epoch it was created under is compared as well.
    Monitor().ApplySnapshot(Snapshot(Guid::NewGuid(), 1, {.Connections = {bob}}));
    EXPECT_EQ(bobSource.Read().Message, "The Hub host changed. Reopen connection details.") << "another epoch";
}

TEST_F(ServerMonitorTest, DiagnosticsRunAndCancelGoThroughTheManagerWithTheCapturedEpoch) {
    const auto bob = Connection(m_p1, "One", "bob");
    // Turns a task into the text of its failure, with an empty string for success, so both
    // outcomes can be checked with one comparison.
    const auto failure = [&](const Task<void>& task) -> std::string {
        EXPECT_TRUE(testkit::PumpUntil([&] { return task.IsCompleted(); }));
        if (!task.IsFaulted()) return "";
        try {
            std::rethrow_exception(task.Exception());
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    // Created before any snapshot, so it captures no epoch. It stays unusable even after a runtime
    // is bound, as the cancel below shows; the details have to be opened again.
    const ConnectionDiagnosticsSource early = Monitor().CreateDiagnosticsSource(bob);
    EXPECT_EQ(early.Read().Message, "The Hub host changed. Reopen connection details.");
    EXPECT_EQ(failure(early.Run()), "The Hub host is unavailable.") << "no manager";
    Monitor().BindRuntime(&m_runtime);
    EXPECT_EQ(failure(early.Cancel()), "The Hub host is unavailable.") << "no epoch captured";

    Monitor().ApplySnapshot(Snapshot(m_epoch, 1, {.Connections = {bob}}));
    const ConnectionDiagnosticsSource source = Monitor().CreateDiagnosticsSource(bob);
    // Run and cancel complete without a fault when the manager accepts them, and the fake records
    // them in the order of the calls.
    EXPECT_EQ(failure(source.Run()), "");
    EXPECT_EQ(failure(source.Cancel()), "");
    ASSERT_EQ(m_runtime.DiagnosticsCommands.size(), 2u);
    EXPECT_EQ(m_runtime.DiagnosticsCommands[0].Epoch, m_epoch);
    EXPECT_EQ(m_runtime.DiagnosticsCommands[0].ProjectId, m_p1);
    EXPECT_EQ(m_runtime.DiagnosticsCommands[0].SessionId, bob.SessionId);
    EXPECT_EQ(m_runtime.DiagnosticsCommands[0].Action, HubDiagnosticsAction::Run);
    EXPECT_EQ(m_runtime.DiagnosticsCommands[1].Action, HubDiagnosticsAction::Cancel);
    // A refusal is returned as a result, not thrown by the manager; the source turns it into a
    // failed task that carries the same text.
    m_runtime.DiagnosticsResult = HubServerCommandResult::Failed("This project is no longer hosting this connection.");
    EXPECT_EQ(failure(source.Run()), "This project is no longer hosting this connection.");

    Monitor().ShowAllConnections();
    // The command takes a row number here, and further down the record itself. Both open the
    // details of the same connection.
    Monitor().ShowConnectionDetailsCommand()->execute(0);
    ASSERT_TRUE(testkit::PumpUntil([&] { return !m_dialogs.Opened.empty(); }));
    const auto shown = m_dialogs.Opened[0].Read();
    ASSERT_TRUE(shown.Connection);
    EXPECT_EQ(shown.Connection->TransportFamily, "unknown");

    // A connection card's form: the record itself, as the "info" role gives it.
    const HubConnectionListModel& connections = Monitor().Connections();
    const QVariant record = connections.data(connections.index(0), HubConnectionListModel::InfoRole);
    ASSERT_EQ(record.metaType(), QMetaType::fromType<HubConnectionInfoValue>());
    EXPECT_EQ(record.value<HubConnectionInfoValue>().Info(), connections.Rows()[0]);
    EXPECT_EQ(record.value<HubConnectionInfoValue>().clientName(), QString::fromStdString(*bob.ClientName));
    // The dialog is recorded while the first command is still running, so seeing it opened does
    // not mean that the command has ended. The second execute waits until the command can run
    // again.
    ASSERT_TRUE(testkit::PumpUntil([&] { return Monitor().ShowConnectionDetailsCommand()->canExecute(); }));
    Monitor().ShowConnectionDetailsCommand()->execute(record);
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_dialogs.Opened.size() == 2; }));
}

TEST_F(ServerMonitorTest, AnActivityEntryFindsTheRelayConnectionThatWroteIt) {
    auto relayed = Connection(m_p1, "One", "ada", true);
    relayed.RelayActivityEventKey = "relay/ada";
    // Bob is a direct connection in the same project and stands first, so the search has to go by
    // the event key and not stop at the first connection of the project.
    Monitor().ApplySnapshot(Snapshot(m_epoch, 1, {.Connections = {Connection(m_p1, "One", "bob"), relayed}}));
    HubActivityEntry entry;
    entry.ProjectId = m_p1;
    entry.EventKey = "relay/ada";
    EXPECT_EQ(Monitor().FindActivityConnection(entry), relayed);
    // The key still matches, but the project does not, so both have to agree.
    entry.ProjectId = m_p2;
    EXPECT_EQ(Monitor().FindActivityConnection(entry), std::nullopt);
    entry.ProjectId = m_p1;
    // Bob has no key either, and comparing the two absent keys as equal would return him. An entry
    // without a key must find nothing.
    entry.EventKey = std::nullopt;
    EXPECT_EQ(Monitor().FindActivityConnection(entry), std::nullopt) << "a direct connection has no key to match";
}

}  // namespace
}  // namespace brevantix::hub_server_monitor_test
