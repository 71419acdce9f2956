/*
 * Pins down hub activity entries: the JSON they are written as and read from, and the policy
 * functions that classify, filter and tidy them. The JSON tests compare complete text, member
 * order and numeric enum values, and one reads the document back through SQLite's JSON functions,
 * so a renamed member or renumbered enum shows up here. The policy tests are tables of cases run
 * through a loop, with the case name attached to a failure. Cases that leave the kind or webhook
 * phase unrecorded check how it is derived from category, severity, key and summary; the others
 * check that a recorded value wins.
 */
#include "engine/hub/hub_activity.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/transfer/receive_policy_exchange.hpp"
#include "tests/hub/hub_json_cases.hpp"

namespace brevantix::hub_activity_test {
namespace {

using hubtest::ExpectReadCases;
using hubtest::Read;
using hubtest::Write;

// The JSON literals below spell this Guid out as text, so the two have to change together.
const Guid kProject = Guid::Parse("11111111-2222-3333-4444-555555555555");
using Category = HubActivityCategory;
using Severity = HubActivitySeverity;
using Kind = HubActivityKind;
using Phase = HubActivityWebhookPhase;

// Member names of a written document, in order.
std::vector<std::string> Keys(const std::string& json) {
    std::vector<std::string> keys;
    const JsonValue doc = ParseJsonDocument(json);
    for (const auto& [key, value] : doc.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Starts from Create, so the fields not passed here hold a new entry's defaults. Kind stays
// Unspecified unless a case passes one, which makes GetKind derive it from the other three
// arguments. The key "k" says nothing about a webhook phase.
HubActivityEntry Entry(Category category, Severity severity, std::optional<std::string> summary,
                       Kind kind = Kind::Unspecified) {
    HubActivityEntry e = HubActivityEntry::Create("k", kProject, "");
    e.Category = category;
    e.Severity = severity;
    e.Summary = std::move(summary);
    e.Kind = kind;
    return e;
}

TEST(HubActivityEntry, JsonDocument) {
    auto e = HubActivityEntry::Create("transfer/1/post-webhook", kProject, "Upload completed");
    // Create stamps the current time, so a fixed one replaces it; otherwise the exact text below
    // would differ on each run.
    e.OccurredAtUtc = DateTimeOffset{*ParseRoundTrip("2024-05-01T10:20:30Z"), 0};
    e.Kind = Kind::WebhookDelivered;
    e.FileCount = 3;
    // The missing second name has to come out as null in the array rather than be dropped, which
    // would shift later names.
    e.ItemNames = std::make_shared<const HubActivityTextList>(HubActivityTextList{"a", std::nullopt});
    // Comparing the whole text fixes names, order and form at once. Enums are numbers
    // (WebhookDelivered is 13), unset values are written as null, and empty lists as []. The
    // exception is relay_diagnostics, which is left out entirely while unset, hence 31 members
    // here and 32 once it is set.
    EXPECT_EQ(Write(e),
              R"({"Sequence":0,"EventKey":"transfer/1/post-webhook","OccurredAtUtc":"2024-05-01T10:20:30+00:00",)"
              R"("ProjectId":"11111111-2222-3333-4444-555555555555","ProjectName":"","TransferId":null,)"
              R"("AttemptId":null,"MemberRef":null,"ClientName":"","Direction":null,"Category":0,"Severity":0,)"
              R"("Summary":"Upload completed","Detail":null,"Markdown":null,"VirtualPath":null,"ItemSummary":null,)"
              R"("Kind":13,"WebhookPhase":0,"BytesTransferred":null,"FileCount":3,"DurationSeconds":null,)"
              R"("AverageSpeedBytesPerSecond":null,"ItemNames":["a",null],"skipped_paths":[],"conflict_paths":[],)"
              R"("receive_policy_notice_stage":0,"webhook_retry_expires_at_utc":null,)"
              R"("webhook_last_successful_retry_at_utc":null,"webhook_last_retried_at_utc":null,)"
              R"("webhook_last_retry_kind":null})");
    EXPECT_EQ(Keys(Write(e)).size(), 31u);

    e.RelayDiagnostics = RelayDiagnosticsReport{.State = RelayDiagnosticsState::Failed, .Snapshot = std::nullopt};
    const std::string withReport = Write(e);
    const auto keys = Keys(withReport);
    // Stops the test on a wrong count, so that back() is not called on an empty list.
    ASSERT_EQ(keys.size(), 32u);
    EXPECT_EQ(keys.back(), "relay_diagnostics");
    EXPECT_TRUE(withReport.ends_with(R"("relay_diagnostics":{"state":4,"snapshot":null}})"));

    // Writing the entry again and comparing text covers all written members without a
    // field-by-field check. The lists sit behind shared pointers, so comparing the pointers tests
    // identity and comparing the pointees tests content: the entry read back has a list of its own
    // with equal names.
    const auto back = Read<HubActivityEntry>(withReport);
    EXPECT_EQ(Write(back), withReport);
    EXPECT_NE(back.ItemNames, e.ItemNames);
    EXPECT_EQ(*back.ItemNames, *e.ItemNames);
}

// Checks that SQL can reach members by path in the written document, so the names and nesting
// matter to queries as well as to the C++ reader.
TEST(HubActivityEntry, StoredDocumentMembersReadBySql) {
    // The quotes inside the summary must be escaped on writing and restored by json_extract; a
    // plain text would not show a mistake in either.
    auto e = HubActivityEntry::Create("k", kProject, "Relay \"on\"");
    e.Kind = Kind::RelayConnection;
    e.RelayDiagnostics = RelayDiagnosticsReport{.State = RelayDiagnosticsState::ConnectionEnded, .Snapshot = std::nullopt};
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // The query has no FROM clause and reads its document from parameter ?1, so the empty
    // in-memory database needs no table. One bind serves all four uses of ?1.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT json_extract(?1,'$.Kind'), typeof(json_extract(?1,'$.Kind')), "
                                 "json_extract(?1,'$.Summary'), json_extract(?1,'$.relay_diagnostics.state')",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    const std::string json = Write(e);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text during the call.
    sqlite3_bind_text(stmt, 1, json.c_str(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // sqlite3_column_int would also turn the text "11" into 11, so this check alone cannot tell a
    // number from a string; the typeof column beside it does.
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 11);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), "integer");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)), "Relay \"on\"");
    EXPECT_EQ(sqlite3_column_int(stmt, 3), 5);
    // The statement goes first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST(HubActivityEntry, ReadingRulesAndCreation) {
    // Has no braces, so that a case can append one more member, such as FileCount 2.5, and then
    // close the object.
    const std::string required =
        R"("EventKey":"k","ProjectId":"11111111-2222-3333-4444-555555555555","Summary":"s")";
    // The flag tells whether reading should succeed. Required means that the name is present, not
    // that it has a value: EventKey and Summary may be null, yet leaving either out fails. Numbers
    // are strict too, with no rounding of 2.5 to a count and no enum given by name.
    ExpectReadCases<HubActivityEntry>({
        {"required only", "{" + required + "}", true},
        {"no EventKey", R"({"ProjectId":"11111111-2222-3333-4444-555555555555","Summary":"s"})", false},
        {"no ProjectId", R"({"EventKey":"k","Summary":"s"})", false},
        {"no Summary", R"({"EventKey":"k","ProjectId":"11111111-2222-3333-4444-555555555555"})", false},
        {"required members null", R"({"EventKey":null,"ProjectId":"11111111-2222-3333-4444-555555555555",)"
                                  R"("Summary":null})",
         true},
        {"fractional file count", "{" + required + R"(,"FileCount":2.5})", false},
        {"kind as a name", "{" + required + R"(,"Kind":"RelayConnection"})", false},
    });
    // Missing members read as empty values, not as the new entry's "" and empty lists.
    const auto read = Read<HubActivityEntry>(
        R"({"eventkey":"k","PROJECTID":"11111111-2222-3333-4444-555555555555","summary":"s",)"
        R"("SKIPPED_PATHS":["p"]})");
    // The document spells its names in other cases ("eventkey", "PROJECTID", "SKIPPED_PATHS"), so
    // these checks also show that member names match regardless of case.
    EXPECT_EQ(read.EventKey, "k");
    EXPECT_EQ(read.ProjectName, std::nullopt);
    EXPECT_EQ(read.ClientName, std::nullopt);
    EXPECT_EQ(read.ItemNames, nullptr);
    ASSERT_TRUE(read.SkippedPaths);
    EXPECT_EQ(read.SkippedPaths->size(), 1u);
    // A missing time reads as tick 0, not as the moment of reading, in contrast to the stamp that
    // Create gives below.
    EXPECT_EQ(read.OccurredAtUtc.UtcTicks(), 0);
    EXPECT_EQ(read.RelayDiagnostics, std::nullopt);

    // Taken before the call, so the stamp may equal it but should not precede it.
    const std::int64_t before = UtcNowTicks();
    const auto created = HubActivityEntry::Create("k", kProject, "s");
    EXPECT_GE(created.OccurredAtUtc.UtcTicks(), before);
    EXPECT_EQ(created.OccurredAtUtc.OffsetMinutes, 0);
    EXPECT_EQ(created.ProjectName, "");
    ASSERT_TRUE(created.ConflictPaths);
    EXPECT_TRUE(created.ConflictPaths->empty());

    const HubActivityQuery query;
    EXPECT_EQ(query.Limit, 100);
    // The default query reaches back 24 hours, or 86,400 seconds. The clock is read once for the
    // query and again here, so the minute of tolerance absorbs the time between.
    EXPECT_NEAR(static_cast<double>(UtcNowTicks() - query.SinceUtc.UtcTicks()), 24.0 * 3600 * kTicksPerSecond,
                60.0 * kTicksPerSecond);
    EXPECT_EQ(HubActivityOverview{}.UnseenErrors, 0);
}

// An outcome goes unrecorded in two situations: a completed transfer that moved no file under a
// Skipped notice, and a destination conflict whose Blocked notice at the Offer stage has a clash
// for each offered item. The remaining cases change one or more of these conditions and expect a
// record.
TEST(HubActivityPolicy, ShouldRecordTransferOutcome) {
    using S = FileTransferStatus;
    const auto notice = [](ReceivePolicyNoticeKind kind, ReceivePolicyNoticeStage stage,
                           std::vector<std::string> items, std::vector<std::string> conflicts) {
        ReceivePolicyNotice n;
        n.Kind = kind;
        n.Stage = stage;
        n.Items = std::move(items);
        n.ConflictPaths = std::move(conflicts);
        return n;
    };
    const auto skipped = notice(ReceivePolicyNoticeKind::Skipped, ReceivePolicyNoticeStage::Offer, {}, {});
    // Offers the items "A" and "B" throughout, so a case varies just the clashing paths.
    const auto blockedAtOffer = [&](std::vector<std::string> conflicts) {
        return notice(ReceivePolicyNoticeKind::Blocked, ReceivePolicyNoticeStage::Offer, {"A", "B"},
                      std::move(conflicts));
    };
    struct Case {
        const char* Name;
        S Status;
        std::optional<ReceivePolicyNotice> Notice;
        std::int32_t Files;
        bool Record;
    };
    // In the clash cases a path counts for the item it lies under, with either slash as separator:
    // "A\x.txt" covers "A" and "B/y" covers "B", so nothing is recorded, even with a file count of
    // 2. With "a/x.txt" the item "A" stays uncovered, because case matters, and the outcome is
    // recorded. An empty item list does not count as fully clashed.
    const std::vector<Case> cases = {
        {"completed, nothing moved, all skipped", S::Completed, skipped, 0, false},
        {"completed, nothing moved, blocked",
         S::Completed, notice(ReceivePolicyNoticeKind::Blocked, ReceivePolicyNoticeStage::Offer, {}, {}), 0, true},
        {"completed, one file, skipped", S::Completed, skipped, 1, true},
        {"every offered item clashed", S::RejectedDestinationConflict, blockedAtOffer({"A\\x.txt", "B/y"}), 2, false},
        {"a clash differs in case", S::RejectedDestinationConflict, blockedAtOffer({"a/x.txt", "B/y"}), 2, true},
        {"clash at publication", S::RejectedDestinationConflict,
         notice(ReceivePolicyNoticeKind::Blocked, ReceivePolicyNoticeStage::Publication, {"A", "B"},
                {"A\\x.txt", "B/y"}),
         2, true},
        {"conflict without items", S::RejectedDestinationConflict,
         notice(ReceivePolicyNoticeKind::Blocked, ReceivePolicyNoticeStage::Offer, {}, {"A/x"}), 0, true},
        {"skipped notice with a conflict status", S::RejectedDestinationConflict,
         notice(ReceivePolicyNoticeKind::Skipped, ReceivePolicyNoticeStage::Offer, {"A"}, {"A"}), 0, true},
        {"another status with a blocking notice", S::RejectedWebhook, blockedAtOffer({"A", "B"}), 0, true},
        {"no notice", S::Completed, std::nullopt, 0, true},
        {"no notice, cancelled", S::Cancelled, std::nullopt, 0, true},
    };
    for (const auto& c : cases) {
        // A case without a notice passes a null pointer; otherwise the pointer refers into the
        // case, which outlives the call.
        EXPECT_EQ(HubActivityPolicy::ShouldRecordTransferOutcome(c.Status, c.Notice ? &*c.Notice : nullptr, c.Files),
                  c.Record)
            << c.Name;
    }
}

TEST(HubActivityPolicy, GetKind) {
    struct Case {
        const char* Name;
        HubActivityEntry Entry;
        Kind Expected;
    };
    // A recorded kind wins, even one that does not fit the category. Otherwise webhook summaries
    // are searched for words regardless of case, and order matters: "Partially approved, 2
    // rejected" holds two of them and must give the partial kind. For transfers, a summary
    // beginning with "upload completed" or "download completed" outranks severity, so a Warning
    // can still be completed. Failing that, Success, Error and Warning give completed, failed and
    // stopped. Category 9 is undefined and with Error is treated like a transfer.
    const std::vector<Case> cases = {
        {"partially and rejected", Entry(Category::Webhook, Severity::Error, "Partially approved, 2 rejected"),
         Kind::WebhookPartiallyApproved},
        {"rejected", Entry(Category::Webhook, Severity::Information, "Webhook REJECTED the upload"),
         Kind::WebhookRejected},
        {"failed in capitals", Entry(Category::Webhook, Severity::Information, "Delivery FAILED"),
         Kind::WebhookDeliveryFailed},
        {"warning without words", Entry(Category::Webhook, Severity::Warning, "Webhook answered"),
         Kind::WebhookDeliveryFailed},
        {"none of the words", Entry(Category::Webhook, Severity::Information, "Webhook answered"),
         Kind::WebhookAccepted},
        {"webhook without summary", Entry(Category::Webhook, Severity::Success, std::nullopt), Kind::WebhookAccepted},
        {"hosting over relay", Entry(Category::Hosting, Severity::Information, "Connected through RELAY"),
         Kind::RelayConnection},
        {"hosting", Entry(Category::Hosting, Severity::Error, "Hosting stopped"), Kind::HostingStatus},
        {"storage", Entry(Category::Storage, Severity::Information, "anything"), Kind::StorageWarning},
        {"upload completed in capitals", Entry(Category::Transfer, Severity::Information, "UPLOAD COMPLETED: 3 files"),
         Kind::TransferCompleted},
        {"download completed", Entry(Category::Transfer, Severity::Warning, "download completed with notes"),
         Kind::TransferCompleted},
        {"too short for the test", Entry(Category::Transfer, Severity::Warning, "Upload"), Kind::TransferStopped},
        {"success", Entry(Category::Transfer, Severity::Success, "Done"), Kind::TransferCompleted},
        {"error", Entry(Category::Transfer, Severity::Error, "Broken"), Kind::TransferFailed},
        {"unknown category", Entry(static_cast<Category>(9), Severity::Error, "x"), Kind::TransferFailed},
        {"recorded kind wins", Entry(Category::Webhook, Severity::Error, "rejected", Kind::PortFallback),
         Kind::PortFallback},
        {"recorded transfer kind on storage", Entry(Category::Storage, Severity::Warning, "", Kind::TransferPaused),
         Kind::TransferPaused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HubActivityPolicy::GetKind(c.Entry), c.Expected) << c.Name;
    }
}

TEST(HubActivityPolicy, GetWebhookPhase) {
    struct Case {
        const char* Name;
        std::string Key;
        std::string Summary;
        Phase Recorded;
        Phase Expected;
    };
    // The two hints differ in strictness. The key must contain "/post-" in lower case, so
    // "t/1/POST-webhook" does not match, while the summary must begin with "post-" in any case,
    // hyphen included, so "Post transfer" and "post_transfer" do not. With no match the phase is
    // PreTransfer, never None.
    const std::vector<Case> cases = {
        {"key holds /post-", "t/1/post-webhook", "Pre-transfer check", Phase::None, Phase::PostTransfer},
        {"key in capitals", "t/1/POST-webhook", "Webhook answered", Phase::None, Phase::PreTransfer},
        {"summary begins post-", "t/1", "POST-transfer webhook failed", Phase::None, Phase::PostTransfer},
        {"summary begins post without hyphen", "t/1", "Post transfer", Phase::None, Phase::PreTransfer},
        {"summary begins post_", "t/1", "post_transfer", Phase::None, Phase::PreTransfer},
        {"recorded phase wins", "t/1/post-webhook", "post-x", Phase::PreTransfer, Phase::PreTransfer},
        {"nothing", "t/1", "", Phase::None, Phase::PreTransfer},
    };
    for (const auto& c : cases) {
        // Entry sets the key "k", so the case's key and recorded phase are put in afterwards.
        auto e = Entry(Category::Webhook, Severity::Information, c.Summary);
        e.EventKey = c.Key;
        e.WebhookPhase = c.Recorded;
        EXPECT_EQ(HubActivityPolicy::GetWebhookPhase(e), c.Expected) << c.Name;
    }
}

TEST(HubActivityPolicy, IsImportant) {
    // Works on its own copy and returns it, which lets a case be written as a single expression.
    const auto withMarkdown = [](HubActivityEntry e, std::optional<std::string> markdown) {
        e.Markdown = std::move(markdown);
        return e;
    };
    struct Case {
        const char* Name;
        HubActivityEntry Entry;
        bool Important;
    };
    // Importance follows the kind that GetKind would give, so the same Error transfer is important
    // as a derived TransferFailed but not when recorded as TransferBlocked. Some kinds need more:
    // an accepted webhook needs Success or Markdown that is not blank, and a storage entry needs
    // more than Information. Severity 7 shows that an undefined high value does not pass as
    // important, and kind 40 that an unknown kind does not either.
    const std::vector<Case> cases = {
        {"accepted, information", Entry(Category::Webhook, Severity::Information, "ok"), false},
        {"accepted, information, Markdown", withMarkdown(Entry(Category::Webhook, Severity::Information, "ok"), "**m**"),
         true},
        {"accepted, information, blank Markdown",
         withMarkdown(Entry(Category::Webhook, Severity::Information, "ok"), " \t"), false},
        {"accepted, success", Entry(Category::Webhook, Severity::Success, "ok"), true},
        {"accepted, undefined severity", Entry(Category::Webhook, static_cast<Severity>(7), "ok"), false},
        {"storage, information", Entry(Category::Storage, Severity::Information, "x"), false},
        {"storage, warning", Entry(Category::Storage, Severity::Warning, "x"), true},
        {"blocked", Entry(Category::Transfer, Severity::Error, "x", Kind::TransferBlocked), false},
        {"paused", Entry(Category::Transfer, Severity::Error, "x", Kind::TransferPaused), false},
        {"stopped", Entry(Category::Transfer, Severity::Warning, "x"), false},
        {"hosting status", Entry(Category::Hosting, Severity::Error, "x"), false},
        {"failed", Entry(Category::Transfer, Severity::Error, "x"), true},
        {"relay", Entry(Category::Hosting, Severity::Information, "relay"), true},
        {"port fallback", Entry(Category::Hosting, Severity::Information, "x", Kind::PortFallback), true},
        {"delivered", Entry(Category::Webhook, Severity::Information, "x", Kind::WebhookDelivered), true},
        {"undefined kind", Entry(Category::Transfer, Severity::Error, "x", static_cast<Kind>(40)), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HubActivityPolicy::IsImportant(c.Entry), c.Important) << c.Name;
    }
}

// Normalize fills some gaps and leaves others: the key, summary, project name and client name
// become "", while detail, Markdown and member reference stay unset, so their absence remains
// visible to callers.
TEST(HubActivityPolicy, Normalize) {
    HubActivityEntry e;
    // Covers the items that are dropped (missing, blank and empty) around the one that is kept, so
    // the expected result is the single item "a".
    e.SkippedPaths = std::make_shared<const HubActivityTextList>(HubActivityTextList{std::nullopt, "  ", "a", ""});
    e.ItemNames = std::make_shared<const HubActivityTextList>(HubActivityTextList{"x"});
    e.MemberRef = std::nullopt;
    const auto n = HubActivityPolicy::Normalize(e);
    EXPECT_EQ(n.EventKey, "");
    EXPECT_EQ(n.Summary, "");
    EXPECT_EQ(n.ProjectName, "");
    EXPECT_EQ(n.ClientName, "");
    EXPECT_EQ(n.Detail, std::nullopt);
    EXPECT_EQ(n.Markdown, std::nullopt);
    EXPECT_EQ(n.MemberRef, std::nullopt);
    // The lists are dereferenced below, so a null one has to end the test here. ConflictPaths was
    // not assigned above and must still come back as an empty list.
    ASSERT_TRUE(n.SkippedPaths && n.ItemNames && n.ConflictPaths);
    EXPECT_EQ(*n.SkippedPaths, HubActivityTextList{"a"});
    EXPECT_EQ(*n.ItemNames, HubActivityTextList{"x"});
    EXPECT_NE(n.ItemNames, e.ItemNames);  // new lists
    EXPECT_TRUE(n.ConflictPaths->empty());
    // Texts that are present stay as they are, blank ones included.
    e.Summary = " ";
    EXPECT_EQ(HubActivityPolicy::Normalize(e).Summary, " ");
}

}  // namespace
}  // namespace brevantix::hub_activity_test
