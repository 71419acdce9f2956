/*
 * Folds the getifaddrs list, which holds a separate entry for each address, into one record per
 * interface name. Each named entry finds or creates its record, then adds its address when that is
 * IPv4 or IPv6.
 */
#include "engine/net/network_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "engine/core/errors.hpp"

namespace brevantix {

std::vector<NetworkInterfaceInfo> ListNetworkInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        ThrowErrno("Could not list the network interfaces", errno);
    }
    std::vector<NetworkInterfaceInfo> interfaces;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const NetworkInterfaceInfo& info) { return info.Name == entry->ifa_name; });
        if (it == interfaces.end()) {
            NetworkInterfaceInfo info;
            info.Name = entry->ifa_name;
            info.Description = entry->ifa_name;
            // Flags come from the first entry of a name; later entries only add addresses.
            info.IsUp = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
            info.IsLoopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            interfaces.push_back(std::move(info));
            // push_back may reallocate and invalidate `it`, so it is pointed at the new last
            // element.
            it = interfaces.end() - 1;
        }
        // An interface without an address stays listed, with no addresses from this entry.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            it->UnicastAddresses.push_back(boost::asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            boost::asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), v6->sin6_addr.s6_addr, bytes.size());
            // The scope id tells apart equal link-local addresses on different interfaces.
            it->UnicastAddresses.push_back(boost::asio::ip::address_v6(bytes, v6->sin6_scope_id));
        }
    }
    ::freeifaddrs(list);
    return interfaces;
}

}  // namespace brevantix
