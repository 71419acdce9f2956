// The audit exchange between two sessions over loopback QUIC: the rows both sides record, the wait for the
// sender's signature, signatures that fail verification, and the completion watchdog. Time is driven by a
// manual audit delay, so nothing here waits for the real 15 or 30 seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/receive/audit/audit_envelope.hpp"
#include "engine/receive/audit/audit_signing.hpp"
#include "engine/receive/audit/manifest_csv_exporter.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/transfer/flow_fixture.hpp"

namespace brevantix::testing {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// The injected audit clock: every wait a session asks for is recorded and lasts until the test lets it elapse
// or its token is cancelled.
class ManualDelay {
public:
    QuicPeer::AuditDelayFunction Function() {
        return [this](Duration duration, CancellationToken token) -> asio::awaitable<void> {
            TaskCompletionSource<void> elapse("manual audit delay");
            {
                std::lock_guard lock(m_mutex);
                m_waits.push_back(Wait{duration, elapse, token, false});
            }
            m_changed.notify_all();
            co_await elapse.GetTask().WaitAsync(token);
        };
    }

    // Waits until `count` waits of `duration` are pending (neither elapsed nor cancelled).
    bool WaitForPending(Duration duration, size_t count = 1) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kFlowWait, [&] { return PendingLocked(duration) >= count; });
    }

    size_t Pending(Duration duration) {
        std::lock_guard lock(m_mutex);
        return PendingLocked(duration);
    }

    // Lets the oldest pending wait of `duration` elapse, once one is there.
    bool Elapse(Duration duration) {
        std::optional<TaskCompletionSource<void>> elapse;
        {
            std::unique_lock lock(m_mutex);
            if (!m_changed.wait_for(lock, kFlowWait, [&] { return PendingLocked(duration) > 0; })) {
                return false;
            }
            for (auto& wait : m_waits) {
                if (IsPending(wait, duration)) {
                    wait.Elapsed = true;
                    elapse = wait.Release;
                    break;
                }
            }
        }
        elapse->TrySetResult();
        return true;
    }

private:
    struct Wait {
        Duration Length;
        TaskCompletionSource<void> Release;
        CancellationToken Token;
        bool Elapsed;
    };

    static bool IsPending(const Wait& wait, Duration duration) {
        return wait.Length == duration && !wait.Elapsed && !wait.Token.IsCancellationRequested();
    }

    size_t PendingLocked(Duration duration) {
        size_t count = 0;
        for (const auto& wait : m_waits) {
            count += IsPending(wait, duration) ? 1 : 0;
        }
        return count;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Wait> m_waits;
};

struct AuditSides {
    bool SenderLocal = true;
    bool ReceiverLocal = true;
};

class PeerAuditTest : public FlowPairTest {
protected:
    PeerAuditTest() {
        static testkit::TempDir data;  // audit CSV files go below the data folder, never the user's
        ::setenv("XDG_DATA_HOME", data.Path().c_str(), 1);
        WriteFile(m_dir / "src" / "tree" / "a.txt", "audited bytes");
        WriteFile(m_dir / "src" / "tree" / "sub" / "b.bin", RandomBytes(70'000, 3));
    }

    // Connects, gives both sessions their identity, the manual clocks and row sinks of their own. Audit is on
    // for both sides as soon as one of them requires it.
    void ConnectAudited(AuditSides sides = {}) {
        Connect();
        AuditIdentity sender, receiver;
        sender.LocalAuditEnabled = receiver.RemoteAuditEnabled = sides.SenderLocal;
        receiver.LocalAuditEnabled = sender.RemoteAuditEnabled = sides.ReceiverLocal;
        sender.SessionId = receiver.SessionId = "session-7";
        sender.SigningKey = m_senderKey;
        receiver.SigningKey = m_receiverKey;
        sender.RemotePublicKeyBase64 = m_receiverKey->PublicKeySpkiBase64();
        receiver.RemotePublicKeyBase64 = m_senderKey->PublicKeySpkiBase64();
        sender.LocalUserId = receiver.RemoteUserId = 11;
        sender.RemoteUserId = receiver.LocalUserId = 22;
        sender.LocalWorkspaceId = receiver.RemoteWorkspaceId = 5;
        m_sender->ApplyAuditIdentity(sender);
        m_receiver->ApplyAuditIdentity(receiver);
        m_sender->SetAuditDelayFunction(m_senderClock.Function());
        m_receiver->SetAuditDelayFunction(m_receiverClock.Function());
        // Row writers may still finish after the test body: the sinks own what they write to.
        m_rows = std::make_shared<Rows>();
        auto sink = [rows = m_rows, signal = m_senderLog->Signal](bool sender) {
            return [rows, signal, sender](const PendingAuditLog& row) {
                std::lock_guard lock(signal->Mutex);
                (sender ? rows->Sender : rows->Receiver).push_back(row);
                signal->Changed.notify_all();
            };
        };
        m_sender->SetAuditRowSink(sink(true));
        m_receiver->SetAuditRowSink(sink(false));
    }

    std::vector<PendingAuditLog> SenderRows() {
        std::lock_guard lock(m_senderLog->Mutex);
        return m_rows->Sender;
    }

    std::vector<PendingAuditLog> ReceiverRows() {
        std::lock_guard lock(m_senderLog->Mutex);
        return m_rows->Receiver;
    }

    bool WaitForRows(size_t sender, size_t receiver) {
        return m_senderLog->WaitFor(
            [&] { return m_rows->Sender.size() >= sender && m_rows->Receiver.size() >= receiver; });
    }

    static const PendingAuditLog& RowWithStatus(const std::vector<PendingAuditLog>& rows, const std::string& status) {
        for (const auto& row : rows) {
            if (row.Status == status) {
                return row;
            }
        }
        throw std::runtime_error("no row with status " + status);
    }

    // Offers the tree, accepts it and returns both attempts (sender first).
    std::pair<TaskCompletionSource<FileTransferStatus>, TaskCompletionSource<FileTransferStatus>> Transfer() {
        auto sent = Offer({(m_dir / "src" / "tree").string()});
        auto received = WaitForOffer();
        Accept();
        return {sent, received};
    }

    // Another key's signature over the same text: well-formed, but it does not verify with the sender's key.
    std::string ForeignSignature(const std::string& text) { return *AuditSigning::SignCsv(m_foreignKey.get(), text); }

    bool IsVerified(const std::optional<std::string>& signature, const std::string& json,
                    const std::shared_ptr<AuditSigningKey>& key) {
        return signature && AuditSigning::VerifyCsvSignature(json, *signature, key->PublicKeySpkiBase64());
    }

    // The log from here on. The capture swaps the default logger, which the peers' loops read as they log: it is
    // the fixture's, made before the peers start and gone after they have stopped.
    testkit::LogCapture& CapturedLog() {
        m_log.Clear();
        return m_log;
    }

    testkit::LogCapture m_log;
    std::shared_ptr<AuditSigningKey> m_senderKey = AuditSigningKey::CreateP256();
    std::shared_ptr<AuditSigningKey> m_receiverKey = AuditSigningKey::CreateP256();
    std::shared_ptr<AuditSigningKey> m_foreignKey = AuditSigningKey::CreateP256();
    ManualDelay m_senderClock, m_receiverClock;
    struct Rows {
        std::vector<PendingAuditLog> Sender, Receiver;  // guarded by the flow signal's mutex
    };
    std::shared_ptr<Rows> m_rows;  // a new one for every connection
};

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PeerAuditTest, BothSidesRecordTheSameSignedEnvelopesAndCsv) {
    ConnectAudited();
    // A hub session: the project goes into the identity the sessions already hold (the owner passes its own id,
    // the member the owner's).
    const Guid project = Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    m_sender->ApplyHubAuditContext(project, 11);
    m_receiver->ApplyHubAuditContext(project, 11);
    auto [sent, received] = Transfer();
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    ASSERT_TRUE(WaitForRows(2, 2));
    // The closure ran the per-batch reset.
    ASSERT_TRUE(m_receiverLog->WaitFor(
        [&] { return !m_receiver->AuditClosurePending() && !m_receiver->TransferId().has_value(); }));

    const auto senderRows = SenderRows();
    const auto receiverRows = ReceiverRows();
    ASSERT_EQ(senderRows.size(), 2u);
    ASSERT_EQ(receiverRows.size(), 2u);
    for (const std::string status : {"intent", "completed"}) {
        SCOPED_TRACE(status);
        const PendingAuditLog& mine = RowWithStatus(senderRows, status);
        const PendingAuditLog& theirs = RowWithStatus(receiverRows, status);
        // Built independently on both machines, the envelopes are byte-identical and carry both signatures.
        EXPECT_EQ(mine.EnvelopeJson, theirs.EnvelopeJson);
        EXPECT_EQ(mine.TransferId, theirs.TransferId);
        EXPECT_EQ(mine.DeterministicId, theirs.DeterministicId);
        EXPECT_EQ(mine.SenderSig, theirs.SenderSig);
        EXPECT_EQ(mine.ReceiverSig, theirs.ReceiverSig);
        EXPECT_EQ(mine.SessionId, "session-7");
        EXPECT_TRUE(IsVerified(mine.SenderSig, mine.EnvelopeJson, m_senderKey));
        EXPECT_TRUE(IsVerified(mine.ReceiverSig, mine.EnvelopeJson, m_receiverKey));

        const auto envelope = AuditEnvelope::FromJson(mine.EnvelopeJson);
        ASSERT_TRUE(envelope.has_value());
        EXPECT_EQ(envelope->Status, status);
        EXPECT_EQ(envelope->TransferId, mine.TransferId);
        EXPECT_EQ(mine.TransferId.size(), 32u);
        EXPECT_EQ(envelope->DeterministicId,
                  AuditSigning::ComputeDeterministicId(*envelope->BatchId, 11, 22, 5, std::nullopt));
        EXPECT_EQ(envelope->DeterministicId, mine.DeterministicId);
        EXPECT_EQ(envelope->ProjectId, project);
        EXPECT_EQ(envelope->ProjectOwnerId, 11);
        EXPECT_EQ(envelope->SessionId, "session-7");
        EXPECT_EQ(envelope->SenderUserId, 11);
        EXPECT_EQ(envelope->ReceiverUserId, 22);
        EXPECT_EQ(envelope->FileCount, 2);
        EXPECT_EQ(envelope->ByteOffset, status == "intent" ? 0 : envelope->TotalBytes);

        // The rows that wrote a CSV point at the file named by the envelope's hash, holding exactly those bytes.
        std::vector<std::optional<std::string>> paths{mine.CsvFilePath};
        if (status == "completed") {
            paths.push_back(theirs.CsvFilePath);
        } else {
            EXPECT_FALSE(theirs.CsvFilePath.has_value());  // a fresh accept keeps no CSV path
        }
        for (const auto& path : paths) {
            ASSERT_TRUE(path.has_value());
            EXPECT_EQ(fs::path(*path).filename(), *envelope->CsvHash + ".csv");
            EXPECT_EQ(Sha256LowerHex(ReadFileBytes(*path)), *envelope->CsvHash);
        }
    }
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(m_dir / "src" / "tree"));
}

TEST_F(PeerAuditTest, OnlyTheSideThatRequiresAuditRecordsRows) {
    const AuditSides cases[] = {{true, false}, {false, true}};
    for (const auto& sides : cases) {
        SCOPED_TRACE(sides.SenderLocal ? "sender requires audit" : "receiver requires audit");
        ConnectAudited(sides);
        auto [sent, received] = Transfer();
        EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
        EXPECT_EQ(Result(received), FileTransferStatus::Completed);
        ASSERT_TRUE(WaitForRows(sides.SenderLocal ? 2 : 0, sides.ReceiverLocal ? 2 : 0));
        ASSERT_TRUE(m_receiverLog->WaitFor([&] { return !m_receiver->AuditClosurePending(); }));
        const auto& rows = sides.SenderLocal ? SenderRows() : ReceiverRows();
        ASSERT_EQ(rows.size(), 2u);
        for (const auto& row : rows) {
            // Both sides signed and verified, though only one of them records.
            EXPECT_TRUE(IsVerified(row.SenderSig, row.EnvelopeJson, m_senderKey));
            EXPECT_TRUE(IsVerified(row.ReceiverSig, row.EnvelopeJson, m_receiverKey));
        }
        EXPECT_TRUE((sides.SenderLocal ? ReceiverRows() : SenderRows()).empty());
        Teardown();
        fs::remove_all(SaveFolder());
    }
}

TEST_F(PeerAuditTest, ResumeSignsANewIntentAtTheResumeOffsetUnderTheSameIds) {
    const fs::path root = m_dir / "src" / "big";
    WriteFile(root / "big.bin", RandomBytes(6u << 20, 21));
    ConnectAudited();
    auto& log = CapturedLog();
    // The receiver's intent row for the resume READY carries the CSV written for it: the sender's signature is
    // let through once that write has finished.
    auto signatures = std::make_shared<std::atomic<int>>(0);
    m_receiver->SetInboundFilter(
        [signatures, &log = static_cast<const testkit::LogCapture&>(log)](std::string& message) {
            if (message.starts_with("SENDER_SIG:") && signatures->fetch_add(1) == 1) {
                return log.WaitForLine("[Audit] CSV written to disk for resume READY offset", kFlowWait);
            }
            return true;
        });
    m_sender->SetUploadLimitBytesPerSecond(4 << 20);
    const auto sent = Offer({root.string()});
    const auto received = WaitForOffer();
    Accept();
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiverLog->LastProgress >= (1 << 20); }));
    AwaitOn(Executor(), m_sender->PauseTransfer());
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiver->State() == PeerState::Paused; }));
    m_sender->SetUploadLimitBytesPerSecond(std::nullopt);
    AwaitOn(Executor(), m_sender->ResumeTransfer());
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    ASSERT_TRUE(WaitForRows(3, 3));
    ASSERT_TRUE(m_receiverLog->WaitFor(
        [&] { return !m_receiver->AuditClosurePending() && !m_receiver->TransferId().has_value(); }));
    EXPECT_EQ(Snapshot(SaveFolder() / "big"), Snapshot(root));

    auto resumed = [](const std::vector<PendingAuditLog>& rows) {
        std::vector<PendingAuditLog> intents;
        for (const auto& row : rows) {
            if (row.Status == "intent") {
                intents.push_back(row);
            }
        }
        return intents;
    };
    const auto senderIntents = resumed(SenderRows());
    const auto receiverIntents = resumed(ReceiverRows());
    ASSERT_EQ(senderIntents.size(), 2u);
    ASSERT_EQ(receiverIntents.size(), 2u);
    const auto first = AuditEnvelope::FromJson(receiverIntents[0].EnvelopeJson);
    const auto second = AuditEnvelope::FromJson(receiverIntents[1].EnvelopeJson);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->ByteOffset, 0);
    EXPECT_GT(second->ByteOffset, 0);
    EXPECT_LT(second->ByteOffset, second->TotalBytes);
    EXPECT_EQ(second->TransferId, first->TransferId);
    EXPECT_EQ(second->DeterministicId, first->DeterministicId);
    EXPECT_EQ(senderIntents[1].EnvelopeJson, receiverIntents[1].EnvelopeJson);
    EXPECT_EQ(senderIntents[1].SenderSig, receiverIntents[1].SenderSig);
    EXPECT_EQ(senderIntents[1].ReceiverSig, receiverIntents[1].ReceiverSig);
    EXPECT_TRUE(IsVerified(receiverIntents[1].SenderSig, receiverIntents[1].EnvelopeJson, m_senderKey));
    EXPECT_FALSE(receiverIntents[0].CsvFilePath.has_value());
    ASSERT_TRUE(receiverIntents[1].CsvFilePath.has_value());
    EXPECT_EQ(fs::path(*receiverIntents[1].CsvFilePath).filename(), *second->CsvHash + ".csv");
    EXPECT_EQ(log.LinesStartingWith("[Transfer] Waiting for sender's audit signature before accepting bytes...").size(),
              2u);
    m_receiver->SetInboundFilter({});  // it refers to this test's log capture
}

TEST_F(PeerAuditTest, MissingSenderSignatureFailsTheReceiveAtTheGate) {
    ConnectAudited();
    auto& log = CapturedLog();
    m_receiver->SetInboundFilter([](std::string& message) { return !message.starts_with("SENDER_SIG:"); });
    auto [sent, received] = Transfer();
    ASSERT_TRUE(m_receiverClock.WaitForPending(QuicPeer::SenderSignatureTimeout));
    EXPECT_EQ(log.LinesStartingWith("[Transfer] Waiting for sender's audit signature before accepting bytes...").size(),
              1u);
    EXPECT_FALSE(received.GetTask().IsCompleted());
    ASSERT_TRUE(m_receiverClock.Elapse(QuicPeer::SenderSignatureTimeout));

    EXPECT_EQ(Result(received), FileTransferStatus::Etc);
    EXPECT_EQ(Result(sent), FileTransferStatus::Cancelled);  // the receiver ended the attempt for both
    EXPECT_EQ(m_receiver->LastTransferFailureDetail(),
              "Transfer aborted: Sender failed to provide audit signature in time. (The operation has timed out.)");
    // No byte was accepted, and without the sender's signature the receiver recorded no intent row.
    EXPECT_FALSE(fs::exists(SaveFolder() / "tree"));
    {
        std::lock_guard lock(m_receiverLog->Mutex);
        EXPECT_EQ(m_receiverLog->LastProgress, 0);
    }
    EXPECT_TRUE(ReceiverRows().empty());
}

TEST_F(PeerAuditTest, SignaturesThatFailVerificationAreRecordedAsReceived) {
    ConnectAudited();
    auto& log = CapturedLog();
    // The receiver gets the sender's two signatures replaced; the sender gets the receiver's completed one
    // replaced. Each forgery is a well-formed signature by a key nobody trusts.
    struct Forged {
        std::mutex Mutex;
        std::string Intent, Closure, Completed;
    };
    auto forged = std::make_shared<Forged>();
    const std::string intentForgery = ForeignSignature("intent");
    const std::string closureForgery = ForeignSignature("closure");
    const std::string completedForgery = ForeignSignature("completed");
    m_receiver->SetInboundFilter([forged, intentForgery, closureForgery](std::string& message) {
        std::lock_guard lock(forged->Mutex);
        if (message.starts_with("SENDER_SIG:")) {
            forged->Intent = intentForgery;
            message = "SENDER_SIG:" + intentForgery;
        } else if (message.starts_with("AUDIT_CLOSURE:")) {
            forged->Closure = closureForgery;
            message = "AUDIT_CLOSURE:" + closureForgery;
        }
        return true;
    });
    m_sender->SetInboundFilter([forged, completedForgery](std::string& message) {
        std::lock_guard lock(forged->Mutex);
        if (message.starts_with("RECEIVED_BATCH:OK|")) {
            forged->Completed = completedForgery;
            message = "RECEIVED_BATCH:OK|" + completedForgery;
        }
        return true;
    });
    auto [sent, received] = Transfer();
    // Failed checks after READY never stop the transfer.
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    ASSERT_TRUE(WaitForRows(2, 2));
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return !m_receiver->AuditClosurePending(); }));

    const auto senderRows = SenderRows();
    const auto receiverRows = ReceiverRows();
    const std::string transferId = RowWithStatus(senderRows, "intent").TransferId;
    std::lock_guard lock(forged->Mutex);
    struct Case {
        const PendingAuditLog& Row;
        std::optional<std::string> PeerSignature;  // the signature this side received from its peer
        std::string Forged;
        std::shared_ptr<AuditSigningKey> PeerKey;
        std::string FailureLine;
    };
    const PendingAuditLog& receiverIntent = RowWithStatus(receiverRows, "intent");
    const PendingAuditLog& receiverCompleted = RowWithStatus(receiverRows, "completed");
    const PendingAuditLog& senderCompleted = RowWithStatus(senderRows, "completed");
    const Case cases[] = {
        {receiverIntent, receiverIntent.SenderSig, forged->Intent, m_senderKey,
         "[Audit] Sender intent signature verification FAILED for transfer " + transferId + "."},
        {receiverCompleted, receiverCompleted.SenderSig, forged->Closure, m_senderKey,
         "[Audit] Sender completed signature verification FAILED for transfer " + transferId + "."},
        {senderCompleted, senderCompleted.ReceiverSig, forged->Completed, m_receiverKey,
         "[Audit] Receiver completed signature verification FAILED for batch "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.FailureLine);
        ASSERT_FALSE(c.Forged.empty());
        EXPECT_EQ(c.PeerSignature, c.Forged);
        EXPECT_FALSE(IsVerified(c.PeerSignature, c.Row.EnvelopeJson, c.PeerKey));
        EXPECT_EQ(log.LinesStartingWith(c.FailureLine).size(), 1u);
    }
    // The signatures that did verify are logged so, and the intact ones are kept alongside the forged ones.
    EXPECT_EQ(log.LinesStartingWith("[Audit] Receiver envelope signature verified for batch").size(), 1u);
    EXPECT_TRUE(IsVerified(receiverIntent.ReceiverSig, receiverIntent.EnvelopeJson, m_receiverKey));
    EXPECT_TRUE(IsVerified(senderCompleted.SenderSig, senderCompleted.EnvelopeJson, m_senderKey));
}

TEST_F(PeerAuditTest, MissingReceiverCompletedSignatureStillGetsAClosure) {
    ConnectAudited();
    auto& log = CapturedLog();
    m_sender->SetInboundFilter([](std::string& message) {
        if (message.starts_with("RECEIVED_BATCH:OK|")) {
            message = "RECEIVED_BATCH:OK";
        }
        return true;
    });
    auto [sent, received] = Transfer();
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    ASSERT_TRUE(WaitForRows(2, 2));
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return !m_receiver->AuditClosurePending(); }));
    EXPECT_EQ(log.LinesStartingWith("[Audit] Missing receiver completed signature for batch").size(), 1u);
    const auto senderRows = SenderRows();
    const PendingAuditLog& completed = RowWithStatus(senderRows, "completed");
    EXPECT_FALSE(completed.ReceiverSig.has_value());
    EXPECT_TRUE(IsVerified(completed.SenderSig, completed.EnvelopeJson, m_senderKey));
    // The closure still reached the receiver and verified there.
    EXPECT_EQ(log.LinesStartingWith("[Audit] Sender completed signature verified for transfer").size(), 1u);
}

TEST_F(PeerAuditTest, WatchdogResetsTheReceiverWhenTheClosureNeverComes) {
    ConnectAudited();
    auto& log = CapturedLog();
    m_receiver->SetInboundFilter([](std::string& message) { return !message.starts_with("AUDIT_CLOSURE:"); });
    auto [sent, received] = Transfer();
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    ASSERT_TRUE(m_receiverClock.WaitForPending(QuicPeer::AuditResetFallbackDelay));
    const auto transferId = m_receiver->TransferId();
    ASSERT_TRUE(transferId.has_value());
    EXPECT_TRUE(m_receiver->AuditClosurePending());  // the batch state waits for the closure

    ASSERT_TRUE(m_receiverClock.Elapse(QuicPeer::AuditResetFallbackDelay));
    ASSERT_TRUE(m_receiverLog->WaitFor(
        [&] { return !m_receiver->AuditClosurePending() && !m_receiver->TransferId().has_value(); }));
    EXPECT_EQ(log.LinesStartingWith("[Audit] Completion round-trip timed out for transfer " + *transferId +
                                    "; forcing cleanup.")
                  .size(),
              1u);
    ASSERT_TRUE(WaitForRows(2, 1));
    EXPECT_EQ(ReceiverRows().size(), 1u);  // only the intent row: the completed one needs the closure
}

TEST_F(PeerAuditTest, WatchdogWaitsWhilePausedOrWaitingForStorage) {
    struct Hold {
        const char* Name;
        std::function<void(QuicPeer&)> Apply;
        std::function<void(QuicPeer&)> Release;
    };
    const Hold holds[] = {
        {"paused",
         [](QuicPeer& peer) {
             peer.Fire(PeerTrigger::StartTransfer);
             peer.Fire(PeerTrigger::Pause);
         },
         [](QuicPeer& peer) { peer.Fire(PeerTrigger::Resume); }},
        {"waiting for storage", [](QuicPeer& peer) { peer.StorageRecovery().Fire(TransferStorageTrigger::LocalLost); },
         [](QuicPeer& peer) { peer.StorageRecovery().Fire(TransferStorageTrigger::LocalReady); }},
    };
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.Name);
        ConnectAudited();
        auto& log = CapturedLog();
        m_receiver->SetInboundFilter([](std::string& message) { return !message.starts_with("AUDIT_CLOSURE:"); });
        auto [sent, received] = Transfer();
        EXPECT_EQ(Result(received), FileTransferStatus::Completed);
        ASSERT_TRUE(m_receiverClock.WaitForPending(QuicPeer::AuditResetFallbackDelay));
        // The receive flow has finished the batch and left its state for the closure.
        ASSERT_TRUE(log.WaitForLine("[Audit] Deferring cleanup pending AUDIT_CLOSURE for transfer", kFlowWait));
        hold.Apply(*m_receiver);

        // Every 30 s step while held only starts the next one.
        for (int step = 0; step < 2; ++step) {
            ASSERT_TRUE(m_receiverClock.Elapse(QuicPeer::AuditResetFallbackDelay));
            ASSERT_TRUE(m_receiverClock.WaitForPending(QuicPeer::AuditResetFallbackDelay));
            EXPECT_TRUE(m_receiver->AuditClosurePending());
            EXPECT_TRUE(m_receiver->TransferId().has_value());
        }
        EXPECT_TRUE(log.LinesStartingWith("[Audit] Completion round-trip timed out").empty());

        hold.Release(*m_receiver);
        ASSERT_TRUE(m_receiverClock.Elapse(QuicPeer::AuditResetFallbackDelay));
        // The reset clears the batch, then raises the events the wait wakes on.
        ASSERT_TRUE(m_receiverLog->WaitFor(
            [&] { return !m_receiver->AuditClosurePending() && !m_receiver->TransferId().has_value(); }));
        EXPECT_EQ(log.LinesStartingWith("[Audit] Completion round-trip timed out").size(), 1u);
        EXPECT_EQ(m_receiverClock.Pending(QuicPeer::AuditResetFallbackDelay), 0u);
        Teardown();
        fs::remove_all(SaveFolder());
    }
}

TEST_F(PeerAuditTest, SenderWatchdogWaitsUntilTheBatchIsReportedOrChanged) {
    ConnectAudited();
    auto& log = CapturedLog();
    auto held = std::make_shared<std::optional<std::string>>();  // guarded by the flow signal's mutex
    m_sender->SetInboundFilter([held, signal = m_senderLog->Signal](std::string& message) {
        if (message.starts_with("RECEIVED_BATCH:")) {
            std::lock_guard lock(signal->Mutex);
            *held = message;
            signal->Changed.notify_all();
            return false;
        }
        return true;
    });
    auto [sent, received] = Transfer();
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    ASSERT_TRUE(m_senderLog->WaitFor([&] { return held->has_value(); }));
    // The send flow wrote the whole batch and armed the watchdog; the completion is not reported yet.
    ASSERT_TRUE(m_senderClock.WaitForPending(QuicPeer::AuditResetFallbackDelay));
    for (int step = 0; step < 2; ++step) {
        ASSERT_TRUE(m_senderClock.Elapse(QuicPeer::AuditResetFallbackDelay));
        ASSERT_TRUE(m_senderClock.WaitForPending(QuicPeer::AuditResetFallbackDelay));
    }
    EXPECT_TRUE(m_sender->TransferId().has_value());
    EXPECT_FALSE(sent.GetTask().IsCompleted());
    EXPECT_TRUE(log.LinesStartingWith("[Audit] Completion round-trip timed out").empty());

    // The report arrives late: the batch completes and resets, and the watchdog's next step ends it quietly.
    m_sender->SetInboundFilter({});
    std::string report;
    {
        std::lock_guard lock(m_senderLog->Mutex);
        report = **held;
    }
    m_receiver->QueueControlMessage(report);
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    ASSERT_TRUE(m_senderLog->WaitFor([&] { return !m_sender->TransferId().has_value(); }));
    ASSERT_TRUE(m_senderClock.Elapse(QuicPeer::AuditResetFallbackDelay));
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return !m_receiver->AuditClosurePending(); }));
    EXPECT_EQ(m_senderClock.Pending(QuicPeer::AuditResetFallbackDelay), 0u);
    EXPECT_TRUE(log.LinesStartingWith("[Audit] Completion round-trip timed out").empty());
}

}  // namespace
}  // namespace brevantix::testing
