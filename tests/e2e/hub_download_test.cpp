// A member downloads from the owner's project runtime over loopback: the owner row through its states to its
// removal with one outcome entry, empty folders, a busy slot, an owner's Defer during the scan, the adoption of
// saved rows, and a member's Defer and Cancel while the batch streams. The member accepts the owner's offer
// through its peer's offer decision into a temporary folder.
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/hub/hub_transfer_store.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/transfer/file_offer_decision.hpp"
#include "tests/e2e/hub_runtime_fixture.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/temporary_home.hpp"

namespace brevantix::e2e::hub_download_test {
namespace {

namespace fs = std::filesystem;

// The peers' receive checkpoints live in the application database: a migrated one under a temporary home.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new testkit::TemporaryHome);

class HubDownloadEndToEnd : public HubRuntimeEndToEnd {
protected:
    HubDownloadEndToEnd() {
        DatabaseManager::InitializeDatabase();
        Files("small", 2000);
        fs::create_directories(m_dir / "empty" / "a" / "b");
        fs::create_directories(m_dir / "empty" / "c");
        fs::create_directories(m_dir / "large");
        {
            std::ofstream(m_dir / "large" / "movie.bin").put('x');
        }
        fs::resize_file(m_dir / "large" / "movie.bin", 256ull << 20);
        SaveProject(HubAccessMode::Permissive,
                    {Node(1, std::nullopt, HubNodeKind::Folder, "Big", Folder("big"), 1),
                     Node(2, std::nullopt, HubNodeKind::Folder, "Small", Folder("small"), 2),
                     Node(3, std::nullopt, HubNodeKind::Folder, "Empty", Folder("empty"), 3),
                     Node(4, std::nullopt, HubNodeKind::Folder, "Large", Folder("large"), 4)});
        m_pending = m_runtime->PendingChanged().Add([seen = m_seen] { seen->OnPending(); });
        m_activity = m_runtime->ActivityChanged().Add([seen = m_seen] { seen->Notify(); });
        m_monitoring = m_runtime->MonitoringChanged().Add([seen = m_seen] { seen->Notify(); });
    }
    ~HubDownloadEndToEnd() override {
        m_runtime->PendingChanged().Remove(m_pending);
        m_runtime->ActivityChanged().Remove(m_activity);
        m_runtime->MonitoringChanged().Remove(m_monitoring);
    }

    // Joins, accepts every offer into the "received" folder and reads the root's node tokens.
    void Join() {
        JoinAsMember();
        auto peer = m_memberTransport->Peer();
        peer->AddHubCapabilities(6);  // a member that downloads and uploads
        const fs::path received = m_dir / "received";
        fs::create_directories(received);
        std::weak_ptr<QuicPeer> weak = peer;
        peer->OnBatchOffered.Add([weak, received](const BatchOfferedEvent&) {
            if (auto member = weak.lock()) {
                member->FileOfferDecisionTcs().TrySetResult(
                    FileOfferDecision{true, received.string(), std::nullopt, 0});
            }
        });
        const auto root = List(std::nullopt);
        for (const auto& entry : *root.Entries) m_tokens[*entry.Name] = *entry.NodeToken;
    }

    HubDownloadRequest Request(const std::string& node, Guid transferId) {
        auto request = HubDownloadRequest::Create();
        request.RequestId = Guid::NewGuid();
        request.TransferId = transferId;
        request.NodeTokens = std::make_shared<const std::vector<std::string>>(std::vector{m_tokens.at(node)});
        return request;
    }
    void Send(const std::string& text) { Run(m_memberTransport->Peer()->SendHubControlMessageAsync(text).WaitAsync()); }

    // The n-th download response (1-based), waited for.
    HubDownloadResponse Response(size_t n) {
        EXPECT_TRUE(m_inbox.WaitFor("HUB_DOWNLOAD_RESPONSE:", n));
        const auto all = m_inbox.WithPrefix("HUB_DOWNLOAD_RESPONSE:");
        return all.size() >= n ? *ReadHubControlMessage<HubDownloadResponse>(all[n - 1]) : HubDownloadResponse{};
    }

    std::string RowState(Guid id) const { return m_db.Scalar(Seen::RowStateSql(id)); }
    std::string RowDetail(Guid id) const {
        return m_db.Scalar("SELECT ErrorDetail FROM HubTransferSessions WHERE Side = 'Owner' AND TransferId = '" +
                           id.ToString() + "';");
    }
    int Outcomes(Guid transferId) const {
        return std::stoi(m_db.Scalar("SELECT COUNT(*) FROM HubActivity WHERE EventKey LIKE '%/outcome' AND "
                                     "PayloadJson LIKE '%" + transferId.ToString() + "%';"));
    }

    // Waits, on the runtime's pending, activity and monitoring changes, until `done` holds.
    bool WaitFor(const std::function<bool()>& done) {
        std::unique_lock lock(m_seen->Mutex);
        return m_seen->Changed.wait_for(lock, kWait, [&] {
            lock.unlock();
            bool ok = false;
            try {
                ok = done();
            } catch (const std::exception&) {
                // a read that met a writer's lock: the next change asks again
            }
            lock.lock();
            return ok;
        });
    }
    void Watch(Guid id) {
        std::lock_guard lock(m_seen->Mutex);
        m_seen->Watched = id;
        m_seen->States.clear();
    }
    std::vector<std::string> States() {
        std::lock_guard lock(m_seen->Mutex);
        return m_seen->States;
    }

    // What the runtime's handlers reach: every state a watched row was seen in, in order ("<none>" once deleted).
    // Shared with them, since a raise in flight may call them after their removal, when the fixture is gone.
    struct Seen : ChangeSignal {
        explicit Seen(std::string database) : Database(std::move(database)) {}
        static std::string RowStateSql(Guid id) {
            return "SELECT State FROM HubTransferSessions WHERE Side = 'Owner' AND TransferId = '" + id.ToString() +
                   "';";
        }
        void OnPending() {
            std::optional<Guid> watched;
            {
                std::lock_guard lock(Mutex);
                watched = Watched;
            }
            std::optional<std::string> state;
            if (watched) {
                try {
                    SqliteConnection connection(Database);
                    SqliteStatement statement(connection, RowStateSql(*watched));
                    statement.Bind(nullptr);
                    state = statement.Step() ? statement.Row().GetString(0) : "<none>";
                } catch (const std::exception&) {
                    // a read that met a writer's lock, or a database already gone with its fixture
                }
            }
            if (state) {
                std::lock_guard lock(Mutex);
                if (States.empty() || States.back() != *state) States.push_back(*state);
            }
            Notify();
        }

        const std::string Database;
        std::optional<Guid> Watched;
        std::vector<std::string> States;
    };

    std::shared_ptr<HubHostSession> Session() { return OnlySession(); }
    // The owner saves the running transfer for later while its sources are read; false when nothing gathers.
    bool DeferWhileGathering() {
        auto session = Session();
        std::optional<CancellationSource> gather;
        {
            std::lock_guard lock(session->SyncRoot());
            session->RequestedTransferAction = HubTransferActionKind::Defer;
            session->StopRequestedBy = 1;
            gather = session->TransferCancellation;
        }
        if (!gather) return false;
        gather->Cancel();
        return true;
    }
    // The session's transfer slot is free again: its end is announced as a pending change.
    bool SlotIdle() {
        const auto session = Session();
        if (!session) return false;
        std::lock_guard lock(session->SyncRoot());
        return session->TransferMachine.State() == HubOwnerTransferState::Idle;
    }

    std::map<std::string, std::string> m_tokens;
    std::shared_ptr<Seen> m_seen = std::make_shared<Seen>(m_db.ConnectionString());
    std::uint64_t m_pending = 0, m_activity = 0, m_monitoring = 0;
};

TEST_F(HubDownloadEndToEnd, ADownloadRunsThroughItsRowAndLeavesOneOutcome) {
    Join();
    const Guid id = Guid::NewGuid();
    Watch(id);
    Send(FormatHubControlMessage(Request("Small", id)));
    const auto accepted = Response(1);
    ASSERT_TRUE(accepted.Accepted) << accepted.ReasonCode.value_or("") << accepted.DisplayMessage.value_or("");
    EXPECT_TRUE(accepted.SupportsStopAcknowledgement);
    EXPECT_EQ(accepted.SavedTransferId, id);
    EXPECT_EQ(accepted.FileCount, 2000);
    EXPECT_EQ(accepted.AuthorizationLease.value_or("").size(), 44u);
    ASSERT_TRUE(m_inbox.WaitFor("HUB_TRANSFER_STATE:", 2));
    const auto gathering = ReadHubControlMessage<HubTransferState>(m_inbox.WithPrefix("HUB_TRANSFER_STATE:").back());
    EXPECT_EQ(gathering->TransferId, id);
    EXPECT_EQ(gathering->State, HubTransferLifecycle::Gathering);

    ASSERT_TRUE(WaitFor([&] {
        return RowState(id) == "<none>" && Outcomes(id) == 1 && m_runtime->ActiveTransfers().empty() && SlotIdle();
    })) << RowState(id) << " " << Outcomes(id);
    EXPECT_EQ(States(), (std::vector<std::string>{"Gathering", "Preparing", "Transferring", "<none>"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "received" / "Small"), fs::directory_iterator{}), 2000);
    EXPECT_EQ(m_db.Scalar("SELECT Severity FROM HubActivity WHERE EventKey LIKE '%/outcome';"), "Success");
    EXPECT_FALSE(m_runtime->HistoryError());

    // Only empty folders: nothing counted, still offered and completed.
    const Guid empty = Guid::NewGuid();
    Send(FormatHubControlMessage(Request("Empty", empty)));
    const auto folders = Response(2);
    ASSERT_TRUE(folders.Accepted) << folders.DisplayMessage.value_or("");
    EXPECT_EQ(folders.FileCount, 0);
    ASSERT_TRUE(WaitFor([&] { return RowState(empty) == "<none>" && Outcomes(empty) == 1; }));
    EXPECT_TRUE(fs::is_directory(m_dir / "received" / "Empty" / "a" / "b"));

    // A JSON null gets no answer: the next request's answer is the third.
    Send("HUB_DOWNLOAD_REQUEST:null");
    Send(FormatHubControlMessage(Request("Small", Guid::NewGuid())));
    Response(3);
    EXPECT_EQ(m_inbox.WithPrefix("HUB_DOWNLOAD_RESPONSE:").size(), 3u);
}

TEST_F(HubDownloadEndToEnd, ABusySlotAndAnOwnersDeferDuringTheScan) {
    Join();
    const Guid id = Guid::NewGuid();
    m_storage->Hold("small");
    Send(FormatHubControlMessage(Request("Small", id)));
    ASSERT_TRUE(m_storage->WaitUntilHeld());
    // Asked again while the first is still being prepared.
    Send(FormatHubControlMessage(Request("Big", Guid::NewGuid())));
    const auto busy = Response(1);
    EXPECT_FALSE(busy.Accepted);
    EXPECT_EQ(busy.ReasonCode, "busy");
    EXPECT_EQ(busy.DisplayMessage, "The project is already serving another transfer. Try again shortly.");
    EXPECT_TRUE(busy.SupportsStopAcknowledgement);

    // The owner saves it for later while the sources are read.
    ASSERT_TRUE(DeferWhileGathering());
    m_storage->Release();
    const auto deferred = Response(2);
    EXPECT_FALSE(deferred.Accepted);
    EXPECT_EQ(deferred.ReasonCode, "deferred");
    EXPECT_EQ(deferred.DisplayMessage, "The project owner stopped this transfer and saved it for later.");
    ASSERT_TRUE(WaitFor([&] { return RowState(id) == "ReadyToResume"; }));
    EXPECT_EQ(RowDetail(id), "Stopped by creator");
    ASSERT_TRUE(WaitFor([&] {
        return m_db.Scalar("SELECT COUNT(*) FROM HubActivity WHERE EventKey LIKE '%/outcome';") == "1";
    }));
    EXPECT_EQ(m_db.Scalar("SELECT Severity FROM HubActivity WHERE EventKey LIKE '%/outcome';"), "Information");
}

TEST_F(HubDownloadEndToEnd, AMemberAskingAgainTheMomentItIsRefusedFindsTheSlotFree) {
    Join();
    m_storage->Hold("small");
    Send(FormatHubControlMessage(Request("Small", Guid::NewGuid())));
    ASSERT_TRUE(m_storage->WaitUntilHeld());
    // The member asks for another download from within the handler that hears the refusal.
    const std::string again = FormatHubControlMessage(Request("Big", Guid::NewGuid()));
    const std::weak_ptr<QuicPeer> weak = m_memberTransport->Peer();
    m_memberTransport->Peer()->OnHubControlMessage.Add(
        [weak, again, once = std::make_shared<std::once_flag>()](const std::string& message) {
            if (!message.starts_with("HUB_DOWNLOAD_RESPONSE:")) return;
            std::call_once(*once, [&] {
                if (auto peer = weak.lock()) peer->SendHubControlMessageAsync(again);
            });
        });
    ASSERT_TRUE(DeferWhileGathering());
    m_storage->Release();
    EXPECT_EQ(Response(1).ReasonCode, "deferred");
    const auto second = Response(2);
    EXPECT_TRUE(second.Accepted) << second.ReasonCode.value_or("") << ": " << second.DisplayMessage.value_or("");
}

TEST_F(HubDownloadEndToEnd, SavedRowsOfTheBatchAreAdoptedAndTheOthersDeleted) {
    Join();
    const Guid first = Guid::NewGuid();
    Send(FormatHubControlMessage(Request("Small", first)));
    const auto done = Response(1);
    ASSERT_TRUE(done.Accepted);
    ASSERT_TRUE(WaitFor([&] { return RowState(first) == "<none>" && Outcomes(first) == 1 && SlotIdle(); }));

    // Two saved copies of the batch, left by the member's earlier attempts.
    HubTransferStore store(m_db.ConnectionString());
    const Guid saved = Guid::NewGuid(), other = Guid::NewGuid();
    for (const Guid id : {saved, other}) {
        auto row = HubTransferSessionRecord::Create();
        row.TransferId = id;
        row.Side = HubTransferSide::Owner;
        row.ProjectRef = m_projectId.ToString();
        row.MemberRef = m_memberId.ToString();
        row.State = HubTransferLifecycle::ReadyToResume;
        row.BatchId = done.BatchId;
        Run(store.UpsertAsync(row));
    }
    const Guid fresh = Guid::NewGuid();
    auto request = Request("Small", fresh);
    request.ResumeTransfers = std::make_shared<const HubResumeTransferMap>(
        HubResumeTransferMap{{*done.BatchId, {Guid(), fresh, saved, other}}});
    Watch(saved);
    Send(FormatHubControlMessage(request));
    const auto adopted = Response(2);
    ASSERT_TRUE(adopted.Accepted) << adopted.DisplayMessage.value_or("");
    EXPECT_EQ(adopted.TransferId, fresh);
    EXPECT_EQ(adopted.SavedTransferId, saved);
    EXPECT_EQ(adopted.BatchId, done.BatchId);
    ASSERT_TRUE(WaitFor([&] { return RowState(saved) == "<none>" && Outcomes(saved) == 1; }));
    EXPECT_EQ(RowState(other), "<none>");
    EXPECT_EQ(RowState(fresh), "<none>");
    EXPECT_EQ(Outcomes(saved), 1);
}

TEST_F(HubDownloadEndToEnd, TheMembersDeferMidStreamIsAcknowledgedAndItsCancelLeavesNoRow) {
    Join();
    const auto streamUntil = [&](Guid id) {
        Send(FormatHubControlMessage(Request("Large", id)));
        EXPECT_TRUE(WaitFor([&] {
            const auto active = m_runtime->ActiveTransfers();
            return !active.empty() && active[0].BytesTransferred > 0;
        }));
    };
    const auto act = [&](Guid id, HubTransferActionKind kind, std::optional<Guid> actionId) {
        HubTransferAction action;
        action.ActionId = actionId;
        action.TransferId = id;
        action.Action = kind;
        action.Direction = HubTransferDirection::Download;
        Send(FormatHubControlMessage(action));
        // The member stops its side once the owner has the request.
        EXPECT_TRUE(WaitFor([&] { return Session()->RequestedAction() == kind; }));
        Run(m_memberTransport->Peer()->CancelTransfer());
    };

    const Guid deferred = Guid::NewGuid();
    const Guid actionId = Guid::NewGuid();
    streamUntil(deferred);
    const auto stateCount = m_inbox.WithPrefix("HUB_TRANSFER_STATE:").size();
    act(deferred, HubTransferActionKind::Defer, actionId);
    ASSERT_TRUE(WaitFor([&] { return RowState(deferred) == "ReadyToResume"; }));
    EXPECT_EQ(RowDetail(deferred), "Stopped by client");
    ASSERT_TRUE(m_inbox.WaitFor("HUB_TRANSFER_STATE:", stateCount + 1));
    const auto ack = ReadHubControlMessage<HubTransferState>(m_inbox.WithPrefix("HUB_TRANSFER_STATE:").back());
    EXPECT_EQ(ack->ActionId, actionId);
    EXPECT_EQ(ack->TransferId, deferred);
    EXPECT_EQ(ack->State, HubTransferLifecycle::ReadyToResume);
    EXPECT_EQ(ack->ErrorCode, "deferred_by_client");
    ASSERT_TRUE(WaitFor([&] { return m_runtime->ActiveTransfers().empty() && Outcomes(deferred) == 1 && SlotIdle(); }));

    const Guid cancelled = Guid::NewGuid();
    streamUntil(cancelled);
    act(cancelled, HubTransferActionKind::Cancel, std::nullopt);
    ASSERT_TRUE(WaitFor([&] { return RowState(cancelled) == "<none>" && m_runtime->ActiveTransfers().empty(); }));
}

}  // namespace
}  // namespace brevantix::e2e::hub_download_test
