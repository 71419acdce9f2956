#include "engine/net/udp_port_pool.hpp"

#include <fmt/format.h>

#include <set>

#include "engine/core/errors.hpp"

namespace brevantix {

namespace {

std::string_view Trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(Trim(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Plain decimal digits forming a port of the pool's range.
bool ParsePort(std::string_view text, int32_t& port) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value < UdpPortPool::MinPort || value > UdpPortPool::MaxPort) {
        return false;
    }
    port = static_cast<int32_t>(value);
    return true;
}

std::string PoolError() {
    return fmt::format(
        "Enter ports or ranges between {} and {}, separated by commas (for example 40000-40050, 40060-40070).",
        UdpPortPool::MinPort, UdpPortPool::MaxPort);
}

}  // namespace

const UdpPortPool& UdpPortPool::Empty() {
    static const UdpPortPool empty;
    return empty;
}

bool UdpPortPool::TryParse(std::string_view text, UdpPortPool& pool, std::string& error) {
    pool = UdpPortPool();
    error.clear();
    if (Trim(text).empty()) {
        return true;
    }
    std::set<int32_t> ports;
    for (std::string_view entry : Split(text, ',')) {
        const auto parts = Split(entry, '-');
        int32_t start = 0;
        int32_t end = 0;
        if (parts.size() > 2 || !ParsePort(parts[0], start)) {
            error = PoolError();
            return false;
        }
        end = start;
        if (parts.size() == 2 && !ParsePort(parts[1], end)) {
            error = PoolError();
            return false;
        }
        if (end < start) {
            error = PoolError();
            return false;
        }
        for (int32_t port = start; port <= end; ++port) {
            ports.insert(port);
        }
    }
    pool = UdpPortPool(std::vector<int32_t>(ports.begin(), ports.end()));
    return true;
}

UdpPortPool UdpPortPool::Parse(std::string_view text) {
    UdpPortPool pool;
    std::string error;
    if (!TryParse(text, pool, error)) {
        throw ArgumentException(error);
    }
    return pool;
}

std::string UdpPortPool::ToString() const {
    std::string text;
    for (size_t i = 0; i < m_ports.size();) {
        size_t j = i;
        while (j + 1 < m_ports.size() && m_ports[j + 1] == m_ports[j] + 1) {
            ++j;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += j > i ? fmt::format("{}-{}", m_ports[i], m_ports[j]) : std::to_string(m_ports[i]);
        i = j + 1;
    }
    return text;
}

}  // namespace brevantix
