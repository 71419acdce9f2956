#include "engine/connect/reconnect_history_manager.hpp"

#include <gtest/gtest.h>

#include "engine/core/errors.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/store/store_fixture.hpp"

namespace brevantix {
namespace {

constexpr int64_t kHour = 3600LL * 10'000'000;
constexpr int64_t kDay = 24 * kHour;
// 2025-03-09T12:05:07.1230000Z
const int64_t kBase = ReconnectHistoryManager::ParseDatabaseTimestamp("2025-03-09T12:05:07.1230000+00:00");

class ReconnectHistoryTest : public ::testing::Test {
protected:
    void SetUp() override { DatabaseManager::Migrate(m_db.ConnectionString()); }

    static ReconnectHistoryEntry Entry(std::string code, Role role, int64_t created) {
        ReconnectHistoryEntry e;
        e.ReconnectCode = std::move(code);
        e.OriginalRole = role;
        e.PeerThumbprint = "THUMB";
        e.RemoteEmail = "peer@example.com";
        e.SessionId = "session";
        e.RemotePublicKeyBase64 = "AAAA";
        e.RemoteAuditEnabled = true;
        e.LocalAuditEnabled = false;
        e.AutoAccept = true;
        e.SaveFolder = "/home/u/Downloads";
        e.CreatedAtUtc = created;
        e.ExpiresAtUtc = created + kDay;
        return e;
    }

    void Upsert(const ReconnectHistoryEntry& e) { m_worker.Run(m_manager.UpsertAsync(e)); }
    std::vector<ReconnectHistoryEntry> LoadRecent(int64_t now) { return m_worker.Run(m_manager.LoadRecentAsync(now)); }
    void Delete(const std::string& code, Role role) { m_worker.Run(m_manager.DeleteAsync(code, role)); }

    storetest::TempDatabase m_db;
    ReconnectHistoryManager m_manager{m_db.ConnectionString()};
    storetest::Worker m_worker;
};

TEST_F(ReconnectHistoryTest, UpsertKeepsTheFirstCreationAndTakesEverythingElse) {
    auto first = Entry("A", Role::Client, kBase);
    Upsert(first);
    auto second = Entry("A", Role::Client, kBase + kDay);
    second.PeerThumbprint = "NEW";
    second.RemoteEmail.reset();
    second.AutoAccept = false;
    Upsert(second);

    const auto rows = LoadRecent(kBase + kDay);
    ASSERT_EQ(rows.size(), 1u);
    auto expected = second;
    expected.CreatedAtUtc = first.CreatedAtUtc;
    EXPECT_EQ(rows[0], expected);
}

TEST_F(ReconnectHistoryTest, RolesAreSeparateRows) {
    Upsert(Entry("A", Role::Server, kBase));
    Upsert(Entry("A", Role::Client, kBase + 1));
    EXPECT_EQ(LoadRecent(kBase).size(), 2u);
    Delete("A", Role::Server);
    Delete("missing", Role::Client);  // not an error
    const auto rows = LoadRecent(kBase);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].OriginalRole, Role::Client);
}

TEST_F(ReconnectHistoryTest, ExpiryIsAtTheExpiryInstantItself) {
    Upsert(Entry("A", Role::Client, kBase));
    const int64_t expires = kBase + kDay;
    EXPECT_EQ(LoadRecent(expires - 1).size(), 1u);
    EXPECT_TRUE(LoadRecent(expires).empty());
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM ReconnectHistory"), "0");  // deleted, not only hidden
}

TEST_F(ReconnectHistoryTest, NewestFirstAndEmpty) {
    EXPECT_TRUE(LoadRecent(kBase).empty());
    Upsert(Entry("old", Role::Client, kBase));
    Upsert(Entry("newest", Role::Client, kBase + 2 * kHour));
    Upsert(Entry("middle", Role::Client, kBase + kHour));
    const auto rows = LoadRecent(kBase + 3 * kHour);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].ReconnectCode, "newest");
    EXPECT_EQ(rows[1].ReconnectCode, "middle");
    EXPECT_EQ(rows[2].ReconnectCode, "old");
}

TEST_F(ReconnectHistoryTest, AbsentValuesAreStoredAsNull) {
    auto e = Entry("A", Role::Server, kBase);
    e.RemoteEmail.reset();
    e.SessionId.reset();
    e.RemotePublicKeyBase64.reset();
    e.SaveFolder.reset();
    Upsert(e);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM ReconnectHistory WHERE RemoteEmail IS NULL AND SessionId IS NULL "
                          "AND RemotePublicKeyBase64 IS NULL AND SaveFolder IS NULL"),
              "1");
    EXPECT_EQ(m_db.Scalar("SELECT CreatedAtUtc FROM ReconnectHistory"), "2025-03-09T12:05:07.1230000+00:00");
    const auto rows = LoadRecent(kBase);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], e);
}

TEST_F(ReconnectHistoryTest, ForeignTimestampFailsTheLoadAndDeletesNothing) {
    Upsert(Entry("expired", Role::Client, kBase - 2 * kDay));
    m_db.Exec("INSERT INTO ReconnectHistory (ReconnectCode, OriginalRole, PeerThumbprint, CreatedAtUtc, ExpiresAtUtc) "
              "VALUES ('bad', 0, 't', '2025-03-09 12:00:00', '2099-01-01T00:00:00.0000000+00:00');");
    EXPECT_THROW(LoadRecent(kBase), FormatException);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM ReconnectHistory"), "2");
}

TEST_F(ReconnectHistoryTest, LoadWaitsForTheWriteLockOffTheWorkerAndCancelRollsBack) {
    Upsert(Entry("expired", Role::Client, kBase - 2 * kDay));
    Upsert(Entry("fresh", Role::Client, kBase));
    std::vector<ReconnectHistoryEntry> rows;
    auto load = [](const ReconnectHistoryManager& manager,
                   std::vector<ReconnectHistoryEntry>& out) -> boost::asio::awaitable<void> {
        out = co_await manager.LoadRecentAsync(kBase);
    };
    m_worker.ExpectWorkerFreeWhileLocked(m_db, load(m_manager, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ReconnectCode, "fresh");

    Upsert(Entry("expired", Role::Client, kBase - 2 * kDay));
    CancellationSource cancelled;
    cancelled.Cancel();
    EXPECT_THROW(m_worker.Run(m_manager.LoadRecentAsync(kBase, cancelled.Token())), OperationCanceledException);
    EXPECT_THROW(m_worker.Run(m_manager.UpsertAsync(Entry("new", Role::Server, kBase), cancelled.Token())),
                 OperationCanceledException);
    EXPECT_THROW(m_worker.Run(m_manager.DeleteAsync("fresh", Role::Client, cancelled.Token())),
                 OperationCanceledException);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM ReconnectHistory"), "2");
}

TEST_F(ReconnectHistoryTest, ReconnectInfoCarriesSevenMembersOnly) {
    const auto e = Entry("A", Role::Client, kBase);
    const ReconnectInfo info = e.ToReconnectInfo();
    const ReconnectInfo expected{"A", Role::Client, "THUMB", "session", "AAAA", true, false, std::nullopt, false, false};
    EXPECT_EQ(info, expected);
}

TEST(DatabaseTimestampTest, FormsThatReadAndFormsThatFail) {
    EXPECT_EQ(ReconnectHistoryManager::ToDatabaseTimestamp(0), "0001-01-01T00:00:00.0000000+00:00");
    EXPECT_EQ(ReconnectHistoryManager::ToDatabaseTimestamp(3'155'378'975'999'999'999),
              "9999-12-31T23:59:59.9999999+00:00");
    const int64_t utc = ReconnectHistoryManager::ParseDatabaseTimestamp("2025-03-09T12:05:07.1230000Z");
    EXPECT_EQ(ReconnectHistoryManager::ParseDatabaseTimestamp("2025-03-09T14:05:07.1230000+02:00"), utc);
    EXPECT_EQ(ReconnectHistoryManager::ParseDatabaseTimestamp("2025-03-09T06:35:07.1230000-05:30"), utc);
    EXPECT_EQ(ReconnectHistoryManager::ToDatabaseTimestamp(utc), "2025-03-09T12:05:07.1230000+00:00");
    EXPECT_EQ(ReconnectHistoryManager::ToDatabaseTimestamp(utc).size(), 33u);
    for (const char* bad : {"", "2025-03-09T12:05:07.123+00:00", "2025-03-09 12:05:07.1230000+00:00",
                            "2025-03-09T12:05:07+00:00", "2025-02-30T12:05:07.1230000+00:00",
                            "2025-03-09T24:05:07.1230000+00:00", "2025-03-09T12:05:07.1230000+15:00",
                            "2025-03-09T12:05:07.1230000+00:00x", "2025-03-09T12:05:07.1230000", "0001-01-01T00:00:00.0000000+01:00"})
        EXPECT_THROW(ReconnectHistoryManager::ParseDatabaseTimestamp(bad), FormatException) << bad;
}

}  // namespace
}  // namespace brevantix
