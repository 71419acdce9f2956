// PeerDiagnostics, and the session's connection diagnostics members (session, eligibility, live facts, the
// "DIAGNOSTICS:" route).
#include "engine/transfer/quic_peer_diagnostics.hpp"

#include <spdlog/spdlog.h>

#include "engine/core/json/json_reader.hpp"
#include "engine/net/connection_diagnostics_collector.hpp"
#include "engine/net/connection_diagnostics_probe.hpp"
#include "engine/quic/quic_connection.hpp"
#include "engine/transfer/quic_peer.hpp"
#include "engine/transfer/quic_peer_batch_sender.hpp"
#include "engine/transfer/quic_peer_flow.hpp"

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

// ===== PeerDiagnostics =====

std::shared_ptr<ConnectionDiagnosticsSession> PeerDiagnostics::Existing() const {
    // Returns null rather than creating a session, which lets stopping and state changes pass by
    // when diagnostics were never used.
    std::lock_guard lock(m_mutex);
    return m_session;
}

std::shared_ptr<ConnectionDiagnosticsSession> PeerDiagnostics::GetOrCreate(const SessionFactory& create) {
    std::lock_guard lock(m_mutex);
    if (!m_session) {
        // The factory runs under the mutex, so two callers at once cannot create two sessions. It
        // must not call back into members of this object that take the mutex, which is not
        // recursive.
        m_session = create();
    }
    return m_session;
}

UdpPortPool PeerDiagnostics::ListenerPorts() const {
    std::lock_guard lock(m_mutex);
    return m_listenerPorts;
}

void PeerDiagnostics::SetListenerPorts(UdpPortPool pool) {
    std::lock_guard lock(m_mutex);
    m_listenerPorts = std::move(pool);
}

DiagnosticsProbeSettings PeerDiagnostics::ProbeSettings() const {
    std::lock_guard lock(m_mutex);
    return m_settings;
}

void PeerDiagnostics::SetProbeSettings(DiagnosticsProbeSettings settings) {
    std::lock_guard lock(m_mutex);
    m_settings = std::move(settings);
}

std::function<bool()> PeerDiagnostics::ExtraEligibility() const {
    std::lock_guard lock(m_mutex);
    // The test is handed out as a copy, so the caller runs it without the mutex held. It may be
    // empty.
    return m_extraEligibility;
}

void PeerDiagnostics::SetExtraEligibility(std::function<bool()> test) {
    std::lock_guard lock(m_mutex);
    m_extraEligibility = std::move(test);
}

std::optional<std::string> PeerDiagnostics::PortFallback() const {
    std::lock_guard lock(m_mutex);
    return m_portFallback;
}

void PeerDiagnostics::SetPortFallback(std::optional<std::string> message) {
    std::lock_guard lock(m_mutex);
    m_portFallback = std::move(message);
}

std::shared_ptr<ConnectionDiagnosticsProbe> PeerDiagnostics::Probe() const {
    std::lock_guard lock(m_mutex);
    // The probe is made on first use and then shared by later collections.
    if (!m_probe) {
        m_probe = std::make_shared<ConnectionDiagnosticsProbe>(std::make_shared<DiagnosticsProbeNetwork>());
    }
    return m_probe;
}

// ===== The session's diagnostics members =====

std::shared_ptr<ConnectionDiagnosticsSession> QuicPeer::Diagnostics() {
    return m_flow->m_diagnostics->GetOrCreate([this] { return m_flow->CreateDiagnosticsSession(); });
}

std::shared_ptr<ConnectionDiagnosticsSession> QuicPeerFlow::CreateDiagnosticsSession() {
    // The session's callbacks hold the peer weakly: the peer's flow holds the diagnostics, they
    // hold the session, and the session holds the callbacks, so a strong pointer would close a
    // cycle and nothing in it would be freed. The peer must already be owned by a shared pointer
    // here, or the weak one is empty and each callback sees the peer as gone.
    const std::weak_ptr<QuicPeer> weak = m_peer.weak_from_this();
    ConnectionDiagnosticsSession::Collaborators c;
    c.Eligible = [weak] {
        const auto peer = weak.lock();
        // A peer that is gone simply counts as not eligible.
        return peer && peer->CanRunDiagnostics();
    };
    c.BuildBaseReport = [weak] {
        const auto peer = weak.lock();
        const auto local = peer ? peer->DiagnosticsConnectionEndpoints().first : std::nullopt;
        // A missing peer and a missing connection end up here alike. Past this point the peer is
        // certainly set, because the local endpoint can only come from it.
        if (!local) {
            throw InvalidOperationException("Connection is no longer available.");
        }
        auto report = ConnectionDiagnosticsCollector::Collect(local, peer->DiagnosticsListenerPorts());
        // Relay use, listener ports and the fallback message are read when the report is built, so
        // a change made after the session was created still shows up.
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
        // This lambda is not a coroutine: it returns the awaitable and drops its strong peer
        // pointer at once, so a long collection does not keep the peer alive through it. Probe,
        // endpoint and settings are fetched now and passed by value.
        return CollectWithAsync(peer->m_flow->m_diagnostics->Probe(), std::move(report),
                                peer->DiagnosticsConnectionEndpoints().first, peer->ProbeSettings(),
                                std::move(progress), std::move(token));
    };
    c.Send = [weak](ConnectionDiagnosticsMessage message) -> asio::awaitable<void> {
        const auto peer = weak.lock();
        if (!peer) {
            throw ObjectDisposedException("The peer session has been disposed.");
        }
        Task<void> queued = peer->QueueControlMessage(FormatDiagnosticsMessage(message));
        // The caller waits for the queueing task, so a control queue without room holds back the
        // sending of diagnostics too.
        return queued.WaitAsync();
    };
    c.Lifetime = m_peer.LifetimeToken();
    c.ReadLiveFacts = [weak]() -> std::optional<ConnectionLiveFacts> {
        const auto peer = weak.lock();
        // No facts are reported for a peer that is gone; unlike building a report or sending, this
        // is not an error.
        return peer ? peer->ReadLiveConnection() : std::nullopt;
    };
    return ConnectionDiagnosticsSession::Create(m_executor, std::move(c));
}

UdpPortPool QuicPeer::DiagnosticsListenerPorts() const {
    return m_flow->m_diagnostics->ListenerPorts();
}

void QuicPeer::SetDiagnosticsListenerPorts(UdpPortPool pool) {
    m_flow->m_diagnostics->SetListenerPorts(std::move(pool));
}

DiagnosticsProbeSettings QuicPeer::ProbeSettings() const {
    return m_flow->m_diagnostics->ProbeSettings();
}

void QuicPeer::SetProbeSettings(DiagnosticsProbeSettings settings) {
    // A collection already started keeps the settings it was given; the next one uses these.
    m_flow->m_diagnostics->SetProbeSettings(std::move(settings));
}

void QuicPeer::SetDiagnosticsEligibilityTest(std::function<bool()> test) {
    m_flow->m_diagnostics->SetExtraEligibility(std::move(test));
}

std::optional<std::string> QuicPeer::PortFallbackMessage() const {
    return m_flow->m_diagnostics->PortFallback();
}

void QuicPeer::SetPortFallbackMessage(std::optional<std::string> message) {
    m_flow->m_diagnostics->SetPortFallback(std::move(message));
}

// The two endpoints are either both set or both empty. The connection is fetched once, so both
// come from the same one even if the session changes it meanwhile.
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
    // The connection is fetched again for the endpoints and may have gone since the check above,
    // so the result is tested once more before it is used.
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

// Answers for this moment only and reserves nothing: the state may change right after the return.
// OnDiagnosticsTransition therefore notifies the session on state changes.
bool QuicPeer::CanRunDiagnostics() const {
    if (!Connection() || IsDisposed()) {
        return false;
    }
    if (m_flow->m_sender->IsScanning()) {
        return false;  // a send is being scanned and offered
    }
    if (m_flow->m_peerPostWebhookHold.load()) {
        return false;
    }
    // The additional test can only refuse, never allow what the other checks forbid. An empty one
    // adds no condition.
    const std::function<bool()> extra = m_flow->m_diagnostics->ExtraEligibility();
    if (extra && !extra()) {
        return false;
    }
    switch (State()) {
        case PeerState::Paused:
            // A pause qualifies only with a known initiator and while neither lock is taken. The
            // counts are merely looked at: a count of 0 means the lock is in use, so the answer is
            // no.
            return CurrentPauseInitiator() != PauseInitiator::None && m_flow->m_sendLock.CurrentCount() > 0 &&
                   m_flow->m_storageControlLock.CurrentCount() > 0;
        case PeerState::Idle:
        case PeerState::Completed: {
            // The state alone is not enough: in Completed with the attempt's task still pending
            // the answer is false, and it becomes true once that task has ended or when there is
            // no attempt.
            const auto attempt = FileTransferCompleted();
            return !attempt || attempt->GetTask().IsCompleted();
        }
        // States not listed refuse, so a newly added state keeps diagnostics off until it is given
        // a case of its own.
        default:
            return false;
    }
}

asio::awaitable<void> QuicPeer::StopDiagnosticsAsync() {
    // The local pointer keeps the session alive across the await. The cancellation is awaited
    // before the reset, so the order of the two matters.
    if (auto session = m_flow->m_diagnostics->Existing()) {
        co_await session->CancelAsync();
        session->Reset();
    }
}

asio::awaitable<ConnectionDiagnosticsSession::Reservation> QuicPeer::SuspendDiagnosticsAsync() {
    // A session is created here if there is none, so the caller gets a reservation even when
    // diagnostics were never opened. The caller holds the result for as long as it needs it.
    auto session = Diagnostics();
    co_return co_await session->SuspendForTransferAsync();
}

void QuicPeerFlow::OnDiagnosticsTransition(PeerState destination) {
    const auto session = m_diagnostics->Existing();
    if (!session) {
        return;
    }
    // A disconnect clears the session, while other transitions only tell it that eligibility may
    // have changed. Nothing is created for a state change.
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
        // A malformed message is logged and dropped, so bad input from the peer does not throw
        // into the caller. Other exception types pass through.
        spdlog::debug("[Diagnostics] Ignoring malformed message. {}", e.what());
    }
    if (!parsed) {
        co_return;
    }
    // The session is fetched only after the message has been read successfully, so malformed text
    // does not create one. A valid message does, even if this side never asked for diagnostics.
    auto session = Diagnostics();
    co_await session->HandleAsync(std::move(*parsed));
}

}  // namespace brevantix
