// Save modes end to end: two sessions over loopback QUIC offer a batch that collides with what the receiving
// destination already holds; the receiver applies its save mode before READY and again at publication.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/transfer/receive_policy_exchange.hpp"
#include "tests/transfer/flow_fixture.hpp"

namespace brevantix::testing::receive_policy_flow_test {
namespace {

using Tree = std::map<std::string, std::string>;
// Stands in a tree where a file would have its content, so one map can describe folders and files.
// A file with exactly this text could not be told from a folder.
constexpr const char* kDir = "<dir>";
// These texts are compared word for word with the failure detail on both sides, so a change of
// wording in the engine has to be repeated here.
constexpr const char* kBlocked =
    "The receiving save mode blocked this transfer because destination items already exist. Existing destination "
    "files were not overwritten.";
// Expected when skipping would leave nothing to transfer: the item-wise mode then refuses the
// whole offer instead of accepting an empty one.
constexpr const char* kEveryItem =
    "Every selected item conflicts with existing destination content. Existing destination files were not "
    "overwritten.";
constexpr const char* kFileAndFolder =
    "A file and folder have the same destination name. Overwrite cannot replace a folder.";

// The timestamped transfer folder and the staging folder under fixed names, so trees compare.
std::string Normalized(const std::string& path) {
    static const std::regex transfer("Brevantix_transfer_[0-9]{8}_[0-9]{6}");
    static const std::regex staging("\\.bx_part_[A-Za-z0-9]+");
    return std::regex_replace(std::regex_replace(path, transfer, "Brevantix_transfer_*"), staging, ".bx_part_*");
}

// Entries stay distinct as long as a root holds one transfer folder and one staging folder; two of
// a kind would share the same fixed name. Each row therefore gets a destination of its own.
Tree NormalizedSnapshot(const fs::path& root) {
    Tree tree;
    for (auto& [path, content] : Snapshot(root)) {
        tree[Normalized(path)] = content;
    }
    return tree;
}

// On equal paths the second tree wins. The base is taken by value, so the caller's tree stays as
// it was and can be reused by further rows.
Tree Merged(Tree base, const Tree& more) {
    for (const auto& [path, content] : more) {
        base[path] = content;
    }
    return base;
}

// Every entry of `tree` placed below `folder`, with the folder itself.
Tree Below(const std::string& folder, const Tree& tree) {
    // The folder gets an entry of its own because a snapshot lists it too. Placing "top.txt" below
    // "t" gives "t" and "t/top.txt".
    Tree moved{{folder, kDir}};
    for (const auto& [path, content] : tree) {
        moved[folder + "/" + path] = content;
    }
    return moved;
}

void Plant(const fs::path& root, const Tree& tree) {
    // The map is ordered by path, so a folder such as "docs" comes before "docs/a.txt" and exists
    // when its files are written. Planting over an existing tree adds to it and replaces files of
    // the same name, which the publication cases rely on.
    for (const auto& [path, content] : tree) {
        if (content == kDir) {
            fs::create_directories(root / path);
        } else {
            WriteFile(root / path, content);
        }
    }
}

// Works on a copy. Used where the order of items is not part of what is checked.
std::vector<std::string> Sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

// The offered batch: three top-level items, one of them a folder with a nested folder.
const Tree kOffered = {{"docs", kDir},          {"docs/a.txt", "new a!"}, {"docs/sub", kDir},
                       {"docs/sub/b.txt", "b"}, {"top.txt", "new top"},   {"new.txt", "fresh"}};

// What the sessions reported about the receive policy, for one connected pair.
struct Seen {
    // The three lists are filled by session callbacks and read by the test, so they are touched
    // under the receiver log's mutex.
    std::vector<ReceivePolicyNotice> SenderNotices;
    std::vector<ReceivePolicyNotice> ReceiverNotices;
    std::vector<ReceiveApprovalState> Approvals;
};

class ReceivePolicyFlowTest : public FlowPairTest {
protected:
    // A new pair for every case, with its own trackers.
    void Reconnect() {
        // The old pair is torn down before a new one is connected, and the handlers below are
        // added to the new sessions, so this has to run before a case subscribes or offers.
        Teardown();
        Connect();
        // A new record for each pair. The handlers hold it by shared pointer, so a late callback
        // of the previous pair would write to its own old record and not into the current case.
        auto seen = std::make_shared<Seen>();
        m_seen = seen;
        auto log = m_receiverLog;  // both logs share one mutex and one signal
        m_sender->OnReceivePolicyNotice.Add([seen, log](const ReceivePolicyNotice& notice) {
            // The append happens under the lock and the signal follows it, so a waiting test wakes
            // up and sees the new entry.
            std::lock_guard lock(log->Mutex);
            seen->SenderNotices.push_back(notice);
            log->Changed.notify_all();
        });
        m_receiver->OnReceivePolicyNotice.Add([seen, log](const ReceivePolicyNotice& notice) {
            std::lock_guard lock(log->Mutex);
            seen->ReceiverNotices.push_back(notice);
            log->Changed.notify_all();
        });
        m_receiver->OnReceiveApprovalStateChanged.Add([seen, log](ReceiveApprovalState state) {
            std::lock_guard lock(log->Mutex);
            seen->Approvals.push_back(state);
            log->Changed.notify_all();
        });
    }

    Seen Read() {
        std::lock_guard lock(m_receiverLog->Mutex);
        // Returns a copy, so the test can look through it without holding the lock while callbacks
        // go on.
        return *m_seen;
    }

    // The predicate gets the record directly and takes no lock itself; the waiting is left to the
    // log, whose mutex guards the record. A predicate should not call Read, which would lock that
    // mutex again.
    template <class Predicate>
    bool WaitForSeen(Predicate predicate) {
        return m_receiverLog->WaitFor([&] { return predicate(*m_seen); });
    }

    // The source tree of kOffered, made once; the offered paths are its three top-level items.
    std::vector<std::string> OfferedPaths() {
        const fs::path source = m_dir / "src";
        // The source is only read by the transfers, so later rows reuse the tree planted by the
        // first.
        if (!fs::exists(source)) {
            Plant(source, kOffered);
        }
        return {(source / "docs").string(), (source / "top.txt").string(), (source / "new.txt").string()};
    }

    // The accepting flow: prepare the save mode, then accept; a conflict refuses the offer instead. Returns the
    // skipped items of an accepted offer.
    std::optional<std::vector<std::string>> Decide(ReceiveStoragePolicy policy, const fs::path& destination) {
        // An empty list and no value mean different things here: the first is an accepted offer
        // with nothing skipped, the second a refusal.
        try {
            auto skipped = AwaitOn(
                Executor(), m_receiver->PrepareReceivePolicyAsync(destination.string(), policy, CancellationToken()));
            // Copied before the decision is set. From then on the transfer runs, and the end of
            // the batch clears the approvals.
            m_approvedAtOffer = m_receiver->ApprovedOverwrites();
            // Completes the decision the offer is waiting for, which lets the receiver go on to
            // READY. Preparation must be finished by then, because it determines which items are
            // selected.
            m_receiver->FileOfferDecisionTcs().TrySetResult(
                FileOfferDecision{true, destination.string(), std::nullopt, 0});
            return skipped;
        } catch (const ReceiveConflictException& conflict) {
            // Passes the caught conflict on, so the refusal sent to the other side has the same
            // reason and detail as the local one.
            m_receiver->RejectIncomingOffer(conflict);
            return std::nullopt;
        }
    }

    // The "RECEIVE_POLICY:" texts the sender was handed before a marker sent after them arrived, decoded.
    std::vector<PeerReceivePolicyMessage> SenderPolicyMessages() {
        // The marker has the policy prefix, so it takes the same route to the sender as real
        // policy messages. It is queued last, so once it has arrived, the earlier ones have too;
        // this makes "nothing was sent" checkable without a fixed delay.
        const std::string marker = "RECEIVE_POLICY:{\"marker\":true}";
        m_receiver->QueueControlMessage(marker);
        for (;;) {
            const auto texts = m_sender->PolicyTexts();
            if (std::find(texts.begin(), texts.end(), marker) != texts.end()) {
                break;
            }
            // Waits for one text more than were just seen. If one came in between, the count is
            // already reached and the loop looks again at once.
            if (!m_sender->WaitForPolicyTexts(texts.size() + 1)) {
                ADD_FAILURE() << "the marker never arrived";
                break;
            }
        }
        std::vector<PeerReceivePolicyMessage> messages;
        for (const auto& text : m_sender->PolicyTexts()) {
            if (text != marker) {
                // A text that cannot be decoded makes value() throw and so fails the test, instead
                // of being left out unnoticed.
                messages.push_back(receive_policy::TryDecode(text).value());
            }
        }
        return messages;
    }

    std::shared_ptr<Seen> m_seen = std::make_shared<Seen>();
    std::vector<ApprovedReceiveOverwrite> m_approvedAtOffer;
};

TEST_F(ReceivePolicyFlowTest, EachSaveModePublishesACollidingBatchOrRefusesIt) {
    const Tree existing = {{"docs", kDir}, {"docs/a.txt", "old a"}, {"docs/keep.txt", "keep"}, {"top.txt", "old top"}};
    const std::string transfer = "Brevantix_transfer_*";
    const Tree inTransferFolder = Below(transfer, kOffered);
    // The approval states in the order they are announced. The last None belongs to the end of the
    // batch; a refused offer goes back to None without passing Ready.
    const std::vector<ReceiveApprovalState> accepted = {ReceiveApprovalState::Inspecting, ReceiveApprovalState::Ready,
                                                        ReceiveApprovalState::None};
    const std::vector<ReceiveApprovalState> refused = {ReceiveApprovalState::Inspecting, ReceiveApprovalState::None};
    struct Row {
        const char* Name;
        ReceiveStoragePolicy Policy;
        Tree Existing;
        // Accepted: the skipped items, the destination afterwards and the open path relative to it.
        std::optional<std::vector<std::string>> Skipped;
        // The complete tree expected in the destination, so an extra or a missing entry fails the
        // row as well as a wrong content.
        Tree After;
        // Empty means the destination folder itself.
        std::string OpenPath;
        // Refused: the detail both sides report (status 13).
        std::string Detail;
    };
    // Rename treats docs as one item: the folder becomes "docs (1)" with its content, "top
    // (1).txt" gets its number before the extension, and new.txt keeps its name because nothing is
    // in its way. Overwrite merges instead, so docs/keep.txt survives beside the replaced a.txt.
    // RejectItems leaves out docs as a whole, including docs/sub/b.txt, which collides with
    // nothing.
    const Row rows[] = {
        {"Rename", ReceiveStoragePolicy::Rename, existing, std::vector<std::string>{},
         Merged(existing, {{"docs (1)", kDir},
                           {"docs (1)/a.txt", "new a!"},
                           {"docs (1)/sub", kDir},
                           {"docs (1)/sub/b.txt", "b"},
                           {"top (1).txt", "new top"},
                           {"new.txt", "fresh"}}),
         "", ""},
        {"TransferFolder", ReceiveStoragePolicy::TransferFolder, existing, std::vector<std::string>{},
         Merged(existing, inTransferFolder), transfer, ""},
        {"Overwrite",
         ReceiveStoragePolicy::Overwrite,
         existing,
         std::vector<std::string>{},
         {{"docs", kDir},
          {"docs/a.txt", "new a!"},
          {"docs/keep.txt", "keep"},
          {"docs/sub", kDir},
          {"docs/sub/b.txt", "b"},
          {"top.txt", "new top"},
          {"new.txt", "fresh"}},
         "",
         ""},
        {"RejectTransfer", ReceiveStoragePolicy::RejectTransfer, existing, std::nullopt, existing, "", kBlocked},
        {"RejectItems", ReceiveStoragePolicy::RejectItems, existing, std::vector<std::string>{"docs", "top.txt"},
         Merged(existing, {{"new.txt", "fresh"}}), "new.txt", ""},
        {"RejectItems, every item conflicting", ReceiveStoragePolicy::RejectItems,
         Merged(existing, {{"new.txt", "old new"}}), std::nullopt, Merged(existing, {{"new.txt", "old new"}}), "",
         kEveryItem},
        {"Legacy", ReceiveStoragePolicy::Legacy, existing, std::vector<std::string>{},
         Merged(existing, inTransferFolder), transfer, ""},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // A numbered folder for each row keeps the result of one save mode from becoming the
        // starting content of the next.
        const fs::path destination = m_dir / ("dest-" + std::to_string(index++));
        Plant(destination, row.Existing);
        Reconnect();
        const auto sent = Offer(OfferedPaths());
        const auto received = WaitForOffer();
        const auto skipped = Decide(row.Policy, destination);
        // Fatal, because the skipped list is dereferenced further down for the accepted rows.
        ASSERT_EQ(skipped.has_value(), row.Skipped.has_value());
        // Called on the spot to fix the order: both results are awaited first, and only then is
        // the marker sent, so it follows the policy messages of the whole batch.
        const auto messages = [&] {
            const FileTransferStatus senderResult = Result(sent);
            const FileTransferStatus receiverResult = Result(received);
            if (row.Skipped) {
                EXPECT_EQ(senderResult, FileTransferStatus::Completed);
                EXPECT_EQ(receiverResult, FileTransferStatus::Completed);
            } else {
                EXPECT_EQ(senderResult, FileTransferStatus::RejectedDestinationConflict);
                EXPECT_EQ(receiverResult, FileTransferStatus::RejectedDestinationConflict);
            }
            return SenderPolicyMessages();
        }();
        EXPECT_EQ(NormalizedSnapshot(destination), row.After);
        // Waits instead of comparing once, since the return to None is reported by a callback that
        // may run after the results are there.
        ASSERT_TRUE(WaitForSeen([&](const Seen& s) { return s.Approvals == (row.Skipped ? accepted : refused); }))
            << "approval states seen: " << Read().Approvals.size();
        const Seen seen = Read();

        if (row.Skipped) {
            // Sorted before the comparison, so the expected lists in the rows have to be written
            // in sorted order.
            EXPECT_EQ(Sorted(*skipped), *row.Skipped);
            const auto result = m_receiver->ReceivedFinalizationResult();
            ASSERT_TRUE(result.has_value());
            // A transfer folder has a timestamp in its name, so the open path goes through the
            // same normalisation as the tree. An absent path becomes an empty text and matches no
            // row.
            EXPECT_EQ(Normalized(result->OpenPath.value_or("")),
                      row.OpenPath.empty() ? destination.string() : (destination / row.OpenPath).string());
            EXPECT_FALSE(m_sender->LastReceiveRejection().has_value());
            if (!row.Skipped->empty()) {
                // The READY selection left the skipped items out of what the sender streamed.
                ASSERT_TRUE(m_senderLog->WaitFor([&] { return m_senderLog->SawFinal; }));
                std::lock_guard lock(m_senderLog->Mutex);
                // "fresh" has 5 bytes. Had docs and top.txt been streamed too, the final progress
                // would be higher.
                EXPECT_EQ(m_senderLog->LastProgress, 5) << "only new.txt";
            }
        } else {
            // The receiver refused before READY: its notice and message carry the reason; the sender reports it.
            EXPECT_EQ(m_receiver->LastTransferFailureDetail(), row.Detail);
            EXPECT_EQ(m_sender->LastTransferFailureDetail(), row.Detail);
            EXPECT_EQ(m_sender->LastReceiveRejection(), FileTransferStatus::RejectedDestinationConflict);
            ASSERT_EQ(seen.ReceiverNotices.size(), 1u);
            EXPECT_EQ(seen.ReceiverNotices[0].Kind, ReceivePolicyNoticeKind::Blocked);
            EXPECT_EQ(seen.ReceiverNotices[0].Stage, ReceivePolicyNoticeStage::Offer);
            EXPECT_EQ(seen.ReceiverNotices[0].RejectionStatus, FileTransferStatus::RejectedDestinationConflict);
        }

        // What travelled: "skipped" for skipped items, "rejected" for a refusal, nothing otherwise.
        const bool skippedAny = row.Skipped && !row.Skipped->empty();
        if (!row.Skipped || skippedAny) {
            ASSERT_EQ(messages.size(), 1u);
            const PeerReceivePolicyMessage& message = messages[0];
            EXPECT_EQ(message.Kind, skippedAny ? "skipped" : "rejected");
            EXPECT_EQ(message.Stage, "offer");
            // Skipping some items is no rejection, so its message has no reason.
            EXPECT_EQ(message.Reason, skippedAny ? std::nullopt : std::optional<std::string>("destination_conflict"));
            const std::vector<std::string> everyItem = {"docs", "new.txt", "top.txt"};
            // A refusal names all three offered items, also new.txt, which collides with nothing
            // in the RejectTransfer row: the batch is refused as a whole.
            EXPECT_EQ(Sorted(message.Items.value()), skippedAny ? *row.Skipped : everyItem);
            ASSERT_EQ(seen.SenderNotices.size(), 1u);
            const ReceivePolicyNotice& notice = seen.SenderNotices[0];
            EXPECT_EQ(notice.Kind, skippedAny ? ReceivePolicyNoticeKind::Skipped : ReceivePolicyNoticeKind::Blocked);
            EXPECT_EQ(notice.Stage, ReceivePolicyNoticeStage::Offer);
            // The notice kept by the session and the one handed to the handler must be the same,
            // so late readers and subscribers see equal facts.
            EXPECT_EQ(m_sender->LastReceivePolicyNotice(), notice);
            EXPECT_FALSE(notice.ConflictPaths.empty());
        } else {
            EXPECT_TRUE(messages.empty());
            EXPECT_TRUE(seen.SenderNotices.empty());
            EXPECT_FALSE(m_sender->LastReceivePolicyNotice().has_value());
        }

        if (row.Policy == ReceiveStoragePolicy::Overwrite) {
            // What the offer approved: the two existing files as they were, before anything was replaced.
            EXPECT_EQ(m_approvedAtOffer.size(), 2u);
            // The size check before it is not fatal, so this guards the indexing and still lets
            // the checks below run. "old a" has 5 bytes and "old top" has 7; docs/keep.txt is
            // absent because no offered file has its name.
            if (m_approvedAtOffer.size() == 2u) {
                EXPECT_EQ(m_approvedAtOffer[0].RelativePath, "docs/a.txt");
                EXPECT_EQ(m_approvedAtOffer[0].Length, 5);
                EXPECT_EQ(m_approvedAtOffer[1].RelativePath, "top.txt");
                EXPECT_EQ(m_approvedAtOffer[1].Length, 7);
            }
        }
        // The batch is over: the receive policy starts again from nothing.
        EXPECT_TRUE(m_receiver->ApprovedOverwrites().empty());
        // Rename is the resting value whichever mode the row used, so a mode chosen for one batch
        // does not carry over to the next.
        EXPECT_EQ(m_receiver->ReceiveSaveMode(), ReceiveStoragePolicy::Rename);
        EXPECT_FALSE(m_receiver->ReceiveDestination().has_value());
    }
}

// The destination changes after the offer was accepted and before the staged batch is published: the re-check
// at publication approves what the save mode allows and refuses the rest, without replacing anything it refused.
TEST_F(ReceivePolicyFlowTest, PublicationRechecksTheDestinationAfterItChanged) {
    // After a refusal at publication the staged batch stays complete in its staging folder below
    // the destination.
    const Tree staged = Below(".bx_part_*", kOffered);
    // The folder docs exists already but holds none of the offered files. The rejecting modes
    // therefore accept the offer, and the only conflict is the one planted later.
    const Tree folderOnly = {{"docs", kDir}, {"docs/keep.txt", "keep"}};
    // Every offered item published in place over whatever the destination held.
    const Tree overwritten = Merged(folderOnly, kOffered);
    struct Row {
        const char* Name;
        ReceiveStoragePolicy Policy;
        Tree Existing;
        // Merged into the destination by Plant, so it can add a file, replace one or put a folder
        // where a file was to go.
        Tree Change;  // planted when the receiver starts to finalise
        std::optional<std::string> Refusal;
        Tree After;
    };
    // Overwrite decides anew on what it finds: a file that changed or appeared is replaced, but a
    // folder in the place of top.txt refuses the batch, and docs is not published either.
    // RejectItems no longer skips at this stage: one appeared file blocks all three items. Rename
    // cannot conflict here and picks "new (1).txt" for the name that was taken meanwhile.
    const Row rows[] = {
        {"Overwrite, an approved file changed",
         ReceiveStoragePolicy::Overwrite,
         Merged(folderOnly, {{"top.txt", "old top"}}),
         {{"top.txt", "changed meanwhile"}},
         std::nullopt,
         overwritten},
        {"Overwrite, a file appeared",
         ReceiveStoragePolicy::Overwrite,
         folderOnly,
         {{"docs/a.txt", "appeared"}},
         std::nullopt,
         overwritten},
        {"Overwrite, a folder took a file's name",
         ReceiveStoragePolicy::Overwrite,
         folderOnly,
         {{"top.txt", kDir}, {"top.txt/inner", "x"}},
         kFileAndFolder,
         Merged(Merged(folderOnly, {{"top.txt", kDir}, {"top.txt/inner", "x"}}), staged)},
        {"RejectTransfer, a file appeared",
         ReceiveStoragePolicy::RejectTransfer,
         folderOnly,
         {{"docs/a.txt", "appeared"}},
         kBlocked,
         Merged(Merged(folderOnly, {{"docs/a.txt", "appeared"}}), staged)},
        {"RejectItems, a file appeared",
         ReceiveStoragePolicy::RejectItems,
         folderOnly,
         {{"new.txt", "appeared"}},
         kBlocked,
         Merged(Merged(folderOnly, {{"new.txt", "appeared"}}), staged)},
        {"Rename, a file appeared",
         ReceiveStoragePolicy::Rename,
         folderOnly,
         {{"new.txt", "appeared"}},
         std::nullopt,
         Merged(folderOnly, {{"new.txt", "appeared"},
                             {"docs (1)", kDir},
                             {"docs (1)/a.txt", "new a!"},
                             {"docs (1)/sub", kDir},
                             {"docs (1)/sub/b.txt", "b"},
                             {"top.txt", "new top"},
                             {"new (1).txt", "fresh"}})},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const fs::path destination = m_dir / ("changed-" + std::to_string(index++));
        Plant(destination, row.Existing);
        Reconnect();
        // Added after Reconnect, since that creates the receiver, and before the offer, so it
        // cannot be missed. The change is copied into the handler, which does its writing while
        // the receiver finalises.
        m_receiver->OnFinalizing.Add([destination, change = row.Change] { Plant(destination, change); });
        const auto sent = Offer(OfferedPaths());
        const auto received = WaitForOffer();
        // The offer stage has to succeed in each row; otherwise the refusal checked below could
        // come from there and not from the re-check.
        ASSERT_TRUE(Decide(row.Policy, destination).has_value());
        const FileTransferStatus expected =
            row.Refusal ? FileTransferStatus::RejectedDestinationConflict : FileTransferStatus::Completed;
        EXPECT_EQ(Result(received), expected);
        EXPECT_EQ(Result(sent), expected);
        const auto messages = SenderPolicyMessages();
        EXPECT_EQ(NormalizedSnapshot(destination), row.After);
        // An approved publication sends no policy message, even where files were replaced or
        // renamed, so the refusal checks are left out.
        if (!row.Refusal) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        // The receiver refused at publication: both sides hold a blocked notice of that stage and the reason.
        EXPECT_EQ(m_receiver->LastTransferFailureDetail(), *row.Refusal);
        EXPECT_EQ(m_sender->LastTransferFailureDetail(), *row.Refusal);
        EXPECT_EQ(m_sender->LastReceiveRejection(), FileTransferStatus::RejectedDestinationConflict);
        // The receiver builds its notice locally and the sender gets its own through the message,
        // so running the same checks on both shows that nothing is lost on the way.
        for (const auto& notice : {m_receiver->LastReceivePolicyNotice(), m_sender->LastReceivePolicyNotice()}) {
            ASSERT_TRUE(notice.has_value());
            EXPECT_EQ(notice->Kind, ReceivePolicyNoticeKind::Blocked);
            EXPECT_EQ(notice->Stage, ReceivePolicyNoticeStage::Publication);
            EXPECT_EQ(notice->RejectionStatus, FileTransferStatus::RejectedDestinationConflict);
            EXPECT_EQ(notice->Detail, *row.Refusal);
            // One name collided, but the notice lists the whole batch, because at this stage the
            // batch is refused as a unit.
            EXPECT_EQ(Sorted(notice->Items), (std::vector<std::string>{"docs", "new.txt", "top.txt"}));
        }
        // A single message for the refusal: the accepted offer before it sent none, as no item was
        // skipped.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].Kind, "rejected");
        EXPECT_EQ(messages[0].Stage, "publication");
        EXPECT_EQ(messages[0].Reason, "destination_conflict");
    }
}

}  // namespace
}  // namespace brevantix::testing::receive_policy_flow_test
