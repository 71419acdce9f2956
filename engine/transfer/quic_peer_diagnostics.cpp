// QuicPeer: the connection diagnostics members (session, eligibility, live facts, the "DIAGNOSTICS:" route).
#include <spdlog/spdlog.h>

#include "engine/net/connection_diagnostics_collector.hpp"
#include "engine/net/connection_diagnostics_probe.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

// Keeps the probe alive for the whole collection.
asio::awaitable<ConnectionDiagnostics> CollectWithAsync(std::shared_ptr<ConnectionDiagnosticsProbe> probe,
                                                        ConnectionDiagnostics report, std::optional<IpEndpoint> local,
                                                        DiagnosticsProbeSettings settings, DiagnosticsProgress progress,
                                                        CancellationToken token) {
    co_return co_await probe->CollectAsync(std::move(report), std::move(local), std::move(settings),
                                           std::move(progress), std::move(token));
}

}  // namespace

struct QuicPeer::DiagnosticsMembers {
    std::mutex Mutex;  // guards everything below except Probe, which is immutable
    std::shared_ptr<ConnectionDiagnosticsSession> Session;
    UdpPortPool ListenerPorts;
    DiagnosticsProbeSettings Settings;
    std::function<bool()> ExtraEligibility;
    std::optional<std::string> PortFallback;
    const std::shared_ptr<ConnectionDiagnosticsProbe> Probe =
        std::make_shared<ConnectionDiagnosticsProbe>(std::make_shared<DiagnosticsProbeNetwork>());
};

std::shared_ptr<QuicPeer::DiagnosticsMembers> QuicPeer::DiagnosticsState() const {
    std::lock_guard lock(m_diagnosticsMutex);
    if (!m_diagnostics) {
        m_diagnostics = std::make_shared<DiagnosticsMembers>();
    }
    return m_diagnostics;
}

std::shared_ptr<ConnectionDiagnosticsSession> QuicPeer::ExistingDiagnostics() const {
    std::shared_ptr<DiagnosticsMembers> state;
    {
        std::lock_guard lock(m_diagnosticsMutex);
        state = m_diagnostics;
    }
    if (!state) {
        return nullptr;
    }
    std::lock_guard lock(state->Mutex);
    return state->Session;
}

std::shared_ptr<ConnectionDiagnosticsSession> QuicPeer::Diagnostics() {
    const auto state = DiagnosticsState();
    std::lock_guard lock(state->Mutex);
    if (state->Session) {
        return state->Session;
    }
    const std::weak_ptr<QuicPeer> weak = weak_from_this();
    ConnectionDiagnosticsSession::Collaborators c;
    c.Eligible = [weak] {
        const auto peer = weak.lock();
        return peer && peer->CanRunDiagnostics();
    };
    c.BuildBaseReport = [weak] {
        const auto peer = weak.lock();
        const auto local = peer ? peer->DiagnosticsConnectionEndpoints().first : std::nullopt;
        if (!local) {
            throw InvalidOperationException("Connection is no longer available.");
        }
        auto report = ConnectionDiagnosticsCollector::Collect(local, peer->DiagnosticsListenerPorts());
        report.RelayUsed = peer->IsRelayed();
        report.PortFallback = peer->PortFallbackMessage();
        return report;
    };
    c.CollectProbes = [weak](ConnectionDiagnostics report, DiagnosticsProgress progress,
                             CancellationToken token) -> asio::awaitable<ConnectionDiagnostics> {
        const auto peer = weak.lock();
        if (!peer) {
            throw ObjectDisposedException("The peer session has been disposed.");
        }
        return CollectWithAsync(peer->DiagnosticsState()->Probe, std::move(report),
                                peer->DiagnosticsConnectionEndpoints().first, peer->ProbeSettings(),
                                std::move(progress), std::move(token));
    };
    c.Send = [weak](ConnectionDiagnosticsMessage message) -> asio::awaitable<void> {
        const auto peer = weak.lock();
        if (!peer) {
            throw ObjectDisposedException("The peer session has been disposed.");
        }
        Task<void> queued = peer->QueueControlMessage(FormatDiagnosticsMessage(message));
        return queued.WaitAsync();
    };
    c.Lifetime = LifetimeToken();
    c.ReadLiveFacts = [weak]() -> std::optional<ConnectionLiveFacts> {
        const auto peer = weak.lock();
        return peer ? peer->ReadLiveConnection() : std::nullopt;
    };
    state->Session = ConnectionDiagnosticsSession::Create(m_executor, std::move(c));
    return state->Session;
}

UdpPortPool QuicPeer::DiagnosticsListenerPorts() const {
    const auto state = DiagnosticsState();
    std::lock_guard lock(state->Mutex);
    return state->ListenerPorts;
}

void QuicPeer::SetDiagnosticsListenerPorts(UdpPortPool pool) {
    const auto state = DiagnosticsState();
    std::lock_guard lock(state->Mutex);
    state->ListenerPorts = std::move(pool);
}

DiagnosticsProbeSettings QuicPeer::ProbeSettings() const {
    const auto state = DiagnosticsState();
    std::lock_guard lock(state->Mutex);
    return state->Settings;
}

void QuicPeer::SetProbeSettings(DiagnosticsProbeSettings settings) {
    const auto state = DiagnosticsState();
    std::lock_guard lock(state->Mutex);
    state->Settings = std::move(settings);
}

void QuicPeer::SetDiagnosticsEligibilityTest(std::function<bool()> test) {
    const auto state = DiagnosticsState();
    std::lock_guard lock(state->Mutex);
    state->ExtraEligibility = std::move(test);
}

std::optional<std::string> QuicPeer::PortFallbackMessage() const {
    const auto state = DiagnosticsState();
    std::lock_guard lock(state->Mutex);
    return state->PortFallback;
}

void QuicPeer::SetPortFallbackMessage(std::optional<std::string> message) {
    const auto state = DiagnosticsState();
    std::lock_guard lock(state->Mutex);
    state->PortFallback = std::move(message);
}

std::pair<std::optional<IpEndpoint>, std::optional<IpEndpoint>> QuicPeer::DiagnosticsConnectionEndpoints() const {
    const auto connection = Connection();
    if (!connection) {
        return {};
    }
    const auto local = connection->LocalEndPoint();
    const auto remote = connection->RemoteEndPoint();
    return {IpEndpoint{UnmapAddress(local.Address), local.Port}, IpEndpoint{UnmapAddress(remote.Address), remote.Port}};
}

std::optional<ConnectionLiveFacts> QuicPeer::ReadLiveConnection() const {
    if (!Connection() || IsDisposed() || LifetimeToken().IsCancellationRequested()) {
        return std::nullopt;
    }
    const auto [local, remote] = DiagnosticsConnectionEndpoints();
    if (!local) {
        return std::nullopt;
    }
    ConnectionLiveFacts facts;
    facts.RelayUsed = IsRelayed();
    facts.TransportFamily = ConnectionDiagnosticsCollector::TransportFamily(local->Address);
    facts.LocalIpAddress = local->Address.to_string();
    if (remote) {
        facts.RemoteIpAddress = remote->Address.to_string();
    }
    return facts;
}

bool QuicPeer::CanRunDiagnostics() const {
    if (!Connection() || IsDisposed()) {
        return false;
    }
    {
        std::lock_guard lock(m_flowMutex);
        if (m_scanCancellation) {
            return false;  // a send is being scanned and offered
        }
    }
    if (m_peerPostWebhookHold.load()) {
        return false;
    }
    std::function<bool()> extra;
    {
        const auto state = DiagnosticsState();
        std::lock_guard lock(state->Mutex);
        extra = state->ExtraEligibility;
    }
    if (extra && !extra()) {
        return false;
    }
    switch (State()) {
        case PeerState::Paused:
            return CurrentPauseInitiator() != PauseInitiator::None && m_sendLock.CurrentCount() > 0 &&
                   m_storageControlLock.CurrentCount() > 0;
        case PeerState::Idle:
        case PeerState::Completed: {
            const auto attempt = FileTransferCompleted();
            return !attempt || attempt->GetTask().IsCompleted();
        }
        default:
            return false;
    }
}

asio::awaitable<void> QuicPeer::StopDiagnosticsAsync() {
    if (auto session = ExistingDiagnostics()) {
        co_await session->CancelAsync();
        session->Reset();
    }
}

asio::awaitable<ConnectionDiagnosticsSession::Reservation> QuicPeer::SuspendDiagnosticsAsync() {
    auto session = Diagnostics();
    co_return co_await session->SuspendForTransferAsync();
}

void QuicPeer::OnDiagnosticsTransition(PeerState destination) {
    const auto session = ExistingDiagnostics();
    if (!session) {
        return;
    }
    if (destination == PeerState::Disconnected) {
        session->Reset();
    } else {
        session->NotifyEligibilityChanged();
    }
}

asio::awaitable<void> QuicPeer::HandleDiagnosticsMessageAsync(std::string message) {
    std::optional<ConnectionDiagnosticsMessage> parsed;
    try {
        parsed = ReadDiagnosticsMessage(message);
    } catch (const InvalidDataException& e) {
        spdlog::debug("[Diagnostics] Ignoring malformed message. {}", e.what());
    }
    if (!parsed) {
        co_return;
    }
    auto session = Diagnostics();
    co_await session->HandleAsync(std::move(*parsed));
}

}  // namespace brevantix
