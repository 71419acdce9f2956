/*
 * Checks the batch transfer protocol at two levels. The first tests hand control texts, byte
 * counts, a staged folder and nested exceptions straight to helper functions and compare what
 * comes back. The later ones run a sender and a receiver session against each other: Connect,
 * Offer, WaitForOffer, then a decision such as Accept, after which Result reads the status of each
 * side's attempt and Snapshot compares the saved tree with the source. The sessions work
 * asynchronously, so the tests wait for a logged event or a state instead of sleeping. Upload
 * limits stretch a transfer where a test has to step in halfway.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>

#include "engine/core/base64.hpp"
#include "engine/receive/audit/audit_signing.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "engine/receive/storage_resume.hpp"
#include "engine/receive/manifest_intake.hpp"
#include "engine/transfer/peer_notices.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/transfer/transfer_protocol_guards.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/transfer/flow_fixture.hpp"

namespace brevantix::testing {
namespace {

// --- Wire texts ---

TEST(ReadyParseTest, Table) {
    // One text, the total size of the batch, and the expected outcome. Offset and Signature are
    // what the two output arguments must hold after the call, for a refused text as well as for an
    // accepted one.
    struct Row {
        const char* Message;
        std::int64_t Total;
        bool Ok;
        std::int64_t Offset;
        std::optional<std::string> Signature;
    };
    // An offset may run from 0 up to and including the total, so 20 of 20 passes and leaves
    // nothing to send, while 21 and -1 fail. A bare READY means offset 0, but still fails when the
    // total is -1. An empty signature field counts as no signature, blanks and a plus sign around
    // the number are tolerated, a second bar is refused, and the prefix is case-sensitive.
    const Row rows[] = {
        {"READY", 10, true, 0, std::nullopt},
        {"READY:0|", 10, true, 0, std::nullopt},
        {"READY:12", 20, true, 12, std::nullopt},
        {"READY:12|", 20, true, 12, std::nullopt},
        {"READY:12|sig", 20, true, 12, "sig"},
        {"READY: +7 |s", 20, true, 7, "s"},
        {"READY:20", 20, true, 20, std::nullopt},
        {"READY:21", 20, false, 0, std::nullopt},
        {"READY:-1", 20, false, 0, std::nullopt},
        {"READY:x", 20, false, 0, std::nullopt},
        {"READY:1|a|b", 20, false, 0, std::nullopt},
        {"READY:", 20, false, 0, std::nullopt},
        {"READY ", 20, false, 0, std::nullopt},
        {"ready:1", 20, false, 0, std::nullopt},
        {"READY", -1, false, 0, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Message);
        // Both outputs start with values that no row expects. A refusal that merely left them
        // untouched would therefore fail the comparisons below: the parser has to reset them to 0
        // and nullopt.
        std::int64_t offset = -5;
        std::optional<std::string> signature = "stale";
        EXPECT_EQ(TransferProtocolGuards::TryParseReadyMessage(row.Message, row.Total, offset, signature), row.Ok);
        EXPECT_EQ(offset, row.Offset);
        EXPECT_EQ(signature, row.Signature);
    }
}

// Builds a batch of 5 and 7 bytes, 12 in all, under two top-level items: the folder a and the file
// b.txt. The items pass through OrderCanonical before the map is made from them.
VirtualBatchMap TwoItemMap() {
    std::vector<TransferItem> items = {{"/x/a/1.txt", "a/1.txt", 5, 1}, {"/x/b.txt", "b.txt", 7, 1}};
    return VirtualMapper::CreateMap("batch", VirtualBatchScanner::OrderCanonical(items));
}

TEST(ReadySelectionTest, AppliesAndRefuses) {
    const VirtualBatchMap map = TwoItemMap();
    const std::string good = TransferItemSelection::AppendToReady({"batch", std::vector<std::string>{"a"}}, "READY:0|");
    std::string ready;
    VirtualBatchMap selected;
    // Rejecting the folder a leaves b.txt alone, so the total drops from 12 to 7. The ready output
    // gets the text back without the selection; that matters because TryParseReadyMessage refuses
    // a text with a second bar.
    ASSERT_TRUE(TransferProtocolGuards::TryApplyReadySelection(good, map, ready, selected));
    EXPECT_EQ(ready, "READY:0|");
    ASSERT_EQ(selected.Files.size(), 1u);
    EXPECT_EQ(selected.Files[0].RelativePath, "b.txt");
    EXPECT_EQ(selected.TotalVirtualBytes, 7);

    // In order: the selection names another batch; it rejects both items and would leave nothing
    // to send; it names a nested path instead of a top-level item; its payload is not Base64; its
    // JSON spells the members without the underscore. The accepted text after the loop shows that
    // letter case may differ, but the underscore has to be there.
    const std::string refused[] = {
        TransferItemSelection::AppendToReady({"other", std::vector<std::string>{"a"}}, "READY:0|"),
        TransferItemSelection::AppendToReady({"batch", std::vector<std::string>{"a", "b.txt"}}, "READY:0|"),
        TransferItemSelection::AppendToReady({"batch", std::vector<std::string>{"a/1.txt"}}, "READY:0|"),
        "READY:0||not base64!",
        "READY:0||" + Base64Encode(std::string("{\"BatchId\":\"batch\",\"RejectedItems\":[\"a\"]}")),
    };
    for (const auto& message : refused) {
        SCOPED_TRACE(message);
        EXPECT_FALSE(TransferProtocolGuards::TryApplyReadySelection(message, map, ready, selected));
    }
    // Upper-case member names read like lower-case ones.
    EXPECT_TRUE(TransferProtocolGuards::TryApplyReadySelection(
        "READY:0||" + Base64Encode(std::string("{\"BATCH_ID\":\"batch\",\"REJECTED_ITEMS\":[\"a\"]}")), map, ready,
        selected));
}

TEST(CancelledMessageTest, BuildAndParseTable) {
    // A missing value and a blank one are treated alike, so both calls give the bare word without
    // a colon.
    EXPECT_EQ(QuicPeer::BuildCancelledControlMessage(std::nullopt, std::nullopt), "CANCELLED");
    EXPECT_EQ(QuicPeer::BuildCancelledControlMessage(" ", "  "), "CANCELLED");
    // The detail travels as Base64, whose alphabet has neither a colon nor a bar, so nothing in
    // the detail can be mistaken for a separator. The row with a|b below reads such a detail back
    // whole.
    EXPECT_EQ(QuicPeer::BuildCancelledControlMessage("FILES_CHANGED", "a/b.txt: changed"),
              "CANCELLED:FILES_CHANGED|" + Base64Encode(std::string("a/b.txt: changed")));
    // A detail without a code still reaches the reader.
    const std::string noCode = QuicPeer::BuildCancelledControlMessage(" ", "disk full");
    // The blank code becomes an empty field, but the colon and the bar stay, since the parser
    // needs them to find the detail. It then returns an empty code together with the decoded text.
    EXPECT_EQ(noCode, "CANCELLED:|" + Base64Encode(std::string("disk full")));
    EXPECT_EQ(QuicPeer::ParseCancelledControlMessage(noCode),
              std::make_pair(std::string(), std::optional<std::string>("disk full")));
    struct Row {
        std::string Message;
        std::string Code;
        std::optional<std::string> Detail;
    };
    // A damaged detail does not cost the code: when it is empty, not Base64 or blank after
    // decoding, the detail is nullopt and the code is still returned. The byte FF is not valid
    // UTF-8 and comes back as U+FFFD, which is EF BF BD in UTF-8. CANCELLEDX lacks the colon after
    // the word and yields no code.
    const Row rows[] = {
        {"CANCELLED", "", std::nullopt},
        {"CANCELLED:", "", std::nullopt},
        {"CANCELLED:OFFER_CANCELLED", "OFFER_CANCELLED", std::nullopt},
        {"CANCELLED:FILES_CHANGED|", "FILES_CHANGED", std::nullopt},
        {"CANCELLED:FILES_CHANGED|%%%", "FILES_CHANGED", std::nullopt},
        {"CANCELLED:X|" + Base64Encode(std::string("  ")), "X", std::nullopt},
        {"CANCELLED:X|" + Base64Encode(std::string("d\xff")), "X", "d\xEF\xBF\xBD"},
        {"CANCELLED:X|" + Base64Encode(std::string("a|b")), "X", "a|b"},
        {"CANCELLEDX", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Message);
        const auto [code, detail] = QuicPeer::ParseCancelledControlMessage(row.Message);
        EXPECT_EQ(code, row.Code);
        EXPECT_EQ(detail, row.Detail);
    }
}

TEST(ByteCountTest, FewerAndMoreFail) {
    EXPECT_NO_THROW(TransferProtocolGuards::EnsureExpectedByteCount(5, 5));
    // Too few and too many bytes raise different types: 4 of 5 is an early end of the stream, 6 of
    // 5 is invalid data.
    EXPECT_THROW(TransferProtocolGuards::EnsureExpectedByteCount(4, 5), EndOfStreamException);
    // EXPECT_THROW checks the type alone, so the message is compared in a handler. FAIL reports
    // the case where nothing was thrown, and an exception of another type leaves the test body and
    // fails it as well.
    try {
        TransferProtocolGuards::EnsureExpectedByteCount(6, 5);
        FAIL();
    } catch (const InvalidDataException& e) {
        EXPECT_STREQ(e.what(), "Transfer stream exceeded its expected length of 5 virtual bytes.");
    }
}

// A resume of a batch whose names hold a backslash checks the last committed range and cuts the staged tail in the
// files the chunk writer staged, d/a.bin and d/b.bin.
TEST(PrepareStagingTest, ResumeFindsFilesStagedUnderABackslashName) {
    testkit::TempDir dir;
    TransferStorageCheckpointStore store(testkit::CopyTemplateDatabase(dir / "brevantix.db"));
    std::string bytes;
    // The content repeats the alphabet, so a range that is shifted by a few bytes has other
    // content and another hash.
    for (int i = 0; i < 600; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    VirtualBatchMap map;
    map.BatchId = "b1";
    // Each entry gives a length and its range in the batch with an exclusive end: a.bin covers 0
    // to 300 and b.bin 300 to 600. The names keep their backslash here, while the files written
    // below lie in a real folder d; the code under test has to bring the two together.
    map.Files = {{"", "d\\a.bin", 300, 0, 300, 0}, {"", "d\\b.bin", 300, 300, 600, 0}};
    map.TotalVirtualBytes = 600;
    const std::string staging = (dir / ".bx_part_b1").string();
    WriteFile(fs::path(staging) / "d" / "a.bin", bytes.substr(0, 300));
    // Only 150 of the 300 bytes of b.bin are staged, so the staged data reaches batch offset 450,
    // which is 50 bytes beyond the checkpoint's offset of 400.
    WriteFile(fs::path(staging) / "d" / "b.bin", bytes.substr(300, 150));
    TransferStorageCheckpoint checkpoint;
    // The hashed range from 100 to 400 crosses the border between the files: 200 bytes come from
    // a.bin and 100 from b.bin. The hash can match only if both are found under their staged
    // names, so the Resumable status below depends on the translation of the backslash.
    checkpoint.RangeStart = 100;
    checkpoint.SafeOffset = 400;
    checkpoint.RangeHash = Sha256Hex::Of(std::string_view(bytes).substr(100, 300));
    store.Save("b1", staging, checkpoint);

    const ResumeInspectionResult inspected =
        StorageResumeInspector::Inspect(map.GetNetworkManifest(), staging, &store, nullptr);
    EXPECT_EQ(inspected.Status, ResumeInspectionStatus::Resumable);
    EXPECT_EQ(inspected.Offset, 400);
    // Bytes past offset 400 are not covered by the checkpoint and have to go before new data is
    // appended. b.bin starts at 300, so 100 of its 150 bytes remain, while a.bin ends before the
    // cut and stays whole.
    TransferProtocolGuards::PrepareStagingForReceive(map, staging, 400, &store);
    EXPECT_EQ(Snapshot(staging), (std::map<std::string, std::string>{{"d", "<dir>"},
                                                                      {"d/a.bin", bytes.substr(0, 300)},
                                                                      {"d/b.bin", bytes.substr(300, 100)}}));
}

TEST(FailureDetailTest, ChainsAndLocks) {
    std::exception_ptr changed;
    try {
        try {
            throw SenderFileChangedException("dir/f.txt", "/abs/dir/f.txt", "length changed");
        } catch (...) {
            // throw_with_nested has to be called inside the handler, because it stores the
            // exception being handled at that moment as the inner link. The outer message holds an
            // absolute path on purpose, to show that it does not end up in the detail.
            std::throw_with_nested(InvalidOperationException("outer /abs/dir"));
        }
    } catch (...) {
        changed = std::current_exception();
    }
    // Both functions look through the outer exception and build the text from the inner one: the
    // relative path, a colon and the reason. The absolute path that the exception also carries
    // must stay out of it, since a sender's detail can reach the other side.
    EXPECT_EQ(QuicPeer::GetSafeRemoteSenderFailureDetail(changed), "dir/f.txt: length changed");
    EXPECT_EQ(QuicPeer::GetTransferFailureDetail(changed), "dir/f.txt: length changed");

    std::exception_ptr denied;
    try {
        try {
            // Three links this time, from the outside in: top, io, denied here. The interesting
            // exception is the innermost, so looking at the outer one or two would not be enough.
            try {
                throw UnauthorizedAccessException("denied here");
            } catch (...) {
                std::throw_with_nested(IOException("io"));
            }
        } catch (...) {
            std::throw_with_nested(InvalidOperationException("top"));
        }
    } catch (...) {
        denied = std::current_exception();
    }
    // The two functions part ways here: the remote variant gives no text at all for this chain,
    // while the local one returns the innermost message. The lock check also follows the chain and
    // treats the denied access as a locked file.
    EXPECT_EQ(QuicPeer::GetSafeRemoteSenderFailureDetail(denied), std::nullopt);
    EXPECT_EQ(QuicPeer::GetTransferFailureDetail(denied), "denied here");
    EXPECT_TRUE(QuicPeer::IsFileLockedException(denied));
    // Counterexamples first: a missing file and a plain invalid operation are not locks. The last
    // IOException is built from its message alone, so it is recognised by that text.
    EXPECT_FALSE(QuicPeer::IsFileLockedException(std::make_exception_ptr(FileNotFoundException("missing", ENOENT))));
    EXPECT_TRUE(QuicPeer::IsFileLockedException(std::make_exception_ptr(
        InvalidOperationException("x"))) == false);
    EXPECT_TRUE(QuicPeer::IsFileLockedException(
        std::make_exception_ptr(IOException("The file is being used by another process."))));
}

// --- Two sessions over loopback QUIC ---

class BatchFlowTest : public FlowPairTest {};

TEST_F(BatchFlowTest, TreeWithEmptyFoldersLargeAndSmallFilesArrivesByteIdentical) {
    const fs::path root = m_dir / "src" / "project";
    fs::create_directories(root / "empty" / "nested" / "deeper");
    fs::create_directories(root / "also-empty");
    WriteFile(root / "big.bin", RandomBytes(40u << 20, 1));
    for (int i = 0; i < 100; ++i) {
        // The sizes grow in steps of 37 bytes from 0 to 3663, so f0.txt is an empty file and the
        // others are tiny next to the 40 MiB of big.bin. The index is also the second argument of
        // RandomBytes, which gives the files different content.
        WriteFile(root / "small" / ("f" + std::to_string(i) + ".txt"), RandomBytes(static_cast<size_t>(i * 37), i));
    }
    Connect();
    const auto sent = Offer({root.string()});
    const auto received = WaitForOffer();
    Accept();
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    EXPECT_EQ(Snapshot(SaveFolder() / "project"), Snapshot(root));
    // A finished attempt does not by itself say that the last progress report has been logged, so
    // the test waits for it before it reads the count. At one report per 50 ms, the 200 allowed
    // below correspond to ten seconds of transfer.
    EXPECT_TRUE(m_receiverLog->WaitFor([&] { return m_receiverLog->SawFinal; }));
    EXPECT_TRUE(m_senderLog->WaitFor([&] { return m_senderLog->SawFinal; }));
    // Reports are rate limited (one per 50 ms at most, plus the final one).
    EXPECT_LT(m_receiverLog->ProgressReports, 2 + 200);
    EXPECT_EQ(m_receiver->State(), PeerState::Completed);
    EXPECT_EQ(m_sender->State(), PeerState::Completed);
}

// A backslash is a legal character of a Linux name, but a separator in a batch path: the receiver stages, checks
// and publishes "a\b.txt" as the file b.txt in the folder a, beside an ordinary a/c.txt, and keeps no staging folder.
TEST_F(BatchFlowTest, NameWithABackslashArrivesAsAFolderAndAFile) {
    const fs::path root = m_dir / "src" / "project";
    WriteFile(root / "a\\b.txt", RandomBytes(3u << 20, 21));
    WriteFile(root / "a" / "c.txt", "c");
    // On disk this is one name with two backslashes. The receiver has to make the folders x and
    // x/y, which the source does not have, and to publish a file without a single byte of content.
    WriteFile(root / "x\\y\\z.bin", "");
    WriteFile(root / "plain.txt", "plain");
    Connect();
    const auto sent = Offer({root.string()});
    const auto received = WaitForOffer();
    Accept();
    // The receiver's own failure detail is printed along with a wrong status, since the status
    // alone would not say which step went wrong.
    EXPECT_EQ(Result(received), FileTransferStatus::Completed) << m_receiver->LastTransferFailureDetail().value_or("");
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    std::map<std::string, std::string> published = Snapshot(SaveFolder());
    // The large content is compared with == inside EXPECT_TRUE and then replaced by a short
    // marker. EXPECT_EQ, here or on the whole map, would print 3 MiB of random bytes on a
    // mismatch. RandomBytes gives the same bytes again for the same size and second argument.
    EXPECT_TRUE(published["project/a/b.txt"] == RandomBytes(3u << 20, 21));
    published["project/a/b.txt"] = "<3 MiB>";
    const std::map<std::string, std::string> expected = {
        {"project", "<dir>"},          {"project/a", "<dir>"},      {"project/a/b.txt", "<3 MiB>"},
        {"project/a/c.txt", "c"},      {"project/plain.txt", "plain"}, {"project/x", "<dir>"},
        {"project/x/y", "<dir>"},      {"project/x/y/z.bin", ""}};
    EXPECT_EQ(published, expected);
}

// The receiver announces its post-transfer webhook: "RECEIVED_BATCH:OK" then does not end the sender's attempt;
// the webhook's outcome does, as Completed. An outcome without an announcement before it only raises the event.
TEST_F(BatchFlowTest, PostTransferWebhookHoldsTheEndOfTheAttemptUntilItsOutcome) {
    const fs::path root = m_dir / "src" / "tree";
    WriteFile(root / "a.txt", "alpha");
    Connect();
    // Shared with the handlers, which may outlive this body until the fixture tears the sessions down.
    struct Seen {
        std::mutex Mutex;
        std::condition_variable Changed;
        bool ReceivedBatch = false, Marker = false;
        int WebhookEvents = 0;
    };
    auto seen = std::make_shared<Seen>();
    // The flags are combined with their old value, so a later text cannot clear them. The filter
    // returns false for MARKER, a text made up for this test, to keep it from being handled as a
    // real control message.
    m_sender->SetInboundFilter([seen](std::string& text) {
        std::lock_guard lock(seen->Mutex);
        seen->ReceivedBatch = seen->ReceivedBatch || text.starts_with("RECEIVED_BATCH:OK");
        seen->Marker = seen->Marker || text == "MARKER";
        seen->Changed.notify_all();
        return text != "MARKER";
    });
    m_sender->OnWebhookStateReceived.Add([seen](const PeerWebhookMessage&) {
        std::lock_guard lock(seen->Mutex);
        ++seen->WebhookEvents;
        seen->Changed.notify_all();
    });
    auto notice = [&](PeerWebhookState state) {
        AwaitOn(Executor(), m_receiver->QueueControlMessage(PeerWebhookMessage::Encode({state, std::nullopt})).WaitAsync());
    };
    // The predicate runs with the mutex held, and both handlers take the same mutex before they
    // change a field, so no change can slip in between the check and the wait. If the event does
    // not come within kFlowWait, the result is false and the test fails instead of hanging.
    auto waitFor = [&](auto predicate) {
        std::unique_lock lock(seen->Mutex);
        return seen->Changed.wait_for(lock, kFlowWait, predicate);
    };

    const auto sent = Offer({root.string()});
    const auto received = WaitForOffer();
    notice(PeerWebhookState::PostAccepted);  // no announcement yet: only the event
    notice(PeerWebhookState::PostProcessing);
    Accept();
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    ASSERT_TRUE(waitFor([&] { return seen->ReceivedBatch; }));
    // The reader hands the sender one text at a time: once the marker behind it arrives, RECEIVED_BATCH was handled.
    AwaitOn(Executor(), m_receiver->QueueControlMessage("MARKER").WaitAsync());
    ASSERT_TRUE(waitFor([&] { return seen->Marker; }));
    // Both notices sent before the acceptance raised their event. PostAccepted came without an
    // announcement and did nothing else; PostProcessing then served as the announcement, which is
    // why the attempt is still open although RECEIVED_BATCH:OK has been handled.
    EXPECT_EQ(seen->WebhookEvents, 2);
    EXPECT_FALSE(sent.GetTask().IsCompleted()) << "RECEIVED_BATCH ended the attempt while the webhook ran";
    EXPECT_NE(m_sender->State(), PeerState::Completed);

    // The same state that had no effect on the attempt earlier now completes it, because the
    // announcement has been made in between.
    notice(PeerWebhookState::PostAccepted);
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_TRUE(m_senderLog->WaitFor([&] { return m_sender->State() == PeerState::Completed; }));
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(root));
}

TEST_F(BatchFlowTest, PartialAcceptanceSendsOnlyTheAcceptedItems) {
    const fs::path src = m_dir / "src";
    WriteFile(src / "keep" / "a.txt", "keep me");
    WriteFile(src / "drop" / "b.txt", "drop me");
    WriteFile(src / "top.txt", "top");
    Connect();
    const auto sent = Offer({(src / "keep").string(), (src / "drop").string(), (src / "top.txt").string()});
    const auto received = WaitForOffer();
    // The rejection has to be recorded before Accept, because the selection travels to the sender
    // with the answer to the offer. The name is that of a top-level item, not of the file inside
    // it.
    m_receiver->RejectReceiverTopLevelItems({"drop"});
    Accept();
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    // Comparing the whole save folder also shows that no empty folder named drop was left behind.
    EXPECT_EQ(Snapshot(SaveFolder()), (std::map<std::string, std::string>{
                                          {"keep", "<dir>"}, {"keep/a.txt", "keep me"}, {"top.txt", "top"}}));
}

TEST_F(BatchFlowTest, RefusedOfferAndDecisionFailureEndTheAttempt) {
    WriteFile(m_dir / "src" / "a.txt", "x");
    Connect();
    auto sent = Offer({(m_dir / "src" / "a.txt").string()});
    auto received = WaitForOffer();
    // A default-constructed decision means refusal. Setting the completion source directly takes
    // the place of the user's answer.
    m_receiver->FileOfferDecisionTcs().TrySetResult(FileOfferDecision{});
    EXPECT_EQ(Result(sent), FileTransferStatus::RejectedUnwanted);
    EXPECT_EQ(Result(received), FileTransferStatus::RejectedUnwanted);

    // Accepted without a save folder: the failure is logged and answered, never a hang.
    sent = Offer({(m_dir / "src" / "a.txt").string()});
    // The argument is the number of offers to wait for within this connection. The first offer has
    // already been seen, so a second round on the same sessions has to ask for 2.
    received = WaitForOffer(2);
    // The decision accepts but has neither a save folder nor a staging folder. Both attempts must
    // still end, and the reason is kept on the receiver as its failure detail.
    m_receiver->FileOfferDecisionTcs().TrySetResult(FileOfferDecision{true, std::nullopt, std::nullopt, 0});
    EXPECT_EQ(Result(sent), FileTransferStatus::RejectedUnwanted);
    EXPECT_EQ(Result(received), FileTransferStatus::RejectedUnwanted);
    EXPECT_EQ(m_receiver->LastTransferFailureDetail(), "Save folder not initialized.");
}

TEST_F(BatchFlowTest, SenderWithdrawsItsOffer) {
    WriteFile(m_dir / "src" / "a.txt", "x");
    Connect();
    const auto sent = Offer({(m_dir / "src" / "a.txt").string()});
    const auto received = WaitForOffer();
    // The receiver has not decided yet, so the withdrawal ends both attempts as CancelledOffer,
    // which is a different status from cancelling a transfer that is already running.
    AwaitOn(Executor(), m_sender->CancelBatchOffer());
    EXPECT_EQ(Result(sent), FileTransferStatus::CancelledOffer);
    EXPECT_EQ(Result(received), FileTransferStatus::CancelledOffer);
    EXPECT_EQ(m_sender->State(), PeerState::Idle);
    // The cancelling call was awaited on the sender, so its state is checked at once. The receiver
    // learns of the withdrawal from a message and resets in its own time, hence the wait.
    EXPECT_TRUE(m_receiverLog->WaitFor([&] { return m_receiver->State() == PeerState::Idle; }));
}

// Sends raw control texts from the sender's side and waits for the receiver's answer on the sender's attempt.
class RawOfferTest : public FlowPairTest {
protected:
    // The attempt has to be installed before the text is queued: the receiver's answer completes
    // the attempt that is set on the sender, and a quick answer could otherwise find none. The
    // text goes out as given, without the scan and the manifest of a normal offer, and the attempt
    // set here replaces any earlier one on the sender.
    FileTransferStatus OfferRaw(const std::string& text) {
        TaskCompletionSource<FileTransferStatus> attempt;
        m_sender->SetFileTransferCompleted(attempt);
        m_sender->QueueControlMessage(text);
        return Result(attempt);
    }
};

TEST_F(RawOfferTest, MalformedManifestsAreRefusedAndTheChannelStays) {
    Connect();
    // In order: text that is not JSON; an object without a total and files; a manifest whose
    // relative path climbs out of the batch with ../; an empty object followed by one bar instead
    // of two.
    const std::string bad[] = {"BATCH_OFFER:not json|id|det", "BATCH_OFFER:{\"BatchId\":\"b\"}|id|det",
                               "BATCH_OFFER:{\"BatchId\":\"b\",\"TotalVirtualBytes\":1,\"Files\":[{\"RelativePath\":"
                               "\"../x\",\"Length\":1,\"VirtualStartByte\":0,\"VirtualEndByte\":1,"
                               "\"LastWriteTimeUtc\":\"2024-01-01T00:00:00+00:00\"}]}|id|det",
                               "BATCH_OFFER:{}|only-one-bar"};
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        // The sender's own machine stays idle: its attempt is completed by the receiver's REJECTED answer.
        EXPECT_EQ(OfferRaw(text), FileTransferStatus::RejectedMalformed);
        // The next text may go out only when the receiver is idle again. An offer that arrives
        // during another one is answered with RejectedAlreadyReceiving, as the next test shows,
        // and not with the status expected here.
        EXPECT_TRUE(m_receiverLog->WaitFor([&] { return m_receiver->State() == PeerState::Idle; }));
    }
    // A proper offer still goes through afterwards.
    WriteFile(m_dir / "src" / "a.txt", "x");
    const auto sent = Offer({(m_dir / "src" / "a.txt").string()});
    WaitForOffer();
    Accept();
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
}

TEST_F(RawOfferTest, SecondOfferWhileNegotiatingIsRefusedWithoutTouchingTheFirst) {
    WriteFile(m_dir / "src" / "a.txt", "abc");
    Connect();
    Offer({(m_dir / "src" / "a.txt").string()});
    const auto received = WaitForOffer();
    // The second offer carries the sender's own valid manifest, so its content gives no ground for
    // a refusal and the receiver's being busy is what is tested.
    const std::string manifest = CoreJsonContext::Default().Serialize(m_sender->SenderMap()->GetNetworkManifest());
    EXPECT_EQ(OfferRaw("BATCH_OFFER:" + manifest + "|t|d"), FileTransferStatus::RejectedAlreadyReceiving);
    // The receiver's attempt under negotiation is untouched.
    EXPECT_FALSE(received.GetTask().IsCompleted());
    EXPECT_EQ(m_receiver->State(), PeerState::Negotiating);
    EXPECT_TRUE(m_receiver->GetReceiverMap() != nullptr);
    // TrySetResult returns true only for a source that has not been completed yet, so this line
    // also shows that the refused second offer did not settle the decision on the first.
    EXPECT_TRUE(m_receiver->FileOfferDecisionTcs().TrySetResult(FileOfferDecision{}));
    EXPECT_EQ(Result(received), FileTransferStatus::RejectedUnwanted);
}

TEST_F(RawOfferTest, ReadyWithoutAnOfferIsRefused) {
    Connect();
    // The sender has no map and refuses it.
    TaskCompletionSource<FileTransferStatus> receiverSide;
    // The roles are turned round: here the receiver speaks first, and the attempt installed on its
    // side picks up the sender's refusal.
    m_receiver->SetFileTransferCompleted(receiverSide);
    m_receiver->QueueControlMessage("READY:0|");
    EXPECT_EQ(Result(receiverSide), FileTransferStatus::RejectedMalformed);
}

// Its own session: the refusal above resets the sender's attempt (and its send paths) asynchronously.
TEST_F(RawOfferTest, ReadyBeyondTheBatchIsRefused) {
    WriteFile(m_dir / "src" / "a.txt", "abc");
    Connect();
    const auto sent = Offer({(m_dir / "src" / "a.txt").string()});
    const auto received = WaitForOffer();
    // The batch holds 3 bytes, so offset 99 lies beyond its end. The text is queued directly,
    // without a decision by the receiver, and the sender's refusal has to end the attempts on both
    // sides.
    m_receiver->QueueControlMessage("READY:99|");
    EXPECT_EQ(Result(sent), FileTransferStatus::RejectedMalformed);
    EXPECT_EQ(Result(received), FileTransferStatus::RejectedMalformed);
}

TEST_F(BatchFlowTest, SourceChangedWhileSendingCancelsWithRelativeDetail) {
    const fs::path root = m_dir / "src" / "tree";
    WriteFile(root / "first.bin", RandomBytes(6u << 20, 3));
    WriteFile(root / "second.bin", RandomBytes(1u << 20, 4));
    Connect();
    // At 2 MiB per second the 6 MiB of first.bin take about three seconds. That is the time left
    // after the first progress to replace second.bin, and the test counts on first.bin being sent
    // before it.
    m_sender->SetUploadLimitBytesPerSecond(2 << 20);  // slow enough to change a file before it is read, even under load
    const auto sent = Offer({root.string()});
    const auto received = WaitForOffer();
    Accept();
    // Progress shows that the batch was scanned and accepted with second.bin at 1 MiB. Growing the
    // file before that point would simply offer the new length, and nothing would be cancelled.
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiverLog->LastProgress > 0; }));
    WriteFile(root / "second.bin", RandomBytes(2u << 20, 5));  // longer now
    EXPECT_EQ(Result(sent), FileTransferStatus::CancelledFilesChanged);
    EXPECT_EQ(Result(received), FileTransferStatus::CancelledFilesChanged);
    const auto detail = m_receiver->LastTransferFailureDetail();
    ASSERT_TRUE(detail.has_value());
    EXPECT_TRUE(detail->starts_with("tree/second.bin: ")) << *detail;
    // The detail crosses to the other machine, so it may name the file relative to the batch but
    // must not reveal where the sender keeps it.
    EXPECT_EQ(detail->find(m_dir.Path().string()), std::string::npos);
}

TEST_F(BatchFlowTest, CancelMidTransferEndsBothSides) {
    const fs::path root = m_dir / "src" / "tree";
    WriteFile(root / "big.bin", RandomBytes(8u << 20, 6));
    Connect();
    // 8 MiB at 4 MiB per second last about two seconds, so a cancellation at the first progress
    // meets a transfer that is still running.
    m_sender->SetUploadLimitBytesPerSecond(4 << 20);
    const auto sent = Offer({root.string()});
    const auto received = WaitForOffer();
    Accept();
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiverLog->LastProgress > 0; }));
    AwaitOn(Executor(), m_receiver->CancelTransfer());
    EXPECT_EQ(Result(received), FileTransferStatus::Cancelled);
    EXPECT_EQ(Result(sent), FileTransferStatus::Cancelled);
    EXPECT_TRUE(m_senderLog->WaitFor([&] { return m_sender->State() == PeerState::Idle; }));
}

TEST_F(BatchFlowTest, LeavingMakesThePeerSeePeerLeft) {
    const fs::path root = m_dir / "src" / "tree";
    WriteFile(root / "big.bin", RandomBytes(8u << 20, 7));
    Connect();
    m_sender->SetUploadLimitBytesPerSecond(4 << 20);
    const auto sent = Offer({root.string()});
    WaitForOffer();
    Accept();
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiverLog->LastProgress > 0; }));
    AwaitOn(Executor(), m_receiver->LeaveRoomAsync());
    ASSERT_TRUE(m_senderLog->WaitFor([&] { return !m_senderLog->Disconnects.empty(); }));
    {
        // Disconnects is filled by the session's handlers while the test runs, so the entry is
        // read under the log's mutex. The flag is true for a peer that left on purpose; the test
        // that kills the connection expects false.
        std::lock_guard lock(m_senderLog->Mutex);
        EXPECT_EQ(m_senderLog->Disconnects.front(), std::make_pair(std::string(QuicPeer::PeerLeftMessage), true));
    }
    EXPECT_EQ(Result(sent), FileTransferStatus::Cancelled);
}

// Pause and resume with the sender's and the receiver's pause; the batch continues from the staged offset.
class PauseFlowTest : public FlowPairTest, public ::testing::WithParamInterface<int> {};

TEST_P(PauseFlowTest, PauseAndResumeContinueFromTheStagedOffset) {
    const int mode = GetParam();  // 0 sender, 1 receiver, 2 both
    testkit::LogCapture log;
    const fs::path root = m_dir / "src" / "tree";
    WriteFile(root / "big.bin", RandomBytes(24u << 20, 8));
    Connect();
    m_sender->SetUploadLimitBytesPerSecond(8 << 20);
    const auto sent = Offer({root.string()});
    const auto received = WaitForOffer();
    Accept();
    // 18 of 24 MiB have arrived, and at 8 MiB per second the remaining 6 take under a second more.
    // The pause thus falls into a running transfer with plenty already staged.
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiverLog->LastProgress >= (18 << 20); }));
    // In mode 2 the sender is the first to pause and the receiver adds its own pause afterwards.
    auto pauser = mode == 1 ? m_receiver : m_sender;
    auto other = mode == 1 ? m_sender : m_receiver;
    AwaitOn(Executor(), pauser->PauseTransfer());
    EXPECT_EQ(pauser->CurrentPauseInitiator(), PauseInitiator::Local);
    // Both conditions are awaited because a side can note the other's pause before its state turns
    // to Paused; the test that pauses right after the acceptance relies on that gap.
    ASSERT_TRUE(m_receiverLog->WaitFor([&] {
        return other->CurrentPauseInitiator() == PauseInitiator::Remote && other->State() == PeerState::Paused;
    }));
    if (mode == 2) {
        AwaitOn(Executor(), other->PauseTransfer());
        EXPECT_EQ(other->CurrentPauseInitiator(), PauseInitiator::Both);
        ASSERT_TRUE(m_receiverLog->WaitFor([&] { return pauser->CurrentPauseInitiator() == PauseInitiator::Both; }));
        AwaitOn(Executor(), pauser->ResumeTransfer());  // releases its part only
        // Each side names the pause from its own point of view. Once the first holder lets go, the
        // one pause that remains reads as Remote there and as Local on the side that still holds
        // it, and the transfer has to stay paused until that side resumes too.
        EXPECT_EQ(pauser->CurrentPauseInitiator(), PauseInitiator::Remote);
        ASSERT_TRUE(m_receiverLog->WaitFor([&] { return other->CurrentPauseInitiator() == PauseInitiator::Local; }));
        EXPECT_EQ(other->State(), PeerState::Paused);
        m_sender->SetUploadLimitBytesPerSecond(std::nullopt);
        AwaitOn(Executor(), other->ResumeTransfer());
    } else {
        // The side that did not pause cannot resume.
        AwaitOn(Executor(), other->ResumeTransfer());
        // The call returns normally but changes nothing, because the pause belongs to the other
        // side.
        EXPECT_EQ(other->State(), PeerState::Paused);
        m_sender->SetUploadLimitBytesPerSecond(std::nullopt);
        AwaitOn(Executor(), pauser->ResumeTransfer());
    }
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(root));
    // The second run of the send loop started from the staged offset, not from the start.
    const auto runs = log.LinesStartingWith("[Transfer] Sending batch ");
    // The send loop logs one line per run, so exactly two lines mean one run before the pause and
    // one after it. A resume that had wrongly started the loop would show up as a third.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].find(" from offset 0 of "), std::string::npos);
    EXPECT_EQ(runs[1].find(" from offset 0 of "), std::string::npos) << runs[1];
    // An interrupted loop that logs the stream abort names the QUIC error kind that stopped it. (Most pauses end
    // the stream operation through its cancellation first, which logs nothing.)
    const auto aborted = log.LinesStartingWith("[Transfer] Stream cleanly aborted. Reason: ");
    // The list may be empty, and then nothing is checked here; the test asks only that a line that
    // was logged ends in one of these two kinds.
    for (const auto& line : aborted) {
        EXPECT_TRUE(line.ends_with(": StreamAborted") || line.ends_with(": OperationAborted")) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, PauseFlowTest, ::testing::Values(0, 1, 2));

// A pause that the receiver takes right after its acceptance reaches the sender while it still prepares the send
// (here: its persistence of the accepted batch waits): both sides hold the pause before any byte moves, and the
// resume then carries the whole batch.
TEST_F(BatchFlowTest, PauseRightAfterTheAcceptanceHoldsBothSidesBeforeAnyByte) {
    testkit::LogCapture log;
    const fs::path root = m_dir / "src" / "tree";
    WriteFile(root / "a.bin", RandomBytes(1u << 20, 21));
    Connect();
    // This works as a gate: the callback below waits on it, which keeps the sender in its
    // preparation until the test sets the result.
    TaskCompletionSource<void> persisted;
    std::atomic<bool> persisting{false};
    std::shared_ptr<PeerLog> senderLog = m_senderLog;
    m_sender->SetPersistAcceptedBatchAsync(
        [persisted, &persisting, senderLog](const VirtualBatchMap&, CancellationToken) -> asio::awaitable<void> {
            {
                // The test waits for this flag through the log's WaitFor, so the flag is changed
                // under the log's mutex and the change is announced on its condition variable.
                // Without these the waiting thread could miss the change and sleep on.
                std::lock_guard lock(senderLog->Mutex);
                persisting = true;
                senderLog->Changed.notify_all();
            }
            co_await persisted.GetTask().WaitAsync();
        });
    const auto sent = Offer({root.string()});
    const auto received = WaitForOffer();
    Accept();
    ASSERT_TRUE(m_senderLog->WaitFor([&] { return persisting.load(); }));
    // This is the window under test: the receiver is already transferring, while the sender is
    // held in its callback and still negotiating.
    ASSERT_EQ(m_receiver->State(), PeerState::Transferring);
    EXPECT_EQ(m_sender->State(), PeerState::Negotiating);

    AwaitOn(Executor(), m_receiver->PauseTransfer());
    EXPECT_EQ(m_receiver->State(), PeerState::Paused);
    EXPECT_EQ(m_receiver->CurrentPauseInitiator(), PauseInitiator::Local);
    // The gate may open only after the sender has noted the pause. Opened earlier, the sender
    // could start its send loop before the pause reached it, and the check on the log below would
    // depend on timing.
    ASSERT_TRUE(m_senderLog->WaitFor([&] { return m_sender->CurrentPauseInitiator() == PauseInitiator::Remote; }));
    persisted.TrySetResult();
    ASSERT_TRUE(m_senderLog->WaitFor([&] { return m_sender->State() == PeerState::Paused; }));
    EXPECT_EQ(m_sender->CurrentPauseInitiator(), PauseInitiator::Remote);
    EXPECT_TRUE(log.LinesStartingWith("[Transfer] Sending batch ").empty()) << "the send loop ran during the pause";
    EXPECT_FALSE(sent.GetTask().IsCompleted());
    EXPECT_FALSE(received.GetTask().IsCompleted());

    AwaitOn(Executor(), m_receiver->ResumeTransfer());
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(root));
    // One line in all: the pause came before the first run, so the resume starts the batch and
    // does not restart it.
    EXPECT_EQ(log.LinesStartingWith("[Transfer] Sending batch ").size(), 1u);
}

// READY is handled under the attempt and storage generation it was read in: one read under an older attempt or
// generation is dropped, and so is one that arrives while this side holds a pause.
TEST_F(BatchFlowTest, StaleReadyAndReadyDuringOwnPauseAreDropped) {
    testkit::LogCapture log;
    const fs::path root = m_dir / "src" / "tree";
    WriteFile(root / "big.bin", RandomBytes(24u << 20, 12));
    Connect();
    m_sender->SetUploadLimitBytesPerSecond(8 << 20);
    // This offer is made to be withdrawn. Its finished attempt is kept and handed to the sender
    // below as an outdated one.
    const auto first = Offer({root.string()});
    WaitForOffer();
    AwaitOn(Executor(), m_sender->CancelBatchOffer());
    EXPECT_EQ(Result(first), FileTransferStatus::CancelledOffer);
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiver->State() == PeerState::Idle; }));

    const auto sent = Offer({root.string()});
    const auto received = WaitForOffer(2);
    const std::uint64_t generation = m_sender->StorageGeneration();
    struct Case {
        const char* Name;
        std::optional<TaskCompletionSource<FileTransferStatus>> Attempt;
        std::uint64_t Generation;
    };
    // Each case is stale in one respect only: the first pairs the old attempt with the current
    // generation, the second the current attempt with the previous generation. Both must be
    // dropped with a log line and leave the sender negotiating.
    for (const Case& c : {Case{"older attempt", first, generation}, Case{"older generation", sent, generation - 1}}) {
        SCOPED_TRACE(c.Name);
        AwaitOn(Executor(), m_sender->ContinueStorageControlAsOfAsync("READY:0", c.Attempt, c.Generation));
        EXPECT_EQ(m_sender->State(), PeerState::Negotiating);
        EXPECT_FALSE(sent.GetTask().IsCompleted());
    }
    EXPECT_EQ(log.LinesStartingWith("[Storage] Dropping stale READY").size(), 2u);
    EXPECT_TRUE(log.LinesStartingWith("[Transfer] Sending batch ").empty());

    Accept();
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiverLog->LastProgress >= (4 << 20); }));
    AwaitOn(Executor(), m_sender->PauseTransfer());
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiver->State() == PeerState::Paused; }));
    // The attempt and the generation are both current this time, so the sender's own pause is the
    // only ground for dropping this text. Were it handled, the batch would start again from offset
    // 0.
    AwaitOn(Executor(), m_sender->ContinueStorageControlAsOfAsync("READY:0", m_sender->FileTransferCompleted(),
                                                                  m_sender->StorageGeneration()));
    EXPECT_EQ(m_sender->State(), PeerState::Paused);
    EXPECT_EQ(m_sender->CurrentPauseInitiator(), PauseInitiator::Local);
    EXPECT_EQ(log.LinesStartingWith("[Transfer] Sending batch ").size(), 1u) << "the READY restarted the send loop";

    m_sender->SetUploadLimitBytesPerSecond(std::nullopt);
    AwaitOn(Executor(), m_sender->ResumeTransfer());
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(root));
    // One run up to the pause and one after the resume; none of the three READY texts injected
    // above added another.
    EXPECT_EQ(log.LinesStartingWith("[Transfer] Sending batch ").size(), 2u);
}

TEST_F(BatchFlowTest, RateLimitsPaceTheTransfer) {
    const fs::path root = m_dir / "src" / "tree";
    constexpr std::int64_t kTotal = 8 << 20;
    constexpr std::int64_t kLimit = 4 << 20;
    WriteFile(root / "data.bin", RandomBytes(kTotal, 9));
    Connect();
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        // Each round sets one limit and clears the other. With the upload limit left on, the
        // second round would be paced by the sender and would say nothing about the download
        // limit.
        m_sender->SetUploadLimitBytesPerSecond(upload ? std::optional<std::int64_t>(kLimit) : std::nullopt);
        m_receiver->SetDownloadLimitBytesPerSecond(upload ? std::nullopt : std::optional<std::int64_t>(kLimit));
        // The tree saved by the first round is removed, so the second receives the same batch into
        // a clean place.
        fs::remove_all(SaveFolder());
        const auto sent = Offer({root.string()});
        const auto received = WaitForOffer(upload ? 1 : 2);
        Accept();
        EXPECT_EQ(Result(received), FileTransferStatus::Completed);
        EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
        // The limited loop's own average: at the limit, except that the first chunk after the limit is switched
        // on (at most 1 MiB) goes out without delay.
        auto& limited = upload ? m_senderLog : m_receiverLog;
        double average = 0;
        {
            std::lock_guard lock(limited->Mutex);
            average = limited->FinalAverageSpeed;
            limited->FinalAverageSpeed = 0;
        }
        // The limit is never exceeded by more than 10 %. The loop's average also counts its disk work (the final
        // flush waits for the device), so on a machine busy with other writes it can fall well below the limit;
        // the lower bound only catches pacing that throttles far too hard.
        EXPECT_GT(average, 0.4 * kLimit);
        // The first chunk costs no time, so the transfer lasts (kTotal - BufferSize) / kLimit and
        // its average is kTotal divided by that. With a chunk of 1 MiB, for example, 8 MiB take
        // 7/4 seconds, which is about 4.57 MiB per second; the factor 1.1 raises the bound to
        // about 5.03.
        EXPECT_LT(average, 1.1 * kLimit * kTotal / (kTotal - QuicPeer::BufferSize));
    }
}

// True when no other descriptor holds `path` under a lock.
bool IsUnlocked(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened, for instance because it is missing, counts as not unlocked, so
    // a caller that asserts true also requires the file to exist.
    if (fd < 0) return false;
    // A flock lock belongs to the open file description, so this fresh descriptor conflicts even
    // with a lock held by the same process. LOCK_NB returns at once instead of waiting for the
    // holder, and closing the descriptor gives up a lock taken by the probe itself.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST_F(BatchFlowTest, NewSessionResumesAfterTheConnectionWasKilled) {
    const fs::path root = m_dir / "src" / "tree";
    WriteFile(root / "big.bin", RandomBytes(24u << 20, 10));
    WriteFile(root / "small.txt", "tail");
    Connect();
    m_sender->SetUploadLimitBytesPerSecond(8 << 20);
    Offer({root.string()});
    WaitForOffer();
    Accept();
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiverLog->LastProgress >= (18 << 20); }));
    // Kill the connection without a leave code: both sides see a lost connection and keep the batch state.
    AwaitOn(Executor(), m_sender->Connection()->CloseAsync(1));
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return !m_receiverLog->Disconnects.empty(); }));
    // False marks a connection that was lost, in contrast to a peer that left on purpose. Only the
    // lost one is resumed here.
    EXPECT_FALSE(m_receiverLog->Disconnects.front().second);
    // The old sessions have to be gone before the log capture below is installed, since the logger
    // must not be swapped while they log. It also keeps the lines of the first run out of the
    // capture.
    Teardown();

    // A new session offers the same batch; the receiver resumes from what is staged and checkpointed.
    testkit::LogCapture log;
    Connect();
    Offer({root.string()});
    const auto received = WaitForOffer();
    const auto map = m_receiver->GetReceiverMap();
    // The folder name is derived from the batch id. The files of the first session are found here
    // only because offering the same tree again gives the same id.
    const std::string staging = (SaveFolder() / ManifestIntake::GetStagingFolderName(map->BatchId)).string();
    // Stopping the lost session waited for its receive loop: the last checkpoint is saved and the staging file
    // is let go of before a new session can touch the batch.
    ASSERT_TRUE(IsUnlocked(fs::path(staging) / "tree" / "big.bin"));
    const auto checkpoint = m_receiverStore->Load(map->BatchId, staging);
    ASSERT_TRUE(checkpoint.has_value());
    const ResumeInspectionResult inspected =
        StorageResumeInspector::Inspect(map->GetNetworkManifest(), staging, m_receiverStore.get());
    ASSERT_EQ(inspected.Status, ResumeInspectionStatus::Resumable);
    // At least 18 MiB had been reported before the connection was cut, so this allows the
    // checkpoint to trail the progress by about 2 MiB.
    EXPECT_GE(inspected.Offset, 16 << 20);
    EXPECT_EQ(inspected.Offset, checkpoint->SafeOffset);
    // The decision is set by hand because it has to carry the staging folder and the offset just
    // inspected. The offset is the checkpoint's, so the sender continues exactly where the
    // verified data ends.
    m_receiver->FileOfferDecisionTcs().TrySetResult(
        FileOfferDecision{true, SaveFolder().string(), staging, inspected.Offset});
    // The result of the second Offer was not kept, so the sender's current attempt is taken from
    // the session.
    const auto sentAttempt = *m_sender->FileTransferCompleted();
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    EXPECT_EQ(Result(sentAttempt), FileTransferStatus::Completed);
    // Finding the inspected offset in the sender's own log line shows that it really skipped the
    // staged part; a complete tree alone would also result from sending everything again.
    EXPECT_EQ(log.LinesStartingWith(fmt::format("[Transfer] Sending batch {} from offset {} of", map->BatchId,
                                                inspected.Offset))
                  .size(),
              1u);
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(root));
}

// Both sides audit: keys, ids and the rows each side records.
class AuditFlowTest : public FlowPairTest {
protected:
    AuditFlowTest() {
        // Being static, the folder outlives each single test, so the path put into the environment
        // stays valid for the later tests of the program and for code that keeps the path it read
        // first.
        static testkit::TempDir data;  // audit CSV files go below the data folder, never the user's
        ::setenv("XDG_DATA_HOME", data.Path().c_str(), 1);
    }

    // Gives the two sessions matching identities: the same session id, and user ids and keys in
    // which one side's local value is the other's remote one. Each flag takes away one piece:
    // receiverKey the key the receiver signs with, senderKnowsReceiver the public key the sender
    // needs to check that signature. The tests call it after Connect, when the sessions exist, and
    // before anything is offered.
    void ApplyIdentities(bool receiverKey = true, bool senderKnowsReceiver = true) {
        AuditIdentity sender, receiver;
        sender.LocalAuditEnabled = receiver.LocalAuditEnabled = true;
        sender.SessionId = receiver.SessionId = "session-1";
        sender.SigningKey = m_senderKey;
        receiver.SigningKey = receiverKey ? m_receiverKey : nullptr;
        if (senderKnowsReceiver) {
            sender.RemotePublicKeyBase64 = m_receiverKey->PublicKeySpkiBase64();
        }
        receiver.RemotePublicKeyBase64 = m_senderKey->PublicKeySpkiBase64();
        sender.LocalUserId = receiver.RemoteUserId = 11;
        sender.RemoteUserId = receiver.LocalUserId = 22;
        sender.LocalWorkspaceId = receiver.RemoteWorkspaceId = 5;
        m_sender->ApplyAuditIdentity(sender);
        m_receiver->ApplyAuditIdentity(receiver);
    }

    // Each test gets its own pair of keys. The sessions share the key objects with the fixture,
    // which still needs the public halves afterwards to verify the recorded rows.
    std::shared_ptr<AuditSigningKey> m_senderKey = AuditSigningKey::CreateP256();
    std::shared_ptr<AuditSigningKey> m_receiverKey = AuditSigningKey::CreateP256();
};

TEST_F(AuditFlowTest, SignatureRoundWritesVerifiedRowsOnBothSides) {
    const fs::path root = m_dir / "src" / "tree";
    WriteFile(root / "a.txt", "audited");
    fs::create_directories(root / "empty");
    Connect();
    ApplyIdentities();
    const auto sent = Offer({root.string()});
    const auto received = WaitForOffer();
    Accept();
    EXPECT_EQ(Result(sent), FileTransferStatus::Completed);
    EXPECT_EQ(Result(received), FileTransferStatus::Completed);
    ASSERT_TRUE(m_senderLog->WaitFor([&] { return Rows().size() >= 4; }));
    // The wait above is satisfied by four rows or more. The rows are read again after the
    // receiver's closure is done and must then number exactly four, so a surplus row fails the
    // test.
    ASSERT_TRUE(m_receiverLog->WaitFor([&] { return !m_receiver->AuditClosurePending(); }));
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 4u);
    int intent = 0, completed = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.EnvelopeJson);
        (row.Status == "intent" ? intent : completed)++;
        // Both signatures must be present before they are dereferenced below, hence ASSERT. They
        // cover the same envelope text, and each is verified with the public key of the side that
        // made it.
        ASSERT_TRUE(row.SenderSig && row.ReceiverSig);
        EXPECT_EQ(row.SessionId, "session-1");
        EXPECT_EQ(row.TransferId.size(), 32u);
        EXPECT_TRUE(AuditSigning::VerifyCsvSignature(row.EnvelopeJson, *row.SenderSig,
                                                     m_senderKey->PublicKeySpkiBase64()));
        EXPECT_TRUE(AuditSigning::VerifyCsvSignature(row.EnvelopeJson, *row.ReceiverSig,
                                                     m_receiverKey->PublicKeySpkiBase64()));
    }
    EXPECT_EQ(intent, 2);
    EXPECT_EQ(completed, 2);
    EXPECT_EQ(Snapshot(SaveFolder() / "tree"), Snapshot(root));
}

TEST_F(AuditFlowTest, MismatchedDeterministicIdIsRefused) {
    Connect();
    ApplyIdentities();
    WriteFile(m_dir / "src" / "a.txt", "x");
    // The manifest is gathered without sending an offer, so that the raw texts below can join a
    // valid manifest to an id that does not fit it.
    m_sender->SetSendPaths(std::vector<std::string>{(m_dir / "src" / "a.txt").string()});
    AwaitOn(Executor(), m_sender->GatherFilesAsync({}));
    const std::string manifest = CoreJsonContext::Default().Serialize(m_sender->SenderMap()->GetNetworkManifest());
    // The tails hold a wrong id, an empty id and no further fields at all. With auditing on, each
    // is answered as RejectedUnwanted, even the last, although without auditing a text that lacks
    // its fields counts as malformed.
    for (const std::string& tail : {std::string("|t|wrong"), std::string("|t|"), std::string()}) {
        SCOPED_TRACE(tail);
        TaskCompletionSource<FileTransferStatus> attempt;
        m_sender->SetFileTransferCompleted(attempt);
        m_sender->QueueControlMessage("BATCH_OFFER:" + manifest + tail);
        EXPECT_EQ(Result(attempt), FileTransferStatus::RejectedUnwanted);
        ASSERT_TRUE(m_receiverLog->WaitFor([&] { return m_receiver->State() == PeerState::Idle; }));
    }
}

TEST_F(AuditFlowTest, ReadyWithoutVerifiableSignatureIsRefused) {
    WriteFile(m_dir / "src" / "a.txt", "x");
    // Installed before the sessions run: the default logger must not be swapped while they log.
    testkit::LogCapture log;
    Connect();
    ApplyIdentities(true, /*senderKnowsReceiver=*/false);
    const auto sent = Offer({(m_dir / "src" / "a.txt").string()});
    const auto received = WaitForOffer();
    Accept();
    // The side that finds the problem ends with Etc and its peer sees a refusal. The next test has
    // the same two results with the sides exchanged, because there the receiver is the one that
    // cannot go on.
    EXPECT_EQ(Result(sent), FileTransferStatus::Etc);
    EXPECT_EQ(Result(received), FileTransferStatus::RejectedUnwanted);
    const auto lines = log.LinesStartingWith("[Audit] Receiver envelope signature verification FAILED");
    ASSERT_EQ(lines.size(), 1u);
    // The (null) tells a key that was not there from a signature that did not match, which would
    // be logged with the start of a real key.
    EXPECT_NE(lines[0].find("RemotePubKey prefix: (null)"), std::string::npos);
}

TEST_F(AuditFlowTest, ReceiverWithoutSigningKeyAnswersAuditError) {
    WriteFile(m_dir / "src" / "a.txt", "x");
    Connect();
    ApplyIdentities(/*receiverKey=*/false);
    const auto sent = Offer({(m_dir / "src" / "a.txt").string()});
    const auto received = WaitForOffer();
    Accept();
    EXPECT_EQ(Result(received), FileTransferStatus::Etc);
    EXPECT_EQ(Result(sent), FileTransferStatus::RejectedUnwanted);
    // The receiver stops before anything is published, so the accepted file must not appear in the
    // save folder.
    EXPECT_FALSE(fs::exists(SaveFolder() / "a.txt"));
}

}  // namespace
}  // namespace brevantix::testing
