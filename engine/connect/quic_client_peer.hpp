#pragma once
// Client: the joining side's peer. It gets connected either by racing direct QUIC connections from its reserved
// local UDP ports to the creator's candidates (first completed wins, the rest are closed and only the winner's
// port stays claimed) or by one QUIC connection through the relay after the latch. Once connected it opens the
// control, file and timeout streams (kind bytes 1, 2, 3) and hands the session to QuicPeer.
//
// Outcome: GotConnectedToPeer (true / false), the Connect trigger, OnDisconnected on a failed direct start, and
// RelayFailureReason for the relay. StopAsync may run any number of times (one at a time).
// Thread-safety: every member may be called from any thread; m_clientMutex guards the race handles.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/connect/connection_race.hpp"
#include "engine/core/ip_endpoint.hpp"
#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/quic/quic_options.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

// What a client presents and checks during the handshake.
struct ClientAuthentication {
    std::shared_ptr<const quic::SessionCertificate> Certificate;
    quic::CertificateValidator ValidateServerCertificate;
};

class Client : public QuicPeer {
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

    // A fresh session certificate.
    explicit Client(boost::asio::any_io_executor executor,
                    std::shared_ptr<ITransferStorageProbe> storageProbe = nullptr,
                    std::shared_ptr<ITransferStorageCheckpointStore> checkpoints = nullptr);
    // The caller's certificate (the hub ladder shares one across the peers of a run).
    Client(std::shared_ptr<const quic::SessionCertificate> certificate, boost::asio::any_io_executor executor,
           std::shared_ptr<ITransferStorageProbe> storageProbe = nullptr,
           std::shared_ptr<ITransferStorageCheckpointStore> checkpoints = nullptr);
    ~Client() override;

    // The direct race: candidate i from local port i. Completes when connected or failed (then the client has
    // reported the firewall message and stopped); a failure while opening the streams fails the task.
    boost::asio::awaitable<void> StartAsync(std::vector<IpEndpoint> candidates, std::string expectedServerThumbprint,
                                            std::vector<std::int32_t> localPorts);

    // The relay: latch (role "a" unless given), then one QUIC connection to the relay from `localPort`. Never
    // fails its task for connection problems; see GotConnectedToPeer and RelayFailureReason.
    boost::asio::awaitable<void> StartRelayAsync(std::string relayHost, std::int32_t relayPort,
                                                 std::string relayUrlBase, std::string sessionId,
                                                 std::string latchToken, std::string expectedServerThumbprint,
                                                 std::int32_t localPort, std::optional<std::string> role = std::nullopt,
                                                 CancellationToken cancellation = {});

    boost::asio::awaitable<void> StopAsync() override;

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
    ClientAuthentication MakeAuthentication(const std::string& expectedThumbprint, const char* label) const;
    // Opens control, file and timeout streams on the connection and starts the session.
    boost::asio::awaitable<void> OpenStreamsAsync(std::shared_ptr<quic::QuicConnection> connection);
    boost::asio::awaitable<std::shared_ptr<quic::QuicStream>> OpenTypedStreamAsync(quic::QuicConnection& connection,
                                                                                   PeerStreamType type);

    AsyncSemaphore m_stopLock{1};
    mutable std::mutex m_clientMutex;
    std::optional<Task<std::shared_ptr<quic::QuicConnection>>> m_raceTask;
    std::shared_ptr<ConnectionRace<ConnectionCandidate>> m_race;
    quic::QuicConnectionSettings m_settings;
};

}  // namespace brevantix
