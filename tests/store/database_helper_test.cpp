/*
 * Checks DatabaseHelper's awaitable calls against a temporary SQLite database, and the connection
 * string format at the end. Each fixture test starts from a table T of three rows; the short
 * wrappers start a helper call on it and have the worker run it to its result or exception. The
 * effect is then mostly read back through the TempDatabase itself, so a fault in the helper's
 * reading cannot hide one in its writing. Tests of failing calls also compare the number of open
 * files before and after, to show that the connection was released.
 */
#include "engine/store/database_helper.hpp"

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/store/store_fixture.hpp"

namespace brevantix {
namespace {

using storetest::TempDatabase;

// Linux lists the process's open descriptors there. The listing's own descriptor is counted too,
// so only the difference between two calls means something.
size_t OpenFileCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class DatabaseHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `Value` has no declared type, so SQLite would store what it is given without converting
        // it.
        m_db.Exec("CREATE TABLE T (Id INTEGER, Name TEXT, Value);"
                  "INSERT INTO T VALUES (1, 'one', NULL), (2, 'two', NULL), (3, 'three', NULL);");
    }
    const std::string& Cs() const { return m_db.ConnectionString(); }

    // Cs() is passed explicitly so that the call reaches the temporary database and not the
    // default one. An exception from the helper comes out of Run, which the EXPECT_THROW tests
    // need.
    void Execute(std::string sql, std::optional<SqlParameters> p = {}) {
        m_worker.Run(DatabaseHelper::ExecuteAsync(std::move(sql), std::move(p), {}, Cs()));
    }
    // Callers name T, as in First<int64_t>, because it cannot be deduced from a lambda.
    template <typename T>
    std::optional<T> First(std::string sql, DatabaseHelper::RowMapper<T> mapper, std::optional<SqlParameters> p = {}) {
        return m_worker.Run(DatabaseHelper::QueryFirstOrDefaultAsync<T>(std::move(sql), std::move(mapper), std::move(p),
                                                                         {}, Cs()));
    }
    template <typename T>
    std::vector<T> List(std::string sql, DatabaseHelper::RowMapper<T> mapper, std::optional<SqlParameters> p = {}) {
        return m_worker.Run(
            DatabaseHelper::QueryListAsync<T>(std::move(sql), std::move(mapper), std::move(p), {}, Cs()));
    }

    // Declared before the worker and so destroyed after it: the database outlives whatever the
    // worker still holds.
    TempDatabase m_db;
    storetest::Worker m_worker;
};

// 7 differs from Blue's position, 1, so the test can tell that the underlying value is bound.
enum class Color { Red = 0, Blue = 7 };

TEST_F(DatabaseHelperTest, ValuesBindByTheirOwnType) {
    struct Case {
        SqlValue Value;
        const char* Type;
        const char* Text;
    };
    // The numbers sit at the edges: 4000000000 would turn into -294967296 if it were squeezed into
    // 32 signed bits. The smallest int64_t is written as a subtraction because its digits alone do
    // not fit the type.
    const Case cases[] = {
        {SqlValue("text"), "text", "text"},
        {SqlValue(std::string("")), "text", ""},
        {SqlValue(int8_t{-5}), "integer", "-5"},
        {SqlValue(uint32_t{4000000000u}), "integer", "4000000000"},
        {SqlValue(int64_t{-9223372036854775807LL - 1}), "integer", "-9223372036854775808"},
        {SqlValue(true), "integer", "1"},
        {SqlValue(false), "integer", "0"},
        {SqlValue(Color::Blue), "integer", "7"},
        {SqlValue(2.5), "real", "2.5"},
        {SqlValue(SqlValue::Blob{0x41, 0x00, 0x42}), "blob", "410042"},
        {SqlValue(nullptr), "null", "<null>"},
        {SqlValue(std::optional<int>{}), "null", "<null>"},
        {SqlValue(std::optional<std::string>{"x"}), "text", "x"},
    };
    for (const auto& c : cases) {
        const SqlParameters p{{"@v", c.Value}};
        // Yields type and text in one column, such as "integer|-5". The blob goes through hex()
        // because it contains a zero byte, giving "410042". NULL needs IFNULL, since joining NULL
        // to a text makes the whole result NULL.
        const auto result = First<std::string>(
            "SELECT typeof(@v) || '|' || CASE WHEN typeof(@v) = 'blob' THEN hex(@v) ELSE IFNULL(@v, '<null>') END;",
            [](const SqlRow& row) { return row.GetString(0); }, p);
        EXPECT_EQ(result, std::string(c.Type) + "|" + c.Text);
    }
}

TEST_F(DatabaseHelperTest, AbsentMapAndUnusedEntries) {
    // The first call passes no parameter map at all; the second passes one entry more than the
    // statement names, which must not be an error.
    Execute("UPDATE T SET Name = 'uno' WHERE Id = 1;");
    const SqlParameters extra{{"@Id", 2}, {"@Unused", "ignored"}};
    Execute("UPDATE T SET Name = 'dos' WHERE Id = @Id;", extra);
    EXPECT_EQ(m_db.Column("SELECT Name FROM T ORDER BY Id"), (std::vector<std::string>{"uno", "dos", "three"}));
}

TEST_F(DatabaseHelperTest, NullParameterMatchesNoRow) {
    // In SQL, NULL = NULL is not true, so even this row with a NULL Id must not match the null
    // parameter.
    m_db.Exec("INSERT INTO T VALUES (NULL, 'nobody', NULL);");
    const SqlParameters p{{"@Id", nullptr}};
    const auto rows =
        List<std::string>("SELECT Name FROM T WHERE Id = @Id;", [](const SqlRow& r) { return r.GetString(0); }, p);
    EXPECT_TRUE(rows.empty());
}

TEST_F(DatabaseHelperTest, FirstOrDefaultMapsOnlyTheFirstRow) {
    int calls = 0;
    const auto first = First<int64_t>("SELECT Id FROM T ORDER BY Id;", [&](const SqlRow& r) {
        ++calls;
        return r.GetInt64(0);
    });
    EXPECT_EQ(first, 1);
    // Three rows match, yet the mapper may run only once.
    EXPECT_EQ(calls, 1);

    const auto none = First<int64_t>("SELECT Id FROM T WHERE Id > 10;", [](const SqlRow& r) { return r.GetInt64(0); });
    EXPECT_FALSE(none.has_value());
    const auto empty = List<int64_t>("SELECT Id FROM T WHERE Id > 10;", [](const SqlRow& r) { return r.GetInt64(0); });
    EXPECT_TRUE(empty.empty());
}

TEST_F(DatabaseHelperTest, MissingParameterFailsBeforeAnythingRunsAndReleasesTheConnection) {
    const size_t filesBefore = OpenFileCount();
    const SqlParameters p{{"@BatchId", "b"}};
    try {
        // The first DELETE has all it needs and could run by itself. The row count below proves
        // that parameters are checked for the whole text before its first statement starts.
        Execute("DELETE FROM T WHERE Id = 1; DELETE FROM T WHERE Name = @BatchId AND Id = @Direction;", p);
        // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
        FAIL() << "expected a failure";
    } catch (const ArgumentException& e) {
        EXPECT_NE(std::string(e.what()).find("@Direction"), std::string::npos);
    }
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM T"), "3");  // the first statement did not run
    EXPECT_EQ(OpenFileCount(), filesBefore);
}

TEST_F(DatabaseHelperTest, MapperFailureFailsTheWholeListAndReleasesTheConnection) {
    const size_t filesBefore = OpenFileCount();
    int calls = 0;
    EXPECT_THROW(List<std::string>("SELECT Name FROM T ORDER BY Id;",
                                   [&](const SqlRow& r) {
                                       // Fails on the second of three rows, so one mapped row
                                       // already exists. The exception has to reach the caller
                                       // unchanged, and the count of 2 shows that the third row
                                       // was not mapped.
                                       if (++calls == 2) throw std::runtime_error("mapper");
                                       return r.GetString(0);
                                   }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(OpenFileCount(), filesBefore);
}

TEST_F(DatabaseHelperTest, SqlAndConstraintErrorsReachTheCaller) {
    m_db.Exec("CREATE TABLE U (K TEXT PRIMARY KEY NOT NULL);");
    try {
        Execute("INSERT INTO U VALUES ('a'); INSERT INTO U VALUES ('a');");
        FAIL();
    } catch (const SqliteException& e) {
        EXPECT_EQ(e.ResultCode(), 19);  // SQLITE_CONSTRAINT
    }
    // The statements of one call commit on their own: the first insert stays.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM U"), "1");
    try {
        Execute("SELECT * FROM Nowhere;");
        FAIL();
    } catch (const SqliteException& e) {
        // 1 is SQLite's general error code, so the message is checked as well to pin down the
        // cause.
        EXPECT_EQ(e.ResultCode(), 1);
        EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos);
    }
}

TEST_F(DatabaseHelperTest, EveryConnectionEnforcesForeignKeys) {
    m_db.Exec("CREATE TABLE P (Id TEXT PRIMARY KEY); CREATE TABLE C (P TEXT REFERENCES P (Id));");
    EXPECT_THROW(Execute("INSERT INTO C VALUES ('missing');"), SqliteException);
    const auto fk = First<int64_t>("PRAGMA foreign_keys;", [](const SqlRow& r) { return r.GetInt64(0); });
    EXPECT_EQ(fk, 1);
}

TEST_F(DatabaseHelperTest, AwaitableFormsRunOnTheBlockingPoolAndResumeOnTheCaller) {
    // The thread ids before and after the await show where the coroutine runs, and MapperThread
    // shows where the rows are read.
    struct Seen {
        std::thread::id MapperThread, Before, After;
        std::vector<int64_t> Rows;
    };
    // The connection string is taken by value, so it lives in the coroutine's frame across the
    // suspension. The mapper can refer to `seen` for the same reason.
    auto query = [](std::string cs) -> boost::asio::awaitable<Seen> {
        Seen seen;
        seen.Before = std::this_thread::get_id();
        seen.Rows = co_await DatabaseHelper::QueryListAsync<int64_t>(
            "SELECT Id FROM T ORDER BY Id;",
            [&](const SqlRow& r) {
                seen.MapperThread = std::this_thread::get_id();
                return r.GetInt64(0);
            },
            std::nullopt, {}, cs);
        seen.After = std::this_thread::get_id();
        co_return seen;
    };
    const Seen seen = m_worker.Run(query(Cs()));
    EXPECT_EQ(seen.Rows, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(seen.Before, m_worker.ThreadId());
    EXPECT_EQ(seen.After, m_worker.ThreadId());
    EXPECT_NE(seen.MapperThread, m_worker.ThreadId());
    // A default id means that the mapper never ran; without this line the check above would pass
    // in that case too.
    EXPECT_NE(seen.MapperThread, std::thread::id{});

    // A statement that waits for the write lock keeps the worker thread free meanwhile.
    m_worker.ExpectWorkerFreeWhileLocked(m_db, DatabaseHelper::ExecuteAsync("INSERT INTO T VALUES (4, 'four', NULL);",
                                                                            std::nullopt, {}, Cs()));
    // Confirms that the insert which waited for the lock did go through.
    EXPECT_EQ(m_db.Scalar("SELECT Name FROM T WHERE Id = 4"), "four");
}

// The token is cancelled before the calls, so each of the three forms has to throw without running
// the mapper, and the DELETE must leave all three rows.
TEST_F(DatabaseHelperTest, CancelledTokenRefusesBeforeAnythingRuns) {
    CancellationSource source;
    source.Cancel();
    const size_t filesBefore = OpenFileCount();
    int mapped = 0;
    const auto mapper = [&](const SqlRow& r) {
        ++mapped;
        return r.GetInt64(0);
    };
    EXPECT_THROW(m_worker.Run(DatabaseHelper::ExecuteAsync("DELETE FROM T;", std::nullopt, source.Token(), Cs())),
                 OperationCanceledException);
    EXPECT_THROW(m_worker.Run(DatabaseHelper::QueryFirstOrDefaultAsync<int64_t>("SELECT Id FROM T;", mapper,
                                                                                std::nullopt, source.Token(), Cs())),
                 OperationCanceledException);
    EXPECT_THROW(m_worker.Run(DatabaseHelper::QueryListAsync<int64_t>("SELECT Id FROM T;", mapper, std::nullopt,
                                                                     source.Token(), Cs())),
                 OperationCanceledException);
    EXPECT_EQ(mapped, 0);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM T"), "3");
    EXPECT_EQ(OpenFileCount(), filesBefore);

    // Cancelled while rows are read: the list fails, nothing partial comes back.
    CancellationSource midway;
    EXPECT_THROW(m_worker.Run(DatabaseHelper::QueryListAsync<int64_t>(
                     "SELECT Id FROM T ORDER BY Id;",
                     [&](const SqlRow& r) {
                         // Cancels while mapping the first row and then returns normally, so the
                         // exception can only come from the helper looking at the token again
                         // after it has started reading.
                         midway.Cancel();
                         return r.GetInt64(0);
                     },
                     std::nullopt, midway.Token(), Cs())),
                 OperationCanceledException);
    EXPECT_EQ(OpenFileCount(), filesBefore);
}

TEST(ConnectionStringTest, RoundTripsPathsWithSeparatorsAndQuotes) {
    // Each path but the first has something the format could misread: a separator, quotes, a
    // leading space or an equals sign. Parsing the formatted text must give back the same path.
    for (const std::string path : {"/data/brevantix.db", "/a;b/c.db", "/a \"q\"/x.db", " /lead.db", "/x=y/z.db"}) {
        const auto text = FormatConnectionString(path);
        const auto options = ParseConnectionString(text);
        EXPECT_EQ(options.DataSource, path) << text;
        EXPECT_EQ(options.DefaultTimeoutSeconds, 30);
        EXPECT_TRUE(options.ForeignKeys);
        EXPECT_FALSE(options.ReadOnly);
    }
    EXPECT_EQ(FormatConnectionString("/d/brevantix.db"), "Data Source=/d/brevantix.db;Default Timeout=30;Foreign Keys=True;");
    // Shows what the parser tolerates: a key in lower case, a space after the separator and no
    // closing semicolon.
    const auto ro = ParseConnectionString("data source=/x.db; Mode=ReadOnly");
    EXPECT_TRUE(ro.ReadOnly);
    // In order: no text at all, no data source, a quote that is not closed, a word that is not a
    // boolean and a negative timeout.
    for (const char* bad : {"", "Default Timeout=30;", "Data Source=\"/x", "Data Source=/x;Foreign Keys=maybe;",
                            "Data Source=/x;Default Timeout=-1;"})
        EXPECT_THROW(ParseConnectionString(bad), ArgumentException) << bad;
}

}  // namespace
}  // namespace brevantix
