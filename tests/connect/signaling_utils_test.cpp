#include "engine/connect/signaling_utils.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "engine/net/peer_port_leases.hpp"
#include "engine/net/signaling_records.hpp"
#include "engine/core/async/worker_pool.hpp"
#include "tests/net/coturn_server.hpp"
#include "tests/net/udp_port_checks.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::make_address;
using namespace std::chrono_literals;
using testing::CanBind;
using testing::LockFileIsFree;

std::vector<address> Loopback() {
    return {make_address("127.0.0.1"), make_address("::1")};
}

TEST(SignalingUtilsLocalIps, FiltersInterfacesAndAddresses) {
    auto iface = [](std::string name, bool up, bool loopback, std::vector<std::string> ips) {
        NetworkInterfaceInfo info{name, name, up, loopback, {}};
        for (const auto& ip : ips) info.UnicastAddresses.push_back(make_address(ip));
        return info;
    };
    const std::vector<NetworkInterfaceInfo> interfaces = {
        iface("lo", true, true, {"127.0.0.1", "::1"}),
        iface("eth0", true, false, {"10.0.0.5", "169.254.10.20", "fe80::1", "fd00::5", "fec0::5", "::1"}),
        iface("VMware Virtual Ethernet Adapter", true, false, {"192.168.56.1"}),
        iface("hyper-v switch", true, false, {"192.168.57.1"}),
        iface("pseudo0", true, false, {"192.168.58.1"}),
        iface("eth1", false, false, {"10.0.1.5"}),
        iface("wlan0", true, false, {"2001:db8::42", "192.168.1.20"}),
    };
    testkit::LogCapture log;
    const auto ips = SignalingUtils::GetLocalIps(interfaces);
    std::vector<std::string> texts;
    for (const auto& ip : ips) texts.push_back(ip.to_string());
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.5", "fd00::5", "2001:db8::42", "192.168.1.20"}));
    EXPECT_EQ(log.LinesStartingWith("[ICE] Skipping virtual interface: ").size(), 3u);
    EXPECT_EQ(log.LinesStartingWith("[ICE] Found local IP: 10.0.0.5 on interface eth0").size(), 1u);

    EXPECT_TRUE(SignalingUtils::GetLocalIps({interfaces[0], interfaces[2]}).empty())
        << "loopback and a virtual adapter only: no local addresses";

    // The real machine's list goes through the same filter and never offers loopback.
    for (const auto& ip : SignalingUtils::GetLocalIps(ListNetworkInterfaces())) {
        EXPECT_FALSE(ip.is_loopback()) << ip.to_string();
    }
}

TEST(SignalingUtilsReconnectCode, SixtyFourLettersAndDigits) {
    const auto code = SignalingUtils::GenerateReconnectCode();
    ASSERT_EQ(code.size(), 64u);
    for (char c : code) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    EXPECT_NE(code, SignalingUtils::GenerateReconnectCode());
}

TEST(SignalingUtilsAnswer, ProcessAnswerKeepsParsableCandidates) {
    SignalingUtils utils("", UdpPortPool::Empty(), std::make_shared<UdpPortAllocator>("/nonexistent-unused"));
    utils.ProcessAnswer(
        R"({"candidates":["192.0.2.7:5000","bogus","[2001:db8::7]:5000","2001:db8::8:5000","10.0.0.1:0",
            "10.0.0.1:65536","10.0.0.1"],"server_thumbprint":"ABC"})");
    ASSERT_EQ(utils.PeerCandidates().size(), 2u);
    EXPECT_EQ(utils.PeerCandidates()[0].ToString(), "192.0.2.7:5000");
    EXPECT_EQ(utils.PeerCandidates()[1].ToString(), "[2001:db8::7]:5000");
    EXPECT_EQ(utils.ServerThumbprint(), "ABC");
    try {
        utils.ProcessAnswer("null");
        ADD_FAILURE();
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Invalid answer JSON");
    }
    EXPECT_ANY_THROW(utils.ProcessAnswer("{"));
}

class SignalingUtilsTest : public ::testing::Test {
protected:
    std::unique_ptr<SignalingUtils> Make(std::string stun, UdpPortPool pool = UdpPortPool::Empty(),
                                         std::vector<address> local = Loopback()) {
        auto utils = std::make_unique<SignalingUtils>(std::move(stun), std::move(pool), m_allocator);
        utils->SetLocalAddressProvider([local] { return local; });
        StunBindingOptions options;
        options.Timeout = 2s;
        options.InitialRetransmit = 100ms;
        utils->SetStunOptions(options);
        return utils;
    }
    std::string CoturnSetting() { return "127.0.0.1:" + std::to_string(testing::CoturnServer::Shared().Port()); }
    template <class T>
    T Run(asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation));
    }
    std::filesystem::path LockDir() const { return m_dir / "leases"; }

    testkit::TempDir m_dir;
    std::shared_ptr<UdpPortAllocator> m_allocator =
        std::make_shared<UdpPortAllocator>(m_dir / "leases", std::nullopt, 0);
    WorkerPool m_pool{2};
};

TEST_F(SignalingUtilsTest, OfferFromLoopbackWithStunAgainstCoturn) {
    testkit::LogCapture log;
    auto utils = Make(CoturnSetting());
    const auto json = Run(utils->ConstructOfferAsync("THUMB", "code", 3));
    const auto offer = ReadOffer(json);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->ClientIps, (std::vector<std::string>{"127.0.0.1", "::1"}))
        << "the public address that STUN reports for loopback is already there";
    ASSERT_EQ(utils->ReservedPorts().size(), 3u);
    EXPECT_EQ(offer->ClientPorts, utils->ReservedPorts()) << "public ports equal local ports on loopback";
    EXPECT_EQ(offer->ClientThumbprint, "THUMB");
    EXPECT_EQ(offer->ReconnectCode, "code");
    EXPECT_EQ(utils->ClientThumbprint(), "THUMB");
    EXPECT_EQ(log.LinesStartingWith("[Client-Offer] STUN summary: 3/3 successful, 3 unique public endpoints.").size(),
              1u);
    ASSERT_EQ(utils->Leases().size(), 3u);
    for (const auto& lease : utils->Leases()) {
        EXPECT_TRUE(lease->HoldsSocket()) << "the placeholder is bound again after the lookup";
        EXPECT_FALSE(LockFileIsFree(LockDir(), lease->Port()));
    }

    // The peer keeps its claims after the object is gone; the object's own claims end with it.
    PeerPortLeases peer;
    utils->AttachPortLeases(peer);
    utils->ReleaseHoldSockets();
    const int32_t first = utils->ReservedPorts()[0];
    EXPECT_TRUE(CanBind(first)) << "hold sockets released for the QUIC endpoint";
    utils.reset();
    EXPECT_FALSE(LockFileIsFree(LockDir(), first));
    peer.Release();
    EXPECT_TRUE(LockFileIsFree(LockDir(), first));
}

TEST_F(SignalingUtilsTest, PortCountFollowsTheLocalAddressesWithoutStun) {
    testkit::LogCapture log;
    std::vector<address> many;
    for (int i = 1; i <= 40; ++i) many.push_back(make_address("10.9.0." + std::to_string(i)));
    auto utils = Make("   ", UdpPortPool::Empty(), many);
    const auto offer = ReadOffer(Run(utils->ConstructOfferAsync("T", std::nullopt, 0)));
    EXPECT_EQ(utils->ReservedPorts().size(), 40u);
    EXPECT_EQ(offer->ClientIps.size(), 40u);
    EXPECT_EQ(offer->ReconnectCode, std::nullopt);
    EXPECT_EQ(log.LinesStartingWith("[STUN] No STUN server configured.").size(), 40u);
    EXPECT_EQ(log.LinesStartingWith("[Client-Offer] STUN summary: 0/40 successful, 0 unique public endpoints.").size(),
              1u);

    auto few = Make("", UdpPortPool::Empty(), {});
    Run(few->ConstructOfferAsync("T", std::nullopt, 0));
    EXPECT_EQ(few->ReservedPorts().size(), 25u) << "at least 25 ports";
}

TEST_F(SignalingUtilsTest, StunSettingNamesHostAndPort) {
    auto utils = Make(CoturnSetting());
    auto lease = m_allocator->CreateAttempt(UdpPortPool::Empty()).ReserveNext();
    lease->ReleaseSocket();
    const auto endpoint = Run(utils->GetStunEndpointAsync(lease->Port(), {}));
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->ToString(), "127.0.0.1:" + std::to_string(lease->Port()));

    // Without a usable port the default 19302 is asked (here a silent loopback socket, if free).
    asio::io_context context;
    asio::ip::udp::socket silent(context);
    boost::system::error_code ec;
    silent.open(asio::ip::udp::v4(), ec);
    silent.bind({make_address("127.0.0.1"), 19302}, ec);
    const bool listening = !ec;
    testkit::LogCapture log;
    auto defaulted = Make("127.0.0.1:abc");
    StunBindingOptions quick;
    quick.Timeout = 200ms;
    defaulted->SetStunOptions(quick);
    EXPECT_EQ(Run(defaulted->GetStunEndpointAsync(lease->Port(), {})), std::nullopt);
    EXPECT_EQ(log.LinesStartingWith("[STUN] Query failed for local UDP port " + std::to_string(lease->Port())).size(),
              1u);
    if (listening) {
        silent.non_blocking(true);
        std::array<uint8_t, 1500> buffer{};
        EXPECT_GT(silent.receive(asio::buffer(buffer), 0, ec), 0u) << "the request went to port 19302";
    }

    // A setting without a host names no server.
    auto hostless = Make(":" + std::to_string(testing::CoturnServer::Shared().Port()));
    EXPECT_EQ(Run(hostless->GetStunEndpointAsync(lease->Port(), {})), std::nullopt);
    EXPECT_EQ(log.LinesStartingWith("[STUN] Could not resolve IPv4 address for host: ").size(), 1u);

    // A port held by someone else is a bind conflict and propagates.
    lease->HoldSocket();
    EXPECT_THROW(Run(utils->GetStunEndpointAsync(lease->Port(), {})), SocketException);
}

TEST_F(SignalingUtilsTest, AnswerBoundsWhatTheOfferAsksFor) {
    testkit::LogCapture log;
    auto utils = Make(CoturnSetting());
    Offer offer;
    offer.ClientIps = {"0.0.0.0", "::", "224.0.0.1", "ff02::1", "255.255.255.255", "127.0.0.1", "127.0.0.1"};
    for (int i = 1; i <= 40; ++i) offer.ClientIps.push_back("127.0.1." + std::to_string(i));
    for (int p = 20000; p < 20070; ++p) offer.ClientPorts.push_back(p);
    offer.ClientPorts.insert(offer.ClientPorts.begin(), {0, -5, 70000});
    offer.ClientThumbprint = "CLIENT";
    const auto answer = ReadAnswer(Run(utils->GatherAnswerAsync(WriteJson(offer), "SERVER")));
    ASSERT_TRUE(answer);

    ASSERT_EQ(utils->PeerIps().size(), SignalingUtils::MaxPeerAddresses);
    EXPECT_EQ(utils->PeerIps()[0].to_string(), "127.0.0.1") << "unusable addresses skipped, duplicates once";
    EXPECT_EQ(utils->PeerIps()[1].to_string(), "127.0.1.1");
    ASSERT_EQ(utils->PeerPorts().size(), SignalingUtils::MaxPeerPorts);
    EXPECT_EQ(utils->PeerPorts().front(), 20000);
    EXPECT_EQ(utils->PeerPorts().back(), 20063);
    EXPECT_EQ(log.LinesStartingWith("[Server-Answer] The offer lists too many").size(), 2u);
    EXPECT_EQ(utils->ClientThumbprint(), "CLIENT");
    EXPECT_EQ(utils->ServerThumbprint(), "SERVER");

    const std::string port = std::to_string(utils->ServerPort());
    EXPECT_EQ(answer->Candidates, (std::vector<std::string>{"127.0.0.1:" + port, "[::1]:" + port, "127.0.0.1:" + port}))
        << "local addresses with the listening port, then the STUN endpoint";
    EXPECT_EQ(answer->ServerThumbprint, "SERVER");

    try {
        Run(utils->GatherAnswerAsync("null", "S"));
        ADD_FAILURE();
    } catch (const ArgumentException& e) {
        EXPECT_STREQ(e.what(), "Invalid offer JSON");
    }
    offer.ClientIps = {"bogus"};
    EXPECT_THROW(Run(utils->GatherAnswerAsync(WriteJson(offer), "S")), FormatException);

    // No local address and no STUN: an answer with no candidates.
    auto bare = Make("", UdpPortPool::Empty(), {});
    offer.ClientIps = {};
    EXPECT_TRUE(ReadAnswer(Run(bare->GatherAnswerAsync(WriteJson(offer), "S")))->Candidates.empty());
}

TEST_F(SignalingUtilsTest, ListenerStartThatLosesItsPortGathersAReplacementAnswer) {
    const auto pool = UdpPortPool::Parse("40000-49000");
    auto utils = Make("", pool);
    Offer offer{{"127.0.0.1"}, {20000}, "C", std::nullopt};
    std::vector<int32_t> started;
    int stops = 0;
    const auto answerJson = Run(utils->ConstructAnswerAndStartServerAsync(
        WriteJson(offer), "S",
        [&](int32_t port) -> asio::awaitable<void> {
            started.push_back(port);
            if (started.size() == 1) throw SocketException("Address already in use", EADDRINUSE);
            co_return;
        },
        [&]() -> asio::awaitable<void> {
            ++stops;
            co_return;
        }));
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(utils->ServerPort(), started[1]);
    EXPECT_NE(started[0], started[1]);
    EXPECT_TRUE(LockFileIsFree(LockDir(), started[0])) << "the lost port's lease was released";
    EXPECT_EQ(ReadAnswer(answerJson)->Candidates.front(), "127.0.0.1:" + std::to_string(started[1]));
    ASSERT_EQ(utils->Leases().size(), 1u);
    EXPECT_FALSE(utils->Leases()[0]->HoldsSocket()) << "the listener binds the port itself";

    // Any other failure stops, releases everything and propagates.
    auto failing = Make("", pool);
    stops = 0;
    EXPECT_THROW(Run(failing->ConstructAnswerAndStartServerAsync(
                     WriteJson(offer), "S",
                     [](int32_t) -> asio::awaitable<void> {
                         throw InvalidOperationException("listener broke");
                         co_return;
                     },
                     [&]() -> asio::awaitable<void> {
                         ++stops;
                         co_return;
                     })),
                 InvalidOperationException);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(failing->Leases().empty());
}

TEST_F(SignalingUtilsTest, RelayPortsKeepOneLease) {
    auto utils = Make("");
    Run(utils->ConstructOfferAsync("T", std::nullopt, 25));
    const int32_t first = utils->ReservedPorts()[0];
    const int32_t second = utils->ReservedPorts()[1];
    EXPECT_EQ(Run(utils->PrepareClientRelayPortAsync()), first);
    EXPECT_EQ(utils->ReservedPorts(), std::vector<int32_t>{first});
    EXPECT_EQ(utils->Leases().size(), 1u);
    EXPECT_TRUE(LockFileIsFree(LockDir(), second));
    EXPECT_TRUE(CanBind(first)) << "the placeholder is closed for the relay socket";

    // The kept port taken by another program meanwhile: a fresh automatic port instead.
    UniqueFd stranger = UdpPortAllocator::BindFamily(first, false);
    const int32_t replacement = Run(utils->PrepareClientRelayPortAsync());
    EXPECT_NE(replacement, first);
    EXPECT_EQ(utils->ReservedPorts(), std::vector<int32_t>{replacement});
    EXPECT_TRUE(LockFileIsFree(LockDir(), first));

    auto none = Make("");
    try {
        Run(none->PrepareClientRelayPortAsync());
        ADD_FAILURE();
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "relay_local_port_unavailable");
    }

    // Creator side: the listening port when it can still be bound, else the next one.
    auto server = Make("");
    Run(server->GatherAnswerAsync(WriteJson(Offer{{}, {}, "C", std::nullopt}), "S"));
    const int32_t listening = server->ServerPort();
    EXPECT_EQ(Run(server->PrepareServerRelayPortAsync()), listening);
    UniqueFd taker = UdpPortAllocator::BindFamily(listening, false);
    const int32_t relayPort = Run(server->PrepareServerRelayPortAsync());
    EXPECT_NE(relayPort, listening);
    EXPECT_EQ(server->ServerPort(), relayPort);
    EXPECT_EQ(server->Leases().size(), 1u);
    EXPECT_TRUE(LockFileIsFree(LockDir(), listening));
}

TEST_F(SignalingUtilsTest, CancelledOfferHoldsNoPort) {
    asio::io_context context;
    asio::ip::udp::socket silent(context, {make_address("127.0.0.1"), 0});
    auto utils = Make("127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    StunBindingOptions slow;
    slow.Timeout = 60s;
    utils->SetStunOptions(slow);
    CancellationSource cancel;
    cancel.CancelAfter(300ms, m_pool.GetExecutor());
    EXPECT_THROW(Run(utils->ConstructOfferAsync("T", std::nullopt, 5, cancel.Token())), OperationCanceledException);
    EXPECT_TRUE(utils->Leases().empty());
    EXPECT_TRUE(utils->ReservedPorts().empty());
    for (const auto& entry : std::filesystem::directory_iterator(LockDir())) {
        const auto name = entry.path().filename().string();
        const int32_t port = std::stoi(name.substr(4, name.size() - 9));
        EXPECT_TRUE(LockFileIsFree(LockDir(), port)) << name;
    }
}

TEST_F(SignalingUtilsTest, DefaultAddressProviderServesObjectsWithoutTheirOwn) {
    SignalingUtils::SetDefaultLocalAddressProvider([] { return Loopback(); });
    SignalingUtils utils("", UdpPortPool::Empty(), m_allocator);
    const auto ips = utils.LocalAddresses();
    SignalingUtils::SetDefaultLocalAddressProvider({});
    EXPECT_EQ(ips, Loopback());
}

}  // namespace
}  // namespace brevantix
