// What the manager and the server monitor read of a runtime's member connections, and their diagnostics commands.
#include "app/services/hub/owner/hub_project_runtime.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/net/connection_diagnostics_session.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix {

// Lists the sessions in Browsing state whose peer exists; others are skipped, so the result can be
// shorter than Sessions() and is empty when nobody is connected. Each entry holds a diagnostics
// snapshot taken during this call, not a live view.
std::vector<HubConnectionInfo> HubProjectRuntime::Connections() const {
    const std::string name = Name();
    std::vector<HubConnectionInfo> connections;
    for (const auto& session : Sessions()) {
        if (session->ClientState() != HubOwnerClientState::Browsing) continue;
        const auto peer = session->Peer();
        if (!peer) continue;
        HubConnectionInfo info;
        info.ProjectId = m_projectId;
        info.ProjectName = name;
        info.SessionId = session->SessionId();
        if (session->Client().remote_email) info.ClientName = *session->Client().remote_email;
        info.RelayUsed = peer->IsRelayed();
        // The key is filled in for relayed connections alone; a direct connection keeps the
        // default value.
        if (info.RelayUsed) info.RelayActivityEventKey = RelayActivityEventKey(*session);
        info.Diagnostics = peer->Diagnostics()->Snapshot();
        connections.push_back(std::move(info));
    }
    return connections;
}

boost::asio::awaitable<HubServerCommandResult> HubProjectRuntime::ExecuteDiagnosticsAsync(HubDiagnosticsCommand command,
                                                                                          CancellationToken token) {
    (void)token;
    // Holds the runtime across the suspension points below, whatever the caller releases
    // meanwhile.
    auto self = shared_from_this();
    static constexpr const char* kGone = "This client is no longer connected.";
    std::shared_ptr<QuicPeer> peer;
    // A command for another project leaves peer null. So do an unknown session, one that has left
    // Browsing and one without a peer, and all of them end in the same "no longer connected"
    // answer.
    if (command.ProjectId == m_projectId) {
        for (const auto& session : Sessions()) {
            if (session->SessionId() == command.SessionId.value_or(std::string()) &&
                session->ClientState() == HubOwnerClientState::Browsing) {
                peer = session->Peer();
                break;
            }
        }
    }
    if (!peer) {
        co_return HubServerCommandResult::Failed(kGone);
    }
    const auto diagnostics = peer->Diagnostics();
    // Handled ahead of the CanRun test, so a cancel is accepted even while CanRun is false.
    if (command.Action == HubDiagnosticsAction::Cancel) {
        co_await diagnostics->CancelAsync();
        co_return HubServerCommandResult::Success();
    }
    if (!diagnostics->Snapshot().CanRun) {
        co_return HubServerCommandResult::Failed("Pause the transfer or wait until this connection is idle.");
    }
    // The run reports through the session's Changed; its failures are its own.
    (void)diagnostics->RunAsync();
    // Success means the run was launched, not that it finished.
    co_return HubServerCommandResult::Success();
}

}  // namespace brevantix
