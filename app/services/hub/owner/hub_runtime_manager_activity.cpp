// The member-side transfers of the user's windows: each follower reports the direction of the transfer it runs,
// and the primary keeps one entry per follower connection and offers their combined wake reason.
#include <spdlog/spdlog.h>

#include "app/services/hub/owner/hub_runtime_manager.hpp"
#include "app/services/ipc/hub_ipc_broker.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/logging.hpp"

namespace brevantix {

namespace asio = boost::asio;

// The direction is stored in m_ownDirection even when nothing can be sent at the moment, and
// ConnectFollowerAsync publishes it once a link exists. A repeated direction ends the call without
// a message.
asio::awaitable<void> HubRuntimeManager::NotifyClientTransferActivityAsync(
    std::optional<HubTransferDirection> direction) {
    {
        std::lock_guard lock(m_gate);
        if (m_ownDirection == direction) co_return;
        m_ownDirection = direction;
    }
    co_await PublishClientTransferActivitySafelyAsync({});
}

asio::awaitable<void> HubRuntimeManager::PublishClientTransferActivitySafelyAsync(CancellationToken token) {
    try {
        // The payload is read from m_ownDirection after this wait, so a call that had to queue
        // sends the latest direction and not the one it was started for.
        auto slot = co_await m_clientActivity.WaitAsync(token);
        // The primary covers its own transfers with its own wake requirement.
        if (IsPrimary() || !m_broker->IsGuestConnected()) co_return;
        HubIpcEnvelope notice;
        notice.Kind = std::string(hub_ipc_kind::ClientTransferActivity);
        notice.InstanceId = InstanceId();
        {
            std::lock_guard lock(m_gate);
            notice.Payload = CoreJsonContext::Default().Serialize(HubClientTransferActivity{m_ownDirection});
        }
        co_await m_broker->SendAsync(std::move(notice), token);
    } catch (const std::exception& e) {
        // A failed report ends here at debug level, so neither a transfer nor ConnectFollowerAsync
        // fails because of it.
        LogException(spdlog::level::debug, "[HubRuntime] Could not report Hub client transfer activity to the primary.",
                     e);
    }
}

HubIpcEnvelope HubRuntimeManager::HandleClientTransferActivity(const HubIpcEnvelope& envelope) {
    const auto activity = ReadHubClientTransferActivity(envelope);
    if (!envelope.ConnectionId || !activity) {
        return HubIpcEnvelope::ErrorReply(envelope, hub_ipc_error::InvalidTransferActivity);
    }
    bool changed = false;
    {
        std::lock_guard lock(m_gate);
        // While this window is not hosting, the report is dropped but still answered with Pong.
        if (m_hosting) {
            const Guid& connection = *envelope.ConnectionId;
            if (activity->Direction) {
                const auto found = m_remoteTransfers.find(connection);
                // A first report or a different direction counts as a change. Repeating the stored
                // direction rewrites the same value and raises nothing.
                changed = found == m_remoteTransfers.end() || found->second != *activity->Direction;
                m_remoteTransfers[connection] = *activity->Direction;
            } else {
                // No direction means the follower's transfer has ended. A second such report
                // erases nothing, so it raises no event.
                changed = m_remoteTransfers.erase(connection) > 0;
            }
        }
    }
    // Raised after m_gate is released, because a handler may call RemoteClientTransferWakeReason,
    // which takes that lock itself.
    if (changed) RemoteClientTransfersChanged.Raise();
    return HubIpcEnvelope::ReplyTo(envelope, hub_ipc_kind::Pong);
}

// Covers a follower that goes away without reporting the end of its transfer; its entry would
// otherwise keep feeding the wake reason.
void HubRuntimeManager::OnGuestDisconnected(const Guid& connectionId) {
    bool removed = false;
    {
        std::lock_guard lock(m_gate);
        removed = m_remoteTransfers.erase(connectionId) > 0;
    }
    if (removed) RemoteClientTransfersChanged.Raise();
}

void HubRuntimeManager::ClearRemoteClientTransfers() {
    std::size_t count = 0;
    {
        std::lock_guard lock(m_gate);
        // Counted before the clear, so that clearing an empty map raises no event.
        count = m_remoteTransfers.size();
        m_remoteTransfers.clear();
    }
    if (count > 0) RemoteClientTransfersChanged.Raise();
}

std::optional<std::string> HubRuntimeManager::RemoteClientTransferWakeReason() const {
    std::vector<HubTransferDirection> directions;
    {
        std::lock_guard lock(m_gate);
        directions.reserve(m_remoteTransfers.size());
        // One element per connection: two followers with the same direction give two equal
        // elements.
        for (const auto& [connection, direction] : m_remoteTransfers) directions.push_back(direction);
    }
    return HubRemoteTransferWakeLockReason(directions);
}

}  // namespace brevantix
