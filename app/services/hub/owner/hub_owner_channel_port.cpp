/*
 * Adapts the owner signaling types to the two interfaces that the project runtime works with, its
 * channel and its member directory. Calls go straight down to the wrapped object, while channel
 * events travel up: a handler on the ProjectChannel raises the matching event of the port. A join
 * is wrapped on its way up, so the runtime sees IHubJoinConnection instead of the OwnerConnection
 * behind it. The adapters keep no project state of their own, and the two factory functions at the
 * end hand them out as interface pointers.
 */
#include "app/services/hub/owner/hub_owner_channel_port.hpp"

#include "engine/hub/hub_member_repository.hpp"

namespace brevantix {
namespace {

// Presents one member's OwnerConnection as a join. The sends are forwarded unchanged, so a failure
// of the signaling connection reaches the caller as the exception thrown there.
class OwnerJoinConnection final : public IHubJoinConnection {
public:
    explicit OwnerJoinConnection(std::shared_ptr<HubOwnerSignaling::OwnerConnection> connection)
        : m_connection(std::move(connection)) {}

    const std::string& ConnectionId() const override { return m_connection->ConnectionId(); }
    std::shared_ptr<const PeerInfo> MemberPeerInfo() const override { return m_connection->MemberPeerInfo(); }
    boost::asio::awaitable<void> SendAcceptAsync(std::optional<std::string> projectName,
                                                 std::optional<Guid> projectId) override {
        co_await m_connection->SendAcceptAsync(std::move(projectName), projectId);
    }
    boost::asio::awaitable<void> SendRejectAsync(std::string reasonCode, std::string displayMessage) override {
        co_await m_connection->SendRejectAsync(std::move(reasonCode), std::move(displayMessage));
    }
    // Hands out the connection itself, not a copy. The ladder therefore waits on the same offer,
    // answer, swap and relay results that the owner's envelope handling completes.
    std::shared_ptr<IHubLadderSignaling> LadderSignaling() override { return m_connection; }

private:
    // Shared ownership keeps the connection usable by a running join after the owner has dropped
    // it from its table; its pending waits have then been failed.
    std::shared_ptr<HubOwnerSignaling::OwnerConnection> m_connection;
};

// Forwards the channel's events; the forwarding handlers are removed on destruction.
class OwnerChannelPort final : public IHubRuntimeChannel {
public:
    explicit OwnerChannelPort(std::shared_ptr<HubOwnerSignaling::ProjectChannel> channel)
        : m_channel(std::move(channel)) {
        // The forwarding handlers capture a plain this, so their ids must be kept and the
        // destructor must remove them; otherwise the channel, which can outlive the port, would
        // call into a destroyed object.
        m_stateHandler = m_channel->StateChanged().Add([this](HubProjectLifecycleState state) { m_state.Raise(state); });
        m_joinHandler = m_channel->JoinRequested().Add([this](const auto& connection) {
            // Each raised join gets its own new wrapper, so wrappers must not be compared to
            // recognise a member; ConnectionId does that.
            m_join.Raise(std::make_shared<OwnerJoinConnection>(connection));
        });
        m_presenceHandler = m_channel->PresenceChanged().Add(
            [this](const std::string& id, const std::string& presence) { m_presence.Raise(id, presence); });
    }
    ~OwnerChannelPort() override {
        m_channel->StateChanged().Remove(m_stateHandler);
        m_channel->JoinRequested().Remove(m_joinHandler);
        m_channel->PresenceChanged().Remove(m_presenceHandler);
    }

    const std::string& HubCode() const override { return m_channel->HubCode(); }
    boost::asio::awaitable<void> ActivateAsync(CancellationToken token) override {
        co_await m_channel->Owner().ActivateProjectAsync(m_channel, std::move(token));
    }
    boost::asio::awaitable<void> DeactivateAsync() override {
        co_await m_channel->Owner().DeactivateProjectAsync(m_channel);
    }
    void RemoveConnection(const std::string& connectionId) override {
        // The owner finds connections by hub code and connection id together, so the channel adds
        // its own code here.
        m_channel->Owner().RemoveConnection(m_channel->HubCode(), connectionId);
    }
    Event<HubProjectLifecycleState>& StateChanged() override { return m_state; }
    Event<std::shared_ptr<IHubJoinConnection>>& JoinRequested() override { return m_join; }
    Event<std::string, std::string>& PresenceChanged() override { return m_presence; }

private:
    std::shared_ptr<HubOwnerSignaling::ProjectChannel> m_channel;
    // Subscribers attach to these events of the port, not to those of the channel.
    Event<HubProjectLifecycleState> m_state;
    Event<std::shared_ptr<IHubJoinConnection>> m_join;
    Event<std::string, std::string> m_presence;
    uint64_t m_stateHandler = 0;
    uint64_t m_joinHandler = 0;
    uint64_t m_presenceHandler = 0;
};

// Answers the runtime's membership questions by passing each one to the repository; nothing is
// cached here, so a lookup is a new repository call.
class RepositoryMemberDirectory final : public IHubMemberDirectory {
public:
    explicit RepositoryMemberDirectory(std::shared_ptr<const HubMemberRepository> repository)
        : m_repository(std::move(repository)) {}
    boost::asio::awaitable<std::optional<HubMember>> GetAsync(Guid projectId, std::string email,
                                                              CancellationToken token) override {
        co_return co_await m_repository->GetAsync(projectId, std::move(email), std::move(token));
    }
    boost::asio::awaitable<bool> ContainsAsync(Guid projectId, std::string email, CancellationToken token) override {
        co_return co_await m_repository->ContainsAsync(projectId, std::move(email), std::move(token));
    }

private:
    std::shared_ptr<const HubMemberRepository> m_repository;
};

}  // namespace

std::shared_ptr<IHubRuntimeChannel> ForProjectChannel(std::shared_ptr<HubOwnerSignaling::ProjectChannel> channel) {
    return std::make_shared<OwnerChannelPort>(std::move(channel));
}

std::shared_ptr<IHubMemberDirectory> ForMemberRepository(std::shared_ptr<const HubMemberRepository> repository) {
    return std::make_shared<RepositoryMemberDirectory>(std::move(repository));
}

}  // namespace brevantix
