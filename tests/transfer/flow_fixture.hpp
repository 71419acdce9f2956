/*
 * Runs a sending and a receiving session in one process and lets a blocking test thread follow
 * them. Session coroutines run on the fixture's worker pool, and their events are written into a
 * PeerLog for each session, whose shared condition variable wakes the test thread. A test normally
 * calls Connect, then Offer, WaitForOffer, Accept and Result in that order, since each step uses
 * state the previous one left behind. FlowPeer sits between the dispatcher and the real handlers,
 * so a test can alter, drop or record incoming texts.
 */
#pragma once
// Two sessions over one loopback QUIC connection with the real dispatcher, each with its own checkpoint
// database, plus helpers to build batches, decide offers and compare trees.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_listener.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/migration_runner.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "tests/transfer/loopback_pair.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testkit::RandomBytes;
using testkit::Snapshot;
using testkit::WriteFile;

// Bounds one wait, not a whole test. In Result it is the longest time allowed without a progress
// report, so a transfer may take longer in total.
inline constexpr auto kFlowWait = std::chrono::seconds(60);

template <class T>
T AwaitOn(const asio::any_io_executor& executor, asio::awaitable<T> operation) {
    return testkit::RunAwaitable(executor, std::move(operation), kFlowWait);
}

class FlowPeer final : public LoopbackPeer {
public:
    using LoopbackPeer::LoopbackPeer;

    // Hands `message` (READY or RESUME_REQUEST) to the storage-control path as if it had been read under `attempt`
    // and `generation`; ends when it was handled or dropped.
    asio::awaitable<void> ContinueStorageControlAsOfAsync(std::string message,
                                                          std::optional<TaskCompletionSource<FileTransferStatus>> attempt,
                                                          std::uint64_t generation) {
        co_await ContinueStorageControlAsync(std::move(message), std::move(attempt), generation);
    }

    // Sees every text before the dispatcher does: it may rewrite it, or drop it by answering false.
    void SetInboundFilter(std::function<bool(std::string&)> filter) {
        std::lock_guard lock(m_filterMutex);
        m_inboundFilter = std::move(filter);
    }

    // The "RECEIVE_POLICY:" texts handed to this session, recorded as their handlers start.
    std::vector<std::string> PolicyTexts() {
        std::lock_guard lock(m_policyMutex);
        return m_policyTexts;
    }

    // The count is cumulative over the session's life: after two texts have arrived, waiting for
    // one more means passing 3. Returns false on timeout.
    bool WaitForPolicyTexts(size_t count) {
        std::unique_lock lock(m_policyMutex);
        return m_policyChanged.wait_for(lock, kFlowWait, [&] { return m_policyTexts.size() >= count; });
    }

protected:
    // Runs the filter first, so the base handler receives the text as the filter left it.
    asio::awaitable<void> HandleControlMessageCoreAsync(std::string message, bool checkGeneration,
                                                        std::uint64_t generation) override {
        std::function<bool(std::string&)> filter;
        {
            std::lock_guard lock(m_filterMutex);
            // Copied under the lock and called after it is released: no mutex is held across the
            // co_await, and a filter may itself call SetInboundFilter. A message that already took
            // its copy still uses the old filter after a replacement.
            filter = m_inboundFilter;
        }
        if (filter && !filter(message)) {
            co_return;
        }
        co_await QuicPeer::HandleControlMessageCoreAsync(std::move(message), checkGeneration, generation);
    }

    asio::awaitable<void> HandleReceivePolicyMessageAsync(std::string message) override {
        {
            // The text is recorded before the base handler runs, so a successful
            // WaitForPolicyTexts shows that handling has begun, not that its effects are visible
            // yet. The inner scope drops the lock before the coroutine can suspend.
            std::lock_guard lock(m_policyMutex);
            m_policyTexts.push_back(message);
            m_policyChanged.notify_all();
        }
        co_await QuicPeer::HandleReceivePolicyMessageAsync(std::move(message));
    }

private:
    std::mutex m_filterMutex;
    std::function<bool(std::string&)> m_inboundFilter;
    std::mutex m_policyMutex;
    std::condition_variable m_policyChanged;
    std::vector<std::string> m_policyTexts;
};

// Records what a session reports, so tests can wait on it.
// One signal for both sessions: any event of either wakes every waiter, which then checks its predicate.
struct FlowSignal {
    std::mutex Mutex;
    std::condition_variable Changed;
};

struct PeerLog {
    explicit PeerLog(std::shared_ptr<FlowSignal> signal) : Signal(std::move(signal)) {}
    // Must stay declared before the two references below, which are bound through it during
    // construction. The shared ownership also keeps the mutex alive as long as the log.
    std::shared_ptr<FlowSignal> Signal;
    std::mutex& Mutex = Signal->Mutex;
    std::condition_variable& Changed = Signal->Changed;
    std::vector<std::pair<std::string, bool>> Disconnects;
    std::vector<std::string> Offers;
    // Overwritten by each new offer, so it belongs to the last entry of Offers.
    std::optional<TaskCompletionSource<FileTransferStatus>> OfferAttempt;
    std::int64_t LastProgress = 0;
    int ProgressReports = 0;
    bool SawFinal = false;
    double FinalAverageSpeed = 0;

    // The predicate runs with Mutex held, so it can read the log's fields directly but must not
    // lock Mutex again. Since both sessions share the mutex, it may read the other session's log
    // as well.
    template <class Predicate>
    bool WaitFor(Predicate predicate) {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, kFlowWait, predicate);
    }
};

class FlowPairTest : public ::testing::Test {
protected:
    FlowPairTest() : m_pool(4) {}

    ~FlowPairTest() override { Teardown(); }

    // Called from both TearDown and the destructor. Resetting the listener makes the second call
    // skip closing it.
    void Teardown() {
        testkit::StopAndDispose(Executor(), kFlowWait, m_sender, m_receiver);
        if (m_listener) {
            m_listener->Close();
            m_listener.reset();
        }
    }

    void TearDown() override {
        Teardown();
        // The pool stops last because Teardown hands its executor to the code that ends the
        // sessions.
        m_pool.Stop();
    }

    asio::any_io_executor Executor() { return m_pool.GetExecutor(); }

    static std::shared_ptr<TransferStorageCheckpointStore> MakeStore(const fs::path& folder) {
        return std::make_shared<TransferStorageCheckpointStore>(testkit::CopyTemplateDatabase(folder / "brevantix.db"));
    }

    // Connects a new pair: the client side sends, the server side receives.
    void Connect() {
        // Stores survive a second Connect, so a new pair of sessions finds the checkpoints the
        // previous pair saved. Both are made together, which is why checking one is enough.
        if (!m_senderStore) {
            m_senderStore = MakeStore(m_dir / "sender-db");
            m_receiverStore = MakeStore(m_dir / "receiver-db");
        }
        LoopbackPair pair = ConnectLoopbackPair(Executor(), {}, kFlowWait);
        m_listener = pair.Listener;
        // Each Connect starts with fresh logs, so offer and progress counts begin again at zero,
        // while m_rows keeps the rows of earlier pairs.
        auto signal = std::make_shared<FlowSignal>();
        m_senderLog = std::make_shared<PeerLog>(signal);
        m_receiverLog = std::make_shared<PeerLog>(signal);
        // Probes and retry delays are read here, so a test has to set them before calling Connect.
        m_sender = Start(pair.ClientCertificate, pair.ClientConnection, pair.ClientStreams, m_senderStore, m_senderLog,
                         m_senderProbe, m_senderRetryDelay);
        m_receiver = Start(pair.ServerCertificate, pair.ServerConnection, pair.ServerStreams, m_receiverStore,
                           m_receiverLog, m_receiverProbe, m_receiverRetryDelay);
    }

    std::shared_ptr<FlowPeer> Start(std::shared_ptr<const quic::SessionCertificate> cert,
                                    std::shared_ptr<quic::QuicConnection> connection,
                                    const std::vector<std::shared_ptr<quic::QuicStream>>& streams,
                                    std::shared_ptr<TransferStorageCheckpointStore> store,
                                    std::shared_ptr<PeerLog> log, std::shared_ptr<ITransferStorageProbe> probe = nullptr,
                                    TransferStorageRecovery::DelayFunction retryDelay = {}) {
        auto peer = std::make_shared<FlowPeer>(std::move(cert), Executor(), std::move(probe), store,
                                               std::move(retryDelay));
        peer->SetOwnsCertificate(false);
        // The row lock is released before the log lock is taken, so the two are never held
        // together here. The notification lets a WaitFor predicate that calls Rows() be checked
        // again.
        peer->SetAuditRowSink([this, log](const PendingAuditLog& row) {
            {
                std::lock_guard lock(m_rowsMutex);
                m_rows.push_back(row);
            }
            std::lock_guard lock(log->Mutex);
            log->Changed.notify_all();
        });
        peer->OnDisconnected.Add([log](const PeerDisconnectedEvent& ended) {
            std::lock_guard lock(log->Mutex);
            log->Disconnects.emplace_back(ended.Message, ended.PeerLeft);
            log->Changed.notify_all();
        });
        // A raw pointer, because a shared_ptr captured in the peer's own event handler would form
        // a cycle and keep the peer alive.
        FlowPeer* raw = peer.get();
        peer->OnBatchOffered.Add([log, raw](const BatchOfferedEvent& offer) {
            std::lock_guard lock(log->Mutex);
            log->Offers.push_back(offer.BatchId);
            // The attempt is captured while the offer is being reported, so WaitForOffer returns
            // the one that was current at that moment.
            log->OfferAttempt = raw->FileTransferCompleted();
            log->Changed.notify_all();
        });
        peer->SetProgressReporter([log](const ProgressInfo& info) {
            std::lock_guard lock(log->Mutex);
            log->LastProgress = info.BytesTransferred;
            ++log->ProgressReports;
            // Stays true once a final report was seen, even if later reports are not final.
            log->SawFinal = log->SawFinal || info.IsFinal;
            if (info.IsFinal) {
                log->FinalAverageSpeed = info.AverageSpeedBytesPerSecond.value_or(0);
            }
            log->Changed.notify_all();
        });
        // Changes no log field; it only wakes waiters whose predicates look at session state.
        // Taking the lock first means the wake-up cannot fall between a waiter's check and its
        // sleep.
        auto notify = [log] {
            std::lock_guard lock(log->Mutex);
            log->Changed.notify_all();
        };
        peer->OnTransferInitiationStateChanged.Add(notify);
        peer->OnTransferStateChanged.Add(notify);
        // Started only after all handlers are attached, so early events are not missed.
        StartLoopbackSession(*peer, std::move(connection), streams);
        return peer;
    }

    // Offers `paths` from the sender; returns the sender's attempt.
    TaskCompletionSource<FileTransferStatus> Offer(const std::vector<std::string>& paths) {
        m_sender->SetIsSending(true);
        m_sender->SetSendPaths(paths);
        AwaitOn(Executor(), m_sender->StartSending());
        // Read after StartSending has finished; the dereference relies on an attempt existing by
        // then.
        return *m_sender->FileTransferCompleted();
    }

    // Waits for the offer on the receiver and returns its attempt.
    TaskCompletionSource<FileTransferStatus> WaitForOffer(size_t count = 1) {
        EXPECT_TRUE(m_receiverLog->WaitFor([&] { return m_receiverLog->Offers.size() >= count; }));
        // WaitFor released the lock on return, so it is taken again to read the attempt while
        // handlers may be writing.
        std::lock_guard lock(m_receiverLog->Mutex);
        return *m_receiverLog->OfferAttempt;
    }

    void Accept(std::int64_t offset = 0, std::optional<std::string> staging = std::nullopt) {
        m_receiver->FileOfferDecisionTcs().TrySetResult(
            FileOfferDecision{true, SaveFolder().string(), std::move(staging), offset});
    }

    // Waits for the attempt's end. The time allowed runs from the last progress report of either session: a
    // transfer that a busy machine slows down but that keeps moving is waited for to its end, one that stalls fails.
    FileTransferStatus Result(const TaskCompletionSource<FileTransferStatus>& attempt) {
        const Task<FileTransferStatus> task = attempt.GetTask();
        const std::shared_ptr<PeerLog> sender = m_senderLog, receiver = m_receiverLog;
        const std::shared_ptr<FlowSignal> signal = sender->Signal;
        auto ended = std::make_shared<bool>(false);
        // Condition variables cannot wait on a task, so a detached coroutine turns the task's end
        // into a flag and a notification.
        asio::co_spawn(Executor(), MarkEnded(task, signal, ended), asio::detached);
        std::unique_lock lock(signal->Mutex);
        const auto reports = [&] { return sender->ProgressReports + receiver->ProgressReports; };
        int seen = reports();
        auto deadline = std::chrono::steady_clock::now() + kFlowWait;
        while (!*ended) {
            // A timeout counts as a stall only if no report arrived in the meantime. With a report
            // at 50 s, the deadline moves from 60 s to about 110 s; wake-ups without a new report
            // leave it unchanged.
            if (signal->Changed.wait_until(lock, deadline) == std::cv_status::timeout && reports() == seen) {
                throw std::runtime_error("the transfer made no progress for " + std::to_string(kFlowWait.count()) +
                                         " s: sender at " + std::to_string(sender->LastProgress) +
                                         " bytes, receiver at " + std::to_string(receiver->LastProgress) + StallDetail());
            }
            if (reports() != seen) {
                seen = reports();
                deadline = std::chrono::steady_clock::now() + kFlowWait;
            }
        }
        // Released before blocking again, since session handlers on the pool need this mutex to
        // finish their reports.
        lock.unlock();
        return AwaitOn(Executor(), task.WaitAsync());
    }

    fs::path SaveFolder() {
        const fs::path folder = m_dir / "save";
        fs::create_directories(folder);
        return folder;
    }

    std::vector<PendingAuditLog> Rows() {
        // Returns a copy, because sinks of both sessions may still append. Rows of the two
        // sessions are mixed in order of arrival.
        std::lock_guard lock(m_rowsMutex);
        return m_rows;
    }

    // What a fixture adds to the message of a transfer that stalled (called with the flow signal's lock held).
    virtual std::string StallDetail() { return {}; }

    // Takes its arguments by value because it is detached and can outlive a Result call that threw
    // on a stall.
    static asio::awaitable<void> MarkEnded(Task<FileTransferStatus> task, std::shared_ptr<FlowSignal> signal,
                                           std::shared_ptr<bool> ended) {
        try {
            // A failed attempt throws here. Without the catch the flag would stay unset and Result
            // would report a stall instead of the real outcome.
            co_await task.WaitAsync();
        } catch (...) {
            // The caller reads the outcome from the task.
        }
        // The flag is written under the mutex Result waits with, so Result either sees it set or
        // is already waiting when the notification comes.
        std::lock_guard lock(signal->Mutex);
        *ended = true;
        signal->Changed.notify_all();
    }

    // Declared first so that it is destroyed last, after the sessions and stores below. For the
    // same reason the temporary folder outlives the fixture's references to the stores whose
    // databases lie in it.
    WorkerPool m_pool;
    testkit::TempDir m_dir;
    std::shared_ptr<TransferStorageCheckpointStore> m_senderStore, m_receiverStore;
    // Storage probes and retry clocks of the sessions made by Connect; none: the shared probe and the real timer.
    std::shared_ptr<ITransferStorageProbe> m_senderProbe, m_receiverProbe;
    TransferStorageRecovery::DelayFunction m_senderRetryDelay, m_receiverRetryDelay;
    std::shared_ptr<quic::QuicListener> m_listener;
    std::shared_ptr<FlowPeer> m_sender, m_receiver;
    std::shared_ptr<PeerLog> m_senderLog, m_receiverLog;
    std::mutex m_rowsMutex;
    std::vector<PendingAuditLog> m_rows;
};

}  // namespace brevantix::testing
