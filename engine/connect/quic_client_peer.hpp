#pragma once
// Client: the joining side's connection set-up, a part of the session it connects. It connects either by racing
// direct QUIC connections from its reserved local UDP ports to the creator's candidates (first completed wins, the
// rest are closed and only the winner's port stays claimed) or by one QUIC connection through the relay after the
// latch. Once connected it opens the control, file and timeout streams (kind bytes 1, 2, 3) and hands the connected
// transport to the session.
//
// Outcome, on the session: GotConnectedToPeer (true / false), the Connect trigger, OnDisconnected on a failed direct
// start, and RelayFailureReason for the relay. The session's StopAsync stops the client (any number of times).
// Lifetime: the session owns its client; a handle from Of keeps the session alive.
// Thread-safety: every member may be called from any thread; m_clientMutex guards the race handles.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/connect/connection_race.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/ip_endpoint.hpp"
#include "engine/quic/quic_options.hpp"
#include "engine/transfer/peer_connection_setup.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

// What a client presents and checks during the handshake.
struct ClientAuthentication {
    std::shared_ptr<const quic::SessionCertificate> Certificate;
    quic::CertificateValidator ValidateServerCertificate;
};

class Client final : public PeerConnectionSetUp {
public:
    static constexpr std::chrono::seconds RaceTimeout{10};
    static constexpr std::chrono::seconds RelayConnectTimeout{10};
    static constexpr std::chrono::milliseconds RelaySettleDelay{100};
    static constexpr const char* FirewallMessage = "Failed to connect to peer due to strict firewalls or NAT routing.";

    // The result of one direct attempt; equality compares the connection by reference.
    struct ConnectionCandidate {
        std::shared_ptr<quic::QuicConnection> Connection;
        std::int32_t LocalPort = 0;
        bool operator==(const ConnectionCandidate&) const = default;
        std::string ToString() const;
    };

    // A session connected by a new client, with a fresh session certificate.
    static std::shared_ptr<QuicPeer> CreateSession(
        boost::asio::any_io_executor executor, std::shared_ptr<ITransferStorageProbe> storageProbe = nullptr,
        std::shared_ptr<ITransferStorageCheckpointStore> checkpoints = nullptr);
    // The caller's certificate (the hub ladder shares one across the peers of a run); none: a fresh one.
    static std::shared_ptr<QuicPeer> CreateSession(
        std::shared_ptr<const quic::SessionCertificate> certificate, boost::asio::any_io_executor executor,
        std::shared_ptr<ITransferStorageProbe> storageProbe = nullptr,
        std::shared_ptr<ITransferStorageCheckpointStore> checkpoints = nullptr);
    // The client that connects `session` (sharing the session's ownership); null when none does.
    static std::shared_ptr<Client> Of(const std::shared_ptr<QuicPeer>& session);

    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The session this client connects.
    std::shared_ptr<QuicPeer> Session() const;

    // The direct race: candidate i from local port i. Completes when connected or failed (then the session has
    // reported the firewall message and stopped); a failure while opening the streams fails the task.
    boost::asio::awaitable<void> StartAsync(std::vector<IpEndpoint> candidates, std::string expectedServerThumbprint,
                                            std::vector<std::int32_t> localPorts);

    // The relay: latch (role "a" unless given), then one QUIC connection to the relay from `localPort`. Never
    // fails its task for connection problems; see the session's GotConnectedToPeer and RelayFailureReason.
    boost::asio::awaitable<void> StartRelayAsync(std::string relayHost, std::int32_t relayPort,
                                                 std::string relayUrlBase, std::string sessionId,
                                                 std::string latchToken, std::string expectedServerThumbprint,
                                                 std::int32_t localPort, std::optional<std::string> role = std::nullopt,
                                                 CancellationToken cancellation = {});

    const char* Name() const override { return "Client"; }
    boost::asio::awaitable<void> StopConnectingAsync() override;

    // Transport settings for every connection of this client (the session's values by default; tests and the
    // benchmark tune them).
    void SetConnectionSettings(quic::QuicConnectionSettings settings);

    // Completes when the current race has closed its losers and released their ports (at once without a race).
    Task<void> RaceCompletion() const;

    quic::QuicClientOptions BuildClientOptions(const IpEndpoint& remote, std::int32_t localPort,
                                               const ClientAuthentication& authentication) const;
    boost::asio::awaitable<std::shared_ptr<quic::QuicConnection>> RaceConnectionsAsync(
        std::vector<IpEndpoint> candidates, std::vector<std::int32_t> localPorts, ClientAuthentication authentication);
    boost::asio::awaitable<std::shared_ptr<ConnectionCandidate>> AttemptSingleConnectionAsync(
        IpEndpoint remote, std::int32_t localPort, ClientAuthentication authentication, CancellationToken cancellation);

private:
    explicit Client(QuicPeer& session);

    ClientAuthentication MakeAuthentication(const std::string& expectedThumbprint, const char* label) const;
    // Opens control, file and timeout streams on the connection.
    boost::asio::awaitable<ConnectedTransport> OpenStreamsAsync(std::shared_ptr<quic::QuicConnection> connection);
    boost::asio::awaitable<std::shared_ptr<quic::QuicStream>> OpenTypedStreamAsync(quic::QuicConnection& connection,
                                                                                   PeerStreamType type);

    QuicPeer& m_session;
    mutable std::mutex m_clientMutex;
    // The connection being set up and not yet handed to the session (the race's winner or the relay's).
    std::shared_ptr<quic::QuicConnection> m_connecting;
    std::optional<Task<std::shared_ptr<quic::QuicConnection>>> m_raceTask;
    std::shared_ptr<ConnectionRace<ConnectionCandidate>> m_race;
    quic::QuicConnectionSettings m_settings;
};

}  // namespace brevantix
