/*
 * Classifies the NAT in front of a StunClient by sending Binding requests one after another and
 * comparing the mapped addresses and response sources that come back. Each request goes through
 * TryBindingAsync, which turns a time-out or an error response into an empty result, while a
 * failed send or a cancellation leaves as an exception. QueryNatBehaviorAsync uses its first
 * answer for all later steps: it supplies the mapping to compare with and the alternate address to
 * aim at. The requests must stay sequential and on the same client, because it runs one
 * transaction at a time and mappings are comparable only from one local port.
 */
#include "engine/net/stun_nat_behavior.hpp"

#include <spdlog/spdlog.h>

namespace brevantix {

namespace {

// One Binding transaction; none when no usable answer came (time-out or error response).
boost::asio::awaitable<std::optional<StunBindingResult>> TryBindingAsync(StunClient& client, StunAddress server,
                                                                         std::optional<StunChangeRequest> change,
                                                                         std::chrono::milliseconds timeout,
                                                                         CancellationToken token) {
    // InitialRetransmit keeps its default, so a caller's timeout changes how long the transaction
    // waits but not how soon the first retransmission goes out.
    StunBindingOptions options;
    options.Change = change;
    options.Timeout = timeout;
    std::optional<StunBindingResult> result;
    try {
        result = co_await client.BindingAsync(server, options, token);
    } catch (const TimeoutException&) {
    } catch (const StunErrorResponseException& e) {
        spdlog::debug("[STUN] {}", e.what());
    }
    co_return result;
}

}  // namespace

std::string_view EnumName(BindingTestResult value) {
    switch (value) {
        case BindingTestResult::Unknown:
            return "Unknown";
        case BindingTestResult::UnsupportedServer:
            return "UnsupportedServer";
        case BindingTestResult::Success:
            return "Success";
        case BindingTestResult::Fail:
            return "Fail";
    }
    // Reached only for a number outside the enumerators, such as one cast from an integer; the
    // caller then gets an empty view. Without a default case, compilers can warn when a new
    // enumerator is not handled.
    return {};
}

std::string_view EnumName(MappingBehavior value) {
    switch (value) {
        case MappingBehavior::Unknown:
            return "Unknown";
        case MappingBehavior::UnsupportedServer:
            return "UnsupportedServer";
        case MappingBehavior::Direct:
            return "Direct";
        case MappingBehavior::EndpointIndependent:
            return "EndpointIndependent";
        case MappingBehavior::AddressDependent:
            return "AddressDependent";
        case MappingBehavior::AddressAndPortDependent:
            return "AddressAndPortDependent";
        case MappingBehavior::Fail:
            return "Fail";
    }
    return {};
}

std::string_view EnumName(FilteringBehavior value) {
    switch (value) {
        case FilteringBehavior::Unknown:
            return "Unknown";
        case FilteringBehavior::UnsupportedServer:
            return "UnsupportedServer";
        case FilteringBehavior::EndpointIndependent:
            return "EndpointIndependent";
        case FilteringBehavior::AddressDependent:
            return "AddressDependent";
        case FilteringBehavior::AddressAndPortDependent:
            return "AddressAndPortDependent";
        case FilteringBehavior::None:
            return "None";
    }
    return {};
}

boost::asio::awaitable<BindingTestResult> TestStunBindingAsync(StunClient& client, StunAddress server,
                                                               std::chrono::milliseconds timeout,
                                                               CancellationToken token) {
    const std::optional<StunChangeRequest> noChange;
    const auto result = co_await TryBindingAsync(client, server, noChange, timeout, token);
    if (!result) {
        co_return BindingTestResult::Fail;
    }
    // The server did answer here, so a missing mapped address says something about the server and
    // not about the path to it.
    co_return result->MappedAddress ? BindingTestResult::Success : BindingTestResult::UnsupportedServer;
}

// Sends at most five requests: the binding test, up to two for mapping and up to two for
// filtering. With a timeout of 2 seconds the waiting can therefore approach 10 seconds.
boost::asio::awaitable<NatProbeObservation> QueryNatBehaviorAsync(StunClient& client, StunAddress server,
                                                                  std::chrono::milliseconds timeout,
                                                                  CancellationToken token) {
    NatProbeObservation observation;
    const std::optional<StunChangeRequest> noChange;
    const auto first = co_await TryBindingAsync(client, server, noChange, timeout, token);
    if (!first) {
        // Returning here leaves Mapping and Filtering at Unknown, which keeps "not tested" apart
        // from a test that failed.
        observation.Binding = BindingTestResult::Fail;
        co_return observation;
    }
    if (!first->MappedAddress) {
        observation.Binding = BindingTestResult::UnsupportedServer;
        co_return observation;
    }
    observation.Binding = BindingTestResult::Success;

    // RFC 5780 needs an alternate address that differs from the primary one in both IP and port.
    const auto& other = first->OtherAddress;
    if (!other || other->Address == server.Address || other->Port == server.Port ||
        other->Address.is_v4() != server.Address.is_v4()) {
        observation.Mapping = MappingBehavior::UnsupportedServer;
        observation.Filtering = FilteringBehavior::UnsupportedServer;
        co_return observation;
    }

    // Mapping.
    if (*first->MappedAddress == client.LocalEndpoint()) {
        // Nothing translates the address, so further mapping requests would add nothing. The
        // filtering tests still run, because a firewall can filter without translating.
        observation.Mapping = MappingBehavior::Direct;
    } else {
        // Changes only the IP and keeps the primary port, so a different mapping can be put down
        // to the address alone.
        const StunAddress otherIp{other->Address, server.Port};
        const auto second = co_await TryBindingAsync(client, otherIp, noChange, timeout, token);
        if (!second || !second->MappedAddress) {
            observation.Mapping = MappingBehavior::Fail;
        } else if (*second->MappedAddress == *first->MappedAddress) {
            observation.Mapping = MappingBehavior::EndpointIndependent;
        } else {
            // This target differs from the second one only in its port, hence the comparison with
            // the second mapping and not the first. Mapped ports 40000, 40001, 40001 mean address
            // dependent; 40000, 40001, 40002 mean address and port dependent.
            const auto third = co_await TryBindingAsync(client, *other, noChange, timeout, token);
            if (!third || !third->MappedAddress) {
                observation.Mapping = MappingBehavior::Fail;
            } else if (*third->MappedAddress == *second->MappedAddress) {
                observation.Mapping = MappingBehavior::AddressDependent;
            } else {
                observation.Mapping = MappingBehavior::AddressAndPortDependent;
            }
        }
    }

    // Filtering.
    const std::optional<StunChangeRequest> changeBoth = StunChangeRequest{true, true};
    const auto changedBoth = co_await TryBindingAsync(client, server, changeBoth, timeout, token);
    if (changedBoth) {
        // An answer alone is not enough: a server that ignores CHANGE-REQUEST replies from its
        // primary address, which any filter lets through. Only the alternate IP and port as source
        // prove the point.
        observation.Filtering = changedBoth->Source == *other ? FilteringBehavior::EndpointIndependent
                                                              : FilteringBehavior::UnsupportedServer;
        co_return observation;
    }
    const std::optional<StunChangeRequest> changePort = StunChangeRequest{false, true};
    // Runs only after the first filtering test stayed without an answer. Now the reply should come
    // from the same IP and another port.
    const auto changedPort = co_await TryBindingAsync(client, server, changePort, timeout, token);
    if (!changedPort) {
        // Neither changed source got through, so the filter is taken to want the exact IP and port
        // that was contacted.
        observation.Filtering = FilteringBehavior::AddressAndPortDependent;
    } else if (changedPort->Source == StunAddress{server.Address, other->Port}) {
        observation.Filtering = FilteringBehavior::AddressDependent;
    } else {
        observation.Filtering = FilteringBehavior::UnsupportedServer;
    }
    co_return observation;
}

}  // namespace brevantix
