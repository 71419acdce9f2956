// A batch offered again after its receive was interrupted (in the middle of the stream, at its end or during
// publication): the receiver resumes at the inspected offset and must neither download nor publish anything twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "engine/batch/batch_file_system.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "engine/receive/recoverable_chunk_writer.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "engine/receive/storage_resume.hpp"
#include "engine/receive/transfer_publication_store.hpp"
#include "engine/receive/transfer_storage_finalizer.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/transfer/flow_fixture.hpp"

namespace brevantix::testing {
namespace {

// A tree as path -> "<dir>" or length and hash, short enough to read in a failure.
std::map<std::string, std::string> Digest(const std::map<std::string, std::string>& tree) {
    std::map<std::string, std::string> digest;
    for (const auto& [path, content] : tree)
        digest[path] = content == "<dir>" ? content
                                          : std::to_string(content.size()) + " " + Sha256Hex::Of(content).substr(0, 12);
    return digest;
}

std::map<std::string, std::string> Tree(const fs::path& root) { return Digest(Snapshot(root)); }

struct Crash : std::runtime_error {
    Crash() : std::runtime_error("crash during publication") {}
};

// Four top-level items, published one step each under Rename: a file, a folder with empty and non-empty files,
// an empty file and an empty folder.
class InterruptedReceiveFlowTest : public FlowPairTest {
protected:
    void SetUp() override {
        WriteFile(Source("a.bin"), RandomBytes(3u << 20, 7));
        WriteFile(Source("small/one.txt"), "one");
        WriteFile(Source("small/nested/two.txt"), RandomBytes(70'000, 8));
        WriteFile(Source("small/nested/none.txt"), "");
        WriteFile(Source("zero.txt"), "");
        fs::create_directories(Source("empty"));
    }

    void TearDown() override {
        TransferStorageFinalizer::BeforeOperationForTest = nullptr;
        FlowPairTest::TearDown();
    }

    fs::path Source(const std::string& relative) { return m_dir / "src" / relative; }

    std::vector<std::string> Items() {
        return {Source("a.bin").string(), Source("small").string(), Source("zero.txt").string(),
                Source("empty").string()};
    }

    // What the sender offered, as the destination should hold it.
    std::map<std::string, std::string> Expected() {
        std::map<std::string, std::string> tree;
        for (const auto& item : Items()) {
            const fs::path path(item);
            const std::string name = path.filename().string();
            if (fs::is_directory(path)) {
                tree[name] = "<dir>";
                for (const auto& [relative, content] : Snapshot(path)) tree[name + "/" + relative] = content;
            } else {
                tree[name] = testkit::ReadFile(path);
            }
        }
        return Digest(tree);
    }

    // Sends the batch in a new session; the receiver accepts at the offset its resume inspection gives, as the
    // offer acceptance does. Returns the inspection.
    ResumeInspectionResult OfferAgain(FileTransferStatus& sent, FileTransferStatus& received) {
        Teardown();
        Connect();
        const auto sender = Offer(Items());
        const auto receiver = WaitForOffer();
        const auto map = m_receiver->GetReceiverMap();
        const std::string staging = Staging(map->BatchId);
        const ResumeInspectionResult inspected =
            StorageResumeInspector::Inspect(map->GetNetworkManifest(), staging, m_receiverStore.get());
        const bool resumable = inspected.Status == ResumeInspectionStatus::Resumable ||
                               inspected.Status == ResumeInspectionStatus::Complete;
        Accept(resumable ? inspected.Offset : 0, staging);
        sent = Result(sender);
        received = Result(receiver);
        return inspected;
    }

    // The first offer of the batch, accepted from the start.
    struct FirstReceive {
        TaskCompletionSource<FileTransferStatus> Sent, Received;
        std::string BatchId;
        std::int64_t Total = 0;
    };
    FirstReceive OfferAndAccept() {
        auto sent = Offer(Items());
        auto received = WaitForOffer();
        const auto map = m_receiver->GetReceiverMap();
        FirstReceive first{std::move(sent), std::move(received), map->BatchId, map->TotalVirtualBytes};
        Accept();
        return first;
    }

    std::string Staging(const std::string& batchId) {
        return (SaveFolder() / ManifestIntake::GetStagingFolderName(batchId)).string();
    }
};

// A batch received and published whose "RECEIVED_BATCH:OK" the sender never saw is offered again: the receiver
// finds it published, confirms it without staging anything and leaves the destination as it was.
TEST_F(InterruptedReceiveFlowTest, PublishedBatchOfferedAgainIsConfirmedWithoutTouchingTheDestination) {
    Connect();
    m_sender->SetInboundFilter([](std::string& message) { return !message.starts_with("RECEIVED_BATCH:"); });
    const auto [sender, receiver, batchId, total] = OfferAndAccept();
    ASSERT_EQ(Result(receiver), FileTransferStatus::Completed);
    const auto published = Tree(SaveFolder());
    ASSERT_EQ(published, Expected());

    testkit::LogCapture log;
    FileTransferStatus sent{}, received{};
    const auto inspected = OfferAgain(sent, received);
    EXPECT_EQ(inspected, (ResumeInspectionResult{ResumeInspectionStatus::Complete, total, std::nullopt}));
    EXPECT_EQ(sent, FileTransferStatus::Completed);
    EXPECT_EQ(received, FileTransferStatus::Completed);
    EXPECT_EQ(Tree(SaveFolder()), published);
    EXPECT_FALSE(fs::exists(Staging(batchId)));
    EXPECT_EQ(log.LinesStartingWith(fmt::format("[Transfer] Receiving batch {} into", batchId)).size(), 1u);
    EXPECT_TRUE(log.LinesStartingWith("ReceiveBatch Error").empty());
}

// The receiver stops after k of the n publication steps (a crash, as far as the journal and the disk can tell)
// and the same offer comes again: it continues the plan at the end of the stream, so no byte crosses the network
// again and every item exists once, under its own name.
class InterruptedPublicationFlowTest : public InterruptedReceiveFlowTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedPublicationFlowTest, IsContinuedWithoutResendingOrASecondCopy) {
    const int k = GetParam();
    Connect();
    TransferStorageFinalizer::BeforeOperationForTest = [k](int executed) {
        if (executed == k) throw Crash();
    };
    const auto [sender, receiver, batchId, total] = OfferAndAccept();
    EXPECT_NE(Result(receiver), FileTransferStatus::Completed);
    EXPECT_NE(Result(sender), FileTransferStatus::Completed);
    TransferStorageFinalizer::BeforeOperationForTest = nullptr;
    const auto journal = m_receiverStore->Publications().Load(batchId, Staging(batchId));
    ASSERT_TRUE(journal.has_value());
    ASSERT_EQ(journal->Operations.size(), 4u);

    testkit::LogCapture log;
    FileTransferStatus sent{}, received{};
    const auto inspected = OfferAgain(sent, received);
    EXPECT_EQ(inspected, (ResumeInspectionResult{ResumeInspectionStatus::Complete, total, std::nullopt}));
    EXPECT_EQ(sent, FileTransferStatus::Completed);
    EXPECT_EQ(received, FileTransferStatus::Completed);
    EXPECT_EQ(
        log.LinesStartingWith(fmt::format("[Transfer] Sending batch {} from offset {} of", batchId, total)).size(), 1u);
    EXPECT_EQ(Tree(SaveFolder()), Expected());
}

// Every step count from none to all but the last (one step per top-level item).
INSTANTIATE_TEST_SUITE_P(AfterSteps, InterruptedPublicationFlowTest, ::testing::Range(0, 4));

// One large file that fills the first commit, then many small files received in the next one. The receive stops
// after k of the small files were written, unflushed (the next one finds the disk full). A crash may lose such
// writes, so every staged byte past the checkpoint is replaced with zeros before the batch is offered again.
// Nothing is published in between, the resume starts at the checkpoint (only the range in flight goes out
// again), and the destination ends byte for byte as sent.
class KilledSmallFileReceiveTest : public InterruptedReceiveFlowTest, public ::testing::WithParamInterface<int> {
protected:
    static constexpr int kSmallFiles = 600;

    void SetUp() override {
        WriteFile(Source("tree/big.bin"), RandomBytes(RecoverableChunkWriter::kCommitThreshold + (2u << 20), 3));
        for (int i = 0; i < kSmallFiles; ++i)
            WriteFile(Source(fmt::format("tree/s{}/f{:03}.bin", i / 100, i)),
                      RandomBytes(1000 + static_cast<size_t>(i % 50), static_cast<unsigned>(i + 10)));
    }

    void TearDown() override {
        batchfs::SetFaultInjector({});
        InterruptedReceiveFlowTest::TearDown();
    }

    std::vector<std::string> Items() { return {Source("tree").string()}; }
};

TEST_P(KilledSmallFileReceiveTest, ResumesToTheSameTreeWithNothingPublishedEarly) {
    const int k = GetParam();
    Connect();
    auto sender = Offer(Items());
    auto receiver = WaitForOffer();
    const auto map = m_receiver->GetReceiverMap();
    const std::string batchId = map->BatchId;
    const std::string staging = Staging(batchId);
    const std::string failing = (fs::path(staging) / fmt::format("tree/s{}/f{:03}.bin", k / 100, k)).string();
    const auto found = std::find_if(map->Files.begin(), map->Files.end(), [&](const MappedFile& file) {
        return file.RelativePath == fmt::format("tree/s{}/f{:03}.bin", k / 100, k);
    });
    ASSERT_NE(found, map->Files.end());
    const std::int64_t failingStart = found->VirtualStartByte;
    batchfs::SetFaultInjector([failing](std::string_view path) { return path == failing ? ENOSPC : 0; });
    Accept();
    EXPECT_NE(Result(receiver), FileTransferStatus::Completed);
    EXPECT_NE(Result(sender), FileTransferStatus::Completed);
    // The receiver is told which folder's drive is full, not the staging path the write failed in.
    EXPECT_EQ(m_receiver->LastTransferFailureDetail(),
              "The drive holding \"" + fs::path(SaveFolder()).string() +
                  "\" is full. Free some space on it, then have the sender send the same files again to continue "
                  "where the transfer stopped.");
    batchfs::SetFaultInjector({});
    Teardown();

    // Nothing reached the destination; the small files written before the stop are staged, unconfirmed.
    std::vector<std::string> published;
    for (const auto& entry : fs::directory_iterator(SaveFolder())) published.push_back(entry.path().string());
    EXPECT_EQ(published, std::vector<std::string>{staging});
    const auto checkpoint = m_receiverStore->Load(batchId, staging);
    ASSERT_TRUE(checkpoint.has_value());
    EXPECT_GE(checkpoint->SafeOffset, RecoverableChunkWriter::kCommitThreshold);
    EXPECT_LE(checkpoint->SafeOffset, failingStart);
    int staged = 0;
    for (const auto& file : map->Files) {
        const fs::path path = fs::path(staging) / file.RelativePath;
        if (!fs::is_regular_file(path)) continue;
        const std::int64_t keep = std::clamp<std::int64_t>(checkpoint->SafeOffset - file.VirtualStartByte, 0,
                                                           file.Length);
        const auto size = static_cast<std::int64_t>(fs::file_size(path));
        if (size > keep) {
            ++staged;
            std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(keep);
            out << std::string(static_cast<size_t>(size - keep), '\0');
        }
    }
    EXPECT_GE(staged, k);

    testkit::LogCapture log;
    Connect();
    auto again = Offer(Items());
    auto received = WaitForOffer();
    const ResumeInspectionResult inspected =
        StorageResumeInspector::Inspect(map->GetNetworkManifest(), staging, m_receiverStore.get());
    EXPECT_EQ(inspected, (ResumeInspectionResult{ResumeInspectionStatus::Resumable, checkpoint->SafeOffset,
                                                 std::nullopt}));
    Accept(inspected.Offset, staging);
    EXPECT_EQ(Result(again), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    EXPECT_EQ(log.LinesStartingWith(fmt::format("[Transfer] Sending batch {} from offset {} of", batchId,
                                                checkpoint->SafeOffset))
                  .size(),
              1u);
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(Source("tree")));
    EXPECT_FALSE(fs::exists(staging));
}

// The first small file, one early, one in the middle and the last.
INSTANTIATE_TEST_SUITE_P(AfterSmallFiles, KilledSmallFileReceiveTest, ::testing::Values(0, 1, 300, 599));

}  // namespace
}  // namespace brevantix::testing
