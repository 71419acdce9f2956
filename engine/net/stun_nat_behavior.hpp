#pragma once
// RFC 5780 NAT behaviour discovery over one StunClient: the binding test, the mapping tests through the server's
// OTHER-ADDRESS and the filtering tests through CHANGE-REQUEST. The member names of the three enumerations are the
// texts that diagnostics reports carry.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "engine/net/stun_client.hpp"

namespace brevantix {

enum class BindingTestResult : std::int32_t { Unknown = 0, UnsupportedServer = 1, Success = 2, Fail = 3 };

enum class MappingBehavior : std::int32_t {
    Unknown = 0,
    UnsupportedServer = 1,
    Direct = 2,
    EndpointIndependent = 3,
    AddressDependent = 4,
    AddressAndPortDependent = 5,
    Fail = 6,
};

// `None` is part of the vocabulary of reports; the query here never produces it.
enum class FilteringBehavior : std::int32_t {
    Unknown = 0,
    UnsupportedServer = 1,
    EndpointIndependent = 2,
    AddressDependent = 3,
    AddressAndPortDependent = 4,
    None = 5,
};

std::string_view EnumName(BindingTestResult value);
std::string_view EnumName(MappingBehavior value);
std::string_view EnumName(FilteringBehavior value);

// The outcome of one full NAT query.
struct NatProbeObservation {
    BindingTestResult Binding = BindingTestResult::Unknown;
    MappingBehavior Mapping = MappingBehavior::Unknown;
    FilteringBehavior Filtering = FilteringBehavior::Unknown;
    bool operator==(const NatProbeObservation&) const = default;
};

// Binding test only: Success for a response with a mapped address, UnsupportedServer for one without, Fail when
// no response came within `timeout` or the server answered with an error.
boost::asio::awaitable<BindingTestResult> TestStunBindingAsync(StunClient& client, StunAddress server,
                                                               std::chrono::milliseconds timeout,
                                                               CancellationToken token = {});

// The full query, every request waiting at most `timeout`. After a successful binding test:
// - mapping: Direct when the mapped address is the client's own endpoint; otherwise test II (to the other IP and
//   the primary port) and, when its mapping differs, test III (to the other address);
// - filtering: test II asks for an answer from the other IP and port, test III from the other port only; a
//   silent test counts as filtering, an answer from the wrong source means the server ignored CHANGE-REQUEST.
// A response without OTHER-ADDRESS (or one naming the primary IP or port) makes both UnsupportedServer. Without a
// successful binding test both stay Unknown. The client must be bound to a specific local address for Direct.
boost::asio::awaitable<NatProbeObservation> QueryNatBehaviorAsync(StunClient& client, StunAddress server,
                                                                  std::chrono::milliseconds timeout,
                                                                  CancellationToken token = {});

}  // namespace brevantix
