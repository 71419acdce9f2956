// A member's visitor session against the owner's project runtime on the stand-in's hub service: the session joins
// with the project's Hub code, connects through the ladder (loopback candidates only), browses, downloads a folder
// byte-identical, keeps the joined hub's identity, and reconnects by itself when the owner drops the connection.
#include <filesystem>
#include <fstream>

#include "app/services/hub/hub_visitor_session.hpp"
#include "engine/hub/joined_hub_repository.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/e2e/hub_runtime_fixture.hpp"
#include "engine/core/async/spawn.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::e2e::hub_visitor_test {
namespace {

namespace fs = std::filesystem;

class HubVisitorEndToEnd : public HubRuntimeEndToEnd {
protected:
    HubVisitorEndToEnd() {
        // The member peer's receive checkpoints live in the application database (under the temporary home).
        DatabaseManager::InitializeDatabase();
        m_hub = Run(m_joined.SaveAsync(m_channel->HubCode()));
        HubVisitorSession::Dependencies visitor;
        visitor.SignalingBaseUrl = m_standIn->WsBase();
        visitor.JoinedHubs = std::make_shared<const JoinedHubRepository>(m_db.ConnectionString());
        visitor.Tokens = [](CancellationToken) -> asio::awaitable<std::optional<std::string>> { co_return "member-tok"; };
        visitor.PublicKey = "MPK";
        visitor.Ladder = MakeLadder(m_dir / "leases-visitor");
        visitor.TokenInvalidated = [] {};
        visitor.Executor = m_workers.GetExecutor();
        visitor.SettingsConnectionString = m_db.ConnectionString();
        m_session = HubVisitorSession::Create(std::move(visitor));
        m_stateHandler = m_session->StateChanged.Add([this](const HubVisitorState& state) {
            std::lock_guard lock(m_mutex);
            m_states.push_back(state);
            m_changed.notify_all();
        });
        m_removedHandler = m_session->PendingTransferRemoved.Add([this](const Guid& id) {
            std::lock_guard lock(m_mutex);
            m_removedSeen.push_back(id);
            m_changed.notify_all();
        });
        m_transferHandler = m_session->TransferStateChanged.Add([this](const PeerState& state, const PauseInitiator&) {
            std::lock_guard lock(m_mutex);
            m_transferring = m_transferring || state == PeerState::Transferring;
            m_changed.notify_all();
        });
    }
    ~HubVisitorEndToEnd() override {
        Run(m_session->DisposeAsync());
        m_session->StateChanged.Remove(m_stateHandler);
        m_session->PendingTransferRemoved.Remove(m_removedHandler);
        m_session->TransferStateChanged.Remove(m_transferHandler);
    }

    bool WaitForState(const std::function<bool()>& done) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] {
            lock.unlock();
            const bool result = done();
            lock.lock();
            return result;
        });
    }
    size_t TimesBrowsing() {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(std::count(m_states.begin(), m_states.end(), HubVisitorState::Browsing));
    }
    void Browse() {
        m_session->Select(m_hub);
        ASSERT_TRUE(WaitForState([&] { return m_session->State() == HubVisitorState::Browsing; }));
        try {
            m_memberListening.set_value();  // the owner's catalog may load now
        } catch (const std::future_error&) {
            // a rejoin
        }
        ASSERT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == 1; }));
    }

    // The root's entries; a catalog still attaching is waited for through its next invalidation.
    std::vector<HubFileEntry> Root() {
        auto catalog = m_session->CatalogClient();
        if (!catalog) return {};
        std::mutex mutex;
        std::condition_variable invalidated;
        int invalidations = 0;
        const auto handler = catalog->Invalidated.Add([&](const std::int32_t&) {
            std::lock_guard lock(mutex);
            ++invalidations;
            invalidated.notify_all();
        });
        std::vector<HubFileEntry> entries;
        for (int attempt = 0; attempt < 10; ++attempt) {
            int seen = 0;
            {
                std::lock_guard lock(mutex);
                seen = invalidations;
            }
            try {
                entries = *Run(catalog->ListAsync(std::nullopt, std::nullopt, false, 30s, {}, {})).Entries;
                break;
            } catch (const std::exception&) {
                std::unique_lock lock(mutex);
                invalidated.wait_for(lock, 30s, [&] { return invalidations > seen; });
            }
        }
        catalog->Invalidated.Remove(handler);
        return entries;
    }
    std::vector<std::string> RootNames() {
        std::vector<std::string> names;
        for (const auto& entry : Root()) names.push_back(*entry.Name);
        return names;
    }

    JoinedHub m_hub;
    std::shared_ptr<HubVisitorSession> m_session;
    std::uint64_t m_stateHandler = 0;
    std::uint64_t m_removedHandler = 0;
    std::uint64_t m_transferHandler = 0;
    std::vector<Guid> m_removedSeen;
    bool m_transferring = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<HubVisitorState> m_states;
};

TEST_F(HubVisitorEndToEnd, AMemberJoinsBrowsesAndReconnectsByItselfWhenTheOwnerDropsIt) {
    Browse();
    EXPECT_EQ(RootNames(), std::vector<std::string>{"Big"});
    EXPECT_EQ(m_session->ProjectName(), "Catalog");

    // The owner closes the member's connection: the session waits its first backoff and joins again.
    auto session = OnlySession();
    ASSERT_TRUE(session);
    Run(m_runtime->StopSessionAsync(session, "test_closed"));
    ASSERT_TRUE(WaitForState([&] { return TimesBrowsing() >= 2; }));
    {
        std::lock_guard lock(m_mutex);
        const auto lost = std::find(m_states.begin(), m_states.end(), HubVisitorState::ReconnectDelay);
        ASSERT_NE(lost, m_states.end());
        EXPECT_EQ(*(lost + 1), HubVisitorState::Reconnecting);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == 1; }));
    EXPECT_EQ(RootNames(), std::vector<std::string>{"Big"});

    Run(m_session->DeselectAsync());
    EXPECT_EQ(m_session->State(), HubVisitorState::Disconnected);
    EXPECT_EQ(m_session->CatalogClient(), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return m_runtime->ClientCount() == 0; }));

    // The loop has ended: what it stored of the owner and the connection is there.
    const auto joined = Run(m_joined.ListAsync());
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].DisplayName, "Catalog");
    EXPECT_EQ(joined[0].CreatorEmail, "owner@example.test");
    EXPECT_TRUE(joined[0].LastSuccessfulConnectionAtUtc);
}

TEST_F(HubVisitorEndToEnd, AMemberDownloadsAFolderFromTheOwnerRuntime) {
    Browse();
    const auto root = Root();
    ASSERT_EQ(root.size(), 1u);
    HubVisitorSession::DownloadRequest request;
    request.TransferId = Guid::NewGuid();
    request.NodeTokens = {*root[0].NodeToken};
    request.SaveFolder = (m_dir / "received").string();
    std::optional<HubTransferCheckpoint> checkpoint;
    request.Checkpoint = [&](HubTransferCheckpoint saved) -> asio::awaitable<void> {
        checkpoint = std::move(saved);
        co_return;
    };
    const auto outcome = Run(m_session->RunDownloadAsync(request));
    ASSERT_TRUE(outcome.Success) << outcome.ErrorCode.value_or("") << ": " << outcome.DisplayMessage.value_or("");
    EXPECT_EQ(outcome.FileCount, 600);
    EXPECT_TRUE(outcome.AuthorizationLease);
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->BatchId, outcome.BatchId);
    EXPECT_EQ(testkit::Snapshot(m_dir / "received" / "Big"), testkit::Snapshot(m_dir / "big"));
    for (const auto& entry : fs::directory_iterator(m_dir / "received")) {
        EXPECT_EQ(entry.path().filename().string().find(".bx_part_"), std::string::npos) << entry.path();
    }
    // The owner told of the transfer it removed while the member was away (again with each root listing).
    std::lock_guard lock(m_mutex);
    ASSERT_FALSE(m_removedSeen.empty());
    for (const auto& id : m_removedSeen) EXPECT_EQ(id, m_removed);
}

TEST_F(HubVisitorEndToEnd, SavingForLaterMidStreamEndsAtTheOwnersAcknowledgement) {
    testkit::LogCapture log;
    fs::create_directories(m_dir / "large");
    std::ofstream(m_dir / "large" / "movie.bin").put('x');
    fs::resize_file(m_dir / "large" / "movie.bin", 64ull << 20);
    SaveProject(HubAccessMode::Permissive, {Node(1, std::nullopt, HubNodeKind::Folder, "Large", Folder("large"), 1)});
    Browse();
    const auto root = Root();
    ASSERT_EQ(root.size(), 1u);
    m_session->CurrentPeer()->SetDownloadLimitBytesPerSecond(1 << 20);

    HubVisitorSession::DownloadRequest request;
    request.TransferId = Guid::NewGuid();
    request.NodeTokens = {*root[0].NodeToken};
    request.SaveFolder = (m_dir / "received").string();
    auto run = SpawnTask(m_workers.GetExecutor(), m_session->RunDownloadAsync(request), "test download");
    ASSERT_TRUE(WaitForState([&] { return m_transferring; }));

    const auto asked = std::chrono::steady_clock::now();
    Run(m_session->DeferTransferAsync(request.TransferId));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, HubVisitorSession::kOwnerStopTimeout);
    const auto outcome = Run(run.WaitAsync());
    EXPECT_EQ(outcome.Status, FileTransferStatus::Deferred);
    EXPECT_EQ(outcome.ErrorCode, "deferred");
    EXPECT_FALSE(log.Contains(spdlog::level::warn, "did not acknowledge transfer stop"));
}

}  // namespace
}  // namespace brevantix::e2e::hub_visitor_test
