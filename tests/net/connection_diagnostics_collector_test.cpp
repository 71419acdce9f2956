/*
 * Checks how the facts about a local endpoint are collected: the kind of interface that carries
 * it, its address family, whether a global IPv6 address exists, and the preferred listener ports.
 * The classification tests call static functions with prepared input. The CollectorMachine tests
 * run a full collection on an invented machine, with its interfaces in a vector and its
 * /sys/class/net in a temporary folder. One last test uses the interfaces of the machine it runs
 * on.
 */
#include "engine/net/connection_diagnostics_collector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "engine/core/errors.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix {
namespace {

using boost::asio::ip::make_address;
using Collector = ConnectionDiagnosticsCollector;

// The rows fix the order of the rules: a tunnel type wins over a wireless folder, and a wireless
// or phy80211 folder wins over an Ethernet or Other type. Wireless80211 needs no name at all.
TEST(ConnectionFactsCollector, ClassifiesInterfaces) {
    struct Case {
        int type;
        std::optional<std::string> name;
        std::vector<std::string> folders;  // existing sub-folders of the interface
        const char* expected;
    };
    const Case cases[] = {
        {if_type::Tunnel, "wg0", {"wireless"}, "tunnel"},
        {if_type::Ppp, "ppp0", {}, "tunnel"},
        {if_type::Wireless80211, std::nullopt, {}, "wifi"},
        {if_type::Ethernet, "wlan0", {"wireless"}, "wifi"},
        {if_type::Ethernet, "wlan1", {"phy80211"}, "wifi"},
        {if_type::Other, "wlan2", {"phy80211"}, "wifi"},
        {if_type::Ethernet, "eth0", {}, "ethernet"},
        {if_type::FastEthernetT, "eth1", {}, "ethernet"},
        {if_type::FastEthernetFx, std::nullopt, {}, "ethernet"},
        {if_type::GigabitEthernet, "", {"wireless"}, "ethernet"},
        {if_type::SoftwareLoopback, "lo", {}, "other"},
        {if_type::Other, "x0", {}, "other"},
        {if_type::Other, "../wlan0", {"wireless"}, "other"},
    };
    for (const auto& c : cases) {
        std::vector<std::filesystem::path> asked;
        // Answers as if only the listed sub-folders existed. It would say yes for an empty name
        // and for '../wlan0' too, so those two rows show that such names do not lead to wifi.
        auto exists = [&](const std::filesystem::path& path) {
            asked.push_back(path);
            for (const auto& folder : c.folders) {
                if (path == std::filesystem::path("/sys/class/net") / c.name.value_or("") / folder) return true;
            }
            return false;
        };
        EXPECT_EQ(Collector::ClassifyInterface(c.type, c.name, exists), c.expected)
            << c.type << " " << c.name.value_or("(none)");
    }
}

// The numbers are what the type file of an interface holds on Linux. A number without a mapping,
// here 32, becomes Other.
TEST(ConnectionFactsCollector, MapsLinuxHardwareTypes) {
    EXPECT_EQ(Collector::InterfaceTypeFromHardwareType(1), if_type::Ethernet);
    EXPECT_EQ(Collector::InterfaceTypeFromHardwareType(772), if_type::SoftwareLoopback);
    EXPECT_EQ(Collector::InterfaceTypeFromHardwareType(65534), if_type::Tunnel);
    EXPECT_EQ(Collector::InterfaceTypeFromHardwareType(512), if_type::Ppp);
    EXPECT_EQ(Collector::InterfaceTypeFromHardwareType(801), if_type::Wireless80211);
    EXPECT_EQ(Collector::InterfaceTypeFromHardwareType(32), if_type::Other);
    // An IPv4 address in its IPv6-mapped form counts as IPv4.
    EXPECT_EQ(Collector::TransportFamily(make_address("::ffff:10.1.2.3")), "ipv4");
    EXPECT_EQ(Collector::TransportFamily(make_address("10.1.2.3")), "ipv4");
    EXPECT_EQ(Collector::TransportFamily(make_address("2001:db8::1")), "ipv6");
}

// A machine described by a listing and a /sys/class/net tree of our own.
class CollectorMachine : public ::testing::Test {
protected:
    void SetUp() override {
        AddInterface("lo", true, 772, {"127.0.0.1", "::1"});
        AddInterface("eth0", true, 1, {"192.168.1.5", "fe80::1"});
        // Both wlan interfaces have hardware type 1, the same as eth0, so only their sub-folder
        // marks them as wifi.
        AddInterface("wlan0", true, 1, {"10.0.0.2"}, "wireless");
        // The only global IPv6 address of this machine sits on an interface that is down, which
        // the IPv6 test relies on.
        AddInterface("wlan1", false, 1, {"10.0.0.3", "2001:db8::3"}, "phy80211");
        AddInterface("tun0", true, 65534, {"10.8.0.1"});
        // Reads the vector at the time of the call, so a test may add interfaces between two
        // collections.
        m_env.ListInterfaces = [this] { return m_interfaces; };
        m_env.SysClassNet = m_sys.Path();
    }

    // Adds the interface in both places the collector looks at: the listing and the folder tree.
    // The type file ends with a line break, so reading the number has to cope with it.
    void AddInterface(std::string name, bool up, int hardwareType, std::vector<std::string> addresses,
                      std::string folder = {}) {
        NetworkInterfaceInfo info;
        info.Name = name;
        info.IsUp = up;
        for (const auto& a : addresses) info.UnicastAddresses.push_back(make_address(a));
        m_interfaces.push_back(info);
        std::filesystem::create_directories(m_sys / name);
        testkit::WriteFile(m_sys / name / "type", std::to_string(hardwareType) + "\n");
        if (!folder.empty()) std::filesystem::create_directories(m_sys / name / folder);
    }

    ConnectionDiagnostics Collect(const std::string& address, uint16_t port = 5000,
                                  const UdpPortPool& pool = UdpPortPool::Empty()) {
        return Collector::Collect(IpEndpoint{make_address(address), port}, pool, m_env);
    }

    testkit::TempDir m_sys;
    std::vector<NetworkInterfaceInfo> m_interfaces;
    CollectorEnvironment m_env;
};

TEST_F(CollectorMachine, FindsTheInterfaceOfTheLocalAddress) {
    struct Case {
        const char* address;
        const char* name;
        const char* type;
    };
    const Case cases[] = {
        {"192.168.1.5", "eth0", "ethernet"}, {"::ffff:192.168.1.5", "eth0", "ethernet"},
        {"10.0.0.2", "wlan0", "wifi"},       {"10.8.0.1", "tun0", "tunnel"},
        {"127.0.0.1", "lo", "other"},        {"10.0.0.3", nullptr, "unknown"},  // its interface is down
        {"203.0.113.9", nullptr, "unknown"},
    };
    for (const auto& c : cases) {
        const auto report = Collect(c.address);
        EXPECT_EQ(report.InterfaceType, c.type) << c.address;
        // A null name in the table means that the report must hold no name.
        EXPECT_EQ(report.InterfaceName, c.name ? std::optional<std::string>(c.name) : std::nullopt) << c.address;
        EXPECT_EQ(report.TransportFamily, "ipv4") << c.address;
        EXPECT_EQ(report.LocalPort, 5000);
    }
}

TEST_F(CollectorMachine, Ipv6CountsOnlyGlobalAddressesOfInterfacesThatAreUp) {
    const auto before = Collect("192.168.1.5");
    EXPECT_EQ(before.Ipv6AddressAvailable, false) << "link-local, loopback and down interfaces do not count";
    // The only change between the two collections, so it alone turns the answer from false to
    // true.
    AddInterface("eth1", true, 1, {"2001:db8::9"});
    const auto after = Collect("2001:db8::9", 6000);
    EXPECT_EQ(after.Ipv6AddressAvailable, true);
    EXPECT_EQ(after.TransportFamily, "ipv6");
    EXPECT_EQ(after.InterfaceName, "eth1");
}

// An empty pool is reported as no value and not as an empty text.
TEST_F(CollectorMachine, ReportsListenerPoolAndDefaults) {
    const auto none = Collect("192.168.1.5");
    EXPECT_FALSE(none.PreferredListenerPorts);
    EXPECT_EQ(none.NatTestStatus, "not_tested");
    EXPECT_FALSE(none.RelayUsed);
    EXPECT_NE(none.CollectedAtUtc, DateTimeOffset{});
    // The time of collection is in UTC, whatever the zone of the machine.
    EXPECT_EQ(none.CollectedAtUtc.OffsetMinutes, 0);
    const auto pool = UdpPortPool::Parse("40000-40002, 40005");
    // The four ports come back as ranges, in the form they were given.
    EXPECT_EQ(Collect("192.168.1.5", 40000, pool).PreferredListenerPorts, "40000-40002, 40005");
}

// A failing listing must not fail the collection. Family and port come from the endpoint itself
// and stay known.
TEST_F(CollectorMachine, RefusedListingLeavesTheInterfaceFactsUnknown) {
    m_env.ListInterfaces = []() -> std::vector<NetworkInterfaceInfo> { throw IOException("no netlink", EPERM); };
    const auto report = Collect("192.168.1.5");
    EXPECT_EQ(report.InterfaceType, "unknown");
    EXPECT_FALSE(report.InterfaceName);
    // No value here means unknown, which differs from the false that a successful listing without
    // a global address gives.
    EXPECT_FALSE(report.Ipv6AddressAvailable);
    EXPECT_EQ(report.TransportFamily, "ipv4");
    EXPECT_EQ(report.LocalPort, 5000);
}

TEST(ConnectionFactsCollector, MissingEndpointIsAnArgumentError) {
    try {
        Collector::Collect(std::nullopt, UdpPortPool::Empty());
        ADD_FAILURE() << "collected without an endpoint";
    } catch (const ArgumentException& e) {
        // The message has to name the argument that was missing.
        EXPECT_NE(std::string(e.what()).find("localEndpoint"), std::string::npos);
    }
}

// Needs a system whose loopback interface is called lo. Whether IPv6 is available depends on the
// machine, so only the presence of an answer is checked.
TEST(ConnectionFactsCollector, ThisMachinesLoopback) {
    const auto report = Collector::Collect(IpEndpoint{make_address("127.0.0.1"), 1234}, UdpPortPool::Empty());
    EXPECT_EQ(report.InterfaceName, "lo");
    EXPECT_EQ(report.InterfaceType, "other");
    EXPECT_TRUE(report.Ipv6AddressAvailable.has_value());
}

}  // namespace
}  // namespace brevantix
