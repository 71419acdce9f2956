#pragma once
// Server: the listening side's connection set-up, a part of the session it connects. Direct: it punches from its
// listening port towards every offered address and port (0xFF, three times each; bounded and filtered, since the
// offer comes from the other side), then accepts any number of candidate connections on that one listener; the first
// candidate that opens its control, file and timeout streams is handed to the session and every other candidate is
// closed. Relay: after the latch it accepts the single forwarded connection and expects the three streams in order.
//
// Outcome, on the session: GotConnectedToPeer, the Connect trigger, OnDisconnected on a rejected certificate,
// RelayFailureReason. The session's StopAsync stops the server (any number of times).
// Lifetime: the session owns its server; a handle from Of keeps the session alive.
// Thread-safety: every member may be called from any thread. m_candidateMutex guards the candidate table, the
// handler tasks, the listener and the accept task, and makes promotion one critical section; the promoted flag
// is also readable without it.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/quic/quic_options.hpp"
#include "engine/transfer/peer_connection_setup.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix::quic {
class QuicListener;
}

namespace brevantix {

class UdpPortAllocator;

class Server final : public PeerConnectionSetUp {
public:
    static constexpr std::uint8_t HolePunchByte = 0xFF;
    static constexpr int HolePunchRepeats = 3;
    // Bounds of the punching targets taken from an offer.
    static constexpr size_t MaxPunchAddresses = 32;
    static constexpr size_t MaxPunchPorts = 64;
    static constexpr std::chrono::seconds RelayAcceptTimeout{10};
    static constexpr std::chrono::milliseconds RelaySettleDelay{100};
    static constexpr const char* InvalidCertificateMessage = "Your peer has provided an invalid certificate.";

    // One accepted connection during the race, with the typed streams it has opened so far.
    struct CandidateState {
        std::shared_ptr<quic::QuicConnection> Connection;
        std::shared_ptr<quic::QuicStream> Control;
        std::shared_ptr<quic::QuicStream> File;
        std::shared_ptr<quic::QuicStream> Timeout;
    };

    // A session connected by a new server, with a fresh session certificate or the caller's.
    static std::shared_ptr<QuicPeer> CreateSession(
        boost::asio::any_io_executor executor, std::shared_ptr<ITransferStorageProbe> storageProbe = nullptr,
        std::shared_ptr<ITransferStorageCheckpointStore> checkpoints = nullptr);
    static std::shared_ptr<QuicPeer> CreateSession(
        std::shared_ptr<const quic::SessionCertificate> certificate, boost::asio::any_io_executor executor,
        std::shared_ptr<ITransferStorageProbe> storageProbe = nullptr,
        std::shared_ptr<ITransferStorageCheckpointStore> checkpoints = nullptr);
    // The server that connects `session` (sharing the session's ownership); null when none does.
    static std::shared_ptr<Server> Of(const std::shared_ptr<QuicPeer>& session);

    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The session this server connects.
    std::shared_ptr<QuicPeer> Session() const;

    // Punches, starts the listener and the accept loop; completes once the listener listens. A taken or refused
    // port fails with InvalidOperationException "Local UDP port <port> is already in use or access is denied."
    boost::asio::awaitable<void> StartAsync(std::int32_t localPort, std::string clientThumbprint,
                                            std::vector<boost::asio::ip::address> peerAddresses,
                                            std::vector<std::int32_t> peerPorts, CancellationToken cancellation = {});

    // Latch (role "b" unless given), then the forwarded connection. Completes when established or failed; a
    // failure sets the session's RelayFailureReason, completes its GotConnectedToPeer with false and stops it. A local
    // port of 0 reserves one.
    boost::asio::awaitable<void> StartRelayAsync(std::string relayHost, std::int32_t relayPort,
                                                 std::string relayUrlBase, std::string sessionId,
                                                 std::string latchToken, std::int32_t localPort,
                                                 std::string expectedThumbprint,
                                                 std::optional<std::string> role = std::nullopt,
                                                 CancellationToken cancellation = {});

    const char* Name() const override { return "Server"; }
    boost::asio::awaitable<void> StopConnectingAsync() override;

    // The listener options for this side (label "Certificate" or "Relay certificate" in the mismatch warning).
    quic::QuicListenerOptions BuildServerOptions(std::shared_ptr<const quic::SessionCertificate> certificate,
                                                 const std::string& expectedThumbprint, const std::string& label,
                                                 std::int32_t localPort) const;

    // The punching targets an offer may make this side send to: unspecified, multicast and broadcast addresses
    // and ports outside 1..65535 dropped, at most MaxPunchAddresses addresses and MaxPunchPorts ports kept.
    static std::pair<std::vector<boost::asio::ip::address>, std::vector<std::uint16_t>> BoundPunchTargets(
        const std::vector<boost::asio::ip::address>& addresses, const std::vector<std::int32_t>& ports);

    // The allocator a relay start with port 0 reserves from (the shared one by default).
    void SetPortAllocator(std::shared_ptr<UdpPortAllocator> allocator);
    // Transport settings of the listener's connections (the session's values by default).
    void SetConnectionSettings(quic::QuicConnectionSettings settings);

    bool IsPromoted() const { return m_promoted.load(); }
    size_t CandidateCount() const;

private:
    explicit Server(QuicPeer& session);

    boost::asio::awaitable<void> AcceptLoopAsync(CancellationToken token);
    boost::asio::awaitable<void> HandleStreamsAsync(std::int32_t id, CancellationToken token);
    void TryPromoteCandidate(std::int32_t id, const std::shared_ptr<CandidateState>& state, CancellationToken token);
    void CleanupCandidate(std::int32_t id, const std::shared_ptr<CandidateState>& state);
    std::shared_ptr<quic::QuicListener> BindListener(quic::QuicListenerOptions options, bool relay);
    boost::asio::awaitable<std::shared_ptr<quic::QuicStream>> AcceptTypedStreamAsync(quic::QuicConnection& connection,
                                                                                     PeerStreamType expected,
                                                                                     const char* name,
                                                                                     const char* reasonPrefix,
                                                                                     CancellationToken token);

    QuicPeer& m_session;
    std::atomic<bool> m_promoted{false};
    std::atomic<std::int32_t> m_nextCandidateId{0};
    mutable std::mutex m_candidateMutex;
    std::map<std::int32_t, std::shared_ptr<CandidateState>> m_candidates;
    std::vector<Task<void>> m_handlerTasks;
    std::shared_ptr<quic::QuicListener> m_listener;
    std::optional<Task<void>> m_acceptTask;
    // The relay's connection while its streams are being accepted (not yet handed to the session).
    std::shared_ptr<quic::QuicConnection> m_connecting;
    std::shared_ptr<UdpPortAllocator> m_allocator;
    quic::QuicConnectionSettings m_settings;
};

}  // namespace brevantix
