#include "engine/connect/hub_ladder_transport.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "engine/connect/quic_client_peer.hpp"
#include "engine/connect/quic_server_peer.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/quic/session_certificate.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

void LogLadderTransportFailure(spdlog::level::level_enum level, std::string_view message,
                               const std::exception_ptr& failure) {
    spdlog::log(level, "{}\n{}", message, DescribeException(failure));
}

// The longest wait a timer is given for "no limit".
constexpr auto kNoLimit = std::chrono::hours(24 * 365);

asio::awaitable<void> DelayQuietlyAsync(IHubLadderTransport::Duration limit, CancellationToken token) {
    try {
        co_await Delay(limit == IHubLadderTransport::Infinite ? kNoLimit : limit, std::move(token));
    } catch (const OperationCanceledException&) {
    }
}

// Each coroutine below holds its peer, so the peer outlives the work started on it.
asio::awaitable<void> StopPeerAsync(std::shared_ptr<QuicPeer> peer) {
    co_await peer->StopAsync();
}

asio::awaitable<void> StartClientAsync(std::shared_ptr<Client> client, std::vector<IpEndpoint> candidates,
                                       std::string thumbprint, std::vector<int32_t> ports) {
    co_await client->StartAsync(std::move(candidates), std::move(thumbprint), std::move(ports));
}

asio::awaitable<void> StartServerAsync(std::shared_ptr<Server> server, SignalingUtils* exchange, int32_t port,
                                       CancellationToken token) {
    exchange->AttachPortLeases(server->Session()->PortLeases());
    co_await server->StartAsync(port, exchange->ClientThumbprint().value_or(""), exchange->PeerIps(),
                                exchange->PeerPorts(), std::move(token));
}

// A relay start reports its connection problems through the peer; anything it throws instead is turned
// into the same report, so the ladder's wait ends.
asio::awaitable<void> RunRelayStartAsync(std::shared_ptr<QuicPeer> peer, asio::awaitable<void> start) {
    std::exception_ptr failure;
    try {
        co_await std::move(start);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        peer->SetRelayFailureReason(QuicPeer::DescribeRelayFailure(failure));
        peer->GotConnectedToPeer.TrySetResult(false);
        std::rethrow_exception(failure);
    }
}

}  // namespace

HubLadderTransport::HubLadderTransport(HubTransportRole role, std::string stunServer, UdpPortPool listenerPool,
                                       asio::any_io_executor executor, Options options)
    : m_stunServer(std::move(stunServer)),
      m_listenerPool(std::move(listenerPool)),
      m_executor(std::move(executor)),
      m_options(std::move(options)) {
    CreatePeer(role);
    m_exchange = CreateExchange();
}

HubLadderTransport::~HubLadderTransport() = default;

void HubLadderTransport::CreatePeer(HubTransportRole role) {
    std::shared_ptr<QuicPeer> peer;
    if (role == HubTransportRole::Server) {
        peer = m_certificate ? Server::CreateSession(m_certificate, m_executor) : Server::CreateSession(m_executor);
    } else {
        auto certificate = m_certificate ? m_certificate : quic::SessionCertificate::CreateSelfSigned();
        peer = Client::CreateSession(std::move(certificate), m_executor);
    }
    if (!m_certificate) {
        m_certificate = peer->Certificate();
    }
    // The certificate outlives each peer and goes on to the next one.
    peer->SetOwnsCertificate(false);
    // Connection diagnostics report the preferred listener ports of this run.
    peer->SetDiagnosticsListenerPorts(m_listenerPool);
    m_peer = std::move(peer);
}

std::unique_ptr<SignalingUtils> HubLadderTransport::CreateExchange() const {
    auto exchange = std::make_unique<SignalingUtils>(m_stunServer, m_listenerPool, m_options.Allocator);
    if (m_options.LocalAddresses) {
        exchange->SetLocalAddressProvider(m_options.LocalAddresses);
    }
    return exchange;
}

void HubLadderTransport::SetPeerRelayed(bool relayed) {
    if (m_peer) m_peer->SetIsRelayed(relayed);
}

bool HubLadderTransport::HasPeerCandidates() const {
    return m_exchange && !m_exchange->PeerCandidates().empty();
}

bool HubLadderTransport::IsPeerConnected() const {
    return m_peer && m_peer->GotConnectedToPeer.GetTask().TryGetResult() == true;
}

std::optional<std::string> HubLadderTransport::RelayFailureReason() const {
    return m_peer ? m_peer->RelayFailureReason() : std::nullopt;
}

asio::awaitable<std::string> HubLadderTransport::CreateAnswerAndStartServerAsync(std::string offerJson,
                                                                                 CancellationToken token) {
    auto server = Server::Of(m_peer);
    if (!server) {
        throw InvalidOperationException("Server transport is not established.");
    }
    SignalingUtils* exchange = m_exchange.get();
    SignalingUtils::StartListener start = [server, exchange, token](int32_t port) {
        return StartServerAsync(server, exchange, port, token);
    };
    SignalingUtils::StopListener stop = [server] { return StopPeerAsync(server->Session()); };
    std::string thumbprint = server->Session()->Certificate()->Thumbprint();
    std::string answer = co_await exchange->ConstructAnswerAndStartServerAsync(
        std::move(offerJson), std::move(thumbprint), std::move(start), std::move(stop), token);
    m_remoteThumbprint = exchange->ClientThumbprint();
    co_return answer;
}

asio::awaitable<bool> HubLadderTransport::RaceClientConnectionAsync(Duration timeLimit, CancellationToken token) {
    auto client = Client::Of(m_peer);
    if (!client) {
        throw InvalidOperationException("Client transport is not established.");
    }
    bool connected = false;
    std::exception_ptr failure;
    try {
        m_exchange->AttachPortLeases(client->Session()->PortLeases());
        m_exchange->ReleaseHoldSockets();
        Task<void> start =
            SpawnTask(m_executor,
                      StartClientAsync(client, m_exchange->PeerCandidates(),
                                       m_exchange->ServerThumbprint().value_or(""), m_exchange->ReservedPorts()),
                      "hub ladder client start");
        std::function<asio::awaitable<void>()> stop = [client] { return StopPeerAsync(client->Session()); };
        connected = co_await WaitForClientConnectionAsync(start, client->Session()->GotConnectedToPeer.GetTask(),
                                                          std::move(stop), timeLimit, token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (detail::IsCancellation(failure)) std::rethrow_exception(failure);
        LogLadderTransportFailure(spdlog::level::warn, "[HubLadder] Client connection attempt failed.", failure);
        co_return false;
    }
    co_return connected;
}

asio::awaitable<bool> HubLadderTransport::WaitForClientConnectionAsync(Task<void> start, Task<bool> connected,
                                                                       std::function<asio::awaitable<void>()> stop,
                                                                       Duration timeLimit, CancellationToken token) {
    const auto executor = co_await asio::this_coro::executor;
    // The time limit ends early when the caller cancels; it is cancelled itself once the start is over.
    auto limitSource = CancellationSource::CreateLinked(token);
    Task<void> limit = SpawnTask(executor, DelayQuietlyAsync(timeLimit, limitSource.Token()), "hub ladder time limit");
    std::vector<Task<void>> waits{start, limit};
    const size_t first = co_await WhenAny(waits);
    limitSource.Cancel();

    if (first == 1) {
        spdlog::debug("[HubLadder] Client connection timed out or was cancelled after {} ms.",
                      std::chrono::duration_cast<std::chrono::milliseconds>(timeLimit).count());
        std::exception_ptr stopFailure;
        try {
            auto stopping = stop();
            co_await std::move(stopping);
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (stopFailure) {
            LogLadderTransportFailure(spdlog::level::debug, "[HubLadder] Ignoring client stop failure after timeout.",
                                      stopFailure);
        }
        std::exception_ptr startFailure;
        try {
            co_await start.WaitAsync();
        } catch (...) {
            startFailure = std::current_exception();
        }
        if (startFailure && !detail::IsCancellation(startFailure)) {
            LogLadderTransportFailure(spdlog::level::debug,
                                      "[HubLadder] Ignoring in-flight client race failure after timeout.",
                                      startFailure);
        }
        token.ThrowIfCancellationRequested();
        co_return false;
    }
    co_await start.WaitAsync();
    co_return co_await connected.WaitAsync(token);
}

asio::awaitable<bool> HubLadderTransport::WaitConnectedAsync(Duration timeLimit, CancellationToken token) const {
    if (!m_peer) {
        co_return false;
    }
    Task<bool> connected = m_peer->GotConnectedToPeer.GetTask();
    if (timeLimit == Infinite) {
        co_return co_await connected.WaitAsync(std::move(token));
    }
    co_return co_await WaitAsync(connected, timeLimit, std::move(token));
}

asio::awaitable<bool> HubLadderTransport::WaitServerConnectedAsync(Duration timeLimit, CancellationToken token) {
    co_return co_await WaitConnectedAsync(timeLimit, std::move(token));
}

asio::awaitable<bool> HubLadderTransport::WaitRelayConnectedAsync(Duration timeLimit, CancellationToken token) {
    co_return co_await WaitConnectedAsync(timeLimit, std::move(token));
}

asio::awaitable<void> HubLadderTransport::DropPeerAsync(const char* stopFailureMessage) {
    auto peer = std::exchange(m_peer, nullptr);
    if (!peer) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await peer->StopAsync();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        LogLadderTransportFailure(spdlog::level::debug, stopFailureMessage, failure);
    }
    peer->Dispose();
}

asio::awaitable<void> HubLadderTransport::SwitchRoleAsync(HubTransportRole role, CancellationToken) {
    co_await DropPeerAsync("[HubLadder] Ignoring peer stop failure during peer replacement.");
    CreatePeer(role);
    if (m_exchange) {
        m_exchange->ReleasePortLeases();
    }
    m_exchange = CreateExchange();
}

asio::awaitable<void> HubLadderTransport::ResetPeerAsync(HubTransportRole role, CancellationToken) {
    co_await DropPeerAsync("[HubLadder] Ignoring peer stop failure during peer replacement.");
    CreatePeer(role);
}

asio::awaitable<void> HubLadderTransport::PrepareRelayAsync(RelayInfo details, HubTransportRole role,
                                                            std::string latchRole, CancellationToken token) {
    if (!m_remoteThumbprint) {
        throw InvalidOperationException("The remote thumbprint is not known; the relay peer cannot be validated.");
    }
    if (!m_exchange) {
        throw InvalidOperationException("relay_negotiation_state_unavailable");
    }
    auto server = role == HubTransportRole::Server ? Server::Of(m_peer) : nullptr;
    auto client = server ? nullptr : Client::Of(m_peer);
    if (!server && !client) {
        throw InvalidOperationException("Relay transport is not established.");
    }
    int32_t localPort = 0;
    if (role == HubTransportRole::Server) {
        localPort = co_await m_exchange->PrepareServerRelayPortAsync(token);
    } else {
        localPort = co_await m_exchange->PrepareClientRelayPortAsync(token);
    }
    m_exchange->AttachPortLeases(m_peer->PortLeases());
    m_exchange->ReleaseHoldSockets();

    std::string host = details.relay_host.value_or("");
    const int32_t relayPort = details.port.value_or(0);
    std::string urlBase = details.relay_url_base.value_or("");
    std::string sessionId = details.session_id.value_or("");
    std::string latchToken = details.token.value_or("");
    if (server) {
        auto start =
            server->StartRelayAsync(std::move(host), relayPort, std::move(urlBase), std::move(sessionId),
                                    std::move(latchToken), localPort, *m_remoteThumbprint, std::move(latchRole), token);
        QuicPeer::ObserveValueTask(m_executor, RunRelayStartAsync(server->Session(), std::move(start)),
                                   "hub relay start");
    } else {
        auto start =
            client->StartRelayAsync(std::move(host), relayPort, std::move(urlBase), std::move(sessionId),
                                    std::move(latchToken), *m_remoteThumbprint, localPort, std::move(latchRole), token);
        QuicPeer::ObserveValueTask(m_executor, RunRelayStartAsync(client->Session(), std::move(start)),
                                   "hub relay start");
    }
}

asio::awaitable<void> HubLadderTransport::DisposeAsync() {
    if (m_disposed) {
        co_return;
    }
    m_disposed = true;
    co_await DropPeerAsync("[HubLadder] Ignoring transport stop failure during disposal.");
    if (m_exchange) {
        m_exchange->ReleasePortLeases();
        m_exchange.reset();
    }
    m_certificate.reset();
}

}  // namespace brevantix
