/*
 * Checks how a half-received batch is turned into the offset from which it can resume. Tests put
 * bytes into a staging directory and save or delete a checkpoint in a temporary database, then the
 * inspector combines both with the manifest and the storage probe. Staging and saving must come
 * first, because each inspection looks at the directory and database as they are at that moment.
 * Results are compared whole: status, offset and message.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/receive/sha256_hex.hpp"
#include "engine/receive/storage_resume.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/receive/transfer_storage_probe.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix::storage_resume_test {
namespace {

namespace fs = std::filesystem;
using Status = ResumeInspectionStatus;

const TransferStorageIdentity kUsb{"/mnt/usb", "/mnt/usb|/mnt/usb|vfat|8:17"};

// Answers every path with one identity, or fails with one error.
class FixedProbe final : public ITransferStorageProbe {
public:
    boost::asio::awaitable<TransferStorageIdentity> ReadAsync(std::string path, CancellationToken) override {
        co_return ReadBlocking(path);
    }
    TransferStorageIdentity ReadBlocking(const std::string&) override {
        // An error takes precedence over Identity and stays in force until it is replaced or
        // cleared.
        if (Error) std::rethrow_exception(Error);
        return Identity;
    }
    TransferStorageIdentity Read(const std::string&, const std::string& path) override { return ReadBlocking(path); }

    TransferStorageIdentity Identity = kUsb;
    std::exception_ptr Error;
};

// Two files of 300 bytes: a.bin [0, 300) and b.bin [300, 600).
class ResumeInspectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store was already constructed with the connection string as a member; the migration
        // has to run before the first Save or Delete.
        DatabaseManager::Migrate(m_db.ConnectionString());
        m_manifest.BatchId = "b1";
        m_manifest.TotalVirtualBytes = 600;
        m_manifest.Files = {{"a.bin", 300, 0, 300, {0}}, {"b.bin", 300, 300, 600, {0}}};
        // The pattern repeats every 26 bytes, and 300 is not a multiple of 26, so b.bin starts
        // with 'o' and not with 'a'. Mixing up the two files would change the range hash.
        for (int i = 0; i < 600; ++i) m_bytes.push_back(static_cast<char>('a' + i % 26));
    }

    // Stages the first `count` bytes of the batch.
    void Stage(std::int64_t count) {
        // A count of 450 fills a.bin and puts 150 bytes into b.bin. With 300 or fewer, b.bin is
        // not created at all.
        const auto first = static_cast<size_t>(std::min<std::int64_t>(count, 300));
        testkit::WriteFile(fs::path(m_staging) / "a.bin", m_bytes.substr(0, first));
        if (count > 300)
            testkit::WriteFile(fs::path(m_staging) / "b.bin", m_bytes.substr(300, static_cast<size_t>(count) - 300));
    }

    // The hash covers [rangeStart, safe) of the batch and may span both files: (100, 400) takes
    // 200 bytes from a.bin and 100 from b.bin. The bad hash has the normal length, so it fails on
    // content and not on format. rangeStart must not exceed safe, since the length is an unsigned
    // size; the inverted case below fills its fields by hand.
    TransferStorageCheckpoint Checkpoint(std::int64_t rangeStart, std::int64_t safe, bool goodHash = true) const {
        TransferStorageCheckpoint c;
        c.RangeStart = rangeStart;
        c.SafeOffset = safe;
        c.RangeHash = goodHash ? Sha256Hex::Of(std::string_view(m_bytes).substr(static_cast<size_t>(rangeStart),
                                                                                static_cast<size_t>(safe - rangeStart)))
                               : std::string(64, '0');
        return c;
    }

    ResumeInspectionResult Inspect() {
        return StorageResumeInspector::Inspect(m_manifest, m_staging, &m_store, &m_probe);
    }

    // Must stay before m_store and m_staging, whose initializers read it.
    storetest::TempDatabase m_db;
    TransferStorageCheckpointStore m_store{m_db.ConnectionString()};
    FixedProbe m_probe;
    NetworkManifest m_manifest;
    std::string m_bytes;
    std::string m_staging = (m_db.Dir() / ".bx_part_b1").string();
};

// With enough bytes staged, a matching range hash gives the safe offset and a torn range falls
// back to its start. With too few, the range cannot be checked and the smaller of staged end and
// range start is used: 350 staged with (200, 400) gives 200, while 150 staged gives 150. A
// resulting offset of 0 is reported as None. A saved but empty checkpoint also gives None, unlike
// a missing one, which uses the staged end.
TEST_F(ResumeInspectionTest, OffsetFromStagedBytesAndTheCheckpoint) {
    struct Case {
        const char* name;
        std::int64_t staged;
        std::optional<TransferStorageCheckpoint> checkpoint;
        ResumeInspectionResult expected;
    };
    const std::vector<Case> cases = {
        {"no checkpoint: the staged end", 450, std::nullopt, {Status::Resumable, 450, std::nullopt}},
        {"staged beyond the checkpoint, range good", 450, Checkpoint(100, 400), {Status::Resumable, 400, std::nullopt}},
        {"staged beyond the checkpoint, range torn",
         450,
         Checkpoint(100, 400, false),
         {Status::Resumable, 100, std::nullopt}},
        {"staged short of the checkpoint", 350, Checkpoint(200, 400), {Status::Resumable, 200, std::nullopt}},
        {"staged short, before the range start", 150, Checkpoint(200, 400), {Status::Resumable, 150, std::nullopt}},
        {"all staged, range good", 600, Checkpoint(300, 600), {Status::Complete, 600, std::nullopt}},
        {"all staged, range torn", 600, Checkpoint(300, 600, false), {Status::Resumable, 300, std::nullopt}},
        {"nothing committed yet", 450, TransferStorageCheckpoint{}, {Status::None, 0, std::nullopt}},
        {"zero offset is None", 450, Checkpoint(0, 100, false), {Status::None, 0, std::nullopt}},
        {"range start above safe offset",
         450,
         [] {
             TransferStorageCheckpoint c;
             c.SafeOffset = 100;
             c.RangeStart = 200;
             return c;
         }(),
         {Status::None, 0, "The saved checkpoint is inconsistent; retransmit the batch."}},
        {"safe offset past the batch",
         450,
         [] {
             TransferStorageCheckpoint c;
             // One past the 600 bytes of the batch, the smallest safe offset that is out of range.
             c.SafeOffset = 601;
             return c;
         }(),
         {Status::None, 0, "The saved checkpoint is inconsistent; retransmit the batch."}},
    };
    for (const auto& c : cases) {
        // Leftovers would distort the next case: a b.bin from the 350-byte case would still be
        // there when only 150 bytes are staged.
        fs::remove_all(m_staging);
        fs::create_directories(m_staging);
        Stage(c.staged);
        if (c.checkpoint) {
            m_store.Save("b1", m_staging, *c.checkpoint);
        } else {
            // All cases share one batch id and directory, so a row saved by another case must not
            // remain.
            m_store.Delete("b1", m_staging);
        }
        EXPECT_EQ(Inspect(), c.expected) << c.name;
    }
}

// The directory exists but is empty, so the staged end is 0 and the checkpoint's 400 cannot be
// used.
TEST_F(ResumeInspectionTest, NothingStagedIsReturnedUnchanged) {
    fs::create_directories(m_staging);
    m_store.Save("b1", m_staging, Checkpoint(100, 400));
    EXPECT_EQ(Inspect().Status, Status::None);
}

// The staged bytes and the checkpoint stay good while the probe changes, so each
// StorageUnavailable result comes from the probe alone. A different identity gives a fixed
// message; a probe that throws passes on its exception text.
TEST_F(ResumeInspectionTest, MissingOrReplacedStorageIsUnavailable) {
    fs::create_directories(m_staging);
    Stage(450);
    TransferStorageCheckpoint checkpoint = Checkpoint(100, 400);
    checkpoint.StorageIdentity = kUsb;
    m_store.Save("b1", m_staging, checkpoint);
    EXPECT_EQ(Inspect(), (ResumeInspectionResult{Status::Resumable, 400, std::nullopt}));

    m_probe.Identity = TransferStorageIdentity{"/mnt/usb", "/mnt/usb|/mnt/usb|vfat|8:33"};
    EXPECT_EQ(Inspect(), (ResumeInspectionResult{Status::StorageUnavailable, 0,
                                                 "Restore the original drive or share to resume."}));

    m_probe.Error = std::make_exception_ptr(IOException("stale file handle", ESTALE));
    EXPECT_EQ(Inspect(), (ResumeInspectionResult{Status::StorageUnavailable, 0, "stale file handle"}));
    m_probe.Error = std::make_exception_ptr(TimeoutException("The operation has timed out."));
    EXPECT_EQ(Inspect(), (ResumeInspectionResult{Status::StorageUnavailable, 0, "The operation has timed out."}));

    // Without a remembered identity the probe is not consulted.
    checkpoint.StorageIdentity.reset();
    m_store.Save("b1", m_staging, checkpoint);
    // The probe is still set to throw the timeout, so consulting it would have given
    // StorageUnavailable here.
    EXPECT_EQ(Inspect().Status, Status::Resumable);
}

}  // namespace
}  // namespace brevantix::storage_resume_test
