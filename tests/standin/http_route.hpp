#pragma once
// The stand-in's HTTP side as seen by the outside services it plays (account API, and later webhook endpoints,
// the logo host and the update feed): each service is one IHttpRoute in its own source, free of any server or
// socket code. The server hands every plain HTTP request to its routes in order; the first answer wins.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brevantix::standin {

struct HttpExchangeRequest {
    std::string Method;  // upper case, as sent
    std::string Target;  // path and query, as sent
    std::string Path;    // the target without its query
    std::map<std::string, std::string> Query;    // percent-decoded
    std::map<std::string, std::string> Headers;  // names in lower case; a repeated header keeps its last value
    std::string Body;

    // The header's value, or none.
    std::optional<std::string> Header(const std::string& lowerCaseName) const {
        auto it = Headers.find(lowerCaseName);
        if (it == Headers.end()) return std::nullopt;
        return it->second;
    }
};

struct HttpExchangeResponse {
    int Status = 200;
    std::string ContentType = "application/json";  // empty: no Content-Type header
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    // Delay: the server waits this long before it answers.
    std::chrono::milliseconds Delay{0};
    // StallBody: the server sends the status line, the headers (with the full Content-Length) and half of the
    // body, then sends nothing more until the client closes the connection.
    bool StallBody = false;
};

// Thread-safety: Handle runs on the server's thread, one request at a time; it must not block. Other members of
// a route that tests call from their own thread must guard what they share with Handle.
class IHttpRoute {
public:
    virtual ~IHttpRoute() = default;
    // The answer to a request this route serves, or none to let the next route look at it.
    virtual std::optional<HttpExchangeResponse> Handle(const HttpExchangeRequest& request) = 0;
};

}  // namespace brevantix::standin
