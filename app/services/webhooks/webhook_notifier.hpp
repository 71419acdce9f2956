#pragma once
// One call of a workspace webhook: POST the payload as JSON, then read and check the answer. Everything that can
// go wrong (invalid URL, no connection, time-out, cancellation, an HTTP error, a bad answer) becomes a failed
// WebhookNotificationResult; NotifyAsync does not throw for them, never repeats a request and logs nothing.
//
// Thread-safety: NotifyAsync may run any number of times at once on one notifier; the HTTP client is the only
// shared state.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/http/http_client.hpp"
#include "app/services/webhooks/webhook_json_context.hpp"
#include "engine/core/async/cancellation.hpp"

namespace brevantix {

struct WebhookNotificationResult {
    bool WasAttempted = false;  // an HTTP exchange was tried
    bool Accepted = false;      // the endpoint answered "accept" (also true when nothing was attempted)
    std::optional<std::string> Markdown;      // the endpoint's message
    std::optional<std::string> ErrorMessage;  // why the exchange failed
    bool ShouldRetry = false;                 // the exchange failed
    std::optional<std::vector<std::string>> RejectedItems;  // the rejected top-level names of a valid answer
    std::optional<int> StatusCode;                          // the HTTP status, once the body has been read

    // A status in 200-299 was received, whatever the body said.
    bool DeliverySucceeded() const { return StatusCode && *StatusCode >= 200 && *StatusCode <= 299; }

    // The result of a call that was switched off or had no URL: accepted, not attempted, nothing to retry.
    static const WebhookNotificationResult& NotAttempted();

    bool operator==(const WebhookNotificationResult&) const = default;
};

class WebhookNotifier {
public:
    // Answers larger than this fail the call.
    static constexpr std::size_t kMaxResponseBytes = 1024 * 1024;
    // Longest `error` Markdown accepted, in UTF-8 bytes.
    static constexpr std::size_t kMaxMarkdownBytes = 65'536;

    // The options of a webhook client: 10 s to connect (TCP and TLS together), no overall time-out, answers
    // capped at kMaxResponseBytes; redirects are never followed and pooled connections live at most 2 minutes
    // and 90 s idle (HttpClient).
    static HttpClientOptions HttpClientDefaults();
    static std::shared_ptr<HttpClient> CreateHttpClient();

    explicit WebhookNotifier(std::shared_ptr<HttpClient> client);

    // Sends `payload` to `webhookUrl` (http or https) unless `enabled` is false or the URL is blank. `token`
    // ends the exchange at once with the cancelled failure.
    boost::asio::awaitable<WebhookNotificationResult> NotifyAsync(bool enabled, std::string webhookUrl,
                                                                  WebhookTransferPayload payload,
                                                                  CancellationToken token = {}) const;

private:
    std::shared_ptr<HttpClient> m_client;
};

}  // namespace brevantix
