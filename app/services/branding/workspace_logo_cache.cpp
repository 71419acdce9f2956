#include "app/services/branding/workspace_logo_cache.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "app/services/http/http_client.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/audit/audit_signing.hpp"

namespace brevantix {

namespace {

constexpr std::size_t kMaxLogoResponseBytes = 128 * 1024 * 1024;  // 32 MP at 4 bytes a pixel

std::string Lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

struct UrlHandle {
    CURLU* Handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(Handle); }

    std::optional<std::string> Get(CURLUPart part, unsigned int flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(Handle, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string text(value);
        curl_free(value);
        return text;
    }
};

// The host in its IDN ASCII form (UTS 46, non-transitional), lower case; none when it has no valid one.
std::optional<std::string> AsciiHost(const std::string& host) {
    if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return Lower(host);
    }
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::nullopt;
    char ascii[256];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), ascii,
                                                  sizeof ascii, &info, &status);
    uidna_close(idna);
    if (U_FAILURE(status) || info.errors != 0 || length <= 0 || length >= static_cast<int32_t>(sizeof ascii)) {
        return std::nullopt;
    }
    return Lower(std::string_view(ascii, static_cast<std::size_t>(length)));
}

DateTimeOffset FromUnixSeconds(std::int64_t seconds) {
    return DateTimeOffset{kUnixEpochTicks + seconds * kTicksPerSecond, 0};
}

// An HTTP date (RFC 1123, RFC 850 or asctime form), or none.
std::optional<DateTimeOffset> ParseHttpDate(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const time_t seconds = curl_getdate(text->c_str(), nullptr);
    if (seconds == static_cast<time_t>(-1)) return std::nullopt;
    return FromUnixSeconds(static_cast<std::int64_t>(seconds));
}

// A non-negative whole number of seconds, saturating; none for anything else.
std::optional<std::int64_t> ParseSeconds(std::string_view text) {
    text = Trim(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    constexpr std::int64_t kCeiling = 100'000'000'000;  // far beyond any lifetime kept
    std::int64_t value = 0;
    for (char c : text) {
        value = std::min(kCeiling, value * 10 + (c - '0'));
    }
    return value;
}

// The directives of every Cache-Control header, names in lower case, values unquoted where they were quoted.
std::vector<std::pair<std::string, std::optional<std::string>>> CacheControl(const HttpResponseMessage& response) {
    std::vector<std::pair<std::string, std::optional<std::string>>> directives;
    for (const auto& header : response.Headers) {
        if (Lower(header.Name) != "cache-control") continue;
        std::string_view rest = header.Value;
        while (!rest.empty()) {
            // A comma inside a quoted value does not end the directive.
            std::size_t end = 0;
            bool quoted = false;
            for (; end < rest.size(); ++end) {
                if (rest[end] == '"') quoted = !quoted;
                if (rest[end] == ',' && !quoted) break;
            }
            const std::string_view item = Trim(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (item.empty()) continue;
            const auto equals = item.find('=');
            std::string name = Lower(Trim(item.substr(0, equals)));
            std::optional<std::string> value;
            if (equals != std::string_view::npos) value = std::string(Trim(item.substr(equals + 1)));
            directives.emplace_back(std::move(name), std::move(value));
        }
    }
    return directives;
}

bool HasDirective(const std::vector<std::pair<std::string, std::optional<std::string>>>& directives,
                  std::string_view name) {
    return std::any_of(directives.begin(), directives.end(),
                       [&](const auto& directive) { return directive.first == name && !directive.second; });
}

}  // namespace

struct WorkspaceLogoCache::State {
    State(WorkspaceLogoCacheOptions options)
        : Client(options.Client ? std::move(options.Client) : CreateClient()),
          LogoHost(std::move(options.LogoHost)),
          Store(std::move(options.Folder), std::move(options.ConnectionString), options.ByteBudget),
          Time(options.Clock ? std::move(options.Clock) : Clock::System()),
          Renderer(std::move(options.Renderer)) {}

    // Guarded by Gate: the memory map in insertion order (eviction ties go to the one found first) and the
    // refreshes in flight.
    Entry* Find(const std::string& key) {
        const auto it = std::find_if(Memory.begin(), Memory.end(), [&](const auto& item) { return item.first == key; });
        return it == Memory.end() ? nullptr : &it->second;
    }
    void Remember(const std::string& key, Entry entry) {
        if (Entry* existing = Find(key)) {
            *existing = std::move(entry);
        } else {
            Memory.emplace_back(key, std::move(entry));
        }
        while (Memory.size() > kMemoryEntries) {
            const auto oldest = std::min_element(Memory.begin(), Memory.end(), [](const auto& a, const auto& b) {
                return a.second.LastAccessUtc.UtcTicks() < b.second.LastAccessUtc.UtcTicks();
            });
            Memory.erase(oldest);
        }
    }
    void Forget(const std::string& key) {
        std::erase_if(Memory, [&](const auto& item) { return item.first == key; });
    }

    // The disk store on the blocking pool; a failure is logged and otherwise ignored.
    template <class Operation>
    auto OnDisk(const char* failure, Operation operation) -> boost::asio::awaitable<decltype(operation())> {
        using Result = decltype(operation());
        co_return co_await RunBlocking([&]() -> Result {
            try {
                return operation();
            } catch (const std::exception& e) {
                spdlog::debug("{} {}", failure, DescribeException(e));
                return Result();
            }
        });
    }
    boost::asio::awaitable<std::optional<WorkspaceLogoDiskEntry>> ReadDiskAsync(const std::string& key,
                                                                                DateTimeOffset now) {
        return OnDisk("[Branding] Workspace logo disk cache could not be read.",
                      [this, key, now] { return Store.Read(key, now); });
    }
    boost::asio::awaitable<bool> WriteDiskAsync(const std::string& key, const Entry& entry) {
        return OnDisk("[Branding] Workspace logo disk cache could not be written.", [this, key, entry] {
            Store.Write(key, entry.Thumbnail.value_or(std::string()), entry.Metadata, entry.LastAccessUtc);
            return true;
        });
    }
    boost::asio::awaitable<bool> TouchDiskAsync(const std::string& key, DateTimeOffset now) {
        return OnDisk("[Branding] Workspace logo cache access time could not be updated.", [this, key, now] {
            Store.Touch(key, now);
            return true;
        });
    }
    boost::asio::awaitable<bool> DeleteDiskAsync(const std::string& key) {
        return OnDisk("[Branding] Workspace logo cache entry could not be removed.", [this, key] {
            Store.Delete(key);
            return true;
        });
    }

    const std::shared_ptr<HttpClient> Client;
    const std::string LogoHost;
    const WorkspaceLogoCacheStore Store;
    const std::shared_ptr<Clock> Time;
    const WorkspaceLogoRenderFunction Renderer;
    AsyncSemaphore Gate;
    std::vector<std::pair<std::string, Entry>> Memory;
    std::map<std::string, Task<WorkspaceLogoThumbnail>> InFlight;
};

WorkspaceLogoCache::WorkspaceLogoCache(WorkspaceLogoCacheOptions options)
    : m_state(std::make_shared<State>(std::move(options))) {}

WorkspaceLogoCache::~WorkspaceLogoCache() = default;

std::optional<std::string> WorkspaceLogoCache::TryGetAllowedUri(std::string_view text) const {
    return TryGetAllowedUri(text, m_state->LogoHost);
}

std::optional<std::string> WorkspaceLogoCache::TryGetAllowedUri(std::string_view text, std::string_view logoHost) {
    text = Trim(text);
    if (text.empty() || text.find('\\') != std::string_view::npos || logoHost.empty()) return std::nullopt;
    UrlHandle url;
    if (!url.Handle || curl_url_set(url.Handle, CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto scheme = url.Get(CURLUPART_SCHEME);
    if (!scheme || Lower(*scheme) != "https") return std::nullopt;
    const auto rawHost = url.Get(CURLUPART_HOST);
    const auto host = rawHost ? AsciiHost(*rawHost) : std::nullopt;
    if (!host || *host != Lower(logoHost)) return std::nullopt;
    if (url.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT) != "443") return std::nullopt;
    if (url.Get(CURLUPART_USER) || url.Get(CURLUPART_PASSWORD) || url.Get(CURLUPART_OPTIONS)) return std::nullopt;
    // One absolute form per address: lower-case scheme and ASCII host, no default port, no fragment.
    if (curl_url_set(url.Handle, CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
        curl_url_set(url.Handle, CURLUPART_HOST, host->c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.Handle, CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    return url.Get(CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
}

std::string WorkspaceLogoCache::CacheKey(std::string_view uri) {
    return Sha256LowerHex(uri);
}

HttpClientOptions WorkspaceLogoCache::ClientOptions() {
    HttpClientOptions options;
    options.ConnectTimeout = kHttpTimeout;
    options.Timeout = kHttpTimeout;
    options.MaxResponseBytes = kMaxLogoResponseBytes;
    return options;
}

std::shared_ptr<HttpClient> WorkspaceLogoCache::CreateClient() {
    return std::make_shared<HttpClient>(ClientOptions());
}

bool WorkspaceLogoCache::IsEntityTag(std::string_view text) {
    if (text.starts_with("W/")) text.remove_prefix(2);
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    return std::all_of(text.begin() + 1, text.end() - 1, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == 0x21 || (byte >= 0x23 && byte <= 0x7e) || byte >= 0x80;
    });
}

std::string WorkspaceLogoCache::FormatHttpDate(DateTimeOffset time) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto seconds = static_cast<time_t>((time.UtcTicks() - kUnixEpochTicks) / kTicksPerSecond);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                  kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

TickDuration WorkspaceLogoCache::Lifetime(const HttpResponseMessage& response, DateTimeOffset now,
                                          bool hasPreviousLifetime, TickDuration previousLifetime) {
    const auto directives = CacheControl(response);
    std::optional<TickDuration> lifetime;
    if (HasDirective(directives, "no-cache")) {
        lifetime = TickDuration::zero();
    }
    if (!lifetime) {
        for (const auto& [name, value] : directives) {
            if (name != "max-age" || !value) continue;
            if (const auto seconds = ParseSeconds(*value)) {
                lifetime = std::chrono::seconds(*seconds);
                break;
            }
        }
    }
    if (!lifetime) {
        if (const auto expiresText = response.Header("Expires")) {
            // An Expires that is not a date ("0") means already expired.
            const auto expires = ParseHttpDate(expiresText);
            const DateTimeOffset date = ParseHttpDate(response.Header("Date")).value_or(now);
            lifetime = expires ? TickDuration(expires->UtcTicks() - date.UtcTicks()) : TickDuration::zero();
        }
    }
    if (!lifetime) {
        lifetime = response.StatusCode == 304 && hasPreviousLifetime ? previousLifetime
                                                                     : TickDuration(kLongestFreshness);
    }
    return std::clamp(*lifetime, TickDuration::zero(), TickDuration(kLongestFreshness));
}

boost::asio::awaitable<WorkspaceLogoLoad> WorkspaceLogoCache::LoadAsync(std::string url,
                                                                         CancellationToken cancellationToken) {
    const auto uri = TryGetAllowedUri(url);
    if (!uri) co_return WorkspaceLogoLoad{};
    const std::string key = CacheKey(*uri);
    const std::shared_ptr<State> state = m_state;

    AsyncSemaphore::Releaser gate = co_await state->Gate.WaitAsync(cancellationToken);
    const DateTimeOffset now = state->Time->UtcNow();
    std::optional<Entry> entry;
    if (const Entry* remembered = state->Find(key)) {
        entry = *remembered;
        co_await state->TouchDiskAsync(key, now);
    } else {
        std::optional<WorkspaceLogoDiskEntry> disk = co_await state->ReadDiskAsync(key, now);
        if (disk) entry = Entry{std::move(disk->Thumbnail), std::move(disk->Metadata), DateTimeOffset{}, DateTimeOffset{}};
    }
    if (entry) {
        entry->LastAccessUtc = now;
        state->Remember(key, *entry);
        if (now.UtcTicks() < entry->Metadata.FreshUntilUtc.UtcTicks() ||
            now.UtcTicks() < entry->RetryAfterUtc.UtcTicks()) {
            gate.Release();
            co_return WorkspaceLogoLoad{entry->Thumbnail, std::nullopt};
        }
    }
    Task<WorkspaceLogoThumbnail> refresh;
    if (const auto running = state->InFlight.find(key); running != state->InFlight.end()) {
        refresh = running->second;
    } else {
        const auto executor = co_await boost::asio::this_coro::executor;
        refresh = SpawnTask(executor, RefreshAsync(state, *uri, key, entry), "Workspace logo refresh");
        state->InFlight.emplace(key, refresh);
    }
    gate.Release();
    if (entry && entry->Thumbnail) co_return WorkspaceLogoLoad{entry->Thumbnail, refresh};
    // (No co_await inside the braces: GCC 12 destroys such temporaries twice.)
    WorkspaceLogoThumbnail fetched = co_await refresh.WaitAsync(cancellationToken);
    co_return WorkspaceLogoLoad{std::move(fetched), std::nullopt};
}

boost::asio::awaitable<WorkspaceLogoThumbnail> WorkspaceLogoCache::RefreshAsync(std::shared_ptr<State> state,
                                                                                std::string uri, std::string key,
                                                                                std::optional<Entry> cached) {
    std::optional<Entry> fetched;
    bool noStore = false;
    try {
        CancellationSource timeout;
        const auto executor = co_await boost::asio::this_coro::executor;
        timeout.CancelAfter(kHttpTimeout, executor);
        HttpRequestMessage request;
        request.Url = uri;
        if (cached && cached->Metadata.ETag && IsEntityTag(*cached->Metadata.ETag)) {
            request.Headers.push_back({"If-None-Match", *cached->Metadata.ETag});
        }
        if (cached && cached->Metadata.LastModifiedUtc) {
            request.Headers.push_back({"If-Modified-Since", FormatHttpDate(*cached->Metadata.LastModifiedUtc)});
        }
        const HttpResponseMessage response = co_await state->Client->SendAsync(std::move(request), timeout.Token());
        const bool notModified = response.StatusCode == 304 && cached && cached->Thumbnail;
        std::string thumbnail;
        if (notModified) {
            thumbnail = *cached->Thumbnail;
        } else {
            if (!response.IsSuccessStatusCode()) {
                throw HttpRequestException("The logo host answered " + std::to_string(response.StatusCode) + " (" +
                                               response.ReasonPhrase + ").",
                                           response.StatusCode);
            }
            thumbnail = co_await RunBlocking([&] { return state->Renderer(response.Content); });
        }
        const DateTimeOffset now = state->Time->UtcNow();
        const bool hadLifetime = cached && cached->Metadata.CacheLifetime;
        const TickDuration lifetime =
            Lifetime(response, now, hadLifetime, hadLifetime ? *cached->Metadata.CacheLifetime : TickDuration{});
        const auto age = response.Header("Age") ? ParseSeconds(*response.Header("Age")) : std::nullopt;
        const TickDuration freshFor =
            std::max(TickDuration::zero(), lifetime - TickDuration(std::chrono::seconds(age.value_or(0))));

        WorkspaceLogoCacheMetadata metadata;
        metadata.ContentHash = Sha256LowerHex(thumbnail);
        metadata.ETag = response.Header("ETag");
        if (!metadata.ETag && response.StatusCode == 304 && cached) metadata.ETag = cached->Metadata.ETag;
        metadata.LastModifiedUtc = ParseHttpDate(response.Header("Last-Modified"));
        if (!metadata.LastModifiedUtc && response.StatusCode == 304 && cached) {
            metadata.LastModifiedUtc = cached->Metadata.LastModifiedUtc;
        }
        metadata.CacheLifetime = lifetime;
        metadata.FreshUntilUtc = DateTimeOffset{now.UtcTicks() + freshFor.count(), 0};
        fetched = Entry{std::move(thumbnail), std::move(metadata), now, DateTimeOffset{}};
        noStore = HasDirective(CacheControl(response), "no-store");
    } catch (const std::exception& e) {
        spdlog::debug("[Branding] Workspace logo could not be refreshed. {}", DescribeException(e));
    } catch (...) {
        spdlog::debug("[Branding] Workspace logo could not be refreshed.");
    }

    AsyncSemaphore::Releaser gate = co_await state->Gate.WaitAsync();
    WorkspaceLogoThumbnail result;
    if (fetched) {
        result = fetched->Thumbnail;
        if (noStore) {
            state->Forget(key);
            co_await state->DeleteDiskAsync(key);
        } else {
            state->Remember(key, *fetched);
            co_await state->WriteDiskAsync(key, *fetched);
        }
    } else {
        const DateTimeOffset now = state->Time->UtcNow();
        Entry paused = cached.value_or(Entry{});
        paused.RetryAfterUtc =
            DateTimeOffset{now.UtcTicks() + std::chrono::duration_cast<TickDuration>(kRetryPause).count(), 0};
        paused.LastAccessUtc = now;
        result = paused.Thumbnail;
        state->Remember(key, std::move(paused));
    }
    state->InFlight.erase(key);
    co_return result;
}

}  // namespace brevantix
