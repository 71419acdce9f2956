#include "engine/connect/hub_signaling_socket.hpp"
#include "engine/net/signaling_records.hpp"
#include "engine/connect/signaling_text.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "engine/receive/sha256_hex.hpp"
#include "tests/connect/signaling_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brevantix {
namespace {

using testing::kWait;
using testing::Received;
using Disconnect = std::pair<std::optional<int>, std::optional<std::string>>;

class HubSignalingSocketTest : public testing::SignalingTest {
protected:
    struct Socket {
        Socket(boost::asio::any_io_executor executor, const std::string& base)
            : Hub(std::make_unique<HubSignalingSocket>(executor, base)) {
            Hub->OnEnvelope().Add([this](HubSignalingEnvelope e) { Envelopes.Push(e); });
            Hub->OnDisconnected().Add([this](std::optional<int> s, std::optional<std::string> d) {
                Disconnects.Push({s, d});
            });
        }
        std::unique_ptr<HubSignalingSocket> Hub;
        Received<HubSignalingEnvelope> Envelopes;
        Received<Disconnect> Disconnects;
    };

    std::unique_ptr<Socket> NewSocket(const standin::StandIn& standIn) {
        return std::make_unique<Socket>(Executor(), standIn.WsBase());
    }
};

standin::Options HubOptions() {
    standin::Options options;
    options.Tokens["owner-tok"] = standin::Identity{1, "owner@example.test", 9, "Owner Studio", false, ""};
    options.Tokens["member-tok"] = standin::Identity{2, "m@example.test", 3, "Client Co", false, ""};
    return options;
}

TEST(HubSignalingQuery, BuildsQueryInOrder) {
    EXPECT_EQ(HubSignalingSocket::BuildQuery(false, std::nullopt, "t", "k", "h"),
              "role=server&hardware_hash=h&token=t&public_key=k");
    EXPECT_EQ(HubSignalingSocket::BuildQuery(false, std::nullopt, " ", "", std::nullopt), "role=server");
    EXPECT_EQ(HubSignalingSocket::BuildQuery(true, "A+/=", "t k", "k", "h"), "role=client&code=A%2B%2F%3D&token=t%20k&public_key=k");
    EXPECT_EQ(HubSignalingSocket::BuildQuery(true, std::nullopt, std::nullopt, std::nullopt, "h"), "role=client&code=");
    // What the connect log line shows of a query: nothing of the codes and credentials.
    EXPECT_EQ(signaling_text::MaskUrl("ws://h/ws/hub?role=client&code=AB12&token=t&public_key=k"),
              "ws://h/ws/hub?role=client&code=***&token=***&public_key=***");
    EXPECT_EQ(signaling_text::MaskUrl("ws://h/ws/rooms?role=server&room_id=R123&hardware_hash=h"),
              "ws://h/ws/rooms?role=server&room_id=R1\u2026&hardware_hash=***");
}

TEST_F(HubSignalingSocketTest, EnvelopesAreRoutedByConnectionId) {
    standin::StandIn standIn(HubOptions());
    auto owner = NewSocket(standIn);
    ASSERT_TRUE(Run(owner->Hub->ConnectHostAsync("owner-tok", "OPK", "hw-owner")).first);
    auto ready = owner->Envelopes.Pop();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->Type, "hub_host_ready");
    // The public code of a server code: the first 20 hex digits of the SHA-256 of the 32 bytes it spells.
    const std::string serverCode(64, 'A');
    const std::string hub = Sha256Hex::Of(std::string(32, '\xAA')).substr(0, 20);
    const std::string grouped = hub.substr(0, 4) + "-" + hub.substr(4, 4) + "-" + hub.substr(8, 4) + "-" +
                                hub.substr(12, 4) + "-" + hub.substr(16, 4);
    Run(owner->Hub->SendAsync("hub_project_register", serverCode, std::nullopt, hub));
    auto registered = owner->Envelopes.Pop();
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->Type, "hub_project_registered");

    auto first = NewSocket(standIn);
    auto second = NewSocket(standIn);
    ASSERT_TRUE(Run(first->Hub->ConnectAsync(true, hub, "member-tok", "MPK", "ignored-hw")).first);
    auto joined = owner->Envelopes.Pop();
    ASSERT_TRUE(Run(second->Hub->ConnectAsync(true, grouped, std::nullopt, std::nullopt,
                                              std::nullopt))
                    .first);
    auto joinedSecond = owner->Envelopes.Pop();
    ASSERT_TRUE(joined && joinedSecond);
    EXPECT_EQ(joined->Type, "peer_info");
    EXPECT_EQ(ReadPeerInfo(joined->Data.value_or(""))->remote_email, "m@example.test");

    Run(first->Hub->SendAsync("offer", "{\"from\":1}"));
    auto fromFirst = owner->Envelopes.Pop();
    Run(second->Hub->SendAsync("offer", "{\"from\":2}"));
    auto fromSecond = owner->Envelopes.Pop();
    ASSERT_TRUE(fromFirst && fromSecond);
    EXPECT_EQ(fromFirst->Data, "{\"from\":1}");
    EXPECT_EQ(fromFirst->HubCode, hub);
    EXPECT_EQ(fromFirst->ConnectionId, joined->ConnectionId);
    EXPECT_EQ(fromSecond->ConnectionId, joinedSecond->ConnectionId);
    ASSERT_TRUE(fromFirst->ConnectionId && fromSecond->ConnectionId);
    EXPECT_NE(fromFirst->ConnectionId, fromSecond->ConnectionId);
    auto targets = standIn.AcceptedTargets();
    EXPECT_EQ(targets.at(0), "/ws/hub?role=server&hardware_hash=hw-owner&token=owner-tok&public_key=OPK");

    // Owner frames reach only the member named by connection_id.
    Run(owner->Hub->SendAsync("answer", "{\"to\":2}", fromSecond->ConnectionId, hub));
    Run(owner->Hub->SendAsync("answer", "{\"to\":1}", fromFirst->ConnectionId, hub));
    auto atSecond = second->Envelopes.Pop();
    auto atFirst = first->Envelopes.Pop();
    ASSERT_TRUE(atSecond && atFirst);
    EXPECT_EQ(atSecond->Data, "{\"to\":2}");
    EXPECT_EQ(atFirst->Data, "{\"to\":1}");

    // relay_request gets relay_info; both sides of one member connection share a session.
    Run(first->Hub->SendAsync("relay_request", "{}"));
    Run(owner->Hub->SendAsync("relay_request", "{}", fromFirst->ConnectionId, hub));
    auto memberRelay = first->Envelopes.Pop();
    auto ownerRelay = owner->Envelopes.Pop();
    ASSERT_TRUE(memberRelay && ownerRelay);
    EXPECT_EQ(ownerRelay->Type, "relay_info");
    EXPECT_EQ(ownerRelay->ConnectionId, fromFirst->ConnectionId);
    auto memberInfo = ReadRelayInfo(memberRelay->Data.value_or(""));
    auto ownerInfo = ReadRelayInfo(ownerRelay->Data.value_or(""));
    EXPECT_EQ(memberInfo->session_id, ownerInfo->session_id);
    EXPECT_EQ(memberInfo->role, "client");
    EXPECT_EQ(ownerInfo->role, "server");

    // An unknown connection id comes back as an error envelope.
    Run(owner->Hub->SendAsync("answer", "{}", std::string("nobody"), hub));
    auto error = owner->Envelopes.Pop();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Type, "error");
    EXPECT_EQ(ReadHubSignalingError(error->Data.value_or(""))->Code, "unknown_connection");

    // A closed socket's send fails with signaling_disconnected.
    Run(first->Hub->CloseAsync());
    try {
        Run(first->Hub->SendAsync("offer", "{}"));
        ADD_FAILURE() << "expected HubSignalingClosedException";
    } catch (const HubSignalingClosedException& e) {
        EXPECT_STREQ(e.what(), "signaling_disconnected");
    }
    Run(first->Hub->CloseAsync());
    Run(first->Hub->DisposeAsync());
    // A local close raises OnDisconnected (no status) when it found a receive pending, at most once.
    ASSERT_LE(first->Disconnects.Size(), 1u);
    if (first->Disconnects.Size() == 1) {
        EXPECT_EQ(first->Disconnects.Pop()->first, std::nullopt);
    }
    EXPECT_EQ(Run(first->Hub->ConnectAsync(true, "HUB1", "member-tok", "MPK", std::nullopt)),
              (IHubSignalingSocket::ConnectResult{false, "WebSocket already connected"}));
    Run(second->Hub->DisposeAsync());
    Run(owner->Hub->DisposeAsync());
}

TEST_F(HubSignalingSocketTest, MessageLimitMalformedFramesAndCloseStatus) {
    auto envelope = [](size_t totalBytes) {
        std::string head = R"({"type":"x","data":")";
        std::string tail = R"("})";
        return head + std::string(totalBytes - head.size() - tail.size(), 'd') + tail;
    };
    auto options = HubOptions();
    options.InitialFaults.FramesAfterConnect = {
        {"null", false, 0},
        {"", false, 0},
        {"not json", false, 0},
        {R"({"type":"x"})", false, 0},
        {R"({"type":"throw","data":""})", false, 0},
        {envelope(262144), false, 8000},
        {envelope(262145), false, 8000},
    };
    standin::StandIn standIn(options);
    auto owner = NewSocket(standIn);
    owner->Hub->OnEnvelope().Add([](const HubSignalingEnvelope& e) {
        if (e.Type == "throw") throw std::runtime_error("handler failed");
    });
    ASSERT_TRUE(Run(owner->Hub->ConnectHostAsync("owner-tok", "OPK", "hw")).first);
    auto thrown = owner->Envelopes.Pop();
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->Type, "throw");
    auto big = owner->Envelopes.Pop();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->Data.value_or("").size(), 262144u - std::string(R"({"type":"x","data":""})").size());
    auto disconnect = owner->Disconnects.Pop();
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(*disconnect, (Disconnect{std::nullopt, std::nullopt}));
    std::string log = LogText();
    size_t warnings = 0;
    for (size_t at = 0; (at = log.find("[HubSignaling] Failed to parse signaling envelope.", at)) != std::string::npos; ++at) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 3u);  // not JSON, no data, a handler that threw
    EXPECT_NE(log.find("[HubSignaling] Inbound message exceeded 256KB limit"), std::string::npos);
    Run(owner->Hub->DisposeAsync());

    standIn.SetFaults({});
    auto expired = NewSocket(standIn);
    ASSERT_TRUE(Run(expired->Hub->ConnectHostAsync("owner-tok", "OPK", "hw")).first);
    // A round trip first, so that the service has taken the socket in.
    Run(expired->Hub->SendAsync("answer", "{}", std::string("nobody"), "HUB1"));
    ASSERT_TRUE(expired->Envelopes.Pop());
    standIn.CloseAll(4000, "session expired");
    auto status = expired->Disconnects.Pop();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (Disconnect{4000, "session expired"}));
    Run(expired->Hub->DisposeAsync());
    EXPECT_EQ(expired->Disconnects.Size(), 0u);
}

// wss:// verifies the chain, the host name or address, and reaches the service once trusted.
TEST_F(HubSignalingSocketTest, SecureSocketVerifiesTheServer) {
    standin::StandIn standIn(HubOptions());
    auto forAddress = standin::MakeTestCertificate({"localhost"}, {"127.0.0.1"});
    auto forOtherName = standin::MakeTestCertificate({"other.example"}, {});
    standin::TlsFront front(forAddress.CertificatePem, forAddress.PrivateKeyPem, standIn.Port());
    standin::TlsFront wrongName(forOtherName.CertificatePem, forOtherName.PrivateKeyPem, standIn.Port());
    std::string base = "wss://127.0.0.1:" + std::to_string(front.Port());

    // Not trusted: the default trust store does not know the test certificate.
    auto dir = std::filesystem::temp_directory_path() / ("bx-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto emptyStore = dir / "empty.pem";
    std::ofstream(emptyStore).close();
    ::setenv("SSL_CERT_FILE", emptyStore.c_str(), 1);
    HubSignalingSocket untrusted(Executor(), base);
    auto refused = Run(untrusted.ConnectHostAsync("owner-tok", "OPK", "hw"));
    EXPECT_FALSE(refused.first);
    EXPECT_NE(refused.second.value_or("").find("certificate"), std::string::npos) << refused.second.value_or("");

    // Trusted, but issued for another name.
    auto trustBoth = dir / "trusted.pem";
    std::ofstream(trustBoth) << forAddress.CertificatePem << forOtherName.CertificatePem;
    ::setenv("SSL_CERT_FILE", trustBoth.c_str(), 1);
    HubSignalingSocket mismatch(Executor(), "wss://127.0.0.1:" + std::to_string(wrongName.Port()));
    auto mismatched = Run(mismatch.ConnectHostAsync("owner-tok", "OPK", "hw"));
    EXPECT_FALSE(mismatched.first);

    // Trusted and matching: the connection works end to end through TLS.
    auto socket = NewSocket(standIn);
    socket->Hub = std::make_unique<HubSignalingSocket>(Executor(), base);
    socket->Hub->OnEnvelope().Add([&](HubSignalingEnvelope e) { socket->Envelopes.Push(e); });
    auto connected = Run(socket->Hub->ConnectHostAsync("owner-tok", "OPK", "hw"));
    EXPECT_TRUE(connected.first) << connected.second.value_or("");
    if (connected.first) {
        auto ready = socket->Envelopes.Pop();
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->Type, "hub_host_ready");
        Run(socket->Hub->SendAsync("answer", "{}", std::string("nobody"), "HUB1"));
        auto error = socket->Envelopes.Pop();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->Type, "error");
    }
    Run(socket->Hub->DisposeAsync());
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(LogText().find("owner-tok"), std::string::npos);
}

}  // namespace
}  // namespace brevantix
