/*
 * Drives a project runtime from a join to a browsing session without a network. A test calls
 * Start, raises a join on the channel, waits for the runtime to ask the ladder for a run, then
 * completes that run with a stub transport. The stubs and the runtime's change handler share one
 * Changes object: they record what happened and then notify, and the waiting test checks its
 * condition again. Project, members and database are real, so look-ups go through the real
 * repository code.
 */
#pragma once
// A project runtime over scripted seams: a channel that records removals and can fail its activation, joins that
// record their answers, a ladder whose runs the test completes, transports that count their disposal, and the
// real member repository on a migrated temporary database behind a directory that counts its look-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/hub/owner/hub_owner_channel_port.hpp"
#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "engine/connect/hub_signaling_socket.hpp"
#include "engine/core/errors.hpp"
#include "tests/app/services/hub/stub_ladder_transport.hpp"
#include "tests/hub/hub_repository_fixture.hpp"

namespace brevantix::testing {

// Wakes waiters whenever something a test watches changed.
class Changes {
public:
    // Counts generations instead of setting a flag, so several waiters can each compare against
    // the value they last saw and none has to reset anything.
    void Notify() {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        m_changed.notify_all();
    }
    // True once `done` holds; false when `limit` passed first.
    bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        // The deadline is fixed once, so repeated notifications cannot stretch the total wait
        // beyond `limit`.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(m_mutex);
        for (;;) {
            // The generation is read before the condition is checked. If it is 4 here and a Notify
            // during `done` makes it 5, the wait below returns at once and the condition is
            // checked again; reading it afterwards would lose that wake-up.
            const auto seen = m_generation;
            // `done` runs without the lock because it takes other locks, such as the ladder's in
            // Count, and may take long enough that a Notify must not be held up.
            lock.unlock();
            if (done()) return true;
            lock.lock();
            // On a timeout the condition gets one last check, which also catches a change that
            // nobody notified.
            if (!m_changed.wait_until(lock, deadline, [&] { return m_generation != seen; })) {
                lock.unlock();
                return done();
            }
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_generation = 0;
};

// Stands in for the owner channel. It owns the three events that the runtime subscribes to, and
// tests raise joins through them.
class ScriptedChannel final : public IHubRuntimeChannel {
public:
    explicit ScriptedChannel(Changes& changes) : m_changes(changes) {}
    const std::string& HubCode() const override { return m_code; }
    boost::asio::awaitable<void> ActivateAsync(CancellationToken) override {
        // Counted before the failure check, so a refused activation shows up in the count as well.
        ++Activations;
        if (FailActivation) throw InvalidOperationException("activation refused");
        co_return;
    }
    boost::asio::awaitable<void> DeactivateAsync() override {
        ++Deactivations;
        co_return;
    }
    void RemoveConnection(const std::string& connectionId) override {
        {
            // The lock covers the list alone. OnRemove runs after it is released, so the callback
            // may call RemovedIds without blocking on the same non-recursive mutex.
            std::lock_guard lock(Mutex);
            Removed.push_back(connectionId);
        }
        if (OnRemove) OnRemove(connectionId);
        // Comes last, so a woken test finds both the recorded id and whatever OnRemove did.
        m_changes.Notify();
    }
    Event<HubProjectLifecycleState>& StateChanged() override { return m_state; }
    Event<std::shared_ptr<IHubJoinConnection>>& JoinRequested() override { return m_join; }
    Event<std::string, std::string>& PresenceChanged() override { return m_presence; }
    // Sums the handlers of all three events; it is zero once everything that subscribed has
    // unsubscribed.
    size_t Subscriptions() const { return m_state.Count() + m_join.Count() + m_presence.Count(); }
    std::vector<std::string> RemovedIds() {
        std::lock_guard lock(Mutex);
        return Removed;
    }

    std::atomic<int> Activations{0};
    std::atomic<int> Deactivations{0};
    // A plain bool, unlike the atomic counters, so it has to be set before the runtime is started.
    bool FailActivation = false;
    std::function<void(const std::string&)> OnRemove;
    std::mutex Mutex;
    std::vector<std::string> Removed;

private:
    Changes& m_changes;
    std::string m_code = "HUBCODE1";
    Event<HubProjectLifecycleState> m_state;
    Event<std::shared_ptr<IHubJoinConnection>> m_join;
    Event<std::string, std::string> m_presence;
};

class ScriptedJoin final : public IHubJoinConnection {
public:
    // The peer info is built once and then shared as const. Passing no email gives a join whose
    // member cannot be told from its address.
    ScriptedJoin(Changes& changes, std::string id, std::optional<std::string> email) : m_changes(changes), m_id(id) {
        PeerInfo info;
        info.remote_email = std::move(email);
        info.local_user_id = 7;
        m_info = std::make_shared<PeerInfo>(info);
    }
    const std::string& ConnectionId() const override { return m_id; }
    std::shared_ptr<const PeerInfo> MemberPeerInfo() const override { return m_info; }
    boost::asio::awaitable<void> SendAcceptAsync(std::optional<std::string>, std::optional<Guid> projectId) override {
        // The project is stored before the counter goes up, so a thread that sees Accepts raised
        // can also read the project that was accepted.
        AcceptedProject = projectId;
        ++Accepts;
        m_changes.Notify();
        // Thrown after the count and the notification, so a test can wait for the attempt even
        // when the answer fails to go out.
        if (FailAccept) throw HubSignalingClosedException("signaling_disconnected");
        co_return;
    }
    boost::asio::awaitable<void> SendRejectAsync(std::string reasonCode, std::string displayMessage) override {
        {
            // Code and text are written together under the lock and before Rejects is raised, so
            // they belong to the rejection that a waiter has seen.
            std::lock_guard lock(Mutex);
            RejectCode = reasonCode;
            RejectText = displayMessage;
        }
        ++Rejects;
        m_changes.Notify();
        if (FailReject) throw HubSignalingClosedException("signaling_disconnected");
        co_return;
    }
    // Null is enough here because ScriptedLadder ignores the signaling argument it is given.
    std::shared_ptr<IHubLadderSignaling> LadderSignaling() override { return nullptr; }

    std::atomic<int> Accepts{0};
    std::atomic<int> Rejects{0};
    bool FailAccept = false;
    bool FailReject = false;
    std::optional<Guid> AcceptedProject;
    std::mutex Mutex;
    std::string RejectCode;
    std::string RejectText;

private:
    Changes& m_changes;
    std::string m_id;
    std::shared_ptr<const PeerInfo> m_info;
};

// Each run waits until the test finishes it (Finish) or its token is cancelled ("cancelled", as the real ladder
// reports it).
class ScriptedLadder final : public IHubConnectionLadder {
public:
    // Shared by the waiting coroutine and the test, so it stays alive whichever lets go of it
    // first.
    struct Run {
        TaskCompletionSource<HubLadderResult> Result{"scripted ladder run"};
        HubPhaseCallback OnPhase;
        CancellationToken Token;
    };
    explicit ScriptedLadder(Changes& changes) : m_changes(changes) {}

    boost::asio::awaitable<HubLadderResult> RunAsync(HubTransportRole role, std::shared_ptr<IHubLadderSignaling>,
                                                     std::string stunServer, CancellationToken token,
                                                     HubPhaseCallback onPhase) override {
        // These are EXPECT checks because the ASSERT forms contain a plain return, which a
        // coroutine may not have. The server address must match the one the fixture puts into the
        // dependencies.
        EXPECT_EQ(role, HubTransportRole::Server);
        EXPECT_EQ(stunServer, "stun.example.test:3478");
        auto run = std::make_shared<Run>();
        run->OnPhase = std::move(onPhase);
        run->Token = token;
        {
            // The run is published after its callback and token are set, so At never hands out a
            // half-filled one. The notification follows once the lock is released.
            std::lock_guard lock(m_mutex);
            m_runs.push_back(run);
        }
        m_changes.Notify();
        try {
            // The token ends the wait and leaves Result alone. The cancellation is turned into an
            // ordinary failed result below instead of leaving the coroutine as an exception.
            co_return co_await run->Result.GetTask().WaitAsync(token);
        } catch (const OperationCanceledException&) {
            co_return HubLadderResult{false, nullptr, HubTransportRole::Server, false, "cancelled"};
        }
    }
    std::shared_ptr<Run> At(size_t index) {
        std::lock_guard lock(m_mutex);
        // Null when that run has not been requested yet, so callers wait on Count first.
        return index < m_runs.size() ? m_runs[index] : nullptr;
    }
    size_t Count() {
        std::lock_guard lock(m_mutex);
        return m_runs.size();
    }

private:
    Changes& m_changes;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Run>> m_runs;
};

// The real member list behind a directory that counts its look-ups.
class CountingMembers final : public IHubMemberDirectory {
public:
    explicit CountingMembers(std::shared_ptr<IHubMemberDirectory> inner) : m_inner(std::move(inner)) {}
    boost::asio::awaitable<std::optional<HubMember>> GetAsync(Guid projectId, std::string email,
                                                              CancellationToken token) override {
        // Counted before the failure and before the real look-up, so failed ones are included.
        // FailLookups affects this method but not ContainsAsync.
        ++Lookups;
        if (FailLookups) throw IOException("database is locked");
        co_return co_await m_inner->GetAsync(projectId, std::move(email), std::move(token));
    }
    boost::asio::awaitable<bool> ContainsAsync(Guid projectId, std::string email, CancellationToken token) override {
        ++Lookups;
        co_return co_await m_inner->ContainsAsync(projectId, std::move(email), std::move(token));
    }
    std::atomic<int> Lookups{0};
    std::atomic<bool> FailLookups{false};

private:
    std::shared_ptr<IHubMemberDirectory> m_inner;
};

class HubRuntimeFixture : public hub_test::HubRepositoryTest {
protected:
    HubRuntimeFixture() {
        m_project = Create("Design files");
        AddMember(m_project.ProjectId, "Member@Example.test");
        auto repository = std::make_shared<const HubMemberRepository>(m_db.ConnectionString());
        m_directory = std::make_shared<CountingMembers>(ForMemberRepository(repository));
        m_channel = std::make_shared<ScriptedChannel>(m_changes);
        m_ladder = std::make_shared<ScriptedLadder>(m_changes);
        HubProjectRuntime::Dependencies deps;
        deps.Executor = m_worker.Executor();
        deps.Members = m_directory;
        deps.Projects = std::make_shared<const HubProjectRepository>(m_db.ConnectionString());
        deps.StunServer = "stun.example.test:3478";
        deps.Channel = m_channel;
        deps.Ladder = m_ladder;
        m_runtime = HubProjectRuntime::Create(m_project.ProjectId, deps);
        // The handler captures `this`, so its id is kept for the destructor to remove it.
        m_changedHandler = m_runtime->RuntimeChanged().Add([this] {
            ++m_runtimeChanges;
            m_changes.Notify();
        });
    }
    ~HubRuntimeFixture() override {
        // The runtime stops while the stubs and the handler still exist, because stopping can call
        // into both. The handler is removed afterwards, before the members it uses are destroyed.
        Run(m_runtime->StopAsync());
        m_runtime->RuntimeChanged().Remove(m_changedHandler);
    }

    void Start() { Run(m_runtime->StartAsync(m_project, {})); }

    std::shared_ptr<ScriptedJoin> NewJoin(const std::string& id, std::optional<std::string> email) {
        return std::make_shared<ScriptedJoin>(m_changes, id, std::move(email));
    }
    // Raises the join on the channel, as the owner signaling does.
    void RaiseJoin(const std::shared_ptr<ScriptedJoin>& join) {
        // The event carries the interface pointer, so the scripted type is converted before
        // raising.
        m_channel->JoinRequested().Raise(std::static_pointer_cast<IHubJoinConnection>(join));
    }
    std::shared_ptr<HubHostSession> SessionOf(const std::string& id) const {
        // Looks through the runtime's current sessions; null means that none has this id, either
        // not yet or no longer.
        for (auto& session : m_runtime->Sessions()) {
            if (session->SessionId() == id) return session;
        }
        return nullptr;
    }
    // Raises a member's join and waits for its ladder run (the `runIndex`-th).
    std::shared_ptr<ScriptedLadder::Run> JoinToLadder(const std::shared_ptr<ScriptedJoin>& join, size_t runIndex = 0) {
        RaiseJoin(join);
        // Index 1 needs two runs, hence the strict comparison. If the wait times out, the
        // expectation fails and At returns null.
        EXPECT_TRUE(m_changes.WaitFor([&] { return m_ladder->Count() > runIndex; }));
        return m_ladder->At(runIndex);
    }
    // Connects the run with a fresh transport and waits for the session to browse.
    std::shared_ptr<StubLadderTransport> Connect(const std::shared_ptr<ScriptedLadder::Run>& run, const std::string& id) {
        auto transport = std::make_shared<StubLadderTransport>();
        // Completing the result resumes RunAsync, and the runtime carries on from there on its own
        // executor, so the new state has to be waited for. The channel, joins and ladder do not
        // notify at that point; the prompt wake-up comes from the RuntimeChanged handler.
        run->Result.TrySetResult(HubLadderResult{true, transport, HubTransportRole::Server, false, std::nullopt});
        EXPECT_TRUE(m_changes.WaitFor([&] {
            auto session = SessionOf(id);
            return session && session->ClientState() == HubOwnerClientState::Browsing;
        }));
        return transport;
    }
    bool WaitGone(const std::string& id) {
        // Also true at once for an id that never had a session, so a test should first have seen
        // the session.
        return m_changes.WaitFor([&] { return SessionOf(id) == nullptr; });
    }

    HubProject m_project;
    // Declared before the channel and the ladder, which keep references to it, so it is destroyed
    // after the fixture's own pointers to them.
    Changes m_changes;
    std::shared_ptr<CountingMembers> m_directory;
    std::shared_ptr<ScriptedChannel> m_channel;
    std::shared_ptr<ScriptedLadder> m_ladder;
    std::shared_ptr<HubProjectRuntime> m_runtime;
    std::atomic<int> m_runtimeChanges{0};
    uint64_t m_changedHandler = 0;
};

}  // namespace brevantix::testing
