/*
 * Exercises the activity store through its calls and then checks the raw rows they leave: inserts,
 * relay report updates, the exchange of owner session rows for log entries, paged reads,
 * watermarks and pruning. Where a call must change nothing, the tests mostly take a Tables
 * snapshot before it and compare afterwards. Sequences start at 1 in each test because the fixture
 * makes a new database, and several expectations use those numbers directly. Row edits by plain
 * SQL set up states that the store's own calls would not produce.
 */
#include "engine/hub/hub_activity_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/errors.hpp"
#include "engine/core/text/hub_diagnostic_text.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "tests/hub/hub_activity_fixture.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix::hub_activity_store_test {
namespace {

using hub_test::kDay;
using hub_test::kSecond;
using hub_test::NumberedId;
using Category = HubActivityCategory;
using Severity = HubActivitySeverity;
using Kind = HubActivityKind;
using State = HubTransferLifecycle;

std::string Repeat(const std::string& text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

// Without a snapshot, two reports differ in their state alone, so comparing whole reports compares
// states.
RelayDiagnosticsReport Report(RelayDiagnosticsState state) {
    return RelayDiagnosticsReport{.State = state, .Snapshot = std::nullopt};
}

class HubActivityStoreTest : public hub_test::HubActivityFixture {
protected:
    // The default kind marks the entry as a relay connection outright. Passing Unspecified makes
    // the store judge it by category and summary.
    HubActivityEntry Relay(std::string key, Guid project, std::string summary, RelayDiagnosticsState state,
                           Kind kind = Kind::RelayConnection) const {
        HubActivityEntry entry =
            Entry(std::move(key), project, std::move(summary), Category::Hosting, Severity::Information, Ago(kSecond));
        entry.Kind = kind;
        entry.RelayDiagnostics = Report(state);
        return entry;
    }
    // Project and transfer come from the record, so the entry passes the store's ownership check;
    // the refusal test then spoils one of them at a time.
    HubActivityEntry Completion(const HubTransferSessionRecord& record, std::string key = "done") const {
        HubActivityEntry entry = Entry(std::move(key), Guid::Parse(record.ProjectRef), "Upload completed",
                                       Category::Transfer, Severity::Success, Ago(0));
        entry.TransferId = record.TransferId;
        return entry;
    }
    std::vector<std::string> Page(HubActivityQuery query, bool failedOnly = false) {
        return Keys(Run(m_store.QueryAsync(std::move(query), Now(), failedOnly)));
    }
    static HubActivityQuery Since(DateTimeOffset since) {
        HubActivityQuery query;
        query.SinceUtc = since;
        return query;
    }

    // Neither id is created as a project, so the tests that append under them rely on the log
    // taking entries of any project id.
    const Guid m_project = Guid::Parse("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
    const Guid m_other = Guid::Parse("ffffffff-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
};

// --- Insert ----------------------------------------------------------------------------------------------------

TEST_F(HubActivityStoreTest, TheFirstEntryOfAnEventKeyWins) {
    Append(Entry("k", m_project, "first", Category::Transfer, Severity::Success, Ago(kSecond)));
    const auto before = Tables();
    // Differs in project, category, severity, texts and kind, so an overwrite of even one column
    // would show in Tables. The other project also shows that a key is unique across the whole
    // log.
    HubActivityEntry second = Entry("k", m_other, "second", Category::Webhook, Severity::Error, Ago(0));
    second.ClientName = "someone";
    second.Detail = "other";
    second.Kind = Kind::WebhookRejected;
    Append(second);
    EXPECT_EQ(Tables(), before);
    // A relay save under a key that a plain entry holds keeps it too (its stored kind is not RelayConnection).
    Run(m_store.SaveRelayDiagnosticsAsync(Relay("k", m_project, "relay", RelayDiagnosticsState::Failed)));
    EXPECT_EQ(Tables(), before);
}

TEST_F(HubActivityStoreTest, InsertCutsTextsWithoutSplittingACharacterAndMasksSecrets) {
    // Lengths count UTF-16 units and the emoji takes two: 511 + 2 = 513 is over the limit of 512,
    // so the whole emoji goes and 511 letters stay.
    HubActivityEntry entry =
        Entry("cut", m_project, Repeat("a", 511) + "\U0001F600", Category::Transfer, Severity::Error, Ago(0));
    entry.ProjectName = "Alpha";
    entry.ClientName = "Carol";
    entry.ItemSummary = Repeat("b", 510) + "é" + "\U0001F600";  // 510 + 1 + 2 units: the emoji does not fit
    // Masking lengthens the text past the cap, so the store cuts again: the emoji would straddle the cut.
    entry.Detail = "token=a " + Repeat("d", 16366) + "\U0001F600" + "ddd";
    entry.Markdown = "Call https://hooks.example.test/x?id=1 failed; password=s3cr3t";
    entry.VirtualPath = "/Docs";
    HubActivityTextList names;
    for (int i = 0; i < 150; ++i) names.push_back(i == 3 ? std::optional<std::string>() : Repeat("n", 600));
    entry.ItemNames = std::make_shared<const HubActivityTextList>(names);
    Append(entry);

    const auto stored = HubActivityStore::ReadStored(Stored("cut"), 1, "cut");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored->Summary, Repeat("a", 511));
    EXPECT_EQ(*stored->ItemSummary, Repeat("b", 510) + "é");
    // Before masking the detail has 8 + 16366 + 2 + 3 = 16379 units, which fits the limit of
    // 16384. Masking turns the first 8 units into 17, so the letters end at 16383 and the single
    // unit left cannot hold the emoji.
    EXPECT_EQ(*stored->Detail, "token [redacted] " + Repeat("d", 16366));
    EXPECT_EQ(stored->Markdown, HubDiagnosticText::Sanitize(*entry.Markdown));
    // These two checks name the password and the host themselves, so the test does not rest on
    // Sanitize alone to say what must be hidden.
    EXPECT_EQ(stored->Markdown->find("s3cr3t"), std::string::npos);
    EXPECT_EQ(stored->Markdown->find("hooks.example.test"), std::string::npos);
    // The order shows in the count: cutting to 100 names first and dropping the null afterwards
    // would leave 99.
    ASSERT_EQ(stored->ItemNames->size(), 100u);  // the null name is dropped before the first 100 are taken
    EXPECT_EQ(*stored->ItemNames->back(), Repeat("n", 512));
    // Six texts joined by line feeds in a fixed order: project name, client name, summary, detail,
    // virtual path, item summary. They go in already cut and masked, so a search cannot find a
    // secret that the document hides.
    EXPECT_EQ(Stored("cut", "SearchText"),
              "Alpha\nCarol\n" + Repeat("a", 511) + "\n" + *stored->Detail + "\n/Docs\n" + Repeat("b", 510) + "é");
    EXPECT_EQ(Stored("cut", "ProjectId || Category || Severity || ClientName || OccurredAtUtc"),
              m_project.ToString() + "TransferErrorCarol" + FormatRoundTrip(Now().UtcTicks()));

    // Missing texts count as empty (always five line feeds); a blank text is stored as none.
    HubActivityEntry bare;
    bare.EventKey = "bare";
    bare.ProjectId = m_project;
    bare.Detail = " \t ";
    Append(bare);
    EXPECT_EQ(Stored("bare", "SearchText"), "\n\n\n\n\n");
    // The client name is stored as an empty string and not as NULL; a NULL would turn the whole ||
    // expression into NULL.
    EXPECT_EQ(Stored("bare", "Severity || ClientName"), "Information");
    EXPECT_EQ(Json("bare", "$.Detail"), "<null>");
}

// --- Relay diagnostics -----------------------------------------------------------------------------------------

TEST_F(HubActivityStoreTest, RelaySavesKeepTheFirstEntryAndReplaceOnlyTheReport) {
    const HubActivityEntry first = Relay("relay/1", m_project, "Relay connected", RelayDiagnosticsState::Running);
    Run(m_store.SaveRelayDiagnosticsAsync(first));
    // Taken so that the relay entry is no longer the newest: if the second save deleted and
    // inserted the row again, its sequence would change.
    Append(Entry("later", m_project, "x", Category::Transfer, Severity::Information, Ago(0)));
    const std::string sequence = Stored("relay/1", "Sequence");

    m_clock->Advance(std::chrono::seconds(30));
    HubActivityEntry second = Relay("relay/1", m_project, "Relay changed", RelayDiagnosticsState::Completed);
    second.OccurredAtUtc = Now();
    Run(m_store.SaveRelayDiagnosticsAsync(second));
    EXPECT_EQ(Stored("relay/1", "Sequence"), sequence);
    EXPECT_EQ(Json("relay/1", "$.Summary"), "Relay connected");
    EXPECT_EQ(Stored("relay/1", "OccurredAtUtc"), FormatRoundTrip(first.OccurredAtUtc.UtcTicks()));
    // The state is stored as a number inside the document, while the table's Category and Severity
    // columns hold names.
    EXPECT_EQ(Json("relay/1", "$.relay_diagnostics.state"), "2");
    // Guards against the report being written as a quoted string: json_set stores plain text as a
    // JSON string unless it is wrapped in json().
    EXPECT_EQ(m_db.Scalar("SELECT json_type(PayloadJson, '$.relay_diagnostics') FROM HubActivity "
                          "WHERE EventKey = 'relay/1';"),
              "object");
    const auto read = HubActivityStore::ReadStored(Stored("relay/1"), 0, "relay/1");
    ASSERT_TRUE(read && read->RelayDiagnostics);
    EXPECT_EQ(*read->RelayDiagnostics, Report(RelayDiagnosticsState::Completed));

    // The same key under another project changes nothing.
    const auto before = Tables();
    // The update needs key and project to match, and the insert gives way to the existing key, so
    // neither half of the save has an effect.
    Run(m_store.SaveRelayDiagnosticsAsync(Relay("relay/1", m_other, "x", RelayDiagnosticsState::Failed)));
    EXPECT_EQ(Tables(), before);
}

TEST_F(HubActivityStoreTest, ARelayEntryStoredWithoutKindIsAcceptedOnceAndNeverUpdated) {
    // Kind 0: derived as a relay connection from its category and summary, but its stored kind is not 11.
    Run(m_store.SaveRelayDiagnosticsAsync(
        Relay("relay/0", m_project, "Using a relay", RelayDiagnosticsState::Running, Kind::Unspecified)));
    const auto before = Tables();
    Run(m_store.SaveRelayDiagnosticsAsync(
        Relay("relay/0", m_project, "Using a relay", RelayDiagnosticsState::Failed, Kind::Unspecified)));
    // The report still says Running, so the stored kind is the one thing that keeps this entry out
    // of the sweep.
    Run(m_store.EndInterruptedRelayDiagnosticsAsync());
    EXPECT_EQ(Tables(), before);
}

TEST_F(HubActivityStoreTest, RelaySaveRefusesEntriesThatAreNotRelayReports) {
    HubActivityEntry noReport = Relay("r", m_project, "relay", RelayDiagnosticsState::Running);
    noReport.RelayDiagnostics.reset();
    // Without a kind, an entry passes as a relay report only if its category is Hosting and its
    // summary mentions a relay. This entry and the next break one of the two conditions each.
    HubActivityEntry transfer = Relay("r", m_project, "relay", RelayDiagnosticsState::Running, Kind::Unspecified);
    transfer.Category = Category::Transfer;
    HubActivityEntry hosting = Relay("r", m_project, "Hosting started", RelayDiagnosticsState::Running,
                                     Kind::Unspecified);  // hosting without "relay" in its summary
    for (const auto& entry : {noReport, transfer, hosting}) {
        // Caught by hand because both the message and the parameter name are checked. ADD_FAILURE
        // does not throw, so an accepted entry is not mistaken for a refused one.
        try {
            Run(m_store.SaveRelayDiagnosticsAsync(entry));
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentException& e) {
            EXPECT_STREQ(e.what(), "A relay activity with a diagnostic report is required.");
            EXPECT_EQ(e.ParamName(), "entry");
        }
    }
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubActivity;"), "0");
}

TEST_F(HubActivityStoreTest, EndInterruptedRelayDiagnosticsEndsOnlyWaitingAndRunningRelayReports) {
    using S = RelayDiagnosticsState;
    Run(m_store.SaveRelayDiagnosticsAsync(Relay("waiting", m_project, "relay", S::WaitingForIdle)));
    Run(m_store.SaveRelayDiagnosticsAsync(Relay("running", m_project, "relay", S::Running)));
    Run(m_store.SaveRelayDiagnosticsAsync(Relay("failed", m_project, "relay", S::Failed)));
    Run(m_store.SaveRelayDiagnosticsAsync(Relay("kindless", m_project, "relay", S::Running, Kind::Unspecified)));
    // Kept for the last check: the swept document with its state put back to 0, the value it was
    // saved with, must equal this one once json() has given both the same spacing.
    const std::string waiting = Stored("waiting");

    Run(m_store.EndInterruptedRelayDiagnosticsAsync());
    EXPECT_EQ(Json("waiting", "$.relay_diagnostics.state"), "5");
    EXPECT_EQ(Json("running", "$.relay_diagnostics.state"), "5");
    EXPECT_EQ(Json("failed", "$.relay_diagnostics.state"), "4");
    // Still running, because a report saved without a kind is passed over here just as it is by a
    // second save.
    EXPECT_EQ(Json("kindless", "$.relay_diagnostics.state"), "1");
    // Nothing else in the document moves.
    EXPECT_EQ(m_db.Scalar("SELECT json_set(PayloadJson, '$.relay_diagnostics.state', 0) FROM HubActivity "
                          "WHERE EventKey = 'waiting';"),
              m_db.Scalar("SELECT json('" + waiting + "');"));
}

// --- Finishing and removing owner transfers --------------------------------------------------------------------

TEST_F(HubActivityStoreTest, FinishOwnerSwapsTheSessionRowForItsEntryAndRemovesTheCheckpoint) {
    HubTransferSessionRecord record = StoreOwnerRow(1, m_project, State::Completed);
    record.BatchId = "batch-1";
    record.Payload.StagingPath = (m_db.Dir() / "save" / ".bx_part_1").string();
    Run(m_sessions.UpsertAsync(record));
    // Read again after the upsert, because the swap needs the record to match the row as it is now
    // stored.
    record = *Run(m_sessions.GetAsync(record.TransferId, HubTransferSide::Owner));
    TransferStorageCheckpointStore checkpoints(m_db.ConnectionString());
    // A checkpoint is found by batch id and staging path together. Both are in the record, so the
    // finish can remove it without being told more.
    checkpoints.Save("batch-1", *record.Payload.StagingPath, TransferStorageCheckpoint{});
    // A second owner row of the same project and state, there to show that the finish deletes by
    // transfer and not more widely.
    StoreOwnerRow(2, m_project, State::Completed);

    EXPECT_TRUE(Run(m_store.FinishOwnerAsync(record, Completion(record))));
    EXPECT_FALSE(Run(m_sessions.GetAsync(record.TransferId, HubTransferSide::Owner)));
    EXPECT_TRUE(Run(m_sessions.GetAsync(NumberedId(2), HubTransferSide::Owner)));
    EXPECT_EQ(Json("done", "$.Summary"), "Upload completed");
    EXPECT_FALSE(checkpoints.Load("batch-1", *record.Payload.StagingPath));

    // A second finish of the same record finds no row: false, nothing written.
    const auto before = Tables();
    // A new event key is used on purpose: under the old key a wrongly written entry would be
    // ignored as a duplicate and the mistake would stay hidden.
    EXPECT_FALSE(Run(m_store.FinishOwnerAsync(record, Completion(record, "done-again"))));
    EXPECT_EQ(Tables(), before);

    // A duplicate event key keeps the older entry and still swaps the row.
    const HubTransferSessionRecord other = StoreOwnerRow(2, m_project, State::Failed);
    HubActivityEntry duplicate = Completion(other);
    duplicate.Summary = "Upload failed";
    EXPECT_TRUE(Run(m_store.FinishOwnerAsync(other, duplicate)));
    EXPECT_FALSE(Run(m_sessions.GetAsync(NumberedId(2), HubTransferSide::Owner)));
    EXPECT_EQ(Json("done", "$.Summary"), "Upload completed");
}

TEST_F(HubActivityStoreTest, FinishOwnerWritesNothingForAChangedRow) {
    const HubTransferSessionRecord record = StoreOwnerRow(1, m_project, State::Completed);
    HubTransferSessionRecord stale = record;
    // One tick is enough, since the stored time is compared exactly and not as older or newer.
    stale.UpdatedAtUtc = DateTimeOffset{record.UpdatedAtUtc.UtcTicks() - 1, 0};
    const auto before = Tables();
    EXPECT_FALSE(Run(m_store.FinishOwnerAsync(stale, Completion(stale))));
    EXPECT_EQ(Tables(), before);
}

TEST_F(HubActivityStoreTest, FinishOwnerRefusesAnEntryOfAnotherTransferBeforeOpeningTheDatabase) {
    const HubTransferSessionRecord record = StoreOwnerRow(1, m_project, State::Completed);
    // A store whose database cannot be opened: any database work would fail with another error.
    HubActivityStore unreachable(FormatConnectionString((m_db.Dir() / "missing" / "x.db").string()));
    HubActivityEntry otherProject = Completion(record);
    otherProject.ProjectId = m_other;
    HubActivityEntry otherTransfer = Completion(record);
    otherTransfer.TransferId = NumberedId(9);
    HubActivityEntry noTransfer = Completion(record);
    noTransfer.TransferId.reset();
    HubTransferSessionRecord clientSide = record;
    clientSide.Side = HubTransferSide::Client;
    const std::vector<std::pair<HubTransferSessionRecord, HubActivityEntry>> cases{
        {record, otherProject}, {record, otherTransfer}, {record, noTransfer}, {clientSide, Completion(record)}};
    for (const auto& [row, entry] : cases) {
        // The two stores prove different things. The real one shows that a refused call leaves the
        // rows alone; the unreachable one shows that the check comes before any connection is
        // opened.
        for (const HubActivityStore* store : {&m_store, &unreachable}) {
            try {
                Run(store->FinishOwnerAsync(row, entry));
                ADD_FAILURE() << "accepted";
            } catch (const ArgumentException& e) {
                EXPECT_STREQ(e.what(), "The activity must belong to this owner transfer.");
                EXPECT_EQ(e.ParamName(), "entry");
            }
        }
    }
    EXPECT_TRUE(Run(m_sessions.GetAsync(record.TransferId, HubTransferSide::Owner)));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubActivity;"), "0");
}

TEST_F(HubActivityStoreTest, RemovePendingRemovesOnlyAnUnchangedUnleasedResumableRow) {
    // Each case gets a session row of its own. When `removed` is false the call must not only
    // return false but leave all the tables as they were.
    struct Case {
        const char* name;
        State state;
        std::optional<std::int64_t> leaseFromNow;  // ticks after now
        std::int64_t updatedShift;                 // applied to the record passed in
        // The stored row always belongs to member-1; this is the member that the record passed in
        // claims.
        std::optional<std::string> memberOfRecord;
        bool removed;
    };
    // A runner lease blocks removal up to and including its last instant: an end at now is
    // refused, an end one tick earlier is not. The lease of a webhook retry differs, as it counts
    // as free once its end equals now.
    const std::vector<Case> cases{
        {"ready to resume", State::ReadyToResume, std::nullopt, 0, "member-1", true},
        {"failed", State::Failed, std::nullopt, 0, "member-1", true},
        {"lease ended a tick ago", State::Failed, -1, 0, "member-1", true},
        {"paused", State::Paused, std::nullopt, 0, "member-1", false},
        {"transferring", State::Transferring, std::nullopt, 0, "member-1", false},
        {"lease ends now", State::ReadyToResume, 0, 0, "member-1", false},
        {"lease ends after now", State::ReadyToResume, kSecond, 0, "member-1", false},
        {"changed since read", State::ReadyToResume, std::nullopt, 1, "member-1", false},
        {"another member", State::ReadyToResume, std::nullopt, 0, "member-2", false},
        {"no member in the record", State::ReadyToResume, std::nullopt, 0, std::nullopt, false},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubTransferSessionRecord record = StoreOwnerRow(++id, m_project, c.state);
        if (c.leaseFromNow) {
            record.RunnerInstanceId = "runner";
            // Ago counts backwards, so the minus sign turns a lease of kSecond after now into
            // Ago(-kSecond).
            record.RunnerLeaseUntilUtc = Ago(-*c.leaseFromNow);
            Run(m_sessions.UpsertAsync(record));
        }
        // The clock has not moved since the row was stored, so the extra upsert cannot make the
        // record stale; the time differs from the row only by updatedShift.
        record.UpdatedAtUtc = DateTimeOffset{record.UpdatedAtUtc.UtcTicks() + c.updatedShift, 0};
        record.MemberRef = c.memberOfRecord;
        const auto before = Tables();
        const HubActivityEntry entry = Entry(fmt::format("removed/{}", id), m_project, "Transfer removed",
                                             Category::Transfer, Severity::Information, Now());
        // The entry's key contains the id, so a case never loses its entry to the key of an
        // earlier one.
        EXPECT_EQ(Run(m_store.RemovePendingAsync(record, {}, entry)), c.removed);
        if (c.removed) {
            EXPECT_FALSE(Run(m_sessions.GetAsync(record.TransferId, HubTransferSide::Owner)));
            EXPECT_TRUE(Run(m_store.WasRemovedAsync(m_project, "member-1", record.TransferId)));
            EXPECT_EQ(Json(*entry.EventKey, "$.Summary"), "Transfer removed");
        } else {
            EXPECT_EQ(Tables(), before);
        }
    }
}

TEST_F(HubActivityStoreTest, RemovalsAreRecordedOnceAndOnlyWithAMember) {
    HubTransferSessionRecord first = StoreOwnerRow(1, m_project, State::Failed);
    // No entry is passed here, which shows that the removal row is written whether or not the
    // removal is logged.
    ASSERT_TRUE(Run(m_store.RemovePendingAsync(first)));
    const std::string removedAt = m_db.Scalar("SELECT RemovedAtUtc FROM HubTransferRemovals;");
    EXPECT_EQ(removedAt, FormatRoundTrip(Now().UtcTicks()));
    EXPECT_EQ(m_db.Scalar("SELECT Direction FROM HubTransferRemovals;"), "Upload");

    // The same transfer stored and removed again later keeps the first removal row.
    m_clock->Advance(std::chrono::minutes(5));
    // A removal does not block its transfer id: the session row can be stored again, and removing
    // it a second time still succeeds.
    first = StoreOwnerRow(1, m_project, State::Failed);
    ASSERT_TRUE(Run(m_store.RemovePendingAsync(first)));
    EXPECT_EQ(m_db.Column("SELECT RemovedAtUtc FROM HubTransferRemovals;"), std::vector<std::string>{removedAt});

    // Without a member reference the session row goes and no removal row is written.
    const HubTransferSessionRecord memberless = StoreOwnerRow(2, m_project, State::Failed, std::nullopt);
    EXPECT_TRUE(Run(m_store.RemovePendingAsync(memberless)));
    EXPECT_FALSE(Run(m_sessions.GetAsync(NumberedId(2), HubTransferSide::Owner)));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubTransferRemovals;"), "1");

    // Project, member and transfer must all match; these calls change one of the three at a time.
    EXPECT_FALSE(Run(m_store.WasRemovedAsync(m_other, "member-1", NumberedId(1))));
    EXPECT_FALSE(Run(m_store.WasRemovedAsync(m_project, "member-2", NumberedId(1))));
    // Transfer 2 was in fact removed a moment ago, but without a member there is no removal row to
    // find.
    EXPECT_FALSE(Run(m_store.WasRemovedAsync(m_project, "member-1", NumberedId(2))));
}

TEST_F(HubActivityStoreTest, RemovedTransfersListsTheMembersReadableRows) {
    const std::string project = m_project.ToString();
    // Written directly to cover values that the store itself would not write. A direction is read
    // by its exact name or by its number, so 'Download' and '1' are accepted, while 'upload' in
    // lower case and the undefined '7' are skipped, as is the id that does not parse. None of them
    // fails the read.
    m_db.Exec("INSERT INTO HubTransferRemovals VALUES ('" + project + "', 'm', '" + NumberedId(1).ToString() +
              "', 'Download', 't'), ('" + project + "', 'm', '" + NumberedId(2).ToString() + "', '1', 't'), ('" +
              project + "', 'm', 'not-a-guid', 'Upload', 't'), ('" + project + "', 'm', '" + NumberedId(4).ToString() +
              "', 'upload', 't'), ('" + project + "', 'm', '" + NumberedId(5).ToString() + "', '7', 't'), ('" +
              project + "', 'other', '" + NumberedId(6).ToString() + "', 'Upload', 't');");
    const auto removed = Run(m_store.RemovedTransfersAsync(m_project, "m"));
    const std::vector<std::pair<Guid, HubTransferDirection>> expected{{NumberedId(1), HubTransferDirection::Download},
                                                                      {NumberedId(2), HubTransferDirection::Upload}};
    EXPECT_EQ(removed, expected);
}

// --- Queries ---------------------------------------------------------------------------------------------------

TEST_F(HubActivityStoreTest, QueryFiltersAndPagesNewestFirst) {
    const auto at = [&](int minutes) { return Ago(minutes * 60 * kSecond); };
    HubActivityEntry a = Entry("a", m_project, "Upload completed", Category::Transfer, Severity::Success, at(50));
    a.ClientName = "Carol";
    HubActivityEntry b = Entry("b", m_project, "Webhook rejected", Category::Webhook, Severity::Warning, at(40));
    b.Detail = "Endpoint said NO";
    HubActivityEntry c = Entry("c", m_other, "Download completed", Category::Transfer, Severity::Success, at(30));
    c.ClientName = "carol";
    HubActivityEntry d = Entry("d", m_project, "Hosting started", Category::Hosting, Severity::Information, at(20));
    d.VirtualPath = "/Reports/Q1";
    // Appended oldest first, so sequences 1 to 4 follow the times and both orders agree.
    for (const auto& entry : {a, b, c, d}) Append(entry);

    // Starts from a window of 60 minutes that holds all four entries and lets each check change
    // one filter.
    const auto query = [&](auto change) {
        HubActivityQuery q = Since(at(60));
        change(q);
        return Page(q);
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(query([](HubActivityQuery&) {}), (V{"d", "c", "b", "a"}));
    // The lower bound is inclusive: entry b lies exactly 40 minutes back and stays.
    EXPECT_EQ(query([&](HubActivityQuery& q) { q.SinceUtc = at(40); }), (V{"d", "c", "b"}));
    EXPECT_EQ(query([&](HubActivityQuery& q) { q.ProjectId = m_other; }), (V{"c"}));
    EXPECT_EQ(query([](HubActivityQuery& q) { q.Category = Category::Transfer; }), (V{"c", "a"}));
    EXPECT_EQ(query([](HubActivityQuery& q) { q.Severity = Severity::Success; }), (V{"c", "a"}));
    EXPECT_EQ(query([](HubActivityQuery& q) { q.ClientName = "carol"; }), (V{"c"}));  // exact case
    // The cursor is exclusive, so passing the last sequence of one page starts the next page
    // without repeating an entry.
    EXPECT_EQ(query([](HubActivityQuery& q) { q.BeforeSequence = 3; }), (V{"b", "a"}));
    EXPECT_EQ(query([](HubActivityQuery& q) { q.Limit = 2; }), (V{"d", "c"}));
    EXPECT_EQ(query([](HubActivityQuery& q) { q.Search = "  "; }), (V{"d", "c", "b", "a"}));
    // Search trims its text and ignores case, so it finds both spellings of the name, unlike the
    // ClientName filter above.
    EXPECT_EQ(query([](HubActivityQuery& q) { q.Search = "  cAROL\t"; }), (V{"c", "a"}));
    EXPECT_EQ(query([](HubActivityQuery& q) { q.Search = "said no"; }), (V{"b"}));
    EXPECT_EQ(query([](HubActivityQuery& q) { q.Search = "reports/q1"; }), (V{"d"}));
    // Values are bound, never spliced into the text.
    EXPECT_EQ(query([](HubActivityQuery& q) { q.Search = "' OR 1=1 --"; }), V{});
    EXPECT_EQ(query([](HubActivityQuery& q) { q.ClientName = "x' OR '1'='1"; }), V{});

    // Checks that Sequence is filled from the row, since it is the cursor a caller passes back for
    // the next page.
    const auto entries = Run(m_store.QueryAsync(Since(at(60)), Now()));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].Sequence, 4);
    EXPECT_EQ(entries[3].Sequence, 1);
}

TEST_F(HubActivityStoreTest, PageSizeIsClampedToOneThroughTwoHundred) {
    std::vector<HubActivityEntry> entries;
    // More entries than the largest page, so for a limit of 1000 it is the cap and not the data
    // that ends the page at 200.
    for (int i = 0; i < 205; ++i) {
        entries.push_back(
            Entry(fmt::format("e{}", i), m_project, "x", Category::Hosting, Severity::Information, Ago(0)));
    }
    AppendAll(entries);
    for (const auto& [limit, size] : std::vector<std::pair<int, std::size_t>>{{0, 1}, {-5, 1}, {1000, 200}, {7, 7}}) {
        HubActivityQuery query = Since(Ago(kDay));
        query.Limit = limit;
        EXPECT_EQ(Page(query).size(), size) << limit;
        query.ImportantOnly = true;  // nothing is important here; the filter still ends without a page
        EXPECT_TRUE(Page(query).empty());
    }
}

TEST_F(HubActivityStoreTest, ImportantOnlyReachesPastManyNewerUnimportantEntries) {
    std::vector<HubActivityEntry> entries;
    // A successful transfer counts as important, a plain hosting notice does not. These eight come
    // first and so have the lowest sequences.
    for (int i = 0; i < 8; ++i) {
        entries.push_back(Entry(fmt::format("important{}", i), m_project, "Upload completed", Category::Transfer,
                                Severity::Success, Ago(kDay)));
    }
    // 300 is more than the largest page of 200, so reading a single page of rows and filtering it
    // would find no important entry at all.
    for (int i = 0; i < 300; ++i) {
        entries.push_back(
            Entry(fmt::format("noise{}", i), m_project, "Hosting", Category::Hosting, Severity::Information, Ago(0)));
    }
    AppendAll(entries);
    HubActivityQuery query = Since(Ago(2 * kDay));
    query.ImportantOnly = true;
    query.Limit = 5;
    // Pages run by descending sequence, so a limit of 5 takes numbers 7 down to 3 and leaves the
    // oldest three.
    EXPECT_EQ(Page(query),
              (std::vector<std::string>{"important7", "important6", "important5", "important4", "important3"}));
}

TEST_F(HubActivityStoreTest, QueryFillsTheWebhookRetryState) {
    const Guid project = CreateProject();
    const HubActivityEntry failed = FailedPostWebhook("t/post-1", project, Ago(3 * 3600 * kSecond));
    Run(m_retries.SaveAsync(failed, "https://hooks.example.test/x", "{}"));
    // Logs an attempt under the original key plus "/retry/", the form by which the query links
    // attempts to their entry.
    const auto retry = [&](std::string suffix, Severity severity, std::string summary, Kind kind, std::int64_t ago) {
        HubActivityEntry entry =
            Entry("t/post-1/retry/" + suffix, project, std::move(summary), Category::Webhook, severity, Ago(ago));
        entry.Kind = kind;
        Append(entry);
    };
    retry("a", Severity::Information, "Endpoint rejected the transfer", Kind::Unspecified, 2 * 3600 * kSecond);
    retry("b", Severity::Error, "Delivery failed", Kind::WebhookDeliveryFailed, 3600 * kSecond);
    // Outside the key range, another category or another project: not attempts of this entry.
    retry("c", Severity::Success, "ok", Kind::WebhookDelivered, 0);
    // Entries c and d and the renamed one are all dated now, later than the real attempts.
    // Counting any of them would move the last retry time away from one hour ago and fail the
    // check below.
    m_db.Exec("UPDATE HubActivity SET Category = 'Transfer' WHERE EventKey = 't/post-1/retry/c';");
    retry("", Severity::Error, "x", Kind::WebhookDeliveryFailed, 0);
    // Renamed after the insert because the helper always adds the slash. The new key shares the
    // text "retry" but not the slash, so a search on too short a prefix would pick it up.
    m_db.Exec("UPDATE HubActivity SET EventKey = 't/post-1/retryX' WHERE EventKey = 't/post-1/retry/';");
    Append(Entry("t/post-1/retry/d", m_other, "ok", Category::Webhook, Severity::Success, Ago(0)));

    HubActivityQuery query = Since(Ago(kDay));
    // Matches the summary of the failed entry but not those of its attempts, which leaves one
    // entry on the page.
    query.Search = "post-transfer";
    const auto page = Run(m_store.QueryAsync(query, Now()));
    ASSERT_EQ(page.size(), 1u);
    const HubActivityEntry& entry = page[0];
    // Attempt b is the latest at one hour ago. It failed to deliver, so the last successful
    // attempt below is the older a, two hours ago.
    EXPECT_EQ(entry.WebhookLastRetriedAtUtc, Ago(3600 * kSecond));
    EXPECT_EQ(entry.WebhookLastRetryKind, Kind::WebhookDeliveryFailed);
    // The rejection answered: the kindless attempt whose summary says "rejected" counts as reaching the endpoint.
    EXPECT_EQ(entry.WebhookLastSuccessfulRetryAtUtc, Ago(2 * 3600 * kSecond));
    // The seven days run from the time of the failure and not from the save: the entry is three
    // hours old, so 6 days and 21 hours remain.
    EXPECT_EQ(entry.WebhookRetryExpiresAtUtc, (DateTimeOffset{failed.OccurredAtUtc.UtcTicks() + 7 * kDay, 0}));

    // An entry that is not a webhook gets no retry state, and an expired retry row no expiry.
    m_clock->Advance(std::chrono::hours(7 * 24));
    // Widened because the entry is now 7 days and 3 hours old; with the old start time it would
    // drop off the page and its expiry could not be checked.
    query.SinceUtc = Ago(30 * kDay);
    const auto later = Run(m_store.QueryAsync(query, Now()));
    ASSERT_EQ(later.size(), 1u);
    EXPECT_FALSE(later[0].WebhookRetryExpiresAtUtc);
}

TEST_F(HubActivityStoreTest, FailedRetriesListOnlyPostTransferFailuresThatCanRunNow) {
    const Guid project = CreateProject();
    struct Case {
        const char* key;
        Kind kind;
        HubActivityWebhookPhase phase;
        std::optional<Kind> latestAttempt;
        bool leased;
        bool listed;
    };
    using P = HubActivityWebhookPhase;
    // When there has been an attempt, its outcome decides. A rejected retry did reach the endpoint
    // and ends the matter, as a delivered one does, while a failed delivery leaves the entry
    // listed. The first rejection alone does not take an entry off the list.
    const std::vector<Case> cases{
        {"rejected-never-retried/post-1", Kind::WebhookRejected, P::PostTransfer, std::nullopt, false, true},
        {"rejected-retry-rejected/post-1", Kind::WebhookRejected, P::PostTransfer, Kind::WebhookRejected, false, false},
        {"failed/post-1", Kind::WebhookDeliveryFailed, P::PostTransfer, std::nullopt, false, true},
        {"failed-retry-failed/post-1", Kind::WebhookDeliveryFailed, P::PostTransfer, Kind::WebhookDeliveryFailed, false,
         true},
        {"failed-retry-delivered/post-1", Kind::WebhookDeliveryFailed, P::PostTransfer, Kind::WebhookDelivered, false,
         false},
        {"leased/post-1", Kind::WebhookDeliveryFailed, P::PostTransfer, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        HubActivityEntry entry = FailedPostWebhook(c.key, project, Ago(3600 * kSecond));
        entry.Kind = c.kind;
        entry.WebhookPhase = c.phase;
        Run(m_retries.SaveAsync(entry, "https://hooks.example.test/x", "{}"));
        if (c.latestAttempt) {
            HubActivityEntry attempt = Entry(std::string(c.key) + "/retry/1", project, "retry", Category::Webhook,
                                             Severity::Information, Ago(60 * kSecond));
            attempt.Kind = *c.latestAttempt;
            Append(attempt);
        }
        if (c.leased) {
            // Claimed as of 30 seconds ago with a lease of 60 seconds, so 30 seconds remain at
            // Now(). The last check advances the clock by just that much.
            ASSERT_TRUE(Run(m_retries.TryClaimAsync(project, c.key, Ago(30 * kSecond))));
        }
    }
    // A pre-transfer webhook with a retry row (written directly: the store refuses to save one) is never listed.
    HubActivityEntry pre = FailedPostWebhook("pre-1", project, Ago(3600 * kSecond));
    pre.WebhookPhase = HubActivityWebhookPhase::PreTransfer;
    Append(pre);
    // The year 9999 keeps the row alive and no lease is set, so the phase is the one reason left
    // to pass this entry over.
    m_db.Exec("INSERT INTO HubPostWebhookRetries VALUES ('pre-1', '" + project.ToString() +
              "', 'e', '{}', 'c', '9999-01-01T00:00:00.0000000Z', NULL, NULL);");
    // A failure of a deleted project is not listed.
    const Guid deleted = CreateProject("Gone");
    Run(m_retries.SaveAsync(FailedPostWebhook("deleted/post-1", deleted, Ago(3600 * kSecond)), "e", "{}"));
    Run(m_projects.DeleteAsync(deleted));

    std::vector<std::string> expected;
    for (const auto& c : cases) {
        // Put at the front because the listing runs newest first, while the cases were saved from
        // first to last.
        if (c.listed) expected.insert(expected.begin(), c.key);
    }
    EXPECT_EQ(Keys(Run(m_store.QueryFailedPostWebhookRetriesAsync(std::nullopt, Now()))), expected);
    EXPECT_EQ(Keys(Run(m_store.QueryFailedPostWebhookRetriesAsync(project, Now()))), expected);
    EXPECT_TRUE(Run(m_store.QueryFailedPostWebhookRetriesAsync(m_other, Now())).empty());
    // Once the lease has run out (its end equals now) the leased entry is listed as well.
    m_clock->Advance(std::chrono::seconds(30));
    EXPECT_EQ(Run(m_store.QueryFailedPostWebhookRetriesAsync(project, Now())).size(), expected.size() + 1);
}

TEST_F(HubActivityStoreTest, FailedRetriesListingPagesPastTwoHundred) {
    const Guid project = CreateProject();
    // Two full pages and one entry more, each with a live retry row.
    std::vector<HubActivityEntry> entries;
    // 401 is 2 * 200 + 1, so a listing that stopped after its first or second page would come up
    // short.
    for (int i = 0; i < 401; ++i)
        entries.push_back(FailedPostWebhook(fmt::format("t{:03}/post-1", i), project, Ago(kDay)));
    AppendAll(entries);
    // Makes one retry row for each entry straight from the log. Ago(-6 * kDay) is six days ahead,
    // which for entries a day old gives the usual seven days in all.
    m_db.Exec("INSERT INTO HubPostWebhookRetries SELECT EventKey, ProjectId, 'e', '{}', OccurredAtUtc, '" +
              FormatRoundTrip(Ago(-6 * kDay).UtcTicks()) + "', NULL, NULL FROM HubActivity;");
    const auto all = Run(m_store.QueryFailedPostWebhookRetriesAsync(project, Now()));
    ASSERT_EQ(all.size(), 401u);
    // The entries share one time, so the order rests on the sequence alone.
    EXPECT_EQ(*all.front().EventKey, "t400/post-1");
    EXPECT_EQ(*all.back().EventKey, "t000/post-1");
    // Older than 7 days: outside the window.
    m_clock->Advance(std::chrono::hours(6 * 24) + std::chrono::seconds(1));
    // One day plus 6 days and 1 second puts the entries just past seven days old. Their retry rows
    // ran out one second ago as well.
    EXPECT_TRUE(Run(m_store.QueryFailedPostWebhookRetriesAsync(project, Now())).empty());
}

TEST_F(HubActivityStoreTest, AnUnreadableDocumentFailsTheReadNamingItsRowAndANullOneIsSkipped) {
    Append(Entry("good", m_project, "Upload completed", Category::Transfer, Severity::Error, Ago(0)));
    Append(Entry("null", m_project, "x", Category::Transfer, Severity::Error, Ago(0)));
    // The text is valid JSON but holds no entry, which both reads treat as a row to pass over and
    // not as an error.
    m_db.Exec("UPDATE HubActivity SET PayloadJson = 'null' WHERE EventKey = 'null';");
    EXPECT_EQ(Page(Since(Ago(kDay))), std::vector<std::string>{"good"});
    EXPECT_EQ(Run(m_store.GetOverviewAsync()).at(m_project).UnseenErrors, 1);

    Append(Entry("bad", m_project, "x", Category::Transfer, Severity::Error, Ago(0)));
    // The document breaks off inside a string. The marker text in it lets the check below see
    // whether any of the stored content gets into the error.
    m_db.Exec("UPDATE HubActivity SET PayloadJson = '{\"EventKey\": \"secret-text' WHERE EventKey = 'bad';");
    // The query comes first, then the overview: the two read the documents by separate calls and
    // must fail with the same message.
    for (int read = 0; read < 2; ++read) {
        try {
            if (read == 0) Run(m_store.QueryAsync(Since(Ago(kDay)), Now()));
            if (read == 1) Run(m_store.GetOverviewAsync());
            ADD_FAILURE() << "read " << read << " succeeded";
        } catch (const JsonException& e) {
            // The bad row is the third one appended, so the message names sequence 3 and its key,
            // enough to find the row without showing what it holds.
            EXPECT_STREQ(e.what(), "The activity entry 3 (bad) could not be read.");
            EXPECT_EQ(DescribeException(e).find("secret-text"), std::string::npos);
        }
    }
}

// --- Watermarks, overview and pruning --------------------------------------------------------------------------

TEST_F(HubActivityStoreTest, OverviewCountsImportantEntriesAboveTheWatermark) {
    // Sequences 1..10: eight unimportant entries, then an error (9) and a warning (10) of m_project.
    for (int i = 1; i <= 8; ++i) {
        Append(Entry(fmt::format("n{}", i), m_project, "x", Category::Hosting, Severity::Information, Ago(0)));
    }
    // Two seconds older than the entries before it, yet with the higher sequence 9. Watermarks go
    // by sequence, so its time has no say in whether it was seen.
    Append(Entry("error", m_project, "Upload failed", Category::Transfer, Severity::Error, Ago(2 * kSecond)));
    HubActivityEntry warning = Entry("warning", m_project, "Disk low", Category::Storage, Severity::Warning, Ago(0));
    Append(warning);
    Append(Entry("other", m_other, "Upload failed", Category::Transfer, Severity::Error, Ago(kSecond)));

    auto overview = Run(m_store.GetOverviewAsync());
    ASSERT_EQ(overview.size(), 2u);
    // The eight hosting notices add nothing to the counts; one error and one warning remain.
    EXPECT_EQ(overview[m_project], (HubActivityOverview{warning.OccurredAtUtc, 1, 1}));

    const auto unseen = [&](Guid project) {
        // `at` throws when the project is absent, so this also checks that a project stays in the
        // overview after everything in it was seen.
        const auto o = Run(m_store.GetOverviewAsync()).at(project);
        return std::pair(o.UnseenErrors, o.UnseenWarnings);
    };
    // A watermark covers its own sequence: 9 marks the error as seen and leaves the warning at 10.
    Run(m_store.MarkViewedAsync(m_project, 9));
    EXPECT_EQ(unseen(m_project), std::pair(0, 1));
    Run(m_store.MarkViewedAsync(m_project, 3));  // never lowered
    EXPECT_EQ(unseen(m_project), std::pair(0, 1));
    Run(m_store.MarkViewedAsync(m_project, 10));
    EXPECT_EQ(unseen(m_project), std::pair(0, 0));
    EXPECT_EQ(unseen(m_other), std::pair(1, 0));
    // The "*" watermark counts for every project; the larger of the two applies.
    Run(m_store.MarkViewedAsync(std::nullopt, 11));
    // The only entry of this project has sequence 11, which the shared watermark of 11 just
    // covers. Its own project has no watermark at all.
    EXPECT_EQ(unseen(m_other), std::pair(0, 0));
    EXPECT_EQ(m_db.Column("SELECT Scope || '=' || LastViewedSequence FROM HubActivityViews ORDER BY Scope;"),
              (std::vector<std::string>{"*=11", m_project.ToString() + "=10"}));
}

TEST_F(HubActivityStoreTest, OverviewCoversExactlySevenDays) {
    Append(Entry("edge", m_project, "Upload failed", Category::Transfer, Severity::Error, Ago(7 * kDay)));
    // A single tick past the limit. It belongs to another project, so if it were counted the
    // overview would have a second key.
    Append(Entry("old", m_other, "Upload failed", Category::Transfer, Severity::Error, Ago(7 * kDay + 1)));
    const auto overview = Run(m_store.GetOverviewAsync());
    ASSERT_EQ(overview.size(), 1u);
    EXPECT_EQ(overview.at(m_project).LastEventAtUtc, Ago(7 * kDay));
}

TEST_F(HubActivityStoreTest, PruneDropsOldEntriesThenKeepsTheNewestAndThoseWithALiveRetry) {
    const Guid project = CreateProject();
    // Sequence 1 keeps a retry that outlives now; sequence 2's retry expires exactly now; 50,000 more follow, and
    // an 8-day-old entry last.
    Run(m_retries.SaveAsync(FailedPostWebhook("ranked-out/post-1", project, Ago(kDay)), "e", "{}"));
    // One second short of seven days old, so age alone does not remove this entry and the outcome
    // depends on its rank and its retry.
    Run(m_retries.SaveAsync(FailedPostWebhook("expired-retry/post-1", project, Ago(7 * kDay - kSecond)), "e", "{}"));
    // Set to expire exactly at the prune time to test the boundary; by the usual seven days it
    // would have had one more second.
    m_db.Exec("UPDATE HubPostWebhookRetries SET ExpiresAtUtc = '" + FormatRoundTrip(Now().UtcTicks()) +
              "' WHERE EventKey = 'expired-retry/post-1';");
    {
        // The connection and its statement live in a block of their own, so they are closed before
        // the store writes again.
        SqliteConnection connection(m_db.ConnectionString());
        connection.ExecuteScript("BEGIN;");
        // One prepared statement in one transaction keeps 50,000 rows quick, and plain SQL skips
        // the cutting and masking that the store does for each entry.
        SqliteStatement insert(connection,
                               "INSERT INTO HubActivity (EventKey, ProjectId, OccurredAtUtc, Category, Severity, "
                               "ClientName, SearchText, PayloadJson) VALUES (@Key, 'p', @At, 'Hosting', "
                               "'Information', '', '', '{}');");
        const std::string at = FormatRoundTrip(Now().UtcTicks());
        for (int i = 0; i < 50'000; ++i) {
            const SqlParameters values{{"@Key", fmt::format("bulk{}", i)}, {"@At", at}};
            // Reset has to come before Bind, because SQLite refuses new values for a statement
            // that has been stepped and not reset.
            insert.Reset();
            insert.Bind(&values);
            insert.Step();
        }
        connection.ExecuteScript("COMMIT;");
    }
    // An 8-day-old entry whose retry row still lives is deleted all the same.
    Run(m_retries.SaveAsync(FailedPostWebhook("eight-days/post-1", project, Ago(8 * kDay)), "e", "{}"));
    // By the usual seven days this request would have expired a day ago. Extending it leaves age
    // as the only possible reason for the entry's deletion.
    m_db.Exec(
        "UPDATE HubPostWebhookRetries SET ExpiresAtUtc = '9999-01-01T00:00:00.0000000Z' "
        "WHERE EventKey = 'eight-days/post-1';");
    Run(m_store.MarkViewedAsync(project, 5));
    m_db.Exec("INSERT INTO HubTransferRemovals VALUES ('p', 'm', 't', 'Upload', 'x');");

    Run(m_store.PruneAsync(Now()));
    // The 50,000 newest are the bulk rows with sequences 3 to 50002. The one extra is sequence 1,
    // which falls outside that number but is kept by its live retry.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubActivity;"), "50001");
    EXPECT_EQ(Stored("ranked-out/post-1", "Sequence"), "1");
    // Also outside the newest 50,000, and a retry whose expiry equals the prune time no longer
    // protects its entry.
    EXPECT_EQ(Stored("expired-retry/post-1", "Sequence"), "<none>");
    // Ranked after the 8-day entry was deleted: counted first, bulk0 would have been the 50,001st.
    EXPECT_EQ(Stored("bulk0", "Sequence"), "3");
    // Retry rows go by their own expiry: the expired one is deleted, while the one of the
    // eight-day-old entry stays even though that entry is gone.
    EXPECT_EQ(m_db.Column("SELECT EventKey FROM HubPostWebhookRetries ORDER BY EventKey;"),
              (std::vector<std::string>{"eight-days/post-1", "ranked-out/post-1"}));
    // Pruning leaves watermarks and removal records alone; a removal must still be answered for
    // after its log entry has aged out.
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubActivityViews;"), "1");
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM HubTransferRemovals;"), "1");
}

TEST_F(HubActivityStoreTest, OperationsWaitForTheWriteLockOffTheWorkerThread) {
    // Stored before the lock is taken, since this set-up has to write to the same database.
    const HubTransferSessionRecord record = StoreOwnerRow(1, m_project, State::Completed);
    // The lambda is called on the spot and its coroutine passed on. The closure is a temporary
    // that lives to the end of this statement, so the helper has to run the coroutine to its end
    // before it returns, or the captured references would dangle.
    m_worker.ExpectWorkerFreeWhileLocked(m_db, [&]() -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await m_store.FinishOwnerAsync(record, Completion(record)));
    }());
}

}  // namespace
}  // namespace brevantix::hub_activity_store_test
