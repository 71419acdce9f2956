// The stand-in's relay, as the relay path uses it: the HTTP latch guarded by "x-latch-token" per session
// and side, the sync barrier, and UDP forwarding once both sides are latched and ready.
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/core/base64.hpp"
#include "tests/connect/signaling_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace brevantix {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using testing::kWait;

// GET `target` from the stand-in with an optional "x-latch-token" header; the response status, or 0 when
// no complete status line arrived within the wait.
int LatchStatus(uint16_t port, const std::string& target, const std::optional<std::string>& latchToken) {
    asio::io_context io;
    std::string response;
    auto exchange = [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (latchToken) request += "x-latch-token: " + *latchToken + "\r\n";
        request += "\r\n";
        co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
        // The stand-in closes the connection after the response.
        co_await asio::async_read(socket, asio::dynamic_buffer(response), asio::as_tuple(asio::use_awaitable));
    };
    asio::co_spawn(io, exchange(), [](std::exception_ptr) {});  // a failure leaves the response incomplete
    io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait) + std::chrono::seconds(2));
    if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(response.substr(9, 3));
}

// A UDP socket on loopback that receives with a time limit.
class UdpEnd {
public:
    UdpEnd() : m_socket(m_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    void SendTo(uint16_t port, const std::string& payload) {
        m_socket.send_to(asio::buffer(payload), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    std::optional<std::string> Receive() {
        std::optional<std::string> received;
        std::vector<char> buffer(2048);
        m_socket.async_receive(asio::buffer(buffer), [&](boost::system::error_code ec, size_t bytes) {
            if (!ec) received.emplace(buffer.data(), bytes);
        });
        m_io.restart();
        m_io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
        if (!received) {
            m_socket.cancel();
            m_io.restart();
            m_io.run();  // let the cancelled receive finish before `buffer` goes away
        }
        return received;
    }

private:
    asio::io_context m_io;
    udp::socket m_socket;
};

class StandInRelayTest : public testing::SignalingTest {};

TEST_F(StandInRelayTest, LatchChecksTheTokenPerSideAndTheRelayForwardsOnceReady) {
    standin::Options options;
    options.Tokens["tok-a"] = standin::Identity{1, "a@example.test", 5, "Studio", false, ""};
    options.Tokens["tok-b"] = standin::Identity{2, "b@example.test", 5, "Studio", false, ""};
    standin::StandIn standIn(options);

    WebSocketSignaling creator(Executor(), standIn.WsBase());
    ASSERT_TRUE(Run(creator.ConnectAsync(Role::Server, std::nullopt, "hw", "tok-a")).first);
    auto room = Await(creator.RoomInfoTcs());
    ASSERT_TRUE(room);
    WebSocketSignaling joiner(Executor(), standIn.WsBase());
    ASSERT_TRUE(Run(joiner.ConnectAsync(Role::Client, room->id, std::nullopt, "tok-b")).first);
    Run(creator.RequestRelayAsync());
    Run(joiner.RequestRelayAsync());
    auto server = Await(creator.RelayInfoTcs());
    auto client = Await(joiner.RelayInfoTcs());
    ASSERT_TRUE(server && client);
    ASSERT_TRUE(server->token && client->token && server->session_id && server->port);
    EXPECT_EQ(server->relay_url_base, standIn.HttpBase());
    EXPECT_EQ(server->relay_host, "127.0.0.1");
    const std::string session = *server->session_id;
    auto latch = [&](const std::string& step, const std::string& letter, const std::optional<std::string>& token) {
        return LatchStatus(standIn.Port(), "/latch/" + step + "/" + session + "/" + letter, token);
    };

    // The client's token opens side "a" only, the server's side "b" only; anything else is 403.
    struct Refused {
        const char* name;
        std::string target;
        std::optional<std::string> token;
    };
    const Refused refused[] = {
        {"no header", "/latch/sync/" + session + "/a", std::nullopt},
        {"other side's token", "/latch/sync/" + session + "/a", server->token},
        {"other side's token on ready", "/latch/ready/" + session + "/b", client->token},
        {"altered token", "/latch/sync/" + session + "/b", std::string("x") + *server->token},
        {"unknown session", "/latch/sync/0000/a", client->token},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(LatchStatus(standIn.Port(), r.target, r.token), 403);
    }

    // The sync barrier gives up with 504 while the relay knows neither endpoint.
    standin::Faults shortBarrier;
    shortBarrier.LatchSyncLimit = std::chrono::milliseconds(200);
    standIn.SetFaults(shortBarrier);
    EXPECT_EQ(latch("sync", "a", client->token), 504);
    standIn.SetFaults({});

    // Each side latches its endpoint with its decoded token; then both syncs pass.
    UdpEnd a, b;
    auto clientToken = Base64DecodeStrictToString(*client->token);
    auto serverToken = Base64DecodeStrictToString(*server->token);
    ASSERT_TRUE(clientToken && serverToken);
    const auto relayPort = static_cast<uint16_t>(*server->port);
    a.SendTo(relayPort, *clientToken);
    b.SendTo(relayPort, *serverToken);
    // Before "ready" nothing is forwarded (the relay reads this long before the ready requests below).
    a.SendTo(relayPort, "early");
    EXPECT_EQ(latch("sync", "a", client->token), 200);
    EXPECT_EQ(latch("sync", "b", server->token), 200);

    // After "ready", each side's datagrams reach the other through the relay.
    EXPECT_EQ(latch("ready", "a", client->token), 200);
    EXPECT_EQ(latch("ready", "b", server->token), 200);
    a.SendTo(relayPort, "from a");
    EXPECT_EQ(b.Receive(), "from a");  // the first datagram b sees: "early" was dropped
    b.SendTo(relayPort, "from b");
    EXPECT_EQ(a.Receive(), "from b");  // the token datagrams themselves were not forwarded either

    Run(joiner.DisposeAsync());
    Run(creator.DisposeAsync());
}

}  // namespace
}  // namespace brevantix
