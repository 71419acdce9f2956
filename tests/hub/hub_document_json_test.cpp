// The stored hub documents (activity entry, transfer payload) byte for byte, and the reading rules that apply
// to them. Expected texts are written out by hand from the document format.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "engine/hub/hub_activity.hpp"
#include "engine/hub/hub_transfer_payload.hpp"
#include "tests/hub/hub_json_cases.hpp"

namespace brevantix::hub_document_json_test {
namespace {

using hubtest::At;
using hubtest::ExpectReadCases;
using hubtest::Read;
using hubtest::Write;

const Guid kProject = Guid::Parse("11111111-2222-3333-4444-555555555555");

// The documents hold their lists as shared pointers to constant vectors, so a missing list (null)
// and an empty one are different values. Several tests below rely on that difference.
template <class T>
std::shared_ptr<const std::vector<T>> ListOf(std::vector<T> items) {
    return std::make_shared<const std::vector<T>>(std::move(items));
}

// "<a & "b" é 'c' +d `e` U+1F600"
const std::string kAwkwardText = "<a & \"b\" \xC3\xA9 'c' +d `e` \xF0\x9F\x98\x80";
const std::string kAwkwardJson =
    R"("\u003Ca \u0026 \u0022b\u0022 \u00E9 \u0027c\u0027 \u002Bd \u0060e\u0060 \uD83D\uDE00")";

// An entry with a value in each member that kFullEntryJson lists. RelayDiagnostics stays unset,
// since its presence changes which members are written, and the tests set it themselves. Changing
// a value here means changing the expected text as well.
HubActivityEntry FullEntry() {
    HubActivityEntry e;
    e.Sequence = 42;
    e.EventKey = "transfer/7/post-webhook";
    e.OccurredAtUtc = At("2025-03-01T09:30:15.25+00:00");
    e.ProjectId = kProject;
    e.ProjectName = "Studio";
    // Given in upper case and expected in lower case, as GUIDs are written.
    e.TransferId = Guid::Parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    e.AttemptId = Guid::Parse("0f0e0d0c-0b0a-0908-0706-050403020100");
    e.MemberRef = "m-1";
    e.ClientName = "Laptop";
    e.Direction = HubTransferDirection::Upload;
    e.Category = HubActivityCategory::Webhook;
    e.Severity = HubActivitySeverity::Warning;
    e.Summary = kAwkwardText;
    e.Detail = "line1\nline2\ttab\\";
    e.Markdown = "**bold**";
    e.VirtualPath = "/Uploads/a.txt";
    e.ItemSummary = "2 files";
    e.Kind = HubActivityKind::WebhookPartiallyApproved;
    e.WebhookPhase = HubActivityWebhookPhase::PostTransfer;
    // More than 32 bits can hold, so a narrower type on the way would show.
    e.BytesTransferred = 5'000'000'000;
    e.FileCount = 2;
    e.DurationSeconds = 2.5;
    // Must come out as 2000000000, with neither an exponent nor a fraction.
    e.AverageSpeedBytesPerSecond = 2e9;
    e.ItemNames = ListOf<std::optional<std::string>>({"a.txt", "b.txt"});
    e.SkippedPaths = ListOf<std::optional<std::string>>({"s/x"});
    e.ConflictPaths = ListOf<std::optional<std::string>>({"c/y"});
    e.ReceivePolicyNoticeStage = ReceivePolicyNoticeStage::Publication;
    e.WebhookRetryExpiresAtUtc = At("2025-03-02T11:30:15+02:00");
    e.WebhookLastSuccessfulRetryAtUtc = At("2025-03-01T09:30:15+00:00");
    // Seven decimals are the finest step written, and the offset has a half hour. Neither may be
    // rounded or converted to UTC.
    e.WebhookLastRetriedAtUtc = At("2025-03-01T04:00:15.0000001-05:30");
    e.WebhookLastRetryKind = HubActivityKind::WebhookDelivered;
    return e;
}

// Has no closing brace, so that a test can end the object or append another member first. It is
// built from kAwkwardJson, which must stay defined above it, because constants in one source file
// are initialised from top to bottom.
const std::string kFullEntryJson =
    R"({"Sequence":42,"EventKey":"transfer/7/post-webhook","OccurredAtUtc":"2025-03-01T09:30:15.25+00:00",)"
    R"("ProjectId":"11111111-2222-3333-4444-555555555555","ProjectName":"Studio",)"
    R"("TransferId":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","AttemptId":"0f0e0d0c-0b0a-0908-0706-050403020100",)"
    R"("MemberRef":"m-1","ClientName":"Laptop","Direction":1,"Category":1,"Severity":2,)"
    R"("Summary":)" + kAwkwardJson + R"(,"Detail":"line1\nline2\ttab\\","Markdown":"**bold**",)"
    R"("VirtualPath":"/Uploads/a.txt","ItemSummary":"2 files","Kind":6,"WebhookPhase":2,)"
    R"("BytesTransferred":5000000000,"FileCount":2,"DurationSeconds":2.5,"AverageSpeedBytesPerSecond":2000000000,)"
    R"("ItemNames":["a.txt","b.txt"],"skipped_paths":["s/x"],"conflict_paths":["c/y"],)"
    R"("receive_policy_notice_stage":2,"webhook_retry_expires_at_utc":"2025-03-02T11:30:15+02:00",)"
    R"("webhook_last_successful_retry_at_utc":"2025-03-01T09:30:15+00:00",)"
    R"("webhook_last_retried_at_utc":"2025-03-01T04:00:15.0000001-05:30","webhook_last_retry_kind":13)";
// A bare member without comma or braces, to be appended to kFullEntryJson. The null snapshot
// inside a report is written, while a missing report is left out altogether.
const std::string kRelayJson = R"("relay_diagnostics":{"state":2,"snapshot":null})";

TEST(HubDocumentJson, ActivityEntryBytes) {
    HubActivityEntry e = FullEntry();
    EXPECT_EQ(Write(e), kFullEntryJson + "}");
    e.RelayDiagnostics = RelayDiagnosticsReport{.State = RelayDiagnosticsState::Completed, .Snapshot = std::nullopt};
    EXPECT_EQ(Write(e), kFullEntryJson + "," + kRelayJson + "}");

    // Read back, both forms give the same bytes again; a stored null report is dropped on the next write.
    for (const std::string& json : {kFullEntryJson + "}", kFullEntryJson + "," + kRelayJson + "}"}) {
        // Comparing bytes after reading and writing catches a member that is lost, reordered or
        // reformatted.
        EXPECT_EQ(Write(Read<HubActivityEntry>(json)), json);
    }
    const auto nullReport = Read<HubActivityEntry>(kFullEntryJson + R"(,"relay_diagnostics":null})");
    EXPECT_EQ(nullReport.RelayDiagnostics, std::nullopt);
    EXPECT_EQ(Write(nullReport), kFullEntryJson + "}");
    // Times keep their offset and instant.
    const auto back = Read<HubActivityEntry>(kFullEntryJson + "}");
    ASSERT_TRUE(back.WebhookRetryExpiresAtUtc);
    // The offset +02:00 is 120 minutes. The next check compares instants, as 11:30:15+02:00 is
    // 09:30:15 in UTC. Only both together show that the time was neither shifted nor turned into
    // UTC.
    EXPECT_EQ(back.WebhookRetryExpiresAtUtc->OffsetMinutes, 120);
    EXPECT_EQ(*back.WebhookRetryExpiresAtUtc, At("2025-03-02T09:30:15+00:00"));
    EXPECT_EQ(back.Summary, kAwkwardText);
}

TEST(HubDocumentJson, TransferPayloadBytes) {
    // Create starts with empty lists, which are written as [], as SourcePaths shows in the
    // expected text. A payload read from {} has null lists instead.
    HubTransferPayload p = HubTransferPayload::Create();
    p.NodeTokens = ListOf<std::string>({"T1"});
    p.OwnerSources = ListOf<HubTransferSourceDescriptor>({HubTransferSourceDescriptor{
        .AbsolutePath = "/data/linked",
        .RelativePath = "Linked",
        .SourceRelativePrefix = "pre",
        .VirtualNameOverrides = std::make_shared<const HubTransferSourceDescriptor::OverrideMap>(
            HubTransferSourceDescriptor::OverrideMap{{"b.txt", "B"}, {"a+b.txt", "\xC3\xA9"}}),
        .ContainmentRoot = "/data",
        .IsDirectoryOnly = true,
        .HubNodeId = kProject,
        .HubRelativePath = std::nullopt}});
    p.ReceiveStoragePolicy = ReceiveStoragePolicy::RejectItems;
    p.ApprovedOverwrites = ListOf<ApprovedReceiveOverwrite>({{"a.txt", 3, 638000000000000000}});
    // The directory list is present but empty and must be written as [], not as null.
    p.FinalizationResult = TransferFinalizationResult{
        "/dest", "/dest/a", std::vector<FinalizedTransferFile>{{"a.txt", "a (1).txt", 3}},
        std::vector<FinalizedTransferDirectory>{}};
    p.DestinationNode = HubTransferNodeRef{kProject, std::nullopt};
    p.Summary = "1 file";
    // A negative revision has to pass through unchanged.
    p.CatalogRevision = -1;
    p.RetryKind = HubTransferRetryKind::Restart;
    // Must be written as 0.1, without the further digits of its binary value.
    p.AverageSpeedBytesPerSecond = 0.1;
    HubActivityEntry done = HubActivityEntry::Create("t/1", kProject, "Download completed");
    // Set by hand, because the expected text contains a fixed time.
    done.OccurredAtUtc = At("2025-03-01T09:30:15.5+00:00");
    p.CompletionActivity = done;

    // Unset members are written as null here. The exception is relay_diagnostics, which does not
    // appear at all in the nested activity. Enums are written as numbers, such as 4 for
    // RejectItems and 3 for Restart.
    const std::string expected =
        R"({"NodeTokens":["T1"],"SourcePaths":[],"OwnerSources":[{"AbsolutePath":"/data/linked",)"
        R"("RelativePath":"Linked","SourceRelativePrefix":"pre",)"
        R"("VirtualNameOverrides":{"a\u002Bb.txt":"\u00E9","b.txt":"B"},"ContainmentRoot":"/data",)"
        R"("IsDirectoryOnly":true,"HubNodeId":"11111111-2222-3333-4444-555555555555","HubRelativePath":null}],)"
        R"("DestinationPath":null,"CompletedPath":null,"ReceiveStoragePolicy":4,)"
        R"("ApprovedOverwrites":[{"RelativePath":"a.txt","Length":3,"LastWriteTicks":638000000000000000}],)"
        R"("FinalizationResult":{"DestinationPath":"/dest","OpenPath":"/dest/a",)"
        R"("Files":[{"OriginalRelativePath":"a.txt","RelativePath":"a (1).txt","Length":3}],"Directories":[]},)"
        R"("DestinationToken":null,"DestinationDisplay":null,)"
        R"("DestinationNode":{"node_id":"11111111-2222-3333-4444-555555555555","relative_path":null},)"
        R"("StagingPath":null,"ManifestJson":null,"ItemNames":[],"Summary":"1 file","CatalogRevision":-1,)"
        R"("RetryKind":3,"AuthorizationLease":null,"PreWebhookApproved":false,"PreWebhookMarkdown":null,)"
        R"("AverageSpeedBytesPerSecond":0.1,"TotalSeconds":null,"CompletionActivity":{"Sequence":0,)"
        R"("EventKey":"t/1","OccurredAtUtc":"2025-03-01T09:30:15.5+00:00",)"
        R"("ProjectId":"11111111-2222-3333-4444-555555555555","ProjectName":"","TransferId":null,)"
        R"("AttemptId":null,"MemberRef":null,"ClientName":"","Direction":null,"Category":0,"Severity":0,)"
        R"("Summary":"Download completed","Detail":null,"Markdown":null,"VirtualPath":null,"ItemSummary":null,)"
        R"("Kind":0,"WebhookPhase":0,"BytesTransferred":null,"FileCount":null,"DurationSeconds":null,)"
        R"("AverageSpeedBytesPerSecond":null,"ItemNames":[],"skipped_paths":[],"conflict_paths":[],)"
        R"("receive_policy_notice_stage":0,"webhook_retry_expires_at_utc":null,)"
        R"("webhook_last_successful_retry_at_utc":null,"webhook_last_retried_at_utc":null,)"
        R"("webhook_last_retry_kind":null}})";
    EXPECT_EQ(Write(p), expected);
    const auto back = Read<HubTransferPayload>(expected);
    EXPECT_EQ(Write(back), expected);
    // ASSERT ends the test here if the list is missing, before front() is called on it.
    ASSERT_TRUE(back.OwnerSources && back.OwnerSources->size() == 1);
    ASSERT_TRUE(back.OwnerSources->front().VirtualNameOverrides);
    EXPECT_EQ(back.OwnerSources->front().VirtualNameOverrides->at("a+b.txt"), "\xC3\xA9");

    // The lists of descriptors and of node references stand on their own too.
    EXPECT_EQ(Write(std::vector<HubTransferNodeRef>{{kProject, "a/b"}}),
              R"([{"node_id":"11111111-2222-3333-4444-555555555555","relative_path":"a/b"}])");
    // JSON null gives no list at all, which is not the same as an empty one.
    EXPECT_EQ(CoreJsonContext::Default().Deserialize<std::vector<HubTransferNodeRef>>("null"), std::nullopt);
    const auto sources = CoreJsonContext::Default().Deserialize<std::vector<HubTransferSourceDescriptor>>(
        R"([{"AbsolutePath":"/a","RelativePath":"a"}])");
    ASSERT_TRUE(sources && sources->size() == 1);
    EXPECT_EQ(sources->front().SourceRelativePrefix, std::nullopt);  // not the "" of a descriptor built in code
}

// The same document with every object member name (at any depth) in one letter case.
std::string WithNameCase(const std::string& json, bool upper) {
    // A lambda cannot call itself by name, so it receives itself as the first argument. The return
    // type is spelled out because the recursive calls need it before it could be deduced.
    const auto fix = [&](auto& self, const JsonValue& v) -> JsonValue {
        if (v.is_object()) {
            JsonValue out = JsonValue::object();
            for (const auto& [key, value] : v.items()) {
                std::string name = key;
                // Changes every key it meets, including keys that are data, such as those of an
                // override map. A document passed in should therefore have no such map if it is to
                // be compared afterwards.
                for (char& c : name) {
                    const auto u = static_cast<unsigned char>(c);
                    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
                }
                out[name] = self(self, value);
            }
            return out;
        }
        if (v.is_array()) {
            JsonValue out = JsonValue::array();
            for (const auto& item : v) {
                out.push_back(self(self, item));
            }
            return out;
        }
        // Texts, numbers and null are returned unchanged, so only names differ from the original.
        return v;
    };
    return fix(fix, ParseJsonDocument(json)).dump();
}

TEST(HubDocumentJson, NamesReadInAnyLetterCase) {
    HubActivityEntry e = FullEntry();
    e.RelayDiagnostics = RelayDiagnosticsReport{.State = RelayDiagnosticsState::Running, .Snapshot = std::nullopt};
    const std::string entry = Write(e);
    HubTransferPayload p = HubTransferPayload::Create();
    // Has no VirtualNameOverrides, whose keys would be changed by WithNameCase and not restored by
    // reading.
    p.OwnerSources = ListOf<HubTransferSourceDescriptor>({{.AbsolutePath = "/a", .RelativePath = "a"}});
    p.DestinationNode = HubTransferNodeRef{kProject, "x"};
    p.CatalogRevision = 5;
    p.CompletionActivity = e;
    const std::string payload = Write(p);
    for (const bool upper : {false, true}) {
        // The document is read with names such as EVENTKEY or eventkey and must be written with
        // the proper spelling again, byte for byte.
        EXPECT_EQ(Write(Read<HubActivityEntry>(WithNameCase(entry, upper))), entry) << upper;
        EXPECT_EQ(Write(Read<HubTransferPayload>(WithNameCase(payload, upper))), payload) << upper;
    }
}

TEST(HubDocumentJson, ReadingTable) {
    // The members of a minimal valid entry, without braces. Each row that starts from it adds a
    // single deviation, so a refusal can only come from that.
    const std::string req = R"("EventKey":"k","ProjectId":"11111111-2222-3333-4444-555555555555","Summary":"s")";
    // The last column tells whether reading succeeds. GUIDs are accepted only with hyphens and
    // without braces, in either letter case. A 32-bit count ends at 2147483647, so 3000000000 is
    // refused rather than cut off.
    ExpectReadCases<HubActivityEntry>({
        {"upper-case GUID", R"({"EventKey":"k","ProjectId":"11111111-2222-3333-4444-5555555555AA","Summary":"s"})",
         true},
        {"GUID of 32 digits", R"({"EventKey":"k","ProjectId":"11111111222233334444555555555555","Summary":"s"})",
         false},
        {"GUID in braces", R"({"EventKey":"k","ProjectId":"{11111111-2222-3333-4444-555555555555}","Summary":"s"})",
         false},
        {"quoted number", "{" + req + R"(,"Sequence":"5"})", false},
        {"file count beyond 32 bits", "{" + req + R"(,"FileCount":3000000000})", false},
        {"null for an integer", "{" + req + R"(,"Sequence":null})", false},
        {"null for a time", "{" + req + R"(,"OccurredAtUtc":null})", false},
        {"malformed time", "{" + req + R"(,"OccurredAtUtc":"2025-13-01T00:00:00+00:00"})", false},
        {"number for a text", "{" + req + R"(,"Detail":5})", false},
        {"null for an optional kind", "{" + req + R"(,"webhook_last_retry_kind":null,"TransferId":null})", true},
        {"trailing comma", "{" + req + ",}", false},
        {"comment", "{" + req + "/* c */}", false},
        {"not an object", "[]", false},
    });
    // A missing member and a null one are judged separately. A descriptor must name both paths,
    // though each may be null, while a node reference may leave out node_id but must not set it to
    // null.
    ExpectReadCases<HubTransferPayload>({
        {"revision beyond 32 bits", R"({"CatalogRevision":3000000000})", false},
        {"quoted revision", R"({"CatalogRevision":"3"})", false},
        {"null node id", R"({"DestinationNode":{"node_id":null}})", false},
        {"node reference without members", R"({"DestinationNode":{}})", true},
        {"descriptor without RelativePath", R"({"OwnerSources":[{"AbsolutePath":"/a"}]})", false},
        {"descriptor without AbsolutePath", R"({"OwnerSources":[{"RelativePath":"a"}]})", false},
        {"descriptor with both null", R"({"OwnerSources":[{"AbsolutePath":null,"RelativePath":null}]})", true},
        {"completion without EventKey",
         R"({"CompletionActivity":{"ProjectId":"11111111-2222-3333-4444-555555555555","Summary":"s"}})", false},
        {"override map of numbers", R"({"OwnerSources":[{"AbsolutePath":"/a","RelativePath":"a",)"
                                    R"("VirtualNameOverrides":{"x":1}}]})",
         false},
    });

    // The snake_case name is the only one: SkippedPaths is an unknown member.
    const auto entry = Read<HubActivityEntry>("{" + req + R"(,"SkippedPaths":["x"],"Summary":"second"})");
    // Null and not an empty list, since nothing was read for the member.
    EXPECT_EQ(entry.SkippedPaths, nullptr);
    // The document has Summary twice, first "s" from the common part and then "second". The last
    // one wins.
    EXPECT_EQ(entry.Summary, "second");
    // An undefined kind survives a round trip as its number.
    const auto odd = Read<HubActivityEntry>("{" + req + R"(,"Kind":99,"Severity":-7})");
    EXPECT_EQ(static_cast<int>(odd.Kind), 99);
    const std::string oddJson = Write(odd);
    // The comma in the searched text marks the end of the number, so -70 would not match.
    EXPECT_NE(oddJson.find(R"("Severity":-7,)"), std::string::npos);
    EXPECT_NE(oddJson.find(R"("Kind":99,)"), std::string::npos);

    const auto empty = Read<HubTransferPayload>("{}");
    // These three lists have the same type and can share a loop. OwnerSources has another element
    // type and is checked on its own.
    for (const auto* list : {&empty.NodeTokens, &empty.SourcePaths, &empty.ItemNames}) {
        EXPECT_EQ(*list, nullptr);
    }
    EXPECT_EQ(empty.OwnerSources, nullptr);
    EXPECT_EQ(empty.Summary, std::nullopt);
    EXPECT_EQ(empty.CatalogRevision, 0);
    EXPECT_EQ(empty.RetryKind, HubTransferRetryKind::None);
    EXPECT_FALSE(empty.PreWebhookApproved);
    EXPECT_EQ(empty.CompletionActivity, std::nullopt);

    // The optional kind and severity have forms of their own.
    const auto& ctx = CoreJsonContext::Default();
    EXPECT_EQ(ctx.Serialize(std::optional<HubActivityKind>()), "null");
    EXPECT_EQ(ctx.Serialize(std::optional<HubActivitySeverity>(HubActivitySeverity::Error)), "3");
    EXPECT_EQ(ctx.Deserialize<std::optional<HubActivityKind>>("null"), std::nullopt);
    // A number without a named value is accepted here too, as for Kind 99 above.
    EXPECT_EQ(ctx.Deserialize<std::optional<HubActivityKind>>("42"), std::optional(static_cast<HubActivityKind>(42)));
    // Names of enum values are not accepted, only numbers.
    EXPECT_THROW((void)ctx.Deserialize<std::optional<HubActivitySeverity>>(R"("Error")"), JsonException);
}

// Stored entries are also queried inside SQLite, so the written text must work with its JSON
// functions and yield numbers and texts of the expected types.
TEST(HubDocumentJson, StoredEntryReadBySqlPaths) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // Prepared once and run for each document. Every ?1 is the same parameter, so a single bind
    // fills all five places.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT json_extract(?1,'$.Kind'), json_extract(?1,'$.Summary'), "
                                 "json_extract(?1,'$.relay_diagnostics'), json_extract(?1,'$.relay_diagnostics.state'), "
                                 "typeof(json_extract(?1,'$.relay_diagnostics.state'))",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    // Runs the statement on one document and leaves it on its result row, where the column reads
    // below find it. The reset has to come first, because SQLite refuses to bind to a statement
    // that is still on a row. SQLITE_TRANSIENT makes SQLite copy the text, which is needed because
    // the caller passes a temporary that is gone before the columns are read.
    const auto row = [&](const std::string& json) {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, json.c_str(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    };
    // SQLite returns a null pointer for SQL NULL, from which no std::string may be built. The
    // marker takes its place and shows up in a failed comparison.
    const auto text = [&](int column) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return p ? std::string(p) : std::string("<NULL>");
    };

    HubActivityEntry e = FullEntry();
    row(Write(e));
    // The number of WebhookPartiallyApproved, as in kFullEntryJson.
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 6);
    EXPECT_EQ(text(1), kAwkwardText);  // the escapes decode to the original text, the astral character included
    // The entry has no report, and a path that leads nowhere gives SQL NULL. The path to its state
    // goes through the same missing member and gives NULL as well.
    EXPECT_EQ(sqlite3_column_type(stmt, 2), SQLITE_NULL);
    EXPECT_EQ(sqlite3_column_type(stmt, 3), SQLITE_NULL);

    e.RelayDiagnostics = RelayDiagnosticsReport{.State = RelayDiagnosticsState::Cancelled, .Snapshot = std::nullopt};
    row(Write(e));
    // For an object, json_extract returns its JSON text without added spaces.
    EXPECT_EQ(text(2), R"({"state":3,"snapshot":null})");
    EXPECT_EQ(sqlite3_column_int(stmt, 3), 3);
    // The state has to be stored as a number. As a quoted text it would not equal an integer in a
    // query.
    EXPECT_EQ(text(4), "integer");
    // The statement goes before the connection, because sqlite3_close refuses to close while a
    // statement is left.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST(HubDocumentJson, NonFiniteRealsAreNotWritten) {
    // JSON has no form for NaN or infinity, so writing has to fail instead of putting out text
    // that no reader accepts.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        HubActivityEntry e = FullEntry();
        e.AverageSpeedBytesPerSecond = bad;
        EXPECT_THROW((void)Write(e), ArgumentException);
        // Nested in a payload, the whole payload fails.
        HubTransferPayload p = HubTransferPayload::Create();
        // The entry is copied into an otherwise valid payload, so the exception can only come from
        // the nested value.
        p.CompletionActivity = e;
        EXPECT_THROW((void)Write(p), ArgumentException);
    }
}

}  // namespace
}  // namespace brevantix::hub_document_json_test
