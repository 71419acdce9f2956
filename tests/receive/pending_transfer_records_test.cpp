/*
 * Checks how saved transfers become list rows, first with PendingRowOf on documents built in
 * memory and then with ReadPendingTransferRows on a temporary SQLite database. Send and Receive
 * build equal documents for equal arguments, so a row read from the table can be compared with one
 * made directly. Upsert stores its payload as plain text, which lets a test save rows that cannot
 * be read as documents.
 */
#include "engine/receive/pending_transfer_records.hpp"

#include <gtest/gtest.h>

#include "engine/store/database_manager.hpp"
#include "engine/store/sqlite.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix::pending_transfer_records_test {
namespace {

PendingSendTransfer Send(const std::string& id, std::vector<std::string> relativePaths) {
    PendingSendTransfer send;
    send.BatchId = id;
    send.TotalBytes = 40;
    send.Paths = {"/home/u/a.txt", "/home/u/dir", "/home/u/other"};
    int64_t start = 0;
    for (const std::string& path : relativePaths) {
        // Files are 10 bytes each and laid end to end: 0 to 10, 10 to 20 and so on. The fixed
        // total of 40 therefore fits four files, and the rows carry it unchanged for other counts.
        send.AcceptedFiles.push_back({"/home/u/" + path, path, 10, start, start + 10, DateTime::FromUtcTicks(0)});
        start += 10;
    }
    send.Timestamp = "2025-03-09 12:05:07";
    return send;
}

PendingReceiveTransfer Receive(const std::string& id) {
    PendingReceiveTransfer receive;
    receive.BatchId = id;
    receive.StagingFolderPath = "/home/u/Downloads/.bx_part_" + id;
    receive.SaveFolder = "/home/u/Downloads";
    receive.TotalBytes = 3;
    receive.FileCount = 2;
    receive.Timestamp = "2025-03-10 08:00:00";
    receive.ManifestJson = R"({"BatchId":")" + id + R"("})";
    return receive;
}

class PendingTransferRowsTest : public ::testing::Test {
protected:
    // GoogleTest calls this before each test, so the table exists before the first Upsert.
    void SetUp() override { DatabaseManager::Migrate(m_db.ConnectionString()); }

    // On a conflict SQLite updates the existing row in place, where a replace would delete it and
    // insert a new one. The order test relies on this when it saves "z-send" twice.
    void Upsert(const std::string& id, const std::string& direction, const std::string& payload) {
        SqliteConnection connection(m_db.ConnectionString());
        SqliteStatement statement(connection,
                                  "INSERT INTO PendingTransfers (BatchId, Direction, Payload) VALUES (@b, @d, @p)\n"
                                  "ON CONFLICT(BatchId, Direction) DO UPDATE SET Payload = excluded.Payload;");
        const SqlParameters parameters{{"@b", id}, {"@d", direction}, {"@p", payload}};
        statement.Bind(&parameters);
        statement.Step();
    }

    std::vector<PendingTransferRow> Rows() { return ReadPendingTransferRows(m_db.ConnectionString()); }

    storetest::TempDatabase m_db;
};

// A send row keeps its selection and the distinct top-level items of its accepted files, in file order; a send
// without accepted files has none (its whole selection is pending); a receive row keeps its counts.
TEST(PendingTransferRowTest, RowsSummariseTheirDocuments) {
    const PendingTransferRow send = PendingRowOf(Send("s", {"dir/b.bin", "a.txt", "dir/sub/c.bin", "a.txt"}));
    EXPECT_EQ(send.Direction, TransferDirection::Sending);
    EXPECT_EQ(send.BatchId, "s");
    EXPECT_EQ(send.TotalBytes, 40);
    EXPECT_EQ(send.Paths, (std::vector<std::string>{"/home/u/a.txt", "/home/u/dir", "/home/u/other"}));
    // Four files reduce to two items: "dir/b.bin" gives "dir", "a.txt" gives itself, and the last
    // two repeat them. "other" was selected but has no accepted file, so it is absent.
    EXPECT_EQ(send.AcceptedItems, (std::vector<std::string>{"dir", "a.txt"}));
    EXPECT_EQ(send.Timestamp, "2025-03-09 12:05:07");

    EXPECT_EQ(PendingRowOf(Send("none", {})).AcceptedItems, std::nullopt);

    const PendingTransferRow receive = PendingRowOf(Receive("r"));
    EXPECT_EQ(receive.Direction, TransferDirection::Receiving);
    EXPECT_EQ(receive.BatchId, "r");
    EXPECT_EQ(receive.TotalBytes, 3);
    EXPECT_EQ(receive.FileCount, 2);
    EXPECT_EQ(receive.Timestamp, "2025-03-10 08:00:00");
    EXPECT_TRUE(receive.Paths.empty());
}

// Sends come before receives, each in the order first saved whatever their ids; saving a row again keeps its
// place; rows that are not readable documents of their direction are skipped, the others still listed.
TEST_F(PendingTransferRowsTest, SendsThenReceivesInSavedOrderWithoutUnreadableRows) {
    Upsert("r-late", "Receiving", ToJson(Receive("r-late")));
    Upsert("z-send", "Sending", ToJson(Send("z-send", {"a.txt"})));
    Upsert("bad", "Sending", "{not json");
    Upsert("a-send", "Sending", ToJson(Send("a-send", {"dir/b.bin"})));
    // Well-formed JSON with a time that cannot be parsed, so a syntax check alone would not skip
    // this row.
    Upsert("badtime", "Sending", R"({"BatchId":"badtime","AcceptedFiles":[{"LastWriteTimeUtc":"yesterday"}]})");
    Upsert("a-receive", "Receiving", ToJson(Receive("a-receive")));
    Upsert("badreceive", "Receiving", R"({"BatchId":"badreceive","TotalBytes":"many"})");
    // The second save changes the payload from one file to two, but the row must stay first among
    // the sends.
    Upsert("z-send", "Sending", ToJson(Send("z-send", {"dir/b.bin", "a.txt"})));
    // Valid JSON too, but not an object.
    Upsert("null", "Sending", "null");

    const std::vector<PendingTransferRow> rows = Rows();
    std::vector<std::string> order;
    for (const PendingTransferRow& row : rows) order.push_back(row.BatchId);
    // Four of the eight saved ids remain. Sorting by id would put "a-send" before "z-send", and
    // plain save order would put "r-late" first.
    EXPECT_EQ(order, (std::vector<std::string>{"z-send", "a-send", "r-late", "a-receive"}));
    // Stops the test before the indexing below if rows are missing.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], PendingRowOf(Send("z-send", {"dir/b.bin", "a.txt"})));
    EXPECT_EQ(rows[1], PendingRowOf(Send("a-send", {"dir/b.bin"})));
    EXPECT_EQ(rows[3], PendingRowOf(Receive("a-receive")));
}

// A missing table has to be an error; an empty list would look the same as having no pending
// transfers.
TEST_F(PendingTransferRowsTest, AnEmptyTableHasNoRowsAndAMissingTableFails) {
    EXPECT_TRUE(Rows().empty());
    {
        SqliteConnection connection(m_db.ConnectionString());
        SqliteStatement drop(connection, "DROP TABLE PendingTransfers;");
        drop.Step();
    }
    EXPECT_ANY_THROW(Rows());
}

}  // namespace
}  // namespace brevantix::pending_transfer_records_test
