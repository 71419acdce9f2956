/*
 * Tests how an offered batch becomes a recorded receive: the staging folder is resolved, the
 * manifest and any staged bytes are inspected, and a record goes to the persist function. The
 * fixture gives each test real folders, a checkpoint store on a shared migrated database, and a
 * storage recovery whose probe can claim that the drive is gone. A test usually arranges the disk
 * with Stage and a saved checkpoint, runs Prepare or Start on the worker pool, and then checks
 * both the result and m_persisted. m_persisted may be read without its lock only once the
 * preparation has ended or while it is known to be waiting.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include "app/services/receive/receive_offer_acceptance.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/receive/transfer_storage_probe.hpp"
#include "engine/receive/transfer_storage_recovery.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/store/store_fixture.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::receive_offer_acceptance_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = ResumeInspectionStatus;
using Acceptance = ReceiveOfferAcceptance;

constexpr const char* kBatch = "b1";
// The name the staging folder gets for kBatch when neither a suffix nor an override is given; the
// two constants must change together.
constexpr const char* kStagingName = ".bx_part_b1";

// A 600-byte batch of two files: a.bin [0, 300) and b.bin [300, 600).
constexpr const char* kManifest =
    R"({"BatchId":"b1","TotalVirtualBytes":600,"Files":[)"
    R"({"RelativePath":"a.bin","Length":300,"VirtualStartByte":0,"VirtualEndByte":300,"LastWriteTimeUtc":"2024-01-01T00:00:00Z"},)"
    R"({"RelativePath":"b.bin","Length":300,"VirtualStartByte":300,"VirtualEndByte":600,"LastWriteTimeUtc":"2024-01-01T00:00:00Z"}]})";

// The storage probe of the recovery: the real answer, or a different mount root while the drive is "gone".
class SwitchableProbe final : public ITransferStorageProbe {
public:
    // Answers without suspending and ignores the token. All three read methods end in
    // ReadBlocking, so the gone flag and the read count cover each of them.
    boost::asio::awaitable<TransferStorageIdentity> ReadAsync(std::string path, CancellationToken) override {
        co_return ReadBlocking(path);
    }
    // While gone, it still returns an identity instead of throwing, but one with another root than
    // the checkpoint's, which is how the recovery sees that the path is no longer on the same
    // drive.
    TransferStorageIdentity ReadBlocking(const std::string& path) override {
        std::lock_guard lock(m_mutex);
        ++m_reads;
        if (m_gone) {
            return {"/elsewhere", "/elsewhere|/elsewhere|tmpfs|0:99"};
        }
        return TransferStorageProbe::Shared().ReadBlocking(path);
    }
    TransferStorageIdentity Read(const std::string&, const std::string& path) override { return ReadBlocking(path); }

    void SetGone(bool gone) {
        std::lock_guard lock(m_mutex);
        m_gone = gone;
    }
    int Reads() {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }

private:
    // Guards the flag and the counter, since the test thread changes or reads them while a
    // preparation on the pool may be probing.
    std::mutex m_mutex;
    bool m_gone = false;
    int m_reads = 0;
};

// A store whose every read fails like a broken disk.
class FailingCheckpointStore final : public ITransferStorageCheckpointStore {
public:
    std::optional<TransferStorageCheckpoint> Load(const std::string&, const std::string&) override {
        throw IOException("Input/output error reading checkpoints", EIO);
    }
    void Save(const std::string&, const std::string&, const TransferStorageCheckpoint&) override {}
    void Delete(const std::string&, const std::string&) override {}
    // Fails with another type and text than Load, so an unexpected use of the journal cannot pass
    // for the read failure that the test looks for.
    ITransferPublicationStore& Publications() override { throw InvalidOperationException("no journal"); }
};

// One migrated database for the whole suite (a migration takes seconds); each test has its own folders.
class ReceiveOfferAcceptanceTest : public ::testing::Test {
protected:
    // Runs before the first fixture is built, which matters because m_store takes its connection
    // string from s_db in its member initializer.
    static void SetUpTestSuite() {
        s_db = new storetest::TempDatabase();
        DatabaseManager::Migrate(s_db->ConnectionString());
    }
    static void TearDownTestSuite() {
        delete s_db;
        s_db = nullptr;
    }

    // Byte i of the batch is the letter 'a' + i % 26. The content of b.bin therefore starts with
    // 'o' (300 % 26 = 14) and not with 'a', which makes bytes taken from the wrong file or offset
    // likely to change a hash.
    ReceiveOfferAcceptanceTest() {
        for (int i = 0; i < 600; ++i) {
            m_bytes.push_back(static_cast<char>('a' + i % 26));
        }
        fs::create_directories(m_save);
    }

    std::string Staging() const { return (m_save / kStagingName).string(); }

    // Writes the first count bytes of the batch as a receive would have left them. Stage(450)
    // gives a full a.bin and 150 bytes of b.bin, while Stage(10) gives a 10-byte a.bin and no
    // b.bin. The check on 300 also keeps the unsigned subtraction from wrapping.
    void Stage(std::size_t count) {
        testkit::WriteFile(fs::path(Staging()) / "a.bin", m_bytes.substr(0, std::min<std::size_t>(count, 300)));
        if (count > 300) {
            testkit::WriteFile(fs::path(Staging()) / "b.bin", m_bytes.substr(300, count - 300));
        }
    }

    // Hashes the batch bytes in [rangeStart, safe), counted across file borders: Checkpoint(100,
    // 400) covers the last 200 bytes of a.bin and the first 100 of b.bin. Expects rangeStart <=
    // safe <= 600. The storage identity is left at its default for the caller to fill in.
    TransferStorageCheckpoint Checkpoint(std::int64_t rangeStart, std::int64_t safe) const {
        TransferStorageCheckpoint checkpoint;
        checkpoint.RangeStart = rangeStart;
        checkpoint.SafeOffset = safe;
        checkpoint.RangeHash = Sha256Hex::Of(std::string_view(m_bytes).substr(
            static_cast<std::size_t>(rangeStart), static_cast<std::size_t>(safe - rangeStart)));
        return checkpoint;
    }

    // 450 bytes staged with a checkpoint at 400 taken on the staging folder's real drive, which the recovery's probe
    // now reports gone.
    void LoseStorageOfStagedBatch() {
        Stage(450);
        TransferStorageCheckpoint checkpoint = Checkpoint(100, 400);
        // Read from the shared probe and not from m_probe, so the saved identity is the real one
        // whatever the switch says.
        checkpoint.StorageIdentity = TransferStorageProbe::Shared().ReadBlocking(Staging());
        m_store.Save(kBatch, Staging(), checkpoint);
        m_probe->SetGone(true);
    }

    // Collects the records in memory in place of a database. The returned function refers to the
    // fixture, so it must not be used after the test ends.
    Acceptance::PersistFunction Persist() {
        return [this](PendingReceiveTransfer record) -> boost::asio::awaitable<void> {
            // The coroutine runs on a pool thread. It does not suspend while it holds the lock, so
            // the lock is released on the thread that took it.
            std::lock_guard lock(m_mutex);
            m_persisted.push_back(std::move(record));
            co_return;
        };
    }

    // Starts PrepareAsync on the worker pool with the suite's store and the test's recovery.
    std::future<ReceiveOfferAcceptanceResult> Start(bool fresh = false, CancellationToken token = {},
                                                    std::string manifest = kManifest) {
        // With use_future, an exception from the preparation is stored and thrown again by get(),
        // which lets tests check failures on their own thread.
        return boost::asio::co_spawn(m_pool.GetExecutor(),
                                     Acceptance::PrepareAsync(kBatch, 2, 600, std::move(manifest), m_save.string(),
                                                              Persist(), std::nullopt, std::string("approved"),
                                                              std::string("**ok**"), fresh, std::nullopt, &m_recovery,
                                                              token, &m_store),
                                     boost::asio::use_future);
    }

    // Runs a preparation to its end. The time limit turns one that waits forever, for example on
    // lost storage, into a test failure instead of a hung run.
    ReceiveOfferAcceptanceResult Prepare(bool fresh = false) {
        auto future = Start(fresh);
        if (future.wait_for(30s) != std::future_status::ready) {
            throw std::runtime_error("PrepareAsync did not finish in time");
        }
        return future.get();
    }

    static inline storetest::TempDatabase* s_db = nullptr;
    testkit::TempDir m_dir;
    // Initialized from m_dir, which therefore has to be declared before it.
    fs::path m_save = m_dir / "in";
    std::string m_bytes;
    TransferStorageCheckpointStore m_store{s_db->ConnectionString()};
    // Shared with m_recovery, while the test keeps this handle to flip the switch and read the
    // counter. It must be declared before m_recovery, which takes it in its initializer.
    std::shared_ptr<SwitchableProbe> m_probe = std::make_shared<SwitchableProbe>();
    // Retry waits last until RetryNow or cancellation; each wait is announced to the test.
    std::promise<void> m_waiting;
    // The recovery may wait more than once, but a promise can be fulfilled only once and a second
    // set_value would throw.
    std::once_flag m_waitingOnce;
    // Replaces the recovery's delay and ignores the duration it asks for. One hour is far beyond
    // the 30-second limits of the tests, so a wait cannot run out by itself and hide a missing
    // wake-up.
    TransferStorageRecovery m_recovery{
        m_probe, std::nullopt, [this](TransferStorageRecovery::Duration, CancellationToken token) -> boost::asio::awaitable<void> {
            std::call_once(m_waitingOnce, [this] { m_waiting.set_value(); });
            co_await Delay(1h, token);
        }};
    WorkerPool m_pool{2};
    std::mutex m_mutex;
    std::vector<PendingReceiveTransfer> m_persisted;
};

TEST_F(ReceiveOfferAcceptanceTest, StagingFolderStaysInsideTheSaveFolderAndBelongsToTheBatch) {
    const std::string save = m_save.string();
    fs::create_directories(m_dir / "elsewhere");
    // Links for the two refused link cases: the staging folder of b1 is itself a link, and the one
    // of b2 is reached through a linked parent. Both lead out of the save folder although their
    // paths look as if they were inside.
    fs::create_directory_symlink(m_dir / "elsewhere", m_save / kStagingName);  // a linked staging folder
    fs::create_directories(m_save / "real");
    fs::create_directory_symlink(m_dir / "elsewhere", m_save / "linked");  // a linked parent
    const std::string linkedBatch = "b2";

    struct Case {
        const char* name;
        std::string batch;
        std::string saveFolder;
        std::optional<std::string> suffix;
        std::optional<std::string> override;
        std::optional<std::string> expected;  // none: the argument error
    };
    // Batch b3 has nothing on disk, so its cases depend on the path text alone. The sibling case
    // starts with the same characters as the save folder, which a plain prefix comparison would
    // accept. The two overrides with ".." would lead back to the proper folder once normalized,
    // and are refused all the same. An added "-s7" still belongs to b3, but an added "x" does not.
    const std::vector<Case> cases = {
        {"plain", "b3", save, std::nullopt, std::nullopt, save + "/.bx_part_b3"},
        {"trailing slash on the save folder", "b3", save + "//", std::nullopt, std::nullopt, save + "/.bx_part_b3"},
        {"suffix", "b3", save, std::string("-s7"), std::nullopt, save + "/.bx_part_b3-s7"},
        {"override inside", "b3", save, std::nullopt, save + "/.bx_part_b3-s7", save + "/.bx_part_b3-s7"},
        {"override with a trailing slash", "b3", save, std::nullopt, save + "/.bx_part_b3/", save + "/.bx_part_b3"},
        {"override in a sibling sharing the prefix", "b3", save, std::nullopt, save + "2/.bx_part_b3", std::nullopt},
        {"override of a longer name", "b3", save, std::nullopt, save + "/.bx_part_b3x", std::nullopt},
        {"override of another batch", "b3", save, std::nullopt, save + "/.bx_part_b4", std::nullopt},
        {"override climbing out", "b3", save, std::nullopt, save + "/../in/.bx_part_b3", std::nullopt},
        {"override with .. staying inside", "b3", save, std::nullopt, save + "/real/../.bx_part_b3", std::nullopt},
        {"suffix climbing out", "b3", save, std::string("/../../.bx_part_b3"), std::nullopt, std::nullopt},
        {"linked staging folder", kBatch, save, std::nullopt, std::nullopt, std::nullopt},
        {"linked parent", linkedBatch, save, std::nullopt, save + "/linked/.bx_part_b2", std::nullopt},
        {"real parent", linkedBatch, save, std::nullopt, save + "/real/.bx_part_b2", save + "/real/.bx_part_b2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(Acceptance::ResolveStagingFolder(c.batch, c.saveFolder, c.suffix, c.override), *c.expected);
        } else {
            // Caught by hand because the message has to be checked as well, which shows that the
            // refusal came from the staging rule and not from another argument check.
            try {
                Acceptance::ResolveStagingFolder(c.batch, c.saveFolder, c.suffix, c.override);
                ADD_FAILURE() << "accepted";
            } catch (const ArgumentException& e) {
                EXPECT_STREQ(e.what(), Acceptance::kStagingOutsideMessage);
            }
        }
    }
}

TEST_F(ReceiveOfferAcceptanceTest, InspectTurnsBadOffersAndDiskFailuresIntoInvalid) {
    const std::string save = m_save.string();
    // Stands in for the store in the last case only, where the manifest is valid and the failure
    // comes from reading the checkpoint.
    FailingCheckpointStore failing;
    struct Case {
        const char* name;
        std::string json;
        std::int64_t total;
        ITransferStorageCheckpointStore* store;
        std::string reason;  // a prefix of the expected reason
    };
    std::string caseDuplicate = kManifest;
    // Replacing zero characters inserts the text, so the top object holds "BatchId" and then
    // "batchid", both with the right value. Only the repeated name can be the reason for the
    // refusal.
    caseDuplicate.replace(caseDuplicate.find(R"("TotalVirtualBytes")"), 0, R"("batchid":"b1",)");
    std::string otherCase = kManifest;
    // The first quoted b1 in the manifest is the value of BatchId. Ids are compared with regard to
    // case, unlike member names.
    otherCase.replace(otherCase.find(R"("b1")"), 4, R"("B1")");
    // Deeper duplicates name the object that holds them; non-ASCII names compare by their upper case too.
    std::string nestedDuplicate = kManifest;
    // The offset of 8 skips "b.bin" with its quotes (7 characters) and the comma, so "LENGTH"
    // lands just before "Length" in the second file, Files[1].
    nestedDuplicate.replace(nestedDuplicate.find(R"("b.bin")") + 8, 0, R"("LENGTH":300,)");
    std::string nonAsciiDuplicate = kManifest;
    // Adds an object of its own to the first file, so the expected path ends in Files[0].Extra.
    // The two names in it differ only in the case of their accented and plain letters.
    nonAsciiDuplicate.replace(nonAsciiDuplicate.find(R"("a.bin")") + 8, 0,
                              "\"Extra\":{\"\u00e9t\u00e9\":1,\"\u00c9T\u00c9\":2},");
    // For a repeated member the reason names the later spelling: 'Length' follows the inserted
    // 'LENGTH', while 'batchid' is itself the inserted one. The total of 601 is one more than the
    // manifest's 600.
    const std::vector<Case> cases = {
        {"not JSON", "{\"BatchId\":", 600, &m_store, ""},
        {"null document", "null", 600, &m_store, "Incoming manifest could not be parsed."},
        {"member named twice in different case", caseDuplicate, 600, &m_store, "The member 'batchid' appears more"},
        {"member named twice in a file", nestedDuplicate, 600, &m_store,
         "The member 'Length' appears more than once (letter case ignored). Path: $.Files[1]."},
        {"non-ASCII member named twice", nonAsciiDuplicate, 600, &m_store,
         "The member '\u00c9T\u00c9' appears more than once (letter case ignored). Path: $.Files[0].Extra."},
        {"batch id differing in case", otherCase, 600, &m_store,
         "Incoming manifest batch id 'B1' does not match offer 'b1'."},
        {"total mismatch", kManifest, 601, &m_store, "Incoming manifest total does not match the offered byte count."},
        {"disk failure", kManifest, 600, &failing, "Input/output error reading checkpoints"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is staged for any case, so Invalid can only come from the offer itself or from
        // the failing store.
        const ResumeInspectionResult result = Acceptance::Inspect(kBatch, c.total, c.json, save, {}, {}, c.store);
        EXPECT_EQ(result.Status, Status::Invalid);
        EXPECT_EQ(result.Offset, 0);
        ASSERT_TRUE(result.Reason);
        EXPECT_TRUE(result.Reason->starts_with(c.reason)) << *result.Reason;
        // An empty expected prefix matches any text, so this is the check that counts for the "not
        // JSON" case, whose wording is left open.
        EXPECT_FALSE(result.Reason->empty());
    }
    // Member names are matched without regard to case otherwise.
    std::string lower = kManifest;
    // Renames the only BatchId, so there is no duplicate this time. The offer is accepted, and the
    // status is None because nothing is staged.
    lower.replace(lower.find("BatchId"), 7, "batchid");
    EXPECT_EQ(Acceptance::Inspect(kBatch, 600, lower, save, {}, {}, &m_store).Status, Status::None);
}

TEST_F(ReceiveOfferAcceptanceTest, StagedBytesAndTheirCheckpointResumeAndAreRecorded) {
    Stage(450);
    // The checkpoint vouches for bytes up to 400 although 450 are staged. The receive has to
    // resume at 400, leaving the last 50 bytes unconfirmed.
    m_store.Save(kBatch, Staging(), Checkpoint(100, 400));

    const ReceiveOfferAcceptanceResult result = Prepare();
    EXPECT_EQ(result, (ReceiveOfferAcceptanceResult{m_save.string(), Staging(), {Status::Resumable, 400, std::nullopt}}));
    EXPECT_EQ(result.ResumeOffset(), 400);

    // An assertion that stops the test, because the next line indexes the vector.
    ASSERT_EQ(m_persisted.size(), 1u);
    const PendingReceiveTransfer& record = m_persisted[0];
    EXPECT_EQ(record.BatchId, kBatch);
    EXPECT_EQ(record.StagingFolderPath, Staging());
    EXPECT_EQ(record.SaveFolder, m_save.string());
    EXPECT_EQ(record.TotalBytes, 600);
    EXPECT_EQ(record.FileCount, 2);
    EXPECT_EQ(record.ManifestJson, kManifest);
    EXPECT_EQ(record.ApprovedManifestJson, "approved");
    EXPECT_EQ(record.PreWebhookMarkdown, "**ok**");
    // Start passes no storage policy and no approved overwrites, and the record must not make any
    // up.
    EXPECT_FALSE(record.ReceiveStoragePolicy);
    EXPECT_TRUE(record.ApprovedOverwrites.empty());
    // The value depends on the clock, so only its form is checked: date, one space, and time to
    // the second without a zone.
    EXPECT_TRUE(std::regex_match(record.Timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << record.Timestamp;
}

TEST_F(ReceiveOfferAcceptanceTest, ResumeOffsetOnlyForResumableOrComplete) {
    // Every case carries the offset 7, so a 0 can only come from the status. An offset left in a
    // result that cannot be resumed must not be used.
    const struct {
        Status status;
        std::int64_t expected;
    } cases[] = {{Status::None, 0}, {Status::Resumable, 7}, {Status::Complete, 7}, {Status::Invalid, 0},
                 {Status::StorageUnavailable, 0}};
    for (const auto& c : cases) {
        const ReceiveOfferAcceptanceResult result{"/s", "/s/.bx_part_b1", {c.status, 7, std::nullopt}};
        EXPECT_EQ(result.ResumeOffset(), c.expected) << static_cast<int>(c.status);
    }
}

TEST_F(ReceiveOfferAcceptanceTest, BadManifestStillRecordsTheReceiveAsInvalid) {
    // Uses Start directly because Prepare has no parameter for the manifest. The text cannot be
    // parsed, yet the preparation has to finish normally and call the persist function once.
    auto future = Start(false, {}, "not json");
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    const ReceiveOfferAcceptanceResult result = future.get();
    EXPECT_EQ(result.Inspection.Status, Status::Invalid);
    EXPECT_EQ(result.ResumeOffset(), 0);
    EXPECT_EQ(m_persisted.size(), 1u);
}

TEST_F(ReceiveOfferAcceptanceTest, ArgumentsAreCheckedBeforeTheDisk) {
    struct Case {
        std::string batch;
        std::string save;
        bool persist;
        const char* param;
    };
    // Never created by the test, so its existence afterwards would show that a rejected call had
    // already touched the disk.
    const std::string missing = (m_dir / "missing").string();
    // Each case breaks one argument and keeps the others usable, so the parameter name in the
    // error tells which check fired. The blank batch id shows that white space counts as empty.
    for (const Case& c : {Case{" ", missing, true, "batchId"}, Case{"b1", "", true, "saveFolder"},
                          Case{"b1", missing, false, "persistAsync"}}) {
        SCOPED_TRACE(c.param);
        try {
            testkit::RunAwaitable(m_pool.GetExecutor(),
                                  Acceptance::PrepareAsync(c.batch, 1, 1, kManifest, c.save,
                                                           c.persist ? Persist() : Acceptance::PersistFunction{},
                                                           std::nullopt, std::nullopt, std::nullopt, false,
                                                           std::nullopt, &m_recovery, {}, &m_store));
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentException& e) {
            EXPECT_EQ(e.ParamName(), c.param);
        }
    }
    // Checked after all three rejected calls: none of them may have reached the storage probe.
    EXPECT_EQ(m_probe->Reads(), 0);
    EXPECT_FALSE(fs::exists(missing));

    // A staging violation is an argument error too, not an Invalid result.
    EXPECT_THROW(testkit::RunAwaitable(m_pool.GetExecutor(),
                                       Acceptance::PrepareAsync(kBatch, 1, 600, kManifest, m_save.string(), Persist(),
                                                                std::nullopt, std::nullopt, std::nullopt, false,
                                                                (m_dir / "x" / kStagingName).string(), &m_recovery,
                                                                {}, &m_store)),
                 ArgumentException);
    EXPECT_TRUE(m_persisted.empty());
}

TEST_F(ReceiveOfferAcceptanceTest, FreshStagingRemovesOnlyAnEmptyFolder) {
    // Empty leftover: removed, the receive starts at 0.
    fs::create_directories(Staging());
    // The argument asks for fresh staging: the receive must start from byte 0, so the folder may
    // not hold anything.
    ReceiveOfferAcceptanceResult result = Prepare(true);
    EXPECT_EQ(result.Inspection, (ResumeInspectionResult{Status::None, 0, std::nullopt}));
    EXPECT_FALSE(fs::exists(Staging()));

    // Nothing there: the same.
    EXPECT_EQ(Prepare(true).Inspection.Status, Status::None);

    // Saved files, or a file at the staging path: refused and left as they are.
    Stage(10);
    // The inner handler checks the message and throws again, so the outer check still fails when
    // nothing is thrown or the type is another.
    EXPECT_THROW(
        {
            try {
                Prepare(true);
            } catch (const InvalidOperationException& e) {
                EXPECT_STREQ(e.what(), Acceptance::kAlreadySavedMessage);
                throw;
            }
        },
        InvalidOperationException);
    // The refusal must not cost any data: the 10 staged bytes are still there.
    EXPECT_EQ(fs::file_size(fs::path(Staging()) / "a.bin"), 10u);
    // Clears the path so that a plain file can take the place of the folder.
    fs::remove_all(Staging());
    testkit::WriteFile(Staging(), "x");
    EXPECT_THROW(Prepare(true), InvalidOperationException);
    EXPECT_TRUE(fs::is_regular_file(Staging()));
    // Two records for four calls: the empty leftover and the missing folder were recorded, the two
    // refused preparations were not.
    EXPECT_EQ(m_persisted.size(), 2u);
}

TEST_F(ReceiveOfferAcceptanceTest, LostStorageWaitsUntilTheSameDriveIsBack) {
    LoseStorageOfStagedBatch();

    auto future = Start();
    // The checks below mean something only once the recovery has begun to wait; before that, an
    // unfinished future could just be a slow one.
    ASSERT_EQ(m_waiting.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(m_recovery.IsLocalWaiting());
    // A zero wait only asks for the state: the preparation is still pending and, as the next line
    // shows, has recorded nothing yet.
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(m_persisted.empty());

    // The drive has to be back before the retry. In the other order the retry could still find it
    // gone and start another one-hour wait, which would outlast the limit below.
    m_probe->SetGone(false);
    m_recovery.RetryNow();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    // The wait leaves the checkpoint as it was, so the receive resumes at the same 400 as without
    // the interruption.
    EXPECT_EQ(future.get().ResumeOffset(), 400);
    EXPECT_EQ(m_persisted.size(), 1u);
}

TEST_F(ReceiveOfferAcceptanceTest, CancellationEndsTheWaitForStorage) {
    LoseStorageOfStagedBatch();

    CancellationSource cancel;
    auto future = Start(false, cancel.Token());
    ASSERT_EQ(m_waiting.get_future().wait_for(30s), std::future_status::ready);
    // Cancelled only after the wait was announced, so it is the wait that has to notice the token
    // and not a check at the start of the preparation.
    cancel.Cancel();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(future.get(), OperationCanceledException);
    // A cancelled preparation must not leave a record of a receive that never started.
    EXPECT_TRUE(m_persisted.empty());
}

TEST_F(ReceiveOfferAcceptanceTest, PersistFailurePropagates) {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is then raised when the result is awaited, not by the call itself.
    auto failing = [](PendingReceiveTransfer) -> boost::asio::awaitable<void> {
        throw IOException("disk full", ENOSPC);
        co_return;
    };
    try {
        testkit::RunAwaitable(m_pool.GetExecutor(),
                              Acceptance::PrepareAsync(kBatch, 2, 600, kManifest, m_save.string(), failing,
                                                       std::nullopt, std::nullopt, std::nullopt, false, std::nullopt,
                                                       &m_recovery, {}, &m_store));
        ADD_FAILURE() << "no failure";
    } catch (const IOException& e) {
        // The error number must survive the trip through the preparation, so the exception may not
        // be replaced by one that carries only text.
        EXPECT_EQ(e.Errno(), ENOSPC);
    }
}

TEST_F(ReceiveOfferAcceptanceTest, APreparedAcceptanceIsRecordedAsItStandsWithoutTheDisk) {
    // Folders that do not exist: recording reads and creates nothing.
    const ReceiveOfferAcceptanceResult prepared{(m_dir / "gone").string(), (m_dir / "gone" / kStagingName).string(),
                                                {Status::Resumable, 400, std::nullopt}};
    // Takes the finished result as it is. Offset and status are not inspected again, which is why
    // folders that do not exist are no obstacle.
    testkit::RunAwaitable(m_pool.GetExecutor(), Acceptance::RecordAsync(prepared, kBatch, 2, 600, kManifest, Persist(),
                                                                        std::string("approved"),
                                                                        std::string("**ok**")));
    ASSERT_EQ(m_persisted.size(), 1u);
    const PendingReceiveTransfer& record = m_persisted[0];
    EXPECT_EQ(record.BatchId, kBatch);
    EXPECT_EQ(record.SaveFolder, prepared.SaveFolder);
    EXPECT_EQ(record.StagingFolderPath, prepared.StagingFolderPath);
    EXPECT_EQ(record.TotalBytes, 600);
    EXPECT_EQ(record.FileCount, 2);
    EXPECT_EQ(record.ManifestJson, kManifest);
    EXPECT_EQ(record.ApprovedManifestJson, "approved");
    EXPECT_EQ(record.PreWebhookMarkdown, "**ok**");
    EXPECT_TRUE(std::regex_match(record.Timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << record.Timestamp;
    EXPECT_FALSE(fs::exists(m_dir / "gone"));
    // Together with the folder check above, this shows that recording neither created the folder
    // nor asked the probe about it.
    EXPECT_EQ(m_probe->Reads(), 0);

    // The same argument checks as a preparation, and the store's failure reaches the caller.
    struct Case {
        std::string batch;
        bool persist;
        const char* param;
    };
    // There is no case for the save folder here, because RecordAsync takes it from the prepared
    // result and not as an argument.
    for (const Case& c : {Case{" ", true, "batchId"}, Case{"b1", false, "persistAsync"}}) {
        SCOPED_TRACE(c.param);
        try {
            testkit::RunAwaitable(m_pool.GetExecutor(),
                                  Acceptance::RecordAsync(prepared, c.batch, 2, 600, kManifest,
                                                          c.persist ? Persist() : Acceptance::PersistFunction{}));
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentException& e) {
            EXPECT_EQ(e.ParamName(), c.param);
        }
    }
    auto failing = [](PendingReceiveTransfer) -> boost::asio::awaitable<void> {
        throw IOException("disk full", ENOSPC);
        co_return;
    };
    EXPECT_THROW(testkit::RunAwaitable(m_pool.GetExecutor(),
                                       Acceptance::RecordAsync(prepared, kBatch, 2, 600, kManifest, failing)),
                 IOException);
    // Still the one record from the successful call at the top; the two rejected calls added
    // nothing through Persist.
    EXPECT_EQ(m_persisted.size(), 1u);
}

TEST_F(ReceiveOfferAcceptanceTest, DefaultFolderPrefersTheSavedReceiveThenThePreferredFolder) {
    // Only SaveFolder is set, since the choice of the folder is what is tested. White space alone
    // counts as no folder, for the saved receive as well as for the preferred one.
    PendingReceiveTransfer saved;
    saved.SaveFolder = "/saved";
    PendingReceiveTransfer blank;
    blank.SaveFolder = "  ";
    EXPECT_EQ(Acceptance::ResolveDefaultFolder(saved, "/preferred", "/fallback"), "/saved");
    EXPECT_EQ(Acceptance::ResolveDefaultFolder(blank, "/preferred", "/fallback"), "/preferred");
    EXPECT_EQ(Acceptance::ResolveDefaultFolder(blank, " ", "/fallback"), "/fallback");
    // With no saved receive and no preferred folder the fallback is returned even when it is
    // empty, so a caller has to be ready for an empty path.
    EXPECT_EQ(Acceptance::ResolveDefaultFolder(std::nullopt, "", ""), "");
}

}  // namespace
}  // namespace brevantix::receive_offer_acceptance_test
