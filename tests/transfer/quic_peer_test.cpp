/*
 * Checks the session rules of a peer without a network: how abort codes are classified, how an
 * event survives a throwing subscriber, what losing or ending a session does to state and pending
 * work, and which storage messages belong to the running batch. The classification and matching
 * rules are static functions, checked as tables. The lifecycle cases share a fixture whose peer
 * gets a null transport and is moved by firing state machine triggers, so a case first drives the
 * peer into the state its rule depends on. Storage work is watched through a generation counter
 * and cancellation tokens, which show whether an earlier step was interrupted.
 */
#include <gtest/gtest.h>

#include <optional>

#include "engine/quic/quic_error.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/transfer/peer_fixture.hpp"

namespace brevantix::testing {
namespace {

using quic::QuicErrc;

TEST(QuicPeerAbortTest, ClassificationByKindAndCode) {
    struct Row {
        QuicErrc Kind;
        std::optional<std::uint64_t> Code;
        bool RoomExit;
        bool TransferStreamAbort;
    };
    // The kind matters as much as the code. Code 17 on an aborted stream ends only the transfer,
    // while on an aborted connection it counts as neither outcome. Codes 18 and 4608 mean room
    // exit on streams and connections alike. A missing code is read by kind as well: a local
    // operation abort without one is a transfer abort, a stream abort without one is not.
    const Row rows[] = {
        {QuicErrc::StreamAborted, 16, false, true},       {QuicErrc::StreamAborted, 17, false, true},
        {QuicErrc::StreamAborted, 18, true, false},       {QuicErrc::StreamAborted, 4608, true, false},
        {QuicErrc::StreamAborted, 10, false, false},      {QuicErrc::StreamAborted, std::nullopt, false, false},
        {QuicErrc::OperationAborted, std::nullopt, false, true}, {QuicErrc::OperationAborted, 18, true, false},
        {QuicErrc::ConnectionAborted, 17, false, false},  {QuicErrc::ConnectionAborted, 4608, true, false},
        {QuicErrc::ConnectionAborted, 18, true, false},   {QuicErrc::ConnectionIdle, std::nullopt, false, false},
        {QuicErrc::ProtocolError, 16, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(row.Kind) << " code "
                                          << (row.Code ? std::to_string(*row.Code) : "none"));
        // The write step is the same for each row, so a differing result can only come from the
        // kind or the code.
        const quic::QuicTransportException error("test", row.Kind, quic::QuicStep::Write, row.Code);
        EXPECT_EQ(QuicPeer::IsRoomExitAbort(error), row.RoomExit);
        EXPECT_EQ(QuicPeer::IsTransferStreamAbort(error), row.TransferStreamAbort);
    }
}

TEST(QuicPeerEventTest, AThrowingHandlerIsLoggedAndTheOthersStillRun) {
    testkit::LogCapture log;
    PeerEvent<std::string> event("OnMarkdownReceived");
    std::vector<std::string> seen;
    event.Add([&](const std::string& text) { seen.push_back("first " + text); });
    // The throwing handler sits between two recording ones, so the result shows both that the
    // order of subscription is kept and that the handler behind the failure is still reached.
    event.Add([](const std::string&) { throw InvalidOperationException("subscriber broke"); });
    event.Add([&](const std::string& text) { seen.push_back("third " + text); });
    EXPECT_NO_THROW(event.Raise("x"));
    EXPECT_EQ(seen, (std::vector<std::string>{"first x", "third x"}));
    const auto lines = log.LinesStartingWith("[Peer] Handler of OnMarkdownReceived failed.");
    // Fatal on purpose: the next line indexes the first element, which must exist.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("subscriber broke"), std::string::npos);
}

// A session without transport: the end-of-session rules on their own.
class QuicPeerLifecycleTest : public ::testing::Test {
protected:
    QuicPeerLifecycleTest() : m_pool(2), m_peer(std::make_shared<TestPeer>(nullptr, m_pool.GetExecutor())) {
        m_peer->Track();
        // Stores the state the machine reports during the callback, not the state it is about to
        // enter. That lets a case check when the announcement happens relative to the transition.
        m_peer->OnTransferStateChanged.Add([this] { m_transferringSeen.push_back(m_peer->State()); });
    }
    // The peer is disposed and released while the pool still runs and the fixture's members still
    // exist. Left to member destruction, the vector that the state handler writes to would go
    // first, since it is declared last.
    ~QuicPeerLifecycleTest() override {
        m_peer->Dispose();
        m_peer.reset();
        m_pool.Stop();
    }

    // Fires the triggers straight at the state machine, in the given order and with no messages or
    // streams behind them. Connect, OfferSent, Accept ends in Transferring, and adding Finish ends
    // in Completed.
    void DriveTo(const std::vector<PeerTrigger>& path) {
        for (const auto trigger : path) {
            m_peer->Fire(trigger);
        }
    }

    // Declared before the peer because the peer's constructor argument takes the pool's executor.
    WorkerPool m_pool;
    std::shared_ptr<TestPeer> m_peer;
    std::vector<PeerState> m_transferringSeen;
};

TEST_F(QuicPeerLifecycleTest, LostConnectionKeepsTheAttemptAndState) {
    DriveTo({PeerTrigger::Connect, PeerTrigger::OfferSent, PeerTrigger::Accept});
    TaskCompletionSource<FileTransferStatus> attempt;
    m_peer->SetFileTransferCompleted(attempt);
    const auto scope = m_peer->BeginStorageOperations(false, 0);
    EXPECT_EQ(m_peer->StorageOperationToken(), scope);
    // Read after the step was opened, so the rise checked below comes from the disconnect and not
    // from opening the step.
    const auto generation = m_peer->StorageGeneration();

    // The flag tells a lost connection (false) from a peer that left for good (true). Only the
    // first keeps the session in Transferring.
    m_peer->CallOnDisconnected("You got disconnected from your peer.", false);
    EXPECT_EQ(m_peer->State(), PeerState::Transferring);
    EXPECT_TRUE(m_peer->ConnectionLost());
    // A lost connection is no result: the attempt stays pending, whereas a peer that leaves
    // completes it as Cancelled.
    EXPECT_FALSE(attempt.GetTask().IsCompleted());
    EXPECT_EQ(m_peer->LastTransferFailureDetail(), "You got disconnected from your peer.");
    EXPECT_EQ(m_peer->WaitForDisconnect(), std::make_pair(std::string("You got disconnected from your peer."), false));
    EXPECT_GT(m_peer->StorageGeneration(), generation);
    EXPECT_TRUE(scope.IsCancellationRequested());
}

TEST_F(QuicPeerLifecycleTest, StorageStepsAreScopedByTheInterruptionCounter) {
    // No step open: the storage work of an accepted offer follows the session's lifetime.
    m_peer->SetLifetimeSource(CancellationSource());
    EXPECT_EQ(m_peer->StorageOperationToken(), m_peer->LifetimeToken());

    const std::uint64_t read = m_peer->StorageGeneration();
    // The generation handed in still equals the current one, so the step opens. This is the normal
    // case of a message handled with nothing interrupting in between.
    const CancellationToken first = m_peer->BeginStorageOperations(true, read);
    EXPECT_EQ(m_peer->StorageOperationToken(), first);
    // A new step interrupts the previous one.
    const CancellationToken second = m_peer->BeginStorageOperations(false, 0);
    EXPECT_TRUE(first.IsCancellationRequested());
    EXPECT_FALSE(second.IsCancellationRequested());

    // A message read before a pause opens no step once the pause interrupted the storage work.
    const std::uint64_t beforePause = m_peer->StorageGeneration();
    m_peer->InterruptTransferOperations(kPauseAbortCode);
    EXPECT_TRUE(second.IsCancellationRequested());
    // Caught by hand instead of with a throw macro so that the message text can be compared too;
    // the failure inside the block covers the case that nothing is thrown.
    try {
        (void)m_peer->BeginStorageOperations(true, beforePause);
        ADD_FAILURE() << "a stale step was opened";
    } catch (const OperationCanceledException& e) {
        EXPECT_STREQ(e.what(), "The transfer was interrupted before the storage operation started.");
    }
    // The refused step left nothing open and the pause closed the second one, so the token falls
    // back to the session's lifetime.
    EXPECT_EQ(m_peer->StorageOperationToken(), m_peer->LifetimeToken());

    // Disposal ends an open step; so does the session's end.
    const CancellationToken open = m_peer->BeginStorageOperations(false, 0);
    m_peer->DisposeStorageOperations();
    EXPECT_TRUE(open.IsCancellationRequested());
    EXPECT_EQ(m_peer->StorageOperationToken(), m_peer->LifetimeToken());
    const CancellationToken last = m_peer->BeginStorageOperations(false, 0);
    // The step is not disposed here. Its token is cancelled through the lifetime source alone,
    // which shows that the two are linked.
    m_peer->LifetimeSource()->Cancel();
    EXPECT_TRUE(last.IsCancellationRequested());
}

TEST_F(QuicPeerLifecycleTest, PeerLeftDisconnectsAndCancelsPendingWork) {
    DriveTo({PeerTrigger::Connect, PeerTrigger::OfferReceived, PeerTrigger::Accept});
    TaskCompletionSource<FileTransferStatus> attempt;
    m_peer->SetFileTransferCompleted(attempt);
    // Fetched before the disconnect, so the check below looks at the very source that was pending
    // at that moment.
    const auto decision = m_peer->FileOfferDecisionTcs();
    // Drops what was recorded while driving into Transferring; the final comparison is to see the
    // disconnect's announcement alone.
    m_transferringSeen.clear();

    m_peer->CallOnDisconnected("Your peer has left the session.", true);
    EXPECT_EQ(m_peer->State(), PeerState::Disconnected);
    EXPECT_FALSE(m_peer->ConnectionLost());
    EXPECT_EQ(Await(m_pool.GetExecutor(), attempt.GetTask().WaitAsync()), FileTransferStatus::Cancelled);
    // Whoever waits for the decision gets a default one as an ordinary result, not an exception.
    EXPECT_EQ(Await(m_pool.GetExecutor(), decision.GetTask().WaitAsync()), FileOfferDecision{});
    // Leaving Transferring is announced while the machine still reports it.
    EXPECT_EQ(m_transferringSeen, std::vector<PeerState>{PeerState::Transferring});
}

TEST_F(QuicPeerLifecycleTest, RoomExitSuppressesTheDisconnectCallback) {
    DriveTo({PeerTrigger::Connect});
    // The same call disconnects the peer in the case above. With this flag set, state, lost flag
    // and failure detail stay untouched, but the storage generation still rises, so running
    // storage work is interrupted either way.
    m_peer->SetRoomExitInProgress(true);
    const auto generation = m_peer->StorageGeneration();
    m_peer->CallOnDisconnected("Your peer has left the session.", true);
    EXPECT_EQ(m_peer->State(), PeerState::Idle);
    EXPECT_FALSE(m_peer->ConnectionLost());
    EXPECT_EQ(m_peer->LastTransferFailureDetail(), std::nullopt);
    EXPECT_GT(m_peer->StorageGeneration(), generation);
}

TEST_F(QuicPeerLifecycleTest, CancelPendingTasksByState) {
    m_peer->CancelPendingTasks();  // Disconnected: ignored
    EXPECT_EQ(m_peer->State(), PeerState::Disconnected);
    DriveTo({PeerTrigger::Connect});
    m_peer->CancelPendingTasks();  // Idle: ignored
    EXPECT_EQ(m_peer->State(), PeerState::Idle);
    DriveTo({PeerTrigger::OfferSent, PeerTrigger::Accept, PeerTrigger::Finish});
    TaskCompletionSource<FileTransferStatus> attempt;
    // The result is set before the cancel. A source keeps its first result, so cancelling
    // afterwards must not turn Completed into Cancelled.
    attempt.TrySetResult(FileTransferStatus::Completed);
    m_peer->SetFileTransferCompleted(attempt);
    m_peer->CancelPendingTasks();  // Completed: back to Idle; the first result of the attempt stays
    EXPECT_EQ(m_peer->State(), PeerState::Idle);
    EXPECT_EQ(Await(m_pool.GetExecutor(), attempt.GetTask().WaitAsync()), FileTransferStatus::Completed);
}

TEST_F(QuicPeerLifecycleTest, FileStreamReadySignal) {
    // Keeps a handle to the signal, so that the comparisons below can tell whether a reset kept it
    // or put another in its place.
    const Task<void> first = m_peer->FileStreamReady();
    m_peer->SetFileReady();
    m_peer->CompleteIfBothStreamsReady();
    EXPECT_FALSE(first.IsCompleted());
    m_peer->ResetFileStreamState();  // still incomplete: the same signal stays
    EXPECT_EQ(m_peer->FileStreamReady(), first);
    m_peer->SetControlReady();
    // Set once more because a reset clears file-ready. The signal completes only when both flags
    // stand at the time of the completing call.
    m_peer->SetFileReady();
    m_peer->CompleteIfBothStreamsReady();
    EXPECT_TRUE(first.IsCompleted());
    m_peer->ResetFileStreamState();  // completed: replaced by a new one
    EXPECT_NE(m_peer->FileStreamReady(), first);
    EXPECT_FALSE(m_peer->FileStreamReady().IsCompleted());
    // Had the reset left both flags standing, this call would complete the new signal at once,
    // before another file stream is ready.
    m_peer->CompleteIfBothStreamsReady();  // file-ready was cleared
    EXPECT_FALSE(m_peer->FileStreamReady().IsCompleted());
}

TEST_F(QuicPeerLifecycleTest, HubControlMessagesNeedAHubSession) {
    // The refusal is thrown by the call itself and not stored in the returned task, which is
    // discarded here.
    try {
        (void)m_peer->SendHubControlMessageAsync("HUB_FS_LIST_REQUEST:{}");
        ADD_FAILURE() << "sent on a room session";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "Hub control messages require a Hub-capable peer.");
    }
    // Value 1 makes this a hub session that still cannot transfer files; 7 allows transfers too.
    // Control messages need only the former.
    m_peer->SetHubCapabilities(1);
    EXPECT_TRUE(m_peer->IsHubPeer());
    EXPECT_FALSE(m_peer->CanTransferFiles());
    EXPECT_TRUE(m_peer->SendHubControlMessageAsync("HUB_FS_LIST_REQUEST:{}").IsCompletedSuccessfully());
    m_peer->SetHubCapabilities(7);
    EXPECT_TRUE(m_peer->CanTransferFiles());
}

TEST(QuicPeerStorageStateTest, MatchingTable) {
    const std::string attempt = Guid::NewGuid().ToStringN();
    const Guid transfer = Guid::NewGuid();
    const PeerStorageScope scope{"batch-1", false, transfer, attempt};
    const PeerStorageScope plainScope{"batch-1", false, std::nullopt, std::nullopt};
    // Builds a message with a fixed sequence number, so the rows differ only in batch, role,
    // transfer and attempt.
    auto message = [&](std::optional<std::string> batch, bool isSender, std::optional<Guid> transferId = {},
                       std::optional<std::string> attemptId = {}) {
        PeerStorageMessage m;
        m.BatchId = std::move(batch);
        m.IsSender = isSender;
        m.Sequence = 1;
        m.TransferId = transferId;
        m.AttemptId = std::move(attemptId);
        return m;
    };
    struct Row {
        const char* Name;
        PeerStorageMessage Message;
        std::optional<PeerStorageScope> Scope;
        PeerState State;
        // The second way to match, used with no scope and an idle session: the batch must be
        // present but empty, the session must be a hub session, and the message's transfer must
        // equal this one.
        std::optional<Guid> HubTransfer;
        bool Hub;
        bool Expected;
    };
    const auto T = PeerState::Transferring;
    // The ordinary match needs a non-empty equal batch, opposite roles and a state of Negotiating,
    // Transferring or Paused. Transfer ids are compared only when both sides have one. Attempts
    // are stricter in one direction: a message without an attempt fits a scope that has one, but a
    // message naming an attempt does not fit a scope without.
    const Row rows[] = {
        {"batch match", message("batch-1", true), scope, T, std::nullopt, false, true},
        {"same role", message("batch-1", false), scope, T, std::nullopt, false, false},
        {"other batch", message("batch-2", true), scope, PeerState::Paused, std::nullopt, false, false},
        {"idle", message("batch-1", true), scope, PeerState::Idle, std::nullopt, false, false},
        {"negotiating", message("batch-1", true), scope, PeerState::Negotiating, std::nullopt, false, true},
        {"paused", message("batch-1", true), scope, PeerState::Paused, std::nullopt, false, true},
        {"no scope", message("batch-1", true), std::nullopt, T, std::nullopt, false, false},
        {"empty scope batch", message("", true), PeerStorageScope{"", false, {}, {}}, T, std::nullopt, false, false},
        {"same transfer", message("batch-1", true, transfer), scope, T, std::nullopt, false, true},
        {"other transfer", message("batch-1", true, Guid::NewGuid()), scope, T, std::nullopt, false, false},
        {"transfer id on one side only", message("batch-1", true, Guid::NewGuid()), plainScope, T, std::nullopt,
         false, true},
        {"same attempt", message("batch-1", true, {}, attempt), scope, T, std::nullopt, false, true},
        {"other attempt", message("batch-1", true, {}, Guid::NewGuid().ToStringN()), scope, T, std::nullopt, false,
         false},
        {"null attempt, any scope attempt", message("batch-1", true), scope, T, std::nullopt, false, true},
        {"attempt against a scope without one", message("batch-1", true, {}, attempt), plainScope, T, std::nullopt,
         false, false},
        {"hub transfer before any scope", message("", false, transfer), std::nullopt, PeerState::Idle, transfer,
         true, true},
        {"hub match needs a hub session", message("", false, transfer), std::nullopt, PeerState::Idle, transfer,
         false, false},
        {"hub match needs the same transfer", message("", false, transfer), std::nullopt, PeerState::Idle,
         Guid::NewGuid(), true, false},
        {"hub match needs the session's transfer", message("", false, transfer), std::nullopt, PeerState::Idle,
         std::nullopt, true, false},
        {"hub match needs an empty batch", message(std::nullopt, false, transfer), std::nullopt, PeerState::Idle,
         transfer, true, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(QuicPeer::StorageStateMatches(row.Message, row.Scope, row.State, row.HubTransfer, row.Hub),
                  row.Expected)
            << row.Name;
    }
}

}  // namespace
}  // namespace brevantix::testing
