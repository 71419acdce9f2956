/*
 * Builds the base report for the local end of a connection by finding which running interface owns
 * the connection's local address. The system listing is first joined with the hardware type that
 * Linux publishes for each interface, and that type is translated to an IANA code. Collect then
 * walks the joined list once, classifying the matching interface and noting whether any running
 * one has a usable IPv6 address. Nothing is kept between calls, and the NAT and STUN fields of the
 * report keep their defaults.
 */
#include "engine/net/connection_diagnostics_collector.hpp"

#include <fstream>
#include <system_error>

#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

// A unique local address such as fd00::1 still counts; only link-local, loopback and IPv4-mapped
// addresses are ruled out.
bool IsUsableIpv6(const boost::asio::ip::address& address) {
    if (!address.is_v6()) {
        return false;
    }
    const auto v6 = address.to_v6();
    return !v6.is_link_local() && !v6.is_loopback() && !v6.is_v4_mapped();
}

bool SameAddress(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
    const auto left = UnmapAddress(a);
    const auto right = UnmapAddress(b);
    if (left.is_v6() && right.is_v6()) {
        // An interface's address carries its scope; the connection's may not.
        return left.to_v6().to_bytes() == right.to_v6().to_bytes();
    }
    return left == right;
}

}  // namespace

boost::asio::ip::address UnmapAddress(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// An unreadable type arrives here as -1 and becomes Other through the default case.
int ConnectionDiagnosticsCollector::InterfaceTypeFromHardwareType(int hardwareType) {
    switch (hardwareType) {
        case 1:  // ARPHRD_ETHER
            return if_type::Ethernet;
        case 512:  // ARPHRD_PPP
            return if_type::Ppp;
        case 772:  // ARPHRD_LOOPBACK
            return if_type::SoftwareLoopback;
        case 768:    // ARPHRD_TUNNEL
        case 769:    // ARPHRD_TUNNEL6
        case 776:    // ARPHRD_SIT
        case 778:    // ARPHRD_IPGRE
        case 823:    // ARPHRD_IP6GRE
        case 65534:  // ARPHRD_NONE: tun devices and other layer-3 tunnels
            return if_type::Tunnel;
        case 801:  // ARPHRD_IEEE80211
        case 802:  // ARPHRD_IEEE80211_PRISM
        case 803:  // ARPHRD_IEEE80211_RADIOTAP
            return if_type::Wireless80211;
        default:
            return if_type::Other;
    }
}

std::vector<CollectorInterface> ConnectionDiagnosticsCollector::ListInterfaces(
    const CollectorEnvironment& environment) {
    std::vector<CollectorInterface> result;
    for (auto& info : environment.ListInterfaces()) {
        CollectorInterface item;
        item.Name = info.Name;
        item.IsUp = info.IsUp;
        // The listing is a temporary owned by this loop, so its addresses can be moved out.
        item.UnicastAddresses = std::move(info.UnicastAddresses);
        int hardwareType = -1;
        // Interface names never contain '/', but a listing from elsewhere might: stay inside the folder.
        if (!item.Name.empty() && item.Name.find('/') == std::string::npos && item.Name != "." && item.Name != "..") {
            std::ifstream in(environment.SysClassNet / item.Name / "type");
            if (!(in >> hardwareType)) {
                // A failed parse stores 0 in the variable, so -1 has to be restored for the
                // loopback fallback below to see the type as unknown.
                hardwareType = -1;
            }
        }
        // The loopback flag decides only when no type could be read; otherwise the type file wins,
        // and 772 leads to the same loopback code.
        item.InterfaceType = info.IsLoopback && hardwareType < 0 ? if_type::SoftwareLoopback
                                                                 : InterfaceTypeFromHardwareType(hardwareType);
        result.push_back(std::move(item));
    }
    return result;
}

std::string ConnectionDiagnosticsCollector::ClassifyInterface(int interfaceType, const std::optional<std::string>& name,
                                                              const DirectoryExists& directoryExists,
                                                              const std::filesystem::path& sysClassNet) {
    if (interfaceType == if_type::Ppp || interfaceType == if_type::Tunnel) {
        return "tunnel";
    }
    if (interfaceType == if_type::Wireless80211) {
        return "wifi";
    }
    // Wi-Fi devices commonly report the Ethernet hardware type 1, so these folders must be checked
    // before the Ethernet codes below, or such a device would be called "ethernet". A name that
    // could lead out of the folder skips the lookup and is classified by type alone.
    if (name && !name->empty() && name->find('/') == std::string::npos && *name != "." && *name != "..") {
        const auto exists = directoryExists ? directoryExists : [](const std::filesystem::path& path) {
            // With an error code, a missing or unreadable folder counts as absent instead of
            // throwing.
            std::error_code ec;
            return std::filesystem::is_directory(path, ec);
        };
        const auto folder = sysClassNet / *name;
        if (exists(folder / "wireless") || exists(folder / "phy80211")) {
            return "wifi";
        }
    }
    if (interfaceType == if_type::Ethernet || interfaceType == if_type::FastEthernetT ||
        interfaceType == if_type::FastEthernetFx || interfaceType == if_type::GigabitEthernet) {
        return "ethernet";
    }
    return "other";
}

std::string ConnectionDiagnosticsCollector::TransportFamily(const boost::asio::ip::address& address) {
    return UnmapAddress(address).is_v4() ? "ipv4" : "ipv6";
}

ConnectionDiagnostics ConnectionDiagnosticsCollector::Collect(const std::optional<IpEndpoint>& localEndpoint,
                                                              const UdpPortPool& listenerPorts,
                                                              const CollectorEnvironment& environment) {
    if (!localEndpoint) {
        throw ArgumentException("Value cannot be null. (Parameter 'localEndpoint')");
    }
    const auto localAddress = UnmapAddress(localEndpoint->Address);
    ConnectionDiagnostics report;
    report.CollectedAtUtc = DateTimeOffset{UtcNowTicks(), 0};
    try {
        const auto interfaces = ListInterfaces(environment);
        bool ipv6 = false;
        std::optional<std::string> interfaceType;
        for (const auto& item : interfaces) {
            // An interface that is down counts neither as the owner of the address nor towards
            // IPv6 availability.
            if (!item.IsUp) {
                continue;
            }
            for (const auto& address : item.UnicastAddresses) {
                // The walk goes on after the owner is found, because IPv6 on another interface
                // counts too: a connection over IPv4 on one adapter still reports true when a
                // second adapter has a usable IPv6 address.
                ipv6 = ipv6 || IsUsableIpv6(address);
                // The first match in listing order wins, and later interfaces with the same
                // address do not replace it.
                if (!interfaceType && SameAddress(address, localAddress)) {
                    interfaceType = ClassifyInterface(item.InterfaceType, item.Name, nullptr, environment.SysClassNet);
                    report.InterfaceName = item.Name;
                }
            }
        }
        // Without a match the type stays "unknown" but IPv6 availability is still a definite true
        // or false, unlike after a refused listing, where it is absent.
        if (interfaceType) {
            report.InterfaceType = *interfaceType;
        }
        report.Ipv6AddressAvailable = ipv6;
    } catch (const IOException&) {
        // Transport family and port below need no listing, so the report is still returned with
        // them filled in.
        report.InterfaceType = "unknown";
        report.InterfaceName.reset();
        report.Ipv6AddressAvailable.reset();
    }
    report.TransportFamily = TransportFamily(localAddress);
    report.LocalPort = localEndpoint->Port;
    if (!listenerPorts.IsEmpty()) {
        report.PreferredListenerPorts = listenerPorts.ToString();
    }
    return report;
}

}  // namespace brevantix
