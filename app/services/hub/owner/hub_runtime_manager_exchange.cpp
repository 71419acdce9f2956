// The messages between the primary and its followers: the primary's answers to guests, the follower's link,
// its mirror of the primary's snapshot and the primary's exit.
#include <spdlog/spdlog.h>

#include "app/services/hub/owner/hub_runtime_manager.hpp"
#include "app/services/ipc/hub_host_election.hpp"
#include "app/services/ipc/hub_ipc_broker.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/logging.hpp"
#include "engine/hub/hub_project_repository.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

// An id that is present but empty counts as no project.
bool HasProject(const HubIpcEnvelope& envelope) {
    return envelope.ProjectId && !envelope.ProjectId->IsEmpty();
}

}  // namespace

// Picks the answer by message kind. An empty result means that the guest gets no reply, which is
// the case for the two account notices; an unknown kind is answered with an error.
asio::awaitable<std::optional<HubIpcEnvelope>> HubRuntimeManager::HandleGuestMessageAsync(HubIpcEnvelope envelope,
                                                                                          CancellationToken token) {
    const std::string kind = envelope.Kind.value_or("");
    if (kind == "ping" || kind == hub_ipc_kind::Hello || kind == "open_project") {
        co_return HubIpcEnvelope::ReplyTo(envelope, hub_ipc_kind::Pong);
    }
    if (kind == hub_ipc_kind::ProjectEvent) {
        if (HasProject(envelope)) {
            // The order matters. The primary applies the event first, then the echo makes
            // followers drop the project from their mirror (see OnBrokerEvent), and the snapshot
            // sent last brings it back in its new state. With the snapshot ahead of the echo, the
            // project would stay missing until another snapshot arrived.
            co_await ApplyProjectEventAsync(*envelope.ProjectId, envelope.EventKind.value_or(""), token);
            auto echo = envelope;
            // Both ids belong to the sender's own request, so the copy for all guests goes without
            // them. The original keeps them for the Pong below.
            echo.ConnectionId.reset();
            echo.RequestId.reset();
            co_await m_broker->BroadcastAsync(std::move(echo), token);
            co_await BroadcastSnapshotAsync(token);
        }
        co_return HubIpcEnvelope::ReplyTo(envelope, hub_ipc_kind::Pong);
    }
    if (kind == hub_ipc_kind::ClientTransferActivity) {
        co_return HandleClientTransferActivity(envelope);
    }
    if (kind == hub_ipc_kind::AccountRescan) {
        // Both account notices raise the same event and differ in the flag alone: false for a
        // rescan, true for a change. Followers send them with SendAsync and wait for no answer.
        AccountRefreshRequested.Raise(false);
        co_return std::nullopt;
    }
    if (kind == hub_ipc_kind::AccountChanged) {
        AccountRefreshRequested.Raise(true);
        co_return std::nullopt;
    }
    if (kind == hub_ipc_kind::SnapshotRequest) {
        auto reply = HubIpcEnvelope::ReplyTo(envelope, hub_ipc_kind::Snapshot);
        // Going through FollowerEnvelope applies the same size limit as a broadcast. Its instance
        // id and payload are copied over, while the reply keeps what ReplyTo took from the
        // request.
        const auto built = FollowerEnvelope(GetSnapshot());
        reply.InstanceId = built.InstanceId;
        reply.Payload = built.Payload;
        co_return reply;
    }
    if (kind == hub_ipc_kind::EnsureProjectOnline) {
        co_return co_await HandleEnsureOnlineRequestAsync(std::move(envelope), std::move(token));
    }
    if (kind == hub_ipc_kind::DiagnosticsCommand) {
        co_return co_await HandleDiagnosticsCommandAsync(std::move(envelope), std::move(token));
    }
    if (kind == hub_ipc_kind::ServerTransferCommand) {
        co_return co_await HandleServerCommandAsync(std::move(envelope), std::move(token));
    }
    co_return HubIpcEnvelope::ErrorReply(envelope, hub_ipc_error::UnsupportedMessage);
}

asio::awaitable<std::optional<HubIpcEnvelope>> HubRuntimeManager::HandleEnsureOnlineRequestAsync(
    HubIpcEnvelope request, CancellationToken token) {
    if (!HasProject(request)) co_return HubIpcEnvelope::ErrorReply(request, hub_ipc_error::InvalidProjectId);
    // The wait ends when the caller's token is cancelled or after kDefaultOnlineLimit, whichever
    // comes first.
    auto source = CancellationSource::CreateLinked(token);
    source.CancelAfter(kDefaultOnlineLimit, m_executor);
    HubProjectAvailabilityResult result;
    try {
        result = co_await EnsurePrimaryProjectOnlineAsync(*request.ProjectId, source.Token());
    } catch (const std::exception&) {
        // Either kind of cancellation is reported as TimedOut, so the guest gets a normal result
        // message. Other exceptions leave the method.
        if (!detail::IsCancellation(std::current_exception())) throw;
        result = HubProjectAvailabilityResult::Failed(HubProjectAvailabilityStatus::TimedOut,
                                                      std::string(hub_availability_error::RegistrationTimeout));
    }
    auto reply = HubIpcEnvelope::ReplyTo(request, hub_ipc_kind::ProjectOnlineResult);
    reply.ProjectId = request.ProjectId;
    reply.Payload = HubIpcBroker::SerializeProjectAvailability(result);
    co_return reply;
}

asio::awaitable<void> HubRuntimeManager::ApplyProjectEventAsync(Guid projectId, std::string eventKind,
                                                                CancellationToken token) {
    // Synchronizing comes first so that the lookup below sees the runtimes as they stand after the
    // change. A project without a runtime needs nothing more.
    co_await SynchronizeAsync(token);
    const auto runtime = FindRuntime(projectId);
    if (!runtime) co_return;
    if (eventKind == hub_ipc_event_kind::MemberChanged) {
        co_await runtime->ReconcileMembersAsync();
    } else if (eventKind == hub_ipc_event_kind::ProjectChanged) {
        // The revision is read from the repository and not taken from the event. If the project is
        // gone by then, no invalidation is sent.
        const auto project = co_await m_projects->GetProjectAsync(projectId, token);
        if (project) co_await runtime->SendInvalidatedAsync(project->Revision);
    }
}

// Follower side of the primary's broadcasts: it keeps m_mirrored current and passes changes on
// through events, raised after m_gate is released.
void HubRuntimeManager::OnBrokerEvent(const HubIpcEnvelope& envelope) {
    const std::string kind = envelope.Kind.value_or("");
    if (kind == hub_ipc_kind::Snapshot) {
        std::optional<HubRuntimeSnapshot> snapshot;
        try {
            snapshot = HubIpcBroker::ParseSnapshot(envelope);
        } catch (const std::exception& e) {
            // An unreadable snapshot leaves the mirror as it was.
            LogException(spdlog::level::debug, "[HubRuntime] An unreadable snapshot was ignored.", e);
        }
        if (snapshot) ApplyPrimarySnapshot(std::move(*snapshot));
    } else if (kind == hub_ipc_kind::ActivityChanged) {
        ActivityChanged.Raise();
    } else if (kind == hub_ipc_kind::ProjectEvent) {
        if (!HasProject(envelope)) return;
        std::optional<HubRuntimeSnapshot> changed;
        {
            std::lock_guard lock(m_gate);
            if (!m_mirrored) return;
            // Copying a snapshot shares its project list, so a new list is built instead of
            // erasing from the old one, which earlier receivers may still hold. With projects A
            // and B, an event for A leaves a list with B.
            auto copy = *m_mirrored;
            auto projects = std::make_shared<std::vector<HubProjectRuntimeInfo>>();
            if (copy.Projects) {
                for (const auto& project : *copy.Projects) {
                    if (project.ProjectId != *envelope.ProjectId) projects->push_back(project);
                }
            }
            copy.Projects = std::move(projects);
            m_mirrored = copy;
            changed = std::move(copy);
        }
        SnapshotChanged.Raise(*changed);
    } else if (kind == hub_ipc_kind::PrimaryExit) {
        std::optional<HubRuntimeSnapshot> mirrored;
        {
            std::lock_guard lock(m_gate);
            mirrored = std::move(m_mirrored);
            // A moved-from optional still holds a value, so without the reset m_mirrored would
            // keep a hollow snapshot.
            m_mirrored.reset();
        }
        if (mirrored) RaiseReconnecting(*mirrored);
        spdlog::info("[HubRuntime] Primary announced exit; waiting for the mutex handoff.");
    }
}

void HubRuntimeManager::RaiseReconnecting(const HubRuntimeSnapshot& mirrored) {
    // Spares building the copy when nobody listens.
    if (SnapshotChanged.Count() == 0) return;
    SnapshotChanged.Raise(mirrored.ReconnectingCopy());
}

// Follower start-up and reconnection. The steps run in order: drop a stale mirror, connect, ask
// for a snapshot, request an account rescan, report the own transfer. On a primary it does
// nothing.
asio::awaitable<void> HubRuntimeManager::ConnectFollowerAsync(CancellationToken token) {
    if (IsPrimary()) co_return;
    if (!m_broker->IsGuestConnected()) {
        std::optional<HubRuntimeSnapshot> mirrored;
        {
            std::lock_guard lock(m_gate);
            // Taking the mirror out means that repeated attempts during one outage announce the
            // reconnecting state once. It also means that the next snapshot is checked with no
            // previous one to compare against.
            mirrored = std::move(m_mirrored);
            m_mirrored.reset();
        }
        if (mirrored) RaiseReconnecting(*mirrored);
    }
    const bool connected = co_await m_broker->TryConnectAsync(kFollowerConnectLimit, token);
    if (!connected) co_return;
    HubIpcEnvelope request;
    request.Kind = std::string(hub_ipc_kind::SnapshotRequest);
    request.InstanceId = InstanceId();
    const auto reply = co_await m_broker->RequestAsync(request, kSnapshotRequestLimit, token);
    // A missing or different reply leaves the mirror alone; the rescan and the transfer report
    // below still go out.
    if (reply && reply->Kind == hub_ipc_kind::Snapshot) {
        auto snapshot = HubIpcBroker::ParseSnapshot(*reply);
        if (snapshot) ApplyPrimarySnapshot(std::move(*snapshot));
    }
    HubIpcEnvelope rescan;
    rescan.Kind = std::string(hub_ipc_kind::AccountRescan);
    rescan.InstanceId = InstanceId();
    co_await m_broker->SendAsync(std::move(rescan), token);
    // A new primary learns what this window runs.
    co_await PublishClientTransferActivitySafelyAsync(token);
}

void HubRuntimeManager::ApplyPrimarySnapshot(HubRuntimeSnapshot snapshot) {
    {
        std::lock_guard lock(m_gate);
        // Checking and storing happen under one lock, because the reply to a request and a
        // broadcast may both deliver snapshots, and neither may slip in between the other's check
        // and store.
        if (!m_ordering.Accept(m_mirrored ? &*m_mirrored : nullptr, snapshot)) return;
        m_mirrored = snapshot;
    }
    SnapshotChanged.Raise(snapshot);
}

asio::awaitable<void> HubRuntimeManager::NotifyPrimaryAccountChangedAsync() {
    // With a link, the notice is enough. Without one, connecting serves instead, since
    // ConnectFollowerAsync sends an account rescan itself.
    if (m_broker->IsGuestConnected()) {
        HubIpcEnvelope changed;
        changed.Kind = std::string(hub_ipc_kind::AccountChanged);
        changed.InstanceId = InstanceId();
        co_await m_broker->SendAsync(std::move(changed));
        co_return;
    }
    co_await ConnectFollowerAsync(LifetimeToken());
}

}  // namespace brevantix
