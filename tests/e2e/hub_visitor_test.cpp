// A member's visitor session against the owner's project runtime on the stand-in's hub service: the session joins
// with the project's Hub code, connects through the ladder (loopback candidates only), browses, downloads a folder
// byte-identical, keeps the joined hub's identity, and reconnects by itself when the owner drops the connection.
#include <filesystem>
#include <fstream>

#include "engine/core/async/spawn.hpp"
#include "tests/e2e/hub_visitor_fixture.hpp"
#include "tests/testkit/file_tree.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::e2e::hub_visitor_test {
namespace {

namespace fs = std::filesystem;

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
        std::lock_guard lock(m_seen->Mutex);
        const auto lost = std::find(m_seen->States.begin(), m_seen->States.end(), HubVisitorState::ReconnectDelay);
        ASSERT_NE(lost, m_seen->States.end());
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
    std::lock_guard lock(m_seen->Mutex);
    ASSERT_FALSE(m_seen->RemovedSeen.empty());
    for (const auto& id : m_seen->RemovedSeen) EXPECT_EQ(id, m_removed);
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
    ASSERT_TRUE(WaitForState([&] { return m_seen->Transferring; }));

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
