#include "app/services/hub/owner/hub_project_runtime.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <new>

#include "app/services/webhooks/webhook_phase_runner.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_file_catalog_service.hpp"
#include "engine/hub/hub_member_repository.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_transfer_store.hpp"
#include "engine/net/hub_signaling_records.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {
namespace {

constexpr const char* kRuntimeTag = "[HubRuntime]";

bool IsNegotiating(HubOwnerClientState state) {
    return state == HubOwnerClientState::DirectNegotiation || state == HubOwnerClientState::RoleSwapNegotiation ||
           state == HubOwnerClientState::RelayNegotiation;
}

}  // namespace

std::shared_ptr<HubProjectRuntime> HubProjectRuntime::Create(Guid projectId, Dependencies dependencies) {
    return std::shared_ptr<HubProjectRuntime>(new HubProjectRuntime(projectId, std::move(dependencies)));
}

HubProjectRuntime::HubProjectRuntime(Guid projectId, Dependencies dependencies)
    : m_projectId(projectId), m_runId(Guid::NewGuid()), m_deps(std::move(dependencies)) {
    if (!m_deps.Ladder) {
        m_deps.Ladder = std::make_shared<HubConnectionLadder>();
    }
    if (!m_deps.Clock) {
        m_deps.Clock = Clock::System();
    }
    m_store = std::make_shared<HubTransferStore>(m_deps.Projects->ConnectionString(), m_deps.Clock);
    if (!m_deps.Webhooks) {
        m_deps.Webhooks =
            std::make_shared<WebhookPhaseRunner>(WebhookNotifier(WebhookNotifier::CreateHttpClient()), m_deps.Clock);
    }
    if (!m_deps.TransferPolicy) {
        m_deps.TransferPolicy = [database = m_deps.Projects->ConnectionString()](const HubProject& project) {
            return HubTransferPolicy::ForProject(project, database);
        };
    }
}

std::string HubProjectRuntime::ProjectRef() const {
    return m_projectId.ToString();
}

std::string HubProjectRuntime::Name() const {
    std::lock_guard lock(m_stateMutex);
    return m_project && m_project->Name ? *m_project->Name : std::string();
}

bool HubProjectRuntime::IsStarted() const {
    std::lock_guard lock(m_stateMutex);
    return m_run.has_value();
}

std::optional<HubProject> HubProjectRuntime::CurrentProject() const {
    std::lock_guard lock(m_stateMutex);
    return m_project;
}

CancellationToken HubProjectRuntime::RunToken() const {
    std::lock_guard lock(m_stateMutex);
    return m_run ? m_run->Token() : CancellationToken();
}

// ---- lifecycle

boost::asio::awaitable<void> HubProjectRuntime::StartAsync(HubProject project, CancellationToken token) {
    CancellationToken runToken;
    {
        std::lock_guard lock(m_stateMutex);
        if (m_run) {
            co_return;
        }
        m_project = std::move(project);
        m_run = CancellationSource::CreateLinked(token);
        runToken = m_run->Token();
        Subscribe();
    }
    std::exception_ptr failure;
    try {
        co_await m_deps.Channel->ActivateAsync(runToken);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        {
            std::lock_guard lock(m_stateMutex);
            Unsubscribe();
            m_run.reset();
        }
        std::rethrow_exception(failure);
    }
}

boost::asio::awaitable<void> HubProjectRuntime::StopAsync() {
    std::optional<CancellationSource> run;
    {
        std::lock_guard lock(m_stateMutex);
        if (!m_run) {
            co_return;
        }
        run = std::move(m_run);
        m_run.reset();
    }
    std::exception_ptr cancelFailure;
    std::exception_ptr stopFailure;
    std::exception_ptr deactivateFailure;
    try {
        run->Cancel();
    } catch (...) {
        cancelFailure = std::current_exception();
    }
    try {
        co_await StopAllSessionsAsync("project_stopped");
    } catch (...) {
        stopFailure = std::current_exception();
    }
    try {
        co_await m_deps.Channel->DeactivateAsync();
    } catch (...) {
        deactivateFailure = std::current_exception();
    }
    // Every handler settles its row before the runtime counts as stopped (they end with the run's cancellation).
    co_await WaitForTransferHandlersAsync();
    // No activity pass outlives the run (a pass never fails).
    co_await FlushMonitoringAsync().WaitAsync();
    {
        std::lock_guard lock(m_stateMutex);
        Unsubscribe();
    }
    run.reset();
    for (const auto& failure : {stopFailure, cancelFailure, deactivateFailure}) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

void HubProjectRuntime::Subscribe() {
    std::weak_ptr<HubProjectRuntime> weak = weak_from_this();
    auto& channel = *m_deps.Channel;
    m_stateHandler = channel.StateChanged().Add([weak](HubProjectLifecycleState state) {
        if (auto self = weak.lock()) self->OnSignalingStateChanged(state);
    });
    m_joinHandler = channel.JoinRequested().Add([weak](const std::shared_ptr<IHubJoinConnection>& connection) {
        if (auto self = weak.lock()) self->OnJoinRequested(connection);
    });
    m_presenceHandler =
        channel.PresenceChanged().Add([weak](const std::string& connectionId, const std::string& presence) {
            if (auto self = weak.lock()) self->OnPresenceChanged(connectionId, presence);
        });
}

void HubProjectRuntime::Unsubscribe() {
    auto& channel = *m_deps.Channel;
    channel.StateChanged().Remove(m_stateHandler);
    channel.JoinRequested().Remove(m_joinHandler);
    channel.PresenceChanged().Remove(m_presenceHandler);
    m_stateHandler = m_joinHandler = m_presenceHandler = 0;
}

boost::asio::awaitable<std::optional<HubProject>> HubProjectRuntime::GetLiveProjectAsync() {
    std::optional<HubProject> row;
    bool failed = false;
    try {
        row = co_await m_deps.Projects->GetProjectAsync(m_projectId);
    } catch (const std::exception& e) {
        failed = true;
        spdlog::debug("{} Could not reload project {} settings.\n{}", kRuntimeTag, m_projectId.ToString(),
                      DescribeException(e));
    }
    std::lock_guard lock(m_stateMutex);
    if (!failed && row) {
        m_project = std::move(row);
    }
    co_return m_project;
}

// ---- channel events

void HubProjectRuntime::OnJoinRequested(const std::shared_ptr<IHubJoinConnection>& connection) {
    Spawn(m_deps.Executor, shared_from_this()->HandleJoinAsync(connection, RunToken()), "Hub join");
}

void HubProjectRuntime::OnPresenceChanged(const std::string& connectionId, const std::string& presence) {
    if (presence == "disconnected" || presence == "offline") {
        m_deps.Channel->RemoveConnection(connectionId);
    }
}

void HubProjectRuntime::OnSignalingStateChanged(HubProjectLifecycleState state) {
    m_runtimeChanged.Raise();
    if (state == HubProjectLifecycleState::WaitingForHost) {
        Spawn(m_deps.Executor, shared_from_this()->FailNegotiatingSessionsAsync("signaling_disconnected"),
              "Hub negotiating sessions close");
    }
}

// ---- joins

boost::asio::awaitable<void> HubProjectRuntime::HandleJoinAsync(std::shared_ptr<IHubJoinConnection> connection,
                                                                CancellationToken token) {
    auto self = shared_from_this();
    const auto project = CurrentProject();
    const auto info = connection ? connection->MemberPeerInfo() : nullptr;
    if (!project || !info) {
        co_return;
    }
    auto session = std::make_shared<HubHostSession>(connection->ConnectionId(), *info);
    // A live session with the same connection id would otherwise run on out of reach of every later close.
    // (Plain statements around each co_await: GCC 12 mishandles conditions that declare or short-circuit one.)
    std::shared_ptr<HubHostSession> replaced;
    if (!TryStoreSession(session, replaced)) {
        spdlog::warn("{} Refused a Hub join for project {}: {} sessions are live.", kRuntimeTag,
                     m_projectId.ToString(), kMaxLiveSessions);
        co_await SafeSendAsync(connection->SendRejectAsync(std::string(hub_join_reason::HostRefreshing),
                                                           std::string(hub_join_reason::HostRefreshingMessage)));
        m_deps.Channel->RemoveConnection(session->SessionId());
        co_return;
    }
    if (replaced) {
        co_await StopSessionAsync(replaced, "connection_lost");
    }
    RaiseSessionChanged();
    const CancellationToken sessionToken = session->CreateCancellation(token);

    const std::string email = HubMemberRepository::NormalizeEmail(session->RemoteEmail());
    std::optional<HubMember> member;
    std::exception_ptr lookupFailure;
    if (!email.empty()) {
        try {
            member = co_await m_deps.Members->GetAsync(m_projectId, email, sessionToken);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            lookupFailure = std::current_exception();
        }
    }
    if (lookupFailure) {
        // Not a refusal of the member: it is told to try again, and the session goes.
        spdlog::warn("{} Could not check a Hub join for project {}.\n{}", kRuntimeTag, m_projectId.ToString(),
                     DescribeException(lookupFailure));
        co_await SafeSendAsync(connection->SendRejectAsync(std::string(hub_join_reason::HostRefreshing),
                                                           std::string(hub_join_reason::HostRefreshingMessage)));
        co_await StopSessionAsync(session, "accept_failed");
        co_return;
    }

    if (!member) {
        {
            std::lock_guard lock(session->SyncRoot());
            session->CloseReason = "email_not_allowed";
        }
        co_await SafeSendAsync(connection->SendRejectAsync("email_not_allowed", kEmailNotAllowedText));
        {
            std::lock_guard lock(session->SyncRoot());
            session->ClientMachine.TryFire(HubOwnerClientTrigger::Deny);
            session->ClientMachine.TryFire(HubOwnerClientTrigger::Stop);
            session->ClientMachine.TryFire(HubOwnerClientTrigger::CloseCompleted);
        }
        if (RemoveSession(session)) {
            m_deps.Channel->RemoveConnection(session->SessionId());
        }
        session->DisposeCancellation();
        RaiseSessionChanged();
        spdlog::info("{} Denied a Hub join for project {}.", kRuntimeTag, m_projectId.ToString());
        co_return;
    }

    {
        std::lock_guard lock(session->SyncRoot());
        session->MemberId = member->MemberId;
        session->ClientMachine.TryFire(HubOwnerClientTrigger::Allow);
    }
    RaiseSessionChanged();
    // A member who reconnects after a drop always gets in: its oldest session gives way.
    for (const auto& older : SurplusMemberSessions(session)) {
        spdlog::warn("{} Closing the oldest Hub session of a member of project {}: at most {} sessions per member.",
                     kRuntimeTag, m_projectId.ToString(), kMaxSessionsPerMember);
        co_await StopSessionAsync(older, "session_limit");
    }

    std::exception_ptr acceptFailure;
    try {
        co_await connection->SendAcceptAsync(project->Name, m_projectId);
    } catch (...) {
        acceptFailure = std::current_exception();
    }
    if (acceptFailure) {
        spdlog::warn("{} Failed to accept a Hub join for project {}.\n{}", kRuntimeTag, m_projectId.ToString(),
                     DescribeException(acceptFailure));
        co_await StopSessionAsync(session, "accept_failed");
        co_return;
    }

    HubLadderResult result;
    std::exception_ptr ladderFailure;
    // Named before the co_await: GCC 12 mishandles lambda temporaries in a co_await's full-expression.
    HubPhaseCallback onPhase = [this, session](HubConnectionPhase phase) { ApplyConnectionPhase(session, phase); };
    auto signaling = connection->LadderSignaling();
    try {
        result = co_await m_deps.Ladder->RunAsync(HubTransportRole::Server, std::move(signaling), m_deps.StunServer,
                                                  sessionToken, std::move(onPhase));
    } catch (...) {
        ladderFailure = std::current_exception();
    }
    // From here on the member speaks over the peer connection. A session replaced meanwhile leaves the
    // signaling entry to its successor.
    if (IsInTable(session)) {
        m_deps.Channel->RemoveConnection(session->SessionId());
    }
    if (ladderFailure) {
        std::rethrow_exception(ladderFailure);
    }

    if (result.Connected && result.Transport) {
        bool connected = false;
        {
            std::lock_guard lock(session->SyncRoot());
            if (IsNegotiating(session->ClientMachine.State())) {
                session->Transport = result.Transport;
                connected = session->ClientMachine.TryFire(HubOwnerClientTrigger::Connected);
                if (!connected) {
                    session->Transport.reset();
                }
            }
        }
        if (!connected) {
            // The session was closed while the ladder ran: nobody else will release this transport.
            co_await result.Transport->DisposeAsync();
            co_return;
        }
        AttachPeerEvents(session);
        if (result.RelayUsed) {
            RecordRelayConnection(session, sessionToken);
        }
        if (const auto peer = session->Peer()) {
            if (auto fallback = peer->PortFallbackMessage()) {
                RecordPortFallback(session, std::move(*fallback));
            }
        }
        co_await AttachCatalogAsync(session, *project, sessionToken);
        RaiseSessionChanged();
        spdlog::info("{} Visitor browsing project {}.", kRuntimeTag, m_projectId.ToString());
        co_return;
    }

    const std::string code = result.Error && !result.Error->empty() ? *result.Error : std::string("ladder_failed");
    {
        std::lock_guard lock(session->SyncRoot());
        if (!session->CloseReason) {
            session->CloseReason = code;
        }
        session->ClientMachine.TryFire(HubOwnerClientTrigger::Fail);
    }
    RaiseSessionChanged();
    co_await StopSessionAsync(session, code);
}

void HubProjectRuntime::ApplyConnectionPhase(const std::shared_ptr<HubHostSession>& session,
                                             HubConnectionPhase phase) {
    {
        std::lock_guard lock(session->SyncRoot());
        auto& machine = session->ClientMachine;
        if (phase == HubConnectionPhase::RoleSwap) {
            machine.TryFire(HubOwnerClientTrigger::DirectFailed);
        } else if (phase == HubConnectionPhase::Relay) {
            if (machine.State() == HubOwnerClientState::DirectNegotiation) {
                machine.TryFire(HubOwnerClientTrigger::DirectFailed);
            }
            machine.TryFire(HubOwnerClientTrigger::SwapFailed);
        }
    }
    RaiseSessionChanged();
}

// ---- closing

boost::asio::awaitable<void> HubProjectRuntime::StopSessionAsync(std::shared_ptr<HubHostSession> session,
                                                                 std::string reason) {
    auto self = shared_from_this();
    Task<void> relayDiagnostics;
    {
        std::lock_guard lock(session->SyncRoot());
        const auto state = session->ClientMachine.State();
        if (state == HubOwnerClientState::Closing || state == HubOwnerClientState::Closed ||
            !session->ClientMachine.CanFire(HubOwnerClientTrigger::Stop) ||
            !session->ClientMachine.TryFire(HubOwnerClientTrigger::Stop)) {
            co_return;
        }
        relayDiagnostics = session->RelayDiagnosticsTask;
    }
    session->Cancel();
    if (relayDiagnostics.IsValid()) {
        try {
            co_await relayDiagnostics.WaitAsync();
        } catch (...) {
            // Its own failures are logged where it runs.
        }
    }
    // The transfer in the slot is saved even when no handler of it runs now (an accepted upload before its offer).
    std::optional<Guid> active;
    {
        std::lock_guard lock(session->SyncRoot());
        active = session->ActiveTransferId;
    }
    if (active) {
        co_await SaveUnfinishedOwnerAsync(session, *active);
    }
    DetachPeerEvents(*session);
    std::shared_ptr<IHubLadderTransport> transport;
    {
        std::lock_guard lock(session->SyncRoot());
        if (!session->CloseReason) {
            session->CloseReason = reason;
        }
        transport = std::move(session->Transport);
        session->Transport.reset();
    }
    std::exception_ptr disposeFailure;
    if (transport) {
        try {
            co_await transport->DisposeAsync();
        } catch (...) {
            disposeFailure = std::current_exception();
        }
    }
    {
        std::lock_guard lock(session->SyncRoot());
        session->ClientMachine.TryFire(HubOwnerClientTrigger::CloseCompleted);
        active = session->ActiveTransferId;
    }
    // A published upload is still being post-processed: its handler ends it.
    if (active && !IsOwnerTransferPublished(session, *active)) {
        EndMonitoredTransfer(session, *active);
    }
    session->DisposeCancellation();
    if (RemoveSession(session)) {
        m_deps.Channel->RemoveConnection(session->SessionId());
    }
    RaiseSessionChanged();
    if (disposeFailure) {
        std::rethrow_exception(disposeFailure);
    }
}

boost::asio::awaitable<void> HubProjectRuntime::StopEachAsync(std::vector<std::shared_ptr<HubHostSession>> sessions,
                                                              std::string reason) {
    std::exception_ptr first;
    for (const auto& session : sessions) {
        try {
            co_await StopSessionAsync(session, reason);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

void HubProjectRuntime::SpawnTransferHandler(boost::asio::awaitable<void> handler, std::string description) {
    // An unobserved failure is logged when the last handle of its task goes.
    auto task = SpawnTask(m_deps.Executor, std::move(handler), std::move(description));
    std::lock_guard lock(m_handlerMutex);
    std::erase_if(m_transferHandlers, [](const Task<void>& running) { return running.IsCompleted(); });
    m_transferHandlers.push_back(std::move(task));
}

boost::asio::awaitable<void> HubProjectRuntime::WaitForTransferHandlersAsync() {
    for (;;) {
        std::vector<Task<void>> running;
        {
            std::lock_guard lock(m_handlerMutex);
            std::erase_if(m_transferHandlers, [](const Task<void>& handler) { return handler.IsCompleted(); });
            running = m_transferHandlers;
        }
        if (running.empty()) {
            co_return;
        }
        for (const auto& handler : running) {
            co_await detail::TaskCore::WhenCompletedAsync(TaskCoreOf(handler), {});
        }
    }
}

boost::asio::awaitable<void> HubProjectRuntime::StopAllSessionsAsync(std::string reason) {
    co_await StopEachAsync(Sessions(), std::move(reason));
}

boost::asio::awaitable<void> HubProjectRuntime::FailNegotiatingSessionsAsync(std::string reason) {
    std::vector<std::shared_ptr<HubHostSession>> negotiating;
    for (auto& session : Sessions()) {
        if (session->ClientState() != HubOwnerClientState::Browsing) {
            negotiating.push_back(std::move(session));
        }
    }
    co_await StopEachAsync(std::move(negotiating), std::move(reason));
}

boost::asio::awaitable<void> HubProjectRuntime::CloseSessionsForEmailAsync(std::string email) {
    auto self = shared_from_this();
    const std::string wanted = HubMemberRepository::NormalizeEmail(email);
    std::vector<Task<void>> closes;
    for (const auto& session : Sessions()) {
        if (HubMemberRepository::NormalizeEmail(session->RemoteEmail()) == wanted) {
            closes.push_back(SpawnTask(m_deps.Executor, StopSessionAsync(session, "member_removed"),
                                       "Hub member session close"));
        }
    }
    std::exception_ptr first;
    for (const auto& close : closes) {
        try {
            co_await close.WaitAsync();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

boost::asio::awaitable<void> HubProjectRuntime::ReconcileMembersAsync() {
    auto self = shared_from_this();
    if (!CurrentProject()) {
        co_return;
    }
    for (const auto& session : Sessions()) {
        const std::string email = HubMemberRepository::NormalizeEmail(session->RemoteEmail());
        bool listed = false;
        if (!email.empty()) {
            listed = co_await m_deps.Members->ContainsAsync(m_projectId, email, {});
        }
        if (!listed) {
            co_await StopSessionAsync(session, "member_removed");
        }
    }
}

// ---- table and views

bool HubProjectRuntime::TryStoreSession(const std::shared_ptr<HubHostSession>& session,
                                        std::shared_ptr<HubHostSession>& replaced) {
    std::lock_guard lock(m_sessionMutex);
    const bool sameId = m_sessions.contains(session->SessionId());
    if (!sameId && m_sessions.size() >= kMaxLiveSessions) {
        return false;
    }
    auto& entry = m_sessions[session->SessionId()];
    replaced = std::move(entry);
    entry = session;
    return true;
}

std::vector<std::shared_ptr<HubHostSession>> HubProjectRuntime::SurplusMemberSessions(
    const std::shared_ptr<HubHostSession>& session) const {
    const std::string email = HubMemberRepository::NormalizeEmail(session->RemoteEmail());
    std::vector<std::shared_ptr<HubHostSession>> others;
    {
        std::lock_guard lock(m_sessionMutex);
        for (const auto& [id, other] : m_sessions) {
            if (other != session && HubMemberRepository::NormalizeEmail(other->RemoteEmail()) == email) {
                others.push_back(other);
            }
        }
    }
    std::sort(others.begin(), others.end(),
              [](const auto& a, const auto& b) { return a->JoinOrder() < b->JoinOrder(); });
    const std::size_t keep = kMaxSessionsPerMember - 1;
    if (others.size() <= keep) {
        return {};
    }
    others.resize(others.size() - keep);
    return others;
}

bool HubProjectRuntime::RemoveSession(const std::shared_ptr<HubHostSession>& session) {
    std::lock_guard lock(m_sessionMutex);
    const auto found = m_sessions.find(session->SessionId());
    if (found == m_sessions.end() || found->second != session) {
        return false;
    }
    std::shared_ptr<HubFileCatalogService> catalog;
    {
        std::lock_guard sessionLock(session->SyncRoot());
        catalog = std::move(session->Catalog);
        session->Catalog.reset();
    }
    if (catalog) {
        catalog->Dispose();
    }
    m_sessions.erase(found);
    return true;
}

bool HubProjectRuntime::IsInTable(const std::shared_ptr<HubHostSession>& session) const {
    std::lock_guard lock(m_sessionMutex);
    const auto found = m_sessions.find(session->SessionId());
    return found != m_sessions.end() && found->second == session;
}

std::vector<std::shared_ptr<HubHostSession>> HubProjectRuntime::Sessions() const {
    std::lock_guard lock(m_sessionMutex);
    std::vector<std::shared_ptr<HubHostSession>> sessions;
    sessions.reserve(m_sessions.size());
    for (const auto& [id, session] : m_sessions) {
        sessions.push_back(session);
    }
    return sessions;
}

int HubProjectRuntime::ClientCount() const {
    std::lock_guard lock(m_sessionMutex);
    int count = 0;
    for (const auto& [id, session] : m_sessions) {
        count += session->ClientState() == HubOwnerClientState::Browsing ? 1 : 0;
    }
    return count;
}

void HubProjectRuntime::RaiseSessionChanged() {
    m_monitoringChanged.Raise();
    m_runtimeChanged.Raise();
}

boost::asio::awaitable<void> HubProjectRuntime::SafeSendAsync(boost::asio::awaitable<void> send) {
    try {
        co_await std::move(send);
    } catch (const std::exception& e) {
        spdlog::debug("{} Signaling send failed.\n{}", kRuntimeTag, DescribeException(e));
    }
}

}  // namespace brevantix
