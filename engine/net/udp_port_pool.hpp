#pragma once
// UdpPortPool: the configured local UDP ports, parsed from and printed as ports and ranges.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brevantix {

// Immutable. Ports are distinct, ascending, each in [MinPort, MaxPort].
class UdpPortPool {
public:
    static constexpr int32_t MinPort = 10000;
    static constexpr int32_t MaxPort = 49000;

    UdpPortPool() = default;

    static const UdpPortPool& Empty();

    // "40000-40050, 40060" and the like. An empty or blank text is the empty pool. On failure
    // returns false, leaves `pool` empty and sets `error` to the user text.
    static bool TryParse(std::string_view text, UdpPortPool& pool, std::string& error);
    // As TryParse; throws ArgumentException with the same text on failure.
    static UdpPortPool Parse(std::string_view text);

    const std::vector<int32_t>& Ports() const noexcept { return m_ports; }
    bool IsEmpty() const noexcept { return m_ports.empty(); }

    // Runs of consecutive ports as "a-b", lone ports as numbers, joined with ", ".
    std::string ToString() const;

    bool operator==(const UdpPortPool&) const = default;

private:
    explicit UdpPortPool(std::vector<int32_t> ports) : m_ports(std::move(ports)) {}
    std::vector<int32_t> m_ports;
};

}  // namespace brevantix
