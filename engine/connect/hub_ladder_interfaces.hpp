#pragma once
// The two sides of the hub connection ladder's world: the signaling adapter it talks to the other side
// through, and the QUIC transport it drives. The ladder itself is HubConnectionLadder.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/net/signaling_records.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"

namespace brevantix {

class QuicPeer;
class SignalingUtils;

// The QUIC side of one connection attempt. The member starts as Client, the owner as Server.
enum class HubTransportRole : int32_t { Client = 0, Server = 1 };

// The rung of the ladder, reported through the phase callback.
enum class HubConnectionPhase : int32_t { Direct = 0, RoleSwap = 1, Relay = 2 };

std::string_view ToString(HubTransportRole role);
std::string_view ToString(HubConnectionPhase phase);

inline HubTransportRole Opposite(HubTransportRole role) {
    return role == HubTransportRole::Client ? HubTransportRole::Server : HubTransportRole::Client;
}

// What the ladder needs of hub signaling for one member connection. Each task completes at most once
// per connection with the data of the first envelope of its type (later ones are ignored), never runs
// its continuations inline on the signaling receive loop, and fails with HubSignalingClosedException
// when the connection ends first. Sends on a closed connection fail with the same exception.
class IHubLadderSignaling {
public:
    virtual ~IHubLadderSignaling() = default;

    virtual Task<std::string> OfferTask() const = 0;
    virtual Task<std::string> AnswerTask() const = 0;
    virtual Task<std::string> SwapRolesTask() const = 0;
    virtual Task<RelayInfo> RelayInfoTask() const = 0;

    // Envelopes "offer", "answer" and "swap_roles" with the text (the request's JSON) as data.
    virtual boost::asio::awaitable<void> SendOfferAsync(std::string offerJson) = 0;
    virtual boost::asio::awaitable<void> SendAnswerAsync(std::string answerJson) = 0;
    virtual boost::asio::awaitable<void> SendSwapRolesAsync(SwapRolesRequest request) = 0;
    // Envelope "relay_request" with the data "{}"; the service answers with "relay_info".
    virtual boost::asio::awaitable<void> RequestRelayAsync() = 0;

    // True while the connection can still carry a request.
    virtual bool IsSignalingConnected() const = 0;
};

// The QUIC side of one ladder run: the current peer, the candidate exchange with its port leases and
// the other side's thumbprint. Used from one asynchronous flow at a time.
class IHubLadderTransport {
public:
    using Duration = std::chrono::steady_clock::duration;
    // A time limit of Infinite means no limit.
    static constexpr Duration Infinite = Duration::max();

    virtual ~IHubLadderTransport() = default;

    // The current peer; null after disposal.
    virtual std::shared_ptr<QuicPeer> Peer() const = 0;
    // The current candidate exchange; null after disposal.
    virtual SignalingUtils* CandidateExchange() const = 0;
    virtual std::optional<std::string> RemoteThumbprint() const = 0;
    virtual void SetRemoteThumbprint(std::optional<std::string> thumbprint) = 0;
    // Sets the current peer's relay flag (read by diagnostics and the hub connection list).
    virtual void SetPeerRelayed(bool relayed) = 0;

    virtual bool HasPeerCandidates() const = 0;
    virtual bool IsPeerConnected() const = 0;
    virtual std::optional<std::string> RelayFailureReason() const = 0;

    virtual boost::asio::awaitable<std::string> CreateAnswerAndStartServerAsync(std::string offerJson,
                                                                                CancellationToken token) = 0;
    virtual boost::asio::awaitable<bool> RaceClientConnectionAsync(Duration timeLimit, CancellationToken token) = 0;
    // Throws TimeoutException when the time limit passes first.
    virtual boost::asio::awaitable<bool> WaitServerConnectedAsync(Duration timeLimit, CancellationToken token) = 0;
    virtual boost::asio::awaitable<void> SwitchRoleAsync(HubTransportRole role, CancellationToken token) = 0;
    virtual boost::asio::awaitable<void> ResetPeerAsync(HubTransportRole role, CancellationToken token) = 0;
    virtual boost::asio::awaitable<void> PrepareRelayAsync(RelayInfo details, HubTransportRole role,
                                                           std::string latchRole, CancellationToken token) = 0;
    virtual boost::asio::awaitable<bool> WaitRelayConnectedAsync(Duration timeLimit, CancellationToken token) = 0;
    // Stops and releases the peer, the leases and the certificate; a second call does nothing.
    virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

}  // namespace brevantix
