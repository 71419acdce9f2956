// The relay latch of a session: UDP punching towards the relay from the QUIC port while the HTTP "sync" request
// runs, then the "ready" request. The latch token is a secret: it travels only in the request header and the
// datagrams, and is never logged (libcurl's verbose output stays off).
#include <curl/curl.h>
#include <cxxabi.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/transfer/peer_connection_options.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_flow.hpp"
#include "engine/transfer/quic_peer_flow_support.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxErrorBody = 64 * 1024;

std::string TrimAsciiWhiteSpace(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string ShortTypeName(const std::exception& e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    const auto pos = name.rfind("::");
    return pos == std::string::npos ? name : name.substr(pos + 2);
}

void EnsureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct LatchResponse {
    long Status = 0;
    std::string Body;
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    const size_t room = kMaxErrorBody > body->size() ? kMaxErrorBody - body->size() : 0;
    body->append(data, std::min(bytes, room));
    return bytes;
}

// One GET with the latch header, on a blocking-pool thread. The request polls in short steps so that a
// cancellation ends it promptly; the 10 s limit surfaces as a cancellation, like the caller's own.
LatchResponse LatchGet(const std::string& url, const std::string& latchToken, const CancellationToken& token) {
    EnsureCurlInitialised();
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    struct Cleanup {
        CURL*& easy;
        CURLM*& multi;
        curl_slist*& headers;
        ~Cleanup() {
            if (multi && easy) curl_multi_remove_handle(multi, easy);
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
            if (headers) curl_slist_free_all(headers);
        }
    } cleanup{easy, multi, headers};
    if (!easy || !multi) {
        throw HttpRequestException("The HTTP client could not be created.");
    }
    const std::string header = "x-latch-token: " + latchToken;
    headers = curl_slist_append(nullptr, header.c_str());
    LatchResponse response;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);  // the header is a secret
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(QuicPeer::RelayLatchRequestTimeout).count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.Body);
    curl_multi_add_handle(multi, easy);

    auto wake = token.Register([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (running > 0) {
        token.ThrowIfCancellationRequested();
        if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
            throw HttpRequestException(std::string("The latch request failed: ") + curl_multi_strerror(code));
        }
        if (running > 0) {
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    }
    wake.Dispose();
    int queued = 0;
    CURLcode result = CURLE_OK;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            result = message->data.result;
        }
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
        throw OperationCanceledException("The latch request timed out.");
    }
    if (result != CURLE_OK) {
        throw HttpRequestException(std::string("The latch request failed: ") + curl_easy_strerror(result));
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.Status);
    return response;
}

asio::awaitable<LatchResponse> LatchGetAsync(std::string url, std::string latchToken, CancellationToken token) {
    // A named closure: GCC 12 destroys the captures of a closure temporary inside co_await twice.
    auto request = [url, latchToken, token] { return LatchGet(url, latchToken, token); };
    LatchResponse response = co_await RunBlocking(std::move(request));
    co_return response;
}

bool IsSuccess(long status) {
    return status >= 200 && status <= 299;
}

// One latch step: "sync" or "ready".
asio::awaitable<void> LatchStepAsync(const char* step, std::string url, std::string latchToken,
                                     CancellationToken token) {
    try {
        LatchResponse response = co_await LatchGetAsync(url, latchToken, token);
        if (!IsSuccess(response.Status)) {
            spdlog::error("[Relay] Latch {} failed. Status={} Url={} Error={}", step, response.Status, url,
                          response.Body);
            throw HttpRequestException(fmt::format("Relay latch {} failed with status {}", step, response.Status),
                                       static_cast<int>(response.Status));
        }
        spdlog::debug("[Relay] Latch {} completed successfully.", step);
    } catch (...) {
        LogException(spdlog::level::err, fmt::format("[Relay] Latch {} request failed", step),
                     std::current_exception());
        throw;
    }
}

}  // namespace

std::optional<std::string> QuicPeer::RelayFailureReason() const {
    std::lock_guard lock(m_flow->m_relayMutex);
    return m_flow->m_relayFailureReason;
}

void QuicPeer::SetRelayFailureReason(std::string reason, bool overwrite) {
    std::lock_guard lock(m_flow->m_relayMutex);
    if (overwrite || !m_flow->m_relayFailureReason) {
        m_flow->m_relayFailureReason = std::move(reason);
    }
}

std::string QuicPeer::DescribeRelayFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return "exception: " + ShortTypeName(e) + ": " + e.what();
    } catch (...) {
        return "exception: unknown: unknown error";
    }
}

asio::awaitable<void> QuicPeer::RunRelayCoordinationAsync(std::string relayUrlBase, std::string sessionId,
                                                          std::string role, std::string relayHost,
                                                          std::int32_t relayPort, std::string latchToken,
                                                          std::int32_t localPort, CancellationToken cancellation) {
    spdlog::debug("[Relay] Starting HTTP latch coordination. UrlBase={} SessionId={} Role={}", relayUrlBase, sessionId,
                  role);
    const std::string token = TrimAsciiWhiteSpace(latchToken);
    std::string base = relayUrlBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string syncUrl = base + "/latch/sync/" + sessionId + "/" + role;
    const std::string readyUrl = base + "/latch/ready/" + sessionId + "/" + role;

    CancellationSource punchSource = CancellationSource::CreateLinked(cancellation);
    const auto executor = co_await asio::this_coro::executor;
    Task<void> punching = SpawnTask(
        executor,
        SendRelayHolePunchingPacketsUntilCancelledAsync(relayHost, relayPort, token, localPort, punchSource.Token()),
        "relay punch loop");

    std::exception_ptr failure;
    try {
        co_await LatchStepAsync("sync", syncUrl, token, cancellation);
    } catch (...) {
        failure = std::current_exception();
    }

    punchSource.Cancel();
    try {
        co_await punching.WaitAsync();
    } catch (const OperationCanceledException&) {
        // the normal end of the loop
    } catch (...) {
        LogException(spdlog::level::err, "[Relay] UDP punch loop failed while stopping", std::current_exception());
        failure = std::current_exception();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    // No datagrams during ready.
    co_await LatchStepAsync("ready", readyUrl, token, cancellation);
}

asio::awaitable<void> QuicPeer::SendRelayHolePunchingPacketsUntilCancelledAsync(std::string relayHost,
                                                                                std::int32_t relayPort,
                                                                                std::string latchToken,
                                                                                std::int32_t localPort,
                                                                                CancellationToken cancellation) {
    using asio::ip::udp;
    spdlog::debug("[Relay] Starting UDP punch loop to {}:{} from local port {}", relayHost, relayPort, localPort);
    const auto executor = co_await asio::this_coro::executor;
    std::optional<udp::socket> socket;
    try {
        const IpEndpoint relayEndPoint = ParseRelayEndPoint(relayHost, relayPort);
        const auto& address = relayEndPoint.Address;
        const udp::endpoint relay(address, relayEndPoint.Port);
        const auto payload = Base64DecodeStrict(TrimAsciiWhiteSpace(latchToken));
        if (!payload) {
            throw FormatException("The latch token is not a valid Base-64 string.");
        }
        socket.emplace(executor);
        try {
            if (address.is_v6()) {
                socket->open(udp::v6());
                socket->set_option(asio::ip::v6_only(false));
                socket->set_option(asio::socket_base::reuse_address(true));
                socket->bind(udp::endpoint(asio::ip::address_v6::any(), static_cast<std::uint16_t>(localPort)));
            } else {
                socket->open(udp::v4());
                socket->set_option(asio::socket_base::reuse_address(true));
                socket->bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(localPort)));
            }
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::system::errc::address_in_use || e.code() == boost::system::errc::permission_denied) {
                std::throw_with_nested(InvalidOperationException(
                    "Unable to bind local UDP port " + std::to_string(localPort) +
                    " for relay hole punching because it is already in use or access is denied."));
            }
            throw;
        }
        std::uint64_t count = 0;
        while (!cancellation.IsCancellationRequested()) {
            co_await socket->async_send_to(asio::buffer(*payload), relay, asio::use_awaitable);
            ++count;
            if (count % 20 == 0) {
                spdlog::debug("[Relay] Punch loop packets sent: {}", count);
            }
            co_await Delay(RelayPunchInterval, cancellation);
        }
    } catch (const OperationCanceledException&) {
        spdlog::debug("[Relay] UDP punch loop cancelled.");
        throw;
    } catch (...) {
        LogException(spdlog::level::err, "[Relay] UDP punch loop failed", std::current_exception());
        throw;
    }
}

}  // namespace brevantix
