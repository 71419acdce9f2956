#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <condition_variable>
#include <mutex>

#include "engine/receive/transfer_storage_recovery.hpp"
#include "engine/receive/transfer_storage_status.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/transfer/peer_fixture.hpp"

namespace brevantix::testing {
namespace {

using S = TransferStorageState;

TEST(TransferStorageStatusTest, TextsAndMessageForm) {
    EXPECT_EQ(TransferStorageStatus::Text(S::Available), "");
    EXPECT_EQ(TransferStorageStatus::Text(S::WaitingForLocal), "Waiting for storage to reconnect...");
    EXPECT_EQ(TransferStorageStatus::Text(S::WaitingForPeer),
              "Your peer is waiting for their external storage to reconnect...");
    EXPECT_EQ(TransferStorageStatus::Text(S::WaitingForBoth), "Waiting for storage on both computers to reconnect...");
    EXPECT_EQ(TransferStorageStatus::Text(static_cast<S>(9)), "");

    PeerStorageMessage message;
    message.BatchId = "";
    message.IsSender = true;
    message.Waiting = true;
    message.Sequence = 3;
    EXPECT_EQ(EncodePeerStorageMessage(message),
              R"(STORAGE_STATE:{"batch_id":"","is_sender":true,"waiting":true,"sequence":3,"retry_requested":false,)"
              R"("transfer_id":null,"attempt_id":null})");
}

TEST(SourcePathsForRangeTest, FilesOverlappingTheRangeInBatchOrder) {
    VirtualBatchMap map;
    map.Files = {{"/src/a", "a", 10, 0, 10, 0},
                 {"/src/empty", "empty", 0, 10, 10, 0},
                 {"/src/b", "b", 10, 10, 20, 0},
                 {"/src/c", "c", 10, 20, 30, 0}};
    map.TotalVirtualBytes = 30;
    using V = std::vector<std::string>;
    EXPECT_EQ(QuicPeer::SourcePathsForRange(map, 2, 5), (V{"/src/a"}));
    // An empty file inside the range lies within it too.
    EXPECT_EQ(QuicPeer::SourcePathsForRange(map, 5, 20), (V{"/src/a", "/src/empty", "/src/b", "/src/c"}));
    EXPECT_EQ(QuicPeer::SourcePathsForRange(map, 10, 5), (V{"/src/b"}));  // starts at a's end: the next file
    EXPECT_EQ(QuicPeer::SourcePathsForRange(map, 30, 5), V{});
    EXPECT_EQ(QuicPeer::SourcePathsForRange(map, 12, INT64_MAX), (V{"/src/b", "/src/c"}));
}

// Records the storage states a session raises.
class StateLog {
public:
    void Track(QuicPeer& peer) {
        peer.OnStorageStateChanged.Add([this](S state) {
            std::lock_guard lock(m_mutex);
            m_states.push_back(state);
            m_changed.notify_all();
        });
    }
    bool WaitFor(S state) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return !m_states.empty() && m_states.back() == state; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<S> m_states;
};

class PeerStorageExchangeTest : public PeerPairTest {
protected:
    void SetUp() override {
        Connect();
        m_client->SetIsSending(true);
        m_client->SetStorageScope(PeerStorageScope{"b1", true, std::nullopt, std::nullopt});
        m_server->SetStorageScope(PeerStorageScope{"b1", false, std::nullopt, std::nullopt});
        m_client->Fire(PeerTrigger::OfferSent);
        m_server->Fire(PeerTrigger::OfferReceived);
        m_clientStates.Track(*m_client);
        m_serverStates.Track(*m_server);
    }

    StateLog m_clientStates, m_serverStates;
};

TEST_F(PeerStorageExchangeTest, BothSidesWaitWhileOneSideHasLostItsStorage) {
    // The receiver loses its drive: it waits for itself, the sender waits for its peer.
    m_server->StorageRecovery().Fire(TransferStorageTrigger::LocalLost);
    ASSERT_TRUE(m_serverStates.WaitFor(S::WaitingForLocal));
    ASSERT_TRUE(m_clientStates.WaitFor(S::WaitingForPeer));

    // The sender loses its storage too, then the receiver's drive returns.
    m_client->StorageRecovery().Fire(TransferStorageTrigger::LocalLost);
    ASSERT_TRUE(m_clientStates.WaitFor(S::WaitingForBoth));
    ASSERT_TRUE(m_serverStates.WaitFor(S::WaitingForBoth));
    m_server->StorageRecovery().Fire(TransferStorageTrigger::LocalReady);
    ASSERT_TRUE(m_serverStates.WaitFor(S::WaitingForPeer));
    ASSERT_TRUE(m_clientStates.WaitFor(S::WaitingForLocal));
    m_client->StorageRecovery().Fire(TransferStorageTrigger::LocalReady);
    ASSERT_TRUE(m_clientStates.WaitFor(S::Available));
    ASSERT_TRUE(m_serverStates.WaitFor(S::Available));
}

TEST_F(PeerStorageExchangeTest, ARetryOnOneSideWakesTheWaitOnTheOther) {
    // The receiver waits for its storage (the first retry wait is 2 s).
    TransferStorageRecovery& recovery = m_server->StorageRecovery();
    int attempts = 0;
    auto done = asio::co_spawn(Executor(),
                               recovery.RunAsync(
                                   [&](CancellationToken) -> asio::awaitable<void> {
                                       if (attempts++ == 0) throw IOException("gone", ENODEV);
                                       co_return;
                                   },
                                   {}, CancellationToken{}),
                               asio::use_future);
    ASSERT_TRUE(m_clientStates.WaitFor(S::WaitingForPeer));
    // The sender's user presses retry; the receiver's 2 s wait ends long before it would have passed.
    const auto pressed = std::chrono::steady_clock::now();
    Await(Executor(), m_client->RetryStorageAsync());
    ASSERT_EQ(done.wait_for(std::chrono::milliseconds(1500) - (std::chrono::steady_clock::now() - pressed)),
              std::future_status::ready);
    done.get();
    EXPECT_EQ(attempts, 2);
    ASSERT_TRUE(m_clientStates.WaitFor(S::Available));
}

// Without an attempt, storage states of a hub transfer travel by the hub transfer id, and only a hub session takes
// them.
TEST_F(PeerPairTest, HubTransferStatesNeedAHubSession) {
    Connect();
    const Guid transfer = Guid::NewGuid();
    m_client->SetHubTransferId(transfer);
    m_server->SetHubTransferId(transfer);
    StateLog serverStates;
    serverStates.Track(*m_server);

    m_client->StorageRecovery().Fire(TransferStorageTrigger::LocalLost);
    Await(Executor(), m_client->QueueControlMessage("AFTER").WaitAsync());
    ASSERT_TRUE(m_server->WaitForReceived(1));  // texts are handled in order: the state came first
    EXPECT_EQ(m_server->StorageRecovery().State(), S::Available);

    m_server->SetHubCapabilities(7);
    m_client->StorageRecovery().Fire(TransferStorageTrigger::LocalReady);
    m_client->StorageRecovery().Fire(TransferStorageTrigger::LocalLost);
    ASSERT_TRUE(serverStates.WaitFor(S::WaitingForPeer));
}

// Resume and ready messages run off the control loop; one that fails ends the attempt, one that is cancelled
// (its step was interrupted) ends quietly.
TEST_F(PeerPairTest, DeferredResumeStepsEndTheAttemptOnlyWhenTheyFail) {
    testkit::LogCapture log;
    Connect();
    m_server->Fire(PeerTrigger::OfferReceived);
    TaskCompletionSource<FileTransferStatus> attempt("receive attempt");
    m_server->SetFileTransferCompleted(attempt);
    m_server->BeforeRecord = [](const std::string& message) {
        if (message == "RESUME_REQUEST") throw OperationCanceledException("interrupted");
        if (message.starts_with("READY")) throw InvalidOperationException("the staging folder is unusable");
    };
    Await(Executor(), m_client->QueueControlMessage("RESUME_REQUEST").WaitAsync());
    Await(Executor(), m_client->QueueControlMessage("READY:0").WaitAsync());

    EXPECT_EQ(Await(Executor(), attempt.GetTask().WaitAsync()), FileTransferStatus::Etc);
    EXPECT_EQ(m_server->LastTransferFailureDetail(),
              "The transfer could not continue. Your partial files have been kept.");
    ASSERT_TRUE(m_client->WaitForReceived(1));
    EXPECT_EQ(m_client->Received()[0], "CANCELLED");
    // The steps ran one after the other: only the failed one was reported.
    EXPECT_EQ(log.LinesStartingWith("[Storage] Could not resume the transfer.").size(), 1u);
    EXPECT_TRUE(m_server->Received().empty());
}

// A deferred resume or ready step keeps the connection diagnostics suspended while it runs, after the control
// handler that dispatched it (and released that handler's own suspension) has returned.
TEST_F(PeerPairTest, DeferredResumeStepsHoldTheDiagnosticsSuspension) {
    Connect();
    ASSERT_TRUE(m_server->Diagnostics()->Snapshot().CanRun);
    std::vector<bool> canRunDuringStep;  // read after the last text was recorded, which the hook precedes
    m_server->BeforeRecord = [&](const std::string& message) {
        if (message == "RESUME_REQUEST" || message == "READY:0") {
            canRunDuringStep.push_back(m_server->Diagnostics()->Snapshot().CanRun);
        }
    };
    for (const char* step : {"RESUME_REQUEST", "READY:0"}) {
        Await(Executor(), m_client->QueueControlMessage(step).WaitAsync());
        Await(Executor(), m_client->QueueControlMessage("AFTER").WaitAsync());
    }
    ASSERT_TRUE(m_server->WaitForReceived(4));
    EXPECT_EQ(canRunDuringStep, (std::vector<bool>{false, false}));
    // The steps release their suspensions once they have ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!m_server->Diagnostics()->Snapshot().CanRun && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(m_server->Diagnostics()->Snapshot().CanRun);
}

}  // namespace
}  // namespace brevantix::testing
