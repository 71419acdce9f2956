#pragma once
// The machine's network interfaces as the system lists them.
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <string>
#include <vector>

namespace brevantix {

struct NetworkInterfaceInfo {
    std::string Name;
    // Linux has no separate description; it is the interface name.
    std::string Description;
    bool IsUp = false;  // administratively up and running
    bool IsLoopback = false;
    std::vector<boost::asio::ip::address> UnicastAddresses;
};

// Interfaces in the order the system lists them, each with its IPv4 and IPv6 addresses in order.
std::vector<NetworkInterfaceInfo> ListNetworkInterfaces();

using NetworkInterfaceLister = std::function<std::vector<NetworkInterfaceInfo>()>;

}  // namespace brevantix
