#pragma once
// The application's one HTTP client (account API, presigned uploads, webhooks, logos, update feed): libcurl
// transfers run on the blocking pool and are awaited from coroutines.
//
// Redirects are never followed (a 3xx is returned as it is). Connections are kept for reuse: at most 120 s in
// all and 90 s idle. Neither the Authorization header nor a URL's query (where presigned signatures travel)
// ever reaches a log line.
//
// Thread-safety: SendAsync may be called concurrently from any thread; requests share only the pool of idle
// connections.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/cancellation.hpp"

namespace brevantix {

struct HttpClientOptions {
    // Relative request URLs are resolved against it (RFC 3986); empty: every request URL must be absolute.
    std::string BaseAddress;
    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
    // The whole exchange; none: no limit.
    std::optional<std::chrono::milliseconds> Timeout;
    // A transfer that moves fewer than LowSpeedBytesPerSecond for LowSpeedTime is aborted as a time-out;
    // 0 bytes: no such limit.
    long LowSpeedBytesPerSecond = 0;
    std::chrono::seconds LowSpeedTime{0};
    // A larger response body fails the request.
    std::size_t MaxResponseBytes = 16 * 1024 * 1024;
    // PEM file of trusted certificate authorities; empty: $SSL_CERT_FILE when set, else the system's store.
    std::string CaFile;
    // Tests only: "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries that send a host's connections elsewhere.
    std::vector<std::string> ConnectTo;
};

struct HttpHeader {
    std::string Name;
    std::string Value;

    bool operator==(const HttpHeader&) const = default;
};

struct HttpRequestMessage {
    std::string Method = "GET";
    // Absolute, or relative to the client's base address.
    std::string Url;
    std::vector<HttpHeader> Headers;
    // Sent byte for byte; none: no body (a POST without one sends Content-Length 0).
    std::optional<std::string> Body;
    // The Content-Type of the body; empty: none.
    std::string ContentType;
    // Sent as "Authorization: Bearer <token>" when not empty.
    std::string BearerToken;
    // When set, the response body is handed here chunk by chunk (on the transfer's thread) instead of being kept
    // in Content, still capped by MaxResponseBytes; false ends the request with an HttpRequestException.
    std::function<bool(std::string_view bytes)> BodySink;
};

struct HttpResponseMessage {
    int StatusCode = 0;
    // From the status line; the standard phrase of the code when the line has none.
    std::string ReasonPhrase;
    std::vector<HttpHeader> Headers;
    // The body's bytes as received.
    std::string Content;

    bool IsSuccessStatusCode() const { return StatusCode >= 200 && StatusCode <= 299; }
    // The first header of that name (letter case ignored), or none.
    std::optional<std::string> Header(std::string_view name) const;
    // The body as UTF-8 text, converted from the Content-Type's charset (UTF-8 when absent or unknown).
    std::string ReadAsString() const;
};

// The standard reason phrase of a status code ("" when it has none).
std::string_view StandardReasonPhrase(int statusCode);

// The URL as it may be logged: scheme, host, port and path; no user information, query or fragment.
std::string LoggableUrl(std::string_view url);

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and reads the whole response, whatever its status. Throws TimeoutException when a
    // time-out or the low-speed limit ends it, OperationCanceledException when `token` is cancelled, and
    // HttpRequestException for every other failure (no connection, TLS, a malformed URL, a body over the cap).
    boost::asio::awaitable<HttpResponseMessage> SendAsync(HttpRequestMessage request, CancellationToken token = {});

    const HttpClientOptions& Options() const;

private:
    class Impl;
    std::shared_ptr<Impl> m_impl;
};

}  // namespace brevantix
