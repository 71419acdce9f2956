#pragma once
// ConnectionDiagnosticsCollector: the base facts of one end of a live peer connection (interface and its kind,
// IPv6 availability, transport family, local port, configured listener ports). Stateless.
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/net/connection_diagnostics.hpp"
#include "engine/core/ip_endpoint.hpp"
#include "engine/net/network_interfaces.hpp"
#include "engine/net/udp_port_pool.hpp"

namespace brevantix {

// Interface type codes of the IANA ifType registry that the classification distinguishes.
namespace if_type {
inline constexpr int Other = 1;
inline constexpr int Ethernet = 6;
inline constexpr int Ppp = 23;
inline constexpr int SoftwareLoopback = 24;
inline constexpr int FastEthernetT = 62;
inline constexpr int FastEthernetFx = 69;
inline constexpr int Wireless80211 = 71;
inline constexpr int GigabitEthernet = 117;
inline constexpr int Tunnel = 131;
}  // namespace if_type

// One interface as the collector sees it.
struct CollectorInterface {
    std::string Name;
    bool IsUp = false;
    int InterfaceType = if_type::Other;
    std::vector<boost::asio::ip::address> UnicastAddresses;
};

// Where the collector reads the machine. The defaults read the system; tests point them elsewhere.
struct CollectorEnvironment {
    // The interfaces in listing order; throws IOException when the system refuses the listing.
    std::function<std::vector<NetworkInterfaceInfo>()> ListInterfaces = ListNetworkInterfaces;
    // The folder with one sub-folder per interface (its "type" file, "wireless" and "phy80211" folders).
    std::filesystem::path SysClassNet = "/sys/class/net";
};

class ConnectionDiagnosticsCollector {
public:
    ConnectionDiagnosticsCollector() = delete;

    using DirectoryExists = std::function<bool(const std::filesystem::path&)>;

    // The report of the base facts. A missing endpoint is an ArgumentException naming "localEndpoint". When the
    // interfaces cannot be listed the interface type stays "unknown", its name and IPv6 availability none.
    static ConnectionDiagnostics Collect(const std::optional<IpEndpoint>& localEndpoint,
                                         const UdpPortPool& listenerPorts,
                                         const CollectorEnvironment& environment = CollectorEnvironment());

    // "tunnel", "wifi", "ethernet" or "other". Without a test, directories are looked up under "/sys/class/net".
    static std::string ClassifyInterface(int interfaceType, const std::optional<std::string>& name,
                                         const DirectoryExists& directoryExists = nullptr,
                                         const std::filesystem::path& sysClassNet = "/sys/class/net");

    // "ipv4" for an IPv4 address (also when mapped into IPv6), otherwise "ipv6".
    static std::string TransportFamily(const boost::asio::ip::address& address);

    // The interfaces with their IANA type, read from "<SysClassNet>/<name>/type" (Linux hardware types).
    static std::vector<CollectorInterface> ListInterfaces(const CollectorEnvironment& environment);

    // The IANA ifType of a Linux ARPHRD hardware type.
    static int InterfaceTypeFromHardwareType(int hardwareType);
};

// The address with an IPv4 address mapped into IPv6 taken as plain IPv4.
boost::asio::ip::address UnmapAddress(const boost::asio::ip::address& address);

}  // namespace brevantix
