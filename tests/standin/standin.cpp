// The stand-in's WebSocket and HTTP server (its only Beast source) and the UDP relay. Plain HTTP requests go to
// the routes of the other outside services first.
#include "tests/standin/standin.hpp"

#include "tests/standin/hub_service.hpp"
#include "tests/standin/relay_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace brevantix::standin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using net::use_awaitable;
using nlohmann::json;

namespace {

// A session's reconnect code (64 letters and digits) used as a room id.
constexpr size_t kReconnectCodeLength = 64;

std::string RandomBytes(size_t count) {
    std::string bytes(count, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count));
    return bytes;
}

// Two digits per byte, high half first: the 16 bytes asked for a room or relay id give 32
// characters.
std::string RandomHex(size_t bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : RandomBytes(bytes)) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// I, O, 0 and 1 are absent, which leaves exactly 32 characters. 256 is a multiple of 32, so c % 32
// favours none of them; an alphabet of another length needs another divisor.
std::string RoomCode() {
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string code;
    for (unsigned char c : RandomBytes(6)) code += kAlphabet[c % 32];
    return code;
}

// Sized for 4 characters per started group of 3 bytes: a 24-byte relay token gives 32.
// EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An escape that is cut short or not hexadecimal is kept as it stands, and '+' becomes a space:
// "a%20b+c%4" decodes to "a b c%4".
std::string PercentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = HexValue(text[i + 1]);
            int lo = HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i] == '+' ? ' ' : text[i];
    }
    return out;
}

// Splits before it decodes, so an escaped '&' or '=' stays inside its value. A pair without '=' is
// skipped and a repeated name keeps its last value: "/x?a=1&b&a=2" gives only a = 2.
std::map<std::string, std::string> ParseQuery(std::string_view target) {
    std::map<std::string, std::string> result;
    auto q = target.find('?');
    if (q == std::string_view::npos) return result;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos) result[PercentDecode(pair.substr(0, eq))] = PercentDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return result;
}

// data goes in as a JSON string, even when it is serialized JSON itself, so a receiver parses such
// a message twice.
std::string Message(const std::string& type, const std::string& data) {
    return json{{"type", type}, {"data", data}}.dump();
}

enum class SessionKind { RoomCreator, RoomJoiner, HubOwner, HubMember };

// One queued item for Writer: a message, or a close when Close is set, in which case the other
// fields are not used. FragmentBytes 0 hands the payload over in one write.
struct OutFrame {
    std::string Payload;
    bool Binary = false;
    size_t FragmentBytes = 0;
    std::optional<websocket::close_reason> Close;
};

// State of one relayed pair, with the side as index in each array. A side's endpoint comes from
// its token datagram over UDP, and Ready from its request to the ready latch over HTTP; ForwardRun
// needs both kinds.
struct RelaySession {
    std::string Id;
    std::string TokenBytes[2];  // [0] side "a" (client), [1] side "b" (server)
    std::optional<udp::endpoint> Endpoint[2];
    bool Ready[2] = {false, false};
};

struct Room;
class HubPeer;

// One WebSocket connection, used on the io thread. Other code calls Send, which only queues;
// Writer alone writes to Ws, because Beast allows one outstanding write per stream. Room and
// HubPeer point back weakly, so InRoom and Hub form no ownership cycle.
struct Session {
    explicit Session(tcp::socket socket, net::io_context& io) : Ws(std::move(socket)), Wake(io) {
        // Never expires by itself: Writer sleeps on it until Send or SessionEnded cancels the
        // wait.
        Wake.expires_at(net::steady_timer::time_point::max());
    }
    websocket::stream<beast::tcp_stream> Ws;
    net::steady_timer Wake;
    std::deque<OutFrame> Queue;
    bool Closed = false;
    SessionKind Kind = SessionKind::RoomCreator;
    std::optional<Identity> Who;
    std::string PublicKey;
    std::string Token;
    std::shared_ptr<Room> InRoom;
    std::shared_ptr<HubPeer> Hub;  // a socket of the hub endpoint, as the hub service sees it

    void Send(OutFrame frame) {
        if (Closed) return;
        Queue.push_back(std::move(frame));
        // If Writer is busy with a frame there is no wait to cancel, and it finds the new one when
        // it next checks the queue.
        Wake.cancel();
    }
    void SendText(std::string text) { Send(OutFrame{std::move(text), false, 0, std::nullopt}); }
};

// The room map and the sessions inside share ownership, so a room taken out of the map lives on
// while a session is in it. The weak links free a side's place once its session is gone.
struct Room {
    std::string Code;
    std::string SessionId;
    std::weak_ptr<Session> Creator;
    std::weak_ptr<Session> Joiner;
    std::shared_ptr<RelaySession> Relay;
};

}  // namespace

// Starts from default faults, so a key left out returns to its default instead of keeping the
// current setting. Malformed JSON or a value of the wrong type throws. Delays are whole
// milliseconds: {"RelayInfoDelay": 250} waits a quarter of a second.
Faults FaultsFromJson(const std::string& text) {
    json doc = json::parse(text);
    Faults faults;
    auto ms = [&](const char* name, std::chrono::milliseconds& out) {
        if (doc.contains(name)) out = std::chrono::milliseconds(doc[name].get<int64_t>());
    };
    auto flag = [&](const char* name, bool& out) {
        if (doc.contains(name)) out = doc[name].get<bool>();
    };
    // An explicit null means the same as an absent key: no forced status.
    auto status = [&](const char* name, std::optional<int>& out) {
        if (doc.contains(name) && !doc[name].is_null()) out = doc[name].get<int>();
    };
    status("CloseAtConnectStatus", faults.CloseAtConnectStatus);
    if (doc.contains("CloseAtConnectReason")) faults.CloseAtConnectReason = doc["CloseAtConnectReason"].get<std::string>();
    if (doc.contains("FramesAfterConnect")) {
        for (const auto& frame : doc["FramesAfterConnect"]) {
            faults.FramesAfterConnect.push_back(ExtraFrame{frame.value("Payload", std::string()),
                                                           frame.value("Binary", false),
                                                           frame.value("FragmentBytes", size_t{0})});
        }
    }
    flag("RoomInfoWithoutEx", faults.RoomInfoWithoutEx);
    flag("DuplicateAnswer", faults.DuplicateAnswer);
    ms("RelayInfoDelay", faults.RelayInfoDelay);
    flag("DropRelayInfo", faults.DropRelayInfo);
    flag("RelayUnavailable", faults.RelayUnavailable);
    status("LatchSyncStatus", faults.LatchSyncStatus);
    ms("LatchSyncDelay", faults.LatchSyncDelay);
    status("LatchReadyStatus", faults.LatchReadyStatus);
    ms("LatchReadyDelay", faults.LatchReadyDelay);
    ms("LatchSyncLimit", faults.LatchSyncLimit);
    flag("RelayNeverForwards", faults.RelayNeverForwards);
    if (doc.contains("DropMessageTypes")) {
        for (const auto& type : doc["DropMessageTypes"]) faults.DropMessageTypes.insert(type.get<std::string>());
    }
    if (doc.contains("DelayMessageTypes")) {
        for (const auto& [type, delay] : doc["DelayMessageTypes"].items()) {
            faults.DelayMessageTypes[type] = std::chrono::milliseconds(delay.get<int64_t>());
        }
    }
    if (doc.contains("UnreachableAnswers")) faults.UnreachableAnswers = doc["UnreachableAnswers"].get<int>();
    if (doc.contains("UnreachableOffers")) faults.UnreachableOffers = doc["UnreachableOffers"].get<int>();
    // Each field has a fallback: {"AfterType": "offer"} alone closes the creator's socket with
    // status 1000 after an offer has been sent to it.
    if (doc.contains("CloseSideAfter") && doc["CloseSideAfter"].is_object()) {
        const auto& side = doc["CloseSideAfter"];
        faults.CloseSideAfter = CloseSide{side.value("Creator", true), side.value("AfterType", std::string()),
                                          side.value("Status", 1000), side.value("Reason", std::string())};
    }
    ReadHubFaults(text, faults);
    return faults;
}

namespace {
// A hub endpoint socket handed to the hub service; it outlives neither its session's use nor the server.
class HubPeer final : public IHubSocket {
public:
    HubPeer(std::weak_ptr<Session> session, std::function<void(Session&, int, std::string)> close)
        : m_session(std::move(session)), m_close(std::move(close)) {}
    void SendText(std::string text) override {
        // The session may have ended since the hub service got this socket; the text is then
        // dropped.
        if (auto session = m_session.lock()) session->SendText(std::move(text));
    }
    void Close(int status, std::string reason) override {
        if (auto session = m_session.lock()) m_close(*session, status, std::move(reason));
    }

private:
    std::weak_ptr<Session> m_session;
    std::function<void(Session&, int, std::string)> m_close;
};
}  // namespace

// Runs the servers on one io_context with one thread. Sessions, rooms and relays are touched only
// by coroutines and handlers there and need no lock; StandIn's methods reach the faults, targets,
// refusals and routes under m_mutex and the sessions by posting through Run. A connection starts
// in Connection, which answers plain requests in a loop; an upgrade turns it into a session with a
// Writer beside its Reader.
class StandIn::Impl final : public IHubServiceHost {
public:
    explicit Impl(Options options)
        : m_options(std::move(options)),
          m_faults(m_options.InitialFaults),
          m_acceptor(m_io, tcp::endpoint(net::ip::make_address("127.0.0.1"), m_options.Port)),
          m_udp(m_io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        // Read back from the sockets, since with port 0 the system makes the choice.
        m_port = m_acceptor.local_endpoint().port();
        m_relayPort = m_udp.local_endpoint().port();
        m_refused = m_options.RefusedTokens;
        m_routes = m_options.Routes;
    }

    // Separate from the constructor, so that the thread starts only when the whole object exists,
    // the hub service included. The two coroutines begin once the thread enters run().
    void Start() {
        Impl* self = this;
        net::co_spawn(m_io, Accept(self), net::detached);
        net::co_spawn(m_io, RelayLoop(self), net::detached);
        m_thread = std::thread([self] { self->m_io.run(); });
    }

    // Unfinished coroutines are destroyed with the io_context, after the thread has stopped.
    void Stop() {
        // The destructor calls Stop again after an explicit call; only the first one does the
        // work.
        if (m_stopped.exchange(true)) return;
        m_io.stop();
        if (m_thread.joinable()) m_thread.join();
        // With the thread joined, no handler can be using these containers any more.
        m_sessions.clear();
        m_rooms.clear();
    }

    // ---- what the hub service needs ----

    Faults CurrentFaults() override { return GetFaults(); }

    // The first request for a key creates the relay and later ones share it, so the two sides of a
    // pair meet only if they ask with the same key.
    void RequestRelay(const std::string& key, int side, std::function<void(std::string)> deliver) override {
        auto& relay = m_hubRelays[key];
        if (!relay) relay = NewRelay();
        SendRelayInfo(relay, side, std::move(deliver));
    }

    // Hub data comes without a frame, so it is wrapped in a minimal one for the functions that
    // change room frames, and unwrapped afterwards. The counters are shared with the rooms: with
    // UnreachableAnswers 2, the first two answers are changed whether they pass through a room or
    // a hub.
    std::string ApplyCandidateFaults(const std::string& type, std::string data) override {
        const Faults faults = GetFaults();
        std::string frame = json{{"data", data}}.dump();
        if (type == "answer" && m_answersRelayed++ < faults.UnreachableAnswers) frame = UnreachableAnswer(frame);
        if (type == "offer" && m_offersRelayed++ < faults.UnreachableOffers) frame = UnreachableOffer(frame);
        return json::parse(frame)["data"].get<std::string>();
    }

    // The handler holds the timer, because destroying the timer would cancel the wait. The action
    // runs on the io thread, and not at all if the wait ends with an error.
    void After(std::chrono::milliseconds delay, std::function<void()> action) override {
        auto timer = std::make_shared<net::steady_timer>(m_io, delay);
        timer->async_wait([timer, action = std::move(action)](const beast::error_code& ec) {
            if (!ec) action();
        });
    }

    // Returns a copy, so the caller works with one consistent set while another thread may be
    // replacing it.
    Faults GetFaults() {
        std::lock_guard lock(m_mutex);
        return m_faults;
    }

    // Hands f to the io thread and returns without waiting for it; this is how other threads reach
    // the containers that have no lock.
    template <typename F>
    void Run(F f) {
        net::post(m_io, std::move(f));
    }

    // ---- accepting ----

    static net::awaitable<void> Accept(Impl* self) {
        while (true) {
            auto [ec, socket] = co_await self->m_acceptor.async_accept(net::as_tuple(use_awaitable));
            if (ec) co_return;
            // Each connection gets its own coroutine, so a slow client does not hold up the next
            // accept.
            net::co_spawn(self->m_io, Connection(self, std::move(socket)), net::detached);
        }
    }

    // Serves one TCP connection, request after request. The buffer lives outside the loop because
    // a read may already have taken in bytes of the next request.
    static net::awaitable<void> Connection(Impl* self, tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        while (true) {
            http::request<http::string_body> request;
            auto [ec, n] = co_await http::async_read(stream, buffer, request, net::as_tuple(use_awaitable));
            (void)n;
            if (ec) co_return;
            if (websocket::is_upgrade(request)) {
                // The session builds its own stream on the socket, so it is taken out of this one.
                // This coroutine then lasts as long as the session's Reader.
                tcp::socket upgraded = stream.release_socket();
                co_await self->Upgrade(self, std::move(upgraded), std::move(request));
                co_return;
            }
            // Routes are asked before the built-in paths, so a route that answers a /control/ or
            // /latch/ target hides the handler below.
            if (auto routed = self->Route(request)) {
                if (!co_await WriteRouted(stream, request, std::move(*routed))) co_return;
                continue;
            }
            auto response = co_await self->HandleHttp(request);
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, response, net::as_tuple(use_awaitable));
            (void)wn;
            if (wec || !request.keep_alive()) co_return;
        }
    }

    // ---- routes of the other outside services ----

    std::optional<HttpExchangeResponse> Route(const http::request<http::string_body>& request) {
        std::vector<std::shared_ptr<IHttpRoute>> routes;
        {
            std::lock_guard lock(m_mutex);
            // Copied so that the handlers run without the lock: one that calls AddRoute or
            // GetFaults would otherwise deadlock on it.
            routes = m_routes;
        }
        if (routes.empty()) return std::nullopt;
        HttpExchangeRequest exchange;
        exchange.Method = std::string(request.method_string());
        exchange.Target = std::string(request.target());
        exchange.Path = exchange.Target.substr(0, exchange.Target.find('?'));
        exchange.Query = ParseQuery(exchange.Target);
        for (const auto& field : request) {
            std::string name(field.name_string());
            // HTTP header names ignore case, so routes find them in lower case. A repeated header
            // keeps its last value.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            exchange.Headers[name] = std::string(field.value());
        }
        exchange.Body = request.body();
        // The first route with an answer wins, in the order they were added. Handle runs on the io
        // thread, so a slow answer should use the response's Delay, which waits on a timer, and
        // not block here.
        for (const auto& route : routes) {
            if (auto response = route->Handle(exchange)) return response;
        }
        return std::nullopt;
    }

    // Writes a route's answer; false when the connection is done.
    static net::awaitable<bool> WriteRouted(beast::tcp_stream& stream, const http::request<http::string_body>& request,
                                            HttpExchangeResponse routed) {
        if (routed.Delay.count() > 0) {
            net::steady_timer timer(stream.get_executor(), routed.Delay);
            co_await timer.async_wait(net::as_tuple(use_awaitable));
        }
        http::response<http::string_body> response{static_cast<http::status>(routed.Status), request.version()};
        if (!routed.ContentType.empty()) response.set(http::field::content_type, routed.ContentType);
        for (const auto& [name, value] : routed.Headers) response.set(name, value);
        response.body() = std::move(routed.Body);
        // A stalled answer is announced as the last one on its connection, since no other could
        // follow half a body.
        response.keep_alive(request.keep_alive() && !routed.StallBody);
        // Sets Content-Length from the full body. That is why the client keeps waiting when only
        // half of it is sent below.
        response.prepare_payload();
        if (!routed.StallBody) {
            auto [ec, n] = co_await http::async_write(stream, response, net::as_tuple(use_awaitable));
            (void)n;
            co_return !ec && request.keep_alive();
        }
        // Headers and half the body, then silence until the client gives up.
        http::response_serializer<http::string_body> serializer(response);
        auto [hec, hn] = co_await http::async_write_header(stream, serializer, net::as_tuple(use_awaitable));
        (void)hn;
        if (hec) co_return false;
        const std::string& body = response.body();
        // Written past the serializer, straight to the socket. Half is rounded down: a body of 5
        // bytes sends 2.
        auto [bec, bn] = co_await net::async_write(stream.socket(), net::buffer(body.data(), body.size() / 2),
                                                   net::as_tuple(use_awaitable));
        (void)bn;
        if (bec) co_return false;
        char sink[256];
        while (true) {
            // What the client still sends is thrown away; the read is there to notice that it has
            // gone.
            auto [rec, rn] = co_await stream.socket().async_read_some(net::buffer(sink), net::as_tuple(use_awaitable));
            (void)rn;
            if (rec) co_return false;
        }
    }

    // ---- WebSocket sessions ----

    net::awaitable<void> Upgrade(Impl* self, tcp::socket socket, http::request<http::string_body> request) {
        std::string target(request.target());
        std::string path = target.substr(0, target.find('?'));
        auto query = ParseQuery(target);
        auto session = std::make_shared<Session>(std::move(socket), m_io);
        auto [ec] = co_await session->Ws.async_accept(request, net::as_tuple(use_awaitable));
        if (ec) co_return;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the checks below, so the targets of refused sessions are listed as
            // well, with their query strings.
            m_targets.push_back(target);
        }
        m_sessions.insert(session);
        // The checks below only queue frames and closes; Writer sends them in the order they were
        // queued.
        net::co_spawn(m_io, Writer(self, session), net::detached);

        Faults faults = GetFaults();
        // Queued ahead of a close or the first room message, so these frames arrive first.
        for (const auto& extra : faults.FramesAfterConnect) {
            session->Send(OutFrame{extra.Payload, extra.Binary, extra.FragmentBytes, std::nullopt});
        }
        if (faults.CloseAtConnectStatus) {
            CloseSession(*session, *faults.CloseAtConnectStatus, faults.CloseAtConnectReason);
        } else if (path != "/ws/rooms" && path != "/ws/hub") {
            CloseSession(*session, 1008, "unknown endpoint");
        } else {
            session->Token = query["token"];
            session->PublicKey = query["public_key"];
            // Asked before the known tokens, so a refusal also works for a token that has an
            // identity in the options.
            if (auto refused = RefusalOf(session->Token)) {
                CloseSession(*session, *refused, "refused");
            } else if (!session->Token.empty() && !m_options.Tokens.count(session->Token)) {
                // A session without a token is let in with no identity; a token that is given must
                // be known.
                CloseSession(*session, 4000, "session expired");
            } else {
                if (!session->Token.empty()) session->Who = m_options.Tokens.at(session->Token);
                if (path == "/ws/rooms") {
                    OpenRoomSession(session, query);
                } else {
                    OpenHubSession(session, query);
                }
            }
        }
        // Reached after a refusal too: the session is read until its stream ends, and only then
        // does SessionEnded remove it.
        co_await Reader(self, session, path == "/ws/rooms");
    }

    std::optional<int> RefusalOf(const std::string& token) {
        std::lock_guard lock(m_mutex);
        auto refused = m_refused.find(token);
        if (refused == m_refused.end()) return std::nullopt;
        return refused->second;
    }

    void CloseSession(Session& session, int status, std::string reason) {
        // Goes through the queue, so frames already waiting are sent before the close, and frames
        // queued behind it are not sent.
        session.Send(OutFrame{{}, false, 0, websocket::close_reason(static_cast<websocket::close_code>(status), reason)});
    }

    static net::awaitable<void> Writer(Impl* self, std::shared_ptr<Session> session) {
        (void)self;
        while (!session->Closed) {
            if (session->Queue.empty()) {
                // A cancelled wait is the normal wake-up, so its error is ignored. The expiry is
                // then set to the far future again for the next sleep.
                co_await session->Wake.async_wait(net::as_tuple(use_awaitable));
                session->Wake.expires_at(net::steady_timer::time_point::max());
                continue;
            }
            OutFrame frame = std::move(session->Queue.front());
            session->Queue.pop_front();
            beast::error_code ec;
            if (frame.Close) {
                // Set before the close handshake is awaited, so that Send takes no more frames
                // while it runs.
                session->Closed = true;
                std::tie(ec) = co_await session->Ws.async_close(*frame.Close, net::as_tuple(use_awaitable));
                break;
            }
            session->Ws.binary(frame.Binary);
            if (frame.FragmentBytes == 0 || frame.Payload.size() <= frame.FragmentBytes) {
                std::tie(ec, std::ignore) =
                    co_await session->Ws.async_write(net::buffer(frame.Payload), net::as_tuple(use_awaitable));
            } else {
                // Goes out as WebSocket fragments with only the last marked final: 10 bytes with
                // FragmentBytes 4 are sent as 4, 4 and 2.
                for (size_t offset = 0; offset < frame.Payload.size() && !ec; offset += frame.FragmentBytes) {
                    size_t count = std::min(frame.FragmentBytes, frame.Payload.size() - offset);
                    bool last = offset + count == frame.Payload.size();
                    std::tie(ec, std::ignore) = co_await session->Ws.async_write_some(
                        last, net::buffer(frame.Payload.data() + offset, count), net::as_tuple(use_awaitable));
                }
            }
            if (ec) break;
        }
        // Also reached after a failed write, so that Send stops filling a queue that nobody
        // empties. The clean-up is left to Reader.
        session->Closed = true;
    }

    static net::awaitable<void> Reader(Impl* self, std::shared_ptr<Session> session, bool room) {
        beast::flat_buffer buffer;
        while (true) {
            auto [ec, n] = co_await session->Ws.async_read(buffer, net::as_tuple(use_awaitable));
            (void)n;
            if (ec) break;
            std::string text = beast::buffers_to_string(buffer.data());
            // async_read appends to the buffer, so without this the next message would arrive with
            // this one in front of it.
            buffer.consume(buffer.size());
            // Frames that arrive once the session is closed are ignored but still read, since only
            // a read error ends the loop.
            if (session->Closed) continue;
            if (room) {
                self->HandleRoomFrame(session, text);
            } else if (session->Hub) {
                self->m_hub.Received(session->Hub, text);
            }
        }
        self->SessionEnded(session);
    }

    // Called by Reader when the socket has ended. Cancelling Wake lets a sleeping Writer see
    // Closed and finish, which gives up its hold on the session.
    void SessionEnded(const std::shared_ptr<Session>& session) {
        session->Closed = true;
        session->Wake.cancel();
        m_sessions.erase(session);
        if (auto room = session->InRoom) {
            // Sent directly and not through SendRoomMessage, so the message faults do not touch
            // presence. The room stays in the map, and the side that left can come back to it.
            auto other = (session->Kind == SessionKind::RoomCreator ? room->Joiner : room->Creator).lock();
            if (other) other->SendText(Message("presence", "offline"));
        }
        if (session->Hub) m_hub.Closed(session->Hub);
    }

    // ---- rooms ----

    void OpenRoomSession(const std::shared_ptr<Session>& session, std::map<std::string, std::string>& query) {
        // References into a std::map stay valid when a later lookup inserts a missing key. A
        // missing parameter reads as an empty string.
        const std::string& role = query["role"];
        const std::string& roomId = query["room_id"];
        if (role == "server") {
            session->Kind = SessionKind::RoomCreator;
            std::shared_ptr<Room> room;
            if (!roomId.empty()) {
                auto it = m_rooms.find(roomId);
                // Only the length tells a reconnect code from a room code. An unknown id of any
                // other length is refused with 4010 below.
                if (it == m_rooms.end() && roomId.size() == kReconnectCodeLength) {
                    // A reconnect: the creator opens the room named by the session's reconnect code.
                    auto reopened = std::make_shared<Room>();
                    reopened->Code = roomId;
                    reopened->SessionId = RandomHex(16);
                    it = m_rooms.emplace(roomId, reopened).first;
                }
                if (it == m_rooms.end()) return CloseSession(*session, 4010, "room not found");
                room = it->second;
            } else {
                room = std::make_shared<Room>();
                room->Code = RoomCode();
                room->SessionId = RandomHex(16);
                m_rooms[room->Code] = room;
            }
            // A creator that comes back takes over the creator's place, while a second joiner is
            // turned away below.
            room->Creator = session;
            session->InRoom = room;
            json info{{"id", room->Code}};
            if (!GetFaults().RoomInfoWithoutEx) info["ex"] = m_options.RoomExpirySeconds;
            SendRoomMessage(session, "room_info", Message("room_info", info.dump()));
            // Peer info needs both sides, so whichever arrives second triggers it. For a creator
            // that means a joiner is already in the room it returns to, and room_info still goes
            // out first.
            if (room->Joiner.lock()) SendPeerInfo(*room);
        } else if (role == "client") {
            session->Kind = SessionKind::RoomJoiner;
            auto it = m_rooms.find(roomId);
            if (roomId.empty() || it == m_rooms.end()) return CloseSession(*session, 4010, "room not found");
            auto room = it->second;
            // lock() asks for a live session: once an earlier joiner's session has been released,
            // its place is free again.
            if (room->Joiner.lock()) return CloseSession(*session, 4011, "transfer already in progress");
            room->Joiner = session;
            session->InRoom = room;
            if (room->Creator.lock()) SendPeerInfo(*room);
        } else {
            CloseSession(*session, 1008, "unknown role");
        }
    }

    // The order of the arguments decides who the text is for, so SendPeerInfo calls this twice
    // with the sessions swapped.
    static std::string PeerInfoFor(const Session& local, const Session& remote, const std::string& sessionId) {
        auto facts = [](const Session& session) {
            HubSocketFacts facts;
            facts.Who = session.Who;
            facts.PublicKey = session.PublicKey;
            return facts;
        };
        return PeerInfoText(facts(local), facts(remote), sessionId);
    }

    // Both sides must be alive, because both are dereferenced. The callers have just set one and
    // checked the other.
    void SendPeerInfo(Room& room) {
        auto creator = room.Creator.lock();
        auto joiner = room.Joiner.lock();
        SendRoomMessage(creator, "peer_info", Message("peer_info", PeerInfoFor(*creator, *joiner, room.SessionId)));
        SendRoomMessage(joiner, "peer_info", Message("peer_info", PeerInfoFor(*joiner, *creator, room.SessionId)));
    }

    // A room message under the faults: swallowed, held back, or (an answer or an offer) pointed at a closed port.
    void SendRoomMessage(const std::shared_ptr<Session>& to, const std::string& type, std::string text) {
        // One copy of the faults decides about the whole message, even if they are replaced
        // meanwhile.
        const Faults faults = GetFaults();
        // Comes before the counters, so a dropped answer or offer does not use up one of the
        // unreachable ones.
        if (faults.DropMessageTypes.count(type) != 0) return;
        // The counter moves with each answer, changed or not: with UnreachableAnswers 1, the first
        // answer sees 0 and is changed, the second sees 1 and passes as it is.
        if (type == "answer" && m_answersRelayed++ < faults.UnreachableAnswers) text = UnreachableAnswer(text);
        if (type == "offer" && m_offersRelayed++ < faults.UnreachableOffers) text = UnreachableOffer(text);
        // The chosen side's close follows the message itself.
        std::optional<CloseSide> close;
        // Creator is compared with the receiver: the side that gets the message is closed, not the
        // one that sent it.
        if (faults.CloseSideAfter && faults.CloseSideAfter->AfterType == type &&
            (to->Kind == SessionKind::RoomCreator) == faults.CloseSideAfter->Creator) {
            close = faults.CloseSideAfter;
        }
        const auto delay = faults.DelayMessageTypes.find(type);
        if (delay == faults.DelayMessageTypes.end() || delay->second.count() <= 0) {
            to->SendText(std::move(text));
            if (close) CloseSession(*to, close->Status, close->Reason);
            return;
        }
        // Only this message waits, so later ones without a delay overtake it. The handler keeps
        // the session and the timer alive until then, and SendText does nothing if the session has
        // closed in the meantime.
        auto timer = std::make_shared<net::steady_timer>(m_io, delay->second);
        timer->async_wait([this, to, text = std::move(text), timer, close](const beast::error_code& ec) {
            if (ec) return;
            to->SendText(text);
            if (close) CloseSession(*to, close->Status, close->Reason);
        });
    }

    // The answer frame with its candidates replaced by one closed loopback UDP port.
    std::string UnreachableAnswer(const std::string& text) {
        return WithClosedPort(text, [this](json& answer) {
            answer["candidates"] = json::array({"127.0.0.1:" + std::to_string(ClosedUdpPort())});
        });
    }

    // The offer frame with the client's addresses and ports replaced by that closed port.
    std::string UnreachableOffer(const std::string& text) {
        return WithClosedPort(text, [this](json& offer) {
            offer["client_ips"] = json::array({"127.0.0.1"});
            offer["client_ports"] = json::array({ClosedUdpPort()});
        });
    }

    // The room frame with its data object changed by `change`; any other frame as it is.
    template <typename Change>
    std::string WithClosedPort(const std::string& text, Change change) {
        // With exceptions off, bad input parses to a value that is not an object. A malformed
        // frame, or one whose data is not a JSON object inside a string, therefore passes through
        // unchanged.
        json frame = json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame.contains("data") || !frame["data"].is_string()) return text;
        json data = json::parse(frame["data"].get<std::string>(), nullptr, false);
        if (!data.is_object()) return text;
        change(data);
        frame["data"] = data.dump();
        return frame.dump();
    }

    uint16_t ClosedUdpPort() {
        if (m_closedUdpPort == 0) {
            // Binding to port 0 finds a free port, and the probe gives it up at the end of the
            // block, so that nothing listens there. The number is kept, so all changed frames name
            // the same port; 0 means none has been chosen yet.
            udp::socket probe(m_io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
            m_closedUdpPort = probe.local_endpoint().port();
        }
        return m_closedUdpPort;
    }

    void HandleRoomFrame(const std::shared_ptr<Session>& session, const std::string& text) {
        auto room = session->InRoom;
        // A session that was refused on connecting has no room, and its frames end here.
        if (!room) return;
        if (text == "@destroy_room") {
            // Later joiners no longer find the room by its code, while the sessions inside still
            // hold it and go on exchanging messages.
            m_rooms.erase(room->Code);
            return;
        }
        if (text == "@request_relay") {
            // The two sides share the room's relay: the first request creates it, and a request
            // from the other side gets the other token of the same relay.
            if (!room->Relay) room->Relay = NewRelay();
            int side = session->Kind == SessionKind::RoomJoiner ? 0 : 1;
            // Held weakly, so that a delayed delivery does not keep a departed session alive.
            std::weak_ptr<Session> target = session;
            SendRelayInfo(room->Relay, side, [target](std::string data) {
                if (auto s = target.lock()) s->SendText(Message("relay_info", data));
            });
            return;
        }
        json frame = json::parse(text, nullptr, false);
        if (!frame.is_object() || !frame.contains("type") || !frame["type"].is_string()) return;
        std::string type = frame["type"];
        // Only these types are passed on to the other side; anything else, malformed frames
        // included, is dropped without a reply.
        if (type != "offer" && type != "answer" && type != "swap_roles") return;
        auto other = (session->Kind == SessionKind::RoomCreator ? room->Joiner : room->Creator).lock();
        if (!other) return;
        // The extra copy goes first and past the faults: with UnreachableAnswers 1, the peer gets
        // the true answer and then the changed one.
        if (type == "answer" && GetFaults().DuplicateAnswer) other->SendText(text);
        SendRoomMessage(other, type, text);
    }

    // ---- relay allocation ----

    std::shared_ptr<RelaySession> NewRelay() {
        auto relay = std::make_shared<RelaySession>();
        relay->Id = RandomHex(16);
        // Each side has a token of its own, which is how a datagram or a latch request is matched
        // to its side.
        relay->TokenBytes[0] = RandomBytes(24);
        relay->TokenBytes[1] = RandomBytes(24);
        // Nothing takes a relay out again, so the relay's loops walk every one made since the
        // start.
        m_relays[relay->Id] = relay;
        return relay;
    }

    // side 0 is the client ("a"), side 1 the server ("b").
    void SendRelayInfo(const std::shared_ptr<RelaySession>& relay, int side,
                       std::function<void(std::string)> deliver) {
        Faults faults = GetFaults();
        // The requester hears nothing at all, unlike with RelayUnavailable, which still answers,
        // with relay_available false.
        if (faults.DropRelayInfo) return;
        json info;
        if (faults.RelayUnavailable) {
            info = json{{"relay_available", false}};
        } else {
            // Only the asking side's token goes out. port is that of the UDP relay, while
            // relay_url_base names the HTTP port where the latch requests go.
            info = json{{"relay_available", true},
                        {"relay_host", "127.0.0.1"},
                        {"port", m_relayPort},
                        {"token", Base64(relay->TokenBytes[side])},
                        {"role", side == 0 ? "client" : "server"},
                        {"relay_url_base", "http://127.0.0.1:" + std::to_string(m_port)},
                        {"session_id", relay->Id}};
        }
        // Without a delay, deliver runs before this method returns; with one, it runs later from
        // the timer.
        if (faults.RelayInfoDelay.count() == 0) return deliver(info.dump());
        auto timer = std::make_shared<net::steady_timer>(m_io, faults.RelayInfoDelay);
        timer->async_wait([timer, deliver, text = info.dump()](beast::error_code) { deliver(text); });
    }

    // ---- hubs ----

    void OpenHubSession(const std::shared_ptr<Session>& session, std::map<std::string, std::string>& query) {
        const std::string& role = query["role"];
        if (role != "server" && role != "client") return CloseSession(*session, 1008, "unknown role");
        session->Kind = role == "server" ? SessionKind::HubOwner : SessionKind::HubMember;
        // The peer gets only a weak reference to the session, because the session owns the peer.
        // Its close goes through the frame queue like any other.
        session->Hub = std::make_shared<HubPeer>(session, [this](Session& s, int status, std::string reason) {
            CloseSession(s, status, std::move(reason));
        });
        HubSocketFacts facts;
        facts.Owner = session->Kind == SessionKind::HubOwner;
        facts.Code = query["code"];
        facts.Who = session->Who;
        facts.PublicKey = session->PublicKey;
        // Kind and Hub are set by now, and Reader starts only after this returns, so the hub
        // service learns of the socket before it gets the first frame from it.
        m_hub.Opened(session->Hub, std::move(facts));
    }

    // ---- relay: HTTP latch and UDP forwarding ----

    net::awaitable<http::response<http::string_body>> HandleHttp(const http::request<http::string_body>& request) {
        // The answer is 404 unless a branch below sets another status.
        http::response<http::string_body> response{http::status::not_found, request.version()};
        std::string target(request.target());
        if (request.method() == http::verb::post && target == "/control/faults") {
            try {
                // Parsed before anything is assigned, so a bad body answers 400 with the parser's
                // message and leaves the current faults as they are.
                Faults faults = FaultsFromJson(request.body());
                std::lock_guard lock(m_mutex);
                m_faults = faults;
                m_answersRelayed = 0;
                m_offersRelayed = 0;
                response.result(http::status::ok);
            } catch (const std::exception& e) {
                response.result(http::status::bad_request);
                response.body() = e.what();
            }
            co_return response;
        }
        if (request.method() == http::verb::post && target.starts_with("/control/close-all")) {
            auto query = ParseQuery(target);
            // A missing or non-numeric status reads as 0, fails the range check and answers 400.
            int status = std::atoi(query["status"].c_str());
            if (status < 1000 || status > 4999) {
                response.result(http::status::bad_request);
                co_return response;
            }
            // This only queues the closes. Sessions leave m_sessions later, in SessionEnded, so
            // the iteration is not disturbed.
            for (const auto& session : m_sessions) CloseSession(*session, status, query["reason"]);
            response.result(http::status::ok);
            co_return response;
        }
        // /latch/{sync|ready}/{session}/{a|b}
        std::vector<std::string> parts;
        // Starts behind the leading slash: "/latch/sync/ID/a" gives 4 parts. A trailing slash adds
        // an empty fifth, and a query string stays in the last part, so both end in the 404 below.
        for (size_t start = 1; start <= target.size();) {
            size_t slash = target.find('/', start);
            parts.push_back(target.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        if (request.method() != http::verb::get || parts.size() != 4 || parts[0] != "latch" ||
            (parts[1] != "sync" && parts[1] != "ready") || (parts[3] != "a" && parts[3] != "b")) {
            response.body() = "not found";
            co_return response;
        }
        bool sync = parts[1] == "sync";
        int side = parts[3] == "a" ? 0 : 1;
        auto relayIt = m_relays.find(parts[2]);
        auto header = request.find("x-latch-token");
        // An unknown session and a wrong token get the same 403. The side comes from the path, so
        // a token opens only its own side's latch.
        if (relayIt == m_relays.end() || header == request.end() ||
            std::string(header->value()) != Base64(relayIt->second->TokenBytes[side])) {
            response.result(http::status::forbidden);
            response.body() = "invalid latch token";
            co_return response;
        }
        // Other handlers run during the waits below, so the relay is held here. The faults, too,
        // are those in force when the request was accepted.
        auto relay = relayIt->second;
        Faults faults = GetFaults();
        auto delay = sync ? faults.LatchSyncDelay : faults.LatchReadyDelay;
        if (delay.count() > 0) {
            net::steady_timer timer(m_io, delay);
            co_await timer.async_wait(net::as_tuple(use_awaitable));
        }
        // Comes after the delay, so the two faults combine. A forced status on the ready latch
        // also leaves Ready unset, and that side's datagrams are then not forwarded.
        auto forced = sync ? faults.LatchSyncStatus : faults.LatchReadyStatus;
        if (forced) {
            response.result(static_cast<unsigned>(*forced));
            response.body() = "forced status";
            co_return response;
        }
        if (!sync) {
            relay->Ready[side] = true;
            response.result(http::status::ok);
            co_return response;
        }
        // The sync barrier: both sides' endpoints known, within the limit.
        auto deadline = std::chrono::steady_clock::now() + faults.LatchSyncLimit;
        net::steady_timer poll(m_io);
        // RelayLoop sets the endpoints on this same thread while the coroutine waits. If both are
        // already known the answer is immediate; with a limit of 0, a missing one gives 504
        // without a wait.
        while (!(relay->Endpoint[0] && relay->Endpoint[1])) {
            if (std::chrono::steady_clock::now() >= deadline) {
                response.result(http::status::gateway_timeout);
                response.body() = "peer did not arrive";
                co_return response;
            }
            poll.expires_after(std::chrono::milliseconds(10));
            co_await poll.async_wait(net::as_tuple(use_awaitable));
        }
        response.result(http::status::ok);
        co_return response;
    }

    // The UDP relay: a side's token datagram latches its address; every other datagram from a latched side goes to
    // the other side once both are ready. A sender's run of datagrams goes on as one run, segmented as it came.
    static net::awaitable<void> RelayLoop(Impl* self) {
        // Uses the descriptor without owning it; m_udp still closes it.
        RelaySocket socket(self->m_udp.native_handle());
        while (true) {
            // Waits for readiness but reads nothing, which leaves the datagrams to ReadQueued. If
            // its bounded read leaves some behind, the next wait ends at once, and other handlers
            // get a turn in between.
            auto [ec] = co_await self->m_udp.async_wait(udp::socket::wait_read, net::as_tuple(use_awaitable));
            if (ec == net::error::operation_aborted || !self->m_udp.is_open()) co_return;
            // Looked up once per wake-up, not per datagram. Tokens are still latched when
            // forwarding is off, so the sync barrier can still be passed.
            const bool forward = !self->GetFaults().RelayNeverForwards;
            socket.ReadQueued([self, &socket, forward](const RelaySocket::Received& received) {
                self->RelayReceived(socket, received, forward);
            });
        }
    }

    // Cuts a received buffer back into datagrams and forwards the stretches between tokens. With
    // Segment 24 and Length 72, a token in the middle makes it send the first 24 bytes, skip the
    // token and send the last 24.
    void RelayReceived(RelaySocket& socket, const RelaySocket::Received& received, bool forward) {
        udp::endpoint from;
        // Copies the raw address first; resize then records its length, so that from can be stored
        // and compared like any other endpoint.
        std::memcpy(from.data(), received.From, std::min<size_t>(received.FromLength, from.capacity()));
        from.resize(received.FromLength);
        const uint8_t* run = received.Data;  // datagrams not yet forwarded
        auto flush = [&](const uint8_t* end) {
            if (forward && end > run) ForwardRun(socket, from, run, static_cast<size_t>(end - run), received.Segment);
        };
        const uint8_t* const end = received.Data + received.Length;
        const uint8_t* datagram = received.Data;
        // The test comes last because an empty datagram has Length 0 and still needs one pass.
        do {
            const size_t length = std::min<size_t>(received.Segment, static_cast<size_t>(end - datagram));
            bool latched = false;
            for (auto& [id, relay] : m_relays) {
                for (int side = 0; side < 2; ++side) {
                    const std::string& token = relay->TokenBytes[side];
                    // Length and bytes must both match; anything else counts as payload.
                    if (token.size() == length && std::memcmp(token.data(), datagram, length) == 0) {
                        // The first address stays: a repeated token is taken out of the stream but
                        // does not move the side to another address.
                        if (!relay->Endpoint[side]) relay->Endpoint[side] = from;
                        latched = true;
                    }
                }
            }
            if (latched) {
                // What came before the token goes out first and the next run starts behind it, so
                // order is kept and the token itself is not forwarded.
                flush(datagram);
                run = datagram + length;
            } else if (length == 0 && forward) {
                ForwardRun(socket, from, datagram, 0, 0);  // an empty datagram goes on too
            }
            datagram += length;
        } while (datagram < end);
        // Sends what follows the last token; without a token that is the whole buffer in one run.
        flush(end);
    }

    void ForwardRun(RelaySocket& socket, const udp::endpoint& from, const uint8_t* data, size_t length,
                    size_t segment) {
        for (auto& [id, relay] : m_relays) {
            for (int side = 0; side < 2; ++side) {
                // The sender's address must be latched and its ready latch passed, and the peer's
                // address must be known; otherwise the run is dropped without notice. An endpoint
                // that is not set compares unequal to from.
                if (relay->Endpoint[side] == from && relay->Ready[side] && relay->Endpoint[1 - side]) {
                    const udp::endpoint& to = *relay->Endpoint[1 - side];
                    // Send returns how many datagrams left, so the total counts datagrams and not
                    // runs.
                    m_forwarded += socket.Send(to.data(), static_cast<socklen_t>(to.size()), data, length, segment);
                }
            }
        }
    }

    // Declared first, because m_faults and m_acceptor are initialised from it. It is not changed
    // afterwards, so the io thread reads the tokens without a lock.
    Options m_options;
    mutable std::mutex m_mutex;  // guards m_faults, m_targets, m_refused, m_routes
    Faults m_faults;
    std::vector<std::string> m_targets;
    std::map<std::string, int> m_refused;
    std::vector<std::shared_ptr<IHttpRoute>> m_routes;

    // Declared before the sockets and containers below, so it is destroyed after them. Suspended
    // coroutines go with it, and so do the sessions they still hold.
    net::io_context m_io;
    tcp::acceptor m_acceptor;
    udp::socket m_udp;
    // Both ports are set in the constructor and stay the same, so other threads read them without
    // a lock.
    uint16_t m_port = 0;
    uint16_t m_relayPort = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopped{false};
    // Counted on the io thread and read from others, hence atomic.
    std::atomic<uint64_t> m_forwarded{0};
    // Room message faults: answers and offers relayed since the faults were last set (any thread), the closed port
    // (io thread only).
    std::atomic<int> m_answersRelayed{0};
    std::atomic<int> m_offersRelayed{0};
    uint16_t m_closedUdpPort = 0;

    // On the io thread.
    std::set<std::shared_ptr<Session>> m_sessions;
    std::map<std::string, std::shared_ptr<Room>> m_rooms;
    std::map<std::string, std::shared_ptr<RelaySession>> m_relays;
    std::map<std::string, std::shared_ptr<RelaySession>> m_hubRelays;  // by hub member connection id
    // Declared last, so it is destroyed first, while the host it calls back is still whole.
    HubService m_hub{*this};
};

StandIn::StandIn(Options options) : m_impl(std::make_unique<Impl>(std::move(options))) { m_impl->Start(); }

StandIn::~StandIn() { Stop(); }

void StandIn::Stop() {
    m_impl->Stop();
}

uint16_t StandIn::Port() const { return m_impl->m_port; }
uint16_t StandIn::RelayPort() const { return m_impl->m_relayPort; }
std::string StandIn::WsBase() const { return "ws://127.0.0.1:" + std::to_string(Port()); }
std::string StandIn::HttpBase() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void StandIn::SetFaults(Faults faults) {
    std::lock_guard lock(m_impl->m_mutex);
    m_impl->m_faults = std::move(faults);
    // Restarts both counts, so the new limits apply from the next answer and offer on.
    m_impl->m_answersRelayed = 0;
    m_impl->m_offersRelayed = 0;
}

Faults StandIn::GetFaults() const { return m_impl->GetFaults(); }

void StandIn::RefuseToken(std::string token, int closeStatus) {
    std::lock_guard lock(m_impl->m_mutex);
    // Looked up when a socket connects, so open sessions are not affected. A second call for the
    // same token replaces the status.
    m_impl->m_refused[std::move(token)] = closeStatus;
}

std::vector<std::string> StandIn::HubEnvelopeTypes() const { return m_impl->m_hub.ReceivedTypes(); }

std::pair<int, int> StandIn::HubSockets() const {
    const auto counts = m_impl->m_hub.Counts();
    return {counts.Owners, counts.Members};
}

void StandIn::CloseAll(int status, std::string reason) {
    // The sessions belong to the io thread, so the work is posted and the call returns without
    // waiting for the closes. Once the context has been stopped, the handler no longer runs.
    m_impl->Run([impl = m_impl.get(), status, reason] {
        for (const auto& session : impl->m_sessions) impl->CloseSession(*session, status, reason);
    });
}

void StandIn::AddRoute(std::shared_ptr<IHttpRoute> route) {
    std::lock_guard lock(m_impl->m_mutex);
    // Added at the end, so an earlier route that answers the same request keeps it.
    m_impl->m_routes.push_back(std::move(route));
}

std::vector<std::string> StandIn::AcceptedTargets() const {
    std::lock_guard lock(m_impl->m_mutex);
    return m_impl->m_targets;
}

uint64_t StandIn::ForwardedDatagrams() const { return m_impl->m_forwarded.load(); }

}  // namespace brevantix::standin
