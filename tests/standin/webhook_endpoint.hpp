#pragma once
// The stand-in of workspace webhook endpoints: every request to a path under /webhooks/ is recorded and answered
// with the answer scripted for that path (a plain acceptance when none is). Answers are scripted from C++ or by
// POSTing JSON to /control/webhooks (see WebhookAnswerFromJson).
//
// Thread-safety: every member may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/standin/http_route.hpp"

namespace brevantix::standin {

enum class WebhookAnswerKind {
    Accept,      // 200 {"status":"accept"} with Error and RejectedItems when given
    Reject,      // 200 {"status":"reject"} likewise
    StatusWord,  // 200 {"status":Word}
    Empty,       // 200 with an empty body
    NotJson,     // 200 with a body that is not JSON
    JsonString,  // 200 with a bare JSON string
    NoContent,   // 204 without a body
    ErrorJson,   // 500 {"error":Error}
    ErrorHtml,   // 500 with an HTML page
    Oversize,    // 200 with a JSON body of BodyBytes bytes
};

struct WebhookAnswer {
    WebhookAnswerKind Kind = WebhookAnswerKind::Accept;
    std::optional<int> Status;  // replaces the kind's status
    std::string Word;           // StatusWord
    std::optional<std::string> Error;
    // ErrorBytes: an `error` text of exactly this many UTF-8 bytes, mostly two-byte characters (replaces Error).
    std::optional<std::size_t> ErrorBytes;
    // RejectedItems: sent as `rejected_items`; none stays JSON null.
    std::optional<std::vector<std::optional<std::string>>> RejectedItems;
    std::size_t BodyBytes = 0;  // Oversize
    std::chrono::milliseconds Delay{0};
    bool StallBody = false;  // send half the body, then nothing
};

// The answer as an HTTP response.
HttpExchangeResponse WebhookResponseFor(const WebhookAnswer& answer);

// {"path": "/webhooks/x", "answer": "accept" | "reject" | "status" | "empty" | "not-json" | "json-string" |
//  "no-content" | "error-json" | "error-html" | "oversize", "status": 201, "word": "Accept", "error": "...",
//  "error_bytes": 65536, "rejected_items": ["a", null], "body_bytes": 2000000, "delay_ms": 100, "stall_body": true}
// Returns the path and the answer; throws std::invalid_argument for anything else.
std::pair<std::string, WebhookAnswer> WebhookAnswerFromJson(const std::string& text);

class WebhookEndpoint final : public IHttpRoute {
public:
    static constexpr const char* kPathPrefix = "/webhooks/";
    static constexpr const char* kControlPath = "/control/webhooks";

    std::optional<HttpExchangeResponse> Handle(const HttpExchangeRequest& request) override;

    void Script(const std::string& path, WebhookAnswer answer);
    // The requests received at `path`, oldest first.
    std::vector<HttpExchangeRequest> Requests(const std::string& path) const;
    // Waits until `path` has received `count` requests; false after `timeout`.
    bool WaitForRequests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_mutex;  // guards everything below
    mutable std::condition_variable m_received;
    std::map<std::string, WebhookAnswer> m_answers;
    std::map<std::string, std::vector<HttpExchangeRequest>> m_requests;
};

}  // namespace brevantix::standin
