#pragma once
// HubLadderTransport: the QUIC side of one hub ladder run. It owns the current peer (a Client or a
// Server), the one session certificate every peer of the run presents, the candidate exchange with its
// UDP port leases, and the other side's thumbprint. On success the ladder hands it, with its connected
// peer, to the caller; disposing it stops and releases the peer, the leases and the certificate.
//
// Only one peer at a time holds ports: a dropped peer is stopped and disposed before the next is made.
// Thread-safety: used by one asynchronous flow at a time (the ladder run); no locks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "engine/connect/hub_ladder_interfaces.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/core/async/task.hpp"

namespace brevantix {

namespace quic {
class SessionCertificate;
}

class HubLadderTransport final : public IHubLadderTransport {
public:
    // Seams of the candidate exchanges this transport creates.
    struct Options {
        // None: UdpPortAllocator::Shared().
        std::shared_ptr<UdpPortAllocator> Allocator;
        // None: SignalingUtils' default address source.
        LocalAddressProvider LocalAddresses;
    };

    // Creates the peer of the starting role (with a new session certificate) and a candidate exchange.
    HubLadderTransport(HubTransportRole role, std::string stunServer, UdpPortPool listenerPool,
                       boost::asio::any_io_executor executor, Options options = {});
    ~HubLadderTransport() override;
    HubLadderTransport(const HubLadderTransport&) = delete;
    HubLadderTransport& operator=(const HubLadderTransport&) = delete;

    std::shared_ptr<QuicPeer> Peer() const override { return m_peer; }
    SignalingUtils* CandidateExchange() const override { return m_exchange.get(); }
    std::shared_ptr<const quic::SessionCertificate> Certificate() const { return m_certificate; }
    std::optional<std::string> RemoteThumbprint() const override { return m_remoteThumbprint; }
    void SetRemoteThumbprint(std::optional<std::string> thumbprint) override {
        m_remoteThumbprint = std::move(thumbprint);
    }
    void SetPeerRelayed(bool relayed) override;

    bool HasPeerCandidates() const override;
    bool IsPeerConnected() const override;
    std::optional<std::string> RelayFailureReason() const override;

    // Server peer only ("Server transport is not established."): reads the offer, reserves the listening
    // port and starts the server (punching towards the offer, then listening); returns the answer and
    // takes the remote thumbprint from the offer.
    boost::asio::awaitable<std::string> CreateAnswerAndStartServerAsync(std::string offerJson,
                                                                        CancellationToken token) override;
    // Client peer only ("Client transport is not established."): races the answer's candidates from the
    // reserved ports. False when the race fails or the time limit passes (the client is then stopped);
    // only the caller's cancellation propagates.
    boost::asio::awaitable<bool> RaceClientConnectionAsync(Duration timeLimit, CancellationToken token) override;
    // The peer's connection result; TimeoutException when the limit passes first; false without a peer.
    boost::asio::awaitable<bool> WaitServerConnectedAsync(Duration timeLimit, CancellationToken token) override;
    // A peer of `role` and a fresh candidate exchange (the old one's leases released).
    boost::asio::awaitable<void> SwitchRoleAsync(HubTransportRole role, CancellationToken token) override;
    // A peer of `role`; the exchange and its reserved ports stay for the relay.
    boost::asio::awaitable<void> ResetPeerAsync(HubTransportRole role, CancellationToken token) override;
    // Chooses the relay port and starts the peer's relay attempt, pinned to the remote thumbprint. The
    // outcome arrives through the peer's GotConnectedToPeer (WaitRelayConnectedAsync) and, on failure, its
    // RelayFailureReason.
    boost::asio::awaitable<void> PrepareRelayAsync(RelayInfo details, HubTransportRole role, std::string latchRole,
                                                   CancellationToken token) override;
    boost::asio::awaitable<bool> WaitRelayConnectedAsync(Duration timeLimit, CancellationToken token) override;
    boost::asio::awaitable<void> DisposeAsync() override;

    // Waits for a client start: false (after stopping the client) when the time limit passes first;
    // OperationCanceledException instead when `token` fired meanwhile; otherwise the start's failure or
    // the connected task's result.
    static boost::asio::awaitable<bool> WaitForClientConnectionAsync(Task<void> start, Task<bool> connected,
                                                                     std::function<boost::asio::awaitable<void>()> stop,
                                                                     Duration timeLimit, CancellationToken token);

private:
    void CreatePeer(HubTransportRole role);
    std::unique_ptr<SignalingUtils> CreateExchange() const;
    boost::asio::awaitable<void> DropPeerAsync(const char* stopFailureMessage);
    boost::asio::awaitable<bool> WaitConnectedAsync(Duration timeLimit, CancellationToken token) const;

    std::string m_stunServer;
    UdpPortPool m_listenerPool;
    boost::asio::any_io_executor m_executor;
    Options m_options;
    std::shared_ptr<const quic::SessionCertificate> m_certificate;
    std::shared_ptr<QuicPeer> m_peer;
    std::unique_ptr<SignalingUtils> m_exchange;
    std::optional<std::string> m_remoteThumbprint;
    bool m_disposed = false;
};

}  // namespace brevantix
