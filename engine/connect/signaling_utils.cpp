#include "engine/connect/signaling_utils.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>

#include "engine/core/text/white_space.hpp"
#include "engine/net/peer_port_leases.hpp"
#include "engine/net/signaling_records.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/failure_match.hpp"
#include "engine/core/parse.hpp"
#include "engine/core/text/utf.hpp"

namespace brevantix {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

std::mutex g_defaultProviderMutex;
LocalAddressProvider g_defaultProvider;  // under g_defaultProviderMutex

bool ContainsIgnoringCase(const std::string& text, std::string_view needle) {
    return ToLowerInvariant(text).find(ToLowerInvariant(needle)) != std::string::npos;
}

bool IsCancellationOf(const std::exception_ptr& error, const CancellationToken& token) {
    return token.IsCancellationRequested() && IsFailureOf<OperationCanceledException>(error);
}

template <class T>
void AppendDistinct(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) {
        list.push_back(value);
    }
}

// Addresses no datagram should be sent to on a peer's word.
bool IsUnusablePeerAddress(const address& ip) {
    if (ip.is_unspecified() || ip.is_multicast()) {
        return true;
    }
    return ip.is_v4() && ip.to_v4() == asio::ip::address_v4::broadcast();
}

}  // namespace

SignalingUtils::SignalingUtils(std::string stunServer, int32_t preferredPort, bool hasPreferredPort)
    : SignalingUtils(std::move(stunServer),
                     hasPreferredPort ? UdpPortPool::Parse(std::to_string(preferredPort)) : UdpPortPool::Empty()) {}

SignalingUtils::SignalingUtils(std::string stunServer, UdpPortPool listenerPool,
                               std::shared_ptr<UdpPortAllocator> allocator)
    : m_listenerPool(std::move(listenerPool)),
      m_allocator(allocator ? std::move(allocator) : UdpPortAllocator::Shared()),
      m_stunServer(std::move(stunServer)) {}

SignalingUtils::~SignalingUtils() {
    ReleasePortLeases();
}

void SignalingUtils::SetDefaultLocalAddressProvider(LocalAddressProvider provider) {
    std::lock_guard lock(g_defaultProviderMutex);
    g_defaultProvider = std::move(provider);
}

std::string SignalingUtils::GenerateReconnectCode() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[64];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw InvalidOperationException("The secure random generator failed.");
    }
    std::string code;
    code.reserve(sizeof bytes);
    for (unsigned char b : bytes) {
        code.push_back(alphabet[b % alphabet.size()]);
    }
    return code;
}

std::vector<address> SignalingUtils::LocalAddresses() const {
    if (m_localAddresses) {
        return m_localAddresses();
    }
    LocalAddressProvider fallback;
    {
        std::lock_guard lock(g_defaultProviderMutex);
        fallback = g_defaultProvider;
    }
    if (fallback) {
        return fallback();
    }
    return GetLocalIps(ListNetworkInterfaces());
}

std::vector<address> SignalingUtils::GetLocalIps(const std::vector<NetworkInterfaceInfo>& interfaces) {
    std::vector<address> result;
    for (const auto& info : interfaces) {
        if (!info.IsUp || info.IsLoopback) {
            continue;
        }
        if (ContainsIgnoringCase(info.Description, "Virtual") || ContainsIgnoringCase(info.Description, "Pseudo") ||
            ContainsIgnoringCase(info.Description, "VMware") || ContainsIgnoringCase(info.Description, "Hyper-V")) {
            spdlog::debug("[ICE] Skipping virtual interface: {} ({})", info.Name, info.Description);
            continue;
        }
        for (const auto& ip : info.UnicastAddresses) {
            if (IsApipaOrLinkLocal(ip)) {
                continue;
            }
            spdlog::debug("[ICE] Found local IP: {} on interface {}", ip.to_string(), info.Name);
            result.push_back(ip);
        }
    }
    return result;
}

bool SignalingUtils::IsApipaOrLinkLocal(const address& ip) {
    if (ip.is_v6()) {
        const auto v6 = ip.to_v6();
        return v6.is_link_local() || v6.is_site_local() || v6.is_loopback();
    }
    const auto bytes = ip.to_v4().to_bytes();
    return bytes[0] == 169 && bytes[1] == 254;
}

asio::awaitable<std::optional<IpEndpoint>> SignalingUtils::GetStunEndpointAsync(int32_t localPort,
                                                                                CancellationToken token) {
    const auto blank = IsBlank(m_stunServer);
    if (blank) {
        spdlog::warn("[STUN] No STUN server configured.");
        co_return std::nullopt;
    }
    std::exception_ptr failure;
    try {
        std::vector<std::string_view> fields;
        std::string_view rest = m_stunServer;
        for (;;) {
            const size_t colon = rest.find(':');
            fields.push_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        const std::string host(fields[0]);
        int32_t port = DefaultStunPort;
        if (fields.size() > 1) {
            if (auto parsed = ParseInt32(fields[1])) port = *parsed;
        }
        if (port < 1 || port > 65535) {
            throw ArgumentOutOfRangeException(fmt::format("The STUN port {} is out of range.", port));
        }

        if (IsBlank(host)) {
            // An empty host would resolve to this machine; it names no STUN server.
            spdlog::warn("[STUN] Could not resolve IPv4 address for host: {}", host);
            co_return std::nullopt;
        }
        const auto executor = co_await asio::this_coro::executor;
        asio::ip::udp::resolver resolver(executor);
        const auto results = co_await RunCancellableAsync(
            resolver.async_resolve(host, std::to_string(port), asio::deferred), token);
        std::optional<IpEndpoint> server;
        for (const auto& entry : results) {
            if (entry.endpoint().address().is_v4()) {
                server = IpEndpoint{entry.endpoint().address(), static_cast<uint16_t>(port)};
                break;
            }
        }
        if (!server) {
            spdlog::warn("[STUN] Could not resolve IPv4 address for host: {}", host);
            co_return std::nullopt;
        }
        StunClient client(executor, {asio::ip::address_v4::any(), static_cast<uint16_t>(localPort)});
        const auto result = co_await client.BindingAsync(*server, m_stunOptions, token);
        co_return result.MappedAddress;
    } catch (...) {
        failure = std::current_exception();
    }
    if (IsCancellationOf(failure, token) || UdpPortAllocator::IsBindConflict(failure)) {
        std::rethrow_exception(failure);
    }
    spdlog::debug("[STUN] Query failed for local UDP port {} {}", localPort, DescribeException(failure));
    co_return std::nullopt;
}

asio::awaitable<std::pair<UdpPortLeasePtr, std::optional<IpEndpoint>>> SignalingUtils::ReservePortAndStunAsync(
    UdpPortAllocationAttempt& attempt, CancellationToken token) {
    std::optional<std::pair<UdpPortLeasePtr, std::optional<IpEndpoint>>> result;
    std::exception_ptr failure;
    while (!result && !failure) {
        UdpPortLeasePtr lease = co_await attempt.ReserveNextAsync(token);
        try {
            lease->ReleaseSocket();
            auto endpoint = co_await GetStunEndpointAsync(lease->Port(), token);
            token.ThrowIfCancellationRequested();
            lease->HoldSocket();
            result.emplace(lease, endpoint);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            lease->Dispose();
            if (UdpPortAllocator::IsBindConflict(failure)) {
                spdlog::debug("[ICE] UDP port {} became unavailable during STUN discovery. {}", lease->Port(),
                              DescribeException(failure));
                failure = nullptr;
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

asio::awaitable<std::string> SignalingUtils::ConstructOfferAsync(std::string clientThumbprint,
                                                                 std::optional<std::string> reconnectCode,
                                                                 int portCount, CancellationToken token) {
    m_clientThumbprint = clientThumbprint;
    std::vector<address> addresses;
    for (const auto& ip : LocalAddresses()) {
        AppendDistinct(addresses, ip);
    }
    std::vector<int32_t> ports;
    std::set<std::string> publicEndpoints;  // lower-cased: compared ignoring case

    const int count = portCount > 0 ? portCount : std::max(MinOfferPorts, static_cast<int>(addresses.size()));
    using Result = std::pair<UdpPortLeasePtr, std::optional<IpEndpoint>>;
    // Each reservation has its own sequence over automatic ports; the sequences live here until
    // every reservation has finished.
    std::vector<std::unique_ptr<UdpPortAllocationAttempt>> attempts;
    std::vector<Task<Result>> reservations;
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
        attempts.push_back(
            std::make_unique<UdpPortAllocationAttempt>(m_allocator->CreateAttempt(UdpPortPool::Empty())));
        reservations.push_back(
            SpawnTask(executor, ReservePortAndStunAsync(*attempts.back(), token), "offer port reservation"));
    }
    std::exception_ptr failure;
    for (auto& reservation : reservations) {
        try {
            co_await reservation.WaitAsync();
        } catch (...) {
            if (!failure || (IsFailureOf<OperationCanceledException>(failure) &&
                             !IsFailureOf<OperationCanceledException>(std::current_exception()))) {
                failure = std::current_exception();  // a fault is reported before a cancellation
            }
        }
    }
    if (failure) {
        for (auto& reservation : reservations) {
            if (reservation.IsCompletedSuccessfully()) {
                (co_await reservation.WaitAsync()).first->Dispose();
            }
        }
        std::rethrow_exception(failure);
    }

    int successes = 0;
    int failures = 0;
    for (auto& reservation : reservations) {
        auto [lease, endpoint] = co_await reservation.WaitAsync();
        m_reservedPorts.push_back(lease->Port());
        AppendDistinct(ports, lease->Port());
        m_leases.push_back(lease);
        if (!endpoint) {
            ++failures;
            continue;
        }
        ++successes;
        AppendDistinct(addresses, endpoint->Address);
        AppendDistinct(ports, static_cast<int32_t>(endpoint->Port));
        publicEndpoints.insert(ToLowerInvariant(endpoint->ToString()));
    }
    spdlog::info("[Client-Offer] STUN summary: {}/{} successful, {} unique public endpoints.", successes, count,
                 publicEndpoints.size());
    if (failures > 0) {
        spdlog::debug("[Client-Offer] STUN failed for {} reserved ports.", failures);
    }

    Offer offer;
    for (const auto& ip : addresses) offer.ClientIps.push_back(ip.to_string());
    offer.ClientPorts = ports;
    offer.ClientThumbprint = std::move(clientThumbprint);
    offer.ReconnectCode = std::move(reconnectCode);
    spdlog::info("[Client-Offer] Generated Offer with {} IPs and {} Ports.", offer.ClientIps.size(),
                 offer.ClientPorts.size());
    co_return WriteJson(offer);
}

void SignalingUtils::TakePeerAddresses(const std::vector<std::string>& texts) {
    m_peerIps.clear();
    size_t dropped = 0;
    for (const auto& text : texts) {
        boost::system::error_code ec;
        const address ip = asio::ip::make_address(text, ec);
        if (ec) {
            throw FormatException("The offer holds an address that is not an IP address.");
        }
        if (IsUnusablePeerAddress(ip)) {
            spdlog::debug("[Server-Answer] Skipping unusable offered address {}.", ip.to_string());
            continue;
        }
        if (std::find(m_peerIps.begin(), m_peerIps.end(), ip) != m_peerIps.end()) {
            continue;
        }
        if (m_peerIps.size() >= MaxPeerAddresses) {
            ++dropped;
            continue;
        }
        m_peerIps.push_back(ip);
    }
    if (dropped > 0) {
        spdlog::warn("[Server-Answer] The offer lists too many addresses; {} beyond the first {} were dropped.",
                     dropped, MaxPeerAddresses);
    }
}

void SignalingUtils::TakePeerPorts(const std::vector<int32_t>& ports) {
    m_peerPorts.clear();
    size_t dropped = 0;
    for (int32_t port : ports) {
        if (port < 1 || port > 65535) {
            spdlog::debug("[Server-Answer] Skipping invalid offered port {}.", port);
            continue;
        }
        if (std::find(m_peerPorts.begin(), m_peerPorts.end(), port) != m_peerPorts.end()) {
            continue;
        }
        if (m_peerPorts.size() >= MaxPeerPorts) {
            ++dropped;
            continue;
        }
        m_peerPorts.push_back(port);
    }
    if (dropped > 0) {
        spdlog::warn("[Server-Answer] The offer lists too many ports; {} beyond the first {} were dropped.", dropped,
                     MaxPeerPorts);
    }
}

UdpPortAllocationAttempt& SignalingUtils::ServerAllocation() {
    if (!m_serverAllocation) {
        m_serverAllocation.emplace(m_allocator->CreateAttempt(m_listenerPool));
    }
    return *m_serverAllocation;
}

asio::awaitable<std::string> SignalingUtils::GatherAnswerAsync(std::string offerJson, std::string serverThumbprint,
                                                               CancellationToken token) {
    const auto offer = ReadOffer(offerJson);
    if (!offer) {
        throw ArgumentException("Invalid offer JSON");
    }
    m_clientThumbprint = offer->ClientThumbprint;
    TakePeerAddresses(offer->ClientIps);
    TakePeerPorts(offer->ClientPorts);
    m_serverThumbprint = serverThumbprint;
    spdlog::info("[Server-Answer] Received Offer from Client with {} IPs and {} Ports.", offer->ClientIps.size(),
                 offer->ClientPorts.size());

    auto [lease, publicEndpoint] = co_await ReservePortAndStunAsync(ServerAllocation(), token);
    m_serverPort = lease->Port();
    m_leases.push_back(lease);

    Answer answer;
    for (const auto& ip : LocalAddresses()) {
        answer.Candidates.push_back(IpEndpoint{ip, static_cast<uint16_t>(m_serverPort)}.ToString());
    }
    if (publicEndpoint) {
        spdlog::info("[ICE] Server STUN Public Endpoint: {}", publicEndpoint->ToString());
        answer.Candidates.push_back(publicEndpoint->ToString());
    } else {
        spdlog::warn("[ICE] Server STUN failed or returned null.");
    }
    answer.ServerThumbprint = std::move(serverThumbprint);
    spdlog::info("[Server-Answer] Generated Answer with {} candidates.", answer.Candidates.size());
    co_return WriteJson(answer);
}

asio::awaitable<std::string> SignalingUtils::ConstructAnswerAndStartServerAsync(std::string offerJson,
                                                                                std::string serverThumbprint,
                                                                                StartListener start, StopListener stop,
                                                                                CancellationToken token) {
    std::optional<std::string> started;
    while (!started) {
        token.ThrowIfCancellationRequested();
        std::string answer = co_await GatherAnswerAsync(offerJson, serverThumbprint, token);
        ReleaseHoldSockets();
        std::exception_ptr failure;
        try {
            co_await start(m_serverPort);
            token.ThrowIfCancellationRequested();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            started = std::move(answer);
            break;
        }
        const int32_t port = m_serverPort;
        if (stop) {
            co_await stop();
        }
        ReleasePortLeases();
        if (!UdpPortAllocator::IsBindConflict(failure)) {
            std::rethrow_exception(failure);
        }
        spdlog::warn("[ICE] UDP port {} became unavailable during listener startup; gathering a replacement answer. {}",
                     port, DescribeException(failure));
    }
    co_return std::move(*started);
}

void SignalingUtils::ProcessAnswer(std::string_view answerJson) {
    const auto answer = ReadAnswer(answerJson);
    if (!answer) {
        throw ArgumentException("Invalid answer JSON");
    }
    m_serverThumbprint = answer->ServerThumbprint;
    m_peerCandidates.clear();
    for (const auto& text : answer->Candidates) {
        if (auto endpoint = IpEndpoint::TryParse(text)) {
            m_peerCandidates.push_back(*endpoint);
        }
    }
    spdlog::info("[Client-Process] Processed Answer. Found {} valid candidates.", m_peerCandidates.size());
}

asio::awaitable<int32_t> SignalingUtils::PrepareServerRelayPortAsync(CancellationToken token) {
    ReleaseHoldSockets();
    auto held = std::find_if(m_leases.begin(), m_leases.end(),
                             [&](const UdpPortLeasePtr& lease) { return lease->Port() == m_serverPort; });
    if (held != m_leases.end()) {
        bool lost = false;
        try {
            (*held)->HoldSocket();
            (*held)->ReleaseSocket();
        } catch (...) {
            if (!UdpPortAllocator::IsBindConflict(std::current_exception())) throw;
            lost = true;
        }
        if (!lost) {
            co_return m_serverPort;
        }
        ReleasePortLeases();
    }
    UdpPortLeasePtr lease = co_await ServerAllocation().ReserveNextAsync(token);
    m_leases.push_back(lease);
    m_serverPort = lease->Port();
    lease->ReleaseSocket();
    co_return m_serverPort;
}

asio::awaitable<int32_t> SignalingUtils::PrepareClientRelayPortAsync(CancellationToken token) {
    if (m_reservedPorts.empty()) {
        throw InvalidOperationException("relay_local_port_unavailable");
    }
    const int32_t selected = m_reservedPorts.front();
    auto found = std::find_if(m_leases.begin(), m_leases.end(),
                              [&](const UdpPortLeasePtr& lease) { return lease->Port() == selected; });
    if (found == m_leases.end()) {
        throw InvalidOperationException("relay_local_port_unavailable");
    }
    UdpPortLeasePtr kept = *found;
    for (auto& lease : m_leases) {
        if (lease != kept) lease->Dispose();
    }
    m_leases.assign(1, kept);

    bool lost = false;
    try {
        kept->HoldSocket();
    } catch (...) {
        if (!UdpPortAllocator::IsBindConflict(std::current_exception())) throw;
        lost = true;
    }
    if (lost) {
        kept->Dispose();
        m_leases.clear();
        auto attempt = m_allocator->CreateAttempt(UdpPortPool::Empty());
        kept = co_await attempt.ReserveNextAsync(token);
        m_leases.push_back(kept);
    }
    m_reservedPorts.assign(1, kept->Port());
    kept->ReleaseSocket();
    co_return kept->Port();
}

void SignalingUtils::ReleaseHoldSockets() {
    for (auto& lease : m_leases) {
        lease->ReleaseSocket();
    }
}

void SignalingUtils::AttachPortLeases(PeerPortLeases& peer) {
    for (auto& lease : m_leases) {
        peer.Attach(lease->Retain());
    }
}

void SignalingUtils::ReleasePortLeases() {
    for (auto& lease : m_leases) {
        lease->Dispose();
    }
    m_leases.clear();
}

}  // namespace brevantix
