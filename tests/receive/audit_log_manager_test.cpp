/*
 * Runs AuditLogManager against temporary SQLite databases and checks how pending audit rows are
 * stored, queried, counted, deleted and announced. Rows go in through Insert and come back through
 * GetByUploadState, while direct SQL confirms what the table really holds. The manager is called
 * through static functions that take a connection string, so the database is chosen per call.
 * Row-inserted handlers are registered without a connection string, and a test that adds one has
 * to remove it before the variables it captured go away. The last test covers the names of the
 * upload states.
 */
#include "engine/receive/audit/audit_log_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/core/time.hpp"
#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix::audit_log_manager_test {
namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own database
// and no rows from another one. SetUp has to run the migration first because inserting fails when
// the table is missing.
class AuditLogManagerTest : public ::testing::Test {
protected:
    void SetUp() override { DatabaseManager::Migrate(m_db.ConnectionString()); }

    const std::string& Cs() const { return m_db.ConnectionString(); }

    // Sets just the transfer id and a stand-alone envelope text. The other fields keep their
    // defaults, so the row starts as an intent in state EnvelopePending and is found by Pending.
    static PendingAuditLog Row(std::string transferId) {
        PendingAuditLog row;
        row.TransferId = std::move(transferId);
        row.EnvelopeJson = R"({"TransferId":"x"})";
        return row;
    }

    // The default limit of 100 caps the result, so a test that inserts more rows, or wants to rule
    // the cap out, must pass a larger one.
    std::vector<PendingAuditLog> Pending(int limit = 100) const {
        return AuditLogManager::GetByUploadState(AuditUploadState::EnvelopePending, limit, Cs());
    }

    storetest::TempDatabase m_db;
};

TEST(PendingAuditLogTest, NewRowDefaults) {
    const PendingAuditLog row;
    EXPECT_EQ(row.Id, 0);
    EXPECT_EQ(row.Status, "intent");
    EXPECT_EQ(row.UploadState, "EnvelopePending");
    EXPECT_EQ(row.UploadRetryCount, 0);
    // The creation time is checked by form and not by value: a fixed width of 28 characters, a
    // closing Z, and text that ParseRoundTrip accepts.
    EXPECT_EQ(row.CreatedAt.size(), 28u);
    EXPECT_TRUE(row.CreatedAt.ends_with('Z'));
    EXPECT_TRUE(ParseRoundTrip(row.CreatedAt).has_value());
}

TEST_F(AuditLogManagerTest, RoundTripKeepsNullApartFromEmpty) {
    auto full = Row("t1");
    full.DeterministicId = "";
    full.SenderSig = "";
    full.ReceiverSig = "rsig";
    full.CsvFilePath = "/data/AuditLogs/abc.csv";
    full.SessionId = "";
    full.Status = "completed";
    full.UploadRetryCount = 4;
    const auto bare = Row("t2");
    AuditLogManager::Insert(full, Cs());
    AuditLogManager::Insert(bare, Cs());

    // SQLite's quote() turns NULL into the word NULL and an empty text into two quotes, which
    // makes the two distinguishable in a plain text result.
    EXPECT_EQ(m_db.Column("SELECT quote(deterministic_id) FROM PendingAuditLogs ORDER BY id"),
              (std::vector<std::string>{"''", "NULL"}));
    // Joining the quoted forms keeps a NULL column from turning the whole expression into NULL. In
    // the first row two empty texts give four quotes, and the path's opening quote makes five.
    EXPECT_EQ(m_db.Column("SELECT quote(sender_sig) || quote(session_id) || quote(csv_file_path) FROM PendingAuditLogs "
                          "ORDER BY id"),
              (std::vector<std::string>{"'''''/data/AuditLogs/abc.csv'", "NULLNULLNULL"}));

    const auto rows = Pending();
    ASSERT_EQ(rows.size(), 2u);
    // The database assigns the ids, so they are copied from the rows read before the objects are
    // compared as a whole. Any other field lost or changed on the way makes the comparison fail.
    auto expectedFull = full;
    expectedFull.Id = rows[0].Id;
    auto expectedBare = bare;
    expectedBare.Id = rows[1].Id;
    EXPECT_EQ(rows[0], expectedFull);
    EXPECT_EQ(rows[1], expectedBare);
    EXPECT_LT(rows[0].Id, rows[1].Id);
    EXPECT_EQ(full.Id, 0);  // the inserted object is not updated
}

TEST_F(AuditLogManagerTest, QueryByStateIsOldestFirstAndLimited) {
    for (int i = 0; i < 5; ++i) {
        AuditLogManager::Insert(Row("t" + std::to_string(i)), Cs());
    }
    // Status and upload state are separate: this row's Status becomes completed while its upload
    // state stays EnvelopePending, so both inserted rows are still returned by Pending.
    auto other = Row("same");
    AuditLogManager::Insert(other, Cs());
    other.Status = "completed";
    AuditLogManager::Insert(other, Cs());  // intent and completed rows of one transfer coexist

    auto rows = Pending(3);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].TransferId, "t0");
    EXPECT_EQ(rows[2].TransferId, "t2");

    // Moving t1 out of the pending state leaves six of seven rows, in the order t0, t2, t3, t4,
    // same, same. That is why index 1 is now t2 and index 5 is the completed row of the shared
    // transfer.
    AuditLogManager::UpdateUploadState(rows[1].Id, AuditUploadState::EnvelopeCompleted, Cs());
    rows = Pending();
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[1].TransferId, "t2");
    EXPECT_EQ(rows[4].TransferId, "same");
    EXPECT_EQ(rows[5].Status, "completed");
    const auto completed = AuditLogManager::GetByUploadState(AuditUploadState::EnvelopeCompleted, 10, Cs());
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].TransferId, "t1");
    EXPECT_EQ(completed[0].UploadState, "EnvelopeCompleted");
    EXPECT_TRUE(AuditLogManager::GetByUploadState(AuditUploadState::Completed, 10, Cs()).empty());
    EXPECT_EQ(m_db.Scalar("SELECT upload_state FROM PendingAuditLogs WHERE transfer_id = 't1'"), "EnvelopeCompleted");
}

TEST_F(AuditLogManagerTest, CountersAndDeletion) {
    AuditLogManager::Insert(Row("a"), Cs());
    AuditLogManager::Insert(Row("b"), Cs());
    const auto rows = Pending();
    const int a = rows[0].Id;
    const int b = rows[1].Id;
    // Uneven counts, two for a and one for b, show that incrementing and resetting touch a single
    // row: after the reset a reads 0 while b still reads 1.
    AuditLogManager::IncrementUploadRetryCount(a, Cs());
    AuditLogManager::IncrementUploadRetryCount(a, Cs());
    AuditLogManager::IncrementUploadRetryCount(b, Cs());
    EXPECT_EQ(Pending()[0].UploadRetryCount, 2);
    AuditLogManager::ResetUploadRetryCount(a, Cs());
    EXPECT_EQ(Pending()[0].UploadRetryCount, 0);
    EXPECT_EQ(Pending()[1].UploadRetryCount, 1);

    AuditLogManager::DeleteById(a, Cs());
    // Operations on an id that is gone change nothing and report nothing.
    EXPECT_NO_THROW(AuditLogManager::IncrementUploadRetryCount(a, Cs()));
    EXPECT_NO_THROW(AuditLogManager::ResetUploadRetryCount(a, Cs()));
    EXPECT_NO_THROW(AuditLogManager::UpdateUploadState(a, AuditUploadState::Completed, Cs()));
    EXPECT_NO_THROW(AuditLogManager::DeleteById(a, Cs()));
    const auto left = Pending();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].Id, b);
}

TEST_F(AuditLogManagerTest, RowInsertedOncePerSuccessfulInsert) {
    std::atomic<int> calls{0};
    // The handler refers to the local counter, so the subscription is kept in order to remove the
    // handler before this test ends.
    const auto subscription = AuditLogManager::AddOnRowInserted([&] { ++calls; });
    AuditLogManager::Insert(Row("a"), Cs());
    AuditLogManager::Insert(Row("b"), Cs());
    EXPECT_EQ(calls.load(), 2);

    storetest::TempDatabase unmigrated;  // no table: the insert fails
    // The handler is not tied to a database, so it would also hear of an insert here. The count
    // staying at 2 shows that a failed insert announces nothing.
    EXPECT_THROW(AuditLogManager::Insert(Row("c"), unmigrated.ConnectionString()), SqliteException);
    EXPECT_EQ(calls.load(), 2);

    AuditLogManager::RemoveOnRowInserted(subscription);
    AuditLogManager::Insert(Row("d"), Cs());
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(AuditLogManagerTest, ConcurrentInsertsRaiseOncePerRow) {
    std::atomic<int> calls{0};
    // The counter is atomic because four threads insert at the same time and each insert may raise
    // the handler.
    const auto subscription = AuditLogManager::AddOnRowInserted([&] { ++calls; });
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value since the loop goes on changing t while the
        // thread runs. It is part of the transfer id, giving texts from 0-0 to 3-4.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                AuditLogManager::Insert(Row(std::to_string(t) + "-" + std::to_string(i)), Cs());
            }
        });
    }
    // Subscribing and unsubscribing while rows go in.
    for (int i = 0; i < 20; ++i) {
        // The inner call adds an empty handler and its result is removed at once, so the handler
        // list changes while inserts are reading it. The counting handler must neither miss a row
        // nor hear one twice because of that.
        AuditLogManager::RemoveOnRowInserted(AuditLogManager::AddOnRowInserted([] {}));
    }
    // All threads are joined before the counting handler is removed. Removing it earlier could
    // lose calls from inserts still running.
    for (auto& t : threads) t.join();
    AuditLogManager::RemoveOnRowInserted(subscription);
    EXPECT_EQ(calls.load(), kThreads * kPerThread);
    // The limit of 1000 lies well above the 20 expected rows, so a surplus row would show up and
    // not be cut off.
    EXPECT_EQ(Pending(1000).size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(AuditUploadStateTest, Names) {
    for (const auto& [state, name] : std::initializer_list<std::pair<AuditUploadState, std::string_view>>{
             {AuditUploadState::EnvelopePending, "EnvelopePending"},
             {AuditUploadState::EnvelopeCompleted, "EnvelopeCompleted"},
             {AuditUploadState::ManifestCompleted, "ManifestCompleted"},
             {AuditUploadState::Completed, "Completed"}}) {
        EXPECT_EQ(AuditUploadStateName(state), name);
        EXPECT_EQ(ParseAuditUploadState(name), state);
    }
    // Parsing is case-sensitive: Completed is an upload state, while the lowercase completed,
    // which rows use as a Status, is not.
    EXPECT_FALSE(ParseAuditUploadState("completed").has_value());
}

}  // namespace
}  // namespace brevantix::audit_log_manager_test
