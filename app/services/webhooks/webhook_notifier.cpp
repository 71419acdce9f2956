/*
 * Posts a transfer payload to a workspace's webhook and turns the outcome into a
 * WebhookNotificationResult. NotifyAsync sorts out calls that are switched off or have an unusable
 * URL, then serializes and sends the rest. A success status leads to ReadAnswer, which checks the
 * answer against the payload that was sent; other statuses lead to ReadRefusal. Standard
 * exceptions from building, sending or reading become failed results, so a caller has to look at
 * the result's fields.
 */
#include "app/services/webhooks/webhook_notifier.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "engine/core/errors.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

constexpr const char* kInvalidUrl = "The workspace webhook URL is invalid.";
constexpr const char* kEmptyResponse = "The workspace webhook returned an empty response.";
constexpr const char* kInvalidJson = "The workspace webhook returned invalid JSON.";
constexpr const char* kBadStatus = "The workspace webhook response must contain status 'accept' or 'reject'.";
// The limit is spelled out in the text, so it has to change together with
// WebhookNotifier::kMaxMarkdownBytes.
constexpr const char* kMarkdownTooLong = "The workspace webhook Markdown exceeds the 65536-byte limit.";
constexpr const char* kNotTopLevel = "Rejected items must be exact top-level names from the offered manifest.";
constexpr const char* kOnlyPre = "Individual items can only be rejected by the pre-transfer webhook.";
constexpr const char* kCancelled = "The workspace webhook request was cancelled.";
constexpr const char* kTimedOut = "The workspace webhook connection timed out.";

// Common form of every failure here, from a bad URL to a malformed answer: attempted, and marked
// for a retry. The status code stays empty when no HTTP response was read.
WebhookNotificationResult Failed(std::string message, std::optional<int> statusCode = std::nullopt) {
    WebhookNotificationResult result;
    result.WasAttempted = true;
    result.ErrorMessage = std::move(message);
    result.ShouldRetry = true;
    result.StatusCode = statusCode;
    return result;
}

// Whether the text parses as an absolute URL with the scheme http or https (letter case ignored).
bool IsHttpUrl(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return false;
    bool ok = false;
    // The flag lets libcurl parse schemes it does not support, which leaves the decision to the
    // comparison below. Text without a scheme, such as "host/hook", already fails here because no
    // default scheme is asked for.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            std::string lowered(scheme);
            // std::tolower is undefined for negative values, hence the unsigned char parameter.
            std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            ok = lowered == "http" || lowered == "https";
            // libcurl allocates the returned text for the caller, so it is released apart from the
            // handle.
            curl_free(scheme);
        }
    }
    curl_url_cleanup(handle);
    return ok;
}

// The answer to a 2xx status: a valid decision or the failure that explains why it is none.
WebhookNotificationResult ReadAnswer(const WebhookTransferPayload& payload, const std::string& body, int status) {
    // Tested before parsing so that a blank body gets its own message instead of the one for
    // invalid JSON.
    if (IsBlank(body)) return Failed(kEmptyResponse, status);
    WebhookResponse response;
    try {
        // A body of plain null yields no record; the empty one used instead has no status and
        // fails the next check.
        response = WebhookJsonContext::Default().Deserialize<WebhookResponse>(body).value_or(WebhookResponse{});
    } catch (const JsonException&) {
        return Failed(kInvalidJson, status);
    }
    // A missing status equals neither text, so it fails here as "Accept" does.
    if (response.Status != "accept" && response.Status != "reject") return Failed(kBadStatus, status);
    std::optional<std::string> markdown;
    if (!IsBlank(response.Error)) markdown = response.Error;
    // size() counts bytes, not characters, and a text of exactly the limit passes.
    if (markdown && markdown->size() > WebhookNotifier::kMaxMarkdownBytes) return Failed(kMarkdownTooLong, status);

    const auto sent = response.RejectedItems.value_or(std::vector<std::optional<std::string>>{});
    // An empty list passes for any webhook type; only actual entries are tied to "pre".
    if (!sent.empty() && payload.WebhookType != "pre") return Failed(kOnlyPre, status);
    const auto topLevel = payload.TopLevelItems();
    std::vector<std::string> rejected;
    std::set<std::string> seen;
    for (const auto& item : sent) {
        // With "docs/a.txt" offered, "docs" passes, while "Docs", "docs/", "docs/a.txt" and a null
        // entry do not. One bad entry fails the whole answer rather than being skipped, so a
        // decision is never applied in part.
        const bool exact = item && !item->empty() && item->find_first_of("/\\") == std::string::npos &&
                           std::find(topLevel.begin(), topLevel.end(), *item) != topLevel.end();
        if (!exact) return Failed(kNotTopLevel, status);
        if (seen.insert(*item).second) rejected.push_back(*item);
    }

    WebhookNotificationResult result;
    result.WasAttempted = true;
    // A "reject" is a valid answer, not a failure: it sets neither an error message nor a retry.
    result.Accepted = response.Status == "accept";
    result.Markdown = std::move(markdown);
    result.RejectedItems = std::move(rejected);
    result.StatusCode = status;
    return result;
}

// The failure of a status outside 200-299, with the body's `error` as its message when it is a usable one.
WebhookNotificationResult ReadRefusal(const HttpResponseMessage& response, const std::string& body) {
    auto result = Failed("The workspace webhook returned HTTP " + std::to_string(response.StatusCode) + " (" +
                             response.ReasonPhrase + ").",
                         response.StatusCode);
    try {
        const auto answer = WebhookJsonContext::Default().Deserialize<WebhookResponse>(body);
        // The body can only add Markdown here. Its status is not looked at, so a 403 whose body
        // says "accept" is still a failure, and a blank or oversized error is ignored.
        if (answer && !IsBlank(answer->Error) && answer->Error->size() <= WebhookNotifier::kMaxMarkdownBytes) {
            result.Markdown = answer->Error;
        }
    } catch (const JsonException&) {
        // A body that is no answer (an HTML error page) adds nothing.
    }
    return result;
}

}  // namespace

const WebhookNotificationResult& WebhookNotificationResult::NotAttempted() {
    // Accepted is true although nothing was sent, so a webhook that is switched off does not count
    // as a refusal. Built once and shared by all callers.
    static const WebhookNotificationResult kNotAttempted = [] {
        WebhookNotificationResult result;
        result.Accepted = true;
        return result;
    }();
    return kNotAttempted;
}

HttpClientOptions WebhookNotifier::HttpClientDefaults() {
    HttpClientOptions options;
    options.ConnectTimeout = std::chrono::seconds(10);
    // No limit on the whole request: connecting is bounded by the 10 seconds above, while a slow
    // answer is waited for until the caller cancels.
    options.Timeout = std::nullopt;
    options.MaxResponseBytes = kMaxResponseBytes;
    return options;
}

std::shared_ptr<HttpClient> WebhookNotifier::CreateHttpClient() {
    return std::make_shared<HttpClient>(HttpClientDefaults());
}

WebhookNotifier::WebhookNotifier(std::shared_ptr<HttpClient> client) : m_client(std::move(client)) {}

// The arguments are taken by value because they must live in the coroutine's frame across the wait
// for the answer.
boost::asio::awaitable<WebhookNotificationResult> WebhookNotifier::NotifyAsync(bool enabled, std::string webhookUrl,
                                                                               WebhookTransferPayload payload,
                                                                               CancellationToken token) const {
    // A blank URL counts as not configured and gives the accepted result; a URL with text that is
    // not HTTP or HTTPS is a failure.
    if (!enabled || IsBlank(webhookUrl)) co_return WebhookNotificationResult::NotAttempted();
    if (!IsHttpUrl(webhookUrl)) co_return Failed(kInvalidUrl);

    // This copy keeps the client alive during the request even if the notifier is destroyed
    // meanwhile.
    const auto client = m_client;
    std::string failure;
    try {
        HttpRequestMessage request;
        request.Method = "POST";
        request.Url = webhookUrl;
        // Serializing inside the try block turns an error there into a failed result as well.
        request.Body = WebhookJsonContext::Default().Serialize(payload);
        request.ContentType = "application/json; charset=utf-8";
        const HttpResponseMessage response = co_await client->SendAsync(std::move(request), token);
        const std::string body = response.ReadAsString();
        if (response.IsSuccessStatusCode()) co_return ReadAnswer(payload, body, response.StatusCode);
        co_return ReadRefusal(response, body);
    } catch (const OperationCanceledException&) {
        // Only the caller's token means "cancelled"; any other cancellation ends a connect that took too long.
        failure = token.IsCancellationRequested() ? kCancelled : kTimedOut;
    } catch (const TimeoutException&) {
        failure = kTimedOut;
    } catch (const HttpRequestException& e) {
        failure = std::string("The workspace webhook request failed: ") + e.what();
    } catch (const std::exception& e) {
        // Must stay the last handler: placed earlier, it would also take the more specific
        // exceptions derived from std::exception and their messages would be lost.
        failure = std::string("The workspace webhook failed unexpectedly: ") + e.what();
    }
    co_return Failed(std::move(failure));
}

}  // namespace brevantix
