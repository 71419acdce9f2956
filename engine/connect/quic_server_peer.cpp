#include "engine/connect/quic_server_peer.hpp"

#include <spdlog/spdlog.h>

#include <set>

#include "engine/core/text/white_space.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/net/udp_port_pool.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/keep_alive.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_error.hpp"
#include "engine/quic/quic_listener.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/transfer/peer_connection_options.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

bool IsBroadcast(const asio::ip::address& address) {
    return address.is_v4() && address.to_v4() == asio::ip::address_v4::broadcast();
}

std::string ListenEndpointText(std::int32_t port) {
    return "[::]:" + std::to_string(port);
}

}  // namespace

std::shared_ptr<QuicPeer> Server::CreateSession(asio::any_io_executor executor,
                                                std::shared_ptr<ITransferStorageProbe> storageProbe,
                                                std::shared_ptr<ITransferStorageCheckpointStore> checkpoints) {
    return CreateSession(quic::SessionCertificate::CreateSelfSigned(), std::move(executor), std::move(storageProbe),
                         std::move(checkpoints));
}

std::shared_ptr<QuicPeer> Server::CreateSession(std::shared_ptr<const quic::SessionCertificate> certificate,
                                                asio::any_io_executor executor,
                                                std::shared_ptr<ITransferStorageProbe> storageProbe,
                                                std::shared_ptr<ITransferStorageCheckpointStore> checkpoints) {
    auto session = std::make_shared<QuicPeer>(std::move(certificate), std::move(executor), std::move(storageProbe),
                                              std::move(checkpoints));
    session->SetConnectionSetUp(std::unique_ptr<Server>(new Server(*session)));
    return session;
}

std::shared_ptr<Server> Server::Of(const std::shared_ptr<QuicPeer>& session) {
    auto* server = session ? dynamic_cast<Server*>(session->ConnectionSetUp()) : nullptr;
    return server ? std::shared_ptr<Server>(session, server) : nullptr;
}

Server::Server(QuicPeer& session) : m_session(session) {}

std::shared_ptr<QuicPeer> Server::Session() const {
    return m_session.shared_from_this();
}

Server::~Server() {
    std::shared_ptr<quic::QuicListener> listener;
    {
        std::lock_guard lock(m_candidateMutex);
        listener = std::move(m_listener);
    }
    if (listener) {
        listener->Close();
    }
}

void Server::SetPortAllocator(std::shared_ptr<UdpPortAllocator> allocator) {
    std::lock_guard lock(m_candidateMutex);
    m_allocator = std::move(allocator);
}

void Server::SetConnectionSettings(quic::QuicConnectionSettings settings) {
    std::lock_guard lock(m_candidateMutex);
    m_settings = std::move(settings);
}

size_t Server::CandidateCount() const {
    std::lock_guard lock(m_candidateMutex);
    return m_candidates.size();
}

quic::QuicListenerOptions Server::BuildServerOptions(std::shared_ptr<const quic::SessionCertificate> certificate,
                                                     const std::string& expectedThumbprint, const std::string& label,
                                                     std::int32_t localPort) const {
    if (localPort < 0 || localPort > 65535) {
        throw ArgumentOutOfRangeException("The local port " + std::to_string(localPort) + " is out of range.");
    }
    quic::QuicListenerOptions options;
    options.LocalPort = static_cast<std::uint16_t>(localPort);
    options.DualStack = true;
    options.ApplicationProtocols = {quic::kApplicationProtocol};
    options.ServerCertificate = std::move(certificate);
    options.RequireClientCertificate = true;
    options.ValidateClientCertificate = quic::MakeThumbprintPin(expectedThumbprint, label);
    {
        std::lock_guard lock(m_candidateMutex);
        options.Settings = m_settings;
    }
    ApplyPeerSessionSettings(options.Settings, 10);
    return options;
}

std::pair<std::vector<asio::ip::address>, std::vector<std::uint16_t>> Server::BoundPunchTargets(
    const std::vector<asio::ip::address>& addresses, const std::vector<std::int32_t>& ports) {
    std::vector<asio::ip::address> keptAddresses;
    size_t droppedAddresses = 0;
    for (const auto& address : addresses) {
        if (address.is_unspecified() || address.is_multicast() || IsBroadcast(address)) {
            spdlog::debug("[Server] Skipping unusable punch address {}", address.to_string());
            continue;
        }
        if (keptAddresses.size() >= MaxPunchAddresses) {
            ++droppedAddresses;
            continue;
        }
        keptAddresses.push_back(address);
    }
    std::vector<std::uint16_t> keptPorts;
    size_t droppedPorts = 0;
    for (const std::int32_t port : ports) {
        if (port < 1 || port > 65535) {
            continue;
        }
        if (keptPorts.size() >= MaxPunchPorts) {
            ++droppedPorts;
            continue;
        }
        keptPorts.push_back(static_cast<std::uint16_t>(port));
    }
    if (droppedAddresses > 0 || droppedPorts > 0) {
        spdlog::warn("[Server] Offer too large for hole punching; dropped {} addresses and {} ports.", droppedAddresses,
                     droppedPorts);
    }
    return {std::move(keptAddresses), std::move(keptPorts)};
}

std::shared_ptr<quic::QuicListener> Server::BindListener(quic::QuicListenerOptions options, bool relay) {
    const std::int32_t port = options.LocalPort;
    try {
        return quic::QuicListener::Bind(m_session.Executor(), std::move(options));
    } catch (const quic::QuicAddressInUseException&) {
        if (relay) {
            std::throw_with_nested(InvalidOperationException(
                "Unable to bind local UDP port " + std::to_string(port) +
                " for the relay QUIC listener because it is already in use or access is denied."));
        }
        std::throw_with_nested(InvalidOperationException("Local UDP port " + std::to_string(port) +
                                                         " is already in use or access is denied."));
    }
}

// --- Direct ---

asio::awaitable<void> Server::StartAsync(std::int32_t localPort, std::string clientThumbprint,
                                         std::vector<asio::ip::address> peerAddresses,
                                         std::vector<std::int32_t> peerPorts, CancellationToken cancellation) {
    const std::shared_ptr<QuicPeer> session = Session();
    CancellationSource lifetime = CancellationSource::CreateLinked(cancellation);
    session->SetLifetimeSource(lifetime);
    const CancellationToken token = lifetime.Token();
    auto [addresses, ports] = BoundPunchTargets(peerAddresses, peerPorts);
    spdlog::debug(
        "[Server] Starting cross-product hole punching from singular port {} ({} IPs x {} ports = {} targets)...",
        localPort, addresses.size(), ports.size(), addresses.size() * ports.size());

    // The listener's own socket sends the punches, so the NAT mapping they open is the one clients reach.
    auto listener =
        BindListener(BuildServerOptions(session->Certificate(), clientThumbprint, "Certificate", localPort), false);
    {
        std::lock_guard lock(m_candidateMutex);
        m_listener = listener;
    }
    static constexpr std::uint8_t punch[1] = {HolePunchByte};
    for (const auto& address : addresses) {
        for (const std::uint16_t port : ports) {
            token.ThrowIfCancellationRequested();
            for (int i = 0; i < HolePunchRepeats; ++i) {
                try {
                    co_await listener->SendDatagramAsync(IpEndpoint{address, port}, punch);
                } catch (...) {
                    // one lost punch does not matter
                }
            }
        }
    }
    spdlog::debug("[Server] Hole punching complete. Transitioning to QUIC Listener...");
    spdlog::debug("[Server] Starting QUIC listener on {}...", ListenEndpointText(localPort));
    listener->Start();
    spdlog::debug("[Server] QUIC Server actively listening on {}", ListenEndpointText(localPort));
    Task<void> accept =
        SpawnTask(session->Executor(), KeepAlive(session, AcceptLoopAsync(token)), "server accept loop");
    std::lock_guard lock(m_candidateMutex);
    m_acceptTask = accept;
}

asio::awaitable<void> Server::AcceptLoopAsync(CancellationToken token) {
    spdlog::debug("[Server] Waiting for incoming race connections...");
    std::shared_ptr<quic::QuicListener> listener;
    {
        std::lock_guard lock(m_candidateMutex);
        listener = m_listener;
    }
    if (!listener) {
        throw InvalidOperationException("Listener not initialized.");
    }
    while (!token.IsCancellationRequested() && !m_promoted.load()) {
        std::exception_ptr failure;
        try {
            std::shared_ptr<quic::QuicConnection> connection =
                co_await RunCancellableAsync(listener->AcceptConnectionAsync(), token);
            const std::int32_t id = ++m_nextCandidateId;
            auto state = std::make_shared<CandidateState>();
            state->Connection = connection;
            bool late = false;
            {
                // Promotion sets the flag under this lock, so no candidate slips in after it cleared the table.
                std::lock_guard lock(m_candidateMutex);
                late = m_promoted.load();
                if (!late) m_candidates[id] = state;
            }
            if (late) {
                connection->Dispose();
                continue;
            }
            spdlog::debug("[Server] Accepted candidate connection from {}", connection->RemoteEndPoint().ToString());
            Task<void> handler = SpawnTask(m_session.Executor(), KeepAlive(Session(), HandleStreamsAsync(id, token)),
                                           "server candidate");
            std::lock_guard lock(m_candidateMutex);
            m_handlerTasks.push_back(handler);
            continue;
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            std::rethrow_exception(failure);
        } catch (const quic::QuicHandshakeException& e) {
            if (ContainsIgnoringCase(e.what(), "UserCanceled")) {
                spdlog::debug("[Server] Ignored canceled race attempt: {}", e.what());
                continue;
            }
            LogException(spdlog::level::err, "[Server] Real Authentication failed", failure);
            const std::shared_ptr<QuicPeer> session = Session();
            session->GotConnectedToPeer.TrySetResult(false);
            session->CallOnDisconnected(InvalidCertificateMessage, true);
            QuicPeer::ObserveValueTask(session->Executor(), KeepAlive(session, session->StopAsync()),
                                       "server authentication cleanup");
            co_return;
        } catch (const OperationCanceledException&) {
            co_return;
        } catch (const ObjectDisposedException&) {
            co_return;
        } catch (const quic::QuicOperationAbortedException&) {
            co_return;  // the listener was closed
        } catch (...) {
            LogException(spdlog::level::err, "[Server] Accept failed", failure);
        }
    }
}

asio::awaitable<void> Server::HandleStreamsAsync(std::int32_t id, CancellationToken token) {
    std::shared_ptr<CandidateState> state;
    {
        std::lock_guard lock(m_candidateMutex);
        if (auto it = m_candidates.find(id); it != m_candidates.end()) state = it->second;
    }
    if (!state) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        while (!token.IsCancellationRequested() && !m_promoted.load()) {
            std::shared_ptr<quic::QuicStream> stream =
                co_await RunCancellableAsync(state->Connection->AcceptInboundStreamAsync(), token);
            spdlog::debug("[Server] Inbound stream accepted (Id: {})", stream->Id());
            std::uint8_t kind = 0;
            const size_t read =
                co_await RunCancellableAsync(stream->ReadAsync(std::span<std::uint8_t>(&kind, 1)), token);
            if (read == 0) {
                stream->Dispose();
                continue;
            }
            const char* name = nullptr;
            std::shared_ptr<quic::QuicStream> CandidateState::*slot = nullptr;
            switch (kind) {
                case static_cast<std::uint8_t>(PeerStreamType::Control):
                    slot = &CandidateState::Control;
                    name = "control";
                    break;
                case static_cast<std::uint8_t>(PeerStreamType::File):
                    slot = &CandidateState::File;
                    name = "file";
                    break;
                case static_cast<std::uint8_t>(PeerStreamType::Timeout):
                    slot = &CandidateState::Timeout;
                    name = "timeout";
                    break;
                default:
                    spdlog::warn("[Server] Unknown stream type: {}", kind);
                    stream->Dispose();
                    continue;
            }
            bool duplicate = false;
            {
                std::lock_guard lock(m_candidateMutex);
                if ((*state).*slot) {
                    duplicate = true;
                } else {
                    (*state).*slot = stream;
                }
            }
            if (duplicate) {
                stream->Dispose();
                continue;
            }
            spdlog::debug("[Server] Candidate {} {} stream established.", id, name);
            TryPromoteCandidate(id, state, token);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const OperationCanceledException&) {
        } catch (const ObjectDisposedException&) {
            spdlog::debug("[Server] Candidate {} disposed during race cleanup.", id);
        } catch (const quic::QuicTransportException& e) {
            if (e.Kind() == quic::QuicErrc::ConnectionAborted || e.Kind() == quic::QuicErrc::OperationAborted) {
                spdlog::debug("[Server] Candidate {} closed during connection racing: {}", id, e.what());
            } else if (e.Kind() == quic::QuicErrc::ConnectionIdle || e.Kind() == quic::QuicErrc::HandshakeTimeout ||
                       ContainsIgnoringCase(e.what(), "timed out")) {
                spdlog::warn("[Server] Candidate {} timed out while waiting for both streams: {}", id, e.what());
            } else if (ContainsIgnoringCase(e.what(), "aborted") || ContainsIgnoringCase(e.what(), "UserCanceled")) {
                spdlog::debug("[Server] Candidate {} closed during race cleanup: {}", id, e.what());
            } else {
                LogException(spdlog::level::err, fmt::format("[Server] Candidate {} stream setup failed", id), failure);
            }
        } catch (...) {
            LogException(spdlog::level::err, fmt::format("[Server] Candidate {} stream setup failed", id), failure);
        }
    }
    if (!m_promoted.load()) {
        CleanupCandidate(id, state);
    }
}

void Server::TryPromoteCandidate(std::int32_t id, const std::shared_ptr<CandidateState>& state,
                                 CancellationToken token) {
    std::vector<std::pair<std::int32_t, std::shared_ptr<CandidateState>>> losers;
    ConnectedTransport transport;
    {
        std::lock_guard lock(m_candidateMutex);
        if (!state->Control || !state->File || !state->Timeout) {
            return;
        }
        if (m_promoted.load() || token.IsCancellationRequested()) {
            return;
        }
        m_promoted.store(true);
        transport = ConnectedTransport{state->Connection, state->Control, state->File, state->Timeout};
        for (auto& [otherId, other] : m_candidates) {
            if (otherId != id) losers.emplace_back(otherId, other);
        }
        m_candidates.clear();
        m_candidates[id] = state;
    }
    const std::uint16_t localPort = transport.Connection->LocalEndPoint().Port;
    m_session.AttachTransport(std::move(transport));
    spdlog::info("[Server] Direct peer connection ready on UDP port {}; closing non-winning candidates.", localPort);
    for (auto& [loserId, loser] : losers) {
        CleanupCandidate(loserId, loser);
    }
}

void Server::CleanupCandidate(std::int32_t id, const std::shared_ptr<CandidateState>& state) {
    std::shared_ptr<quic::QuicStream> control, file, timeout;
    std::shared_ptr<quic::QuicConnection> connection;
    {
        std::lock_guard lock(m_candidateMutex);
        if (auto it = m_candidates.find(id); it != m_candidates.end() && it->second == state) {
            m_candidates.erase(it);
        }
        control = state->Control;
        file = state->File;
        timeout = state->Timeout;
        connection = state->Connection;
    }
    // The transport's disposals only queue work on the connection's strand.
    if (control && control != m_session.ControlStream()) control->Dispose();
    if (file && file != m_session.FileStream()) file->Dispose();
    if (timeout && timeout != m_session.TimeoutStream()) timeout->Dispose();
    if (connection && connection != m_session.Connection()) connection->Dispose();
}

// --- Relay ---

asio::awaitable<std::shared_ptr<quic::QuicStream>> Server::AcceptTypedStreamAsync(quic::QuicConnection& connection,
                                                                                  PeerStreamType expected,
                                                                                  const char* name,
                                                                                  const char* reasonPrefix,
                                                                                  CancellationToken token) {
    spdlog::debug("[Server] Waiting for {} stream...", name);
    std::shared_ptr<quic::QuicStream> stream =
        co_await RunCancellableAsync(connection.AcceptInboundStreamAsync(), token);
    std::uint8_t kind = 0;
    const size_t read = co_await RunCancellableAsync(stream->ReadAsync(std::span<std::uint8_t>(&kind, 1)), token);
    if (read == 0) {
        stream->Dispose();
        throw EndOfStreamException(std::string("The ") + name + " stream ended before its header.");
    }
    if (kind != static_cast<std::uint8_t>(expected)) {
        spdlog::error("[Server] Invalid {} stream header: {}", name, kind);
        m_session.SetRelayFailureReason(std::string(reasonPrefix) + std::to_string(kind), true);
        stream->Dispose();
        co_return nullptr;
    }
    co_return stream;
}

asio::awaitable<void> Server::StartRelayAsync(std::string relayHost, std::int32_t relayPort, std::string relayUrlBase,
                                              std::string sessionId, std::string latchToken, std::int32_t localPort,
                                              std::string expectedThumbprint, std::optional<std::string> role,
                                              CancellationToken cancellation) {
    const std::shared_ptr<QuicPeer> session = Session();
    session->SetIsRelayed(true);
    const std::string latchRole = role.value_or("b");
    if (localPort == 0) {
        std::shared_ptr<UdpPortAllocator> allocator;
        {
            std::lock_guard lock(m_candidateMutex);
            allocator = m_allocator;
        }
        if (!allocator) allocator = UdpPortAllocator::Shared();
        UdpPortAllocationAttempt attempt = allocator->CreateAttempt(UdpPortPool::Empty());
        UdpPortLeasePtr lease = co_await attempt.ReserveNextAsync(cancellation);
        localPort = lease->Port();
        lease->ReleaseSocket();
        session->PortLeases().Attach(lease);
    }
    spdlog::debug("[Server] Starting relay connection: listening on port {}, relay at {}:{}", localPort, relayHost,
                  relayPort);
    CancellationSource lifetime = CancellationSource::CreateLinked(cancellation);
    session->SetLifetimeSource(lifetime);
    const CancellationToken token = lifetime.Token();

    std::exception_ptr failure;
    bool failed = false;
    try {
        if (IsBlank(expectedThumbprint)) {
            throw ArgumentException("The relay start requires the expected certificate thumbprint of the peer.");
        }
        co_await QuicPeer::RunRelayCoordinationAsync(relayUrlBase, sessionId, latchRole, relayHost, relayPort,
                                                     latchToken, localPort, token);
        co_await Delay(RelaySettleDelay, token);
        auto options = BuildServerOptions(session->Certificate(), expectedThumbprint, "Relay certificate", localPort);
        spdlog::debug("[Server] Starting QUIC listener on {} for relay connection...", ListenEndpointText(localPort));
        auto listener = BindListener(std::move(options), true);
        {
            std::lock_guard lock(m_candidateMutex);
            m_listener = listener;
        }
        listener->Start();
        spdlog::debug("[Server] QUIC listener active, waiting for relay connection with 10s timeout...");
        CancellationSource acceptSource = CancellationSource::CreateLinked(token);
        acceptSource.CancelAfter(RelayAcceptTimeout, session->Executor());
        std::shared_ptr<quic::QuicConnection> connection =
            co_await RunCancellableAsync(listener->AcceptConnectionAsync(), acceptSource.Token());
        if (!connection) {
            spdlog::error("[Server] Failed to accept relay connection (null connection)");
            session->SetRelayFailureReason("null_connection", true);
            failed = true;
        } else {
            spdlog::debug("[Server] Relay connection accepted from {}", connection->RemoteEndPoint().ToString());
            {
                std::lock_guard lock(m_candidateMutex);
                m_connecting = connection;
            }
            ConnectedTransport transport{connection, nullptr, nullptr, nullptr};
            transport.Control = co_await AcceptTypedStreamAsync(*connection, PeerStreamType::Control, "control",
                                                                "invalid_control_header: ", token);
            if (transport.Control) {
                transport.File = co_await AcceptTypedStreamAsync(*connection, PeerStreamType::File, "file",
                                                                 "invalid_file_header: ", token);
            }
            if (transport.File) {
                transport.Timeout = co_await AcceptTypedStreamAsync(*connection, PeerStreamType::Timeout, "timeout",
                                                                    "invalid_timeout_header: ", token);
            }
            if (!transport.Timeout) {
                // The streams accepted so far are closed here; the connection goes when the session stops.
                if (transport.Control) transport.Control->Dispose();
                if (transport.File) transport.File->Dispose();
                failed = true;
            } else {
                session->AttachTransport(std::move(transport));
                spdlog::debug("[Server] Relay connection fully established");
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        failed = true;
        try {
            std::rethrow_exception(failure);
        } catch (const OperationCanceledException&) {
            spdlog::warn("[Server] Relay connection timed out or was cancelled");
            session->SetRelayFailureReason("timeout");
        } catch (const quic::QuicHandshakeException& e) {
            if (e.Kind() == quic::QuicErrc::HandshakeTimeout) {
                spdlog::warn("[Server] Relay connection timed out or was cancelled");
                session->SetRelayFailureReason("timeout");
            } else {
                LogException(spdlog::level::err, "[Server] Relay connection authentication failed", failure);
                session->SetRelayFailureReason(std::string("auth_exception: ") + e.what());
            }
        } catch (...) {
            LogException(spdlog::level::err, "[Server] Relay connection failed", failure);
            session->SetRelayFailureReason(QuicPeer::DescribeRelayFailure(failure));
        }
    }
    if (failed) {
        session->GotConnectedToPeer.TrySetResult(false);
        co_await session->StopAsync();
    }
}

// --- Stop ---

asio::awaitable<void> Server::StopConnectingAsync() {
    m_promoted.store(false);
    std::shared_ptr<quic::QuicListener> listener;
    std::optional<Task<void>> acceptTask;
    {
        std::lock_guard lock(m_candidateMutex);
        listener = m_listener;
        acceptTask = m_acceptTask;
    }
    if (listener) {
        listener->Close();
    }
    if (acceptTask) {
        try {
            co_await acceptTask->WaitAsync();
        } catch (...) {
            // its cancellation, or a failure already logged
        }
    }
    std::vector<std::shared_ptr<quic::QuicConnection>> connections;
    std::vector<Task<void>> handlers;
    {
        std::lock_guard lock(m_candidateMutex);
        if (m_connecting) connections.push_back(m_connecting);
        for (auto& [id, state] : m_candidates) {
            if (state->Connection) connections.push_back(state->Connection);
        }
        handlers = m_handlerTasks;
    }
    for (auto& connection : connections) {
        connection->Dispose();
    }
    for (auto& handler : handlers) {
        try {
            co_await handler.WaitAsync();
        } catch (...) {
            // a candidate handler logs its own failures; here only its end matters
        }
    }
    std::lock_guard lock(m_candidateMutex);
    m_candidates.clear();
    m_handlerTasks.clear();
    m_acceptTask.reset();
}

}  // namespace brevantix
