#pragma once
// Test doubles of the hub ladder's two collaborators: a signaling adapter whose inbound envelopes the test
// delivers (often from a hook on the ladder's own sends), and a transport with a real candidate exchange
// (loopback candidates, a private port allocator, no STUN) and a real peer certificate, whose connection
// outcomes the test scripts. Both record what the ladder asked of them.
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/connect/hub_ladder_interfaces.hpp"
#include "engine/connect/hub_signaling_socket.hpp"
#include "engine/connect/signaling_utils.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/when.hpp"
#include "engine/quic/session_certificate.hpp"
#include "engine/transfer/quic_peer.hpp"

namespace brevantix::testing {

// A peer that never connects by itself; the test completes GotConnectedToPeer.
class LadderTestPeer final : public QuicPeer {
public:
    using QuicPeer::QuicPeer;
    boost::asio::awaitable<void> StopAsync() override { co_return; }
};

class FakeLadderSignaling final : public IHubLadderSignaling {
public:
    // Called inside each send, before it returns: (type, data).
    std::function<void(const std::string&, const std::string&)> OnSend;
    // Sends fail with HubSignalingClosedException while set.
    bool SendsFail = false;

    Task<std::string> OfferTask() const override { return Offer.GetTask(); }
    Task<std::string> AnswerTask() const override { return Answer.GetTask(); }
    Task<std::string> SwapRolesTask() const override { return SwapRoles.GetTask(); }
    Task<RelayInfo> RelayInfoTask() const override { return Relay.GetTask(); }

    boost::asio::awaitable<void> SendOfferAsync(std::string offerJson) override {
        Send("offer", std::move(offerJson));
        co_return;
    }
    boost::asio::awaitable<void> SendAnswerAsync(std::string answerJson) override {
        Send("answer", std::move(answerJson));
        co_return;
    }
    boost::asio::awaitable<void> SendSwapRolesAsync(SwapRolesRequest request) override {
        Send("swap_roles", WriteJson(request));
        co_return;
    }
    boost::asio::awaitable<void> RequestRelayAsync() override {
        Send("relay_request", "{}");
        co_return;
    }
    bool IsSignalingConnected() const override { return m_connected.load(); }

    // Signaling ends: every pending task fails, later sends fail.
    void Close() {
        m_connected = false;
        SendsFail = true;
        auto closed = std::make_exception_ptr(HubSignalingClosedException());
        Offer.TrySetException(closed);
        Answer.TrySetException(closed);
        SwapRoles.TrySetException(closed);
        Relay.TrySetException(closed);
    }
    void SetConnected(bool connected) { m_connected = connected; }

    std::vector<std::pair<std::string, std::string>> Sent() const {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    std::vector<std::string> SentTypes() const {
        std::vector<std::string> types;
        for (const auto& [type, data] : Sent()) types.push_back(type);
        return types;
    }
    std::optional<std::string> SentData(const std::string& type) const {
        for (const auto& [t, data] : Sent()) {
            if (t == type) return data;
        }
        return std::nullopt;
    }

    TaskCompletionSource<std::string> Offer{"offer"};
    TaskCompletionSource<std::string> Answer{"answer"};
    TaskCompletionSource<std::string> SwapRoles{"swap_roles"};
    TaskCompletionSource<RelayInfo> Relay{"relay_info"};

private:
    void Send(const std::string& type, std::string data) {
        if (SendsFail) throw HubSignalingClosedException();
        {
            std::lock_guard lock(m_mutex);
            m_sent.emplace_back(type, data);
        }
        if (OnSend) OnSend(type, data);
    }

    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_sent;
    std::atomic<bool> m_connected{true};
};

class FakeLadderTransport final : public IHubLadderTransport {
public:
    FakeLadderTransport(HubTransportRole role, boost::asio::any_io_executor executor,
                        std::shared_ptr<UdpPortAllocator> allocator)
        : m_executor(std::move(executor)),
          m_allocator(std::move(allocator)),
          m_certificate(quic::SessionCertificate::CreateSelfSigned()) {
        NewPeer();
        NewExchange();
        Record("Create " + std::string(ToString(role)));
    }

    // The outcome of each client race: true connects the peer.
    std::function<bool()> RaceOutcome = [] { return false; };
    // While set, a race waits until the ladder's cancellation.
    bool RaceHangs = false;
    // Called on each recorded call, after it was recorded.
    std::function<void(const std::string&)> OnCall;
    std::optional<std::string> FailureReason;
    bool DisposeThrows = false;

    std::shared_ptr<QuicPeer> Peer() const override { return m_peer; }
    std::shared_ptr<LadderTestPeer> TestPeer() const { return m_peer; }
    SignalingUtils* CandidateExchange() const override { return m_exchange.get(); }
    std::optional<std::string> RemoteThumbprint() const override { return m_remoteThumbprint; }
    void SetRemoteThumbprint(std::optional<std::string> thumbprint) override { m_remoteThumbprint = thumbprint; }
    void SetPeerRelayed(bool relayed) override { Record(relayed ? "Relayed true" : "Relayed false"); }

    bool HasPeerCandidates() const override { return m_exchange && !m_exchange->PeerCandidates().empty(); }
    bool IsPeerConnected() const override {
        return m_peer && m_peer->GotConnectedToPeer.GetTask().TryGetResult() == true;
    }
    std::optional<std::string> RelayFailureReason() const override { return FailureReason; }

    boost::asio::awaitable<std::string> CreateAnswerAndStartServerAsync(std::string offerJson,
                                                                        CancellationToken token) override {
        Record("CreateAnswer");
        auto answer = co_await m_exchange->GatherAnswerAsync(offerJson, m_certificate->Thumbprint(), token);
        m_remoteThumbprint = m_exchange->ClientThumbprint();
        co_return answer;
    }
    boost::asio::awaitable<bool> RaceClientConnectionAsync(Duration, CancellationToken token) override {
        Record("Race");
        if (RaceHangs) {
            co_await Delay(std::chrono::hours(1), token);
        }
        const bool connected = RaceOutcome();
        if (connected) m_peer->GotConnectedToPeer.TrySetResult(true);
        co_return connected;
    }
    boost::asio::awaitable<bool> WaitServerConnectedAsync(Duration timeLimit, CancellationToken token) override {
        Record("WaitServer");
        co_return co_await WaitPeerAsync(timeLimit, std::move(token));
    }
    boost::asio::awaitable<void> SwitchRoleAsync(HubTransportRole role, CancellationToken) override {
        NewPeer();
        NewExchange();
        Record("Switch " + std::string(ToString(role)));
        co_return;
    }
    boost::asio::awaitable<void> ResetPeerAsync(HubTransportRole role, CancellationToken) override {
        NewPeer();
        Record("Reset " + std::string(ToString(role)));
        co_return;
    }
    boost::asio::awaitable<void> PrepareRelayAsync(RelayInfo details, HubTransportRole role, std::string latchRole,
                                                   CancellationToken) override {
        RelayDetails = details;
        Record("PrepareRelay " + std::string(ToString(role)) + " " + latchRole);
        co_return;
    }
    boost::asio::awaitable<bool> WaitRelayConnectedAsync(Duration timeLimit, CancellationToken token) override {
        Record("WaitRelay");
        co_return co_await WaitPeerAsync(timeLimit, std::move(token));
    }
    boost::asio::awaitable<void> DisposeAsync() override {
        Record("Dispose");
        if (m_peer) {
            m_peer.reset();
            m_exchange.reset();
        }
        if (DisposeThrows) throw IOException("dispose failed");
        co_return;
    }

    std::vector<std::string> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    bool Called(const std::string& call) const {
        for (const auto& c : Calls()) {
            if (c == call) return true;
        }
        return false;
    }
    const std::string& LocalThumbprint() const { return m_certificate->Thumbprint(); }

    std::optional<RelayInfo> RelayDetails;

private:
    boost::asio::awaitable<bool> WaitPeerAsync(Duration timeLimit, CancellationToken token) {
        auto task = m_peer->GotConnectedToPeer.GetTask();
        if (timeLimit == Infinite) co_return co_await task.WaitAsync(token);
        co_return co_await WaitAsync(task, timeLimit, token);
    }
    void NewPeer() {
        m_peer = std::make_shared<LadderTestPeer>(m_certificate, m_executor);
        m_peer->SetOwnsCertificate(false);
    }
    void NewExchange() {
        m_exchange = std::make_unique<SignalingUtils>("", UdpPortPool::Empty(), m_allocator);
        m_exchange->SetLocalAddressProvider(
            [] { return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")}; });
    }
    void Record(const std::string& call) {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(call);
        }
        if (OnCall) OnCall(call);
    }

    boost::asio::any_io_executor m_executor;
    std::shared_ptr<UdpPortAllocator> m_allocator;
    std::shared_ptr<const quic::SessionCertificate> m_certificate;
    std::shared_ptr<LadderTestPeer> m_peer;
    std::unique_ptr<SignalingUtils> m_exchange;
    std::optional<std::string> m_remoteThumbprint;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

}  // namespace brevantix::testing
