#pragma once
// What a project runtime needs of its project channel, of one member's join and of the member list, as seams:
// the runtime speaks only to these, and ForProjectChannel / ForMemberRepository adapt the real owner signaling
// and repository to them.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "engine/connect/hub_ladder_interfaces.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/hub/hub_hosting_machines.hpp"
#include "engine/hub/hub_member_records.hpp"
#include "engine/net/signaling_records.hpp"

namespace brevantix {

class HubMemberRepository;

// One member's join on the project channel.
class IHubJoinConnection {
public:
    virtual ~IHubJoinConnection() = default;
    virtual const std::string& ConnectionId() const = 0;
    // The member's peer info; null when none was read.
    virtual std::shared_ptr<const PeerInfo> MemberPeerInfo() const = 0;
    virtual boost::asio::awaitable<void> SendAcceptAsync(std::optional<std::string> projectName,
                                                         std::optional<Guid> projectId) = 0;
    virtual boost::asio::awaitable<void> SendRejectAsync(std::string reasonCode, std::string displayMessage) = 0;
    // The ladder's side of this connection's signaling.
    virtual std::shared_ptr<IHubLadderSignaling> LadderSignaling() = 0;
};

// The project's registration on the shared owner signaling connection.
class IHubRuntimeChannel {
public:
    virtual ~IHubRuntimeChannel() = default;
    virtual const std::string& HubCode() const = 0;
    virtual boost::asio::awaitable<void> ActivateAsync(CancellationToken token) = 0;
    virtual boost::asio::awaitable<void> DeactivateAsync() = 0;
    // Forgets one member connection; its pending ladder waits fail with "connection_closed".
    virtual void RemoveConnection(const std::string& connectionId) = 0;
    virtual Event<HubProjectLifecycleState>& StateChanged() = 0;
    virtual Event<std::shared_ptr<IHubJoinConnection>>& JoinRequested() = 0;
    // (connection id, presence)
    virtual Event<std::string, std::string>& PresenceChanged() = 0;
};

// The project's member list, by e-mail.
class IHubMemberDirectory {
public:
    virtual ~IHubMemberDirectory() = default;
    virtual boost::asio::awaitable<std::optional<HubMember>> GetAsync(Guid projectId, std::string email,
                                                                      CancellationToken token) = 0;
    virtual boost::asio::awaitable<bool> ContainsAsync(Guid projectId, std::string email,
                                                       CancellationToken token) = 0;
};

std::shared_ptr<IHubMemberDirectory> ForMemberRepository(std::shared_ptr<const HubMemberRepository> repository);

}  // namespace brevantix
