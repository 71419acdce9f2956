/*
 * Checks how pending send and receive transfers are kept as JSON rows, listed again and removed
 * together with their staging folder and checkpoint. The fixture migrates a temporary database,
 * and its helpers push each coroutine of the manager through a worker and wait for the result. A
 * fake checkpoint store records which keys a removal asked for and on which thread. Most removal
 * cases save a receive record first, because the manager takes the staging path and the save
 * folder from the stored row. The final case uses the real checkpoint store on the same schema.
 */
#include "engine/receive/transfer_session_manager.hpp"

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/errors.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/receive/staging_deletion_cases.hpp"
#include "tests/store/store_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::transfer_session_manager_test {
namespace {

namespace fs = std::filesystem;

// Records what removal asked of the checkpoint store.
class FakeCheckpoints : public ITransferStorageCheckpointStore {
public:
    // The key and the thread are noted before the answer is chosen, so an empty Asked proves that
    // a removal did not even look for a checkpoint.
    std::optional<TransferStorageCheckpoint> Load(const std::string& batchId, const std::string& path) override {
        Asked.push_back(batchId + "|" + path);
        Threads.push_back(std::this_thread::get_id());
        return Present ? std::optional<TransferStorageCheckpoint>(TransferStorageCheckpoint{}) : std::nullopt;
    }
    void Save(const std::string&, const std::string&, const TransferStorageCheckpoint&) override {}
    void Delete(const std::string& batchId, const std::string& path) override {
        Deleted.push_back(batchId + "|" + path);
        Threads.push_back(std::this_thread::get_id());
    }
    // While true, Load hands back a default-constructed checkpoint, so a removal finds one to
    // clear.
    bool Present = true;
    std::vector<std::string> Asked, Deleted;
    std::vector<std::thread::id> Threads;
};

// The two accepted files lie end to end in the batch: 4 bytes at 0 to 4, then 6 bytes at 4 to 10,
// which gives the default total of 10. Passing another total changes TotalBytes alone and serves
// to tell two payloads apart.
PendingSendTransfer Send(const std::string& id, int64_t total = 10) {
    PendingSendTransfer s;
    s.BatchId = id;
    s.TotalBytes = total;
    s.Paths = {"/home/u/a.txt", "/home/u/dir"};
    // The times are ticks of 100 nanoseconds. The second file is 12,500,000 ticks later, which is
    // 1.25 seconds, so the JSON shows 15:06:40Z and 15:06:41.25Z and covers both a whole and a
    // fractional second.
    s.AcceptedFiles = {{"/home/u/a.txt", "a.txt", 4, 0, 4, DateTime::FromUtcTicks(638'500'000'000'000'000)},
                       {"/home/u/dir/b.bin", "dir/b.bin", 6, 4, 10, DateTime::FromUtcTicks(638'500'000'012'500'000)}};
    s.Timestamp = "2025-03-09 12:05:07";
    return s;
}

// Fills the record with values that differ from the defaults, so a member lost on the way to the
// database and back shows up when the records are compared. The save folder is only a text here
// and is not created.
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
    r.ManifestJson = "{\"BatchId\":\"b\"}";
    r.ApprovedManifestJson = "{}";
    // The accented letter makes the round trip cover text outside ASCII.
    r.PreWebhookMarkdown = "# Hi \u00e9";
    return r;
}

class TransferSessionManagerTest : public ::testing::Test {
protected:
    // The manager is a member and is therefore built before this runs, so its constructor must not
    // need the tables that the migration creates.
    void SetUp() override { DatabaseManager::Migrate(m_db.ConnectionString()); }
    // Writes the payload exactly as given, without going through ToJson, so that tests can store
    // documents the manager would not write. The values are bound as parameters, so quotes inside
    // the JSON need no escaping.
    void InsertRaw(const std::string& id, const std::string& direction, const std::string& payload) {
        SqliteConnection c(m_db.ConnectionString());
        SqliteStatement s(c, "INSERT INTO PendingTransfers VALUES (@b, @d, @p);");
        const SqlParameters p{{"@b", id}, {"@d", direction}, {"@p", payload}};
        s.Bind(&p);
        s.Step();
    }

    // Run waits for the coroutine and passes its exception on to the caller, which is why the
    // tests can wrap these helpers in EXPECT_THROW.
    void SaveSend(const PendingSendTransfer& s) { m_worker.Run(m_manager.SaveSendSessionAsync(s)); }
    void SaveReceive(const PendingReceiveTransfer& r) { m_worker.Run(m_manager.SaveReceiveSessionAsync(r)); }
    // A receive record whose save folder is `saveFolder` (the test folder when none is given).
    void SaveReceiveIn(const std::string& id, const fs::path& staging, std::optional<fs::path> saveFolder = {}) {
        PendingReceiveTransfer r = Receive(id, staging.string());
        // A staging folder is deleted only when it lies inside its save folder. The
        // /home/u/Downloads set by Receive would have the deletion refused, so the folder of the
        // test database takes its place.
        r.SaveFolder = saveFolder ? saveFolder->string() : m_db.Dir().Path().string();
        SaveReceive(r);
    }
    std::optional<PendingSendTransfer> LoadSend(const std::string& id) {
        return m_worker.Run(m_manager.LoadSendSessionAsync(id));
    }
    std::optional<PendingReceiveTransfer> LoadReceive(const std::string& id) {
        return m_worker.Run(m_manager.LoadReceiveSessionAsync(id));
    }
    std::vector<PendingSendTransfer> LoadAllSend() { return m_worker.Run(m_manager.LoadAllSendSessionsAsync()); }
    std::vector<PendingReceiveTransfer> LoadAllReceive() {
        return m_worker.Run(m_manager.LoadAllReceiveSessionsAsync());
    }
    void Remove(const std::string& id, TransferDirection direction, bool deleteStaging,
                PendingTransferRemovalReason reason) {
        m_worker.Run(m_manager.RemoveSessionAsync(id, direction, deleteStaging, reason));
    }

    // Declaration order matters here: the manager's initializer reads the connection string and
    // the checkpoint store, so both must come before it.
    storetest::TempDatabase m_db;
    std::shared_ptr<FakeCheckpoints> m_checkpoints = std::make_shared<FakeCheckpoints>();
    TransferSessionManager m_manager{m_db.ConnectionString(), m_checkpoints};
    // Declared last and so destroyed first, while the manager whose coroutines it runs still
    // exists.
    storetest::Worker m_worker;
};

// Compares the exact text, because the member names, their order and the time format are what
// other readers of the table rely on. A change that still survives a round trip would fail here.
TEST_F(TransferSessionManagerTest, DocumentsRoundTripInTheirJsonForm) {
    const auto send = Send("b1");
    EXPECT_EQ(ToJson(send),
              R"({"BatchId":"b1","TotalBytes":10,"Paths":["/home/u/a.txt","/home/u/dir"],"AcceptedFiles":[)"
              R"({"AbsolutePath":"/home/u/a.txt","RelativePath":"a.txt","Length":4,"VirtualStartByte":0,)"
              R"("VirtualEndByte":4,"LastWriteTimeUtc":"2024-04-29T15:06:40Z"},{"AbsolutePath":"/home/u/dir/b.bin",)"
              R"("RelativePath":"dir/b.bin","Length":6,"VirtualStartByte":4,"VirtualEndByte":10,)"
              R"("LastWriteTimeUtc":"2024-04-29T15:06:41.25Z"}],"Timestamp":"2025-03-09 12:05:07"})");
    SaveSend(send);
    SaveReceive(Receive("b1", "/s/.bx_part_b1"));
    EXPECT_EQ(LoadSend("b1"), send);
    EXPECT_EQ(LoadReceive("b1"), Receive("b1", "/s/.bx_part_b1"));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM PendingTransfers"), "2");  // one row per direction

    PendingReceiveTransfer nullPolicy = Receive("b2", "");
    // An absent policy is written as an explicit null instead of being left out.
    nullPolicy.ReceiveStoragePolicy.reset();
    EXPECT_NE(ToJson(nullPolicy).find(R"("ReceiveStoragePolicy":null)"), std::string::npos);
    // Member names are read without regard to case; unknown members are skipped.
    const auto read = ReadPendingSendTransfer(R"({"batchid":"x","TOTALBYTES":5,"Extra":[1,2]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->BatchId, "x");
    EXPECT_EQ(read->TotalBytes, 5);
}

TEST_F(TransferSessionManagerTest, SavingTwiceKeepsOneRowWithTheSecondPayload) {
    SaveSend(Send("b1", 10));
    // The second save must replace the row for the same batch and direction. The total of 99 shows
    // that the newer payload won, not merely that the second insert was ignored.
    SaveSend(Send("b1", 99));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM PendingTransfers"), "1");
    EXPECT_EQ(LoadSend("b1")->TotalBytes, 99);
}

TEST_F(TransferSessionManagerTest, MissingAndNullDocumentsAreNone) {
    EXPECT_FALSE(LoadSend("nothing"));
    // The text null is valid JSON without a document in it. It counts as no session rather than as
    // a malformed one, so loading it alone does not throw and the list leaves it out.
    InsertRaw("n", "Sending", "null");
    EXPECT_FALSE(LoadSend("n"));
    SaveSend(Send("b1"));
    const auto all = LoadAllSend();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].BatchId, "b1");
}

TEST_F(TransferSessionManagerTest, MalformedRowsAreSkippedByLoadAllButFailLoadOne) {
    // Nine good rows stand beside three bad ones: broken JSON, a text where a number belongs, and
    // a time that cannot be parsed. The list returns the nine, so one damaged row cannot hide the
    // other sessions, while asking for a damaged row by its id reports the damage.
    for (int i = 0; i < 9; ++i) SaveSend(Send("b" + std::to_string(i)));
    InsertRaw("bad", "Sending", "{not json");
    InsertRaw("wrongtype", "Sending", R"({"BatchId":"wrongtype","TotalBytes":"many"})");
    InsertRaw("badtime", "Sending", R"({"BatchId":"badtime","AcceptedFiles":[{"LastWriteTimeUtc":"yesterday"}]})");
    EXPECT_EQ(LoadAllSend().size(), 9u);
    EXPECT_THROW(LoadSend("bad"), InvalidDataException);
    EXPECT_THROW(LoadSend("badtime"), InvalidDataException);
    // The bad rows are all stored as Sending, so the list for the other direction is empty and
    // does not fail.
    EXPECT_TRUE(LoadAllReceive().empty());
}

// Stored documents may hold null for an absent text or list, as the other writers of this table write them: such
// a row loads (alone and in the list) with empty values, and is written back with texts and lists.
TEST_F(TransferSessionManagerTest, NullTextsAndListsInStoredRowsReadAsEmpty) {
    InsertRaw("s1", "Sending",
              R"({"BatchId":"s1","TotalBytes":4,"Paths":null,"AcceptedFiles":[{"AbsolutePath":null,)"
              R"("RelativePath":"a.txt","Length":4,"VirtualStartByte":0,"VirtualEndByte":4,)"
              R"("LastWriteTimeUtc":"2024-04-29T15:06:40Z"}],"Timestamp":null})");
    // A null inside the list is different from a null list: it keeps its place as an empty text,
    // so Paths has one element, while AcceptedFiles as a whole becomes empty.
    InsertRaw("s2", "Sending", R"({"BatchId":"s2","TotalBytes":0,"Paths":[null],"AcceptedFiles":null})");
    InsertRaw("r1", "Receiving",
              R"({"ReceiveStoragePolicy":null,"ApprovedOverwrites":null,"BatchId":"r1","StagingFolderPath":null,)"
              R"("SaveFolder":"/home/u/Downloads","TotalBytes":3,"FileCount":1,"Timestamp":"2025-03-09 12:05:07",)"
              R"("ManifestJson":"{}","ApprovedManifestJson":null,"PreWebhookMarkdown":null})");

    const auto send = LoadSend("s1");
    ASSERT_TRUE(send);
    EXPECT_TRUE(send->Paths.empty());
    ASSERT_EQ(send->AcceptedFiles.size(), 1u);
    EXPECT_EQ(send->AcceptedFiles[0].AbsolutePath, "");
    EXPECT_EQ(send->AcceptedFiles[0].RelativePath, "a.txt");
    EXPECT_EQ(send->Timestamp, "");
    EXPECT_EQ(LoadSend("s2")->Paths, std::vector<std::string>{""});
    EXPECT_EQ(LoadAllSend().size(), 2u);

    const auto receive = LoadReceive("r1");
    ASSERT_TRUE(receive);
    EXPECT_FALSE(receive->ReceiveStoragePolicy);
    EXPECT_TRUE(receive->ApprovedOverwrites.empty());
    EXPECT_EQ(receive->StagingFolderPath, "");
    EXPECT_EQ(receive->ApprovedManifestJson, "");
    EXPECT_EQ(receive->PreWebhookMarkdown, "");
    EXPECT_EQ(receive->SaveFolder, "/home/u/Downloads");
    EXPECT_EQ(LoadAllReceive().size(), 1u);

    // Saving the loaded record shows how the nulls are normalised. Texts and lists come back as
    // empty values, but ReceiveStoragePolicy stays null, because no policy is a meaning of its
    // own.
    SaveReceive(*receive);
    EXPECT_EQ(m_db.Scalar("SELECT Payload FROM PendingTransfers WHERE BatchId = 'r1'"),
              R"({"ReceiveStoragePolicy":null,"ApprovedOverwrites":[],"BatchId":"r1","StagingFolderPath":"",)"
              R"("SaveFolder":"/home/u/Downloads","TotalBytes":3,"FileCount":1,"Timestamp":"2025-03-09 12:05:07",)"
              R"("ManifestJson":"{}","ApprovedManifestJson":"","PreWebhookMarkdown":""})");
}

TEST_F(TransferSessionManagerTest, CompletionCannotDeleteReceivedFiles) {
    SaveReceive(Receive("b1", "/s/.bx_part_b1"));
    try {
        // The combination of Completion with deletion is refused as a bad argument before any work
        // starts. The row is still there afterwards and the checkpoint store was not asked.
        Remove("b1", TransferDirection::Receiving, true, PendingTransferRemovalReason::Completion);
        FAIL();
    } catch (const ArgumentException& e) {
        EXPECT_NE(std::string(e.what()).find("Completion cannot delete received files."), std::string::npos);
    }
    EXPECT_TRUE(LoadReceive("b1"));
    EXPECT_TRUE(m_checkpoints->Asked.empty());
}

TEST_F(TransferSessionManagerTest, DiscardDeletesStagingFolderRowAndCheckpoint) {
    const fs::path staging = m_db.Dir() / ".bx_part_b1";
    // A nested file makes sure that the whole tree is removed and not just an empty directory.
    testkit::WriteFile(staging / "sub" / "part.bin", "data");
    SaveReceiveIn("b1", staging);
    Remove("b1", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(LoadReceive("b1"));
    // The checkpoint is cleared under the staging path as the row holds it, so that path has to be
    // read before the row is gone.
    EXPECT_EQ(m_checkpoints->Deleted, std::vector<std::string>{"b1|" + staging.string()});
    // The checkpoint store is synchronous SQLite work: it never runs on the worker thread.
    ASSERT_FALSE(m_checkpoints->Threads.empty());
    for (const auto& id : m_checkpoints->Threads) EXPECT_NE(id, m_worker.ThreadId());

    // A staging folder that is gone already: row and checkpoint still go.
    SaveReceiveIn("b2", m_db.Dir() / ".bx_part_b2");
    Remove("b2", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
    EXPECT_FALSE(LoadReceive("b2"));
    EXPECT_EQ(m_checkpoints->Deleted.size(), 2u);
}

TEST_F(TransferSessionManagerTest, CompletionKeepsTheStagingFolderButClearsTheCheckpoint) {
    const fs::path staging = m_db.Dir() / ".bx_part_b1";
    fs::create_directories(staging);
    // The save folder of this record does not contain the staging folder. That does not matter
    // here, because the removal is told not to delete anything on disk.
    SaveReceive(Receive("b1", staging.string()));
    Remove("b1", TransferDirection::Receiving, false, PendingTransferRemovalReason::Completion);
    EXPECT_TRUE(fs::exists(staging));
    EXPECT_EQ(m_checkpoints->Deleted.size(), 1u);
}

TEST_F(TransferSessionManagerTest, OnlyRealStagingFoldersAreDeleted) {
    // A folder with another name, and a link named like a staging folder: both refused, rows kept.
    const fs::path precious = m_db.Dir() / "Documents";
    testkit::WriteFile(precious / "keep.txt", "keep");
    const fs::path link = m_db.Dir() / ".bx_part_link";
    // The link has an acceptable name and leads to a real directory, so only a check of the link
    // itself can tell it from a staging folder.
    fs::create_directory_symlink(precious, link);
    // Both records use the test folder as save folder, so being outside the save folder cannot be
    // the reason for the refusal.
    SaveReceiveIn("b1", precious);
    SaveReceiveIn("b2", link);
    EXPECT_THROW(Remove("b1", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard),
                 UnauthorizedAccessException);
    EXPECT_THROW(Remove("b2", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard),
                 UnauthorizedAccessException);
    EXPECT_TRUE(fs::exists(precious / "keep.txt"));
    EXPECT_TRUE(fs::is_symlink(link));
    // A refusal comes before the row or the checkpoint is touched, so the session can still be
    // found and dealt with later.
    EXPECT_EQ(LoadAllReceive().size(), 2u);
    EXPECT_TRUE(m_checkpoints->Deleted.empty());
}

TEST_F(TransferSessionManagerTest, StagingFolderIsDeletedOnlyInsideItsSaveFolderWithoutLinks) {
    const auto folderWithFile = [](const fs::path& folder) {
        testkit::WriteFile(folder / "part.bin", "data");
        return folder;
    };
    int index = 0;
    // Each shared case builds its own tree under a separate root and says whether the deletion is
    // to go through. The save folder is the one named save under that root.
    for (const testing::StagingDeletionCase& c : testing::StagingDeletionCases()) {
        SCOPED_TRACE(c.name);
        const fs::path root = m_db.Dir() / ("case" + std::to_string(index));
        const std::string id = "c" + std::to_string(index++);
        const fs::path staging = c.make(root);
        // Resolved before the removal, because canonical fails on a path that no longer exists.
        // The checks then look at the real folder, even when the staging path leads to it through
        // a link.
        const fs::path target = fs::canonical(staging);
        SaveReceiveIn(id, staging, root / "save");
        // A fresh capture for each case keeps the count of refusal lines at exactly one for the
        // case at hand.
        testkit::LogCapture log;
        if (c.deleted) {
            Remove(id, TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
            EXPECT_FALSE(fs::exists(target));
            EXPECT_FALSE(LoadReceive(id));
        } else {
            EXPECT_THROW(Remove(id, TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard),
                         UnauthorizedAccessException);
            EXPECT_TRUE(fs::exists(target / "part.bin"));
            EXPECT_TRUE(LoadReceive(id));
            EXPECT_EQ(log.LinesStartingWith("[SessionManager] Refused to delete").size(), 1u);
        }
    }
    // A save folder spelled through a link is its folder: the staging folder inside it may go.
    const fs::path real = m_db.Dir() / "real-save";
    const fs::path staging = folderWithFile(real / ".bx_part_y");
    fs::create_directory_symlink(real, m_db.Dir() / "save-link");
    // Both stored paths go through the link, and the deletion is accepted, so a link in the save
    // folder's own spelling is resolved. The cases above concern links that lead elsewhere.
    SaveReceiveIn("y", m_db.Dir() / "save-link" / ".bx_part_y", m_db.Dir() / "save-link");
    Remove("y", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(LoadReceive("y"));
}

TEST_F(TransferSessionManagerTest, SendRemovalTouchesNoFoldersOrCheckpoints) {
    SaveSend(Send("b1"));
    Remove("b1", TransferDirection::Sending, false, PendingTransferRemovalReason::Discard);
    // Removing a session that does not exist is not an error in either direction. Without a
    // receive row there is no staging path, so even a request to delete staging touches neither
    // the disk nor the checkpoint store.
    Remove("none", TransferDirection::Sending, false, PendingTransferRemovalReason::Discard);
    Remove("none", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
    EXPECT_FALSE(LoadSend("b1"));
    EXPECT_TRUE(m_checkpoints->Asked.empty());
}

TEST_F(TransferSessionManagerTest, MalformedReceiveRowCanStillBeRemoved) {
    // The payload is valid JSON but an array, so no staging path can be read from it. The row
    // still goes, since otherwise a damaged session could not be got rid of.
    InsertRaw("bad", "Receiving", "[1,2]");
    Remove("bad", TransferDirection::Receiving, true, PendingTransferRemovalReason::Discard);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM PendingTransfers"), "0");
    EXPECT_TRUE(m_checkpoints->Asked.empty());
}

TEST_F(TransferSessionManagerTest, CancelledOperationsFailLoggedAndTouchNothing) {
    testkit::LogCapture log;
    const fs::path staging = m_db.Dir() / ".bx_part_b1";
    fs::create_directories(staging);
    SaveReceive(Receive("b1", staging.string()));
    CancellationSource cancelled;
    // Cancelled before the first call, so each operation meets a token that is already set.
    cancelled.Cancel();
    const auto token = cancelled.Token();
    EXPECT_THROW(m_worker.Run(m_manager.SaveSendSessionAsync(Send("b2"), token)), OperationCanceledException);
    EXPECT_THROW(m_worker.Run(m_manager.LoadAllSendSessionsAsync(token)), OperationCanceledException);
    // The save folder of this record does not contain the staging folder, which would be refused
    // with another exception. Getting the cancellation instead shows that the token is looked at
    // before the folder is judged.
    EXPECT_THROW(m_worker.Run(m_manager.RemoveSessionAsync("b1", TransferDirection::Receiving, true,
                                                           PendingTransferRemovalReason::Discard, token)),
                 OperationCanceledException);
    EXPECT_EQ(log.LinesStartingWith("[SessionManager] Failed to save send session b2").size(), 1u);
    EXPECT_EQ(log.LinesStartingWith("[SessionManager] Failed to list send sessions").size(), 1u);
    EXPECT_TRUE(fs::exists(staging));
    EXPECT_TRUE(LoadReceive("b1"));
    // One row remains, the one for b1. The cancelled save of b2 left nothing behind.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM PendingTransfers"), "1");
    EXPECT_TRUE(m_checkpoints->Asked.empty());
}

TEST_F(TransferSessionManagerTest, DatabaseCheckpointCleanupRemovesJournalAndCheckpoint) {
    const std::string staging = (m_db.Dir() / ".bx_part_b1").string();
    // Batch b1 has a row in each of the three tables, and b2 has a checkpoint under the same
    // staging path. Clearing by path alone would also take the checkpoint of b2.
    m_db.Exec("INSERT INTO TransferStorageCheckpoints VALUES ('b1', '" + staging + "', '{}');"
              "INSERT INTO TransferPublicationPlans VALUES ('b1', '" + staging + "', '{}');"
              "INSERT INTO TransferPublicationOperations VALUES ('b1', '" + staging + "', 0, '', 'x', 0, 0);"
              "INSERT INTO TransferStorageCheckpoints VALUES ('b2', '" + staging + "', '{}');");
    TransferStorageCheckpointStore cleanup(m_db.ConnectionString());
    // A relative spelling of the same folder reaches the same row.
    const std::string relative = fs::relative(staging, fs::current_path()).string();
    EXPECT_TRUE(cleanup.Load("b1", relative));
    // One call clears the checkpoint, the plan and its operations. A plan left behind would be
    // found again by a later batch with the same key.
    cleanup.Delete("b1", staging);
    EXPECT_FALSE(cleanup.Load("b1", staging));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM TransferPublicationPlans"), "0");
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM TransferPublicationOperations"), "0");
    // The one row left is the checkpoint of b2.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM TransferStorageCheckpoints"), "1");

    storetest::TempDatabase empty;  // not migrated: no table yet
    // A database without the table reads as having no checkpoint instead of failing.
    EXPECT_FALSE(TransferStorageCheckpointStore(empty.ConnectionString()).Load("b1", staging));
}

}  // namespace
}  // namespace brevantix::transfer_session_manager_test
