// The logo asset host of the stand-in, as a plain request -> answer function behind the route interface.
#include "tests/standin/logo_host.hpp"

namespace brevantix::standin {

namespace {

// Only spaces and tabs are removed. For a tab followed by "ab" and a space, first is 1 and the
// last kept index is 2, so 2 - 1 + 1 = 2 characters remain.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// The opaque part of an entity tag: weak comparison, as If-None-Match asks for.
std::string Opaque(std::string tag) {
    if (tag.starts_with("W/")) tag.erase(0, 2);
    return tag;
}

// Whether an If-None-Match list names the asset's tag ("*" names any).
bool NoneMatchHits(const std::string& header, const std::string& etag) {
    std::string_view rest = header;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // Without a further comma the length is npos, which takes the whole rest. For the list
        // W/"a", "b" and the tag "b", the first item is compared as "a" and misses, and the second
        // one hits.
        const std::string item = Trim(rest.substr(0, comma));
        if (item == "*" || Opaque(item) == Opaque(etag)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

void AddHeader(HttpExchangeResponse& response, const char* name, const std::optional<std::string>& value) {
    if (value) response.Headers.emplace_back(name, *value);
}

}  // namespace

std::optional<HttpExchangeResponse> LogoHost::Handle(const HttpExchangeRequest& request) {
    std::lock_guard lock(m_mutex);
    const auto it = m_paths.find(request.Path);
    // Paths that were never set up are left to the next route and are not recorded.
    if (it == m_paths.end()) return std::nullopt;
    Slot& slot = it->second;
    slot.Requests.push_back(request);

    HttpExchangeResponse response;
    // A set status wins over both method and asset, and the asset's delay and headers are not
    // applied.
    if (slot.Status) {
        response.Status = *slot.Status;
        response.ContentType = "text/plain";
        response.Body = "status switch";
        if (!slot.Location.empty()) response.Headers.emplace_back("Location", slot.Location);
        return response;
    }
    // The method is judged first, so a POST gets 405 even where no asset is set.
    if (request.Method != "GET" || !slot.Asset) {
        response.Status = request.Method != "GET" ? 405 : 404;
        response.ContentType = "text/plain";
        return response;
    }
    const LogoAsset& asset = *slot.Asset;
    // Delay and headers are filled in before the cache check, so a 304 carries them as well.
    response.Delay = asset.Delay;
    AddHeader(response, "ETag", asset.ETag);
    AddHeader(response, "Last-Modified", asset.LastModified);
    AddHeader(response, "Cache-Control", asset.CacheControl);
    AddHeader(response, "Age", asset.Age);
    AddHeader(response, "Expires", asset.Expires);
    AddHeader(response, "Date", asset.Date);

    // If-None-Match wins over If-Modified-Since; dates are compared as the texts the host sent.
    bool notModified = false;
    if (const auto noneMatch = request.Header("if-none-match")) {
        // A list that misses ends in a full answer; the date is not tried as a second chance.
        notModified = asset.ETag && NoneMatchHits(*noneMatch, *asset.ETag);
    } else if (const auto modifiedSince = request.Header("if-modified-since")) {
        notModified = asset.LastModified && *modifiedSince == *asset.LastModified;
    }
    if (notModified) {
        response.Status = 304;
        // An empty type suppresses the Content-Type header, as a 304 has no body to describe.
        response.ContentType.clear();
        return response;
    }
    response.ContentType = asset.ContentType;
    response.Body = asset.Body;
    return response;
}

void LogoHost::SetAsset(const std::string& path, LogoAsset asset) {
    std::lock_guard lock(m_mutex);
    // Creates the path if needed and keeps its status switch and recorded requests. While a status
    // is set, the new asset stays hidden.
    m_paths[path].Asset = std::move(asset);
}

void LogoHost::SetStatus(const std::string& path, std::optional<int> status, std::string location) {
    std::lock_guard lock(m_mutex);
    Slot& slot = m_paths[path];
    // No status brings the asset back, or 404 where there is none.
    slot.Status = status;
    slot.Location = std::move(location);
}

std::size_t LogoHost::RequestCount(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    // Looks the path up without creating it, since a created slot would make Handle start serving
    // that path.
    const auto it = m_paths.find(path);
    return it == m_paths.end() ? 0 : it->second.Requests.size();
}

std::vector<HttpExchangeRequest> LogoHost::Requests(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_paths.find(path);
    // The list is copied under the lock, so the caller's result does not change with later
    // requests.
    return it == m_paths.end() ? std::vector<HttpExchangeRequest>{} : it->second.Requests;
}

}  // namespace brevantix::standin
