// The owner's server monitor over the real runtime manager as the Hub primary, with a member's visitor session
// joined over loopback through the stand-in: the connection with its route, a running download paused and resumed
// from its row, live diagnostics, and a host restart that ends the old connection details.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/services/hub/hosting/hub_managed_runtime_adapter.hpp"
#include "app/services/hub/owner/hub_owner_channel_port.hpp"
#include "app/services/hub/owner/hub_owner_signaling.hpp"
#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "app/services/hub/owner/hub_runtime_manager.hpp"
#include "app/services/hub/visitor/hub_visitor_session.hpp"
#include "app/services/ipc/hub_host_election.hpp"
#include "app/services/ipc/hub_ipc_broker.hpp"
#include "app/services/shell/connection_diagnostics_source.hpp"
#include "app/viewmodels/commands.hpp"
#include "app/viewmodels/hub/monitor/hub_server_monitor_view_model.hpp"
#include "app/viewmodels/hub/rows/hub_server_transfer_item_view_model.hpp"
#include "app/viewmodels/object_list_model.hpp"
#include "engine/connect/hub_connection_ladder.hpp"
#include "engine/connect/hub_ladder_transport.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/hub/hub_code.hpp"
#include "engine/hub/hub_file_catalog_client.hpp"
#include "engine/hub/hub_file_list_records.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/connect/loopback_ladder.hpp"
#include "tests/hub/hub_catalog_fixture.hpp"
#include "tests/standin/standin.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/qt_application.hpp"

namespace brevantix::hub_server_monitor_runtime_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for a single wait, not a delay: each wait below ends as soon as its condition holds,
// so a passing run does not spend this time.
constexpr auto kWait = std::chrono::seconds(60);

// What an event handler reaches: shared with the waiter, since a raise in flight may outlive the handler's removal.
struct ChangeSignal {
    std::mutex Mutex;
    std::condition_variable Changed;

    // The lock guards no data of its own here. Waiters test state kept outside the mutex, and
    // without the lock a notification could fall between a waiter's failed test and its sleep and
    // be lost until the timeout.
    void Notify() {
        std::lock_guard lock(Mutex);
        Changed.notify_all();
    }
};

// One instance of the owner: its election, broker and runtime manager.
struct Host {
    std::shared_ptr<HubHostElection> Election;
    std::shared_ptr<HubIpcBroker> Broker;
    std::shared_ptr<HubRuntimeManager> Manager;
};

class ServerMonitorRuntimeTest : public hub_test::HubCatalogTest {
protected:
    // The order matters: the application exists before the UI context, the project is saved before
    // the host starts, and the host is online before the visitor session is built from the
    // project's code. EXPECT is used because ASSERT returns from the function and does not compile
    // in a constructor.
    ServerMonitorRuntimeTest() {
        testkit::EnsureGuiApplication();
        m_ui = std::make_unique<UiContext>();
        standin::Options options;
        // These strings must equal the ones the credential callbacks return, "owner-tok" for the
        // owner's signaling and "member-tok" for the visitor, or the two sides would not map to
        // these two accounts.
        options.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
        options.Tokens["member-tok"] = standin::Identity{2, "member@example.com", 3, "Client Co", false, ""};
        m_standIn = std::make_unique<standin::StandIn>(options);
        m_owner =
            HubOwnerSignaling::Create(m_workers.GetExecutor(), m_standIn->WsBase(),
                                      [](CancellationToken) -> asio::awaitable<std::optional<HubOwnerCredentials>> {
                                          co_return HubOwnerCredentials{"owner-tok", "OPK", "hw-owner"};
                                      },
                                      {});
        fs::create_directories(m_dir / "large");
        // resize_file needs an existing file. The temporary stream closes at the end of the
        // statement, so the byte is on file before the size changes.
        std::ofstream(m_dir / "large" / "movie.bin").put('x');
        // Sparse, and far longer than the test at the member's throttled rate: the download is still running
        // whenever the owner acts on it, however slow the machine.
        fs::resize_file(m_dir / "large" / "movie.bin", std::uintmax_t{1} << 30);
        // One folder node is saved, which is why the test expects exactly one entry from Root().
        SaveProject(HubAccessMode::Permissive,
                    {Node(1, std::nullopt, HubNodeKind::Folder, "Large", Folder("large"), 1)});
        DatabaseManager::InitializeDatabase();
        fs::create_directories(m_dir / "run");
        // Without an option, permissions replaces the mode instead of adding to it, so on POSIX
        // the group and other bits are cleared whatever the umask left. The election and the
        // broker both work in this folder.
        fs::permissions(m_dir / "run", fs::perms::owner_all);

        m_primary = StartHost();
        const auto online = Run(m_primary.Manager->EnsureProjectOnlineAsync(m_projectId));
        EXPECT_TRUE(online.IsOnline()) << online.Error.value_or("");

        HubServerMonitorViewModel::Options monitor;
        monitor.Ui = m_ui->GetExecutor();
        m_monitor = std::make_unique<HubServerMonitorViewModel>(std::move(monitor));
        m_monitor->BindRuntime(m_primary.Manager.get());
        m_monitor->SelectProject(m_projectId);

        const auto project = *Run(m_projects.GetProjectAsync(m_projectId));
        // The member does not use the server code itself: the client code is derived from it and
        // saved as a joined hub, which Browse() later selects.
        m_hub = Run(m_joined.SaveAsync(HubCode::DeriveClientCode(std::string_view(project.ServerCode.value_or("")))));
        HubVisitorSession::Dependencies visitor;
        visitor.SignalingBaseUrl = m_standIn->WsBase();
        visitor.JoinedHubs = std::make_shared<const JoinedHubRepository>(m_db.ConnectionString());
        visitor.Tokens = [](CancellationToken) -> asio::awaitable<std::optional<std::string>> {
            co_return "member-tok";
        };
        visitor.PublicKey = "MPK";
        visitor.Ladder = testkit::MakeLoopbackLadder(m_dir / "leases-visitor");
        visitor.TokenInvalidated = [] {};
        visitor.Executor = m_workers.GetExecutor();
        visitor.SettingsConnectionString = m_db.ConnectionString();
        m_session = HubVisitorSession::Create(std::move(visitor));
    }

    // Teardown goes from the users to what they use: monitor unbound, visitor disposed, hosts
    // stopped, signaling disposed, and the worker pool last, because Run needs its threads until
    // then.
    ~ServerMonitorRuntimeTest() override {
        try {
            // A test that failed before Browse() leaves the catalog hook waiting for up to kWait,
            // so the promise is fulfilled here. After a Browse() the second set_value throws
            // future_error, which is the normal case and is swallowed.
            m_memberListening.set_value();
        } catch (const std::future_error&) {
            // set by the join
        }
        // The monitor was given a raw pointer to the manager, so it lets go before the managers
        // are stopped and released.
        m_monitor->BindRuntime(nullptr);
        Run(m_session->DisposeAsync());
        // An empty Host has a null Manager and is skipped. Without a restart that is m_restarted;
        // after one it is m_primary, whose former content was already stopped by the test.
        for (Host* host : {&m_primary, &m_restarted}) {
            if (host->Manager) {
                Run(host->Manager->StopAsync());
                Run(host->Broker->DisposeAsync());
            }
        }
        Run(m_owner->DisposeAsync());
        m_monitor.reset();
        m_workers.Stop();
        m_standIn->Stop();
    }

    // Builds a host over the same folder and database on each call, but with a new election and
    // therefore its own lease folder, named after the instance id. It expects to become primary,
    // so the host of an earlier call has to be stopped first.
    Host StartHost() {
        Host host;
        const std::string folder = (m_dir / "run").string();
        host.Election = std::make_shared<HubHostElection>(m_workers.GetExecutor(), folder);
        host.Broker = std::make_shared<HubIpcBroker>(host.Election->InstanceId(), m_workers.GetExecutor(), folder,
                                                     "broker", (m_dir / "hub-ipc.secret").string());
        // The member's catalog loads only once the member listens: a peer drops hub messages until then.
        auto projects = std::make_shared<HubProjectRepository>(m_db.ConnectionString());
        // The hook holds its own copy of the shared future, so it does not depend on the fixture's
        // member. The wait is bounded, so a member that never joins cannot block the load for
        // good. For a host started after the join the future is already set and the hook returns
        // at once.
        projects->SetLoadStepHook([ready = m_listening](std::string_view) { ready.wait_for(kWait); });
        auto members = ForMemberRepository(std::make_shared<const HubMemberRepository>(m_db.ConnectionString()));
        auto ladder = testkit::MakeLoopbackLadder(m_dir / ("leases-" + host.Election->InstanceId().ToString()));
        // Members are copied into locals so that the factory's [=] captures these values and not
        // the fixture's this pointer; the manager keeps the factory beyond this function.
        const auto executor = m_workers.GetExecutor();
        const auto owner = m_owner;
        const std::string connection = m_db.ConnectionString();
        HubRuntimeFactory factory = [=](const HubProject& project) -> std::shared_ptr<IHubManagedRuntime> {
            // The same channel object goes to the runtime's dependencies and to the adapter around
            // the runtime, so both work on one channel per project.
            auto channel = std::make_shared<HubOwnerSignaling::ProjectChannel>(owner, project.ServerCode.value_or(""));
            HubProjectRuntime::Dependencies deps;
            deps.Executor = executor;
            deps.Members = members;
            deps.Projects = projects;
            deps.Channel = ForProjectChannel(channel);
            deps.Ladder = ladder;
            deps.SettingsConnectionString = connection;
            return ForProjectRuntime(HubProjectRuntime::Create(project.ProjectId, std::move(deps)), channel);
        };
        HubRuntimeManager::Options options;
        // Longer than the test can take, so no timed reconcile falls into it; the project comes
        // online through the explicit EnsureProjectOnlineAsync call.
        options.ReconcileInterval = 1h;
        host.Manager =
            HubRuntimeManager::Create(executor, host.Election, host.Broker,
                                      std::make_shared<const HubProjectRepository>(connection), factory, options);
        // The account is set before the start, so the manager already knows its owner when it
        // takes part in the election.
        Run(host.Manager->SetAccountAsync(std::string("owner@example.test"), false));
        EXPECT_EQ(Run(host.Manager->StartAsync(CancellationToken{})), HubHostElectionState::Primary);
        return host;
    }

    template <class T>
    T Run(asio::awaitable<T> operation) {
        // The operation runs on the worker pool while the calling thread waits for the result,
        // with kWait as the limit. Work that needs this thread's event loop is awaited with
        // PumpUntil instead.
        return testkit::RunAwaitable(m_workers.GetExecutor(), std::move(operation), kWait);
    }

    // The member joins and browses; the owner's catalog may load from then on.
    void Browse() {
        const auto signal = std::make_shared<ChangeSignal>();
        // Subscribed before Select, so no state change can slip past. The handler carries no
        // state: it wakes the waiter, whose predicate reads the session's current state, and so a
        // session already browsing ends the wait at once.
        const auto handler = m_session->StateChanged.Add([signal](const HubVisitorState&) { signal->Notify(); });
        m_session->Select(m_hub);
        {
            std::unique_lock lock(signal->Mutex);
            EXPECT_TRUE(
                signal->Changed.wait_for(lock, kWait, [&] { return m_session->State() == HubVisitorState::Browsing; }));
        }
        m_session->StateChanged.Remove(handler);
        // A promise can be set once, so a second Browse() in the same test would throw
        // future_error.
        m_memberListening.set_value();
    }

    // The root's entries; a catalog still attaching is waited for through its next invalidation.
    std::vector<HubFileEntry> Root() {
        auto catalog = m_session->CatalogClient();
        // Without a catalog the list is empty, which the caller's size check reports as a failure.
        if (!catalog) return {};
        struct Invalidations : ChangeSignal {
            int Count = 0;
        };
        const auto invalidations = std::make_shared<Invalidations>();
        const auto handler = catalog->Invalidated.Add([invalidations](const std::int32_t&) {
            // Counts under the same lock and notifies directly. Calling Notify() here would lock
            // the non-recursive mutex a second time.
            std::lock_guard lock(invalidations->Mutex);
            ++invalidations->Count;
            invalidations->Changed.notify_all();
        });
        std::vector<HubFileEntry> entries;
        for (int attempt = 0; attempt < 10; ++attempt) {
            // The count is read before the listing. If it is 0 and an invalidation arrives while
            // ListAsync is failing, the count is 1 by the time of the wait, 1 > 0 holds, and the
            // next attempt starts at once instead of waiting 30 seconds for another.
            int seen = 0;
            {
                std::lock_guard lock(invalidations->Mutex);
                seen = invalidations->Count;
            }
            try {
                entries = *Run(catalog->ListAsync(std::nullopt, std::nullopt, false, 30s, {}, {})).Entries;
                break;
            } catch (const std::exception&) {
                // Any exception leads to a retry, not just the one of a catalog still attaching.
                // After ten failed attempts the result is an empty list.
                std::unique_lock lock(invalidations->Mutex);
                invalidations->Changed.wait_for(lock, 30s, [&] { return invalidations->Count > seen; });
            }
        }
        catalog->Invalidated.Remove(handler);
        return entries;
    }

    // The monitor's only live row, when it is in this state.
    HubServerTransferItemViewModel* LiveRow(HubTransferItemState state) {
        auto& rows = m_monitor->Active();
        // Null also stands for no row or for several, so the result serves both as a condition for
        // PumpUntil and as the pointer whose identity the test compares.
        return rows.count() == 1 && rows.At(0)->Info().State == state ? rows.At(0) : nullptr;
    }

    // Declared first and so destroyed after the members below, which hold its executor.
    WorkerPool m_workers{4};
    std::unique_ptr<UiContext> m_ui;
    std::unique_ptr<standin::StandIn> m_standIn;
    std::shared_ptr<HubOwnerSignaling> m_owner;
    std::promise<void> m_memberListening;
    // Initialized from the promise above, so the two must stay in this order. It is shared because
    // the hook of each started host takes its own copy to wait on.
    std::shared_future<void> m_listening = m_memberListening.get_future().share();
    Host m_primary;
    Host m_restarted;
    // Hosts already stopped, released once the worker threads have stopped.
    std::vector<Host> m_stopped;
    std::unique_ptr<HubServerMonitorViewModel> m_monitor;
    JoinedHub m_hub;
    std::shared_ptr<HubVisitorSession> m_session;
};

TEST_F(ServerMonitorRuntimeTest, TheOwnerSeesTheMemberPausesAndResumesItsDownloadAndReadsItsDiagnostics) {
    Browse();
    // The snapshot reaches the monitor through this thread's event loop, so the loop is pumped.
    // ASSERT, since the next line reads row 0.
    ASSERT_TRUE(testkit::PumpUntil([&] { return m_monitor->Connections().count() == 1; }, kWait));
    // A copy, as later snapshots may replace the list while the diagnostics part still needs this
    // record.
    const HubConnectionInfo connection = m_monitor->Connections().Rows()[0];
    EXPECT_EQ(connection.ProjectId, m_projectId);
    // The ladder decides the route, so the test compares it with the record's own and excludes
    // Unknown rather than naming one.
    EXPECT_EQ(m_monitor->ConnectionRoute(), connection.Route());
    EXPECT_NE(m_monitor->ConnectionRoute(), ConnectionRouteStatus::Unknown);
    EXPECT_EQ(m_monitor->ConnectionsHeader(), "Active connections (1)");

    // A download throttled so that it is still running while the owner acts on it.
    const auto root = Root();
    ASSERT_EQ(root.size(), 1u);
    // 4 << 20 is 4 MiB per second, so the 1 GiB file would take 256 seconds, far more than the
    // pause and the resume need.
    m_session->CurrentPeer()->SetDownloadLimitBytesPerSecond(4 << 20);
    HubVisitorSession::DownloadRequest request;
    request.TransferId = Guid::NewGuid();
    request.NodeTokens = {*root[0].NodeToken};
    request.SaveFolder = (m_dir / "received").string();
    request.Checkpoint = [](HubTransferCheckpoint) -> asio::awaitable<void> { co_return; };
    struct Received : ChangeSignal {
        std::atomic<std::int64_t> Bytes{0};
    };
    const auto received = std::make_shared<Received>();
    request.Progress = [received](const ProgressInfo& progress) {
        received->Bytes.store(progress.BytesTransferred);
        received->Notify();
    };
    // Spawned and not awaited, as the owner has to act while it runs; its outcome is collected
    // after the cancel.
    auto run = SpawnTask(m_workers.GetExecutor(), m_session->RunDownloadAsync(request), "test download");
    {
        // Well into the stream, past the phases in which a pause is refused.
        std::unique_lock lock(received->Mutex);
        // 8 << 20 is 8 MiB, about two seconds at the throttled rate. Bytes is atomic because the
        // progress handler stores it before taking the mutex in Notify().
        ASSERT_TRUE(received->Changed.wait_for(lock, kWait, [&] { return received->Bytes.load() > (8 << 20); }));
    }

    ASSERT_TRUE(testkit::PumpUntil([&] { return LiveRow(HubTransferItemState::Transferring); }, kWait));
    // A QPointer turns null if the monitor deletes the row, which the wait after the cancel relies
    // on.
    QPointer<HubServerTransferItemViewModel> row = LiveRow(HubTransferItemState::Transferring);
    EXPECT_EQ(row->Info().TransferId, request.TransferId);
    ASSERT_TRUE(row->CanPause());
    row->PauseCommand()->execute();
    ASSERT_TRUE(testkit::PumpUntil([&] { return LiveRow(HubTransferItemState::Paused); }, kWait))
        << m_monitor->ErrorMessage().value_or("no error");
    ASSERT_EQ(LiveRow(HubTransferItemState::Paused), row.data()) << "the same row, updated in place";
    EXPECT_EQ(row->StateText(), "Paused by project owner");
    EXPECT_EQ(m_monitor->ErrorMessage(), std::nullopt);
    ASSERT_TRUE(row->CanResume());
    row->ResumeCommand()->execute();
    ASSERT_TRUE(testkit::PumpUntil([&] { return LiveRow(HubTransferItemState::Transferring); }, kWait));
    ASSERT_EQ(LiveRow(HubTransferItemState::Transferring), row.data());
    EXPECT_EQ(m_monitor->ErrorMessage(), std::nullopt);

    const ConnectionDiagnosticsSource source = m_monitor->CreateDiagnosticsSource(connection);
    const ConnectionDiagnosticsSnapshot read = source.Read();
    // Both messages stand for a failed read, so ruling them out tells a live read apart before the
    // connection facts are checked.
    EXPECT_NE(read.Message, "This peer is no longer connected.");
    EXPECT_NE(read.Message, "The Hub host changed. Reopen connection details.");
    ASSERT_TRUE(read.Connection);
    EXPECT_EQ(read.Connection->RelayUsed, connection.RelayUsed);

    // The owner's cancel saves it for later on both sides, so that the host stops with nothing running. The
    // command runs on this thread's loop, which is pumped until it ends.
    row->CancelCommand()->execute();
    // The row can leave the list and be deleted while its own command is ending, so a vanished row
    // counts as finished too.
    ASSERT_TRUE(testkit::PumpUntil([&] { return !row || !row->CancelCommand()->running(); }, kWait));
    EXPECT_EQ(m_monitor->ErrorMessage(), std::nullopt);
    const HubTransferRunOutcome outcome = Run(run.WaitAsync());
    EXPECT_EQ(outcome.Status, FileTransferStatus::Deferred);
    EXPECT_FALSE(outcome.Success);

    // Another run of the host: a new epoch, and the details opened before are gone.
    Run(m_primary.Manager->StopAsync());
    Run(m_primary.Broker->DisposeAsync());
    m_restarted = StartHost();
    m_monitor->BindRuntime(m_restarted.Manager.get());
    // Moved away after the rebinding, because until then the monitor still points to the old
    // manager. The list keeps it alive without the destructor stopping it again.
    m_stopped.push_back(std::move(m_primary));
    m_primary = Host{};
    // The new run's first snapshot may still be on its way to the monitor.
    ASSERT_TRUE(testkit::PumpUntil(
        [&] { return m_monitor->Snapshot() && m_monitor->Snapshot()->Epoch == m_restarted.Manager->MonitoringEpoch(); },
        kWait));
    // The source keeps the epoch it was created under, so it reports the changed host although the
    // monitor already shows a valid snapshot of the new run.
    EXPECT_EQ(source.Read().Message, "The Hub host changed. Reopen connection details.");
}

}  // namespace
}  // namespace brevantix::hub_server_monitor_runtime_test
