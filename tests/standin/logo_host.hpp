#pragma once
// The stand-in of the workspace logo asset host (normally behind the TLS front): GET <path> answers the asset
// configured for that path with scriptable cache headers, 304 on a matching If-None-Match or If-Modified-Since,
// and a per-path status switch (a 3xx with a Location, a 500, ...). Every request is counted per path.
//
// Thread-safety: every member may be called from any thread.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/standin/http_route.hpp"

namespace brevantix::standin {

struct LogoAsset {
    std::string Body;
    std::string ContentType = "image/png";
    // Sent as they are when set (none: the header is absent).
    std::optional<std::string> ETag;
    std::optional<std::string> LastModified;
    std::optional<std::string> CacheControl;
    std::optional<std::string> Age;
    std::optional<std::string> Expires;
    std::optional<std::string> Date;
    // The host waits this long before it answers.
    std::chrono::milliseconds Delay{0};
};

class LogoHost final : public IHttpRoute {
public:
    std::optional<HttpExchangeResponse> Handle(const HttpExchangeRequest& request) override;

    // Serves `asset` at `path` ("/logos/a.png"); replaces an earlier one.
    void SetAsset(const std::string& path, LogoAsset asset);
    // Answers every request for `path` with `status` (and a Location header when `location` is not empty)
    // instead of the asset; none switches back to the asset.
    void SetStatus(const std::string& path, std::optional<int> status, std::string location = {});

    // Requests received for `path`, whatever their answer.
    std::size_t RequestCount(const std::string& path) const;
    std::vector<HttpExchangeRequest> Requests(const std::string& path) const;

private:
    struct Slot {
        std::optional<LogoAsset> Asset;
        std::optional<int> Status;
        std::string Location;
        std::vector<HttpExchangeRequest> Requests;
    };

    mutable std::mutex m_mutex;  // guards m_paths
    std::map<std::string, Slot> m_paths;
};

}  // namespace brevantix::standin
