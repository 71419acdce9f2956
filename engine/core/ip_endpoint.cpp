#include "engine/core/ip_endpoint.hpp"

#include <fmt/format.h>

namespace brevantix {

std::string IpEndpoint::ToString() const {
    if (Address.is_v6()) {
        return fmt::format("[{}]:{}", Address.to_string(), Port);
    }
    return fmt::format("{}:{}", Address.to_string(), Port);
}

std::optional<IpEndpoint> IpEndpoint::TryParse(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    if (portText.empty() || portText.size() > 5) {
        return std::nullopt;
    }
    uint32_t port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec || address.is_v6() != bracketed) {
        return std::nullopt;
    }
    return IpEndpoint{address, static_cast<uint16_t>(port)};
}

}  // namespace brevantix
