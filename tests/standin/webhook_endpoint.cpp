// Workspace webhook endpoints of the stand-in, as plain request -> answer functions behind the route interface.
#include "tests/standin/webhook_endpoint.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace brevantix::standin {

using nlohmann::ordered_json;

namespace {

// Built on the first call; C++ makes that initialization thread-safe, and the map is only read
// afterwards.
const std::map<std::string, WebhookAnswerKind>& KindsByName() {
    static const std::map<std::string, WebhookAnswerKind> kinds = {
        {"accept", WebhookAnswerKind::Accept},         {"reject", WebhookAnswerKind::Reject},
        {"status", WebhookAnswerKind::StatusWord},     {"empty", WebhookAnswerKind::Empty},
        {"not-json", WebhookAnswerKind::NotJson},      {"json-string", WebhookAnswerKind::JsonString},
        {"no-content", WebhookAnswerKind::NoContent},  {"error-json", WebhookAnswerKind::ErrorJson},
        {"error-html", WebhookAnswerKind::ErrorHtml},  {"oversize", WebhookAnswerKind::Oversize},
    };
    return kinds;
}

// ErrorBytes wins over Error. A count of 5 gives two é of two bytes each and one 'a'; a count of 0
// gives an empty text, which is still sent, unlike an absent one.
std::optional<std::string> ErrorText(const WebhookAnswer& answer) {
    if (!answer.ErrorBytes) return answer.Error;
    std::string text;
    for (std::size_t i = 0; i < *answer.ErrorBytes / 2; ++i) text += "\xC3\xA9";  // é
    if (*answer.ErrorBytes % 2 == 1) text += 'a';
    return text;
}

// Optional fields are left out of the object when unset, so a missing `rejected_items` and an
// empty array stay distinct answers.
ordered_json Decision(const char* status, const WebhookAnswer& answer) {
    ordered_json body{{"status", status}};
    if (auto error = ErrorText(answer)) body["error"] = *error;
    if (answer.RejectedItems) {
        ordered_json items = ordered_json::array();
        for (const auto& item : *answer.RejectedItems) {
            items.push_back(item ? ordered_json(*item) : ordered_json(nullptr));
        }
        body["rejected_items"] = items;
    }
    return body;
}

}  // namespace

// Each case sets just what differs from a default HttpExchangeResponse. The delay and the stall
// are only passed on as fields here; nothing in this function waits.
HttpExchangeResponse WebhookResponseFor(const WebhookAnswer& answer) {
    HttpExchangeResponse response;
    response.Delay = answer.Delay;
    response.StallBody = answer.StallBody;
    switch (answer.Kind) {
        case WebhookAnswerKind::Accept:
            response.Body = Decision("accept", answer).dump();
            break;
        case WebhookAnswerKind::Reject:
            response.Body = Decision("reject", answer).dump();
            break;
        case WebhookAnswerKind::StatusWord:
            response.Body = ordered_json{{"status", answer.Word}}.dump();
            break;
        case WebhookAnswerKind::Empty:
            response.ContentType.clear();
            break;
        case WebhookAnswerKind::NotJson:
            response.ContentType = "text/plain";
            response.Body = "approved, thanks";
            break;
        case WebhookAnswerKind::JsonString:
            // The quotes belong to the body: it is valid JSON, but a string instead of the object
            // a caller would expect.
            response.Body = "\"accept\"";
            break;
        case WebhookAnswerKind::NoContent:
            response.Status = 204;
            response.ContentType.clear();
            break;
        case WebhookAnswerKind::ErrorJson:
            response.Status = 500;
            // Here `error` is present even when no text was scripted, as an empty string.
            response.Body = ordered_json{{"error", ErrorText(answer).value_or("")}}.dump();
            break;
        case WebhookAnswerKind::ErrorHtml:
            response.Status = 500;
            response.ContentType = "text/html";
            response.Body = "<html><body><h1>500 Internal Server Error</h1></body></html>";
            break;
        case WebhookAnswerKind::Oversize: {
            const std::string head = R"({"status":"accept","padding":")";
            const std::string tail = "\"}";
            // The frame takes 30 + 2 = 32 bytes, so BodyBytes 100 gives 68 fill characters and a
            // body of exactly 100. At 32 or less the fill is 0 and the body stays 32 bytes;
            // without the comparison the unsigned subtraction would wrap to a huge size.
            const std::size_t fill = answer.BodyBytes > head.size() + tail.size()
                                         ? answer.BodyBytes - head.size() - tail.size()
                                         : 0;
            response.Body = head + std::string(fill, 'x') + tail;
            break;
        }
    }
    // Has to follow the switch, so that a scripted status also replaces the 204 or 500 a kind
    // sets. The body stays that of the kind.
    if (answer.Status) response.Status = *answer.Status;
    return response;
}

// Reports bad input of each sort as std::invalid_argument, the one type Handle turns into a 400.
std::pair<std::string, WebhookAnswer> WebhookAnswerFromJson(const std::string& text) {
    const ordered_json doc = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    // The order matters: indexing a const object by a key it lacks is undefined in nlohmann::json,
    // so contains() is asked first.
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("path") || !doc["path"].is_string()) {
        throw std::invalid_argument("A webhook answer needs an object with a text \"path\".");
    }
    WebhookAnswer answer;
    try {
        const std::string kind = doc.value("answer", std::string("accept"));
        const auto found = KindsByName().find(kind);
        // Not a JSON exception, so it passes the catch below and keeps its own message.
        if (found == KindsByName().end()) throw std::invalid_argument("Unknown webhook answer \"" + kind + "\".");
        answer.Kind = found->second;
        if (doc.contains("status")) answer.Status = doc["status"].get<int>();
        answer.Word = doc.value("word", std::string());
        if (doc.contains("error")) answer.Error = doc["error"].get<std::string>();
        if (doc.contains("error_bytes")) answer.ErrorBytes = doc["error_bytes"].get<std::size_t>();
        if (doc.contains("rejected_items")) {
            // Created before the loop, so "rejected_items": [] becomes an empty list and not an
            // absent one. An input of ["a", null] becomes "a" and an empty optional.
            answer.RejectedItems.emplace();
            for (const auto& item : doc["rejected_items"]) {
                answer.RejectedItems->push_back(item.is_null() ? std::nullopt
                                                               : std::optional<std::string>(item.get<std::string>()));
            }
        }
        answer.BodyBytes = doc.value("body_bytes", std::size_t{0});
        answer.Delay = std::chrono::milliseconds(doc.value("delay_ms", 0));
        answer.StallBody = doc.value("stall_body", false);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("Malformed webhook answer: ") + e.what());
    }
    return {doc["path"].get<std::string>(), std::move(answer)};
}

// Control requests are answered first and are not recorded. A path outside the prefix gives no
// answer, which leaves the request to the caller.
std::optional<HttpExchangeResponse> WebhookEndpoint::Handle(const HttpExchangeRequest& request) {
    if (request.Path == kControlPath && request.Method == "POST") {
        HttpExchangeResponse response;
        try {
            auto [path, answer] = WebhookAnswerFromJson(request.Body);
            // Script locks m_mutex itself, so the lock must not be held here.
            Script(path, std::move(answer));
            response.Body = "{}";
        } catch (const std::invalid_argument& e) {
            response.Status = 400;
            response.Body = ordered_json{{"error", e.what()}}.dump();
        }
        return response;
    }
    if (!request.Path.starts_with(kPathPrefix)) return std::nullopt;
    // Stays a plain acceptance if the path has no script.
    WebhookAnswer answer;
    {
        // Recording the request and copying its answer happen under one lock. The response is
        // built after it is released, so a large body does not hold up other threads.
        std::lock_guard lock(m_mutex);
        m_requests[request.Path].push_back(request);
        if (auto it = m_answers.find(request.Path); it != m_answers.end()) answer = it->second;
    }
    // Waiters may want different paths and counts, so all of them are woken to test their own
    // condition.
    m_received.notify_all();
    return WebhookResponseFor(answer);
}

// Replaces an earlier script for the path. The answer is not used up: it serves each later request
// until it is scripted anew.
void WebhookEndpoint::Script(const std::string& path, WebhookAnswer answer) {
    std::lock_guard lock(m_mutex);
    m_answers[path] = std::move(answer);
}

std::vector<HttpExchangeRequest> WebhookEndpoint::Requests(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_requests.find(path);
    return it == m_requests.end() ? std::vector<HttpExchangeRequest>{} : it->second;
}

// The count covers everything received since the endpoint was made, so a second wait has to ask
// for the running total, such as 2 after 1. Requests that arrived before the call count as well.
// The mutex is released while waiting, which lets Handle record, and the predicate absorbs
// spurious wake-ups.
bool WebhookEndpoint::WaitForRequests(const std::string& path, std::size_t count,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_received.wait_for(lock, timeout, [&] {
        auto it = m_requests.find(path);
        return it != m_requests.end() && it->second.size() >= count;
    });
}

}  // namespace brevantix::standin
