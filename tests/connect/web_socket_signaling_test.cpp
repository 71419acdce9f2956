#include "engine/connect/hub_signaling_socket.hpp"
#include "engine/connect/signaling_rejection.hpp"
#include "engine/connect/web_socket_signaling.hpp"
#include "tests/connect/signaling_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <future>

namespace brevantix {
namespace {

using testing::kWait;
using testing::Received;
using Disconnect = std::pair<std::optional<int>, std::optional<std::string>>;

constexpr char kTokenA[] = "tok-A-5e1d9c";
constexpr char kTokenB[] = "tok-B-77a0f2";

standin::Options RoomOptions() {
    standin::Options options;
    options.Tokens[kTokenA] = standin::Identity{11, "a@example.test", 5, "Studio A", true, "https://logo.test/a.png"};
    options.Tokens[kTokenB] = standin::Identity{42, "b@example.test", 5, "Studio A", false, ""};
    options.RefusedTokens["tok-policy"] = 4013;
    return options;
}

class WebSocketSignalingTest : public testing::SignalingTest {
protected:
    // A client whose events land in the Received queues.
    struct Client {
        Client(boost::asio::any_io_executor executor, const std::string& base)
            : Signaling(std::make_unique<WebSocketSignaling>(executor, base)) {
            Signaling->OnDisconnected().Add([this](std::optional<int> s, std::optional<std::string> d) {
                Disconnects.Push({s, d});
            });
            Signaling->OnPresenceReceived().Add([this](std::string p) { Presence.Push(p); });
            Signaling->OnPeerInfoReceived().Add([this](PeerInfo p) { PeerInfos.Push(p); });
        }
        std::unique_ptr<WebSocketSignaling> Signaling;
        Received<Disconnect> Disconnects;
        Received<std::string> Presence;
        Received<PeerInfo> PeerInfos;
    };

    std::unique_ptr<Client> NewClient(const standin::StandIn& standIn) {
        return std::make_unique<Client>(Executor(), standIn.WsBase());
    }

    void Dispose(Client& client) { Run(client.Signaling->DisposeAsync()); }
};

TEST(WebSocketSignalingQuery, BuildsQueryInOrderLeavingBlanksOut) {
    struct Case {
        Role role;
        std::optional<std::string> roomId, hardwareHash, token, publicKey;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {Role::Server, std::nullopt, "h", "t", "k", "role=server&hardware_hash=h&token=t&public_key=k"},
        {Role::Client, "AB12", "h", "t", std::nullopt, "role=client&room_id=AB12&token=t"},
        {Role::Client, "   ", "h", "t", "k", std::nullopt},
        {Role::Client, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {Role::Client, "A B&C", std::nullopt, " ", "", "role=client&room_id=A%20B%26C"},
        {Role::Server, "R1", "h+/=", "t", "k", "role=server&room_id=R1&hardware_hash=h%2B%2F%3D&token=t&public_key=k"},
        {Role::Server, "", "", "", "", "role=server"},
        {Role::Client, "\xC3\xA9~._-", "", "", "", "role=client&room_id=%C3%A9~._-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WebSocketSignaling::BuildQuery(c.role, c.roomId, c.hardwareHash, c.token, c.publicKey), c.expected);
    }
}

TEST_F(WebSocketSignalingTest, TwoClientsMeetInARoom) {
    standin::StandIn standIn(RoomOptions());
    auto creator = NewClient(standIn);
    auto [ok, error] = Run(creator->Signaling->ConnectAsync(Role::Server, std::nullopt, "hw-1", kTokenA, "PKA"));
    ASSERT_TRUE(ok) << error.value_or("");
    EXPECT_TRUE(creator->Signaling->IsConnected());
    auto room = Await(creator->Signaling->RoomInfoTcs());
    ASSERT_TRUE(room);
    EXPECT_EQ(room->ex, 600);

    auto joiner = NewClient(standIn);
    ASSERT_TRUE(Run(joiner->Signaling->ConnectAsync(Role::Client, room->id, "hw-2", kTokenB, "PKB")).first);

    auto creatorPeer = Await(creator->Signaling->PeerInfoTcs());
    auto joinerPeer = Await(joiner->Signaling->PeerInfoTcs());
    ASSERT_TRUE(creatorPeer && joinerPeer);
    EXPECT_EQ(standIn.AcceptedTargets(),
              (std::vector<std::string>{
                  "/ws/rooms?role=server&hardware_hash=hw-1&token=" + std::string(kTokenA) + "&public_key=PKA",
                  "/ws/rooms?role=client&room_id=" + room->id + "&token=" + std::string(kTokenB) + "&public_key=PKB"}));
    EXPECT_EQ(creatorPeer->remote_user_id, 42);  // sent as a digit string
    EXPECT_EQ(creatorPeer->local_user_id, 11);
    EXPECT_EQ(creatorPeer->remote_pub_key, "PKB");
    EXPECT_TRUE(creatorPeer->same_workspace);
    EXPECT_TRUE(creatorPeer->local_audit_enabled);
    EXPECT_FALSE(creatorPeer->remote_audit_enabled);
    EXPECT_EQ(joinerPeer->remote_pub_key, "PKA");
    EXPECT_EQ(joinerPeer->logo_url, "https://logo.test/a.png");
    EXPECT_EQ(joinerPeer->session_id, creatorPeer->session_id);
    EXPECT_TRUE(creator->PeerInfos.Pop());

    // Offer, answer and swap travel verbatim; the first answer wins.
    std::string offer = WriteJson(Offer{{"127.0.0.1"}, {50000}, "AB", "reconnect-secret-code"});
    Run(joiner->Signaling->SendAsync(offer, "offer"));
    EXPECT_EQ(Await(creator->Signaling->OfferTcs()), offer);
    Run(creator->Signaling->SendAsync("{\"n\":1}", "answer"));
    Run(creator->Signaling->SendAsync("{\"n\":2}", "answer"));
    Run(creator->Signaling->SendAsync("{\"requested_by\":\"joiner\"}", "swap_roles"));
    EXPECT_EQ(Await(joiner->Signaling->AnswerTcs()), "{\"n\":1}");
    EXPECT_EQ(Await(joiner->Signaling->SwapRolesTcs()), "{\"requested_by\":\"joiner\"}");
    EXPECT_EQ(Await(joiner->Signaling->AnswerTcs()), "{\"n\":1}");

    // Both sides ask for a relay: one session, distinct tokens and roles.
    Run(creator->Signaling->RequestRelayAsync());
    Run(joiner->Signaling->RequestRelayAsync());
    auto creatorRelay = Await(creator->Signaling->RelayInfoTcs());
    auto joinerRelay = Await(joiner->Signaling->RelayInfoTcs());
    ASSERT_TRUE(creatorRelay && joinerRelay);
    EXPECT_EQ(creatorRelay->relay_available, std::optional<bool>(true));
    EXPECT_EQ(creatorRelay->session_id, joinerRelay->session_id);
    EXPECT_NE(creatorRelay->token, joinerRelay->token);
    EXPECT_EQ(creatorRelay->role, "server");
    EXPECT_EQ(joinerRelay->role, "client");
    EXPECT_EQ(creatorRelay->port, standIn.RelayPort());

    // The joiner leaves: the creator hears "offline".
    Run(joiner->Signaling->DestroyRoomAsync());
    Dispose(*joiner);
    EXPECT_EQ(creator->Presence.Pop(), "offline");
    Dispose(*creator);

    // No secret reaches the log, though the payloads carrying them were logged.
    std::string log = LogText();
    EXPECT_NE(log.find("[Signaling] IN: relay_info"), std::string::npos);
    EXPECT_NE(log.find("[Signaling] IN: offer"), std::string::npos);
    for (const std::string& secret : {std::string(kTokenA), std::string(kTokenB), *creatorRelay->token,
                                      *joinerRelay->token, std::string("reconnect-secret-code")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(WebSocketSignalingTest, RefusalCloseStatusReachesOnDisconnected) {
    standin::StandIn standIn(RoomOptions());
    auto client = NewClient(standIn);
    ASSERT_TRUE(Run(client->Signaling->ConnectAsync(Role::Server, std::nullopt, "hw", "tok-policy")).first);
    auto disconnect = client->Disconnects.Pop();
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->first, 4013);
    EXPECT_EQ(disconnect->second, "refused");
    EXPECT_TRUE(SignalingRejection::IsWorkspacePolicyRejection(disconnect->first));
    Dispose(*client);
    EXPECT_FALSE(client->Signaling->IsConnected());
    EXPECT_EQ(client->Disconnects.Size(), 0u);  // raised once

    // A close later in the connection is read the same way.
    auto later = NewClient(standIn);
    ASSERT_TRUE(Run(later->Signaling->ConnectAsync(Role::Server, std::nullopt, "hw", kTokenA)).first);
    ASSERT_TRUE(Await(later->Signaling->RoomInfoTcs()));
    standIn.CloseAll(1001, "waiting period expired");
    auto expired = later->Disconnects.Pop();
    ASSERT_TRUE(expired);
    EXPECT_EQ(*expired, (Disconnect{1001, "waiting period expired"}));
    Dispose(*later);
}

// The stand-in's close of one chosen side: that side reads its message, then the close with the status; the other
// side stays connected and hears it leave.
TEST_F(WebSocketSignalingTest, CloseSideFaultClosesOnlyTheChosenSideAfterItsMessage) {
    struct Row {
        bool Creator;
        int Status;
    };
    for (const Row row : {Row{false, 4012}, Row{true, 1011}}) {
        SCOPED_TRACE(row.Creator ? "creator" : "joiner");
        auto options = RoomOptions();
        options.InitialFaults.CloseSideAfter = standin::CloseSide{row.Creator, "peer_info", row.Status, "chosen side"};
        standin::StandIn standIn(options);
        auto creator = NewClient(standIn);
        ASSERT_TRUE(Run(creator->Signaling->ConnectAsync(Role::Server, std::nullopt, "hw-1", kTokenA)).first);
        auto room = Await(creator->Signaling->RoomInfoTcs());
        ASSERT_TRUE(room);
        EXPECT_TRUE(creator->Signaling->IsConnected()) << "room_info is no trigger";
        auto joiner = NewClient(standIn);
        ASSERT_TRUE(Run(joiner->Signaling->ConnectAsync(Role::Client, room->id, "hw-2", kTokenB)).first);

        Client& chosen = row.Creator ? *creator : *joiner;
        Client& other = row.Creator ? *joiner : *creator;
        EXPECT_TRUE(Await(chosen.Signaling->PeerInfoTcs()));
        auto closed = chosen.Disconnects.Pop();
        ASSERT_TRUE(closed);
        EXPECT_EQ(*closed, (Disconnect{row.Status, "chosen side"}));
        EXPECT_FALSE(chosen.Signaling->IsConnected());
        EXPECT_TRUE(Await(other.Signaling->PeerInfoTcs()));
        EXPECT_EQ(other.Presence.Pop(), "offline");
        EXPECT_TRUE(other.Signaling->IsConnected());
        EXPECT_EQ(other.Disconnects.Size(), 0u);
        Dispose(*creator);
        Dispose(*joiner);
    }
}

TEST_F(WebSocketSignalingTest, InboundMessageLimitIsTheClientsOwn) {
    auto presence = [](size_t totalBytes) {
        std::string head = R"({"type":"presence","data":")";
        std::string tail = R"("})";
        return head + std::string(totalBytes - head.size() - tail.size(), 'x') + tail;
    };
    auto options = RoomOptions();
    options.InitialFaults.FramesAfterConnect = {
        {R"({"type":"presence","data":"binary"})", true, 0},
        {presence(262144), false, 10000},
        {presence(262145), false, 10000},
    };
    standin::StandIn standIn(options);
    auto client = NewClient(standIn);
    ASSERT_TRUE(Run(client->Signaling->ConnectAsync(Role::Server, std::nullopt, "hw", kTokenA)).first);
    EXPECT_EQ(client->Presence.Pop(), "binary");
    auto big = client->Presence.Pop();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 262144u - std::string(R"({"type":"presence","data":""})").size());
    auto disconnect = client->Disconnects.Pop();
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(*disconnect, (Disconnect{std::nullopt, std::nullopt}));
    EXPECT_NE(LogText().find("[Signaling] Inbound message exceeded 256KB limit"), std::string::npos);
    Dispose(*client);
    EXPECT_FALSE(client->Signaling->IsConnected());
    EXPECT_FALSE(client->Signaling->RoomInfoTcs().GetTask().IsCompleted());  // dropped with the connection
}

TEST_F(WebSocketSignalingTest, UnreadableFramesAreDroppedAndTheLoopGoesOn) {
    auto options = RoomOptions();
    // Sent before the service's own room_info.
    options.InitialFaults.FramesAfterConnect = {
        {"not json", false, 0},
        {"   ", false, 0},
        {"null", false, 0},
        {R"({"type":"Offer","data":"x"})", false, 0},
        {R"({"type":"offer","data":{"nested":1}})", false, 0},
        {R"({"type":"room_info","data":"{\"id\":\"NOEX\"}"})", false, 0},
        {R"({"type":"peer_info","data":"null"})", false, 0},
    };
    standin::StandIn standIn(options);
    auto creator = NewClient(standIn);
    ASSERT_TRUE(Run(creator->Signaling->ConnectAsync(Role::Server, std::nullopt, "hw", kTokenA)).first);
    // The room_info without "ex" was dropped; the service's own completes the source.
    auto room = Await(creator->Signaling->RoomInfoTcs());
    ASSERT_TRUE(room);
    EXPECT_NE(room->id, "NOEX");
    EXPECT_FALSE(creator->Signaling->OfferTcs().GetTask().IsCompleted());
    EXPECT_FALSE(creator->Signaling->PeerInfoTcs().GetTask().IsCompleted());
    EXPECT_TRUE(creator->Signaling->IsConnected());
    std::string log = LogText();
    EXPECT_NE(log.find("[Signaling] Unknown message type: Offer"), std::string::npos);
    EXPECT_NE(log.find("[Signaling] Failed to parse signaling message payload."), std::string::npos);
    Dispose(*creator);
}

TEST_F(WebSocketSignalingTest, InboundTextIsDecodedLenientlyAndLoggedWithinTwoThousandUnits) {
    auto repeat = [](const std::string& text, size_t times) {
        std::string out;
        for (size_t i = 0; i < times; ++i) out += text;
        return out;
    };
    const std::string eAcute = "\xC3\xA9";          // one UTF-16 unit in two bytes
    const std::string smile = "\xF0\x9F\x98\x80";  // two UTF-16 units
    const std::string whole = repeat(eAcute, 2000);  // exactly 2,000 units: logged whole
    const std::string pairAtTheLimit = repeat(eAcute, 1999) + smile;  // 2,001 units; the pair is not cut in half
    // The cut falls ten characters into the reconnect code: what is left of it is masked all the same.
    const std::string offer = R"({"pad":")" + repeat(eAcute, 1962) + R"(","reconnect_code":"SECRETCODEtail"})";
    auto options = RoomOptions();
    options.InitialFaults.FramesAfterConnect = {
        {WriteJson(SignalingMessage{"answer", whole}), false, 0},
        {WriteJson(SignalingMessage{"answer", pairAtTheLimit}), false, 0},
        {WriteJson(SignalingMessage{"offer", offer}), false, 0},
        {"{\"type\":\"presence\",\"data\":\"a\xFF\xC3" "b\"}", true, 0},
    };
    standin::StandIn standIn(options);
    auto client = NewClient(standIn);
    ASSERT_TRUE(Run(client->Signaling->ConnectAsync(Role::Server, std::nullopt, "hw", kTokenA)).first);
    // Ill-formed UTF-8 (in a binary message here) reads with U+FFFD in place of each bad sequence.
    EXPECT_EQ(client->Presence.Pop(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ(Await(client->Signaling->AnswerTcs()), whole);
    EXPECT_EQ(Await(client->Signaling->OfferTcs()), offer);

    std::vector<std::string> logged;
    std::istringstream lines(LogText());
    for (std::string line; std::getline(lines, line);) {
        for (const std::string marker : {"[Signaling] IN: answer: ", "[Signaling] IN: offer: "}) {
            if (auto at = line.find(marker); at != std::string::npos) logged.push_back(line.substr(at + marker.size()));
        }
    }
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0], whole);
    EXPECT_EQ(logged[1], repeat(eAcute, 1999) + "...(truncated)");
    EXPECT_EQ(logged[2], R"({"pad":")" + repeat(eAcute, 1962) + R"(","reconnect_code":"***"...(truncated))");
    EXPECT_EQ(LogText().find("SECRETCODE"), std::string::npos);
    Dispose(*client);
}

TEST_F(WebSocketSignalingTest, SendsAndConnectsOnlyWhileTheyMay) {
    standin::StandIn standIn(RoomOptions());
    auto client = NewClient(standIn);
    EXPECT_THROW(Run(client->Signaling->SendAsync("{}", "offer")), InvalidOperationException);
    EXPECT_NO_THROW(Run(client->Signaling->DestroyRoomAsync()));
    auto missing = Run(client->Signaling->ConnectAsync(Role::Client, "   ", std::nullopt, kTokenB));
    EXPECT_EQ(missing, (WebSocketSignaling::ConnectResult{false, "Room code is required."}));
    ASSERT_TRUE(Run(client->Signaling->ConnectAsync(Role::Server, std::nullopt, "hw", kTokenA)).first);
    EXPECT_EQ(Run(client->Signaling->ConnectAsync(Role::Server, std::nullopt, "hw", kTokenA)),
              (WebSocketSignaling::ConnectResult{false, "WebSocket already connected"}));
    Run(client->Signaling->CloseAsync());
    Run(client->Signaling->CloseAsync());
    EXPECT_NO_THROW(Run(client->Signaling->DestroyRoomAsync()));
    try {
        Run(client->Signaling->RequestRelayAsync());
        ADD_FAILURE() << "expected a failure";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "WebSocket not connected");
    }
    Dispose(*client);

    // Nothing listens: a failed pair, no exception. An unusable base address throws.
    boost::asio::io_context probe;
    boost::asio::ip::tcp::acceptor closed(probe, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto port = closed.local_endpoint().port();
    closed.close();
    WebSocketSignaling refused(Executor(), "ws://127.0.0.1:" + std::to_string(port));
    auto result = Run(refused.ConnectAsync(Role::Server, std::nullopt, "hw", kTokenA));
    EXPECT_FALSE(result.first);
    EXPECT_TRUE(result.second && !result.second->empty());
    WebSocketSignaling invalid(Executor(), "http//nowhere");
    EXPECT_THROW(Run(invalid.ConnectAsync(Role::Server)), ArgumentException);
}

TEST_F(WebSocketSignalingTest, DisposeWaitsAtMostThreeSecondsForAStuckLoop) {
    auto options = RoomOptions();
    options.InitialFaults.FramesAfterConnect = {{R"({"type":"presence","data":"online"})", false, 0}};
    standin::StandIn standIn(options);
    auto client = NewClient(standIn);
    std::promise<void> release;
    auto released = release.get_future().share();
    Received<bool> entered;
    client->Signaling->OnPresenceReceived().Add([&, released](const std::string&) {
        entered.Push(true);
        released.wait();  // holds the receive loop
    });
    ASSERT_TRUE(Run(client->Signaling->ConnectAsync(Role::Server, std::nullopt, "hw", kTokenA)).first);
    ASSERT_TRUE(entered.Pop());
    auto started = std::chrono::steady_clock::now();
    Dispose(*client);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
    release.set_value();

    // With a loop that ends on cancellation, dispose is quick.
    standIn.SetFaults({});
    auto quick = NewClient(standIn);
    ASSERT_TRUE(Run(quick->Signaling->ConnectAsync(Role::Server, std::nullopt, "hw", kTokenA)).first);
    ASSERT_TRUE(Await(quick->Signaling->RoomInfoTcs()));
    started = std::chrono::steady_clock::now();
    Dispose(*quick);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    // The loop has ended: a close that found a receive pending raised OnDisconnected without a status;
    // one that came between two messages ended the loop quietly.
    ASSERT_LE(quick->Disconnects.Size(), 1u);
    if (quick->Disconnects.Size() == 1) {
        EXPECT_EQ(quick->Disconnects.Pop()->first, std::nullopt);
    }
    EXPECT_NE(LogText().find("[Signaling] WebSocket disposed."), std::string::npos);
}

// A close or dispose that starts after its object is gone (a detached cleanup) runs to its end on the
// implementation it holds.
TEST_F(WebSocketSignalingTest, OperationsOutliveTheObjectThatMadeThem) {
    standin::StandIn standIn(RoomOptions());
    for (bool dispose : {false, true}) {
        auto room = std::make_unique<WebSocketSignaling>(Executor(), standIn.WsBase());
        ASSERT_TRUE(Run(room->ConnectAsync(Role::Server, std::nullopt, "hw", kTokenA)).first);
        auto roomEnd = dispose ? room->DisposeAsync() : room->CloseAsync();
        room.reset();
        Run(std::move(roomEnd));

        auto hub = std::make_unique<HubSignalingSocket>(Executor(), standIn.WsBase());
        ASSERT_TRUE(Run(hub->ConnectHostAsync(kTokenA, "PK", "hw")).first);
        auto hubEnd = dispose ? hub->DisposeAsync() : hub->CloseAsync();
        hub.reset();
        Run(std::move(hubEnd));
    }
}

}  // namespace
}  // namespace brevantix
