/*
 * The constructor starts four I/O threads, connects a loopback pair and puts a peer on each end;
 * Join then starts the session over the member's peer, so it must come before StartDownload. What
 * the member sends arrives on the owner's side on an I/O thread, where handlers append it to lists
 * and signal m_changes. The test thread waits on m_changes with a condition and then reads those
 * lists as copies. Session time moves only when a test advances m_clock, while the waits of the
 * tests themselves run on real time. Replies go back the other way, built by helpers such as
 * Accepted and sent with SendToMember.
 */
#pragma once
// A member's visitor session connected over loopback QUIC to a small scripted owner on a raw peer: the session
// joins through a scripted socket and a ladder that hands it the member's side of the pair; the test plays the
// owner by hand (answers, offers, transfer states) and sees every hub message and transfer text the member sent.
// The session's waits run on a manual clock.
#include <atomic>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/services/hub/visitor/hub_visitor_session.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_control_message.hpp"
#include "engine/hub/hub_transfer_records.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/app/services/hub/fake_hub_socket.hpp"
#include "tests/app/services/hub/hub_runtime_fixture.hpp"
#include "tests/app/services/hub/stub_ladder_transport.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/transfer/loopback_pair.hpp"

namespace brevantix::hub_visitor_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
// This limits real time for the operations passed to Run. It has nothing to do with the manual
// clock.
constexpr auto kWait = std::chrono::seconds(90);

using testing::Changes;

// The owner's peer: records every transfer text it is handed ("CANCELLED:…", "READY:…") before dispatching it.
class OwnerPeer final : public testing::LoopbackPeer {
public:
    // The peer keeps a reference to `changes`, so that object has to outlive it.
    OwnerPeer(std::shared_ptr<const quic::SessionCertificate> certificate, asio::any_io_executor executor,
              std::shared_ptr<ITransferStorageCheckpointStore> checkpoints, Changes& changes)
        : LoopbackPeer(std::move(certificate), std::move(executor), nullptr, std::move(checkpoints)),
          m_changes(changes) {}

    // Returns a copy made under the lock, so a caller can walk the texts while an I/O thread adds
    // more.
    std::vector<std::string> Texts() {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    // Matches by prefix, so "CANCELLED" finds both "CANCELLED:HUB_FAILED" and
    // "CANCELLED:HUB_DEFERRED".
    bool Received(std::string_view prefix) {
        for (const auto& text : Texts()) {
            if (std::string_view(text).starts_with(prefix)) return true;
        }
        return false;
    }

protected:
    // The text is recorded and announced before the base class acts on it, so a test sees it
    // however the dispatch ends.
    asio::awaitable<void> HandleControlMessageCoreAsync(std::string message, bool checkGeneration,
                                                        std::uint64_t generation) override {
        {
            // The lock has its own scope because it must be released before the co_await: the
            // coroutine may resume on another I/O thread, and a mutex has to be unlocked by the
            // thread that locked it.
            std::lock_guard lock(m_mutex);
            m_texts.push_back(message);
        }
        m_changes.Notify();
        co_await QuicPeer::HandleControlMessageCoreAsync(std::move(message), checkGeneration, generation);
    }

private:
    Changes& m_changes;
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

// Skips negotiation: every run succeeds at once with the same transport, whatever role, signaling,
// server or token it is given, and never calls the phase callback.
class PairLadder final : public IHubConnectionLadder {
public:
    explicit PairLadder(std::shared_ptr<IHubLadderTransport> transport) : m_transport(std::move(transport)) {}
    asio::awaitable<HubLadderResult> RunAsync(HubTransportRole, std::shared_ptr<IHubLadderSignaling>, std::string,
                                              CancellationToken, HubPhaseCallback) override {
        co_return HubLadderResult{true, m_transport, HubTransportRole::Client, false, std::nullopt};
    }

private:
    std::shared_ptr<IHubLadderTransport> m_transport;
};

class HubVisitorOwnerTest : public ::testing::Test {
protected:
    HubVisitorOwnerTest() : m_guard(asio::make_work_guard(m_io)) {
        // The work guard keeps run() from returning while nothing is queued. The threads start in
        // the constructor's body, when all the members they may touch exist.
        for (int i = 0; i < 4; ++i) m_threads.emplace_back([this] { m_io.run(); });
        auto pair = testing::ConnectLoopbackPair(m_io.get_executor(), {}, 30s);
        m_listener = pair.Listener;
        m_member = std::make_shared<testing::LoopbackPeer>(pair.ClientCertificate, m_io.get_executor(), nullptr,
                                                           Store("member"));
        m_member->SetOwnsCertificate(false);
        testing::StartLoopbackSession(*m_member, pair.ClientConnection, pair.ClientStreams);
        m_owner = std::make_shared<OwnerPeer>(pair.ServerCertificate, m_io.get_executor(), Store("owner"), m_changes);
        m_owner->SetOwnsCertificate(false);
        testing::StartLoopbackSession(*m_owner, pair.ServerConnection, pair.ServerStreams);
        // HubVisitorSessionTest expects this same value on the member's peer once its session is
        // browsing.
        m_owner->AddHubCapabilities(7);
        // Runs on an I/O thread. The lock is released before the notice, so a woken waiter can
        // take it at once in HubMessages.
        m_owner->OnHubControlMessage.Add([this](const std::string& text) {
            {
                std::lock_guard lock(m_mutex);
                m_hubMessages.push_back(text);
            }
            m_changes.Notify();
        });
        // The count goes up before the notice, so a waiter woken by it already sees the new value;
        // AdvanceUntil depends on that.
        m_clock->SetTimerAdded([this] {
            ++m_timersArmed;
            m_changes.Notify();
        });
        // The connect is answered with success in advance, so Join need not open the socket
        // itself.
        m_sockets.Prepare = [](testing::FakeHubSocket& socket) { socket.ConnectAnswer.TrySetResult({true, std::nullopt}); };
    }

    // The order matters. The timer callback is removed first, then the session is deselected and
    // the peers are stopped while the I/O threads still run, since both need them. Only then is
    // the guard dropped, because without that run() would not return and the joins would wait
    // forever.
    ~HubVisitorOwnerTest() override {
        m_clock->SetTimerAdded({});
        if (m_session) Run(m_session->DeselectAsync());
        for (std::shared_ptr<QuicPeer> peer : {std::static_pointer_cast<QuicPeer>(m_member),
                                               std::static_pointer_cast<QuicPeer>(m_owner)}) {
            try {
                testkit::RunAwaitable(m_io.get_executor(), peer->StopAsync(), 30s);
            } catch (...) {  // NOLINT(bugprone-empty-catch): stopped by the test already
            }
            peer->Dispose();
        }
        m_listener->Close();
        m_guard.reset();
        for (auto& thread : m_threads) thread.join();
    }

    // Each name gets its own folder and database, so the member and the owner share no
    // checkpoints.
    std::shared_ptr<ITransferStorageCheckpointStore> Store(const std::string& name) {
        fs::create_directories(m_dir.Path() / name);
        return std::make_shared<TransferStorageCheckpointStore>(
            testkit::CopyTemplateDatabase(m_dir.Path() / name / "brevantix.db"));
    }

    // Blocks the calling test thread until the operation has finished on the I/O threads.
    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_io.get_executor(), std::move(operation), kWait);
    }

    // Joins and waits until the session browses over the member's peer.
    void Join(HubVisitorSession::ReceivePolicyResolver policy = {}) {
        HubVisitorSession::Dependencies deps;
        deps.SignalingBaseUrl = "ws://unused";
        deps.Tokens = [](CancellationToken) -> asio::awaitable<std::optional<std::string>> { co_return "tok"; };
        deps.PublicKey = "MPK";
        // The transport wraps m_member itself, so events that a test raises on m_member reach the
        // session as those of its own peer.
        deps.Ladder = std::make_shared<PairLadder>(std::make_shared<testing::StubLadderTransport>(m_member));
        deps.SocketFactory = m_sockets.Function();
        // An empty policy falls back to Rename for every download.
        deps.ReceivePolicy = policy ? policy : [](const std::string&) { return ReceiveStoragePolicy::Rename; };
        deps.ProbeSettings = [] { return DiagnosticsProbeSettings{}; };
        deps.Executor = m_io.get_executor();
        deps.TimeSource = m_clock;
        m_session = HubVisitorSession::Create(std::move(deps));
        // This only wakes waiters; their conditions read the state from the session.
        m_session->StateChanged.Add([this](const HubVisitorState&) { m_changes.Notify(); });
        m_session->PendingTransferRemoved.Add([this](const Guid& id) {
            {
                std::lock_guard lock(m_mutex);
                m_removed.push_back(id);
            }
            m_changes.Notify();
        });
        JoinedHub hub;
        hub.Code = "ABCDEFGHJKMNPQRSTVWX";
        m_session->Select(hub);
        // ASSERT_TRUE needs a function returning void. The wait also has to precede Last(), as the
        // socket is made by the session's own loop.
        ASSERT_TRUE(m_changes.WaitFor([&] { return m_session->State() == HubVisitorState::AwaitingAuthorization; }));
        auto socket = m_sockets.Last();
        socket->Deliver("peer_info", R"({"remote_email":"owner@example.test","remote_user_id":7})");
        socket->Deliver("hub_join_accepted", R"({"project_name":"Design files"})");
        ASSERT_TRUE(m_changes.WaitFor([&] { return m_session->State() == HubVisitorState::Browsing; }));
    }

    // Messages keep their order of arrival and the list only grows, so an index found once stays
    // valid.
    std::vector<std::string> HubMessages(std::string_view prefix) {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> found;
        for (const auto& message : m_hubMessages) {
            if (std::string_view(message).starts_with(prefix)) found.push_back(message);
        }
        return found;
    }
    // `index` counts from zero among messages of this type. Passing the number already seen waits
    // for the next one: with two present, index 2 waits for the third. If none comes, the failure
    // is recorded and an empty T is returned, so the test goes on.
    template <class T>
    T WaitForHubMessage(size_t index = 0) {
        const std::string prefix(HubControlPrefix<T>());
        EXPECT_TRUE(m_changes.WaitFor([&] { return HubMessages(prefix).size() > index; })) << prefix;
        const auto messages = HubMessages(prefix);
        if (messages.size() <= index) return T{};
        return *ReadHubControlMessage<T>(messages[index]);
    }

    // Returns when the owner's send has completed. What the session does with the record has to be
    // waited for separately.
    template <class T>
    void SendToMember(const T& record) {
        Run(m_owner->SendHubControlMessageAsync(FormatHubControlMessage(record)).WaitAsync());
    }

    // Both ids are echoed from the request, because the session ignores an answer that names
    // another transfer.
    HubDownloadResponse Accepted(const HubDownloadRequest& request, std::optional<std::string> batchId) {
        HubDownloadResponse response;
        response.SupportsStopAcknowledgement = true;
        response.RequestId = request.RequestId;
        response.TransferId = request.TransferId;
        response.Accepted = true;
        response.BatchId = std::move(batchId);
        response.AuthorizationLease = "lease-1";
        return response;
    }

    // The owner offers `paths` as one batch; returns the owner's attempt.
    TaskCompletionSource<FileTransferStatus> Offer(const std::vector<std::string>& paths) {
        // The sending flag and the paths are set before StartSending.
        m_owner->SetIsSending(true);
        m_owner->SetSendPaths(paths);
        Run(m_owner->StartSending());
        return *m_owner->FileTransferCompleted();
    }
    FileTransferStatus OwnerResult(const TaskCompletionSource<FileTransferStatus>& attempt) {
        return Run(attempt.GetTask().WaitAsync());
    }

    // Starts a download run on its own task.
    Task<HubTransferRunOutcome> StartDownload(HubVisitorSession::DownloadRequest request) {
        // Returns at once, so the test can play the owner while the run waits for answers. Join
        // must have created m_session.
        return SpawnTask(m_io.get_executor(), m_session->RunDownloadAsync(std::move(request)), "test download");
    }
    // Each request has a fresh transfer id, which lets tests tell apart messages of several
    // downloads. The time-out stays at the request's default.
    HubVisitorSession::DownloadRequest NewDownload() {
        HubVisitorSession::DownloadRequest request;
        request.TransferId = Guid::NewGuid();
        request.NodeTokens = {"node-1"};
        request.SaveFolder = (m_dir.Path() / "downloads").string();
        return request;
    }
    HubTransferRunOutcome Outcome(const Task<HubTransferRunOutcome>& run) { return Run(run.WaitAsync()); }
    // Waits until `count` clock timers are waited for.
    bool WaitForTimers(std::size_t count) {
        // Tests for at least `count`, since unrelated timers may be waiting too. The callback set
        // in the constructor triggers the recheck.
        return m_changes.WaitFor([&] { return m_clock->WaitingTimers() >= count; });
    }
    // Moves the clock on by `step` whenever a timer is waiting, until `task` has completed. After the first step the
    // clock moves only once another timer has been armed: on a busy machine the timer the task waits for may be armed
    // after the steps that fired the others.
    template <class T>
    bool AdvanceUntil(const Task<T>& task, Clock::Duration step) {
        // Without this notice nothing would wake the waits below when the task completes.
        Spawn(m_io.get_executor(), NotifyWhenDone(task, &m_changes), "test completion notice");
        std::size_t armed = m_timersArmed;
        // At most 20 steps are taken, so a step of 11 s moves the clock by no more than 220 s.
        for (int round = 0; round < 20 && !task.IsCompleted(); ++round) {
            m_changes.WaitFor([&] {
                return task.IsCompleted() || (m_clock->WaitingTimers() > 0 && (round == 0 || m_timersArmed != armed));
            });
            // The count is read before the clock moves, so a timer armed as a result of this step
            // counts as new in the next round.
            armed = m_timersArmed;
            m_clock->Advance(step);
        }
        // After the last step the task still needs real time on the I/O threads to finish.
        return m_changes.WaitFor([&] { return task.IsCompleted(); });
    }
    // Takes the task by value so that the coroutine owns its copy after AdvanceUntil has returned.
    // A task that failed is announced like one that succeeded.
    template <class T>
    static asio::awaitable<void> NotifyWhenDone(Task<T> task, Changes* changes) {
        try {
            co_await task.WaitAsync();
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): only the completion matters
        }
        changes->Notify();
    }

    // First, so that the default logger is swapped before the I/O threads start logging and restored after they
    // are joined.
    testkit::LogCapture m_log;
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
    testkit::TempDir m_dir;
    // Declared before m_owner, which holds a reference to it, and so destroyed after it.
    Changes m_changes;
    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    // Atomic because I/O threads may raise it while the test thread compares it.
    std::atomic<std::size_t> m_timersArmed{0};
    std::shared_ptr<quic::QuicListener> m_listener;
    std::shared_ptr<testing::LoopbackPeer> m_member;
    std::shared_ptr<OwnerPeer> m_owner;
    testing::ScriptedSocketFactory m_sockets;
    std::shared_ptr<HubVisitorSession> m_session;
    // Guards m_hubMessages and m_removed. It is not recursive, so it must not be held while
    // calling HubMessages or a helper that uses it.
    std::mutex m_mutex;
    std::vector<std::string> m_hubMessages;
    std::vector<Guid> m_removed;
};

}  // namespace brevantix::hub_visitor_test
