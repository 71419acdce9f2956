#pragma once
// The network probes of a diagnostics run: a NAT behaviour test after RFC 5780 against a STUN server over IPv4
// and an IPv6 reachability test (one binding request over IPv6). ConnectionDiagnosticsProbe runs both at once
// and folds their findings into the side's report; the network work goes through IDiagnosticsProbeNetwork.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/net/connection_diagnostics.hpp"
#include "engine/net/connection_diagnostics_collector.hpp"
#include "engine/core/ip_endpoint.hpp"
#include "engine/net/stun_nat_behavior.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"

namespace brevantix {

struct DiagnosticsProbeSettings {
    // "host:port" of a STUN server with the RFC 5780 features (a second address and port).
    std::string NatServer = "stun.stunprotocol.org:3478";
    // "host:port" of a STUN server reachable over IPv6.
    std::string Ipv6Server = "stun.l.google.com:19302";
    bool operator==(const DiagnosticsProbeSettings&) const = default;
};

enum class DiagnosticsAddressFamily { IPv4, IPv6 };

// The interface behind a local address: its name and its kind ("wifi", "ethernet", ...).
struct DiagnosticsInterface {
    std::optional<std::string> Name;
    std::optional<std::string> Type;
};

// Called with every new report; its task, if any, is not awaited.
using DiagnosticsProgress = std::function<std::optional<Task<void>>(const ConnectionDiagnostics&)>;

class IDiagnosticsProbeNetwork {
public:
    virtual ~IDiagnosticsProbeNetwork() = default;
    // The first address of `family` that "host:port" names, with the port; none when it names no such address.
    // ArgumentException for a text that is not a host and a port of 1..65535.
    virtual boost::asio::awaitable<std::optional<IpEndpoint>> ResolveAsync(std::string server,
                                                                           DiagnosticsAddressFamily family,
                                                                           CancellationToken token) = 0;
    // The local address the system routes to `remote` from; InvalidOperationException when it picks none.
    virtual boost::asio::awaitable<boost::asio::ip::address> SelectLocalAddressAsync(IpEndpoint remote,
                                                                                     CancellationToken token) = 0;
    virtual DiagnosticsInterface GetInterface(const boost::asio::ip::address& address) = 0;
    virtual boost::asio::awaitable<NatProbeObservation> QueryNatAsync(IpEndpoint server, IpEndpoint local,
                                                                      CancellationToken token) = 0;
    virtual boost::asio::awaitable<BindingTestResult> TestIpv6Async(IpEndpoint server, CancellationToken token) = 0;
};

// Stateless; every query opens its own socket and closes it however the query ends.
class DiagnosticsProbeNetwork final : public IDiagnosticsProbeNetwork {
public:
    static constexpr std::chrono::milliseconds RequestTimeout{700};

    explicit DiagnosticsProbeNetwork(CollectorEnvironment environment = CollectorEnvironment())
        : m_environment(std::move(environment)) {}

    boost::asio::awaitable<std::optional<IpEndpoint>> ResolveAsync(std::string server, DiagnosticsAddressFamily family,
                                                                   CancellationToken token) override;
    boost::asio::awaitable<boost::asio::ip::address> SelectLocalAddressAsync(IpEndpoint remote,
                                                                             CancellationToken token) override;
    DiagnosticsInterface GetInterface(const boost::asio::ip::address& address) override;
    boost::asio::awaitable<NatProbeObservation> QueryNatAsync(IpEndpoint server, IpEndpoint local,
                                                              CancellationToken token) override;
    boost::asio::awaitable<BindingTestResult> TestIpv6Async(IpEndpoint server, CancellationToken token) override;

    // "host:port" split into host (brackets of an IPv6 literal removed) and port; none for anything else.
    static std::optional<std::pair<std::string, std::uint16_t>> ParseServer(std::string_view server);

private:
    CollectorEnvironment m_environment;
};

class IConnectionDiagnosticsProbe {
public:
    virtual ~IConnectionDiagnosticsProbe() = default;
    virtual boost::asio::awaitable<ConnectionDiagnostics> CollectAsync(ConnectionDiagnostics report,
                                                                       std::optional<IpEndpoint> localEndpoint,
                                                                       DiagnosticsProbeSettings settings,
                                                                       DiagnosticsProgress progress,
                                                                       CancellationToken token) = 0;
};

// Thread-safety: one probe may serve consecutive and concurrent runs; each run has its own lock and report.
class ConnectionDiagnosticsProbe final : public IConnectionDiagnosticsProbe {
public:
    explicit ConnectionDiagnosticsProbe(std::shared_ptr<IDiagnosticsProbeNetwork> network)
        : m_network(std::move(network)) {}

    // Runs the NAT and IPv6 tests at once on the caller's executor and returns the final report. `progress` is
    // called with each new report under the run's lock, so it must be short and must not call back into the
    // probe. The local endpoint is accepted and not used: the tests pick their own route.
    boost::asio::awaitable<ConnectionDiagnostics> CollectAsync(ConnectionDiagnostics report,
                                                               std::optional<IpEndpoint> localEndpoint,
                                                               DiagnosticsProbeSettings settings,
                                                               DiagnosticsProgress progress,
                                                               CancellationToken token) override;

    static std::string ClassifyNat(MappingBehavior mapping, FilteringBehavior filtering);

private:
    struct RunState;
    static boost::asio::awaitable<void> NatTestAsync(std::shared_ptr<IDiagnosticsProbeNetwork> network,
                                                     std::shared_ptr<RunState> run, std::string server,
                                                     CancellationToken token);
    static boost::asio::awaitable<void> Ipv6TestAsync(std::shared_ptr<IDiagnosticsProbeNetwork> network,
                                                      std::shared_ptr<RunState> run, std::string server,
                                                      CancellationToken token);

    std::shared_ptr<IDiagnosticsProbeNetwork> m_network;
};

}  // namespace brevantix
