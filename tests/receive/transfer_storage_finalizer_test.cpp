/*
 * Drives the publication of a fully received batch from its staging folder into the destination,
 * under each storage policy, on real directories. Prepare stages the files, fills the destination
 * and saves a complete checkpoint, and then Finalize or FinalizeChecked runs the finalizer, the
 * latter with a policy check that inspects the destination on each call. Results are compared as
 * whole trees and as text with the time stamp taken out. A static hook interrupts a run between
 * operations, so that resuming from the journal can be tested. Other cases change files during a
 * run, place links or cross file systems.
 */
#include "engine/receive/transfer_storage_finalizer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>

#include "engine/receive/receive_collisions.hpp"
#include "engine/receive/receive_conflict_exception.hpp"
#include "engine/receive/receive_policy_rules.hpp"
#include "engine/receive/storage_resume.hpp"
#include "tests/receive/receive_test_util.hpp"

namespace brevantix::transfer_storage_finalizer_test {
namespace {

namespace fs = std::filesystem;
using namespace receivetest;
using P = ReceiveStoragePolicy;
using Finalizer = TransferStorageFinalizer;
using Tree = std::map<std::string, std::string>;

// A type of its own, so that EXPECT_THROW can tell the planned interruption from an error raised
// by the finalizer.
struct Crash : std::runtime_error {
    Crash() : std::runtime_error("crash") {}
};

// Matches eight digits, an underscore and six digits after the prefix. With the stamp replaced,
// Brevantix_transfer_20250309_120507/a.txt becomes Brevantix_transfer_STAMP/a.txt and can be
// compared with a fixed text.
const std::regex kStamp("Brevantix_transfer_[0-9]{8}_[0-9]{6}");

std::string Unstamped(const std::string& text) { return std::regex_replace(text, kStamp, "Brevantix_transfer_STAMP"); }

// Paths that differ only in their stamp would fall together into one key, so this suits trees with
// a single stamped folder.
Tree Unstamped(const Tree& tree) {
    Tree out;
    for (const auto& [k, v] : tree) out[Unstamped(k)] = v;
    return out;
}

// What a published batch looks like with the timestamp taken out.
std::vector<std::string> Describe(const TransferFinalizationResult& r, const fs::path& destination) {
    // The optional members are read without a check, so the result must carry an open path, files
    // and directories. A renamed file gives a line such as "a.txt -> a (1).txt 4", with the length
    // at the end, and an open path equal to the destination gives "open .".
    std::vector<std::string> lines;
    lines.push_back("open " + Unstamped(fs::relative(*r.OpenPath, destination).generic_string()));
    for (const auto& f : *r.Files)
        lines.push_back(*f.OriginalRelativePath + " -> " + Unstamped(*f.RelativePath) + " " + std::to_string(f.Length));
    for (const auto& d : *r.Directories) lines.push_back(*d.OriginalRelativePath + "/ -> " + Unstamped(*d.RelativePath));
    return lines;
}

// The publication re-check of the receive policy: inspect the destination for the given manifest and refuse what
// the mode refuses. Every call is logged; OnCall runs first and may change the destination.
struct PolicyCheck {
    std::vector<NetworkManifest> Calls;
    // Filled before the policy is applied, so an inspection that leads to a refusal is recorded as
    // well.
    std::vector<ReceiveInspection> Inspections;
    std::function<void(const NetworkManifest&)> OnCall;
};

boost::asio::awaitable<void> CheckAsync(NetworkManifest manifest, fs::path destination, P policy,
                                        std::shared_ptr<PolicyCheck> check) {
    check->Calls.push_back(manifest);
    if (check->OnCall) check->OnCall(manifest);
    // Inspects the disk as it is now, after OnCall, so a change made there is already part of what
    // this call approves or refuses.
    auto inspection = ReceiveCollisionInspector::Inspect(manifest, destination, policy);
    check->Inspections.push_back(inspection);
    ReceivePolicyRules::EnsureAllowed(inspection, policy);
    co_return;
}

Finalizer::Authorize Authorizer(const fs::path& destination, P policy, std::shared_ptr<PolicyCheck> check) {
    return [=](const NetworkManifest& manifest, std::stop_token) {
        // CheckAsync takes its arguments by value. The coroutine frame then owns the manifest and
        // the path, and does not depend on the reference handed to this lambda.
        return CheckAsync(manifest, destination, policy, check);
    };
}

// Ten bytes in four real files, with one nested folder. The last entry is a marker of length 0
// that stands for the otherwise empty folder docs/empty. The results list that folder and not the
// marker.
const std::vector<Entry> kBatch = {{"a.txt", "AAAA"},
                                   {"b.txt", "BB"},
                                   {"docs/x.txt", "XXX"},
                                   {"docs/sub/y.txt", "Y"},
                                   {"docs/empty/e.brevantix-temp", ""}};

class FinalizerTest : public ::testing::Test {
protected:
    // The hook is static and outlives the test. Without this reset, a test that ends early would
    // leave its interruption in place for the next one.
    void TearDown() override { Finalizer::BeforeOperationForTest = nullptr; }

    // Call this after m_destination and m_staging have been set, since it creates both and keys
    // the checkpoint by the staging path. An existing entry whose bytes are "<dir>" becomes a
    // directory, matching the form in which the expected trees write folders.
    void Prepare(const std::vector<Entry>& entries, const Tree& existing = {}) {
        fs::create_directories(m_destination);
        for (const auto& [path, bytes] : existing) {
            if (bytes == "<dir>")
                fs::create_directories(m_destination / path);
            else
                testkit::WriteFile(m_destination / path, bytes);
        }
        // The map, the staged files and the checkpoint all come from the same entries, so the
        // finalizer starts from a batch that is complete and consistent. Tests for bad states
        // damage one of the three afterwards.
        m_map = MapOf(entries);
        Stage(m_staging, entries);
        m_store.Save(kBatchId, m_staging.string(), CompleteCheckpoint(entries));
    }

    // Leaving out authorize means that nobody approves changes to the destination, which is a case
    // of its own for Overwrite.
    TransferFinalizationResult Finalize(P policy, Finalizer::Authorize authorize = {}) {
        return RunSync(Finalizer::FinalizeResultAsync(m_map, m_staging.string(), m_destination.string(), policy,
                                                      m_recovery, {}, m_store, std::move(authorize)));
    }
    TransferFinalizationResult FinalizeChecked(P policy) {
        return Finalize(policy, Authorizer(m_destination, policy, m_check));
    }

    ResumeInspectionResult Inspect() {
        return StorageResumeInspector::Inspect(m_map.GetNetworkManifest(), m_staging.string(), &m_store);
    }

    // The destination without the staging folder.
    Tree Published() const {
        auto tree = Snapshot(m_destination);
        // By default the staging folder lies inside the destination, so it would otherwise show up
        // in the published tree whenever a run stops early.
        std::erase_if(tree, [](const auto& kv) { return kv.first.starts_with(".bx_part_"); });
        return Unstamped(tree);
    }

    testkit::TempDir m_temp;
    // The initializers below build on m_temp and m_destination, so this order of declaration has
    // to stay.
    fs::path m_destination = m_temp / "dest";
    fs::path m_staging = m_destination / ".bx_part_0123";
    MemoryCheckpointStore m_store{m_temp / "db.sqlite"};
    DirectRecovery m_recovery;
    VirtualBatchMap m_map;
    std::shared_ptr<PolicyCheck> m_check = std::make_shared<PolicyCheck>();
};

// Collides with kBatch in two ways: a.txt is taken by a file and docs by a folder, while
// docs/keep.txt matches no incoming file and must survive under each mode.
const Tree kExisting = {{"a.txt", "old"}, {"docs/keep.txt", "keep"}};

// A row with an Error expects the publication to be refused. Expected is then the untouched
// destination, and Result is not looked at.
struct NamingRow {
    P Policy;
    Tree Existing;
    Tree Expected;
    std::vector<std::string> Result;
    std::string Error;
};

TEST_F(FinalizerTest, NamingAndPlacementPerMode) {
    // The batch published into a new stamped folder beside the existing items, and the moves that do it.
    const Tree kInStampFolder = {
        {"a.txt", "old"}, {"docs", "<dir>"}, {"docs/keep.txt", "keep"}, {"Brevantix_transfer_STAMP", "<dir>"},
        {"Brevantix_transfer_STAMP/a.txt", "AAAA"}, {"Brevantix_transfer_STAMP/b.txt", "BB"},
        {"Brevantix_transfer_STAMP/docs", "<dir>"}, {"Brevantix_transfer_STAMP/docs/x.txt", "XXX"},
        {"Brevantix_transfer_STAMP/docs/sub", "<dir>"}, {"Brevantix_transfer_STAMP/docs/sub/y.txt", "Y"},
        {"Brevantix_transfer_STAMP/docs/empty", "<dir>"}};
    // Files come in the order of the batch and directories follow sorted by path. The stamped
    // folder itself is not listed among the directories, but it is the path to open.
    const std::vector<std::string> kStampFolderMoves = {
        "open Brevantix_transfer_STAMP", "a.txt -> Brevantix_transfer_STAMP/a.txt 4",
        "b.txt -> Brevantix_transfer_STAMP/b.txt 2", "docs/x.txt -> Brevantix_transfer_STAMP/docs/x.txt 3",
        "docs/sub/y.txt -> Brevantix_transfer_STAMP/docs/sub/y.txt 1", "docs/ -> Brevantix_transfer_STAMP/docs",
        "docs/empty/ -> Brevantix_transfer_STAMP/docs/empty", "docs/sub/ -> Brevantix_transfer_STAMP/docs/sub"};
    // The batch published in place, merged into the existing folder, and the moves that do it.
    const Tree kInPlace = {{"a.txt", "AAAA"},         {"b.txt", "BB"},       {"docs", "<dir>"},
                           {"docs/keep.txt", "keep"}, {"docs/x.txt", "XXX"}, {"docs/sub", "<dir>"},
                           {"docs/sub/y.txt", "Y"},   {"docs/empty", "<dir>"}};
    const std::vector<std::string> kInPlaceMoves = {
        "open .", "a.txt -> a.txt 4", "b.txt -> b.txt 2", "docs/x.txt -> docs/x.txt 3",
        "docs/sub/y.txt -> docs/sub/y.txt 1", "docs/ -> docs", "docs/empty/ -> docs/empty", "docs/sub/ -> docs/sub"};
    // Rename gives a new name only at the top level: docs becomes docs (1), and the items below
    // keep their names inside it. The RejectItems row leaves a.txt out of the destination, which
    // shows that merging into the existing docs folder does not count as a conflict.
    const std::vector<NamingRow> rows = {
        {P::Rename,
         kExisting,
         {{"a.txt", "old"}, {"a (1).txt", "AAAA"}, {"b.txt", "BB"}, {"docs", "<dir>"}, {"docs/keep.txt", "keep"},
          {"docs (1)", "<dir>"}, {"docs (1)/x.txt", "XXX"}, {"docs (1)/sub", "<dir>"}, {"docs (1)/sub/y.txt", "Y"},
          {"docs (1)/empty", "<dir>"}},
         {"open .", "a.txt -> a (1).txt 4", "b.txt -> b.txt 2", "docs/x.txt -> docs (1)/x.txt 3",
          "docs/sub/y.txt -> docs (1)/sub/y.txt 1", "docs/ -> docs (1)", "docs/empty/ -> docs (1)/empty",
          "docs/sub/ -> docs (1)/sub"},
         ""},
        {P::TransferFolder, kExisting, kInStampFolder, kStampFolderMoves, ""},
        {P::Overwrite, kExisting, kInPlace, kInPlaceMoves, ""},
        {P::RejectTransfer, kExisting, {{"a.txt", "old"}, {"docs", "<dir>"}, {"docs/keep.txt", "keep"}}, {},
         "The receiving save mode blocked this transfer because destination items already exist. Existing "
         "destination files were not overwritten."},
        {P::RejectItems, {{"docs/keep.txt", "keep"}}, kInPlace, kInPlaceMoves, ""},
        {P::Legacy, kExisting, kInStampFolder, kStampFolderMoves, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.Policy));
        testkit::TempDir temp;
        // Each row gets a new destination. The staging path changes with it, so the checkpoint and
        // journal of an earlier row are not found under the new key.
        m_destination = temp / "dest";
        m_staging = m_destination / ".bx_part_0123";
        Prepare(kBatch, row.Existing);
        if (!row.Error.empty()) {
            try {
                FinalizeChecked(row.Policy);
                ADD_FAILURE() << "published";
            } catch (const ReceiveConflictException& e) {
                EXPECT_EQ(e.what(), row.Error);
                EXPECT_EQ(e.Status(), 13);
                // Only a.txt is reported. The folder docs exists on both sides, but its one
                // existing file meets no incoming file.
                EXPECT_EQ(e.Items(), std::vector<std::string>{"a.txt"});
            }
            EXPECT_EQ(Published(), row.Expected);
            // The seven are four files and the three folders docs, docs/sub and docs/empty.
            EXPECT_EQ(Snapshot(m_staging).size(), 7u);  // nothing left the staging folder
            continue;
        }
        const auto result = FinalizeChecked(row.Policy);
        EXPECT_EQ(Published(), row.Expected);
        EXPECT_EQ(Describe(result, m_destination), row.Result);
        EXPECT_EQ(*result.DestinationPath, m_destination.string());
        EXPECT_FALSE(fs::exists(m_staging));
        // The checkpoint outlives the staging folder and carries the result, which is what a later
        // call for the same batch needs in order to answer without moving anything.
        const auto checkpoint = m_store.Load(kBatchId, m_staging.string());
        ASSERT_TRUE(checkpoint);
        EXPECT_EQ(checkpoint->FinalizedResult, result);
        EXPECT_EQ(checkpoint->FinalizationState, TransferFinalizationState::Moved);
    }
}

TEST_F(FinalizerTest, OpenPathOfASingleItemAndLegacySingleEntry) {
    // Both files share the top-level folder only, so the path to open is that folder rather than
    // the destination around it.
    Prepare({{"only/a.txt", "A"}, {"only/b.txt", "B"}}, {{"only/old", "o"}});
    EXPECT_EQ(*FinalizeChecked(P::Overwrite).OpenPath, (m_destination / "only").string());

    testkit::TempDir temp;
    m_destination = temp / "dest";
    m_staging = m_destination / ".bx_part_0123";
    Prepare({{"report.pdf", "PDF"}}, {{"report.pdf", "old"}});
    // With a single file, Legacy adds a number beside the existing file, unlike the larger batch
    // above, which it places in a stamped folder.
    const auto result = Finalize(P::Legacy);
    EXPECT_EQ(*result.OpenPath, (m_destination / "report (1).pdf").string());
    EXPECT_EQ(Describe(result, m_destination), (std::vector<std::string>{"open report (1).pdf",
                                                                          "report.pdf -> report (1).pdf 3"}));
    EXPECT_EQ(Published(), (Tree{{"report.pdf", "old"}, {"report (1).pdf", "PDF"}}));
    EXPECT_FALSE(fs::exists(m_staging));
    // Asked again, it finds the finished publication instead of moving anything.
    EXPECT_EQ(Finalize(P::Legacy), result);
}

TEST_F(FinalizerTest, TransferFolderNameTakenGetsASuffix) {
    Prepare({{"a", "1"}, {"b", "2"}});
    // Cover the seconds in which the plan may be made.
    const auto now = std::time(nullptr);
    // The stamp counts whole seconds in local time, so the names for the current second and the
    // two after it are taken in advance. Whichever of them the plan picks, it has to fall back to
    // a suffix.
    for (int s = 0; s < 3; ++s) {
        const std::time_t t = now + s;
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, "Brevantix_transfer_%Y%m%d_%H%M%S", &local);
        fs::create_directories(m_destination / name);
    }
    const auto result = Finalize(P::TransferFolder);
    EXPECT_TRUE(std::regex_match(fs::path(*result.OpenPath).filename().string(),
                                 std::regex("Brevantix_transfer_[0-9]{8}_[0-9]{6} \\(1\\)")))
        << *result.OpenPath;
    EXPECT_EQ(testkit::ReadFile(fs::path(*result.OpenPath) / "b"), "2");
}

TEST_F(FinalizerTest, MarkerOnlyFolderIsPublishedEmptyUnderEveryMode) {
    for (P policy : {P::Rename, P::TransferFolder, P::Overwrite, P::RejectTransfer, P::RejectItems, P::Legacy}) {
        SCOPED_TRACE(static_cast<int>(policy));
        testkit::TempDir temp;
        m_destination = temp / "dest";
        m_staging = m_destination / ".bx_part_0123";
        // The marker file here is named .brevantix-temp alone, while kBatch uses a name that
        // merely ends that way. Both forms have to leave an empty folder and no marker file.
        Prepare({{"f.txt", "F"}, {"empty/.brevantix-temp", ""}});
        const auto result = FinalizeChecked(policy);
        ASSERT_EQ(result.Files->size(), 1u);
        ASSERT_EQ(result.Directories->size(), 1u);
        EXPECT_EQ(*(*result.Directories)[0].OriginalRelativePath, "empty");
        // The relative path already includes the stamped folder where the mode makes one, so
        // joining it to DestinationPath finds the folder in each mode.
        const fs::path folder = fs::path(*result.DestinationPath) / *(*result.Directories)[0].RelativePath;
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

// Stops the publication after k of its n journalled operations for every k, restarts it, and expects the tree
// and the result of an uninterrupted publication: nothing lost, duplicated or overwritten.
TEST_F(FinalizerTest, CrashAfterAnyNumberOfMovesResumesToTheSameTree) {
    for (P policy : {P::Rename, P::TransferFolder, P::Overwrite, P::RejectTransfer, P::RejectItems}) {
        SCOPED_TRACE(static_cast<int>(policy));
        // The a.txt in kExisting would stop RejectTransfer and RejectItems before any move. They
        // get a destination that shares only the docs folder, so that there is a publication to
        // interrupt.
        const bool reject = policy == P::RejectTransfer || policy == P::RejectItems;
        const Tree existing = reject ? Tree{{"docs/keep.txt", "keep"}} : kExisting;

        testkit::TempDir referenceTemp;
        m_destination = referenceTemp / "dest";
        m_staging = m_destination / ".bx_part_0123";
        Prepare(kBatch, existing);
        // An uninterrupted run supplies the expected tree and result. Its journal is still stored
        // after success, which is where the number of operations is taken from.
        const auto reference = Describe(FinalizeChecked(policy), m_destination);
        const Tree expected = Published();
        const auto journal = m_store.Publications().Load(kBatchId, m_staging.string());
        ASSERT_TRUE(journal);
        const int n = static_cast<int>(journal->Operations.size());
        ASSERT_GE(n, 1);

        // The range includes both ends. At 0 nothing has moved yet, and at n all operations are
        // done but the publication is not yet marked as finished, so the hook also has to be
        // called after the last operation.
        for (int k = 0; k <= n; ++k) {
            SCOPED_TRACE("crash after " + std::to_string(k) + " of " + std::to_string(n));
            testkit::TempDir temp;
            m_destination = temp / "dest";
            m_staging = m_destination / ".bx_part_0123";
            Prepare(kBatch, existing);
            Finalizer::BeforeOperationForTest = [k](int executed) {
                if (executed == k) throw Crash();
            };
            EXPECT_THROW(FinalizeChecked(policy), Crash);
            Finalizer::BeforeOperationForTest = nullptr;
            // The state is already Publishing when k is 0, so it is stored before the first move.
            // A restart can then tell an interrupted publication from staging that was never
            // published.
            EXPECT_EQ(m_store.Load(kBatchId, m_staging.string())->FinalizationState,
                      TransferFinalizationState::Publishing);
            // An interrupted publication is complete staging to resume at the end, not a changed one.
            EXPECT_EQ(Inspect(), (ResumeInspectionResult{ResumeInspectionStatus::Complete, m_map.TotalVirtualBytes,
                                                         std::nullopt}));

            const auto resumed = FinalizeChecked(policy);
            // The names must come from the journal and not from a second plan. Under Rename, an
            // interrupted run may already have created a (1).txt, and planning afresh would take
            // that file for someone else's.
            EXPECT_EQ(Describe(resumed, m_destination), reference);
            EXPECT_EQ(Published(), expected);
            EXPECT_FALSE(fs::exists(m_staging));
        }
    }
}

// Only a publication whose moved files changed is reported as changed; the journal stays for review.
TEST_F(FinalizerTest, InterruptedPublicationWithAChangedMovedFileIsInvalid) {
    Prepare(kBatch);
    // Interrupts after two operations. The step below changes a.txt in the destination, so the
    // test needs a.txt to be one of the two already moved.
    Finalizer::BeforeOperationForTest = [](int executed) {
        if (executed == 2) throw Crash();
    };
    EXPECT_THROW(Finalize(P::Rename), Crash);
    Finalizer::BeforeOperationForTest = nullptr;
    ASSERT_EQ(Inspect().Status, ResumeInspectionStatus::Complete);

    // The moved file grows from 4 to 15 bytes and no longer fits the batch, so what lies in
    // staging and destination together is not the received transfer any more.
    testkit::WriteFile(m_destination / "a.txt", "AAAA but longer");
    EXPECT_EQ(Inspect(), (ResumeInspectionResult{ResumeInspectionStatus::Invalid, 0,
                                                 "The staged/published transfer changed. Its files were kept for "
                                                 "review."}));
    // The journal is the only record of where the moved files went, so finding a change must not
    // remove it.
    EXPECT_TRUE(m_store.Publications().Load(kBatchId, m_staging.string()).has_value());
}

TEST_F(FinalizerTest, SecondCallReturnsTheStoredResultAndNoticesChanges) {
    Prepare(kBatch);
    const auto first = Finalize(P::Rename);
    const auto tree = Published();
    m_check->Calls.clear();
    EXPECT_EQ(FinalizeChecked(P::Rename), first);
    // The stored result is returned without asking the policy. The first call had no check, so an
    // empty list here covers the second call.
    EXPECT_TRUE(m_check->Calls.empty());
    EXPECT_EQ(Published(), tree);

    // Goes from 3 to 14 bytes. A stored result is therefore held against the files on disk before
    // it is returned.
    testkit::WriteFile(m_destination / "docs/x.txt", "changed length");
    try {
        Finalize(P::Rename);
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "The published transfer changed on disk.");
    }
}

TEST_F(FinalizerTest, OverwriteReauthorisesATargetThatChangedAfterApproval) {
    Prepare({{"a.txt", "new"}, {"b.txt", "BB"}}, {{"a.txt", "old"}});
    // Approval at offer time saw the old file.
    const auto offered = ReceiveCollisionInspector::Inspect(m_map.GetNetworkManifest(), m_destination, P::Overwrite);
    ASSERT_EQ(offered.Overwrites().size(), 1u);
    EXPECT_EQ(offered.Overwrites()[0].ExistingLength, 3);
    // The user changes it before publication.
    testkit::WriteFile(m_destination / "a.txt", "changed!");

    // The approval that counts is the one given during publication. The check sees the changed
    // file of 8 bytes instead of the 3 bytes seen at the offer, approves that state, and the
    // replacement goes ahead.
    FinalizeChecked(P::Overwrite);
    EXPECT_EQ(testkit::ReadFile(m_destination / "a.txt"), "new");
    // Whole batch before planning, then a.txt and b.txt one by one; a.txt was approved in its new state.
    ASSERT_EQ(m_check->Inspections.size(), 3u);
    EXPECT_EQ(m_check->Calls[1].Files.size(), 1u);
    EXPECT_EQ(m_check->Calls[1].Files[0].RelativePath, "a.txt");
    ASSERT_EQ(m_check->Inspections[1].Overwrites().size(), 1u);
    EXPECT_EQ(m_check->Inspections[1].Overwrites()[0].ExistingLength, 8);
    // The revision follows the state of the files to be replaced, so an approval of the old state
    // cannot pass for one of the new state.
    EXPECT_NE(m_check->Inspections[1].OverwriteRevision(), offered.OverwriteRevision());
}

TEST_F(FinalizerTest, OverwriteRepeatsAnOperationWhoseTargetChangesDuringIt) {
    Prepare({{"a.txt", "new"}, {"b.txt", "BB"}}, {{"a.txt", "old"}});
    int aCalls = 0;
    int bCalls = 0;
    m_check->OnCall = [&](const NetworkManifest& m) {
        // The check of the whole batch carries two files and is let through unchanged. Only the
        // checks for a single file are counted and disturbed.
        if (m.Files.size() != 1) return;
        // Between the operation's first read and its move: a.txt changes, b.txt appears.
        if (m.Files[0].RelativePath == "a.txt" && ++aCalls == 1) testkit::WriteFile(m_destination / "a.txt", "edit");
        if (m.Files[0].RelativePath == "b.txt" && ++bCalls == 1) testkit::WriteFile(m_destination / "b.txt", "late");
    };
    FinalizeChecked(P::Overwrite);
    // Each file is checked twice. The first check finds a target that no longer matches what the
    // operation read, so the operation starts again, and the second check covers the state that is
    // really replaced. The counters let the disturbance happen only once, so the repetition comes
    // to an end.
    EXPECT_EQ(aCalls, 2);
    EXPECT_EQ(bCalls, 2);
    EXPECT_EQ(Published(), (Tree{{"a.txt", "new"}, {"b.txt", "BB"}}));
}

TEST_F(FinalizerTest, OverwriteWithoutAuthorisationNeverReplaces) {
    Prepare({{"a.txt", "new"}}, {{"a.txt", "old"}});
    try {
        // No authorize is passed. The existing file must stop the publication, and both the old
        // and the staged bytes must still be there afterwards.
        Finalize(P::Overwrite);
        ADD_FAILURE();
    } catch (const ReceiveConflictException& e) {
        EXPECT_STREQ(e.what(), "Overwriting existing files requires destination authorization.");
        EXPECT_EQ(e.Status(), 13);
    }
    EXPECT_EQ(testkit::ReadFile(m_destination / "a.txt"), "old");
    EXPECT_EQ(testkit::ReadFile(m_staging / "a.txt"), "new");
}

TEST_F(FinalizerTest, RejectTransferBlocksAFileThatAppearedAfterAcceptance) {
    Prepare({{"a.txt", "new"}, {"b.txt", "BB"}});
    ASSERT_TRUE(
        ReceiveCollisionInspector::Inspect(m_map.GetNetworkManifest(), m_destination, P::RejectTransfer).Collisions.empty());
    // Appears after the plan was made, before its own move: the per-file check blocks it.
    m_check->OnCall = [&](const NetworkManifest& m) {
        // The first check covers both files and passes while the destination is free. The file
        // appears only when b.txt is checked on its own, so a single check at the start would have
        // missed it.
        if (m.Files.size() == 1 && m.Files[0].RelativePath == "b.txt")
            testkit::WriteFile(m_destination / "b.txt", "theirs");
    };
    try {
        FinalizeChecked(P::RejectTransfer);
        ADD_FAILURE();
    } catch (const ReceiveConflictException& e) {
        EXPECT_EQ(e.Status(), 13);
        EXPECT_EQ(e.Items(), std::vector<std::string>{"b.txt"});
    }
    // After a refusal the existing file and the staged one both keep their bytes, so nothing
    // received is lost.
    EXPECT_EQ(testkit::ReadFile(m_destination / "b.txt"), "theirs");
    EXPECT_EQ(testkit::ReadFile(m_staging / "b.txt"), "BB");

    // Without any check the no-replace move itself refuses.
    m_check->OnCall = nullptr;
    // This second run has no check to refuse b.txt. The move still fails because the target
    // exists, so the protection does not rest on the check alone.
    EXPECT_THROW(Finalize(P::RejectTransfer), IOException);
    EXPECT_EQ(testkit::ReadFile(m_destination / "b.txt"), "theirs");
    EXPECT_EQ(testkit::ReadFile(m_staging / "b.txt"), "BB");
}

TEST_F(FinalizerTest, SymlinkedParentsAreRefused) {
    testkit::TempDir outside;
    Prepare({{"docs/x.txt", "X"}});
    // The incoming folder docs already exists as a link that leads out of the destination.
    // Following it would write x.txt into the other directory.
    fs::create_directory_symlink(outside.Path(), m_destination / "docs");
    try {
        Finalize(P::RejectItems);
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "The destination path 'docs' is a link.");
    }
    EXPECT_TRUE(fs::is_empty(outside.Path()));

    fs::create_directories(m_temp / "root/real");
    fs::create_directory_symlink(m_temp / "root/real", m_temp / "root/link");
    const std::string root = (m_temp / "root").string();
    // The last argument says whether the final part of the path is checked too. With false, link/x
    // fails because of its parent and link alone passes. With true, link itself is refused.
    EXPECT_THROW(Finalizer::EnsureSafeParents(root, "link/x", false), IOException);
    EXPECT_THROW(Finalizer::EnsureSafeParents(root, "link", true), IOException);
    EXPECT_NO_THROW(Finalizer::EnsureSafeParents(root, "link", false));
    // Parts that do not exist yet are accepted, since publication may still have to create them.
    EXPECT_NO_THROW(Finalizer::EnsureSafeParents(root, "real/missing/deeper", true));
}

TEST_F(FinalizerTest, PublicationNeverCrossesFileSystems) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    // mkdtemp writes the generated name back into this string, so from here on pattern names the
    // real directory.
    std::string pattern = "/dev/shm/brevantix-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) GTEST_SKIP() << "cannot write to /dev/shm";
    // Removes the directory on each way out of the test, including the skip below and a failed
    // assertion, because it does not lie under m_temp.
    struct Cleanup {
        fs::path Path;
        ~Cleanup() { fs::remove_all(Path); }
    } cleanup{pattern};
    // The fixture normally keeps staging inside the destination. Here the two are set apart on
    // purpose, and Prepare creates them on different file systems.
    m_staging = m_temp / "stage";
    m_destination = fs::path(pattern) / "dest";
    struct stat a {}, b {};
    ::stat(m_temp.Path().c_str(), &a);
    ::stat(pattern.c_str(), &b);
    // Some systems keep both places on one device. The moves would then succeed and prove nothing,
    // so the test is skipped.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";

    Prepare({{"a.txt", "A"}, {"dir/b.txt", "B"}});
    try {
        FinalizeChecked(P::Overwrite);
        ADD_FAILURE();
    } catch (const ReceiveConflictException& e) {
        EXPECT_STREQ(e.what(), "Publication crosses a filesystem boundary. Choose a destination on the staging "
                               "filesystem.");
    }
    EXPECT_EQ(testkit::ReadFile(m_staging / "a.txt"), "A");

    // A folder move is a rename too: EXDEV fails it instead of copying.
    testkit::TempDir other;
    // A second staging folder and destination give this part its own keys, apart from the
    // publication that was refused above.
    m_staging = other / "stage";
    m_destination = fs::path(pattern) / "dest2";
    Prepare({{"dir/b.txt", "B"}});
    try {
        Finalize(P::Rename);
        ADD_FAILURE();
    } catch (const IOException& e) {
        // Rename moves the top-level folder in one piece, and the error number of the system call
        // reaches the caller. Copying instead could leave half a folder behind when interrupted.
        EXPECT_EQ(e.Errno(), EXDEV);
    }
    EXPECT_FALSE(fs::exists(m_destination / "dir"));
    EXPECT_EQ(testkit::ReadFile(m_staging / "dir/b.txt"), "B");
}

TEST_F(FinalizerTest, RefusesIncompleteOrForeignState) {
    // Returns the message of the failure, or an empty text when the publication went through, so
    // each bad state below takes one line.
    auto errorOf = [&](P policy) -> std::string {
        try {
            Finalize(policy);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    Prepare({{"a.txt", "AAAA"}, {"b.txt", "BB"}});
    // Each state is repaired before the next one is set up, so that each message has a single
    // cause.
    fs::remove(m_staging / "b.txt");
    EXPECT_EQ(errorOf(P::Rename),
              "The staged transfer is incomplete or changed. Existing destination files were not overwritten.");
    testkit::WriteFile(m_staging / "b.txt", "XX");  // same length, other bytes: the range hash catches it
    EXPECT_EQ(errorOf(P::Rename),
              "The staged transfer is incomplete or changed. Existing destination files were not overwritten.");
    testkit::WriteFile(m_staging / "b.txt", "BB");

    auto partial = *m_store.Load(kBatchId, m_staging.string());
    // The staged files are whole, but the checkpoint vouches for only 4 of the 6 bytes. The
    // checkpoint decides, and the publication is refused.
    partial.SafeOffset = 4;
    m_store.Save(kBatchId, m_staging.string(), partial);
    EXPECT_EQ(errorOf(P::Rename), "The transfer must be complete before publication.");
    m_store.Delete(kBatchId, m_staging.string());
    EXPECT_EQ(errorOf(P::Rename), "The receive checkpoint is missing.");
    EXPECT_EQ(errorOf(P::Legacy), "The receive checkpoint is missing.");

    // A journal made for one destination is not continued into another.
    m_store.Save(kBatchId, m_staging.string(), CompleteCheckpoint({{"a.txt", "AAAA"}, {"b.txt", "BB"}}));
    // Throws before the first operation, so the journal names the destination while all files are
    // still in staging.
    Finalizer::BeforeOperationForTest = [](int) { throw Crash(); };
    EXPECT_THROW(Finalize(P::Rename), Crash);
    Finalizer::BeforeOperationForTest = nullptr;
    fs::create_directories(m_temp / "elsewhere");
    const auto original = m_destination;
    m_destination = m_temp / "elsewhere";
    // The staging path and the batch are the same as before, so the journal is found, and only the
    // destination it holds can show the difference.
    EXPECT_EQ(errorOf(P::Rename), "The saved publication belongs to a different transfer or destination.");
    m_destination = original;
    // The refused attempt must leave the journal and the staged files as they were, so the
    // publication can still finish in the right place.
    EXPECT_EQ(Finalize(P::Rename).Files->size(), 2u);
    EXPECT_TRUE(Snapshot(m_temp / "elsewhere").empty());
}

TEST(TransferStorageFinalizerTree, RemoveEmptyTreeKeepsFilesAndRefusesLinks) {
    testkit::TempDir temp;
    fs::create_directories(temp / "s/a/b");
    fs::create_directories(temp / "s/c");
    Finalizer::RemoveEmptyTree((temp / "s").string());
    EXPECT_FALSE(fs::exists(temp / "s"));
    // A tree that is already gone is not an error, so the clean-up can be repeated after an
    // interruption.
    EXPECT_NO_THROW(Finalizer::RemoveEmptyTree((temp / "s").string()));

    testkit::WriteFile(temp / "t/a/keep.txt", "k");
    fs::create_directories(temp / "t/empty");
    // The call fails because a file remains, but the empty sibling folder has been removed by
    // then. A failure therefore does not mean that the tree is unchanged, only that no file was
    // deleted.
    EXPECT_THROW(Finalizer::RemoveEmptyTree((temp / "t").string()), IOException);
    EXPECT_EQ(testkit::ReadFile(temp / "t/a/keep.txt"), "k");
    EXPECT_FALSE(fs::exists(temp / "t/empty"));

    // The link stands in the place of the root itself. It must be refused before the walk begins,
    // or the removal would reach into the tree it points to.
    fs::create_directory_symlink(temp / "t", temp / "l");
    try {
        Finalizer::RemoveEmptyTree((temp / "l").string());
        ADD_FAILURE();
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "The staging directory changed into a link. Its contents were kept for review.");
    }
    EXPECT_TRUE(fs::exists(temp / "t/a/keep.txt"));
}

TEST(TransferStorageFinalizerPlan, OperationsPerMode) {
    // The entries are out of order on purpose, with z before a and a deep path first, so that
    // sorting and plain batch order give different results.
    const auto manifest = MapOf({{"z/b/c.txt", "1"}, {"a.txt", "2"}, {"z/a.txt", "3"}, {"y/e/.brevantix-temp", ""}})
                              .GetNetworkManifest();
    // Includes parents that appear only inside longer paths, such as y and z, each one once and in
    // sorted order. The folder of the marker counts as well.
    EXPECT_EQ(Finalizer::IncomingDirectories(manifest), (std::vector<std::string>{"y", "y/e", "z", "z/b"}));
    const auto plan = Finalizer::Plan(manifest, "/nowhere", "/dest", P::RejectItems, "H");
    std::vector<std::string> ops;
    for (const auto& op : plan.Operations)
        ops.push_back(std::to_string(op.Id) + " " + std::to_string(static_cast<int>(op.Kind)) + " " + op.Source);
    // Folders come first, by depth: y and z before y/e and z/b, so a parent exists before its
    // child is made. The files follow in batch order, and the ids count from 0 in the order of
    // execution. The middle number is the kind, 2 for the folders and 0 for the files.
    EXPECT_EQ(ops, (std::vector<std::string>{"0 2 y", "1 2 z", "2 2 y/e", "3 2 z/b", "4 0 z/b/c.txt", "5 0 a.txt",
                                             "6 0 z/a.txt"}));
    EXPECT_EQ(plan.Plan, (TransferPublicationPlan{"H", "/dest", P::RejectItems}));
    const auto folder = Finalizer::Plan(manifest, "/nowhere", "/dest", P::TransferFolder, "H");
    // The whole batch goes over in a single move into the stamped folder, where RejectItems needed
    // seven operations for the same manifest.
    ASSERT_EQ(folder.Operations.size(), 1u);
    EXPECT_EQ(folder.Operations[0].Source, "");
    EXPECT_TRUE(std::regex_match(folder.Operations[0].Destination, kStamp));
}

}  // namespace
}  // namespace brevantix::transfer_storage_finalizer_test
