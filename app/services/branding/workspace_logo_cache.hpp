#pragma once
// Turns the logo URL of a workspace into a 128x128 PNG thumbnail: only URLs of the logo asset host are accepted;
// the image is fetched over HTTPS, revalidated by its ETag, Last-Modified and freshness, rendered by the renderer
// and kept in memory (16 entries) and on disk (WorkspaceLogoCacheStore), so that a logo shows at once and without
// network after a restart.
//
// There is no timer: loading a stale logo starts at most one background revalidation of it, which concurrent
// loads share. A failed fetch pauses requests for that logo for 5 minutes (in memory only) and keeps its old
// thumbnail. No operation throws to the caller except the cancellation of the caller's own wait.
//
// Thread-safety: every member may be called concurrently from any thread. One gate (an AsyncSemaphore)
// serialises the look-ups and updates of the memory and in-flight maps and the disk operations done with them;
// fetches and rendering run outside it, on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/branding/workspace_logo_cache_store.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

class Clock;
class HttpClient;
struct HttpClientOptions;
struct HttpResponseMessage;

// PNG bytes of a thumbnail, or none.
using WorkspaceLogoThumbnail = std::optional<std::string>;

struct WorkspaceLogoLoad {
    // Shown at once.
    WorkspaceLogoThumbnail Thumbnail;
    // When present, a revalidation runs: its result replaces the thumbnail.
    std::optional<Task<WorkspaceLogoThumbnail>> Refresh;

    bool operator==(const WorkspaceLogoLoad&) const = default;
};

// Turns downloaded bytes into PNG thumbnail bytes; throws on anything it refuses. Called on the blocking pool.
using WorkspaceLogoRenderFunction = std::function<std::string(const std::string& bytes)>;

struct WorkspaceLogoCacheOptions {
    // Requests go through it; none: CreateClient().
    std::shared_ptr<HttpClient> Client;
    // The only host logos are fetched from (compared in its IDN ASCII form, ignoring case).
    std::string LogoHost;
    std::filesystem::path Folder;
    // None: the application database.
    std::optional<std::string> ConnectionString;
    std::int64_t ByteBudget = WorkspaceLogoCacheStore::kSharedByteBudget;
    // None: the system clock.
    std::shared_ptr<brevantix::Clock> Clock;
    WorkspaceLogoRenderFunction Renderer;
};

// What a shown logo needs of the cache (the logo view models take it; tests pass a fake).
class IWorkspaceLogoCache {
public:
    virtual ~IWorkspaceLogoCache() = default;
    // The thumbnail to show now and, when present, the revalidation that may replace it. A URL that is not allowed
    // gives neither.
    virtual boost::asio::awaitable<WorkspaceLogoLoad> LoadAsync(std::string url,
                                                                CancellationToken cancellationToken = {}) = 0;
    // The URL without its fragment when it will ever load; none otherwise. Never throws.
    virtual std::optional<std::string> TryGetAllowedUri(std::string_view text) const = 0;
};

class WorkspaceLogoCache final : public IWorkspaceLogoCache {
public:
    static constexpr std::chrono::hours kLongestFreshness{24};
    static constexpr std::chrono::minutes kRetryPause{5};
    static constexpr std::size_t kMemoryEntries = 16;
    static constexpr std::chrono::seconds kHttpTimeout{10};

    // One cached logo. Thumbnail none: the last fetch failed and nothing was cached before.
    struct Entry {
        WorkspaceLogoThumbnail Thumbnail;
        WorkspaceLogoCacheMetadata Metadata;
        DateTimeOffset LastAccessUtc;
        DateTimeOffset RetryAfterUtc;

        bool operator==(const Entry&) const = default;
    };

    explicit WorkspaceLogoCache(WorkspaceLogoCacheOptions options);
    ~WorkspaceLogoCache() override;
    WorkspaceLogoCache(const WorkspaceLogoCache&) = delete;
    WorkspaceLogoCache& operator=(const WorkspaceLogoCache&) = delete;

    // The application's cache: the logo host of ServiceEndpoints, "Cache/WorkspaceLogos" in the application data
    // folder, the application database, the system clock, WorkspaceLogoRenderer::Render and the 32 MiB budget.
    // Made on first use; defined with the renderer in the desktop library.
    static WorkspaceLogoCache& Shared();

    // The caller shows Thumbnail now and, when Refresh is present, its result once it completes. A URL that is
    // not allowed gives neither (and never causes a request). A first load waits for the fetch.
    boost::asio::awaitable<WorkspaceLogoLoad> LoadAsync(std::string url,
                                                        CancellationToken cancellationToken = {}) override;

    // The URL without its fragment when it will ever load: https, the logo host, port 443, no user information,
    // no backslash. Never throws.
    std::optional<std::string> TryGetAllowedUri(std::string_view text) const override;
    static std::optional<std::string> TryGetAllowedUri(std::string_view text, std::string_view logoHost);
    // Lower-case hex SHA-256 of the URI's absolute form.
    static std::string CacheKey(std::string_view uri);

    // Redirects off, no cookies, a 10 s time-out; tests add their redirection to the stand-in to these.
    static HttpClientOptions ClientOptions();
    static std::shared_ptr<HttpClient> CreateClient();

    // How long a response stays fresh before the Age header is taken off: no-cache 0, else max-age, else Expires
    // minus Date (minus now without Date), else the earlier lifetime for a 304, else 24 h; within 0 ... 24 h.
    static TickDuration Lifetime(const HttpResponseMessage& response, DateTimeOffset now, bool hasPreviousLifetime,
                                 TickDuration previousLifetime);

    // An entity tag as RFC 9110 writes it: optional "W/", then a quoted string of tag characters.
    static bool IsEntityTag(std::string_view text);
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static std::string FormatHttpDate(DateTimeOffset time);

private:
    struct State;
    static boost::asio::awaitable<WorkspaceLogoThumbnail> RefreshAsync(std::shared_ptr<State> state, std::string uri,
                                                                        std::string key, std::optional<Entry> cached);

    std::shared_ptr<State> m_state;
};

}  // namespace brevantix
