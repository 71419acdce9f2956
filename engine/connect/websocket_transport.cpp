// The only engine source with Beast WebSocket code (it costs most of this library's compile time).
#include "engine/connect/websocket_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>

namespace brevantix {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using net::use_awaitable;

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Bounds the WebSocket upgrade exchange. Handshake() sets it on the stream once TCP and TLS are
// up, and Close() later replaces it with the caller's timeout.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// The pieces of an address that Connect() and Handshake() need. Host goes to the resolver and the
// certificate check, while HostHeader goes into the upgrade request, so the two differ for IPv6
// literals and explicit ports.
struct ParsedUrl {
    bool Secure = false;
    std::string Host;  // without brackets
    std::string Port;
    std::string HostHeader;
    std::string Target;  // path and query
};

ParsedUrl ParseUrl(const std::string& url) {
    ParsedUrl result;
    std::string_view rest = url;
    auto startsWith = [&](std::string_view prefix) {
        if (rest.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(rest[i])) != prefix[i]) return false;
        }
        return true;
    };
    if (startsWith("wss://")) {
        result.Secure = true;
        rest.remove_prefix(6);
    } else if (startsWith("ws://")) {
        rest.remove_prefix(5);
    } else {
        throw ArgumentException("Invalid WebSocket address: the scheme must be ws or wss.");
    }
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view target = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    // A fragment is meant for the client alone and is not part of an HTTP request target, so it is
    // cut off here.
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) throw ArgumentException("Invalid WebSocket address: user info is not allowed.");
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 literal contains colons itself, so its port is looked for after the closing bracket
    // and not at the last colon.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) throw ArgumentException("Invalid WebSocket address: bad IPv6 literal.");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw ArgumentException("Invalid WebSocket address: bad port.");
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) throw ArgumentException("Invalid WebSocket address: the host is missing.");
    if (!port.empty()) {
        int value = 0;
        for (char c : port) {
            // Testing the value before each multiplication keeps the int from overflowing on long
            // digit strings: the largest value that gets through is 65535, which grows to at most
            // 655359 and is then rejected by the next digit or by the range check after the loop.
            if (c < '0' || c > '9' || value > 65535) throw ArgumentException("Invalid WebSocket address: bad port.");
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) throw ArgumentException("Invalid WebSocket address: bad port.");
    }
    result.Host = std::string(host);
    result.Port = port.empty() ? (result.Secure ? "443" : "80") : std::string(port);
    std::string bracketed = host.find(':') != std::string_view::npos ? "[" + result.Host + "]" : result.Host;
    result.HostHeader = port.empty() ? bracketed : bracketed + ":" + result.Port;
    result.Target = target.empty() ? "/" : std::string(target);
    // A request target has to start with a slash, so a query that directly follows the host gets
    // one: "?a=1" becomes "/?a=1".
    if (result.Target.front() == '?') result.Target.insert(0, "/");
    return result;
}

// Tells a connection that the other side ended from other failures. TCP, HTTP, TLS and WebSocket
// each report that with their own code, so all of these map to the one
// "ConnectionClosedPrematurely" kind.
bool IsPrematureClose(const beast::error_code& ec) {
    return ec == net::error::eof || ec == beast::http::error::end_of_stream || ec == net::ssl::error::stream_truncated ||
           ec == net::error::connection_reset || ec == websocket::error::closed;
}

}  // namespace

// Holds the connection and runs its operations on m_strand. The operations are static coroutines
// that take a shared_ptr by value, so a suspended one keeps the streams and flags alive even after
// the WebSocketTransport is gone.
class WebSocketTransport::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(net::any_io_executor executor) : m_strand(net::make_strand(executor)), m_resolver(m_strand) {}

    // Declared first because the resolver is constructed from it, and members are initialised in
    // declaration order.
    net::strand<net::any_io_executor> m_strand;
    tcp::resolver m_resolver;
    // Declared before m_tls so that it is destroyed after the stream that was built from it.
    std::unique_ptr<ssl::context> m_ssl;
    // Connect() creates either this or m_tls according to the scheme. Both are null until the host
    // has been resolved.
    std::unique_ptr<PlainStream> m_plain;
    std::unique_ptr<TlsStream> m_tls;
    // Changed by the operations on the strand, but atomic because State() reads it from any
    // thread.
    std::atomic<WebSocketState> m_state{WebSocketState::None};

    // On the strand.
    bool m_cancelled = false;
    // The three pending flags tell Cancel() whether an operation is in flight that has to be
    // broken off.
    bool m_readPending = false;
    bool m_writePending = false;
    bool m_connectPending = false;

    // Guards the two close fields, which Receive() writes on the strand while the accessors read
    // them on the caller's thread.
    mutable std::mutex m_closeMutex;
    std::optional<int> m_closeStatus;
    std::optional<std::string> m_closeDescription;

    // Calls f with whichever stream exists. One of them must have been created, which callers
    // ensure by checking the state or the pointers first. f has to return the same type for both
    // streams, since the return type is deduced from both branches.
    template <typename F>
    auto WithStream(F&& f) {
        return m_tls ? f(*m_tls) : f(*m_plain);
    }

    // Drops the TCP connection under every pending operation. On the strand.
    void Abort() {
        beast::error_code ignored;
        m_resolver.cancel();
        if (m_plain) beast::get_lowest_layer(*m_plain).socket().close(ignored);
        if (m_tls) beast::get_lowest_layer(*m_tls).socket().close(ignored);
        auto state = m_state.load();
        // None and Closed are kept: a transport that never connected has nothing to abort, and a
        // finished close handshake must not turn into Aborted.
        if (state != WebSocketState::None && state != WebSocketState::Closed) m_state = WebSocketState::Aborted;
    }

    void ThrowIfCancelled() const {
        if (m_cancelled) throw OperationCanceledException();
    }

    // Turns an error of an established connection into an exception. An aborted operation after a
    // cancel is reported as the cancel, and that path skips Abort() because Cancel() or the
    // destructor has already run it. Other errors drop the connection first, so the state is
    // Aborted by the time the caller sees the exception.
    [[noreturn]] void Fail(const beast::error_code& ec, const char* what) {
        if (m_cancelled && ec == net::error::operation_aborted) throw OperationCanceledException();
        Abort();
        if (IsPrematureClose(ec)) {
            throw WebSocketException("ConnectionClosedPrematurely",
                                     "The remote party closed the WebSocket connection without completing the close "
                                     "handshake (" + ec.message() + ").");
        }
        throw WebSocketException("Faulted", std::string(what) + ": " + ec.message());
    }

    static net::awaitable<void> Connect(std::shared_ptr<Impl> self, std::string url) {
        // Parsing comes before any state change, so a bad address leaves the state at None and the
        // transport can still connect with another one.
        ParsedUrl parsed = ParseUrl(url);
        // Nothing suspends between this test and the change to Connecting, so of two concurrent
        // calls on the strand one gets through and the other throws.
        if (self->m_state != WebSocketState::None) throw InvalidOperationException("WebSocket already connected");
        self->ThrowIfCancelled();
        self->m_state = WebSocketState::Connecting;
        self->m_connectPending = true;
        // A destructor clears the flag because the connect can leave through many throws as well
        // as by finishing.
        struct PendingReset {
            Impl* impl;
            ~PendingReset() { impl->m_connectPending = false; }
        } reset{self.get()};

        auto [resolveEc, endpoints] =
            co_await self->m_resolver.async_resolve(parsed.Host, parsed.Port, net::as_tuple(use_awaitable));
        if (resolveEc) self->FailConnect(resolveEc, "Unable to resolve the host");

        if (parsed.Secure) {
            self->m_ssl = std::make_unique<ssl::context>(ssl::context::tls_client);
            self->m_ssl->set_default_verify_paths();
            // With verify_peer a certificate that fails the chain check or the name check set
            // below ends the handshake with an error.
            self->m_ssl->set_verify_mode(ssl::verify_peer);
            self->m_tls = std::make_unique<TlsStream>(self->m_strand, *self->m_ssl);
            SSL* handle = self->m_tls->next_layer().native_handle();
            beast::error_code addressEc;
            // The error_code overload is used as a test: a host name such as "example.com" sets
            // addressEc instead of throwing. It works for IPv6 because Host carries no brackets.
            net::ip::make_address(parsed.Host, addressEc);
            if (!addressEc) {
                // An address literal is checked against the certificate's IP entries; no SNI for addresses.
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), parsed.Host.c_str());
            } else {
                // Two separate jobs: the first names the host to the server so it can pick a
                // certificate, the second sets the name that the certificate must match. Both have
                // to be set before the TLS handshake starts.
                SSL_set_tlsext_host_name(handle, parsed.Host.c_str());
                SSL_set1_host(handle, parsed.Host.c_str());
            }
        } else {
            self->m_plain = std::make_unique<PlainStream>(self->m_strand);
        }

        // The lambda is a temporary that lives until this co_await finishes, so its captured
        // references stay valid for the coroutine it returns. Storing the awaitable and awaiting
        // it in a later statement would leave them dangling.
        co_await self->WithStream([&](auto& ws) -> net::awaitable<void> { co_await self->Handshake(ws, parsed, endpoints); });
    }

    // Brings the layers up from the bottom: TCP, then TLS for TlsStream, then the WebSocket
    // upgrade. The reference parameters live in the frame of Connect(), which stays suspended
    // meanwhile.
    template <typename Ws>
    net::awaitable<void> Handshake(Ws& ws, const ParsedUrl& parsed, const tcp::resolver::results_type& endpoints) {
        auto& tcpStream = beast::get_lowest_layer(ws);
        // Tries the resolved endpoints in turn until one accepts.
        auto [connectEc, endpoint] = co_await tcpStream.async_connect(endpoints, net::as_tuple(use_awaitable));
        (void)endpoint;
        if (connectEc) FailConnect(connectEc, "Unable to connect to the remote server");
        if constexpr (std::is_same_v<Ws, TlsStream>) {
            // A cancel can arrive when the awaited step has already succeeded, so no error code
            // would report it. The flag is therefore checked again between steps.
            ThrowIfCancelled();
            auto [tlsEc] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, net::as_tuple(use_awaitable));
            if (tlsEc) {
                std::string detail = tlsEc.message();
                // Read while the TLS session still holds the handshake's outcome. When
                // verification was the cause, this gives the actual reason, such as an expired
                // certificate, in place of the general handshake error.
                long verify = SSL_get_verify_result(ws.next_layer().native_handle());
                if (verify != X509_V_OK) detail = X509_verify_cert_error_string(verify);
                if (m_cancelled) throw OperationCanceledException();
                Abort();
                if (IsPrematureClose(tlsEc)) {
                    throw WebSocketException("ConnectionClosedPrematurely",
                                             "The server closed the connection during the TLS handshake.");
                }
                throw WebSocketException("Faulted", "The TLS handshake failed: " + detail);
            }
        }
        ThrowIfCancelled();
        // There is no idle timeout and there are no keep-alive pings, so a receive may wait for as
        // long as the server stays silent.
        websocket::stream_base::timeout timeouts{kHandshakeTimeout, websocket::stream_base::none(), false};
        ws.set_option(timeouts);
        // Our callers cap inbound messages themselves; Beast's own limit stays far above theirs.
        ws.read_message_max(64ull * 1024 * 1024);
        websocket::response_type response;
        auto [wsEc] = co_await ws.async_handshake(response, parsed.HostHeader, parsed.Target, net::as_tuple(use_awaitable));
        if (wsEc) {
            if (m_cancelled) throw OperationCanceledException();
            Abort();
            // The server answered with ordinary HTTP, so the response holds its status: a 403
            // yields "The server returned status code '403' when status code '101' was expected."
            if (wsEc == websocket::error::upgrade_declined) {
                throw WebSocketException("NotAWebSocket", "The server returned status code '" +
                                                              std::to_string(response.result_int()) +
                                                              "' when status code '101' was expected.");
            }
            if (IsPrematureClose(wsEc)) {
                throw WebSocketException("ConnectionClosedPrematurely",
                                         "The remote party closed the WebSocket connection without completing the "
                                         "close handshake.");
            }
            throw WebSocketException("Faulted", "The WebSocket handshake failed: " + wsEc.message());
        }
        m_state = WebSocketState::Open;
    }

    // The counterpart of Fail() for resolving and TCP connecting. Here a set cancel flag wins over
    // whatever error code came back.
    [[noreturn]] void FailConnect(const beast::error_code& ec, const char* what) {
        if (m_cancelled) throw OperationCanceledException();
        Abort();
        throw WebSocketException("Faulted", std::string(what) + ": " + ec.message());
    }

    // Reads at most one buffer of data, so a 10-byte message read with a 4-byte buffer can arrive
    // as 4, 4 and 2 bytes, with EndOfMessage set on the last. The span does not own its memory:
    // the caller must keep the buffer alive until the operation ends.
    static net::awaitable<WebSocketFragment> Receive(std::shared_ptr<Impl> self, std::span<char> buffer) {
        self->ThrowIfCancelled();
        // Tests the streams and not the state, so a receive after the connection closed or aborted
        // reaches the stream and gets its error from there.
        if (!self->m_plain && !self->m_tls) throw InvalidOperationException("WebSocket not connected");
        self->m_readPending = true;
        auto result = co_await self->WithStream([&](auto& ws) -> net::awaitable<WebSocketFragment> {
            auto [ec, bytes] =
                co_await ws.async_read_some(net::buffer(buffer.data(), buffer.size()), net::as_tuple(use_awaitable));
            self->m_readPending = false;
            // The close handshake is an expected end, so it is returned as a fragment with Close
            // set and not thrown.
            if (ec == websocket::error::closed) {
                {
                    std::lock_guard lock(self->m_closeMutex);
                    const auto& reason = ws.reason();
                    // A close frame may carry no status. Both optionals then stay empty.
                    if (reason.code != websocket::close_code::none) {
                        self->m_closeStatus = static_cast<int>(reason.code);
                        self->m_closeDescription = std::string(reason.reason.data(), reason.reason.size());
                    }
                }
                // Set after the close fields are stored, so a thread that sees this Closed can
                // already read them.
                self->m_state = WebSocketState::Closed;
                co_return WebSocketFragment{0, true, true};
            }
            if (ec) self->Fail(ec, "Receive failed");
            co_return WebSocketFragment{bytes, ws.is_message_done(), false};
        });
        co_return result;
    }

    // Needs the state Open, so sends are refused as soon as Close() has begun. The text is taken
    // by value because the write refers to its bytes until it completes, and the coroutine frame
    // keeps them alive.
    static net::awaitable<void> Send(std::shared_ptr<Impl> self, std::string text) {
        self->ThrowIfCancelled();
        if (self->m_state != WebSocketState::Open) throw InvalidOperationException("WebSocket not connected");
        self->m_writePending = true;
        co_await self->WithStream([&](auto& ws) -> net::awaitable<void> {
            ws.text(true);
            auto [ec, bytes] = co_await ws.async_write(net::buffer(text), net::as_tuple(use_awaitable));
            (void)bytes;
            self->m_writePending = false;
            if (ec) self->Fail(ec, "Send failed");
        });
    }

    // Does nothing unless the connection is open, so a repeated call returns at once. It neither
    // tests m_cancelled nor sets a pending flag, so a cancelled transport whose connection is
    // still open can close in an orderly way.
    static net::awaitable<void> Close(std::shared_ptr<Impl> self, int status, std::string description,
                                      std::chrono::milliseconds timeout) {
        if (self->m_state != WebSocketState::Open) co_return;
        // Changed before the first suspension, which keeps a second Close() or a new Send() from
        // starting meanwhile.
        self->m_state = WebSocketState::CloseSent;
        co_await self->WithStream([&](auto& ws) -> net::awaitable<void> {
            websocket::stream_base::timeout timeouts{timeout, websocket::stream_base::none(), false};
            ws.set_option(timeouts);
            // A control frame holds at most 125 bytes of payload and the status code takes 2,
            // which leaves 123 for the reason.
            if (description.size() > 123) description.resize(123);
            auto [ec] = co_await ws.async_close(
                websocket::close_reason(static_cast<websocket::close_code>(status), description), net::as_tuple(use_awaitable));
            if (ec) {
                // A failed or timed-out close is not thrown: the connection is dropped, and the
                // caller can learn of it from the state.
                self->Abort();
            } else {
                self->m_state = WebSocketState::Closed;
            }
        });
    }
};

namespace {

// Runs `operation` on the connection's strand and resumes the caller outside it: a caller resumed
// inline on the strand would hold the strand for as long as it runs (an event handler that blocks
// would then block the connection's close).
template <typename T>
net::awaitable<T> OnStrand(net::strand<net::any_io_executor>& strand, net::awaitable<T> operation) {
    // A co_await is not allowed inside a catch block, so the failure is stored and rethrown after
    // the hop off the strand. That way success and failure both resume the caller outside it.
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        result.emplace(co_await net::co_spawn(strand, std::move(operation), use_awaitable));
    } catch (...) {
        failure = std::current_exception();
    }
    // Posts to the executor of the awaiting coroutine, not to the strand.
    co_await net::post(use_awaitable);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

// The same steps for operations without a result, since std::optional<void> does not exist.
net::awaitable<void> OnStrand(net::strand<net::any_io_executor>& strand, net::awaitable<void> operation) {
    std::exception_ptr failure;
    try {
        co_await net::co_spawn(strand, std::move(operation), use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await net::post(use_awaitable);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

WebSocketTransport::WebSocketTransport(net::any_io_executor executor) : m_impl(std::make_shared<Impl>(executor)) {}

WebSocketTransport::~WebSocketTransport() {
    // Pending operations hold the implementation; drop the connection so that they end.
    net::post(m_impl->m_strand, [impl = m_impl] {
        impl->m_cancelled = true;
        impl->Abort();
    });
}

// The body starts when the result is awaited and reads m_impl then, so the transport must still
// exist at that point. The operation afterwards holds its own reference. The three methods below
// work the same way.
net::awaitable<void> WebSocketTransport::ConnectAsync(std::string url) {
    auto operation = Impl::Connect(m_impl, std::move(url));
    co_await OnStrand(m_impl->m_strand, std::move(operation));
}

net::awaitable<WebSocketFragment> WebSocketTransport::ReceiveAsync(std::span<char> buffer) {
    auto operation = Impl::Receive(m_impl, buffer);
    co_return co_await OnStrand(m_impl->m_strand, std::move(operation));
}

net::awaitable<void> WebSocketTransport::SendTextAsync(std::string text) {
    auto operation = Impl::Send(m_impl, std::move(text));
    co_await OnStrand(m_impl->m_strand, std::move(operation));
}

net::awaitable<void> WebSocketTransport::CloseAsync(int status, std::string description,
                                                    std::chrono::milliseconds timeout) {
    auto operation = Impl::Close(m_impl, status, std::move(description), timeout);
    co_await OnStrand(m_impl->m_strand, std::move(operation));
}

// Returns before the cancel takes effect, as the work is queued on the strand. An idle connection
// stays open with just the flag set, which leaves CloseAsync() usable.
void WebSocketTransport::Cancel() {
    net::post(m_impl->m_strand, [impl = m_impl] {
        impl->m_cancelled = true;
        if (impl->m_readPending || impl->m_writePending || impl->m_connectPending) impl->Abort();
    });
}

// A snapshot: the strand may change the state right after it is read.
WebSocketState WebSocketTransport::State() const { return m_impl->m_state.load(); }

// Empty until Receive() has seen a close frame that carries a status.
std::optional<int> WebSocketTransport::CloseStatus() const {
    std::lock_guard lock(m_impl->m_closeMutex);
    return m_impl->m_closeStatus;
}

std::optional<std::string> WebSocketTransport::CloseDescription() const {
    std::lock_guard lock(m_impl->m_closeMutex);
    return m_impl->m_closeDescription;
}

}  // namespace brevantix
