/*
 * Sends webhook notifications to a local endpoint and checks the complete result of each kind of
 * answer or failure. A test scripts an answer for a path, calls the notifier with that path's
 * address, and compares the result with one built by Answer or Failure; a path without a script
 * answers with a plain accept. The endpoint also records the requests it receives, which shows
 * what was sent and when nothing was. The later tests cover transport errors, time limits,
 * cancellation and two calls running at once.
 */
#include "app/services/webhooks/webhook_notifier.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "engine/core/async/cancellation.hpp"
#include "tests/app/services/webhooks/webhook_fixture.hpp"
#include "tests/standin/silent_listener.hpp"

namespace brevantix::webhook_notifier_test {
namespace {

// Repeated here as literals, so changing a message in the notifier fails these tests until both
// places agree.
constexpr const char* kInvalidUrl = "The workspace webhook URL is invalid.";
constexpr const char* kEmptyResponse = "The workspace webhook returned an empty response.";
constexpr const char* kInvalidJson = "The workspace webhook returned invalid JSON.";
constexpr const char* kBadStatus = "The workspace webhook response must contain status 'accept' or 'reject'.";
constexpr const char* kMarkdownTooLong = "The workspace webhook Markdown exceeds the 65536-byte limit.";
constexpr const char* kNotTopLevel = "Rejected items must be exact top-level names from the offered manifest.";
constexpr const char* kOnlyPre = "Individual items can only be rejected by the pre-transfer webhook.";
constexpr const char* kCancelled = "The workspace webhook request was cancelled.";
constexpr const char* kTimedOut = "The workspace webhook connection timed out.";
constexpr const char* kHttp500 = "The workspace webhook returned HTTP 500 (Internal Server Error).";

// The lengths add up to the total, 10 + 20 + 5 = 35, and the top-level names are Photos and
// notes.txt, the names the rejected_items rows refer to. The time is read anew on each call, so a
// test that compares the sent body has to keep the payload it passed in.
WebhookTransferPayload Payload(const std::string& type) {
    WebhookTransferPayload payload;
    payload.WebhookType = type;
    payload.TransferType = "quick";
    payload.SenderEmail = "ann@example.com";
    payload.ReceiverEmail = "bo@example.com";
    payload.FileCount = 3;
    payload.TotalBytes = 35;
    payload.OccurredAtUtc = DateTimeOffset{UtcNowTicks(), 0};
    payload.DestinationPath = "/home/bo/Inbox";
    payload.Manifest = WebhookManifest{
        std::vector<WebhookManifestFile>{{"Photos/a.jpg", 10}, {"Photos/b.jpg", 20}, {"notes.txt", 5}}, std::nullopt};
    // A "pre" payload carries an empty collision list and a "post" payload carries directories;
    // the other member stays unset, and the request test relies on its absence.
    if (type == "pre") {
        payload.Collisions = std::vector<WebhookCollision>{};
    } else {
        payload.Manifest->Directories = std::vector<WebhookManifestDirectory>{{"Photos"}};
    }
    return payload;
}

// The expected result when the endpoint gave a valid answer, be it accept or reject. ErrorMessage
// stays unset and ShouldRetry keeps its default.
WebhookNotificationResult Answer(bool accepted, std::optional<std::string> markdown = std::nullopt,
                                 std::vector<std::string> rejected = {}, int status = 200) {
    WebhookNotificationResult result;
    result.WasAttempted = true;
    result.Accepted = accepted;
    result.Markdown = std::move(markdown);
    result.RejectedItems = std::move(rejected);
    result.StatusCode = status;
    return result;
}

// The expected result when no valid answer was obtained. It is marked for retry, and the status is
// set just when a complete response was read. Markdown can accompany it, because an HTTP error may
// bring its own text.
WebhookNotificationResult Failure(std::string error, std::optional<int> status = std::nullopt,
                                  std::optional<std::string> markdown = std::nullopt) {
    WebhookNotificationResult result;
    result.WasAttempted = true;
    result.ErrorMessage = std::move(error);
    result.ShouldRetry = true;
    result.StatusCode = status;
    result.Markdown = std::move(markdown);
    return result;
}

// Builds a text of exactly count bytes from two-byte letters, with one 'a' added for an odd count.
// 65536 bytes are 32768 letters, so the row that uses it shows that a text filling the limit
// arrives whole.
std::string Bytes(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count / 2; ++i) text += "\xC3\xA9";
    if (count % 2 == 1) text += 'a';
    return text;
}

class WebhookNotifierTest : public ::testing::Test {
protected:
    // Blocks until the call has finished and builds a new payload each time. Tests that need the
    // payload afterwards, or two calls at once, use NotifyAsync directly.
    WebhookNotificationResult Notify(const std::string& url, const std::string& type = "pre", bool enabled = true,
                                     CancellationToken token = {}) {
        return m_server.Run(m_notifier.NotifyAsync(enabled, url, Payload(type), token));
    }

    testing::WebhookStandIn m_server;
    // Built from m_server, so it must stay declared after it.
    WebhookNotifier m_notifier = m_server.Notifier();
};

TEST_F(WebhookNotifierTest, EachScriptedAnswerGivesItsResult) {
    struct Row {
        std::string Script;  // the answer's members after "path"
        std::string Type;
        WebhookNotificationResult Expected;
    };
    // Rules worth knowing here: a blank error text counts as no Markdown. Rejected names must
    // equal a top-level name including case; duplicates collapse and the order is kept. A "post"
    // call accepts an empty rejected_items list but no entries. Status words must match exactly,
    // so "Accept" and "accept " fail. Markdown of 65537 bytes turns an HTTP 200 answer into a
    // failure, while for HTTP 500 the text is dropped and the status message stays.
    const std::vector<Row> rows = {
        {R"("answer":"accept")", "pre", Answer(true)},
        {R"("answer":"accept","status":201,"error":"**Welcome**")", "pre", Answer(true, "**Welcome**", {}, 201)},
        {R"("answer":"accept","error":" \n\t")", "pre", Answer(true)},
        {R"("answer":"reject","error":"Not today.")", "pre", Answer(false, "Not today.")},
        {R"("answer":"reject","error":"Not today.")", "post", Answer(false, "Not today.")},
        {R"("answer":"accept","rejected_items":["Photos","Photos"])", "pre", Answer(true, std::nullopt, {"Photos"})},
        {R"("answer":"accept","rejected_items":["notes.txt","Photos"])", "pre",
         Answer(true, std::nullopt, {"notes.txt", "Photos"})},
        {R"("answer":"accept","rejected_items":["Photos/a.jpg"])", "pre", Failure(kNotTopLevel, 200)},
        {R"("answer":"accept","rejected_items":["photos"])", "pre", Failure(kNotTopLevel, 200)},
        {R"("answer":"accept","rejected_items":[""])", "pre", Failure(kNotTopLevel, 200)},
        {R"("answer":"reject","rejected_items":[null])", "pre", Failure(kNotTopLevel, 200)},
        {R"("answer":"accept","rejected_items":["Photos"])", "post", Failure(kOnlyPre, 200)},
        {R"("answer":"accept","rejected_items":[])", "post", Answer(true)},
        {R"("answer":"empty")", "pre", Failure(kEmptyResponse, 200)},
        {R"("answer":"no-content")", "pre", Failure(kEmptyResponse, 204)},
        {R"("answer":"not-json")", "pre", Failure(kInvalidJson, 200)},
        {R"("answer":"json-string")", "pre", Failure(kInvalidJson, 200)},
        {R"("answer":"status","word":"Accept")", "pre", Failure(kBadStatus, 200)},
        {R"("answer":"status","word":"accept ")", "pre", Failure(kBadStatus, 200)},
        {R"("answer":"accept","error_bytes":65536)", "pre", Answer(true, Bytes(65536))},
        {R"("answer":"accept","error_bytes":65537)", "pre", Failure(kMarkdownTooLong, 200)},
        {R"("answer":"error-json","error":"Disk **full**")", "pre", Failure(kHttp500, 500, "Disk **full**")},
        {R"("answer":"error-json","error_bytes":65537)", "post", Failure(kHttp500, 500)},
        {R"("answer":"error-json","status":503,"error":"later")", "post",
         Failure("The workspace webhook returned HTTP 503 (Service Unavailable).", 503, "later")},
        {R"("answer":"error-html")", "pre", Failure(kHttp500, 500)},
        {R"("answer":"accept","error":"slow","delay_ms":300)", "pre", Answer(true, "slow")},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // A path for each row keeps its script and its recorded requests apart from the others, so
        // the count below belongs to this row alone.
        const std::string path = "/webhooks/row-" + std::to_string(i);
        m_server.Script(R"({"path":")" + path + "\"," + row.Script + "}");
        const auto result = Notify(m_server.Url(path), row.Type);
        EXPECT_EQ(result, row.Expected) << row.Type << " " << row.Script << ": " << result.ErrorMessage.value_or("");
        // Being rejected is a valid answer and is not marked for retry; the flag goes together
        // with an error message.
        EXPECT_EQ(result.ShouldRetry, result.ErrorMessage.has_value()) << row.Script;
        // One request even for failures marked for retry: the notifier reports that a retry makes
        // sense but does not make it itself.
        EXPECT_EQ(m_server.Endpoint().Requests(path).size(), 1u) << row.Script;
    }
}

TEST_F(WebhookNotifierTest, DeliverySucceededFollowsTheStatusOnly) {
    m_server.Script(R"({"path":"/webhooks/204","answer":"no-content"})");
    const auto noContent = Notify(m_server.Url("/webhooks/204"));
    // The empty 204 answer is a failed result, since it holds no decision, yet the message did
    // reach the endpoint. Delivery and acceptance are therefore separate questions.
    EXPECT_TRUE(noContent.DeliverySucceeded());
    EXPECT_FALSE(noContent.Accepted);
    m_server.Script(R"({"path":"/webhooks/500","answer":"error-json","error":"x"})");
    EXPECT_FALSE(Notify(m_server.Url("/webhooks/500")).DeliverySucceeded());
    // Without an attempt there is no status, so delivery does not count as successful even though
    // the result counts as accepted.
    EXPECT_FALSE(WebhookNotificationResult::NotAttempted().DeliverySucceeded());
}

TEST_F(WebhookNotifierTest, OnlyEnabledHttpAndHttpsUrlsAreCalled) {
    struct Row {
        bool Enabled;
        std::string Url;
        WebhookNotificationResult Expected;
    };
    // The real port also goes into the ftp row, so a request sent in spite of the scheme would go
    // to a port that is listening.
    const auto port = std::to_string(m_server.Server().StandIn().Port());
    const auto& notAttempted = WebhookNotificationResult::NotAttempted();
    // A disabled webhook or a blank address means nothing was asked for, which gives NotAttempted.
    // An address that is present but unusable is a failure instead, so a wrong setting does not
    // pass unnoticed.
    const std::vector<Row> rows = {
        {false, m_server.Url("/webhooks/u"), notAttempted},
        {true, "", notAttempted},
        {true, " \t ", notAttempted},
        {true, "ftp://127.0.0.1:" + port + "/webhooks/u", Failure(kInvalidUrl)},
        {true, "file:///webhooks/u", Failure(kInvalidUrl)},
        {true, "/webhooks/u", Failure(kInvalidUrl)},
        {true, "webhooks/u", Failure(kInvalidUrl)},
        {true, "mailto:ops@example.com", Failure(kInvalidUrl)},
        {true, "http://", Failure(kInvalidUrl)},
        {true, "not a url", Failure(kInvalidUrl)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Notify(row.Url, "pre", row.Enabled), row.Expected) << row.Url;
    }
    // Has to come before the loop below, which sends valid requests to the same path.
    EXPECT_TRUE(m_server.Endpoint().Requests("/webhooks/u").empty());
    // With no webhook to ask, the transfer counts as accepted, so callers can check Accepted
    // without treating this case separately.
    EXPECT_TRUE(notAttempted.Accepted);
    EXPECT_FALSE(notAttempted.ShouldRetry);

    // The upper-case scheme must work like the lower-case one. Together with the HTTPS address
    // this makes the three requests counted at the end.
    for (const auto& url : {m_server.Url("/webhooks/u"), "HTTP://127.0.0.1:" + port + "/webhooks/u",
                            m_server.HttpsUrl("/webhooks/u")}) {
        EXPECT_EQ(Notify(url), Answer(true)) << url;
    }
    EXPECT_EQ(m_server.Endpoint().Requests("/webhooks/u").size(), 3u);
}

TEST_F(WebhookNotifierTest, SendsOnePostOfCompactJsonAndNothingElse) {
    for (const std::string type : {"pre", "post"}) {
        const std::string path = "/webhooks/request-" + type;
        // Kept in a variable because its time stamp is taken when it is built; a second Payload
        // call would serialise to a different body.
        const auto payload = Payload(type);
        EXPECT_EQ(m_server.Run(m_notifier.NotifyAsync(true, m_server.Url(path), payload)), Answer(true));
        const auto requests = m_server.Endpoint().Requests(path);
        ASSERT_EQ(requests.size(), 1u);
        const auto& request = requests[0];
        EXPECT_EQ(request.Method, "POST");
        EXPECT_EQ(request.Header("content-type"), "application/json; charset=utf-8");
        EXPECT_FALSE(request.Header("authorization").has_value());
        EXPECT_FALSE(request.Header("expect").has_value());
        // Compares bytes, so added whitespace or a changed member order would fail here. The
        // checks below spell out the members and would catch a change in the serialiser itself,
        // which this comparison cannot see.
        EXPECT_EQ(request.Body, WebhookJsonContext::Default().Serialize(payload));

        // ordered_json keeps the members in the order they were sent; the default nlohmann::json
        // would sort them by name and hide a wrong order.
        const auto body = nlohmann::ordered_json::parse(request.Body);
        std::vector<std::string> members;
        for (auto it = body.begin(); it != body.end(); ++it) members.push_back(it.key());
        std::vector<std::string> expected = {"webhook_type",    "transfer_type",    "project_id", "sender_email",
                                             "receiver_email",  "file_count",       "total_bytes", "occurred_at_utc",
                                             "destination_path", "manifest"};
        if (type == "pre") expected.push_back("collisions");
        expected.push_back("top_level_items");
        EXPECT_EQ(members, expected) << type;
        std::vector<std::string> manifestMembers;
        for (auto it = body["manifest"].begin(); it != body["manifest"].end(); ++it) manifestMembers.push_back(it.key());
        EXPECT_EQ(manifestMembers, (type == "pre" ? std::vector<std::string>{"files"}
                                                  : std::vector<std::string>{"files", "directories"}));
        EXPECT_TRUE(body["occurred_at_utc"].get<std::string>().ends_with("+00:00")) << body["occurred_at_utc"];
        // Two files lie in Photos and the "post" payload also lists it as a directory, yet the
        // name appears once, in the order of first appearance.
        EXPECT_EQ(body["top_level_items"], nlohmann::ordered_json::parse(R"(["Photos","notes.txt"])"));
    }
}

TEST_F(WebhookNotifierTest, TransportFailuresAreRetryableFailuresWithoutStatus) {
    // Nothing is expected to listen on port 1, so the connection itself fails.
    const auto refused = Notify("http://127.0.0.1:1/webhooks/none");
    ASSERT_TRUE(refused.ErrorMessage.has_value());
    EXPECT_TRUE(refused.ErrorMessage->starts_with("The workspace webhook request failed: ")) << *refused.ErrorMessage;
    // The end of the message depends on the system, so the expected result is built from the
    // actual text. What this comparison adds is the rest: marked for retry, with no status and no
    // Markdown.
    EXPECT_EQ(refused, Failure(*refused.ErrorMessage));

    // An answer over the cap is cut off, not read into memory.
    m_server.Script(R"({"path":"/webhooks/huge","answer":"oversize","body_bytes":1048577})");
    // 1048577 is one byte over 1024 × 1024. Although the server did answer, the result has no
    // status code, because the response was never read to its end.
    const auto huge = Notify(m_server.Url("/webhooks/huge"));
    ASSERT_TRUE(huge.ErrorMessage.has_value());
    EXPECT_TRUE(huge.ErrorMessage->starts_with("The workspace webhook request failed: ")) << *huge.ErrorMessage;
    EXPECT_NE(huge.ErrorMessage->find("larger than 1048576 bytes"), std::string::npos) << *huge.ErrorMessage;
    EXPECT_EQ(huge, Failure(*huge.ErrorMessage));
    m_server.Script(R"({"path":"/webhooks/cap","answer":"oversize","body_bytes":1048576})");
    // Exactly at the limit the answer is read and accepted, so the limit itself is still allowed.
    EXPECT_EQ(Notify(m_server.Url("/webhooks/cap")), Answer(true));
}

TEST_F(WebhookNotifierTest, ConnectTimeOutAndCancellationHaveTheirOwnTexts) {
    EXPECT_EQ(WebhookNotifier::HttpClientDefaults().ConnectTimeout, std::chrono::seconds(10));
    // There is no overall time limit by default, which leaves it to the caller's token to end a
    // wait for a slow answer.
    EXPECT_FALSE(WebhookNotifier::HttpClientDefaults().Timeout.has_value());
    EXPECT_EQ(WebhookNotifier::HttpClientDefaults().MaxResponseBytes, WebhookNotifier::kMaxResponseBytes);

    // A TLS handshake that never completes counts against the connect limit.
    standin::SilentListener silent;
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/webhooks/silent";
    auto quick = m_server.ClientOptions();
    // Shortened from the default of 10 seconds so that the test ends quickly.
    quick.ConnectTimeout = std::chrono::milliseconds(300);
    const WebhookNotifier impatient(std::make_shared<HttpClient>(quick));
    EXPECT_EQ(m_server.Run(impatient.NotifyAsync(true, url, Payload("pre"))), Failure(kTimedOut));

    // The caller's cancellation ends the call at once, well before the 10 s limit.
    CancellationSource source;
    std::thread canceller([&] {
        // The timed-out call above made the first connection to this listener, so the second one
        // belongs to the call being cancelled. Waiting for it makes the cancellation arrive during
        // the handshake rather than before the call has begun.
        EXPECT_TRUE(silent.WaitForConnections(2, std::chrono::seconds(10)));
        source.Cancel("room closed");
    });
    const auto started = std::chrono::steady_clock::now();
    // This notifier still has the 10-second connect limit. An ignored cancellation would end in
    // the time-out text and also miss the 5-second bound below.
    EXPECT_EQ(Notify(url, "pre", true, source.Token()), Failure(kCancelled));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The thread uses source and silent by reference and must be joined before they go out of
    // scope. The checks before this point are EXPECT for the same reason: an ASSERT would return
    // early, and destroying an unjoined thread ends the process.
    canceller.join();

    // So does a cancellation while the answer's body is still arriving.
    m_server.Script(R"({"path":"/webhooks/stalled","answer":"accept","error":"0123456789","stall_body":true})");
    CancellationSource stalled;
    std::thread stallCanceller([&] {
        // Once the endpoint has recorded the request, connecting is over, so this cancellation
        // falls into a later phase than the one above.
        EXPECT_TRUE(m_server.Endpoint().WaitForRequests("/webhooks/stalled", 1, std::chrono::seconds(10)));
        stalled.Cancel();
    });
    // The result has no status here either: a response that was not read completely counts as
    // none.
    EXPECT_EQ(Notify(m_server.Url("/webhooks/stalled"), "pre", true, stalled.Token()), Failure(kCancelled));
    stallCanceller.join();

    CancellationSource already;
    already.Cancel();
    // A token that is cancelled before the call gives the same failure as one cancelled on the
    // way, not the NotAttempted result.
    EXPECT_EQ(Notify(m_server.Url("/webhooks/any"), "pre", true, already.Token()), Failure(kCancelled));
}

TEST_F(WebhookNotifierTest, CallsMayRunAtOnceOnOneNotifier) {
    m_server.Script(R"({"path":"/webhooks/slow","answer":"reject","delay_ms":300})");
    const auto executor = m_server.Server().Executor();
    // Run blocks until its one operation is done, so both calls are spawned directly on the
    // server's executor and awaited through futures.
    auto slow = boost::asio::co_spawn(
        executor, m_notifier.NotifyAsync(true, m_server.Url("/webhooks/slow"), Payload("pre")), boost::asio::use_future);
    auto fast = boost::asio::co_spawn(
        executor, m_notifier.NotifyAsync(true, m_server.Url("/webhooks/fast"), Payload("post")), boost::asio::use_future);
    // The bounded waits turn a call that never finishes into a failed test instead of leaving it
    // blocked in get().
    ASSERT_EQ(fast.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(slow.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The unscripted path accepts and the slow one rejects. The different answers show that
    // neither call received the other's result while sharing the notifier.
    EXPECT_EQ(fast.get(), Answer(true));
    EXPECT_EQ(slow.get(), Answer(false));
}

}  // namespace
}  // namespace brevantix::webhook_notifier_test
