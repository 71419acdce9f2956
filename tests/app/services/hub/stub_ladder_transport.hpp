#pragma once
// An IHubLadderTransport that only hands out a peer (or none) and counts its disposals; every ladder step succeeds
// at once, and a disposal may be made to fail.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "engine/connect/hub_ladder_interfaces.hpp"
#include "engine/core/errors.hpp"

namespace brevantix::testing {

class StubLadderTransport final : public IHubLadderTransport {
public:
    explicit StubLadderTransport(std::shared_ptr<QuicPeer> peer = nullptr) : m_peer(std::move(peer)) {}
    std::shared_ptr<QuicPeer> Peer() const override { return m_peer; }
    SignalingUtils* CandidateExchange() const override { return nullptr; }
    std::optional<std::string> RemoteThumbprint() const override { return std::nullopt; }
    void SetRemoteThumbprint(std::optional<std::string>) override {}
    void SetPeerRelayed(bool) override {}
    bool HasPeerCandidates() const override { return true; }
    bool IsPeerConnected() const override { return true; }
    std::optional<std::string> RelayFailureReason() const override { return std::nullopt; }
    boost::asio::awaitable<std::string> CreateAnswerAndStartServerAsync(std::string, CancellationToken) override {
        co_return std::string();
    }
    boost::asio::awaitable<bool> RaceClientConnectionAsync(Duration, CancellationToken) override { co_return true; }
    boost::asio::awaitable<bool> WaitServerConnectedAsync(Duration, CancellationToken) override { co_return true; }
    boost::asio::awaitable<void> SwitchRoleAsync(HubTransportRole, CancellationToken) override { co_return; }
    boost::asio::awaitable<void> ResetPeerAsync(HubTransportRole, CancellationToken) override { co_return; }
    boost::asio::awaitable<void> PrepareRelayAsync(RelayInfo, HubTransportRole, std::string,
                                                   CancellationToken) override {
        co_return;
    }
    boost::asio::awaitable<bool> WaitRelayConnectedAsync(Duration, CancellationToken) override { co_return true; }
    // The peer is left to its owner: a test can still see what the other side received after a drop.
    boost::asio::awaitable<void> DisposeAsync() override {
        ++Disposals;
        if (FailDispose) throw IOException("disposal failed");
        co_return;
    }
    std::atomic<int> Disposals{0};
    bool FailDispose = false;

private:
    std::shared_ptr<QuicPeer> m_peer;
};

}  // namespace brevantix::testing
