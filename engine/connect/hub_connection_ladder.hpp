#pragma once
// HubConnectionLadder: turns an accepted hub join into a QUIC peer session. Both sides run it at the
// same time; it climbs three rungs and stops at the first that connects: direct in the starting roles,
// direct with the roles swapped, and through the relay of the signaling service.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "engine/connect/hub_ladder_interfaces.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/core/async/cancellation.hpp"

namespace brevantix {

// The time limits of one run. Immutable.
struct HubLadderTimings {
    // The client-side connection race of a direct attempt (both rungs).
    std::chrono::milliseconds DirectConnect{3000};
    // The member's wait for the owner's answer on the first rung.
    std::chrono::milliseconds AnswerWait{8000};
    // Each wait of the swapped rung: the offer, the answer, the swapped server's connection.
    std::chrono::milliseconds SwapAnswerWait{3000};
    // The wait for the relay details after a relay request.
    std::chrono::milliseconds RelayInfo{5000};
    // The wait for the relay connection.
    std::chrono::milliseconds RelayConnect{15000};

    bool operator==(const HubLadderTimings&) const = default;

    // The one shared instance of the defaults.
    static const HubLadderTimings& Default();
};

// The outcome of one run. On success the caller takes over Transport and its peer.
struct HubLadderResult {
    bool Connected = false;
    std::shared_ptr<IHubLadderTransport> Transport;
    // The role the connection was made in, or the role the ladder was in when it failed.
    HubTransportRole FinalRole = HubTransportRole::Client;
    bool RelayUsed = false;
    std::optional<std::string> Error;

    bool operator==(const HubLadderResult&) const = default;
};

// "HubLadderResult { Connected = ..., Transport = ..., FinalRole = ..., RelayUsed = ..., Error = ... }".
std::string ToString(const HubLadderResult& result);
std::ostream& operator<<(std::ostream& out, const HubLadderResult& result);

// The error codes of a failed result (besides the transport's relay failure reason and the message of
// an unexpected failure).
struct HubLadderErrors {
    static constexpr const char* NoCandidates = "no_candidates";
    static constexpr const char* CertValidationFailed = "cert_validation_failed";
    static constexpr const char* SignalingDisconnected = "signaling_disconnected";
    static constexpr const char* RelayInfoTimeout = "relay_info_timeout";
    static constexpr const char* RelayUnavailable = "relay_unavailable";
    static constexpr const char* RelayInfoInvalid = "relay_info_invalid";
    static constexpr const char* RelayFailed = "relay_failed";
    static constexpr const char* Timeout = "timeout";
    static constexpr const char* Cancelled = "cancelled";
};

using HubPhaseCallback = std::function<void(HubConnectionPhase)>;

class IHubConnectionLadder {
public:
    virtual ~IHubConnectionLadder() = default;
    virtual boost::asio::awaitable<HubLadderResult> RunAsync(HubTransportRole role,
                                                             std::shared_ptr<IHubLadderSignaling> signaling,
                                                             std::string stunServer, CancellationToken token,
                                                             HubPhaseCallback onPhase = {}) = 0;
};

// Holds only its timings, its listener-pool provider and its transport factory; runs any number of
// times, also concurrently (a run's state lives in the run).
// A run is one asynchronous flow; the phase callback is called inline on the flow's thread.
class HubConnectionLadder final : public IHubConnectionLadder {
public:
    // The preferred listening ports of this side; none means UdpPortPool::Empty().
    using ListenerPoolProvider = std::function<std::optional<UdpPortPool>()>;
    // Creates the transport of a run with the peer of the starting role.
    using TransportFactory = std::function<std::shared_ptr<IHubLadderTransport>(
        HubTransportRole role, const std::string& stunServer, const UdpPortPool& listenerPool,
        const boost::asio::any_io_executor& executor)>;

    // No timings: the defaults. No provider: the empty pool. No factory: HubLadderTransport.
    explicit HubConnectionLadder(std::optional<HubLadderTimings> timings = std::nullopt,
                                 ListenerPoolProvider listenerPoolProvider = {},
                                 TransportFactory transportFactory = {});

    const HubLadderTimings& Timings() const { return m_timings; }

    // Failures of the preparation (pool provider, first peer and certificate) propagate; from the first
    // rung on every outcome, cancellation included ("cancelled"), is a result. A failed result has
    // already released the transport, its peer and its leases.
    boost::asio::awaitable<HubLadderResult> RunAsync(HubTransportRole role,
                                                     std::shared_ptr<IHubLadderSignaling> signaling,
                                                     std::string stunServer, CancellationToken token,
                                                     HubPhaseCallback onPhase = {}) override;

private:
    struct Run;
    struct Outcome;

    boost::asio::awaitable<UdpPortPool> ProvideListenerPoolAsync(CancellationToken token) const;
    boost::asio::awaitable<Outcome> ClimbAsync(Run& run) const;
    boost::asio::awaitable<std::optional<Outcome>> OwnerDirectAsync(Run& run) const;
    boost::asio::awaitable<std::optional<Outcome>> RoleSwapAsync(Run& run) const;
    boost::asio::awaitable<Outcome> RelayAsync(Run& run) const;
    static Outcome Escape(Run& run, const std::exception_ptr& failure);
    static boost::asio::awaitable<HubLadderResult> FinishAsync(Run& run, Outcome outcome);

    HubLadderTimings m_timings;
    ListenerPoolProvider m_listenerPoolProvider;
    TransportFactory m_transportFactory;
};

}  // namespace brevantix
