// A member uploads into the owner's upload folder over loopback: the member's visitor session scans and offers the
// batch, the owner's runtime receives it into a staging folder and publishes it; saved uploads resume.
#include <filesystem>
#include <fstream>

#include "engine/core/async/spawn.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "tests/e2e/hub_visitor_fixture.hpp"
#include "tests/hub/hub_acl_fixture.hpp"
#include "tests/testkit/file_tree.hpp"

namespace brevantix::e2e {
namespace {

namespace fs = std::filesystem;

class HubUploadEndToEnd : public HubVisitorEndToEnd {
protected:
    HubUploadEndToEnd() {
        fs::create_directories(m_dir / "inbox");
        auto inbox = Node(2, std::nullopt, HubNodeKind::Folder, "Inbox", Folder("inbox"), 2);
        inbox.UploadPolicy = HubUploadPolicy::Allowed;
        SaveProject(HubAccessMode::Permissive,
                    {Node(1, std::nullopt, HubNodeKind::Folder, "Big", Folder("big"), 1), inbox},
                    {hub_test::NodeRule(1, hub_test::Id(2), HubPermission::Upload)});
        testkit::WriteFile(m_dir / "outgoing" / "Docs" / "a.txt", "alpha");
        testkit::WriteFile(m_dir / "outgoing" / "Docs" / "sub" / "b.txt", std::string(70000, 'b'));
        fs::create_directories(m_dir / "outgoing" / "Docs" / "empty");
    }

    std::string InboxToken() {
        for (const auto& entry : Root()) {
            if (entry.Name == "Inbox") return *entry.NodeToken;
        }
        return {};
    }

    HubVisitorSession::UploadRequest Upload(std::vector<std::string> items) {
        HubVisitorSession::UploadRequest request;
        request.TransferId = Guid::NewGuid();
        request.Items = std::move(items);
        request.DestinationToken = InboxToken();
        request.DestinationDisplay = "Inbox";
        request.Checkpoint = [this](HubTransferCheckpoint saved) -> asio::awaitable<void> {
            std::lock_guard lock(m_checkpointMutex);
            m_checkpoints.push_back(std::move(saved));
            co_return;
        };
        return request;
    }

    std::vector<HubTransferSessionRecord> OwnerRows() {
        HubTransferStore store(m_db.ConnectionString());
        return Run(store.LoadProjectAsync(HubTransferSide::Owner, m_projectId.ToString(), {}));
    }

    // The owner's slot is free again: monitoring changes are raised after every slot step.
    bool WaitForIdleSlot() {
        std::mutex mutex;
        std::condition_variable changed;
        const auto handler = m_runtime->MonitoringChanged().Add([&] {
            std::lock_guard lock(mutex);
            changed.notify_all();
        });
        const auto idle = [&] {
            auto session = OnlySession();
            if (!session) return false;
            std::lock_guard lock(session->SyncRoot());
            return session->TransferMachine.State() == HubOwnerTransferState::Idle;
        };
        std::unique_lock lock(mutex);
        const bool ok = changed.wait_for(lock, kWait, idle);
        m_runtime->MonitoringChanged().Remove(handler);
        return ok;
    }

    static std::string Describe(const HubTransferRunOutcome& outcome) {
        return outcome.ErrorCode.value_or("") + ": " + outcome.DisplayMessage.value_or("");
    }

    std::mutex m_checkpointMutex;
    std::vector<HubTransferCheckpoint> m_checkpoints;
};

TEST_F(HubUploadEndToEnd, AMemberUploadsAFolderIntoTheUploadFolder) {
    Browse();
    const auto request = Upload({(m_dir / "outgoing" / "Docs").string()});
    ASSERT_FALSE(request.DestinationToken.empty());
    const auto outcome = Run(m_session->RunUploadAsync(request));
    ASSERT_TRUE(outcome.Success) << Describe(outcome);
    EXPECT_EQ(outcome.FileCount, 2);
    EXPECT_EQ(outcome.TotalBytes, 70005);
    EXPECT_TRUE(outcome.AuthorizationLease);
    EXPECT_EQ(testkit::Snapshot(m_dir / "inbox" / "Docs"), testkit::Snapshot(m_dir / "outgoing" / "Docs"));
    EXPECT_TRUE(fs::is_directory(m_dir / "inbox" / "Docs" / "empty"));
    for (const auto& entry : fs::directory_iterator(m_dir / "inbox")) {
        EXPECT_EQ(entry.path().filename().string().find(".bx_part_"), std::string::npos) << entry.path();
    }
    {
        std::lock_guard lock(m_checkpointMutex);
        ASSERT_FALSE(m_checkpoints.empty());
        EXPECT_EQ(m_checkpoints.back().BatchId, outcome.BatchId);
    }
    // The owner's row is gone once the upload is published.
    ASSERT_TRUE(WaitForIdleSlot());
    EXPECT_TRUE(OwnerRows().empty());
}

}  // namespace
}  // namespace brevantix::e2e
