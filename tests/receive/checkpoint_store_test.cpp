/*
 * Checks the checkpoint store against a real SQLite database: what is saved under a batch id and a
 * staging folder comes back equal, and other keys find nothing. The fixture migrates a temporary
 * database before each test, and the assertions read raw rows by SQL as well as through the store,
 * so both the object and its stored form are pinned. The last test uses a path of its own, because
 * it has to start without a database file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix::checkpoint_store_test {
namespace {

namespace fs = std::filesystem;

// Sets every optional member, so an equality check after a reload exposes one that was dropped.
// The hash has only a plausible length and is computed from no data; the range runs from 16 MiB to
// 32 MiB.
TransferStorageCheckpoint FullCheckpoint() {
    TransferStorageCheckpoint c;
    c.SafeOffset = 33'554'432;
    c.RangeStart = 16'777'216;
    c.RangeHash = std::string(64, 'A');
    c.StorageIdentity = TransferStorageIdentity{"/mnt/usb", "/mnt/usb|/mnt/usb|vfat|8:17"};
    c.FinalPath = "/mnt/usb/Downloads/photos";
    c.FinalEntry = "photos";
    c.FinalizationState = TransferFinalizationState::Moved;
    c.FinalizedResult =
        TransferFinalizationResult{"/mnt/usb/Downloads", "/mnt/usb/Downloads/photos",
                                   std::vector<FinalizedTransferFile>{{"photos/a.jpg", "photos/a.jpg", 5}},
                                   std::vector<FinalizedTransferDirectory>{}};
    return c;
}

// Members are built before SetUp runs, so the store gets its connection string before the tables
// exist and must not be used until Migrate has returned. m_db comes first because the other two
// initializers read it.
class CheckpointStoreTest : public ::testing::Test {
protected:
    void SetUp() override { DatabaseManager::Migrate(m_db.ConnectionString()); }

    storetest::TempDatabase m_db;
    TransferStorageCheckpointStore m_store{m_db.ConnectionString()};
    std::string m_staging = (m_db.Dir() / "Downloads" / ".bx_part_b1").string();
};

TEST_F(CheckpointStoreTest, RoundTripsEveryFieldInItsJsonForm) {
    const TransferStorageCheckpoint checkpoint = FullCheckpoint();
    m_store.Save("b1", m_staging, checkpoint);
    EXPECT_EQ(m_store.Load("b1", m_staging), checkpoint);
    EXPECT_FALSE(m_store.Load("b2", m_staging));
    // One more character makes another key: the folder is matched whole, not as a prefix.
    EXPECT_FALSE(m_store.Load("b1", m_staging + "x"));

    // A new checkpoint writes its null members.
    TransferStorageCheckpoint fresh;
    fresh.SafeOffset = fresh.RangeStart = 7;
    m_store.Save("b2", m_staging, fresh);
    // Comparing the raw text pins the member order, the explicit nulls and the enum written as a
    // number.
    EXPECT_EQ(m_db.Scalar("SELECT Payload FROM TransferStorageCheckpoints WHERE BatchId='b2'"),
              R"({"SafeOffset":7,"RangeStart":7,"RangeHash":null,"StorageIdentity":null,"FinalPath":null,)"
              R"("FinalEntry":null,"FinalizationState":0,"FinalizedResult":null})");
    EXPECT_EQ(m_store.Load("b2", m_staging), fresh);
}

TEST_F(CheckpointStoreTest, OneRowPerKeyWhateverTheSpellingOfTheFolder) {
    m_store.Save("b1", m_staging, TransferStorageCheckpoint{});
    TransferStorageCheckpoint second = FullCheckpoint();
    const std::string relative = fs::relative(m_staging, fs::current_path()).string();
    // A relative path with a trailing slash has to reach the same row as the absolute one; the
    // second save then replaces the first instead of adding to it.
    m_store.Save("b1", relative + "/", second);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM TransferStorageCheckpoints"), "1");
    EXPECT_EQ(m_db.Scalar("SELECT StagingPath FROM TransferStorageCheckpoints"), m_staging);
    EXPECT_EQ(m_store.Load("b1", m_staging + "/./"), second);
}

TEST_F(CheckpointStoreTest, DeleteRemovesTheJournalAndTheCheckpoint) {
    m_store.Save("b1", m_staging, FullCheckpoint());
    m_store.Save("b2", m_staging, FullCheckpoint());
    // The store has no call here that fills these two tables, so SQL plants their rows, with the
    // folder spelled just as the store saves it.
    m_db.Exec("INSERT INTO TransferPublicationPlans VALUES ('b1', '" + m_staging +
              "', '{}');"
              "INSERT INTO TransferPublicationOperations VALUES ('b1', '" +
              m_staging + "', 0, '', 'x', 0, 0);");
    m_store.Delete("b1", m_staging);
    EXPECT_FALSE(m_store.Load("b1", m_staging));
    EXPECT_TRUE(m_store.Load("b2", m_staging));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM TransferPublicationPlans"), "0");
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM TransferPublicationOperations"), "0");
}

TEST_F(CheckpointStoreTest, NonTextPayloadReadsAsNone) {
    // The x'' literal stores a blob, and a payload of that type must give no value rather than an
    // exception.
    m_db.Exec("INSERT INTO TransferStorageCheckpoints VALUES ('b1', '" + m_staging + "', x'7B7D');");
    EXPECT_FALSE(m_store.Load("b1", m_staging));
}

TEST(CheckpointStoreReadOnlyTest, LoadNeverCreatesOrChangesTheDatabase) {
    testkit::TempDir dir;
    const std::string path = (dir / "app.db").string();
    TransferStorageCheckpointStore store(FormatConnectionString(path));
    EXPECT_FALSE(store.Load("b1", "/x"));
    EXPECT_FALSE(fs::exists(path));  // a fresh installation stays without a database file

    // A database without the table (its migration has not run yet).
    { SqliteConnection create(FormatConnectionString(path)); }
    ASSERT_TRUE(fs::exists(path));
    EXPECT_FALSE(store.Load("b1", "/x"));

    // Reading works on a database file this user may not write to.
    DatabaseManager::Migrate(FormatConnectionString(path));
    store.Save("b1", "/x", FullCheckpoint());
    // Saving comes before this, since the file takes no more writes from an ordinary user
    // afterwards.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(store.Load("b1", "/x"), FullCheckpoint());
    // Root ignores the permission bits, so the expected failure would not happen there.
    if (::geteuid() != 0) {
        EXPECT_ANY_THROW(store.Save("b2", "/x", FullCheckpoint()));  // writes still go through a writable connection
    }
}

}  // namespace
}  // namespace brevantix::checkpoint_store_test
