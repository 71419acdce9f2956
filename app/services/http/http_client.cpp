/*
 * Runs HTTP requests on libcurl and offers them as coroutines. SendAsync moves the blocking
 * Perform to the blocking pool; Perform borrows a slot, configures it afresh, drives the transfer
 * and turns curl's result into a response or an exception. Curl's callbacks fill an Exchange in
 * Perform's frame, which must therefore outlive the transfer. Slots are pooled because their multi
 * handles own the open connections, and a slot serves one request at a time. An error status such
 * as 404 is an ordinary response; exceptions stand for transfers that did not complete.
 */
#include "app/services/http/http_client.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

// Limits the idle slots that are kept, not the requests that may run: ten concurrent requests use
// ten slots, of which eight are kept afterwards.
constexpr std::size_t kIdleSlotsKept = 8;
// Connections older than this, or idle for longer than the next value, are not reused, so that a
// new connection with a new name look-up follows a change of the server's address in time. A
// running transfer is not cut off.
constexpr long kMaxConnectionLifetimeSeconds = 120;
constexpr long kMaxConnectionIdleSeconds = 90;

std::string Lower(std::string_view text) {
    std::string out(text);
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // have.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view TrimView(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Line ends are trimmed at the back because curl hands over header lines with their CR LF.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

void EnsureCurlInitialised() {
    // Global initialisation has to happen once, before handles are used and without racing other
    // threads; the Impl constructor calls this before a slot can exist.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One reusable transfer: a multi handle (which owns the connection cache) with its one easy handle.
struct Slot {
    CURLM* Multi = nullptr;
    CURL* Easy = nullptr;

    Slot() : Multi(curl_multi_init()), Easy(curl_easy_init()) {
        if (!Multi || !Easy) {
            // A constructor that throws gets no destructor call, so whichever handle was created
            // is freed here.
            Release();
            throw HttpRequestException("The HTTP client could not be created.");
        }
    }
    ~Slot() { Release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    void Release() {
        // The easy handle goes before the multi handle, as libcurl requires. Clearing both
        // pointers makes a second call harmless.
        if (Easy) curl_easy_cleanup(Easy);
        if (Multi) curl_multi_cleanup(Multi);
        Easy = nullptr;
        Multi = nullptr;
    }
};

// What the callbacks of one transfer fill in.
struct Exchange {
    HttpResponseMessage Response;
    std::size_t MaxBytes = 0;
    std::size_t Received = 0;
    bool TooLarge = false;
    bool SinkRefused = false;
    // Sink and Token are borrowed from the request and the caller of Perform. Without a sink the
    // body collects in Response.Content; with one, Content stays empty.
    const std::function<bool(std::string_view)>* Sink = nullptr;
    const CancellationToken* Token = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    // The limit covers the whole body and applies to sinks too. With a limit of 100 and 90
    // received, a chunk of 10 still fits and one of 11 aborts before any of it is stored.
    if (exchange->Received + bytes > exchange->MaxBytes) {
        exchange->TooLarge = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    exchange->Received += bytes;
    if (exchange->Sink) {
        if (!(*exchange->Sink)(std::string_view(data, bytes))) {
            // Curl reports the same write error for a refusal as for an oversized body; the two
            // flags let Perform name the right cause.
            exchange->SinkRefused = true;
            return 0;
        }
        return bytes;
    }
    exchange->Response.Content.append(data, bytes);
    return bytes;
}

// Curl calls this once per line, including the status line and the empty line that ends the
// headers; the latter has no colon and is passed over. Returning fewer bytes than were given would
// abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    std::string_view line = TrimView(std::string_view(data, bytes));
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 1xx, or the first): what came before belonged to another response.
        exchange->Response.Headers.clear();
        exchange->Response.ReasonPhrase.clear();
        const auto code = line.find(' ');
        if (code != std::string_view::npos) {
            const auto reason = line.find(' ', code + 1);
            // "HTTP/1.1 404 Not Found" has its second space at index 12, which leaves "Not Found".
            // HTTP/2 sends no phrase, so it stays empty here and Perform fills in the standard
            // one.
            if (reason != std::string_view::npos) exchange->Response.ReasonPhrase = TrimView(line.substr(reason + 1));
        }
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        // Repeated headers are all kept in the order received; Header returns the first match.
        exchange->Response.Headers.push_back(
            HttpHeader{std::string(TrimView(line.substr(0, colon))), std::string(TrimView(line.substr(colon + 1)))});
    }
    return bytes;
}

// Curl calls this regularly during a transfer, so a cancellation is noticed even while data keeps
// flowing inside curl_multi_perform.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* exchange = static_cast<Exchange*>(user);
    return exchange->Token->IsCancellationRequested() ? 1 : 0;  // non-zero aborts the transfer
}

// A curl string list (headers, connect-to entries), freed with its owner.
struct HeaderList {
    curl_slist* List = nullptr;
    ~HeaderList() { curl_slist_free_all(List); }
    void Add(const std::string& line) {
        // Curl copies the text, so temporary strings may be passed. A failed append returns null
        // and leaves the list intact; assigning it straight to List would lose the entries already
        // there.
        curl_slist* next = curl_slist_append(List, line.c_str());
        if (!next) throw HttpRequestException("The HTTP request could not be built.");
        List = next;
    }
};

struct UrlHandle {
    CURLU* Handle = curl_url();
    ~UrlHandle() { curl_url_cleanup(Handle); }
};

// The absolute URL of the request: the request URL resolved against the base address.
std::string ResolveUrl(const std::string& base, const std::string& url) {
    UrlHandle handle;
    if (!handle.Handle) throw HttpRequestException("The HTTP request could not be built.");
    if (!base.empty() && curl_url_set(handle.Handle, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
        throw HttpRequestException("The base address is not a valid URL: " + LoggableUrl(base));
    }
    // Setting a URL on a handle that already holds one resolves it as a link would be: "items"
    // against a base path "/v1/" gives "/v1/items", but against "/v1" gives "/items". An absolute
    // URL replaces the base, and a relative one without a base is refused.
    if (curl_url_set(handle.Handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw HttpRequestException("The request URL is not valid: " + LoggableUrl(url));
    }
    char* full = nullptr;
    if (curl_url_get(handle.Handle, CURLUPART_URL, &full, 0) != CURLUE_OK || !full) {
        throw HttpRequestException("The request URL is not valid: " + LoggableUrl(url));
    }
    std::string resolved(full);
    curl_free(full);
    return resolved;
}

}  // namespace

std::optional<std::string> HttpResponseMessage::Header(std::string_view name) const {
    const std::string wanted = Lower(name);
    for (const auto& header : Headers) {
        if (Lower(header.Name) == wanted) return header.Value;
    }
    return std::nullopt;
}

std::string HttpResponseMessage::ReadAsString() const {
    std::string charset;
    if (auto type = Header("Content-Type")) {
        const std::string lowered = Lower(*type);
        if (auto at = lowered.find("charset="); at != std::string::npos) {
            // Skips the 8 characters of "charset=". From text/html; charset="ISO-8859-1"; x=1 the
            // following steps cut at the semicolon and strip the quotes, leaving iso-8859-1.
            charset = lowered.substr(at + 8);
            charset = charset.substr(0, charset.find(';'));
            charset = std::string(TrimView(charset));
            if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
                charset = charset.substr(1, charset.size() - 2);
            }
        }
    }
    // These charsets are UTF-8 already or a subset of it, and a missing charset is read as UTF-8,
    // so the bytes are returned unconverted.
    if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || Content.empty()) {
        return Content;
    }
    UErrorCode status = U_ZERO_ERROR;
    // With no target buffer ICU only measures, and reports the overflow error as its normal
    // answer. The single ISO-8859-1 byte E9 needs 2 bytes in UTF-8; the second call then fills a
    // buffer of exactly that size.
    const int32_t needed = ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, Content.data(),
                                        static_cast<int32_t>(Content.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return Content;  // an unknown charset reads as UTF-8
    std::string text(static_cast<size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    ucnv_convert("UTF-8", charset.c_str(), text.data(), needed, Content.data(), static_cast<int32_t>(Content.size()),
                 &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return Content;
    return text;
}

std::string_view StandardReasonPhrase(int statusCode) {
    switch (statusCode) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// Cuts a URL down for logs and exception messages: the query, the fragment and the user
// information may carry secrets. After the scheme, user:pw@host/a?x=1 becomes host/a.
std::string LoggableUrl(std::string_view url) {
    std::string_view rest = url.substr(0, url.find_first_of("?#"));
    const auto scheme = rest.find("://");
    if (scheme == std::string_view::npos) return std::string(rest);
    const auto authorityStart = scheme + 3;
    const auto pathStart = rest.find('/', authorityStart);
    std::string_view authority = rest.substr(authorityStart, pathStart - authorityStart);
    // Searches for the last "@", so that one inside the password does not leave the rest of it in
    // the text.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string out(rest.substr(0, authorityStart));
    out += authority;
    if (pathStart != std::string_view::npos) out += rest.substr(pathStart);
    return out;
}

class HttpClient::Impl {
public:
    explicit Impl(HttpClientOptions options) : m_options(std::move(options)) {
        EnsureCurlInitialised();
        if (m_options.CaFile.empty()) {
            // An explicit CaFile wins. SSL_CERT_FILE is consulted here because libcurl itself does
            // not read it, only its command-line tool; when both are empty, curl's built-in
            // default applies.
            if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) m_options.CaFile = file;
        }
    }

    const HttpClientOptions& Options() const { return m_options; }

    // Blocks the calling thread until the transfer ends. Concurrent calls are possible because
    // each has its own slot and Exchange; the idle list is the only state they change in common,
    // under m_mutex.
    HttpResponseMessage Perform(const HttpRequestMessage& request, const CancellationToken& token) {
        token.ThrowIfCancellationRequested();
        const std::string url = ResolveUrl(m_options.BaseAddress, request.Url);
        const std::string logged = LoggableUrl(url);
        std::unique_ptr<Slot> slot = TakeSlot();
        Exchange exchange;
        exchange.MaxBytes = m_options.MaxResponseBytes;
        exchange.Sink = request.BodySink ? &request.BodySink : nullptr;
        exchange.Token = &token;
        HeaderList headers;
        HeaderList connectTo;
        CURLcode result = CURLE_OK;
        bool canceled = false;
        {
            Configure(*slot, request, url, exchange, headers, connectTo);
            curl_multi_add_handle(slot->Multi, slot->Easy);
            // Detaches the handle however the block is left. A slot returned while still attached
            // could not be added again for its next request.
            struct Added {
                Slot& Of;
                ~Added() { curl_multi_remove_handle(Of.Multi, Of.Easy); }
            } added{*slot};
            CURLM* multi = slot->Multi;
            // Declared after `added`, so the wake-up is unregistered before the handle leaves the multi handle.
            CancellationRegistration wake = token.Register([multi] { curl_multi_wakeup(multi); });
            // If Run throws, the slot is not returned to the pool but destroyed with this frame,
            // along with a multi handle in an unknown state.
            result = Run(*slot, token, canceled);
        }
        // Cancellation arrives by two routes, Run's own check and OnProgress. Both end in the
        // token's exception, so a caller can tell it from a network failure.
        if (canceled || result == CURLE_ABORTED_BY_CALLBACK) {
            ReturnSlot(std::move(slot));
            spdlog::debug("[Http] {} {} canceled", request.Method, logged);
            std::rethrow_exception(token.CanceledException());
        }
        // Covers the connect, overall and low-speed limits, which curl reports with the same code.
        if (result == CURLE_OPERATION_TIMEDOUT) {
            ReturnSlot(std::move(slot));
            spdlog::debug("[Http] {} {} timed out", request.Method, logged);
            throw TimeoutException("The HTTP request to " + logged + " timed out.");
        }
        if (result != CURLE_OK) {
            ReturnSlot(std::move(slot));
            std::string message = exchange.TooLarge      ? "The response is larger than " +
                                                              std::to_string(m_options.MaxResponseBytes) + " bytes."
                                  : exchange.SinkRefused ? std::string("The response body could not be stored.")
                                                         : std::string(curl_easy_strerror(result));
            spdlog::debug("[Http] {} {} failed: {}", request.Method, logged, message);
            throw HttpRequestException("The HTTP request to " + logged + " failed: " + message);
        }
        long status = 0;
        // Has to be read before the slot goes back, since another thread may take and reset it at
        // once.
        curl_easy_getinfo(slot->Easy, CURLINFO_RESPONSE_CODE, &status);
        ReturnSlot(std::move(slot));
        HttpResponseMessage response = std::move(exchange.Response);
        response.StatusCode = static_cast<int>(status);
        if (response.ReasonPhrase.empty()) response.ReasonPhrase = StandardReasonPhrase(response.StatusCode);
        spdlog::debug("[Http] {} {} -> {}", request.Method, logged, response.StatusCode);
        return response;
    }

private:
    void Configure(Slot& slot, const HttpRequestMessage& request, const std::string& url, Exchange& exchange,
                   HeaderList& headers, HeaderList& connectTo) {
        CURL* easy = slot.Easy;
        // A reused slot still points at the Exchange and lists of its previous request, which no
        // longer exist. The reset clears every option but keeps open connections, so all options
        // must be set again below.
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect comes back as a normal response with its Location header, and the caller
        // decides whether to follow it.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Curl must not use signals for its time-outs, as they would affect the whole process and
        // this runs on pool threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);  // verbose output would show the Authorization header
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.ConnectTimeout.count()));
        // Without an overall time-out a long transfer may run on; the low-speed limit below can
        // still end one that stalls.
        if (m_options.Timeout)
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.Timeout->count()));
        if (m_options.LowSpeedBytesPerSecond > 0) {
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, m_options.LowSpeedBytesPerSecond);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_options.LowSpeedTime.count()));
        }
        curl_easy_setopt(easy, CURLOPT_MAXLIFETIME_CONN, kMaxConnectionLifetimeSeconds);
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kMaxConnectionIdleSeconds);
        if (!m_options.CaFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, m_options.CaFile.c_str());
        // curl keeps pointing at the list during the transfer: it lives in the caller's frame.
        for (const auto& entry : m_options.ConnectTo) connectTo.Add(entry);
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.List);

        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
        // Curl has progress reports off by default and would never call OnProgress.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

        if (request.Method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.Method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            // POSTFIELDS already makes the request a POST; other methods such as PUT or DELETE
            // only replace the verb and send their body in the same way.
            if (request.Method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
            // Curl keeps the pointer instead of copying the body. The static empty string gives a
            // request without a body a length of 0 and an address that stays valid.
            const std::string& body = request.Body ? *request.Body : kEmptyBody;
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        }
        headers.Add("Expect:");  // no 100-continue round trip before large bodies
        // A name with nothing after the colon removes the header; otherwise curl would label a
        // posted body as form data.
        headers.Add(request.ContentType.empty() ? "Content-Type:" : "Content-Type: " + request.ContentType);
        if (!request.BearerToken.empty()) headers.Add("Authorization: Bearer " + request.BearerToken);
        for (const auto& header : request.Headers) headers.Add(header.Name + ": " + header.Value);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.List);
    }

    // Drives the transfer until it ends or the token is cancelled.
    static CURLcode Run(Slot& slot, const CancellationToken& token, bool& canceled) {
        while (true) {
            // Checked before each step, so a token cancelled early ends the request before it does
            // any network work.
            if (token.IsCancellationRequested()) {
                canceled = true;
                return CURLE_ABORTED_BY_CALLBACK;
            }
            int running = 0;
            if (const CURLMcode code = curl_multi_perform(slot.Multi, &running); code != CURLM_OK) {
                throw HttpRequestException(std::string("The HTTP transfer failed: ") + curl_multi_strerror(code));
            }
            if (running == 0) break;
            // Waits for socket activity, a wake-up or at most a second. A wake-up sent just before
            // the call is not lost: it makes this poll return at once.
            if (const CURLMcode code = curl_multi_poll(slot.Multi, nullptr, 0, 1000, nullptr); code != CURLM_OK) {
                throw HttpRequestException(std::string("The HTTP transfer failed: ") + curl_multi_strerror(code));
            }
        }
        int queued = 0;
        // perform reports only that nothing runs any more; how the transfer ended is in its DONE
        // message. Without such a message the transfer counts as failed.
        while (CURLMsg* message = curl_multi_info_read(slot.Multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == slot.Easy) return message->data.result;
        }
        return CURLE_RECV_ERROR;
    }

    std::unique_ptr<Slot> TakeSlot() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                // Takes the slot returned last, whose connections are the most likely to be still
                // open. When none is idle, a new one is made outside the lock.
                auto slot = std::move(m_idle.back());
                m_idle.pop_back();
                return slot;
            }
        }
        return std::make_unique<Slot>();
    }

    void ReturnSlot(std::unique_ptr<Slot> slot) {
        std::lock_guard lock(m_mutex);
        // A surplus slot stays in the parameter and is destroyed after the lock is released, so
        // closing its connections does not hold up other requests.
        if (m_idle.size() < kIdleSlotsKept) m_idle.push_back(std::move(slot));
    }

    static inline const std::string kEmptyBody;
    HttpClientOptions m_options;
    std::mutex m_mutex;  // guards m_idle
    std::vector<std::unique_ptr<Slot>> m_idle;
};

HttpClient::HttpClient(HttpClientOptions options) : m_impl(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::Options() const {
    return m_impl->Options();
}

boost::asio::awaitable<HttpResponseMessage> HttpClient::SendAsync(HttpRequestMessage request, CancellationToken token) {
    // The frame holds the client's state, so a client destroyed while a request runs stays valid for it. The
    // job captures by reference (this frame waits for it): by-value captures in a temporary lambda inside
    // co_await are destroyed twice by GCC 12.
    const auto impl = m_impl;
    co_return co_await RunBlocking([&] { return impl->Perform(request, token); });
}

}  // namespace brevantix
