/*
 * Exercises the transfer store against a real SQLite file: writing and reading rows, runner
 * leases, binding a row to a batch, and deletion with its checkpoints and staging folders. The
 * fixture migrates a temporary database and opens two stores on it. Tests write rows through the
 * stores, move a shared manual clock where leases matter, and then read the table by plain SQL to
 * see what was really stored. The last two tests need no database and check which folders the
 * store agrees to delete.
 */
#include "engine/hub/hub_transfer_store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/store/database_manager.hpp"
#include "tests/receive/staging_deletion_cases.hpp"
#include "tests/store/store_fixture.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/manual_clock.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::hub_transfer_store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Side = HubTransferSide;
using Direction = HubTransferDirection;
using State = HubTransferLifecycle;
using Record = HubTransferSessionRecord;

// Both constants are the same 45 seconds, once as a duration for the store and once in ticks for
// working out expected ends; they have to change together.
constexpr auto kLease = 45s;
constexpr std::int64_t kLeaseTicks = 45 * kTicksPerSecond;
// A member's hub code as a user may write it, and the form the store keeps, with the dashes gone.
const std::string kHub = "AB12-CD34-EF56-AB12-CD34";
const std::string kHubNormalized = "AB12CD34EF56AB12CD34";
const std::string kBatch = "batch-1";

// Puts the number into the last group, padded to twelve digits, so Id(7) ends in 000000000007. The
// padding makes text order equal number order, which the expected lists rely on when SQL sorts by
// TransferId.
Guid Id(int n) { return Guid::Parse(fmt::format("00000000-0000-0000-0000-{:012}", n)); }

std::string PayloadJson(const HubTransferPayload& payload) { return CoreJsonContext::Default().Serialize(payload); }

// A row read back holds the normalised project reference; its payload's lists are new (lists compare by
// identity), so the payload is compared as JSON.
void ExpectSameRow(const Record& actual, Record expected) {
    // The expected record is taken by value because its reference is rewritten here to the stored
    // form; callers can pass the record just as they wrote it.
    expected.ProjectRef = HubTransferStore::NormalizeProjectRef(expected.Side, expected.ProjectRef);
    EXPECT_EQ(PayloadJson(actual.Payload), PayloadJson(expected.Payload));
    // With the JSON found equal, the expected payload is put into a copy of the row. Its list
    // pointers are then the same on both sides, and the last comparison speaks for all the other
    // fields.
    Record comparable = actual;
    comparable.Payload = expected.Payload;
    EXPECT_EQ(comparable, expected);
}

// One database shared by two stores, as two application instances of one user share it; both read one manual
// clock so that lease ends are decided to the tick.
class HubTransferStoreTest : public ::testing::Test {
protected:
    // The members are constructed before this body runs, so creating a store must not touch the
    // tables; they exist only from here on.
    HubTransferStoreTest() { DatabaseManager::Migrate(m_db.ConnectionString()); }

    // Runs a coroutine on the worker and blocks until it ends. The result, or an exception the
    // operation threw, reaches the calling test directly.
    template <class T>
    T Run(boost::asio::awaitable<T> operation) {
        return m_worker.Run(std::move(operation));
    }

    // A time relative to the manual clock's present reading, negative for the past. After Advance
    // the same argument names a later instant, so compute expected times at the right point in a
    // test.
    DateTimeOffset At(std::int64_t ticksFromNow) const {
        return DateTimeOffset{m_clock->UtcNow().UtcTicks() + ticksFromNow, 0};
    }

    // A member row of kHub, not yet stored.
    Record Client(int id, std::optional<std::string> batch, std::int64_t bytes,
                  Direction direction = Direction::Download, State state = State::Queued) const {
        // Starts from the store's own new record, which takes its times from the manual clock and
        // is a member row without a lease. Tests that want an owner row change Side afterwards.
        Record record = Record::Create(*m_clock);
        record.TransferId = Id(id);
        record.ProjectRef = kHub;
        record.Direction = direction;
        record.State = state;
        record.BatchId = std::move(batch);
        record.BytesTransferred = bytes;
        record.TotalBytes = 1000;
        return record;
    }
    // Works on a copy and sets holder and end together, since a lease consists of both.
    static Record Leased(Record record, std::string holder, DateTimeOffset until) {
        record.RunnerInstanceId = std::move(holder);
        record.RunnerLeaseUntilUtc = until;
        return record;
    }
    // Returns the record as it was passed in, not as stored: its project reference is still in the
    // written form, which ExpectSameRow allows for.
    Record Store(Record record) {
        Run(m_a.UpsertAsync(record));
        return record;
    }
    std::optional<Record> Get(int id, Side side = Side::Client) { return Run(m_a.GetAsync(Id(id), side)); }

    // Every row in full, for "nothing was written".
    std::vector<std::string> Table() const {
        // In SQL, joining text with a NULL gives NULL, which would blank the whole line; IFNULL
        // keeps such rows visible. The fixed order makes two snapshots comparable as lists.
        return m_db.Column(
            "SELECT TransferId || '|' || Side || '|' || ProjectRef || '|' || IFNULL(MemberRef, '-') || '|' || "
            "State || '|' || IFNULL(BatchId, '-') || '|' || BytesTransferred || '|' || "
            "IFNULL(RunnerInstanceId, '-') || '|' || IFNULL(RunnerLeaseUntilUtc, '-') || '|' || UpdatedAtUtc || '|' "
            "|| PayloadJson FROM HubTransferSessions ORDER BY TransferId, Side;");
    }
    // Lists member rows only, so owner rows that share an id do not disturb the expected lists.
    std::vector<std::string> ClientIds() const {
        return m_db.Column("SELECT TransferId FROM HubTransferSessions WHERE Side = 'Client' ORDER BY TransferId;");
    }
    // Holder and end in one text, so a single comparison covers both. Use it only on rows with a
    // lease, because a NULL in either column makes the whole expression NULL.
    std::string Holder(int id) const {
        return m_db.Scalar("SELECT RunnerInstanceId || ' until ' || RunnerLeaseUntilUtc FROM HubTransferSessions "
                           "WHERE Side = 'Client' AND TransferId = '" +
                           Id(id).ToString() + "';");
    }
    // Must keep the same wording as Holder, whose result it is compared with. The end is counted
    // from the clock's present reading.
    std::string HolderUntil(const std::string& holder, std::int64_t ticksFromNow) const {
        return holder + " until " + FormatRoundTrip(At(ticksFromNow).UtcTicks());
    }

    // A staging folder with a file in it, and the receive checkpoint of (batch, folder). The rows name
    // SaveFolder() as their DestinationPath.
    fs::path SaveFolder() const { return m_db.Dir() / "save"; }
    // The file holds four bytes and the checkpoint's offset is 4, so the two agree. The returned
    // text is also half of the checkpoint's key, and later look-ups must use it unchanged.
    std::string StagingWithCheckpoint(const std::string& batch, const std::string& name) {
        const fs::path folder = SaveFolder() / name;
        testkit::WriteFile(folder / "part.bin", "data");
        TransferStorageCheckpoint checkpoint;
        checkpoint.SafeOffset = 4;
        m_checkpoints.Save(batch, folder.string(), checkpoint);
        return folder.string();
    }

    // Declared first so that the path exists when the stores below ask for it, and so that the
    // database folder outlives them on destruction.
    storetest::TempDatabase m_db;
    storetest::Worker m_worker;
    // Both stores hold this one clock, so Advance moves time for both instances at once.
    std::shared_ptr<testkit::ManualClock> m_clock = std::make_shared<testkit::ManualClock>();
    HubTransferStore m_a{m_db.ConnectionString(), m_clock};
    HubTransferStore m_b{m_db.ConnectionString(), m_clock};
    TransferStorageCheckpointStore m_checkpoints{m_db.ConnectionString()};
};

// Fills the optional columns as well, then checks the row twice: through the store's own reader,
// and as raw text, so that an error shared by writing and reading cannot hide.
TEST_F(HubTransferStoreTest, UpsertWritesEveryColumnInItsFixedFormAndReadsItBack) {
    Record record = Client(1, kBatch, 250, Direction::Upload, State::Transferring);
    record.MemberRef = "member-1";
    record.FileCount = 7;
    record.Payload.StagingPath = "/save/.bx_part_1";
    record.Payload.AuthorizationLease = "LEASE";
    record.ErrorCode = "storage_lost";
    record.ErrorDetail = "The drive went away.";
    record.RunnerInstanceId = "instance-a";
    record.RunnerLeaseUntilUtc = At(kLeaseTicks + 1);  // one tick past a whole microsecond: all seven digits count
    // The local ticks are moved ahead by 120 minutes and the offset says the same, so the instant
    // is still At(-5). Storing the local time instead of UTC would show as a shift of two hours.
    record.CreatedAtUtc = DateTimeOffset{At(-5).Ticks + 120LL * 60 * kTicksPerSecond, 120};  // +02:00 offset
    record.CompletedAtUtc = At(3);
    Store(record);

    const auto read = Get(1);
    ASSERT_TRUE(read);
    ExpectSameRow(*read, record);
    EXPECT_EQ(read->CreatedAtUtc.OffsetMinutes, 0);  // read back as UTC

    // Enums are stored by name and times as UTC text, which is what the queries below and other
    // readers of the table see.
    const auto stored = m_db.Column(
        "SELECT TransferId || ' ' || Side || ' ' || ProjectRef || ' ' || Direction || ' ' || State || ' ' || "
        "RunnerLeaseUntilUtc || ' ' || CreatedAtUtc FROM HubTransferSessions;");
    EXPECT_EQ(stored, std::vector<std::string>{"00000000-0000-0000-0000-000000000001 Client " + kHubNormalized +
                                               " Upload Transferring " + FormatRoundTrip(At(kLeaseTicks + 1).UtcTicks()) +
                                               " " + FormatRoundTrip(At(-5).UtcTicks())});
    // Each time is 28 characters long: date, T, time, seven decimals and Z. With one fixed width,
    // comparing the texts gives the same order as comparing the times. The three lengths are
    // joined, hence "282828".
    EXPECT_EQ(m_db.Scalar("SELECT length(RunnerLeaseUntilUtc) || length(CreatedAtUtc) || length(CompletedAtUtc) "
                          "FROM HubTransferSessions;"),
              "282828");
}

// A row's lease is kept when the written record carries none, so saving progress cannot throw out
// the runner. Other optional columns have no such protection, and an empty value clears them.
TEST_F(HubTransferStoreTest, UpsertKeepsAStoredLeaseAndTheCreationTimeButOverwritesOtherColumnsWithNull) {
    // Every optional column starts with a value, so each one that is cleared or kept later can be
    // told apart from one that was never set.
    Record first = Leased(Client(1, kBatch, 10), "instance-a", At(kLeaseTicks));
    first.MemberRef = "member-1";
    first.ErrorCode = "failed";
    first.ErrorDetail = "detail";
    first.CompletedAtUtc = At(0);
    Store(first);

    Record update = Client(1, std::nullopt, 20, Direction::Download, State::Paused);
    // Deliberately 99 seconds after the first record: the update time must follow this value, the
    // creation time must not.
    update.CreatedAtUtc = At(99 * kTicksPerSecond);
    update.UpdatedAtUtc = At(99 * kTicksPerSecond);
    Store(update);
    auto read = Get(1);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->RunnerInstanceId, "instance-a");
    EXPECT_EQ(read->RunnerLeaseUntilUtc, At(kLeaseTicks));
    EXPECT_EQ(read->CreatedAtUtc, first.CreatedAtUtc);
    EXPECT_EQ(read->UpdatedAtUtc, update.UpdatedAtUtc);
    EXPECT_EQ(read->State, State::Paused);
    EXPECT_EQ(read->BytesTransferred, 20);
    EXPECT_FALSE(read->BatchId);
    EXPECT_FALSE(read->MemberRef);
    EXPECT_FALSE(read->ErrorCode);
    EXPECT_FALSE(read->ErrorDetail);
    EXPECT_FALSE(read->CompletedAtUtc);

    // A record that carries a lease replaces the stored one, even with an earlier end.
    Store(Leased(update, "instance-b", At(5)));
    // The lease now ends five ticks from the present, far sooner than the old one. The end is
    // replaced as given, and the later of the two is not preferred.
    read = Get(1);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->RunnerInstanceId, "instance-b");
    EXPECT_EQ(read->RunnerLeaseUntilUtc, At(5));
    EXPECT_EQ(read->CreatedAtUtc, first.CreatedAtUtc);
}

// A stop right after the call (the files copied as they are while another connection holds the log open, as a
// running application would) keeps the whole large row, as after a plain upsert.
TEST_F(HubTransferStoreTest, AnUpsertThatDefersTheCheckpointHasCommittedTheWholeRowWhenItReturns) {
    // In this mode new commits go to the "-wal" file first. The copy below depends on that, so the
    // test stops if the mode is another one.
    ASSERT_EQ(m_db.Scalar("PRAGMA journal_mode;"), "wal");
    Record owner = Client(1, kBatch, 0);
    owner.Side = Side::Owner;
    // Two mebibytes of manifest and, below, 5000 source entries spread one row over very many
    // pages, so a write that was only partly committed would be noticed.
    owner.Payload.ManifestJson = std::string(2 << 20, 'm');
    auto sources = std::make_shared<std::vector<HubTransferSourceDescriptor>>(5000);
    for (std::size_t i = 0; i < sources->size(); ++i) {
        (*sources)[i].AbsolutePath = fmt::format("/project/d{:03}/f{:05}.bin", i % 100, i);
        (*sources)[i].RelativePath = fmt::format("d{:03}/f{:05}.bin", i % 100, i);
    }
    owner.Payload.OwnerSources = sources;
    Store(Client(1, kBatch, 0));  // a row before it, of the other side

    // SQLite moves the log into the database and removes it when the last connection closes. This
    // extra connection stays open for the whole test and prevents that.
    SqliteConnection reader(m_db.ConnectionString());
    reader.ExecuteScript("SELECT COUNT(*) FROM HubTransferSessions;");  // opens the files
    for (const bool deferred : {true, false}) {
        SCOPED_TRACE(deferred ? "deferring the checkpoint" : "a plain upsert");
        // The two rounds write different byte counts, so the second cannot pass on the row left by
        // the first.
        owner.BytesTransferred = deferred ? 1 : 2;
        Run(deferred ? m_a.UpsertDeferringCheckpointAsync(owner) : m_a.UpsertAsync(owner));

        const testkit::TempDir copy;
        // Both files are needed: the database alone may lack the newest commit. The log has to
        // carry the database's name plus "-wal", or SQLite will not find it. The shared-memory
        // file can be left behind because SQLite rebuilds it from the log.
        for (const std::string suffix : {"", "-wal"}) {
            fs::copy_file(m_db.Path() + suffix, (copy / "brevantix.db").string() + suffix);
        }
        // Opening the copy makes SQLite recover from the log as it would after a sudden stop, and
        // the row must then be there in full.
        const HubTransferStore stopped(FormatConnectionString((copy / "brevantix.db").string()), m_clock);
        const auto read = Run(stopped.GetAsync(Id(1), Side::Owner));
        ASSERT_TRUE(read);
        ExpectSameRow(*read, owner);
    }
}

TEST_F(HubTransferStoreTest, SetStateChangesOnlyTheStateAndUpdateTimeOfThatOneRow) {
    // Gives the owner row a lease, an error detail, a manifest and sources, so a state change that
    // rewrote the whole row from partial data would lose something visible.
    Record owner = Leased(Client(1, kBatch, 40), "instance-a", At(kLeaseTicks));
    owner.Side = Side::Owner;
    owner.MemberRef = "member-1";
    owner.State = State::Preparing;
    owner.FileCount = 3;
    owner.ErrorDetail = "kept";
    owner.Payload.ManifestJson = "{\"Files\":[]}";
    owner.Payload.AuthorizationLease = "LEASE";
    auto sources = std::make_shared<std::vector<HubTransferSourceDescriptor>>(1);
    sources->front().AbsolutePath = "/project/a.bin";
    sources->front().RelativePath = "a.bin";
    owner.Payload.OwnerSources = sources;
    Store(owner);
    // A row is identified by id and side together. This one shares the id, so an update that
    // forgot the side would alter it as well.
    const Record member = Store(Client(1, kBatch, 0));  // the member row of the same id
    Store(Client(2, kBatch, 0));

    // Called without the record, since the caller has only the id, the side, the new state and the
    // time. The rest of the row has to stay as the database holds it.
    Run(m_a.SetStateAsync(Id(1), Side::Owner, State::Transferring, At(7)));
    const auto read = Get(1, Side::Owner);
    ASSERT_TRUE(read);
    Record expected = owner;
    expected.State = State::Transferring;
    expected.UpdatedAtUtc = At(7);
    ExpectSameRow(*read, expected);
    const auto other = Get(1);
    ASSERT_TRUE(other);
    ExpectSameRow(*other, member);

    // No row of that id and side: nothing is written.
    const auto before = Table();
    // Id(3) does not exist at all and Id(2) exists only as a member row. Neither may lead to a
    // write or an error, and no row may be inserted.
    Run(m_a.SetStateAsync(Id(3), Side::Owner, State::Transferring, At(8)));
    Run(m_a.SetStateAsync(Id(2), Side::Owner, State::Transferring, At(8)));
    EXPECT_EQ(Table(), before);
}

// The same rule has to apply on writing and on look-up. If only one of them normalised, a row
// written as "ab12-cd34" would not be found later.
TEST_F(HubTransferStoreTest, ProjectReferencesAreNormalisedWhenWrittenAndWhenLookedUp) {
    struct Case {
        Side side;
        std::string written;
        std::string stored;
        std::string lookedUp;
    };
    // Hub codes of the member side lose spaces, dashes and underscores and become upper case.
    // Owner references that are project ids take the lower-case dashed form, even when given as 32
    // bare digits. Other owner text is only trimmed, so "legacy-project" keeps its dash.
    const std::vector<Case> cases{
        {Side::Client, "ab12-cd34", "AB12CD34", " AB12 CD34 "},
        {Side::Client, "ab_12", "AB12", "AB-12"},
        {Side::Owner, "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
         "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"},
        {Side::Owner, " 0A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5E ", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5e",
         "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5e"},
        {Side::Owner, "  legacy-project  ", "legacy-project", "legacy-project "},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        Record record = Client(++id, std::nullopt, 0);
        record.Side = c.side;
        record.ProjectRef = c.written;
        Store(record);
        EXPECT_EQ(m_db.Scalar("SELECT ProjectRef FROM HubTransferSessions WHERE TransferId = '" + Id(id).ToString() +
                              "';"),
                  c.stored);
        // Rows of earlier cases are still in the table, so a count of one also shows that
        // different references do not run into each other.
        const auto rows = Run(m_a.LoadProjectAsync(c.side, c.lookedUp));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].TransferId, Id(id));
        EXPECT_EQ(rows[0].ProjectRef, c.stored);
    }
    // The sides treat a missing reference differently: a member's becomes an empty text, an
    // owner's is an error.
    EXPECT_EQ(HubTransferStore::NormalizeProjectRef(Side::Client, std::nullopt), "");
    EXPECT_THROW(HubTransferStore::NormalizeProjectRef(Side::Owner, std::nullopt), ArgumentException);
}

TEST_F(HubTransferStoreTest, LoadProjectListsOneSideAndProjectMostRecentlyUpdatedFirst) {
    // Ids 1, 2 and 3 are updated at 10, 30 and 20 seconds, so neither id order nor the order of
    // insertion gives the expected 2, 3, 1.
    for (const auto& [id, updated] : std::vector<std::pair<int, std::int64_t>>{{1, 10}, {2, 30}, {3, 20}}) {
        Record record = Client(id, std::nullopt, 0);
        record.UpdatedAtUtc = At(updated * kTicksPerSecond);
        Store(record);
    }
    // A row of another hub and one of the other side must both stay out of the list.
    Record otherHub = Client(4, std::nullopt, 0);
    otherHub.ProjectRef = "FFFF";
    Store(otherHub);
    Record ownerSide = Client(5, std::nullopt, 0);
    ownerSide.Side = Side::Owner;
    Store(ownerSide);

    std::vector<Guid> ids;
    for (const auto& row : Run(m_a.LoadProjectAsync(Side::Client, kHub))) ids.push_back(row.TransferId);
    EXPECT_EQ(ids, (std::vector<Guid>{Id(2), Id(3), Id(1)}));
}

// A lease is free only when its end lies strictly before the present. Both operations that ask
// this question must draw the line at the same tick.
TEST_F(HubTransferStoreTest, ALeaseEndingNowStillBindsAndOneTickEarlierItIsFree) {
    struct Case {
        std::int64_t endFromNow;
        bool otherGetsIt;
    };
    // The end equals now, lies one tick ahead, or lies one tick back; only the last is free for
    // another instance.
    for (const auto& c : {Case{0, false}, Case{1, false}, Case{-1, true}}) {
        SCOPED_TRACE(c.endFromNow);
        // The record carries a lease, so storing it replaces whatever the previous round left,
        // including a lease won by instance-b.
        Store(Leased(Client(1, kBatch, 0), "instance-a", At(c.endFromNow)));
        EXPECT_EQ(Run(m_b.TryAcquireLeaseAsync(Id(1), Side::Client, "instance-b", kLease)), c.otherGetsIt);
        EXPECT_EQ(Holder(1), c.otherGetsIt ? HolderUntil("instance-b", kLeaseTicks)
                                           : HolderUntil("instance-a", c.endFromNow));
        // The member's own delete of an owner-removed transfer sees the same boundary.
        Store(Leased(Client(2, kBatch, 0, Direction::Download, State::ReadyToResume), "instance-a", At(c.endFromNow)));
        EXPECT_EQ(Run(m_a.DeletePendingFromOwnerAsync(Id(2), kHub)).has_value(), c.otherGetsIt);
        // Removes the row where the delete above was refused; where it succeeded there is nothing
        // left and the call does nothing.
        Run(m_a.DeleteAsync(Id(2), Side::Client));
    }
}

// Follows one lease through its life: taken, renewed, defended, run out, taken over and released.
TEST_F(HubTransferStoreTest, LeaseIsRenewedByItsHolderRefusedToOthersWhileItRunsAndReleasedOnlyByItsHolder) {
    Store(Client(1, kBatch, 0));
    EXPECT_FALSE(Run(m_a.TryAcquireLeaseAsync(Id(9), Side::Client, "instance-a", kLease)));  // no such row
    EXPECT_TRUE(Run(m_a.TryAcquireLeaseAsync(Id(1), Side::Client, "instance-a", kLease)));
    EXPECT_EQ(Holder(1), HolderUntil("instance-a", kLeaseTicks));
    // The row of the other side is another row.
    EXPECT_FALSE(Run(m_a.TryAcquireLeaseAsync(Id(1), Side::Owner, "instance-a", kLease)));

    // A renewal counts 45 seconds from the moment of the call and does not add them to the old
    // end. The clock has moved by 15 seconds, so the same expression now names an end 15 seconds
    // later.
    m_clock->Advance(15s);
    EXPECT_TRUE(Run(m_a.TryAcquireLeaseAsync(Id(1), Side::Client, "instance-a", kLease)));
    EXPECT_EQ(Holder(1), HolderUntil("instance-a", kLeaseTicks));

    // Neither a refused request nor a release by someone other than the holder may change the row,
    // not even its update time.
    const auto before = Table();
    EXPECT_FALSE(Run(m_b.TryAcquireLeaseAsync(Id(1), Side::Client, "instance-b", kLease)));
    Run(m_b.ReleaseLeaseAsync(Id(1), Side::Client, "instance-b"));
    EXPECT_EQ(Table(), before);

    m_clock->Advance(46s);  // past the end without a renewal: the lease is not cleared, only free
    EXPECT_EQ(Holder(1), HolderUntil("instance-a", kLeaseTicks - 46 * kTicksPerSecond));
    EXPECT_TRUE(Run(m_b.TryAcquireLeaseAsync(Id(1), Side::Client, "instance-b", kLease)));
    EXPECT_EQ(Holder(1), HolderUntil("instance-b", kLeaseTicks));
    // The takeover holds against the former holder too; having run the row before gives no right
    // to it.
    EXPECT_FALSE(Run(m_a.TryAcquireLeaseAsync(Id(1), Side::Client, "instance-a", kLease)));

    Run(m_b.ReleaseLeaseAsync(Id(1), Side::Client, "instance-b"));
    // Releasing clears both columns, so no holder without an end, or end without a holder,
    // remains.
    const auto released = Get(1);
    ASSERT_TRUE(released);
    EXPECT_FALSE(released->RunnerInstanceId);
    EXPECT_FALSE(released->RunnerLeaseUntilUtc);
}

// A download looks for partial progress of the same batch to continue. Of the rows it may use, it
// takes the one with most bytes, puts the caller's lease on it, and deletes the caller's own row
// and the other usable ones.
TEST_F(HubTransferStoreTest, BindingADownloadKeepsTheRowWithMostBytesUnderTheCallersLeaseAndRemovesTheRest) {
    // The caller's own row has no batch and no bytes yet. It only stands in until a batch is
    // known, so it goes once another row is chosen.
    const Record own = Store(Leased(Client(1, std::nullopt, 0), "instance-a", At(kLeaseTicks)));
    Store(Client(2, kBatch, 10));
    Store(Client(3, kBatch, 500));
    Store(Leased(Client(4, kBatch, 900), "instance-b", At(kLeaseTicks)));                 // run by another instance
    Store(Client(5, kBatch, 800, Direction::Download, State::Completed));                 // finished
    Store(Client(6, "batch-2", 700));                                                      // another batch
    Store(Client(7, kBatch, 600, Direction::Upload));                                      // another direction
    Store(Leased(Client(8, kBatch, 5, Direction::Download, State::Failed), "instance-b", At(-1)));  // lease ran out

    const auto chosen = Run(m_a.BindClientBatchAsync(own, kBatch, "instance-a", kLease));
    ASSERT_TRUE(chosen);
    // Only the lease differs from what was stored; the bytes and even the update time of the
    // chosen row stay as they were.
    Record expected = Client(3, kBatch, 500);
    expected.RunnerInstanceId = "instance-a";
    expected.RunnerLeaseUntilUtc = At(kLeaseTicks);
    ExpectSameRow(*chosen, expected);
    EXPECT_EQ(Holder(3), HolderUntil("instance-a", kLeaseTicks));

    // Rows 1, 2 and 8 are gone: the caller's own, the one with 10 bytes, and the failed one whose
    // lease ran out. Row 4 has a live lease, row 5 is finished, row 6 is of another batch and row
    // 7 is an upload, so none of them may be touched, although rows 4 to 7 all hold more bytes
    // than row 3.
    std::vector<std::string> expectedIds;
    for (int id : {3, 4, 5, 6, 7}) expectedIds.push_back(Id(id).ToString());
    EXPECT_EQ(ClientIds(), expectedIds);
}

// An upload prefers a row under a live lease to one with more bytes. Here row 2 with 10 bytes
// comes before row 3 with 500, and since instance-b runs it, the bind is refused. The download
// above passed over such a row and went on to the next.
TEST_F(HubTransferStoreTest, BindingRefusalsWriteNothing) {
    // An upload whose best row another live instance runs.
    const Record upload = Store(Leased(Client(1, std::nullopt, 0, Direction::Upload), "instance-a", At(kLeaseTicks)));
    Store(Leased(Client(2, kBatch, 10, Direction::Upload), "instance-b", At(kLeaseTicks)));
    Store(Client(3, kBatch, 500, Direction::Upload));
    // A record whose row was never stored, of a batch without rows.
    const Record unstored = Client(4, std::nullopt, 0);

    // The snapshot covers both refusals. In particular the caller's row must not receive the
    // batch, and the unstored record must not be inserted by a failed bind.
    const auto before = Table();
    EXPECT_FALSE(Run(m_a.BindClientBatchAsync(upload, kBatch, "instance-a", kLease)));
    EXPECT_FALSE(Run(m_a.BindClientBatchAsync(unstored, "batch-9", "instance-a", kLease)));
    EXPECT_EQ(Table(), before);

    // Once that lease has ended, the running row is no longer preferred: the most bytes win.
    m_clock->Advance(kLease + 1ms);
    const auto chosen = Run(m_a.BindClientBatchAsync(upload, kBatch, "instance-a", kLease));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->TransferId, Id(3));
    // An upload deletes only the caller's own row.
    std::vector<std::string> expectedIds{Id(2).ToString(), Id(3).ToString()};
    // Row 2 keeps its place although its lease is over and the caller has moved on to row 3; for a
    // download it would have been removed.
    EXPECT_EQ(ClientIds(), expectedIds);
}

// Naming a transfer replaces the search by a check of that one row. When the check fails the bind
// is refused, and no other row is tried.
TEST_F(HubTransferStoreTest, ARequestedTransferIsBoundOnlyWhenItMatchesTheRecord) {
    struct Case {
        const char* name;
        std::optional<Record> requested;  // none: no row with the requested id
        bool bound;
    };
    // Starts from a row that would be accepted and applies one change, so each refusal below is
    // due to that change alone.
    auto row = [&](auto change) {
        Record r = Client(2, kBatch, 300, Direction::Download, State::ReadyToResume);
        r.MemberRef = std::nullopt;
        change(r);
        return std::optional<Record>(r);
    };
    // Failed can still be resumed and therefore binds, whereas Completed and CancelledByOwner are
    // final. A requested row must also already belong to the batch: one without a batch is
    // refused.
    const std::vector<Case> cases{
        {"matches", row([](Record&) {}), true},
        {"failed is not finished", row([](Record& r) { r.State = State::Failed; }), true},
        {"missing", std::nullopt, false},
        {"completed", row([](Record& r) { r.State = State::Completed; }), false},
        {"cancelled by the owner", row([](Record& r) { r.State = State::CancelledByOwner; }), false},
        {"other batch", row([](Record& r) { r.BatchId = "batch-2"; }), false},
        {"no batch", row([](Record& r) { r.BatchId = std::nullopt; }), false},
        {"other direction", row([](Record& r) { r.Direction = Direction::Upload; }), false},
        {"other hub", row([](Record& r) { r.ProjectRef = "FFFF"; }), false},
        {"other member", row([](Record& r) { r.MemberRef = "member-2"; }), false},
        {"leased elsewhere", row([&](Record& r) { r = Leased(r, "instance-b", At(kLeaseTicks)); }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the row of the previous case. The caller's own row is stored again next, because
        // a successful bind has deleted it.
        Run(m_a.DeleteAsync(Id(2), Side::Client));
        const Record own = Store(Leased(Client(1, std::nullopt, 0), "instance-a", At(kLeaseTicks)));
        if (c.requested) Store(*c.requested);
        const auto before = Table();

        // The last argument is the requested id.
        const auto chosen = Run(m_a.BindClientBatchAsync(own, kBatch, "instance-a", kLease, {}, Id(2)));
        ASSERT_EQ(chosen.has_value(), c.bound);
        if (c.bound) {
            EXPECT_EQ(chosen->TransferId, Id(2));
            EXPECT_EQ(Holder(2), HolderUntil("instance-a", kLeaseTicks));
            // Only the requested row is left: the caller's own row is deleted here as in a bind by
            // search.
            EXPECT_EQ(ClientIds(), std::vector<std::string>{Id(2).ToString()});
        } else {
            EXPECT_EQ(Table(), before);
        }
    }

    // Requesting the record's own id binds the record's own row, even beside a row with more bytes.
    Run(m_a.DeleteAsync(Id(2), Side::Client));
    const Record own = Store(Leased(Client(1, std::nullopt, 0), "instance-a", At(kLeaseTicks)));
    Store(Client(3, kBatch, 900));
    // Row 3 has 900 bytes and would win a search. As the caller asked for its own row, that row
    // gets the batch, and row 3 is neither chosen nor removed.
    const auto self = Run(m_a.BindClientBatchAsync(own, kBatch, "instance-a", kLease, {}, Id(1)));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->TransferId, Id(1));
    EXPECT_EQ(self->BatchId, kBatch);
    EXPECT_EQ(ClientIds(), (std::vector<std::string>{Id(1).ToString(), Id(3).ToString()}));
}

// An upsert replaces the stored lease whenever the record carries one. If the bind returned the
// row with its old lease, the caller's next save would write instance-b back and open the row to
// others again.
TEST_F(HubTransferStoreTest, TheBoundRowCarriesTheNewLeaseSoThatUpsertingItKeepsTheCaller) {
    const Record own = Store(Leased(Client(1, std::nullopt, 0), "instance-a", At(kLeaseTicks)));
    // Left behind by instance B, whose lease has run out.
    Store(Leased(Client(2, kBatch, 500, Direction::Download, State::ReadyToResume), "instance-b", At(-1)));

    auto chosen = Run(m_a.BindClientBatchAsync(own, kBatch, "instance-a", kLease));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->RunnerInstanceId, "instance-a");
    EXPECT_EQ(chosen->RunnerLeaseUntilUtc, At(kLeaseTicks));

    // An ordinary progress save of the returned record, the step at which an outdated lease would
    // do its damage.
    chosen->State = State::Transferring;
    Store(*chosen);
    EXPECT_EQ(Holder(2), HolderUntil("instance-a", kLeaseTicks));
    // instance-b held this row before and asks again; the caller's lease must still stand in its
    // way.
    EXPECT_FALSE(Run(m_b.TryAcquireLeaseAsync(Id(2), Side::Client, "instance-b", kLease)));
}

// Both instances want the same upload row at the same time. Finding it and leasing it have to be
// one step in the database, or both could see the row free and both believe they run it.
TEST_F(HubTransferStoreTest, TwoInstancesBindingOneBatchAtOnceEndWithOneRunner) {
    // A race may go well by chance, so it is repeated. Each round has its own batch and its own
    // block of ten ids, so leftovers of one round cannot affect the next.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const std::string batch = "race-" + std::to_string(round);
        const int base = round * 10;
        const Record ownA =
            Store(Leased(Client(base + 1, std::nullopt, 0, Direction::Upload), "instance-a", At(kLeaseTicks)));
        const Record ownB =
            Store(Leased(Client(base + 2, std::nullopt, 0, Direction::Upload), "instance-b", At(kLeaseTicks)));
        Store(Client(base + 3, batch, 500, Direction::Upload));

        // Both operations are started before either is waited for. Calling Run twice would finish
        // the first bind before the second began.
        auto a = boost::asio::co_spawn(m_worker.Executor(),
                                       m_a.BindClientBatchAsync(ownA, batch, "instance-a", kLease),
                                       boost::asio::use_future);
        auto b = boost::asio::co_spawn(m_worker.Executor(),
                                       m_b.BindClientBatchAsync(ownB, batch, "instance-b", kLease),
                                       boost::asio::use_future);
        // The time limit turns a deadlock between the two stores into a failed test rather than
        // one that never ends.
        ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
        ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
        const auto boundA = a.get();
        const auto boundB = b.get();
        // Comparing the two flags for inequality demands exactly one winner: two successes fail
        // here, and so do two refusals.
        ASSERT_NE(boundA.has_value(), boundB.has_value());
        const std::string winner = boundA ? "instance-a" : "instance-b";
        EXPECT_EQ((boundA ? boundA : boundB)->TransferId, Id(base + 3));
        EXPECT_EQ(Holder(base + 3), HolderUntil(winner, kLeaseTicks));
        // The winner's own row is gone; the loser's stays as it was, without the batch.
        EXPECT_FALSE(Get(boundA ? base + 1 : base + 2));
        // The loser has to be left as if it had never asked, so that it can decide for itself what
        // to do with its transfer.
        const auto loser = Get(boundA ? base + 2 : base + 1);
        ASSERT_TRUE(loser);
        EXPECT_FALSE(loser->BatchId);
    }
}

// Used when the owner has removed a transfer that this member still lists. The row may go only
// while it is pending and no one is running it, and its checkpoint goes with it.
TEST_F(HubTransferStoreTest, DeletePendingFromOwnerDeletesOnlyAnUnleasedPendingRowWithItsCheckpoint) {
    struct Case {
        const char* name;
        State state;
        std::optional<std::string> holder;
        std::int64_t leaseEnd;
        std::string hub;
        bool deleted;
    };
    // The operation is not told who is asking, so any live lease blocks it, even one of the
    // caller's own instance. Paused and Transferring do not count as pending. The first case
    // spells the hub code with spaces and small letters and must still match.
    const std::vector<Case> cases{
        {"ready to resume", State::ReadyToResume, std::nullopt, 0, " ab12 cd34 ef56 ab12 cd34 ", true},
        {"queued, lease ran out", State::Queued, "instance-b", -1, kHub, true},
        {"failed", State::Failed, std::nullopt, 0, kHub, true},
        {"paused", State::Paused, std::nullopt, 0, kHub, false},
        {"transferring", State::Transferring, std::nullopt, 0, kHub, false},
        {"the caller's own live lease", State::Queued, "instance-a", kLeaseTicks, kHub, false},
        {"another hub", State::Queued, std::nullopt, 0, "FFFF", false},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const std::string batch = "batch-" + std::to_string(id);
        Record record = Client(id, batch, 0, Direction::Download, c.state);
        // Every case has its own batch and folder, and so its own checkpoint; one case cannot
        // delete what another looks for.
        record.Payload.StagingPath = StagingWithCheckpoint(batch, ".bx_part_" + batch);
        if (c.holder) record = Leased(record, *c.holder, At(c.leaseEnd));
        Store(record);
        const auto before = Table();

        const auto deleted = Run(m_a.DeletePendingFromOwnerAsync(Id(id), c.hub));
        ASSERT_EQ(deleted.has_value(), c.deleted);
        // Row and checkpoint share one fate. A refused delete that dropped the checkpoint would
        // cost the transfer its place to resume from.
        EXPECT_EQ(m_checkpoints.Load(batch, *record.Payload.StagingPath).has_value(), !c.deleted);
        EXPECT_TRUE(fs::exists(*record.Payload.StagingPath));  // the folder is not this operation's
        if (c.deleted) {
            // The deleted row is handed back in full, so the caller still knows the staging path
            // and can deal with the folder.
            ExpectSameRow(*deleted, record);
            EXPECT_FALSE(Get(id));
        } else {
            EXPECT_EQ(Table(), before);
        }
    }
}

// Deleting works on one side of an id, and a missing row is no error.
TEST_F(HubTransferStoreTest, DeleteRemovesTheRowOfOneSideAndItsCheckpointButNotItsStagingFolder) {
    Record record = Client(1, kBatch, 0);
    record.Payload.StagingPath = StagingWithCheckpoint(kBatch, ".bx_part_1");
    Store(record);
    // The owner row is a copy with the same batch and staging path. It survives, but the
    // checkpoint goes with the member row even though this row names it too.
    record.Side = Side::Owner;
    Store(record);

    Run(m_a.DeleteAsync(Id(1), Side::Client));
    EXPECT_FALSE(Get(1, Side::Client));
    EXPECT_TRUE(Get(1, Side::Owner));
    EXPECT_FALSE(m_checkpoints.Load(kBatch, *record.Payload.StagingPath));
    EXPECT_TRUE(fs::exists(fs::path(*record.Payload.StagingPath) / "part.bin"));
    Run(m_a.DeleteAsync(Id(7), Side::Client));  // no such row: nothing to do
}

// Removing a project clears all its rows and their checkpoints. Folders on disk go only if they
// are named as staging folders, and another hub's rows, folders and checkpoints stay.
TEST_F(HubTransferStoreTest, DeleteProjectRemovesRowsStagingFoldersAndCheckpointsOfThatProjectOnly) {
    Record withStaging = Client(1, kBatch, 0);
    withStaging.Payload.StagingPath = StagingWithCheckpoint(kBatch, ".bx_part_1");
    withStaging.Payload.DestinationPath = SaveFolder().string();
    Store(withStaging);
    Record notStaging = Client(2, "batch-2", 0);  // a payload path not named as staging is never deleted
    notStaging.Payload.StagingPath = StagingWithCheckpoint("batch-2", "Photos");
    notStaging.Payload.DestinationPath = SaveFolder().string();
    Store(notStaging);
    // A row without batch or staging path must not stop the others from being cleaned up.
    Store(Client(3, std::nullopt, 0));
    Record otherHub = Client(4, "batch-4", 0);
    otherHub.ProjectRef = "FFFF";
    otherHub.Payload.StagingPath = StagingWithCheckpoint("batch-4", ".bx_part_4");
    otherHub.Payload.DestinationPath = SaveFolder().string();
    Store(otherHub);

    Run(m_a.DeleteProjectAsync(Side::Client, " ab12-cd34-ef56-ab12-cd34 "));
    EXPECT_EQ(ClientIds(), std::vector<std::string>{Id(4).ToString()});
    EXPECT_FALSE(fs::exists(*withStaging.Payload.StagingPath));
    EXPECT_FALSE(m_checkpoints.Load(kBatch, *withStaging.Payload.StagingPath));
    EXPECT_TRUE(fs::exists(fs::path(*notStaging.Payload.StagingPath) / "part.bin"));
    // The folder "Photos" stays, yet its checkpoint is removed: the name check protects files on
    // disk, not records about them.
    EXPECT_FALSE(m_checkpoints.Load("batch-2", *notStaging.Payload.StagingPath));
    EXPECT_TRUE(fs::exists(*otherHub.Payload.StagingPath));
    EXPECT_TRUE(m_checkpoints.Load("batch-4", *otherHub.Payload.StagingPath));

    // Rows that name no staging folder: the rows go, the disk is untouched.
    otherHub.Payload.StagingPath.reset();
    Store(otherHub);
    const fs::path save = m_db.Dir() / "save";
    // Directory iteration has no defined order, so the paths are sorted to make the two listings
    // comparable.
    auto listing = [&] {
        std::vector<fs::path> paths(fs::recursive_directory_iterator(save), {});
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    const auto before = listing();
    Run(m_a.DeleteProjectAsync(Side::Client, "FFFF"));
    EXPECT_TRUE(ClientIds().empty());
    EXPECT_EQ(listing(), before);
}

// A folder that may not be deleted must not hold up the rest: every row and checkpoint goes, and
// each refused folder is reported in the log.
TEST_F(HubTransferStoreTest, DeleteProjectDeletesEveryRowAndLeavesAStagingFolderThatFailsTheCheck) {
    struct Expected {
        std::string name;
        std::string batch;
        std::string staging;
        fs::path target;  // what the staging path resolves to
        bool deleted;
        bool refused;
    };
    std::vector<Expected> expected;
    int id = 0;
    // Stores one row with its checkpoint and notes what should become of its folder, so that a
    // single DeleteProject call can be checked against all cases at once.
    const auto add = [&](const std::string& name, const fs::path& staging, std::optional<std::string> save,
                         bool deleted) {
        ++id;
        Record row = Client(id, "batch-" + std::to_string(id), 0);
        row.Payload.StagingPath = staging.string();
        row.Payload.DestinationPath = std::move(save);
        Store(row);
        TransferStorageCheckpoint checkpoint;
        checkpoint.SafeOffset = 4;
        m_checkpoints.Save(*row.BatchId, staging.string(), checkpoint);
        // A path not named as a staging folder is no refusal: its folder stays without a word.
        const bool named = staging.filename().string().starts_with(".bx_part_");
        // The path is resolved now, while the folder exists; canonical fails on a missing path,
        // and after the deletion it could no longer be followed. An expected refusal is a folder
        // that stays although its name is that of a staging folder.
        expected.push_back({name, *row.BatchId, staging.string(), fs::canonical(staging), deleted, !deleted && named});
    };
    for (const testing::StagingDeletionCase& c : testing::StagingDeletionCases()) {
        // The number is read before add raises it, so each case builds its files under a root of
        // its own, with "save" inside as the row's save folder.
        const fs::path root = m_db.Dir() / ("case" + std::to_string(id));
        add(c.name, c.make(root), (root / "save").string(), c.deleted);
    }
    // The name alone would allow deletion, but the row does not say where its save folder is, so
    // the folder cannot be checked and must stay.
    const fs::path orphan = m_db.Dir() / "orphan" / ".bx_part_o";
    testkit::WriteFile(orphan / "part.bin", "data");
    add("a row without a save folder", orphan, std::nullopt, false);

    // Capturing starts just before the call, so lines logged while the rows were set up are not
    // counted.
    testkit::LogCapture log;
    Run(m_a.DeleteProjectAsync(Side::Client, kHub));
    EXPECT_TRUE(ClientIds().empty());
    size_t refused = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        // Looks for the file at the resolved place. Through the staging path itself, a link that
        // was removed would look the same as a target that was emptied.
        EXPECT_EQ(fs::exists(e.target / "part.bin"), !e.deleted);
        EXPECT_FALSE(m_checkpoints.Load(e.batch, e.staging).has_value());
        refused += e.refused ? 1 : 0;
    }
    EXPECT_EQ(log.LinesStartingWith("[HubTransferStore] Refused to delete").size(), refused);
    // A folder left in place is named in a warning line of its own.
    EXPECT_EQ(log.LinesStartingWith("[HubTransferStore] Left the staging folder").size(), refused);
    // Without this, the two counts above would also agree if there had been no refusal and no log
    // line at all.
    EXPECT_GT(refused, 0u);
}

// Gives an owner row a new id without losing its other data. The member row with the same old id
// is a separate row and does not follow.
TEST_F(HubTransferStoreTest, RebindOwnerMovesTheOwnerRowAndFailsOnATakenId) {
    Record owner = Client(1, kBatch, 0);
    owner.Side = Side::Owner;
    Store(owner);
    Store(Client(1, kBatch, 0));  // the member row of the same id stays where it is
    Record taken = Client(3, kBatch, 0);
    taken.Side = Side::Owner;
    Store(taken);

    Run(m_a.RebindOwnerAsync(owner, Id(2)));
    EXPECT_FALSE(Get(1, Side::Owner));
    EXPECT_TRUE(Get(1, Side::Client));
    const auto moved = Get(2, Side::Owner);
    ASSERT_TRUE(moved);
    // The creation time shows that the row was moved and not created afresh under the new id.
    EXPECT_EQ(moved->CreatedAtUtc, owner.CreatedAtUtc);

    // Brings the local record in line with the moved row, so the next call fails because of the
    // new id and not because the old one is missing.
    owner.TransferId = Id(2);
    const auto before = Table();
    try {
        Run(m_a.RebindOwnerAsync(owner, Id(3)));
        ADD_FAILURE() << "the taken id was accepted";
    } catch (const SqliteException& e) {
        EXPECT_EQ(e.ResultCode(), 19);  // SQLITE_CONSTRAINT
    }
    // The failed move must leave no half-done work: the row is still under Id(2), and the row that
    // holds Id(3) is unchanged.
    EXPECT_EQ(Table(), before);
    Run(m_a.RebindOwnerAsync(Client(8, std::nullopt, 0), Id(9)));  // no such owner row: nothing happens
    EXPECT_EQ(Table(), before);
}

// A damaged row is reported rather than skipped, since a silently shorter list would look like
// transfers that never existed. The error has to help find the row without repeating the lease
// from its payload.
TEST_F(HubTransferStoreTest, AnUnreadableRowFailsTheWholeReadNamingTheRowButNotItsPayload) {
    struct Damage {
        const char* column;
        const char* value;
        const char* named;  // how the error names the row
    };
    // Enum names must match in letter case, and times must have the exact stored form. 5000000000
    // does not fit a 32-bit file count. One payload is cut off and another has a text where a list
    // belongs. If the id itself is unreadable, the error quotes its raw text so that the row can
    // still be found.
    const std::vector<Damage> cases{
        {"State", "'Running'", "00000000-0000-0000-0000-000000000001 (Client)"},
        {"State", "'queued'", "00000000-0000-0000-0000-000000000001 (Client)"},
        {"Direction", "'download'", "00000000-0000-0000-0000-000000000001 (Client)"},
        {"CreatedAtUtc", "'2025-01-01 10:00:00'", "00000000-0000-0000-0000-000000000001 (Client)"},
        {"RunnerLeaseUntilUtc", "'soon'", "00000000-0000-0000-0000-000000000001 (Client)"},
        {"FileCount", "5000000000", "00000000-0000-0000-0000-000000000001 (Client)"},
        {"PayloadJson", "'{\"AuthorizationLease\":\"SECRET-LEASE\",'", "00000000-0000-0000-0000-000000000001 (Client)"},
        {"PayloadJson", "'{\"NodeTokens\":\"SECRET-LEASE\"}'", "00000000-0000-0000-0000-000000000001 (Client)"},
        {"TransferId", "'not-a-guid'", "not-a-guid (Client)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " = " + c.value);
        // Each case starts from an empty table, because the damage of the previous one would make
        // this read fail too.
        m_db.Exec("DELETE FROM HubTransferSessions;");
        Record record = Client(1, kBatch, 0);
        record.Payload.AuthorizationLease = "SECRET-LEASE";
        Store(record);
        // A second, intact row: the read must fail as a whole even though this one could be
        // returned.
        Store(Client(2, kBatch, 0));
        // The values carry their own SQL quotes, so a number can be written as a number and a text
        // as a text.
        m_db.Exec(std::string("UPDATE HubTransferSessions SET ") + c.column + " = " + c.value +
                  " WHERE TransferId = '" + Id(1).ToString() + "';");
        try {
            Run(m_a.LoadProjectAsync(Side::Client, kHub));
            ADD_FAILURE() << "the row was read";
        } catch (const InvalidDataException& e) {
            const std::string text = DescribeException(e);
            EXPECT_NE(text.find(c.named), std::string::npos) << text;
            // Parser messages often quote the input they failed on, which would carry the lease
            // from the payload into logs.
            EXPECT_EQ(text.find("SECRET-LEASE"), std::string::npos) << text;
        }
    }
}

// Read must not depend on the order in which a query lists its columns, since callers may bring
// their own SQL.
TEST_F(HubTransferStoreTest, ReadFindsColumnsByNameAndReadsAJsonNullPayloadAsANewPayload) {
    Record record = Leased(Client(1, kBatch, 42), "instance-a", At(kLeaseTicks));
    record.Payload.Summary = "2 files";
    Store(record);
    // The columns are listed back to front, so a reader that went by position would put values
    // into the wrong fields or fail.
    const auto reversed = Run(m_a.QueryFirstOrDefaultAsync<Record>(
        "SELECT CompletedAtUtc, UpdatedAtUtc, CreatedAtUtc, RunnerLeaseUntilUtc, RunnerInstanceId, ErrorDetail, "
        "ErrorCode, PayloadJson, FileCount, BytesTransferred, TotalBytes, BatchId, State, Direction, MemberRef, "
        "ProjectRef, Side, TransferId FROM HubTransferSessions WHERE TransferId = @Id;",
        &HubTransferStore::Read, SqlParameters{{"@Id", Id(1).ToString()}}));
    ASSERT_TRUE(reversed);
    record.ProjectRef = kHubNormalized;
    ExpectSameRow(*reversed, record);

    // The JSON word null is valid JSON but describes no payload. The row reads with the same
    // payload a new record would have, including a list of tokens that is present.
    m_db.Exec("UPDATE HubTransferSessions SET PayloadJson = 'null';");
    const auto read = Get(1);
    ASSERT_TRUE(read);
    EXPECT_EQ(PayloadJson(read->Payload), PayloadJson(HubTransferPayload::Create()));
    ASSERT_TRUE(read->Payload.NodeTokens);
}

// Runs the shared look-up SQL with parameters from BatchParameters, as a caller outside the store
// would. A running lease ranks first, then the bytes, then the latest update.
TEST_F(HubTransferStoreTest, TheOwnerRuntimeFindsTheLiveRowOfABatchWithTheLookUp) {
    const std::string project = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";
    auto owner = [&](int id, std::int64_t bytes, State state = State::Transferring) {
        Record record = Client(id, kBatch, bytes, Direction::Download, state);
        record.Side = Side::Owner;
        record.ProjectRef = project;
        record.MemberRef = "member-1";
        return record;
    };
    // Row 1 is finished and row 5 belongs to another member. Both have more bytes than rows 2 to
    // 4, so they would win if either filter were missing.
    Store(owner(1, 900, State::Completed));
    Store(Leased(owner(2, 100), "runner-x", At(kLeaseTicks)));
    Store(owner(3, 500));
    Record newer = owner(4, 500);
    // Rows 3 and 4 are equal in bytes, so only this later update time decides between them.
    newer.UpdatedAtUtc = At(kTicksPerSecond);
    Store(newer);
    Record otherMember = owner(5, 999);
    otherMember.MemberRef = "member-2";
    Store(otherMember);

    auto lookUp = [&](std::optional<Guid> excluded, std::optional<std::string> runner) {
        // The reference is passed in capitals on purpose: BatchParameters has to bring it into the
        // stored form, or no row would match.
        SqlParameters parameters = m_a.BatchParameters(Side::Owner, "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D",
                                                       Direction::Download, kBatch, "member-1", excluded);
        // Setting this parameter switches on the lease filter, which drops rows run by anyone
        // else; otherwise the value from BatchParameters stands.
        if (runner) parameters["@RunnerInstance"] = *runner;
        const auto row = Run(m_a.QueryFirstOrDefaultAsync<Record>(HubTransferStore::BatchLookupSql,
                                                                   &HubTransferStore::Read, parameters));
        return row ? std::optional<Guid>(row->TransferId) : std::nullopt;
    };
    EXPECT_EQ(lookUp(std::nullopt, std::nullopt), Id(2));  // a running lease first, whatever its bytes
    EXPECT_EQ(lookUp(Id(2), std::nullopt), Id(4));         // then the most bytes, then the latest update
    EXPECT_EQ(lookUp(std::nullopt, "runner-y"), Id(4));    // with the lease filter, another's running row drops
    EXPECT_EQ(lookUp(std::nullopt, "runner-x"), Id(2));
    Run(m_a.DeleteAsync(Id(4), Side::Owner));
    Run(m_a.DeleteAsync(Id(3), Side::Owner));
    // With row 2 excluded and rows 3 and 4 deleted, only the finished row and the other member's
    // row are left.
    EXPECT_EQ(lookUp(Id(2), std::nullopt), std::nullopt);  // finished rows and other members never match
}

// Deletion is recursive, so the folder's own name must show that it is a staging folder. A path
// that fails this test is simply left alone.
TEST(HubTransferStoreStaging, OnlyAFolderNamedAsAStagingFolderIsDeleted) {
    struct Case {
        std::string folder;  // created with a file inside
        std::string given;   // the path passed, relative to the temporary folder
        bool deleted;
    };
    // Trailing slashes are ignored when the name is read. The prefix alone is enough, its letter
    // case counts, and only the last part of the path is looked at: "inner" is not deleted
    // although its parent has a staging name.
    const std::vector<Case> cases{
        {".bx_part_abc", ".bx_part_abc/", true},
        {".bx_part_def", ".bx_part_def//", true},
        {".bx_part_", ".bx_part_", true},
        {"bx_part_abc", "bx_part_abc", false},
        {".BX_PART_abc", ".BX_PART_abc", false},
        {"part_abc", "part_abc", false},
        {".bx_part_x/inner", ".bx_part_x/inner", false},
    };
    testkit::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        testkit::WriteFile(dir / c.folder / "sub" / "part.bin", "data");
        // The result is true for every row, also where the folder stays. It does not mean
        // "deleted", and a folder without the staging name does not count as a refusal.
        EXPECT_TRUE(HubTransferStore::DeleteSafeStaging((dir.Path() / c.given).string(), dir.Path().string()));
        EXPECT_EQ(!fs::exists(dir / c.folder), c.deleted);
    }
    // Nothing to delete: no error either.
    testkit::WriteFile(dir / ".bx_part_file", "a file, not a folder");
    // No path, empty and blank paths, the root, a missing folder, and a plain file that has a
    // staging name. Cleanup code can pass whatever a payload holds without checking it first.
    for (const std::optional<std::string>& path :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("  "),
          std::optional<std::string>("/"), std::optional<std::string>((dir / ".bx_part_missing").string()),
          std::optional<std::string>((dir / ".bx_part_file").string())}) {
        EXPECT_NO_THROW(HubTransferStore::DeleteSafeStaging(path, dir.Path().string()));
    }
    EXPECT_TRUE(fs::exists(dir / ".bx_part_file"));
}

// A staging folder may contain links or be one itself. Following them would delete files outside
// the save folder, so a link is at most removed itself.
TEST(HubTransferStoreStaging, LinksAreNeverFollowed) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "keep" / "data.txt", "kept");
    testkit::WriteFile(dir / "keep" / "inner" / "more.txt", "kept");
    fs::create_directories(dir / "save");
    // A link named as a staging folder is left alone, and so is what it points to.
    fs::create_directory_symlink(dir / "keep", dir / "save" / ".bx_part_link");
    const std::string save = (dir / "save").string();
    // Unlike an unsuitable name, a link in place of the folder is a refusal and returns false.
    EXPECT_FALSE(HubTransferStore::DeleteSafeStaging((dir / "save" / ".bx_part_link").string(), save));
    // With a slash at the end, the system resolves the link and reports the folder behind it. The
    // slash must therefore be dropped before asking whether the path is a link.
    EXPECT_FALSE(HubTransferStore::DeleteSafeStaging((dir / "save" / ".bx_part_link").string() + "/", save));
    EXPECT_TRUE(fs::is_symlink(dir / "save" / ".bx_part_link"));
    EXPECT_TRUE(fs::exists(dir / "keep" / "data.txt"));

    // Links inside a real staging folder are removed with it; their targets stay.
    testkit::WriteFile(dir / "save" / ".bx_part_real" / "part.bin", "data");
    fs::create_directory_symlink(dir / "keep", dir / "save" / ".bx_part_real" / "folder-link");
    fs::create_symlink(dir / "keep" / "data.txt", dir / "save" / ".bx_part_real" / "file-link");
    // This nested link carries a staging name itself, which must not lead the deletion into its
    // target.
    fs::create_directory_symlink(dir / "keep" / "inner", dir / "save" / ".bx_part_real" / ".bx_part_nested");
    EXPECT_TRUE(HubTransferStore::DeleteSafeStaging((dir / "save" / ".bx_part_real").string(), save));
    // symlink_status looks at the entry itself; plain exists would follow a link and report a
    // dangling one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "save" / ".bx_part_real")));
    // The contents are read, not just the names, so a target that was emptied but left in place
    // would also fail.
    EXPECT_EQ(testkit::ReadFile(dir / "keep" / "data.txt"), "kept");
    EXPECT_EQ(testkit::ReadFile(dir / "keep" / "inner" / "more.txt"), "kept");
}

}  // namespace
}  // namespace brevantix::hub_transfer_store_test
