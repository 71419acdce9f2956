#pragma once
// An IP address and a UDP/TCP port, with the text form "a.b.c.d:port" / "[v6]:port".
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevantix {

struct IpEndpoint {
    boost::asio::ip::address Address;
    uint16_t Port = 0;
    bool operator==(const IpEndpoint&) const = default;

    std::string ToString() const;
    // "a.b.c.d:port" or "[v6]:port" with a port of 1..65535; anything else is none.
    static std::optional<IpEndpoint> TryParse(std::string_view text);
};

}  // namespace brevantix
