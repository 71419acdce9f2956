// Downloads of a visitor session from a scripted owner over loopback QUIC: the request, the owner's answer and
// offer, the member's own acceptance under its receive policy, publication, and the ways a run ends early.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>

#include "engine/batch/virtual_batch_map.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "tests/app/services/hub/hub_visitor_owner_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_visitor_test::hub_visitor_download_test {
namespace {

void Write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

bool HasStagingLeft(const fs::path& folder) {
    if (!fs::exists(folder)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().find(".bx_part_") != std::string::npos) return true;
    }
    return false;
}

class HubVisitorDownloadTest : public HubVisitorOwnerTest {
protected:
    // A project folder of `count` small files under "Photos".
    fs::path Photos(int count) {
        const fs::path root = m_dir.Path() / "owner" / "Photos";
        for (int i = 0; i < count; ++i) {
            Write(root / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".txt"),
                  "photo " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x'));
        }
        return root;
    }
    std::string BatchIdOf(const std::vector<std::string>& paths) {
        return VirtualBatchScanner::GenerateBatchId(VirtualBatchScanner::ScanSelection(paths, {}));
    }
};

TEST_F(HubVisitorDownloadTest, ABatchOfTwoThousandFilesArrivesWholeWithItsCheckpoint) {
    Join();
    const fs::path photos = Photos(2000);
    const std::vector<std::string> paths{photos.string()};
    const std::string batchId = BatchIdOf(paths);

    std::vector<HubTransferCheckpoint> checkpoints;
    auto request = NewDownload();
    request.NodeTokens = {"photos"};
    request.Checkpoint = [&](HubTransferCheckpoint checkpoint) -> asio::awaitable<void> {
        checkpoints.push_back(std::move(checkpoint));
        co_return;
    };
    auto run = StartDownload(request);
    const auto asked = WaitForHubMessage<HubDownloadRequest>();
    EXPECT_EQ(asked.TransferId, request.TransferId);
    EXPECT_EQ(*asked.NodeTokens, request.NodeTokens);
    ASSERT_NE(asked.ResumeTransfers, nullptr);
    SendToMember(Accepted(asked, batchId));
    auto attempt = Offer(paths);

    const auto outcome = Outcome(run);
    ASSERT_TRUE(outcome.Success) << outcome.ErrorCode.value_or("") << ": " << outcome.DisplayMessage.value_or("");
    EXPECT_EQ(outcome.Status, FileTransferStatus::Completed);
    EXPECT_EQ(outcome.BatchId, batchId);
    EXPECT_EQ(outcome.AuthorizationLease, "lease-1");
    EXPECT_TRUE(outcome.CompletedPath);
    EXPECT_EQ(OwnerResult(attempt), FileTransferStatus::Completed);

    const fs::path saved(request.SaveFolder);
    EXPECT_EQ(testkit::Snapshot(saved / "Photos"), testkit::Snapshot(photos));
    EXPECT_FALSE(HasStagingLeft(saved));

    ASSERT_EQ(checkpoints.size(), 1u);
    EXPECT_EQ(checkpoints[0].BatchId, batchId);
    EXPECT_EQ(checkpoints[0].FileCount, 2000);
    EXPECT_EQ(checkpoints[0].ReceiveStoragePolicy, ReceiveStoragePolicy::Rename);
    EXPECT_EQ(checkpoints[0].ResumeOffset, 0);
    ASSERT_TRUE(checkpoints[0].StagingPath);
    EXPECT_NE(checkpoints[0].StagingPath->find("-hub-"), std::string::npos);
}

TEST_F(HubVisitorDownloadTest, ALargeFileArrivesByteIdentical) {
    Join();
    const fs::path large = m_dir.Path() / "owner" / "Archive.bin";
    Write(large, testkit::RandomBytes(256u << 20, 7));
    const std::vector<std::string> paths{large.string()};
    auto request = NewDownload();
    auto run = StartDownload(request);
    SendToMember(Accepted(WaitForHubMessage<HubDownloadRequest>(), BatchIdOf(paths)));
    auto attempt = Offer(paths);
    const auto outcome = Outcome(run);
    ASSERT_TRUE(outcome.Success) << outcome.DisplayMessage.value_or("");
    EXPECT_EQ(OwnerResult(attempt), FileTransferStatus::Completed);

    const fs::path received = fs::path(request.SaveFolder) / "Archive.bin";
    ASSERT_EQ(fs::file_size(received), 256u << 20);
    std::ifstream a(large, std::ios::binary), b(received, std::ios::binary);
    std::vector<char> left(1 << 20), right(1 << 20);
    bool same = true;
    while (same && a.read(left.data(), static_cast<std::streamsize>(left.size()))) {
        b.read(right.data(), static_cast<std::streamsize>(right.size()));
        same = left == right;
    }
    EXPECT_TRUE(same);
    EXPECT_FALSE(HasStagingLeft(request.SaveFolder));
}

TEST_F(HubVisitorDownloadTest, AnOfferBeforeTheAnswerIsHeldUntilTheAnswerIsRead) {
    Join();
    const std::vector<std::string> paths{Photos(5).string()};
    auto request = NewDownload();
    auto run = StartDownload(request);
    const auto asked = WaitForHubMessage<HubDownloadRequest>();
    // The offer goes out first; the answer follows it on the same channel.
    auto attempt = Offer(paths);
    SendToMember(Accepted(asked, BatchIdOf(paths)));
    const auto outcome = Outcome(run);
    EXPECT_TRUE(outcome.Success) << outcome.DisplayMessage.value_or("");
    EXPECT_EQ(OwnerResult(attempt), FileTransferStatus::Completed);
}

TEST_F(HubVisitorDownloadTest, AnOfferWithoutARunningDownloadIsDeclined) {
    Join();
    auto attempt = Offer({Photos(3).string()});
    EXPECT_NE(OwnerResult(attempt), FileTransferStatus::Completed);
    EXPECT_FALSE(fs::exists(m_dir.Path() / "downloads"));
}

TEST_F(HubVisitorDownloadTest, AnOfferOfAnotherBatchThanTheAnswerNamedEndsTheRunAtOnce) {
    Join();
    auto run = StartDownload(NewDownload());
    const auto asked = WaitForHubMessage<HubDownloadRequest>();
    SendToMember(Accepted(asked, std::string(64, 'a')));
    auto attempt = Offer({Photos(3).string()});
    const auto outcome = Outcome(run);
    EXPECT_EQ(outcome.ErrorCode, "response_mismatch");
    EXPECT_EQ(outcome.DisplayMessage, "The Hub returned a response for a different transfer.");
    EXPECT_NE(OwnerResult(attempt), FileTransferStatus::Completed) << "the offer is declined";
    EXPECT_FALSE(fs::exists(m_dir.Path() / "downloads" / "Photos"));
}

TEST_F(HubVisitorDownloadTest, AResumedDownloadOfferedOtherFilesFailsWithoutAcceptingThem) {
    Join();
    const std::vector<std::string> paths{Photos(3).string()};
    auto request = NewDownload();
    request.Resume = true;
    request.ExpectedBatchId = std::string(64, 'e');
    auto run = StartDownload(request);
    const auto resume = WaitForHubMessage<HubTransferResumeRequest>();
    HubDownloadResponse response;
    response.RequestId = resume.RequestId;
    response.TransferId = resume.TransferId;
    response.Accepted = true;  // no batch id: the expected one stands
    SendToMember(response);
    auto attempt = Offer(paths);
    const auto outcome = Outcome(run);
    EXPECT_EQ(outcome.ErrorCode, "failed");
    EXPECT_EQ(outcome.DisplayMessage,
              "The download failed: The project files changed after this download was saved. Restart the download "
              "from Files.");
    EXPECT_NE(OwnerResult(attempt), FileTransferStatus::Completed);
    EXPECT_FALSE(fs::exists(m_dir.Path() / "downloads" / "Photos"));
}

TEST_F(HubVisitorDownloadTest, AConflictUnderRejectTransferEndsWithThePeersStatusAndTheConflictsText) {
    Join([](const std::string&) { return ReceiveStoragePolicy::RejectTransfer; });
    const fs::path notes = m_dir.Path() / "owner" / "Notes.txt";
    Write(notes, "from the owner");
    Write(m_dir.Path() / "downloads" / "Notes.txt", "already here");
    auto run = StartDownload(NewDownload());
    const auto asked = WaitForHubMessage<HubDownloadRequest>();
    SendToMember(Accepted(asked, BatchIdOf({notes.string()})));
    auto attempt = Offer({notes.string()});
    const auto outcome = Outcome(run);
    EXPECT_FALSE(outcome.Success);
    EXPECT_EQ(outcome.Status, FileTransferStatus::RejectedDestinationConflict);
    EXPECT_EQ(outcome.ErrorCode, "RejectedDestinationConflict");
    ASSERT_TRUE(outcome.DisplayMessage);
    EXPECT_NE(outcome.DisplayMessage->find("destination items already exist"), std::string::npos)
        << *outcome.DisplayMessage;
    EXPECT_EQ(OwnerResult(attempt), FileTransferStatus::RejectedDestinationConflict);
    std::ifstream kept(m_dir.Path() / "downloads" / "Notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "already here");
}

TEST_F(HubVisitorDownloadTest, TooLittleFreeSpaceFailsTheDownloadWithTheFolderNamed) {
    const fs::path small = m_dir.Path() / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "a 1 MiB tmpfs cannot be mounted here (no mount rights)";
    }
    struct Unmount {
        fs::path Path;
        ~Unmount() { ::umount2(Path.c_str(), MNT_DETACH); }
    } unmount{small};
    Join();
    const fs::path big = m_dir.Path() / "owner" / "Big.bin";
    Write(big, testkit::RandomBytes(4u << 20, 3));
    auto request = NewDownload();
    request.SaveFolder = (small / "in").string();
    auto run = StartDownload(request);
    const auto asked = WaitForHubMessage<HubDownloadRequest>();
    SendToMember(Accepted(asked, BatchIdOf({big.string()})));
    auto attempt = Offer({big.string()});
    const auto outcome = Outcome(run);
    EXPECT_EQ(outcome.ErrorCode, "failed");
    EXPECT_EQ(outcome.DisplayMessage, "The download failed: Not enough free space in '" + request.SaveFolder +
                                          "' for this download.");
    EXPECT_NE(OwnerResult(attempt), FileTransferStatus::Completed);
    EXPECT_TRUE(m_changes.WaitFor([&] { return m_owner->Received("CANCELLED:HUB_FAILED"); }));
}

TEST_F(HubVisitorDownloadTest, AnAdoptedSavedDownloadResumesIntoItsStagingFolderUnderItsPolicy) {
    Join();
    const std::vector<std::string> paths{Photos(4).string()};
    const std::string batchId = BatchIdOf(paths);
    const auto scanned = VirtualBatchScanner::ScanSelection(paths, {});
    const std::string manifest =
        CoreJsonContext::Default().Serialize(VirtualMapper::CreateMap(batchId, scanned).GetNetworkManifest());

    HubTransferSessionRecord saved = HubTransferSessionRecord::Create();
    saved.TransferId = Guid::NewGuid();
    saved.BatchId = batchId;
    const fs::path elsewhere = m_dir.Path() / "earlier";
    saved.Payload.DestinationPath = elsewhere.string();
    saved.Payload.ManifestJson = manifest;
    saved.Payload.ReceiveStoragePolicy = ReceiveStoragePolicy::Overwrite;
    const std::string staging =
        (elsewhere / (".bx_part_" + batchId + "-hub-" + [&] {
             std::string id = saved.TransferId.ToString();
             std::erase(id, '-');
             return id;
         }())).string();
    saved.Payload.StagingPath = staging;

    std::vector<HubTransferCheckpoint> checkpoints;
    std::vector<std::string> resolved;
    auto request = NewDownload();
    request.Checkpoint = [&](HubTransferCheckpoint checkpoint) -> asio::awaitable<void> {
        checkpoints.push_back(std::move(checkpoint));
        co_return;
    };
    request.Resolver = [&](std::string batch, std::optional<Guid>,
                           CancellationToken) -> asio::awaitable<std::optional<HubTransferSessionRecord>> {
        resolved.push_back(batch);
        co_return saved;
    };
    auto run = StartDownload(request);
    const auto asked = WaitForHubMessage<HubDownloadRequest>();
    SendToMember(Accepted(asked, batchId));
    auto attempt = Offer(paths);
    const auto outcome = Outcome(run);
    ASSERT_TRUE(outcome.Success) << outcome.DisplayMessage.value_or("");
    EXPECT_EQ(resolved, std::vector<std::string>{batchId});
    ASSERT_EQ(checkpoints.size(), 1u);
    EXPECT_EQ(checkpoints[0].StagingPath, staging);
    EXPECT_EQ(checkpoints[0].ReceiveStoragePolicy, ReceiveStoragePolicy::Overwrite);
    EXPECT_EQ(checkpoints[0].ManifestJson, manifest);
    EXPECT_EQ(testkit::Snapshot(elsewhere / "Photos"), testkit::Snapshot(fs::path(paths[0])));
    EXPECT_FALSE(fs::exists(m_dir.Path() / "downloads" / "Photos"));
    EXPECT_EQ(OwnerResult(attempt), FileTransferStatus::Completed);
}

TEST_F(HubVisitorDownloadTest, ASavedDownloadWithoutAStoredPolicyIsReceivedUnderLegacy) {
    Join();
    const std::vector<std::string> paths{Photos(2).string()};
    const std::string batchId = BatchIdOf(paths);
    const auto scanned = VirtualBatchScanner::ScanSelection(paths, {});
    HubTransferSessionRecord saved = HubTransferSessionRecord::Create();
    saved.TransferId = Guid::NewGuid();
    saved.Payload.ManifestJson =
        CoreJsonContext::Default().Serialize(VirtualMapper::CreateMap(batchId, scanned).GetNetworkManifest());
    std::optional<ReceiveStoragePolicy> policy;
    auto request = NewDownload();
    request.Checkpoint = [&](HubTransferCheckpoint checkpoint) -> asio::awaitable<void> {
        policy = checkpoint.ReceiveStoragePolicy;
        co_return;
    };
    request.Resolver = [&](std::string, std::optional<Guid>,
                           CancellationToken) -> asio::awaitable<std::optional<HubTransferSessionRecord>> {
        co_return saved;
    };
    auto run = StartDownload(request);
    SendToMember(Accepted(WaitForHubMessage<HubDownloadRequest>(), batchId));
    auto attempt = Offer(paths);
    EXPECT_TRUE(Outcome(run).Success);
    EXPECT_EQ(policy, ReceiveStoragePolicy::Legacy);
    OwnerResult(attempt);
}

// Owner answers that end the run before any offer.
TEST_F(HubVisitorDownloadTest, RefusalsAndAChangedResumedBatchEndTheRunWithTheirCodes) {
    Join();
    struct Case {
        const char* Name;
        bool Resume;
        std::function<void(HubDownloadResponse&)> Answer;
        FileTransferStatus Status;
        std::string Code;
        std::string Text;
    };
    const std::vector<Case> cases = {
        {"refused", false,
         [](HubDownloadResponse& r) {
             r.Accepted = false;
             r.ReasonCode = "busy";
             r.DisplayMessage = "The owner is busy.";
         },
         FileTransferStatus::Etc, "busy", "The owner is busy."},
        {"refused without words", false, [](HubDownloadResponse& r) { r.Accepted = false; }, FileTransferStatus::Etc,
         "rejected", "The download was not approved."},
        {"deferred", false,
         [](HubDownloadResponse& r) {
             r.Accepted = false;
             r.ReasonCode = "deferred";
             r.DisplayMessage = "Later.";
         },
         FileTransferStatus::Deferred, "deferred", "Later."},
        {"resumed batch changed", true, [](HubDownloadResponse& r) { r.BatchId = std::string(64, 'b'); },
         FileTransferStatus::CancelledFilesChanged, "files_changed",
         "The project files changed after this download was saved. Restart the download from Files."},
    };
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto request = NewDownload();
        request.Resume = c.Resume;
        request.ExpectedBatchId = std::string(64, 'a');
        request.AuthorizationLease = "old-lease";
        auto run = StartDownload(request);
        HubDownloadResponse response;
        if (c.Resume) {
            const auto resume = WaitForHubMessage<HubTransferResumeRequest>();
            EXPECT_EQ(resume.TransferId, request.TransferId);
            EXPECT_EQ(resume.ExpectedBatchId, request.ExpectedBatchId);
            EXPECT_EQ(resume.AuthorizationLease, "old-lease");
            response.RequestId = resume.RequestId;
            response.TransferId = resume.TransferId;
            response.Accepted = true;
        } else {
            const auto asked = WaitForHubMessage<HubDownloadRequest>(index++);
            response.RequestId = asked.RequestId;
            response.TransferId = asked.TransferId;
        }
        c.Answer(response);
        SendToMember(response);
        const auto outcome = Outcome(run);
        EXPECT_EQ(outcome.Status, c.Status);
        EXPECT_EQ(outcome.ErrorCode, c.Code);
        EXPECT_EQ(outcome.DisplayMessage, c.Text);
        EXPECT_EQ(outcome.AuthorizationLease, "old-lease");
    }
}

TEST_F(HubVisitorDownloadTest, RunsThatCannotStartEndAtOnce) {
    auto request = NewDownload();
    // No session connected yet: the preconditions come first.
    Join();
    struct Case {
        const char* Name;
        std::function<void(HubVisitorSession::DownloadRequest&)> Change;
        std::string Code;
    };
    const std::vector<Case> cases = {
        {"no files", [](auto& r) { r.NodeTokens.clear(); }, "no_files"},
        {"resume without batch", [](auto& r) { r.Resume = true; }, "resume_metadata_missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto changed = request;
        c.Change(changed);
        EXPECT_EQ(Outcome(StartDownload(changed)).ErrorCode, c.Code);
    }
    EXPECT_TRUE(HubMessages("HUB_").empty());

    Run(m_session->DeselectAsync());
    const auto outcome = Outcome(StartDownload(request));
    EXPECT_EQ(outcome.ErrorCode, "not_connected");
    EXPECT_EQ(outcome.DisplayMessage, "Not connected to the Hub.");
}

}  // namespace
}  // namespace brevantix::hub_visitor_test::hub_visitor_download_test
