#pragma once
// Minimal ladder signaling adapters over HubSignalingSocket for the end-to-end tests: the member's adapter
// over its own socket, and the owner's socket with one adapter per member connection id. Each completes
// its four waits with the first envelope of their type and fails them when the socket disconnects.
// A rewrite hook lets a test spoil the answers a side sends (unreachable candidates).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/connect/hub_ladder_interfaces.hpp"
#include "engine/connect/hub_signaling_socket.hpp"
#include "engine/net/signaling_records.hpp"
#include "engine/core/async/task.hpp"

namespace brevantix::e2e {

// The four waits of one member connection.
class LadderWaits {
public:
    void Deliver(const HubSignalingEnvelope& envelope) {
        const std::string data = envelope.Data.value_or("");
        if (envelope.Type == "offer") m_offer.TrySetResult(data);
        if (envelope.Type == "answer") m_answer.TrySetResult(data);
        if (envelope.Type == "swap_roles") m_swap.TrySetResult(data);
        if (envelope.Type == "relay_info") {
            try {
                auto info = ReadRelayInfo(data);
                if (info) m_relay.TrySetResult(*info);
            } catch (...) {
                m_relay.TrySetException(std::current_exception());
            }
        }
    }
    void FailPending() {
        auto closed = std::make_exception_ptr(HubSignalingClosedException());
        m_offer.TrySetException(closed);
        m_answer.TrySetException(closed);
        m_swap.TrySetException(closed);
        m_relay.TrySetException(closed);
        // Waits that no ladder step asks for end quietly with the connection.
        (void)m_offer.GetTask().Exception();
        (void)m_answer.GetTask().Exception();
        (void)m_swap.GetTask().Exception();
        (void)m_relay.GetTask().Exception();
    }
    Task<std::string> Offer() const { return m_offer.GetTask(); }
    Task<std::string> Answer() const { return m_answer.GetTask(); }
    Task<std::string> SwapRoles() const { return m_swap.GetTask(); }
    Task<RelayInfo> Relay() const { return m_relay.GetTask(); }

private:
    TaskCompletionSource<std::string> m_offer{"offer"};
    TaskCompletionSource<std::string> m_answer{"answer"};
    TaskCompletionSource<std::string> m_swap{"swap_roles"};
    TaskCompletionSource<RelayInfo> m_relay{"relay_info"};
};

using AnswerRewrite = std::function<std::string(const std::string&)>;

// Sends one envelope through `socket`, the answer rewritten first when a rewrite is set.
class LadderSender : public IHubLadderSignaling {
public:
    LadderSender(std::shared_ptr<HubSignalingSocket> socket, std::shared_ptr<LadderWaits> waits,
                 std::optional<std::string> connectionId, std::optional<std::string> hubCode)
        : m_socket(std::move(socket)),
          m_waits(std::move(waits)),
          m_connectionId(std::move(connectionId)),
          m_hubCode(std::move(hubCode)) {}

    AnswerRewrite RewriteAnswer;

    Task<std::string> OfferTask() const override { return m_waits->Offer(); }
    Task<std::string> AnswerTask() const override { return m_waits->Answer(); }
    Task<std::string> SwapRolesTask() const override { return m_waits->SwapRoles(); }
    Task<RelayInfo> RelayInfoTask() const override { return m_waits->Relay(); }

    boost::asio::awaitable<void> SendOfferAsync(std::string offerJson) override {
        co_await m_socket->SendAsync("offer", std::move(offerJson), m_connectionId, m_hubCode);
    }
    boost::asio::awaitable<void> SendAnswerAsync(std::string answerJson) override {
        std::string data = RewriteAnswer ? RewriteAnswer(answerJson) : answerJson;
        co_await m_socket->SendAsync("answer", std::move(data), m_connectionId, m_hubCode);
    }
    boost::asio::awaitable<void> SendSwapRolesAsync(SwapRolesRequest request) override {
        co_await m_socket->SendAsync("swap_roles", WriteJson(request), m_connectionId, m_hubCode);
    }
    boost::asio::awaitable<void> RequestRelayAsync() override {
        co_await m_socket->SendAsync("relay_request", "{}", m_connectionId, m_hubCode);
    }
    bool IsSignalingConnected() const override { return m_socket->IsOpen(); }

private:
    std::shared_ptr<HubSignalingSocket> m_socket;
    std::shared_ptr<LadderWaits> m_waits;
    std::optional<std::string> m_connectionId;
    std::optional<std::string> m_hubCode;
};

// The member side: one socket, one connection.
class MemberLadderSignaling {
public:
    explicit MemberLadderSignaling(std::shared_ptr<HubSignalingSocket> socket)
        : m_socket(std::move(socket)), m_waits(std::make_shared<LadderWaits>()) {
        auto waits = m_waits;
        m_envelopeHandler = m_socket->OnEnvelope().Add([waits](const HubSignalingEnvelope& e) { waits->Deliver(e); });
        m_disconnectHandler = m_socket->OnDisconnected().Add(
            [waits](const std::optional<int>&, const std::optional<std::string>&) { waits->FailPending(); });
        Adapter = std::make_shared<LadderSender>(m_socket, m_waits, std::nullopt, std::nullopt);
    }
    ~MemberLadderSignaling() {
        m_socket->OnEnvelope().Remove(m_envelopeHandler);
        m_socket->OnDisconnected().Remove(m_disconnectHandler);
    }

    std::shared_ptr<LadderSender> Adapter;

private:
    std::shared_ptr<HubSignalingSocket> m_socket;
    std::shared_ptr<LadderWaits> m_waits;
    uint64_t m_envelopeHandler = 0;
    uint64_t m_disconnectHandler = 0;
};

// The owner side: one shared socket; a connection per member connection id, made on its first envelope.
class OwnerLadderSignaling {
public:
    explicit OwnerLadderSignaling(std::shared_ptr<HubSignalingSocket> socket) : m_socket(std::move(socket)) {
        m_envelopeHandler = m_socket->OnEnvelope().Add([this](const HubSignalingEnvelope& e) { Dispatch(e); });
        m_disconnectHandler =
            m_socket->OnDisconnected().Add([this](const std::optional<int>&, const std::optional<std::string>&) {
                std::lock_guard lock(m_mutex);
                for (auto& [id, connection] : m_connections) connection.Waits->FailPending();
            });
    }
    ~OwnerLadderSignaling() {
        m_socket->OnEnvelope().Remove(m_envelopeHandler);
        m_socket->OnDisconnected().Remove(m_disconnectHandler);
    }

    // The adapter of the first member connection, once its first envelope arrived.
    Task<std::shared_ptr<LadderSender>> FirstMember() const { return m_firstMember.GetTask(); }
    // Applied to the answers of connections made from now on.
    AnswerRewrite RewriteAnswer;

private:
    struct Connection {
        std::shared_ptr<LadderWaits> Waits;
        std::shared_ptr<LadderSender> Adapter;
    };

    void Dispatch(const HubSignalingEnvelope& envelope) {
        if (!envelope.ConnectionId) return;
        std::shared_ptr<LadderSender> created;
        std::shared_ptr<LadderWaits> waits;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_connections.find(*envelope.ConnectionId);
            if (it == m_connections.end()) {
                Connection connection{std::make_shared<LadderWaits>(), nullptr};
                connection.Adapter =
                    std::make_shared<LadderSender>(m_socket, connection.Waits, envelope.ConnectionId, envelope.HubCode);
                connection.Adapter->RewriteAnswer = RewriteAnswer;
                created = connection.Adapter;
                it = m_connections.emplace(*envelope.ConnectionId, std::move(connection)).first;
            }
            waits = it->second.Waits;
        }
        waits->Deliver(envelope);
        if (created) m_firstMember.TrySetResult(created);
    }

    std::shared_ptr<HubSignalingSocket> m_socket;
    std::mutex m_mutex;
    std::map<std::string, Connection> m_connections;
    TaskCompletionSource<std::shared_ptr<LadderSender>> m_firstMember{"first member"};
    uint64_t m_envelopeHandler = 0;
    uint64_t m_disconnectHandler = 0;
};

}  // namespace brevantix::e2e
