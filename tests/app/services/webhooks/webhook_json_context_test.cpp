/*
 * Pins the JSON form of the webhook messages in both directions. Two sample payloads, one "pre"
 * and one "post", are compared byte for byte with golden texts and read back to equal objects.
 * Further tests cover absent members, the derived top_level_items list, name matching without
 * case, and the inputs that must throw JsonException instead of giving a partly filled object.
 */
#include "app/services/webhooks/webhook_json_context.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/core/json/json_reader.hpp"

namespace brevantix {
namespace {

const WebhookJsonContext& Webhook() { return WebhookJsonContext::Default(); }

// Turns a round-trip time text into ticks at offset zero. EXPECT is used because ASSERT cannot
// return from a function with a result; a text that does not parse marks the test as failed and
// continues with tick 0.
DateTimeOffset At(const char* roundTrip) {
    const auto ticks = ParseRoundTrip(roundTrip);
    EXPECT_TRUE(ticks.has_value()) << roundTrip;
    return DateTimeOffset{ticks.value_or(0), 0};
}

// The lengths add up to the total: 4,999,999,000 + 966 + 34 = 5,000,000,000, which does not fit in
// 32 bits. The file names cover a slash, a backslash, a non-ASCII letter and a plus sign, since
// each of them affects escaping or the top-level names.
WebhookTransferPayload PrePayload() {
    WebhookTransferPayload payload;
    payload.WebhookType = "pre";
    payload.TransferType = "quick";
    payload.SenderEmail = "ann@example.com";
    payload.ReceiverEmail = "bo@example.com";
    payload.FileCount = 3;
    payload.TotalBytes = 5'000'000'000;
    payload.OccurredAtUtc = At("2026-12-17T10:15:30.2500000Z");
    payload.DestinationPath = "/home/bo/Inbox";
    payload.Manifest = WebhookManifest{
        std::vector<WebhookManifestFile>{{"Photos/a.jpg", 4'999'999'000}, {"Photos\\b.jpg", 966}, {"Café+1.txt", 34}},
        std::nullopt};
    payload.Collisions = std::vector<WebhookCollision>{};
    return payload;
}

// "Empty Folder" holds no file, so it can reach top_level_items only through the directory list.
// "Renders" occurs in both lists and must still appear once.
WebhookTransferPayload PostPayload() {
    WebhookTransferPayload payload;
    payload.WebhookType = "post";
    payload.TransferType = "hub";
    payload.ProjectId = "6f1c2a3b-0d4e-4f50-8a61-7b8c9d0e1f23";
    payload.SenderEmail = "ann@example.com";
    payload.FileCount = 2;
    payload.TotalBytes = 12;
    payload.OccurredAtUtc = At("2026-12-17T10:15:31.0000000Z");
    payload.DestinationPath = "/srv/projects/Film";
    payload.Manifest = WebhookManifest{std::vector<WebhookManifestFile>{{"Renders/final (1).mov", 10}, {"readme.txt", 2}},
                                       std::vector<WebhookManifestDirectory>{{"Renders"}, {"Empty Folder"}}};
    return payload;
}

constexpr const char* kPreGolden =
    R"({"webhook_type":"pre","transfer_type":"quick","project_id":null,"sender_email":"ann@example.com",)"
    R"("receiver_email":"bo@example.com","file_count":3,"total_bytes":5000000000,)"
    R"("occurred_at_utc":"2026-12-17T10:15:30.25+00:00","destination_path":"/home/bo/Inbox",)"
    R"("manifest":{"files":[{"relative_path":"Photos/a.jpg","length":4999999000},)"
    R"({"relative_path":"Photos\\b.jpg","length":966},{"relative_path":"Caf\u00E9\u002B1.txt","length":34}]},)"
    R"("collisions":[],"top_level_items":["Photos","Caf\u00E9\u002B1.txt"]})";

// A whole second is written without a fraction. The unset receiver appears as null, while the
// unset collisions member is missing altogether.
constexpr const char* kPostGolden =
    R"({"webhook_type":"post","transfer_type":"hub","project_id":"6f1c2a3b-0d4e-4f50-8a61-7b8c9d0e1f23",)"
    R"("sender_email":"ann@example.com","receiver_email":null,"file_count":2,"total_bytes":12,)"
    R"("occurred_at_utc":"2026-12-17T10:15:31+00:00","destination_path":"/srv/projects/Film",)"
    R"("manifest":{"files":[{"relative_path":"Renders/final (1).mov","length":10},)"
    R"({"relative_path":"readme.txt","length":2}],"directories":[{"relative_path":"Renders"},)"
    R"({"relative_path":"Empty Folder"}]},"top_level_items":["Renders","readme.txt","Empty Folder"]})";

TEST(WebhookJsonContext, PayloadsHaveTheirGoldenBytesAndReadBackToTheSameBytes) {
    // "pre": collisions as an empty list, no directories; "post": the reverse. Directory names follow the file
    // names in top_level_items; backslashes separate like slashes.
    for (const auto& [payload, golden] : {std::pair{PrePayload(), kPreGolden}, std::pair{PostPayload(), kPostGolden}}) {
        EXPECT_EQ(Webhook().Serialize(payload), golden);
        const auto read = Webhook().Deserialize<WebhookTransferPayload>(golden);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, payload);
        EXPECT_EQ(Webhook().Serialize(*read), golden);
    }
}

TEST(WebhookJsonContext, TopLevelItemsAreRecomputedNeverRead) {
    std::string stored = kPostGolden;
    const std::string computed = R"("top_level_items":["Renders","readme.txt","Empty Folder"])";
    // If the golden text changed and the computed list were not found, replace would throw on the
    // npos position. The test therefore cannot pass by reading unaltered text.
    stored.replace(stored.find(computed), computed.size(), R"("top_level_items":["forged"])");
    const auto read = Webhook().Deserialize<WebhookTransferPayload>(stored);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(Webhook().Serialize(*read), kPostGolden);
}

TEST(WebhookJsonContext, AbsentMembersAndLists) {
    // Absent texts and manifest are written as null; absent collisions and directories are left out.
    WebhookTransferPayload empty;
    // A default payload has tick 0, which is written as the first day of year 1. The top-level
    // list is still present, as an empty array, although there is no manifest to derive it from.
    EXPECT_EQ(Webhook().Serialize(empty),
              R"({"webhook_type":null,"transfer_type":null,"project_id":null,"sender_email":null,)"
              R"("receiver_email":null,"file_count":0,"total_bytes":0,"occurred_at_utc":"0001-01-01T00:00:00+00:00",)"
              R"("destination_path":null,"manifest":null,"top_level_items":[]})");
    EXPECT_EQ(Webhook().Serialize(WebhookManifest{}), R"({"files":null})");
    EXPECT_EQ(Webhook().Serialize(WebhookCollision{}),
              R"({"relative_path":null,"local_path":null,"incoming_kind":null,"existing_kind":null,"resolution":null})");
    EXPECT_EQ(Webhook().Serialize(WebhookResponse{}), R"({"status":null,"error":null,"rejected_items":null})");
    // A JSON null gives no value, neither an exception nor an empty payload.
    EXPECT_FALSE(Webhook().Deserialize<WebhookTransferPayload>("null").has_value());
    const auto sparse = Webhook().Deserialize<WebhookTransferPayload>(R"({"WEBHOOK_TYPE":"post"})");
    ASSERT_TRUE(sparse.has_value());
    EXPECT_EQ(sparse->WebhookType, "post");
    EXPECT_FALSE(sparse->Manifest.has_value());
    EXPECT_FALSE(sparse->Collisions.has_value());
}

TEST(WebhookJsonContext, ResponsesMatchNamesWithoutCaseAndKeepValuesAsSent) {
    struct Case {
        const char* Json;
        // No value stands for the JSON text null; an empty object gives a response whose members
        // are all unset.
        std::optional<WebhookResponse> Expected;
    };
    using Items = std::vector<std::optional<std::string>>;
    // Reading does not judge the content. "Accept" keeps its capital, nulls and duplicates stay in
    // rejected_items, and the unknown nested debug member is skipped. Deciding what counts as a
    // valid answer is left to the notifier.
    const std::vector<Case> cases = {
        {R"({"STATUS":"accept"})", WebhookResponse{"accept", std::nullopt, std::nullopt}},
        {R"({"status":"Accept","Error":"**x**"})", WebhookResponse{"Accept", "**x**", std::nullopt}},
        {R"({"status":"reject","debug":{"trace":[1,2]}})", WebhookResponse{"reject", std::nullopt, std::nullopt}},
        {R"({"rejected_items":["a",null,"a"]})", WebhookResponse{std::nullopt, std::nullopt, Items{"a", std::nullopt, "a"}}},
        {R"({})", WebhookResponse{}},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Webhook().Deserialize<WebhookResponse>(c.Json), c.Expected) << c.Json;
    }
}

TEST(WebhookJsonContext, ReadsFailOnMalformedJsonAndWrongKinds) {
    // Empty input throws, unlike the text null. Besides broken JSON, the list holds well-formed
    // values of the wrong kind, such as a number for status or a string where a list belongs.
    for (const char* json : {R"("accept")", R"({"status":5})", R"({"status":"accept")", "", R"([{"status":"accept"}])",
                             R"({"rejected_items":"a"})"}) {
        EXPECT_THROW(Webhook().Deserialize<WebhookResponse>(json), JsonException) << json;
    }
    // 2147483648 is one above the largest 32-bit signed integer, so it must fail rather than wrap
    // to a negative count. The length "1" is a string and is not converted to a number, and one
    // bad nested member fails the whole read.
    for (const char* json : {R"({"file_count":2147483648})", R"({"occurred_at_utc":"yesterday"})",
                             R"({"manifest":{"files":[{"length":"1"}]}})", R"(["pre"])"}) {
        EXPECT_THROW(Webhook().Deserialize<WebhookTransferPayload>(json), JsonException) << json;
    }
}

}  // namespace
}  // namespace brevantix
