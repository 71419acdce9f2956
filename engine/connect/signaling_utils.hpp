#pragma once
// SignalingUtils: the address candidates of one direct connection attempt, the offer and answer
// built from them, and the local UDP ports (leases) the attempt reserved.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/ip_endpoint.hpp"
#include "engine/net/network_interfaces.hpp"
#include "engine/net/stun_client.hpp"
#include "engine/net/udp_port_allocator.hpp"
#include "engine/core/async/cancellation.hpp"

namespace brevantix {

class PeerPortLeases;

// Lists the addresses offered as local candidates.
using LocalAddressProvider = std::function<std::vector<boost::asio::ip::address>()>;

// One object serves one attempt in one role: the joiner builds an offer and processes the
// answer; the creator gathers an answer and starts its listener. The peer's addresses and ports
// taken from an offer are bounded (at most MaxPeerAddresses addresses and MaxPeerPorts ports;
// unspecified, multicast and broadcast addresses skipped), because the creator sends datagrams
// to each pair.
// Thread-safety: used by one asynchronous flow at a time; no lock. The concurrent reservations of
// an offer only read the object; its lists are written after all of them have finished.
class SignalingUtils {
public:
    static constexpr size_t MaxPeerAddresses = 32;
    static constexpr size_t MaxPeerPorts = 64;
    static constexpr uint16_t DefaultStunPort = 19302;
    static constexpr int MinOfferPorts = 25;

    using StartListener = std::function<boost::asio::awaitable<void>(int32_t port)>;
    using StopListener = std::function<boost::asio::awaitable<void>()>;

    // Listener pool: the preferred port when given (ArgumentException if it is no valid pool
    // port), else automatic ports; the shared allocator.
    SignalingUtils(std::string stunServer, int32_t preferredPort, bool hasPreferredPort);
    SignalingUtils(std::string stunServer, UdpPortPool listenerPool,
                   std::shared_ptr<UdpPortAllocator> allocator = nullptr);
    ~SignalingUtils();
    SignalingUtils(const SignalingUtils&) = delete;
    SignalingUtils& operator=(const SignalingUtils&) = delete;

    // The address source for every object that has none of its own; empty restores the machine's
    // interfaces (GetLocalIps). Tests and the stand-in set-up restrict candidates to loopback here.
    static void SetDefaultLocalAddressProvider(LocalAddressProvider provider);
    // This object's address source; empty falls back to the default.
    void SetLocalAddressProvider(LocalAddressProvider provider) { m_localAddresses = std::move(provider); }
    // Timing of the STUN transactions (timeout, retransmissions).
    void SetStunOptions(const StunBindingOptions& options) { m_stunOptions = options; }

    // 64 characters of A-Z, a-z, 0-9 from the secure random generator.
    static std::string GenerateReconnectCode();

    // Joiner: reserves the ports (portCount, or max(25, local addresses) when 0), looks each up
    // through STUN and returns the Offer JSON.
    boost::asio::awaitable<std::string> ConstructOfferAsync(std::string clientThumbprint,
                                                            std::optional<std::string> reconnectCode, int portCount,
                                                            CancellationToken token = {});

    // Creator: the Answer JSON once `start` listens on ServerPort. A start that fails with a bind
    // conflict is stopped and a replacement answer is gathered on the next port of the listener
    // pool; any other failure stops, releases the leases and propagates.
    boost::asio::awaitable<std::string> ConstructAnswerAndStartServerAsync(std::string offerJson,
                                                                           std::string serverThumbprint,
                                                                           StartListener start, StopListener stop,
                                                                           CancellationToken token = {});

    // Creator: reads the offer and returns the Answer JSON without starting a listener.
    boost::asio::awaitable<std::string> GatherAnswerAsync(std::string offerJson, std::string serverThumbprint,
                                                          CancellationToken token = {});

    // Joiner: sets ServerThumbprint and PeerCandidates; candidates that do not parse are skipped.
    void ProcessAnswer(std::string_view answerJson);

    boost::asio::awaitable<int32_t> PrepareServerRelayPortAsync(CancellationToken token = {});
    boost::asio::awaitable<int32_t> PrepareClientRelayPortAsync(CancellationToken token = {});

    // Closes every lease's placeholder socket, keeping the claims.
    void ReleaseHoldSockets();
    // Hands a further claim on every lease to the peer.
    void AttachPortLeases(PeerPortLeases& peer);
    // Disposes every lease; ReservedPorts is unchanged.
    void ReleasePortLeases();
    void Dispose() noexcept { ReleasePortLeases(); }

    // The candidate addresses: this object's provider, else the default one, else the machine's
    // interfaces filtered by GetLocalIps.
    std::vector<boost::asio::ip::address> LocalAddresses() const;
    // Up, non-loopback, non-virtual interfaces; their addresses unless IsApipaOrLinkLocal.
    static std::vector<boost::asio::ip::address> GetLocalIps(const std::vector<NetworkInterfaceInfo>& interfaces);
    static bool IsApipaOrLinkLocal(const boost::asio::ip::address& address);

    // Reserves the next port of `attempt` and looks it up; a port lost to another process
    // meanwhile is replaced by the next one.
    boost::asio::awaitable<std::pair<UdpPortLeasePtr, std::optional<IpEndpoint>>> ReservePortAndStunAsync(
        UdpPortAllocationAttempt& attempt, CancellationToken token);
    // The public endpoint of a local UDP port, or none; only cancellation and bind conflicts fail.
    boost::asio::awaitable<std::optional<IpEndpoint>> GetStunEndpointAsync(int32_t localPort, CancellationToken token);

    const std::vector<int32_t>& ReservedPorts() const noexcept { return m_reservedPorts; }
    const std::vector<boost::asio::ip::address>& PeerIps() const noexcept { return m_peerIps; }
    const std::vector<int32_t>& PeerPorts() const noexcept { return m_peerPorts; }
    const std::vector<IpEndpoint>& PeerCandidates() const noexcept { return m_peerCandidates; }
    const std::optional<std::string>& ClientThumbprint() const noexcept { return m_clientThumbprint; }
    const std::optional<std::string>& ServerThumbprint() const noexcept { return m_serverThumbprint; }
    int32_t ServerPort() const noexcept { return m_serverPort; }
    const std::vector<UdpPortLeasePtr>& Leases() const noexcept { return m_leases; }

private:
    UdpPortAllocationAttempt& ServerAllocation();
    void TakePeerAddresses(const std::vector<std::string>& texts);
    void TakePeerPorts(const std::vector<int32_t>& ports);

    UdpPortPool m_listenerPool;
    std::shared_ptr<UdpPortAllocator> m_allocator;
    std::string m_stunServer;
    StunBindingOptions m_stunOptions;
    LocalAddressProvider m_localAddresses;
    std::optional<UdpPortAllocationAttempt> m_serverAllocation;
    std::vector<UdpPortLeasePtr> m_leases;
    std::vector<int32_t> m_reservedPorts;
    std::vector<boost::asio::ip::address> m_peerIps;
    std::vector<int32_t> m_peerPorts;
    std::vector<IpEndpoint> m_peerCandidates;
    std::optional<std::string> m_clientThumbprint;
    std::optional<std::string> m_serverThumbprint;
    int32_t m_serverPort = 0;
};

}  // namespace brevantix
