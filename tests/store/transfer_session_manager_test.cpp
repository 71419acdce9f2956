/*
 * Checks how pending transfers are saved, loaded and removed against a real SQLite file, with a
 * recording fake in place of the checkpoint store. Sample documents go in through the manager,
 * while broken ones are written straight into the table, since the manager would not produce them.
 * Removal is then judged by three separate traces: the row, the staging folder on disk and the
 * calls the fake noted. The last test leaves the manager aside and runs the database-backed
 * checkpoint store on hand-written rows. Each test gets its own fixture, so no rows or recorded
 * calls carry over.
 */
#include "engine/store/transfer_session_manager.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/core/errors.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix {
namespace {

namespace fs = std::filesystem;

// Records what removal asked of the checkpoint store.
class FakeCheckpoints : public ITransferStorageCheckpointStore {
public:
    // Notes the lookup before answering, so an empty Asked proves that removal did not consult the
    // store at all. With Present set, the answer is a default checkpoint, enough to count as
    // existing.
    std::optional<TransferStorageCheckpoint> Load(const std::string& batchId, const std::string& path) override {
        Asked.push_back(batchId + "|" + path);
        return Present ? std::optional<TransferStorageCheckpoint>(TransferStorageCheckpoint{}) : std::nullopt;
    }
    void Save(const std::string&, const std::string&, const TransferStorageCheckpoint&) override {}
    void Delete(const std::string& batchId, const std::string& path) override {
        Deleted.push_back(batchId + "|" + path);
    }
    bool Present = true;
    std::vector<std::string> Asked, Deleted;
};

// The two accepted files lie end to end in one virtual byte range: a.txt has 4 bytes and covers 0
// to 4, b.bin has 6 and covers 4 to 10, which gives the default total of 10. A test that passes
// another total changes that number alone, not the files.
PendingSendTransfer Send(const std::string& id, int64_t total = 10) {
    PendingSendTransfer s;
    s.BatchId = id;
    s.TotalBytes = total;
    s.Paths = {"/home/u/a.txt", "/home/u/dir"};
    // The second time is 12'500'000 ticks of 100 ns after the first, so 1.25 s: the pair covers a
    // whole second and a fraction in the written form.
    s.AcceptedFiles = {{"/home/u/a.txt", "a.txt", 4, 0, 4, DateTime::FromUtcTicks(638'500'000'000'000'000)},
                       {"/home/u/dir/b.bin", "dir/b.bin", 6, 4, 10, DateTime::FromUtcTicks(638'500'000'012'500'000)}};
    s.Timestamp = "2025-03-09 12:05:07";
    return s;
}

PendingReceiveTransfer Receive(const std::string& id, const std::string& staging) {
    PendingReceiveTransfer r;
    r.ReceiveStoragePolicy = ReceiveStoragePolicy::Overwrite;
    r.ApprovedOverwrites = {{"x.txt", 3, 638'000'000'000'000'000}};
    r.BatchId = id;
    r.StagingFolderPath = staging;
    r.SaveFolder = "/home/u/Downloads";
    r.TotalBytes = 3;
    r.FileCount = 1;
    r.Timestamp = "2025-03-09 12:05:07";
    // The quotes inside this string must be escaped when the manifest is stored as a text member
    // of the outer document, so a round trip also covers nested JSON.
    r.ManifestJson = "{\"BatchId\":\"b\"}";
    r.ApprovedManifestJson = "{}";
    r.PreWebhookMarkdown = "# Hi \u00e9";
    return r;
}

class TransferSessionManagerTest : public ::testing::Test {
protected:
    // Runs after the fixture's members are built, so the manager is constructed while the database
    // has no tables yet; they must exist before the first save or load.
    void SetUp() override { DatabaseManager::Migrate(m_db.ConnectionString()); }
    // Writes a payload past the manager's own serialization, which lets a test plant text that is
    // malformed or of the wrong shape. The values go in by position, so they must match the
    // table's column order of batch id, direction and payload.
    void InsertRaw(const std::string& id, const std::string& direction, const std::string& payload) {
        SqliteConnection c(m_db.ConnectionString());
        SqliteStatement s(c, "INSERT INTO PendingTransfers VALUES (@b, @d, @p);");
        const SqlParameters p{{"@b", id}, {"@d", direction}, {"@p", payload}};
        s.Bind(&p);
        s.Step();
    }

    // Declared ahead of the manager because members are built in this order and the manager's
    // initializer reads both the connection string and the checkpoint pointer.
    storetest::TempDatabase m_db;
    // Shared with the manager, so the test can read what was recorded after a removal.
    std::shared_ptr<FakeCheckpoints> m_checkpoints = std::make_shared<FakeCheckpoints>();
    TransferSessionManager m_manager{m_db.ConnectionString(), m_checkpoints};
};

TEST_F(TransferSessionManagerTest, DocumentsRoundTripInTheirJsonForm) {
    const auto send = Send("b1");
    // Compared as exact text, which pins member names, their order and the time format. The
    // fraction is written without trailing zeros: 40 s plus 1.25 s gives 41.25Z, and a whole
    // second has no fraction.
    EXPECT_EQ(ToJson(send),
              R"({"BatchId":"b1","TotalBytes":10,"Paths":["/home/u/a.txt","/home/u/dir"],"AcceptedFiles":[)"
              R"({"AbsolutePath":"/home/u/a.txt","RelativePath":"a.txt","Length":4,"VirtualStartByte":0,)"
              R"("VirtualEndByte":4,"LastWriteTimeUtc":"2024-04-29T15:06:40Z"},{"AbsolutePath":"/home/u/dir/b.bin",)"
              R"("RelativePath":"dir/b.bin","Length":6,"VirtualStartByte":4,"VirtualEndByte":10,)"
              R"("LastWriteTimeUtc":"2024-04-29T15:06:41.25Z"}],"Timestamp":"2025-03-09 12:05:07"})");
    m_manager.SaveSendSession(send);
    m_manager.SaveReceiveSession(Receive("b1", "/s/.bx_part_b1"));
    // The load returns an optional, and an empty one is unequal to any document, so a missing row
    // fails here too.
    EXPECT_EQ(m_manager.LoadSendSession("b1"), send);
    EXPECT_EQ(m_manager.LoadReceiveSession("b1"), Receive("b1", "/s/.bx_part_b1"));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM PendingTransfers"), "2");  // one row per direction

    PendingReceiveTransfer nullPolicy = Receive("b2", "");
    nullPolicy.ReceiveStoragePolicy.reset();
    // An unset policy is written out as null rather than left out of the document.
    EXPECT_NE(ToJson(nullPolicy).find(R"("ReceiveStoragePolicy":null)"), std::string::npos);
    // Member names are read without regard to case; unknown members are skipped.
    const auto read = ReadPendingSendTransfer(R"({"batchid":"x","TOTALBYTES":5,"Extra":[1,2]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->BatchId, "x");
    EXPECT_EQ(read->TotalBytes, 5);
}

TEST_F(TransferSessionManagerTest, SavingTwiceKeepsOneRowWithTheSecondPayload) {
    m_manager.SaveSendSession(Send("b1", 10));
    m_manager.SaveSendSession(Send("b1", 99));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM PendingTransfers"), "1");
    EXPECT_EQ(m_manager.LoadSendSession("b1")->TotalBytes, 99);
}

TEST_F(TransferSessionManagerTest, MissingAndNullDocumentsAreNone) {
    EXPECT_FALSE(m_manager.LoadSendSession("nothing"));
    // The row exists and its payload is valid JSON, yet the literal null counts as no document.
    // The bulk load below must skip it as well: two rows are stored and one session comes back.
    InsertRaw("n", "Sending", "null");
    EXPECT_FALSE(m_manager.LoadSendSession("n"));
    m_manager.SaveSendSession(Send("b1"));
    const auto all = m_manager.LoadAllSendSessions();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].BatchId, "b1");
}

// Three kinds of damage are planted: broken syntax, text where a number belongs, and a time that
// does not parse. The bulk load still returns the nine good sessions out of twelve rows, so one
// bad row does not hide the rest, while a load by id reports the damage by throwing.
TEST_F(TransferSessionManagerTest, MalformedRowsAreSkippedByLoadAllButFailLoadOne) {
    for (int i = 0; i < 9; ++i) m_manager.SaveSendSession(Send("b" + std::to_string(i)));
    InsertRaw("bad", "Sending", "{not json");
    InsertRaw("wrongtype", "Sending", R"({"BatchId":"wrongtype","TotalBytes":"many"})");
    InsertRaw("badtime", "Sending", R"({"BatchId":"badtime","AcceptedFiles":[{"LastWriteTimeUtc":"yesterday"}]})");
    EXPECT_EQ(m_manager.LoadAllSendSessions().size(), 9u);
    EXPECT_THROW(m_manager.LoadSendSession("bad"), InvalidDataException);
    EXPECT_THROW(m_manager.LoadSendSession("badtime"), InvalidDataException);
    // The damaged rows are all of the sending direction, so the receiving side sees nothing.
    EXPECT_TRUE(m_manager.LoadAllReceiveSessions().empty());
}

// The combination must be refused before anything is touched: afterwards the row still loads and
// the checkpoint store has not been asked.
TEST_F(TransferSessionManagerTest, CompletionCannotDeleteReceivedFiles) {
    m_manager.SaveReceiveSession(Receive("b1", "/s/.bx_part_b1"));
    try {
        m_manager.RemoveSession("b1", TransferDirection::Receiving, true, PendingTransferRemovalReason::Completion);
        FAIL();
    } catch (const ArgumentException& e) {
        EXPECT_NE(std::string(e.what()).find("Completion cannot delete received files."), std::string::npos);
    }
    EXPECT_TRUE(m_manager.LoadReceiveSession("b1"));
    EXPECT_TRUE(m_checkpoints->Asked.empty());
}

TEST_F(TransferSessionManagerTest, DiscardDeletesStagingFolderRowAndCheckpoint) {
    const fs::path staging = m_db.Dir() / ".bx_part_b1";
    // The file sits in a subfolder, so the removal has to be recursive to pass.
    testkit::WriteFile(staging / "sub" / "part.bin", "data");
    m_manager.SaveReceiveSession(Receive("b1", staging.string()));
    m_manager.RemoveSession("b1", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(m_manager.LoadReceiveSession("b1"));
    // The checkpoint is addressed by batch id and staging path together, with the path just as the
    // session stored it.
    EXPECT_EQ(m_checkpoints->Deleted, std::vector<std::string>{"b1|" + staging.string()});

    // A staging folder that is gone already: row and checkpoint still go.
    m_manager.SaveReceiveSession(Receive("b2", (m_db.Dir() / ".bx_part_b2").string()));
    m_manager.RemoveSession("b2", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
    EXPECT_FALSE(m_manager.LoadReceiveSession("b2"));
    EXPECT_EQ(m_checkpoints->Deleted.size(), 2u);
}

TEST_F(TransferSessionManagerTest, CompletionKeepsTheStagingFolderButClearsTheCheckpoint) {
    const fs::path staging = m_db.Dir() / ".bx_part_b1";
    fs::create_directories(staging);
    m_manager.SaveReceiveSession(Receive("b1", staging.string()));
    m_manager.RemoveSession("b1", TransferDirection::Receiving, false, PendingTransferRemovalReason::Completion);
    EXPECT_TRUE(fs::exists(staging));
    EXPECT_EQ(m_checkpoints->Deleted.size(), 1u);
}

// The contents of Documents are at risk in two ways, directly through b1 and through the link of
// b2. The surviving keep.txt rules out both, and is_symlink looks at the link itself, so removing
// just the link would fail too.
TEST_F(TransferSessionManagerTest, OnlyRealStagingFoldersAreDeleted) {
    // A folder with another name, and a link named like a staging folder: both left alone.
    const fs::path precious = m_db.Dir() / "Documents";
    testkit::WriteFile(precious / "keep.txt", "keep");
    const fs::path link = m_db.Dir() / ".bx_part_link";
    fs::create_directory_symlink(precious, link);
    m_manager.SaveReceiveSession(Receive("b1", precious.string()));
    m_manager.SaveReceiveSession(Receive("b2", link.string()));
    m_manager.RemoveSession("b1", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
    m_manager.RemoveSession("b2", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
    EXPECT_TRUE(fs::exists(precious / "keep.txt"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(m_manager.LoadAllReceiveSessions().empty());  // the rows still go
}

TEST_F(TransferSessionManagerTest, SendRemovalTouchesNoFoldersOrCheckpoints) {
    m_manager.SaveSendSession(Send("b1"));
    m_manager.RemoveSession("b1", TransferDirection::Sending, false, PendingTransferRemovalReason::Discard);
    // An unknown id is accepted quietly in both directions. The receiving call also leaves Asked
    // empty, as without a row there is no staging path to look up.
    m_manager.RemoveSession("none", TransferDirection::Sending, false, PendingTransferRemovalReason::Discard);
    m_manager.RemoveSession("none", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
    EXPECT_FALSE(m_manager.LoadSendSession("b1"));
    EXPECT_TRUE(m_checkpoints->Asked.empty());
}

// The payload is valid JSON but an array, so no staging path can be read from it. Removal must
// still drop the row, or a damaged entry could not be discarded, and it skips the checkpoint
// store.
TEST_F(TransferSessionManagerTest, MalformedReceiveRowCanStillBeRemoved) {
    InsertRaw("bad", "Receiving", "[1,2]");
    m_manager.RemoveSession("bad", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM PendingTransfers"), "0");
    EXPECT_TRUE(m_checkpoints->Asked.empty());
}

TEST_F(TransferSessionManagerTest, DatabaseCheckpointCleanupRemovesJournalAndCheckpoint) {
    const std::string staging = (m_db.Dir() / ".bx_part_b1").string();
    // Batch b2 uses the same staging folder as b1, so the delete must match on the batch id as
    // well as the path. Of the two checkpoint rows, the one for b2 has to remain, hence the count
    // of 1 at the end.
    m_db.Exec("INSERT INTO TransferStorageCheckpoints VALUES ('b1', '" + staging + "', '{}');"
              "INSERT INTO TransferPublicationPlans VALUES ('b1', '" + staging + "', '{}');"
              "INSERT INTO TransferPublicationOperations VALUES ('b1', '" + staging + "', 0, '', 'x', 0, 0);"
              "INSERT INTO TransferStorageCheckpoints VALUES ('b2', '" + staging + "', '{}');");
    TransferStorageCheckpointStore cleanup(m_db.ConnectionString());
    // A relative spelling of the same folder reaches the same row.
    const std::string relative = fs::relative(staging, fs::current_path()).string();
    EXPECT_TRUE(cleanup.Load("b1", relative));
    cleanup.Delete("b1", staging);
    EXPECT_FALSE(cleanup.Load("b1", staging));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM TransferPublicationPlans"), "0");
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM TransferPublicationOperations"), "0");
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM TransferStorageCheckpoints"), "1");

    storetest::TempDatabase empty;  // not migrated: no table yet
    // A database without the table reads as having no checkpoint instead of raising an error.
    EXPECT_FALSE(TransferStorageCheckpointStore(empty.ConnectionString()).Load("b1", staging));
}

}  // namespace
}  // namespace brevantix
