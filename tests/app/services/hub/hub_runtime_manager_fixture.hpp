/*
 * Runs one or several Hub instances of the same user inside one test process. The instances share
 * a folder, a secret file and a database, so the first one started wins the election and later
 * ones follow it. Managers get their runtimes from a shared scripted factory, where tests find
 * them again to set rows or read recorded calls. Events arrive on pool threads and are collected
 * in Recorded lists that a test can wait on. Tear-down stops managers, then brokers, then the
 * pool, and frees the instances last.
 */
#pragma once
// The runtime manager over a real election and broker in a private runtime folder, the repositories on a
// migrated temporary database and runtimes that the test scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/services/hub/hosting/hub_managed_runtime.hpp"
#include "app/services/hub/owner/hub_runtime_manager.hpp"
#include "app/services/ipc/hub_host_election.hpp"
#include "app/services/ipc/hub_ipc_broker.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "tests/hub/hub_repository_fixture.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_test {

using namespace std::chrono_literals;

// Values raised on some thread, waited for by the test.
template <class T>
class Recorded {
public:
    void Add(const T& value) {
        std::lock_guard lock(m_mutex);
        m_values.push_back(value);
        m_changed.notify_all();
    }
    // The condition is tested before sleeping, so values added earlier count too. It runs under
    // the lock, so it must not call Values, Clear or Add on the same object, which would block on
    // the non-recursive mutex.
    bool WaitFor(const std::function<bool(const std::vector<T>&)>& done) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return done(m_values); });
    }
    bool WaitForAny(const std::function<bool(const T&)>& match) {
        return WaitFor([&](const std::vector<T>& values) { return std::ranges::any_of(values, match); });
    }
    // Returns a copy, so the caller can go through it while other threads keep adding.
    std::vector<T> Values() const {
        std::lock_guard lock(m_mutex);
        return m_values;
    }
    // Lets a later wait be satisfied by new values alone, since WaitFor otherwise looks at the
    // whole list.
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_values.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<T> m_values;
};

// A runtime whose start can fail, that may never come online, and whose monitoring rows the test sets. It keeps
// the token its run was started under.
class ScriptedRuntime final : public IHubManagedRuntime {
public:
    ScriptedRuntime(HubProject project, bool failStart, bool neverOnline = false)
        : m_project(std::move(project)), m_failStart(failStart), m_neverOnline(neverOnline) {}

    boost::asio::awaitable<void> StartAsync(HubProject project, CancellationToken token) override {
        {
            // Token and count are stored before the scripted failure, so a failed start can still
            // be examined.
            std::lock_guard lock(m_mutex);
            m_startToken = token;
        }
        ++Starts;
        if (m_failStart) throw IOException("the project channel could not be activated");
        // The project handed to StartAsync replaces the one from construction, and from then on
        // decides ProjectId and Name.
        m_project = std::move(project);
        co_return;
    }
    CancellationToken StartToken() const {
        std::lock_guard lock(m_mutex);
        return m_startToken;
    }
    boost::asio::awaitable<void> StopAsync() override {
        ++Stops;
        co_return;
    }
    Guid ProjectId() const override { return m_project.ProjectId; }
    std::string Name() const override { return m_project.Name.value_or(""); }
    int ClientCount() const override { return Clients; }
    // Reports online even for a runtime built with neverOnline; that flag holds back
    // WaitForOnlineAsync and nothing else.
    HubProjectLifecycleState ChannelState() const override { return HubProjectLifecycleState::Online; }
    boost::asio::awaitable<HubProjectAvailabilityResult> WaitForOnlineAsync(CancellationToken token) override {
        if (m_neverOnline) {
            // Nothing ever completes this source, so cancelling the token is the way out of the
            // wait. It then ends with an exception and the online result below is not reached.
            TaskCompletionSource<void> never("scripted runtime never online");
            co_await never.GetTask().WaitAsync(token);
        }
        co_return HubProjectAvailabilityResult::Online();
    }
    boost::asio::awaitable<void> SendInvalidatedAsync(std::int32_t revision) override {
        // Calls are kept as short text with their argument, for example "invalidated 3", so a test
        // can compare a whole sequence in one check.
        Record("invalidated " + std::to_string(revision));
        co_return;
    }
    boost::asio::awaitable<void> CloseSessionsForEmailAsync(std::string email) override {
        Record("close " + email);
        co_return;
    }
    boost::asio::awaitable<void> ReconcileMembersAsync() override {
        Record("reconcile");
        co_return;
    }
    std::vector<HubServerTransferInfo> ActiveTransfers() const override {
        std::lock_guard lock(m_mutex);
        return Active;
    }
    std::vector<HubConnectionInfo> Connections() const override {
        std::lock_guard lock(m_mutex);
        return ConnectionRows;
    }
    std::optional<std::string> HistoryError() const override { return std::nullopt; }
    bool IsMemberBrowsing(const std::string& memberRef) const override {
        std::lock_guard lock(m_mutex);
        return BrowsingMembers.contains(memberRef);
    }
    boost::asio::awaitable<HubServerCommandResult> ExecuteTransferCommandAsync(HubServerCommand command,
                                                                               CancellationToken) override {
        // Succeeds for any command, so an error seen by a test must have been produced before the
        // command got here.
        Record("command " + std::string(EnumName(command.Kind)));
        co_return HubServerCommandResult::Success();
    }
    boost::asio::awaitable<HubServerCommandResult> ExecuteDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                           CancellationToken) override {
        Record("diagnostics " + command.SessionId.value_or(""));
        co_return HubServerCommandResult::Success();
    }
    Event<>& RuntimeChanged() override { return m_runtimeChanged; }
    Event<>& MonitoringChanged() override { return m_monitoringChanged; }
    Event<>& PendingChanged() override { return m_pendingChanged; }
    Event<>& ActivityChanged() override { return m_activityChanged; }

    void Record(std::string call) {
        std::lock_guard lock(m_mutex);
        Calls.push_back(std::move(call));
    }
    std::vector<std::string> RecordedCalls() const {
        std::lock_guard lock(m_mutex);
        return Calls;
    }
    // Replaces all rows and raises no event, so the test refreshes the manager or asks it for a
    // snapshot afterwards.
    void SetActive(std::vector<HubServerTransferInfo> rows) {
        std::lock_guard lock(m_mutex);
        Active = std::move(rows);
    }

    std::atomic<int> Starts{0};
    std::atomic<int> Stops{0};
    std::atomic<int> Clients{0};
    // Mutable because the const getters lock it as well. Those getters return copies, so no caller
    // holds a reference into the guarded lists.
    mutable std::mutex m_mutex;
    std::vector<std::string> Calls;
    std::vector<HubServerTransferInfo> Active;
    std::vector<HubConnectionInfo> ConnectionRows;
    std::set<std::string> BrowsingMembers;

private:
    HubProject m_project;
    bool m_failStart;
    bool m_neverOnline;
    CancellationToken m_startToken;  // under m_mutex
    Event<> m_runtimeChanged, m_monitoringChanged, m_pendingChanged, m_activityChanged;
};

// The runtimes a manager built, in order.
class ScriptedFactory {
public:
    HubRuntimeFactory Factory() {
        // The lambda captures this factory, which must therefore outlive the managers that hold
        // it. The two sets are read when a runtime is built, so changing them later affects
        // runtimes built afterwards and not existing ones.
        return [this](const HubProject& project) {
            std::lock_guard lock(m_mutex);
            auto runtime = std::make_shared<ScriptedRuntime>(project, FailStart.contains(project.ProjectId),
                                                             NeverOnline.contains(project.ProjectId));
            m_built.push_back(runtime);
            return runtime;
        };
    }
    std::vector<std::shared_ptr<ScriptedRuntime>> Built() const {
        std::lock_guard lock(m_mutex);
        return m_built;
    }
    std::vector<std::shared_ptr<ScriptedRuntime>> For(const Guid& projectId) const {
        // Keeps the order of building: after a change of primary, the first entry belongs to the
        // former primary and the last to the new one.
        std::vector<std::shared_ptr<ScriptedRuntime>> found;
        for (const auto& runtime : Built()) {
            if (runtime->ProjectId() == projectId) found.push_back(runtime);
        }
        return found;
    }
    std::set<Guid> FailStart;
    std::set<Guid> NeverOnline;  // their runtimes wait for online until cancelled

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<ScriptedRuntime>> m_built;
};

// One instance of the user: its election, its broker and its manager.
struct Instance {
    // The election comes first because the broker is created with its instance id, and the manager
    // needs both.
    std::shared_ptr<HubHostElection> Election;
    std::shared_ptr<HubIpcBroker> Broker;
    std::shared_ptr<HubRuntimeManager> Manager;
    Recorded<int> Active;
    Recorded<bool> AccountRefresh;
    Recorded<HubRuntimeSnapshot> Snapshots;
    std::atomic<int> HostedChanges{0};
};

class HubRuntimeManagerTest : public HubRepositoryTest {
protected:
    HubRuntimeManagerTest() {
        // The folder has to exist before the first election or broker uses it, and its permissions
        // are narrowed to the owner.
        std::filesystem::create_directories(Folder());
        std::filesystem::permissions(Folder(), std::filesystem::perms::owner_all);
    }
    ~HubRuntimeManagerTest() override {
        for (auto& instance : m_instances) {
            // The try block is inside the loop, so an instance that fails to stop does not keep
            // the remaining ones from being stopped.
            try {
                // The manager stops before its broker is disposed, because it was built on top of
                // that broker.
                if (instance->Manager) testkit::RunAwaitable(m_pool.GetExecutor(), instance->Manager->StopAsync());
                testkit::RunAwaitable(m_pool.GetExecutor(), instance->Broker->DisposeAsync());
            } catch (const std::exception&) {
                // the test's own assertions report what went wrong
            }
        }
        // The pool stops before the instances are freed, since the handlers running on it write
        // into them through raw pointers.
        m_pool.Stop();
        m_instances.clear();
    }

    std::filesystem::path Folder() const { return m_dir.Path() / "run"; }

    Instance& MakeInstance(HubRuntimeManager::Options options = {}, HubIpcBroker::Limits limits = {}) {
        auto instance = std::make_unique<Instance>();
        instance->Election = std::make_shared<HubHostElection>(m_pool.GetExecutor(), Folder().string());
        instance->Broker =
            std::make_shared<HubIpcBroker>(instance->Election->InstanceId(), m_pool.GetExecutor(), Folder().string(),
                                           "broker", (m_dir.Path() / "hub-ipc.secret").string(), limits);
        // An interval of 30 seconds is replaced by one hour, so the periodic reconcile does not
        // run in the middle of a test. A test that wants it sets a different value, such as 50 ms,
        // which is left as it is.
        if (options.ReconcileInterval == std::chrono::milliseconds(30'000)) options.ReconcileInterval = 1h;
        instance->Manager =
            HubRuntimeManager::Create(m_pool.GetExecutor(), instance->Election, instance->Broker,
                                      std::make_shared<const HubProjectRepository>(m_db.ConnectionString()),
                                      m_factory.Factory(), std::move(options));
        // The handlers keep this pointer. It stays valid because the instance lives on the heap
        // and moving the unique_ptr into the list does not move the instance. They are added
        // before the manager starts, so the first events are recorded too.
        auto* raw = instance.get();
        instance->Manager->ActiveProjectsChanged.Add([raw](int count) { raw->Active.Add(count); });
        instance->Manager->AccountRefreshRequested.Add([raw](bool changed) { raw->AccountRefresh.Add(changed); });
        instance->Manager->SnapshotChanged.Add([raw](const HubRuntimeSnapshot& s) { raw->Snapshots.Add(s); });
        instance->Manager->HostedProjectsChanged.Add([raw] { ++raw->HostedChanges; });
        m_instances.push_back(std::move(instance));
        // The reference survives later calls: when the list grows, it moves the pointers and not
        // the instances.
        return *m_instances.back();
    }

    // Starts the instance as primary and waits until its became-primary work is done.
    Instance& StartPrimary(std::optional<std::string> email = "owner@example.test",
                           HubIpcBroker::Limits limits = {}) {
        auto& instance = MakeInstance({}, limits);
        // The account is set before the start, so it is already known when the instance becomes
        // primary. Passing no email tests a primary without an account.
        if (email) Await(instance.Manager->SetAccountAsync(email, false));
        // Counted before the start because the log is shared by all instances of the test. If one
        // became primary earlier, the count is 1 and the wait below asks for the second line.
        const auto lines = m_log.LinesStartingWith(kNowPrimary).size();
        EXPECT_EQ(Await(instance.Manager->StartAsync(CancellationToken{})), HubHostElectionState::Primary);
        EXPECT_TRUE(WaitForLines(kNowPrimary, lines + 1));
        return instance;
    }

    Instance& StartFollower() {
        auto& instance = MakeInstance();
        // Needs a running primary in the same folder; otherwise this instance would win the
        // election itself and the check would fail.
        EXPECT_EQ(Await(instance.Manager->StartAsync(CancellationToken{})), HubHostElectionState::Follower);
        return instance;
    }

    bool WaitForLines(const std::string& prefix, std::size_t count) {
        return m_log.WaitForLineCount(prefix, count, 30s);
    }

    template <class T>
    T Await(boost::asio::awaitable<T> operation) {
        // The limit is twice the 30 seconds of the other waits, so an operation that hangs ends
        // the test instead of blocking it.
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation), 60s);
    }

    // Used as a prefix to find the manager's log line, so the two texts must stay the same.
    static constexpr const char* kNowPrimary = "[HubRuntime] This instance is now the Hub primary.";

    testkit::LogCapture m_log;
    testkit::TempDir m_dir;
    WorkerPool m_pool{4};
    // Declared before the instances, because their managers hold a lambda that points to it;
    // members are destroyed in reverse order.
    ScriptedFactory m_factory;
    std::vector<std::unique_ptr<Instance>> m_instances;
};

// A guest of the primary's broker that records every push it receives.
class RecordingGuest {
public:
    // The folder, the name "broker" and the secret file must be those given to MakeInstance for
    // the guest to reach that primary. The new Guid makes it an instance of its own.
    RecordingGuest(boost::asio::any_io_executor executor, const std::filesystem::path& folder,
                   const std::filesystem::path& secret)
        : Broker(
              std::make_shared<HubIpcBroker>(Guid::NewGuid(), executor, folder.string(), "broker", secret.string())) {
        // Subscribed in the constructor, so pushes are recorded from the first connection on. The
        // handler captures `this`, so the guest must stay where it was created.
        Broker->OnEvent().Add([this](const HubIpcEnvelope& envelope) { Events.Add(envelope); });
    }
    std::shared_ptr<HubIpcBroker> Broker;
    Recorded<HubIpcEnvelope> Events;

    bool SawProjectEvent(const Guid& projectId, std::string_view kind) {
        // Waits up to 30 seconds and also accepts an event that came in before the call. Kind,
        // project and event kind must all match in one envelope.
        return Events.WaitForAny([&](const HubIpcEnvelope& e) {
            return e.Kind == hub_ipc_kind::ProjectEvent && e.ProjectId == projectId && e.EventKind == kind;
        });
    }
};

}  // namespace brevantix::hub_test
