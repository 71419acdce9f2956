/*
 * Exercises several small database-backed stores through their static functions, which take a
 * connection string on each call. The tests write through one function and read back through
 * another, while m_db runs raw SQL to inspect rows or to plant data as an outside edit would.
 * Where a table is missing, the stores differ: a policy read reports no override but a policy
 * write throws, while the last-mode and recent-contact stores log one line and carry on. Those
 * cases run against a second TempDatabase that lacks the tables, so the fixture's own database is
 * not involved.
 */
#include "app/utils/small_stores.hpp"

#include <gtest/gtest.h>

#include "engine/core/time.hpp"
#include "tests/app/utils/app_db_fixture.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/manual_clock.hpp"

namespace brevantix {
namespace {

using SmallStoresTest = apptest::AppDatabaseTest;

// Counts down and includes both ends, matching the newest-first order of LoadAll: Folders(10, 1)
// gives the ten entries "/f10" to "/f1". If from is below to, the result is empty.
std::vector<std::string> Folders(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i >= to; --i) out.push_back("/f" + std::to_string(i));
    return out;
}

TEST_F(SmallStoresTest, SaveFolderHistoryKeepsTheTenNewest) {
    EXPECT_TRUE(SaveFolderHistoryStore::LoadAll(Cs()).empty());
    // Adds eleven folders, one more than the store keeps, so "/f0", the oldest, must be gone from
    // the list.
    for (int i = 0; i <= 10; ++i) SaveFolderHistoryStore::AddMru("/f" + std::to_string(i), Cs());
    EXPECT_EQ(SaveFolderHistoryStore::LoadAll(Cs()), Folders(10, 1));

    // Adding the first folder again makes it the newest and drops the then-oldest.
    SaveFolderHistoryStore::AddMru("/f0", Cs());
    // The list was "/f10" to "/f1". Putting "/f0" in front pushes out "/f1", which leaves "/f0"
    // followed by the nine folders "/f10" to "/f2".
    auto expected = Folders(10, 2);
    expected.insert(expected.begin(), "/f0");
    EXPECT_EQ(SaveFolderHistoryStore::LoadAll(Cs()), expected);
    // A folder still listed moves to the front; nothing is dropped.
    SaveFolderHistoryStore::AddMru("/f5", Cs());
    std::erase(expected, "/f5");
    expected.insert(expected.begin(), "/f5");
    EXPECT_EQ(SaveFolderHistoryStore::LoadAll(Cs()), expected);
    // Counts rows in the table itself: trimmed folders must be deleted, not just left out by
    // LoadAll, and the repeated "/f5" must not have gained a second row.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM SaveFolderHistory"), "10");

    // Equal recency (outside edits) comes back in path order.
    m_db.Exec("DELETE FROM SaveFolderHistory; INSERT INTO SaveFolderHistory VALUES ('/b', 5), ('/a', 5), ('/c', 1);");
    EXPECT_EQ(SaveFolderHistoryStore::LoadAll(Cs()), (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST_F(SmallStoresTest, HubDownloadFolderFollowsItsJoinedHub) {
    EXPECT_THROW(HubDownloadFolderStore::Set("ABC-123", "/dl", Cs()), SqliteException);  // no such hub
    // The folder row depends on a JoinedHubs row with the same code, so the hub has to exist
    // before the first successful Set.
    m_db.Exec("INSERT INTO JoinedHubs (Code, AddedAtUtc) VALUES ('ABC-123', '2026-01-01T00:00:00.0000000Z')");
    HubDownloadFolderStore::Set("ABC-123", "/dl", Cs());
    HubDownloadFolderStore::Set("ABC-123", "/dl2", Cs());
    HubDownloadFolderStore::Set("ABC-123", "  ", Cs());  // blank paths and codes change nothing
    HubDownloadFolderStore::Set(" ", "/x", Cs());
    // The second Set replaced the first path, and the blank one after it did not erase "/dl2". The
    // next check shows that codes are matched with regard to case.
    EXPECT_EQ(HubDownloadFolderStore::Get("ABC-123", Cs()), "/dl2");
    EXPECT_EQ(HubDownloadFolderStore::Get("abc-123", Cs()), std::nullopt);
    EXPECT_EQ(HubDownloadFolderStore::Get("", Cs()), std::nullopt);
    // Leaving the hub is enough to lose its folder; nothing calls the folder store to clear it.
    m_db.Exec("DELETE FROM JoinedHubs WHERE Code = 'ABC-123'");
    EXPECT_EQ(HubDownloadFolderStore::Get("ABC-123", Cs()), std::nullopt);
}

TEST_F(SmallStoresTest, HubDownloadPolicyOverrides) {
    EXPECT_EQ(HubDownloadPolicyStore::Get("H1", Cs()), std::nullopt);
    HubDownloadPolicyStore::Set("H1", ReceiveStoragePolicy::RejectItems, Cs());
    EXPECT_EQ(HubDownloadPolicyStore::Get("H1", Cs()), ReceiveStoragePolicy::RejectItems);
    HubDownloadPolicyStore::Set("H1", ReceiveStoragePolicy::Legacy, Cs());
    // Legacy is written as 0 but comes back from Get as Rename, so the raw column is read here to
    // tell the stored value from the translated one.
    EXPECT_EQ(m_db.Scalar("SELECT Policy FROM HubDownloadPolicyOverrides WHERE ProjectRef='H1'"), "0");
    EXPECT_EQ(HubDownloadPolicyStore::Get("H1", Cs()), ReceiveStoragePolicy::Rename);
    // Passing no policy removes the override, so Get returns to the state it had before the first
    // Set.
    HubDownloadPolicyStore::Set("H1", std::nullopt, Cs());
    EXPECT_EQ(HubDownloadPolicyStore::Get("H1", Cs()), std::nullopt);
    EXPECT_EQ(HubDownloadPolicyStore::Get("  ", Cs()), std::nullopt);

    // A database from before the overrides table reads as no override; writing there fails.
    storetest::TempDatabase older;
    older.MigrateThrough("0033");
    EXPECT_EQ(HubDownloadPolicyStore::Get("H1", older.ConnectionString()), std::nullopt);
    EXPECT_THROW(HubDownloadPolicyStore::Set("H1", ReceiveStoragePolicy::Rename, older.ConnectionString()),
                 SqliteException);
}

TEST_F(SmallStoresTest, LastModeAndAccountRecord) {
    EXPECT_EQ(LastModeStore::Load(Cs()), std::nullopt);
    LastModeStore::Save("Hub", Cs());
    LastModeStore::Save("Lobby", Cs());
    EXPECT_EQ(LastModeStore::Load(Cs()), "Lobby");

    EXPECT_EQ(AccountRecordStore::Load(Cs()), AccountRecord{});
    // A stored JSON null counts as an empty record, the same as having no row, and must not raise
    // an error.
    m_db.Exec("INSERT INTO KeyValueStore VALUES ('AccountRecord', 'null')");
    EXPECT_EQ(AccountRecordStore::Load(Cs()), AccountRecord{});
    // The member name is written in upper case here and still has to fill CachedEmail.
    m_db.Exec("UPDATE KeyValueStore SET Value = '{\"CACHED_EMAIL\":\"a@b.c\"}' WHERE Key = 'AccountRecord'");
    EXPECT_EQ(AccountRecordStore::Load(Cs()).CachedEmail, "a@b.c");

    // No KeyValueStore table at all: no record.
    storetest::TempDatabase bare;
    EXPECT_EQ(AccountRecordStore::Load(bare.ConnectionString()), AccountRecord{});

    // The capture must exist before the failing calls. Save does not throw and Load returns no
    // mode, so the log lines are the evidence that the database errors were noticed, one line for
    // each call.
    testkit::LogCapture log;
    LastModeStore::Save("Hub", bare.ConnectionString());
    EXPECT_EQ(LastModeStore::Load(bare.ConnectionString()), std::nullopt);
    EXPECT_EQ(log.LinesStartingWith("[LastModeStore] Failed to persist last UI mode.").size(), 1u);
    EXPECT_EQ(log.LinesStartingWith("[LastModeStore] Failed to read last UI mode.").size(), 1u);
}

TEST_F(SmallStoresTest, RecentContactsByLowerCaseAddress) {
    // A manual clock gives each contact a distinct time without sleeping. Bob is stamped at 0 s,
    // Alice at 1 s, Carol at 2 s and Alice again at 3 s, which yields the order Alice, Carol, Bob.
    auto clock = std::make_shared<testkit::ManualClock>();
    RecentContactsStore::AddContact("bob@example.com", Cs(), clock);
    clock->Advance(std::chrono::seconds(1));
    RecentContactsStore::AddContact("  Alice@Example.COM ", Cs(), clock);
    clock->Advance(std::chrono::seconds(1));
    RecentContactsStore::AddContact("carol@example.com", Cs(), clock);
    clock->Advance(std::chrono::seconds(1));
    RecentContactsStore::AddContact("alice@example.com", Cs(), clock);
    RecentContactsStore::AddContact("   ", Cs(), clock);

    EXPECT_EQ(RecentContactsStore::GetRecentContacts(10, Cs()),
              (std::vector<std::string>{"alice@example.com", "carol@example.com", "bob@example.com"}));
    EXPECT_EQ(RecentContactsStore::GetRecentContacts(1, Cs()), (std::vector<std::string>{"alice@example.com"}));
    const std::string stamp = m_db.Scalar("SELECT LastContactedAt FROM RecentContacts WHERE Email='alice@example.com'");
    EXPECT_EQ(stamp, FormatRoundTrip(clock->UtcNow().UtcTicks()));
    // The count is 19 characters for date and time, one for the point, seven digits and the "Z".
    // With a fixed width, sorting the stamps as text also sorts them by time.
    EXPECT_EQ(stamp.size(), 28u);  // seven fraction digits and "Z"

    // Removal normalizes the address in the same way as adding, otherwise this spelling would
    // match no row.
    RecentContactsStore::RemoveContact(" CAROL@example.com", Cs());
    EXPECT_EQ(RecentContactsStore::GetRecentContacts(10, Cs()),
              (std::vector<std::string>{"alice@example.com", "bob@example.com"}));

    storetest::TempDatabase bare;
    testkit::LogCapture log;
    RecentContactsStore::AddContact("a@b.c", bare.ConnectionString());
    EXPECT_TRUE(RecentContactsStore::GetRecentContacts(10, bare.ConnectionString()).empty());
    RecentContactsStore::RemoveContact("a@b.c", bare.ConnectionString());
    EXPECT_EQ(log.LinesStartingWith("[RecentContacts] Failed to save contact").size(), 1u);
    EXPECT_EQ(log.LinesStartingWith("[RecentContacts] Failed to load contacts").size(), 1u);
    EXPECT_EQ(log.LinesStartingWith("[RecentContacts] Failed to remove contact").size(), 1u);
}

}  // namespace
}  // namespace brevantix
