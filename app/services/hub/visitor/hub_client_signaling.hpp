#pragma once
// The member side of hub signaling: one WebSocket per join attempt, opened with role client and the Hub code
// the member typed. Through it the member learns the owner's decision (HubJoinOutcome) and the owner's peer
// information, and exchanges the connection ladder's messages (it is the member's IHubLadderSignaling).
//
// Threading: envelopes and the socket's end arrive on the socket's receive loop; the waits are completed there
// and their continuations run on the awaiting side's executor. Every wait is one-shot: the first value, outcome
// or failure wins. Sends are serialised by the socket.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/connect/hub_ladder_interfaces.hpp"
#include "engine/connect/hub_signaling_socket.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/guid.hpp"
#include "engine/net/hub_signaling_records.hpp"
#include "engine/net/signaling_records.hpp"

namespace brevantix {

// The result of one join attempt. Owner is compared by identity (PeerInfo is shared, never copied).
struct HubJoinOutcome {
    bool Accepted = false;
    std::shared_ptr<const PeerInfo> Owner;
    std::optional<HubJoinRejected> Rejection;
    bool Offline = false;
    std::optional<std::string> Error;

    static HubJoinOutcome Failed(std::string error);
    bool operator==(const HubJoinOutcome&) const = default;
};

class HubClientSignaling final : public IHubLadderSignaling {
public:
    using SocketFactory = std::function<std::shared_ptr<IHubSignalingSocket>()>;

    // No factory: a HubSignalingSocket on `signalingBaseUrl`.
    HubClientSignaling(boost::asio::any_io_executor executor, std::string signalingBaseUrl,
                       SocketFactory socketFactory = {});
    ~HubClientSignaling() override;
    HubClientSignaling(const HubClientSignaling&) = delete;
    HubClientSignaling& operator=(const HubClientSignaling&) = delete;

    // role=client with the code and the non-blank token and public key; the socket's result unchanged.
    boost::asio::awaitable<IHubSignalingSocket::ConnectResult> ConnectAsync(std::string hubCode,
                                                                            std::optional<std::string> token,
                                                                            std::optional<std::string> publicKey);

    Task<HubJoinOutcome> JoinOutcomeTask() const;
    Task<std::shared_ptr<const PeerInfo>> OwnerPeerInfoTask() const;
    std::optional<std::string> AcceptedProjectName() const;
    std::optional<Guid> AcceptedProjectId() const;
    // The socket's close status once it has ended.
    std::optional<int> CloseStatus() const;
    const std::shared_ptr<IHubSignalingSocket>& Socket() const { return m_socket; }

    // Fails the peer info, offer, answer, swap and relay waits with HubSignalingClosedException(reason); the
    // join wait is left alone.
    void FailPending(const std::string& reason);

    // The refusal a close status stands for: none without a status, for 4000 (the token is fetched anew) and for
    // statuses without a user text; else "close_<status>" with the status's message.
    static std::optional<HubJoinRejected> BuildCloseCodeRejection(std::optional<int> closeStatus);

    boost::asio::awaitable<void> DisposeAsync();

    // IHubLadderSignaling
    Task<std::string> OfferTask() const override;
    Task<std::string> AnswerTask() const override;
    Task<std::string> SwapRolesTask() const override;
    Task<RelayInfo> RelayInfoTask() const override;
    boost::asio::awaitable<void> SendOfferAsync(std::string offerJson) override;
    boost::asio::awaitable<void> SendAnswerAsync(std::string answerJson) override;
    boost::asio::awaitable<void> SendSwapRolesAsync(SwapRolesRequest request) override;
    boost::asio::awaitable<void> RequestRelayAsync() override;
    bool IsSignalingConnected() const override;

private:
    struct State;

    std::shared_ptr<State> m_state;
    std::shared_ptr<IHubSignalingSocket> m_socket;
    std::uint64_t m_envelopeHandler = 0;
    std::uint64_t m_endHandler = 0;
};

}  // namespace brevantix
