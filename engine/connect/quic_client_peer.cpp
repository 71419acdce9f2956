#include "engine/connect/quic_client_peer.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/ip/address.hpp>

#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/keep_alive.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_error.hpp"
#include "engine/quic/quic_stream.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/transfer/peer_connection_options.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> AwaitTask(Task<void> task) {
    co_await task.WaitAsync();
}

// Cancellations, and a QUIC handshake that ran out of time, count as a timeout of the relay start.
bool IsTimeoutOrCancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const OperationCanceledException&) {
        return true;
    } catch (const quic::QuicTransportException& e) {
        return e.Kind() == quic::QuicErrc::HandshakeTimeout;
    } catch (...) {
        return false;  // classified, not dropped: the caller logs it
    }
}

}  // namespace

std::string Client::ConnectionCandidate::ToString() const {
    return "ConnectionCandidate { Connection = " + (Connection ? Connection->RemoteEndPoint().ToString() : "") +
           ", LocalPort = " + std::to_string(LocalPort) + " }";
}

std::shared_ptr<QuicPeer> Client::CreateSession(asio::any_io_executor executor,
                                                std::shared_ptr<ITransferStorageProbe> storageProbe,
                                                std::shared_ptr<ITransferStorageCheckpointStore> checkpoints) {
    return CreateSession(nullptr, std::move(executor), std::move(storageProbe), std::move(checkpoints));
}

std::shared_ptr<QuicPeer> Client::CreateSession(std::shared_ptr<const quic::SessionCertificate> certificate,
                                                asio::any_io_executor executor,
                                                std::shared_ptr<ITransferStorageProbe> storageProbe,
                                                std::shared_ptr<ITransferStorageCheckpointStore> checkpoints) {
    auto session =
        std::make_shared<QuicPeer>(certificate ? std::move(certificate) : quic::SessionCertificate::CreateSelfSigned(),
                                   std::move(executor), std::move(storageProbe), std::move(checkpoints));
    session->SetConnectionSetUp(std::unique_ptr<Client>(new Client(*session)));
    return session;
}

std::shared_ptr<Client> Client::Of(const std::shared_ptr<QuicPeer>& session) {
    auto* client = session ? dynamic_cast<Client*>(session->ConnectionSetUp()) : nullptr;
    return client ? std::shared_ptr<Client>(session, client) : nullptr;
}

Client::Client(QuicPeer& session) : m_session(session) {}

Client::~Client() = default;

std::shared_ptr<QuicPeer> Client::Session() const {
    return m_session.shared_from_this();
}

void Client::SetConnectionSettings(quic::QuicConnectionSettings settings) {
    std::lock_guard lock(m_clientMutex);
    m_settings = std::move(settings);
}

Task<void> Client::RaceCompletion() const {
    std::lock_guard lock(m_clientMutex);
    if (m_race) {
        return m_race->Completion();
    }
    TaskCompletionSource<void> done;
    done.TrySetResult();
    return done.GetTask();
}

ClientAuthentication Client::MakeAuthentication(const std::string& expectedThumbprint, const char* label) const {
    return ClientAuthentication{m_session.Certificate(), quic::MakeThumbprintPin(expectedThumbprint, label)};
}

quic::QuicClientOptions Client::BuildClientOptions(const IpEndpoint& remote, std::int32_t localPort,
                                                   const ClientAuthentication& authentication) const {
    if (localPort < 0 || localPort > 65535) {
        throw ArgumentOutOfRangeException("The local port " + std::to_string(localPort) + " is out of range.");
    }
    quic::QuicClientOptions options;
    options.RemoteEndPoint = remote;
    options.LocalPort = static_cast<std::uint16_t>(localPort);  // bound on the any-address of the remote's family
    options.ServerName = quic::kPeerServerName;
    options.ApplicationProtocols = {quic::kApplicationProtocol};
    options.ClientCertificate = authentication.Certificate;
    options.ValidateServerCertificate = authentication.ValidateServerCertificate;
    {
        std::lock_guard lock(m_clientMutex);
        options.Settings = m_settings;
    }
    ApplyPeerSessionSettings(options.Settings, 100);
    return options;
}

asio::awaitable<void> Client::StartAsync(std::vector<IpEndpoint> candidates, std::string expectedServerThumbprint,
                                         std::vector<std::int32_t> localPorts) {
    const std::shared_ptr<QuicPeer> session = Session();
    spdlog::debug("[Client] Starting connection race using {} reserved ports...", localPorts.size());
    CancellationSource lifetime;
    session->SetLifetimeSource(lifetime);
    const CancellationToken token = lifetime.Token();
    ClientAuthentication authentication = MakeAuthentication(expectedServerThumbprint, "Certificate");

    spdlog::debug("[Client] Starting connection race...");
    Task<std::shared_ptr<quic::QuicConnection>> race = SpawnTask(
        session->Executor(),
        KeepAlive(session,
                  RaceConnectionsAsync(std::move(candidates), std::move(localPorts), std::move(authentication))),
        "client connection race");
    {
        std::lock_guard lock(m_clientMutex);
        m_raceTask = race;
    }
    std::shared_ptr<quic::QuicConnection> connection;
    try {
        connection = co_await race.WaitAsync();
    } catch (const OperationCanceledException&) {
        spdlog::debug("[Client] Race cancelled.");
    }
    if (connection) {
        std::lock_guard lock(m_clientMutex);
        m_connecting = connection;
    }
    if (connection && !token.IsCancellationRequested()) {
        spdlog::debug("[Client] RACE WON! Connected to {}", connection->RemoteEndPoint().ToString());
        ConnectedTransport transport = co_await OpenStreamsAsync(connection);
        session->AttachTransport(std::move(transport));
        spdlog::info("[Client] Direct peer connection ready on UDP port {}.", connection->LocalEndPoint().Port);
        co_return;
    }
    session->GotConnectedToPeer.TrySetResult(false);
    session->CallOnDisconnected(FirewallMessage, false);
    co_await session->StopAsync();
}

asio::awaitable<std::shared_ptr<quic::QuicConnection>> Client::RaceConnectionsAsync(
    std::vector<IpEndpoint> candidates, std::vector<std::int32_t> localPorts, ClientAuthentication authentication) {
    spdlog::debug("[Client] Racing {} candidates with {} local ports.", candidates.size(), localPorts.size());
    const std::shared_ptr<QuicPeer> session = Session();
    const asio::any_io_executor executor = session->Executor();
    CancellationSource raceSource = CancellationSource::CreateLinked(session->LifetimeToken());
    raceSource.CancelAfter(RaceTimeout, executor);

    std::vector<Task<std::shared_ptr<ConnectionCandidate>>> attempts;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (i >= localPorts.size()) {
            spdlog::warn("[Client] Out of reserved ports, skipping remaining candidate: {}", candidates[i].ToString());
            break;
        }
        attempts.push_back(SpawnTask(executor,
                                     KeepAlive<std::shared_ptr<ConnectionCandidate>>(
                                         session, AttemptSingleConnectionAsync(candidates[i], localPorts[i],
                                                                               authentication, raceSource.Token())),
                                     "client race attempt"));
    }

    std::weak_ptr<QuicPeer> weak = session;
    auto closeLoser = [](std::shared_ptr<ConnectionCandidate> loser) -> asio::awaitable<void> {
        if (loser && loser->Connection) {
            loser->Connection->Dispose();
        }
        co_return;
    };
    auto onCompleted = [weak](const std::shared_ptr<ConnectionCandidate>& winner) {
        if (auto owner = weak.lock()) {
            owner->ReleasePortLeases(winner ? std::optional<std::int32_t>(winner->LocalPort) : std::nullopt);
        }
    };
    auto race = std::make_shared<ConnectionRace<ConnectionCandidate>>(executor, std::move(attempts), raceSource,
                                                                      closeLoser, onCompleted);
    {
        std::lock_guard lock(m_clientMutex);
        m_race = race;
    }
    QuicPeer::ObserveValueTask(executor, AwaitTask(race->Completion()), "client race cleanup");
    std::shared_ptr<ConnectionCandidate> winner = co_await race->WinnerTask().WaitAsync();
    co_return winner ? winner->Connection : nullptr;
}

asio::awaitable<std::shared_ptr<Client::ConnectionCandidate>> Client::AttemptSingleConnectionAsync(
    IpEndpoint remote, std::int32_t localPort, ClientAuthentication authentication, CancellationToken cancellation) {
    quic::QuicClientOptions options = BuildClientOptions(remote, localPort, authentication);
    spdlog::debug("[Client] Racing candidate: {} from local port {}...", remote.ToString(), localPort);
    std::shared_ptr<quic::QuicConnection> connection;
    try {
        auto connect = quic::QuicConnection::ConnectAsync(m_session.Executor(), std::move(options));
        connection = co_await RunCancellableAsync(std::move(connect), cancellation);
    } catch (const std::exception& e) {
        spdlog::debug("[Client] Instant failure on port {} to {}: {}", localPort, remote.ToString(), e.what());
        co_return nullptr;
    }
    co_return std::make_shared<ConnectionCandidate>(ConnectionCandidate{connection, localPort});
}

asio::awaitable<std::shared_ptr<quic::QuicStream>> Client::OpenTypedStreamAsync(quic::QuicConnection& connection,
                                                                                PeerStreamType type) {
    std::shared_ptr<quic::QuicStream> stream = co_await connection.OpenBidirectionalStreamAsync();
    const std::uint8_t kind = static_cast<std::uint8_t>(type);
    co_await stream->WriteAsync(std::span<const std::uint8_t>(&kind, 1));
    co_await stream->FlushAsync();
    co_return stream;
}

asio::awaitable<ConnectedTransport> Client::OpenStreamsAsync(std::shared_ptr<quic::QuicConnection> connection) {
    ConnectedTransport transport;
    spdlog::debug("[Client] Opening control stream...");
    transport.Control = co_await OpenTypedStreamAsync(*connection, PeerStreamType::Control);
    spdlog::debug("[Client] Opening file stream...");
    transport.File = co_await OpenTypedStreamAsync(*connection, PeerStreamType::File);
    spdlog::debug("[Client] Opening timeout stream...");
    transport.Timeout = co_await OpenTypedStreamAsync(*connection, PeerStreamType::Timeout);
    transport.Connection = std::move(connection);
    co_return transport;
}

asio::awaitable<void> Client::StartRelayAsync(std::string relayHost, std::int32_t relayPort, std::string relayUrlBase,
                                              std::string sessionId, std::string latchToken,
                                              std::string expectedServerThumbprint, std::int32_t localPort,
                                              std::optional<std::string> role, CancellationToken cancellation) {
    const std::shared_ptr<QuicPeer> session = Session();
    session->SetIsRelayed(true);
    const std::string latchRole = role.value_or("a");
    spdlog::debug("[Client] Starting relay connection to {}:{} from local port {}", relayHost, relayPort, localPort);
    CancellationSource lifetime = CancellationSource::CreateLinked(cancellation);
    session->SetLifetimeSource(lifetime);
    const CancellationToken token = lifetime.Token();

    std::exception_ptr failure;
    try {
        if (IsBlank(expectedServerThumbprint)) {
            throw ArgumentException("The relay start requires the expected certificate thumbprint of the peer.");
        }
        co_await QuicPeer::RunRelayCoordinationAsync(relayUrlBase, sessionId, latchRole, relayHost, relayPort,
                                                     latchToken, localPort, token);
        co_await Delay(RelaySettleDelay, token);
        ClientAuthentication authentication = MakeAuthentication(expectedServerThumbprint, "Relay certificate");
        quic::QuicClientOptions options =
            BuildClientOptions(ParseRelayEndPoint(relayHost, relayPort), localPort, authentication);
        CancellationSource connectSource = CancellationSource::CreateLinked(token);
        connectSource.CancelAfter(RelayConnectTimeout, session->Executor());
        spdlog::debug("[Client] Connecting to relay server...");
        auto connect = quic::QuicConnection::ConnectAsync(session->Executor(), std::move(options));
        std::shared_ptr<quic::QuicConnection> connection =
            co_await RunCancellableAsync(std::move(connect), connectSource.Token());
        if (!connection) {
            spdlog::error("[Client] Failed to establish relay connection");
            session->GotConnectedToPeer.TrySetResult(false);
            co_await session->StopAsync();
            co_return;
        }
        {
            std::lock_guard lock(m_clientMutex);
            m_connecting = connection;
        }
        spdlog::debug("[Client] Relay connection established to {}", connection->RemoteEndPoint().ToString());
        ConnectedTransport transport = co_await OpenStreamsAsync(connection);
        session->AttachTransport(std::move(transport));
        spdlog::debug("[Client] Connected successfully via relay");
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (IsTimeoutOrCancellation(failure)) {
        spdlog::warn("[Client] Relay connection timed out or was cancelled");
        session->SetRelayFailureReason("timeout");
    } else {
        LogException(spdlog::level::err, "[Client] Relay connection failed", failure);
        session->SetRelayFailureReason(QuicPeer::DescribeRelayFailure(failure));
    }
    session->GotConnectedToPeer.TrySetResult(false);
    co_await session->StopAsync();
}

asio::awaitable<void> Client::StopConnectingAsync() {
    std::optional<Task<std::shared_ptr<quic::QuicConnection>>> raceTask;
    std::shared_ptr<ConnectionRace<ConnectionCandidate>> race;
    {
        std::lock_guard lock(m_clientMutex);
        raceTask = m_raceTask;
        race = m_race;
    }
    if (raceTask) {
        std::shared_ptr<quic::QuicConnection> produced;
        try {
            produced = co_await raceTask->WaitAsync();
        } catch (...) {
            LogException(spdlog::level::debug, "[Client] The connection race ended with a failure while stopping.",
                         std::current_exception());
        }
        if (produced) {
            produced->Dispose();
        }
    }
    std::shared_ptr<quic::QuicConnection> connecting;
    {
        std::lock_guard lock(m_clientMutex);
        connecting = m_connecting;
    }
    if (connecting) {
        connecting->Dispose();
    }
    if (race) {
        try {
            co_await race->Completion().WaitAsync();
        } catch (...) {
            LogException(spdlog::level::debug, "[Client] The race clean-up ended with a failure while stopping.",
                         std::current_exception());
        }
    }
}

}  // namespace brevantix
