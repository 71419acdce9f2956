/*
 * Runs a NAT behaviour test over IPv4 and a STUN binding test over IPv6 side by side and merges
 * both into the report the caller started with. The two coroutines share one run state, and each
 * change to the report goes through its lock and is then handed to the progress callback. Both
 * tests resolve their server first; the NAT test also picks a local route, so that its interface
 * can be reported. Cancellation and expected network failures end as status texts in the report,
 * while other exceptions leave the test's coroutine.
 */
#include "engine/net/connection_diagnostics_probe.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "engine/net/stun_client.hpp"
#include "engine/core/async/cancellable.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/failure_match.hpp"

namespace brevantix {

namespace asio = boost::asio;

namespace {

constexpr const char* kNoIpv4Endpoint = "No IPv4 STUN endpoint could be resolved. Check the test server address.";

std::string AddressText(const std::optional<asio::ip::address>& address) {
    return address ? address->to_string() : "(none)";
}

// The failures a probe reports as an unavailable test instead of ending the collection.
bool IsProbeFailure(const std::exception_ptr& error) {
    // Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null;
    // the callers pass one they have just caught.
    try {
        std::rethrow_exception(error);
    } catch (const SocketException&) {
        return true;
    } catch (const IOException&) {
        return true;
    } catch (const ArgumentException&) {
        return true;
    } catch (const InvalidOperationException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Only ASCII passes, so an internationalised host name has to be given in its encoded "xn--" form.
bool IsHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// ----- DiagnosticsProbeNetwork -----

std::optional<std::pair<std::string, std::uint16_t>> DiagnosticsProbeNetwork::ParseServer(std::string_view server) {
    // "host:3478" gives host and 3478, and "[::1]:3478" gives ::1 and 3478. An IPv6 address
    // without brackets fails: "fe80::1:3478" splits at its first colon into "fe80" and a rest of
    // eight characters, too long for a port.
    std::string_view host;
    std::string_view rest;
    if (server.starts_with('[')) {
        const size_t close = server.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = server.substr(1, close - 1);
        rest = server.substr(close + 1);
        // Brackets may hold only an IPv6 literal; a name or an IPv4 address inside them is
        // refused.
        boost::system::error_code ec;
        asio::ip::make_address_v6(std::string(host), ec);
        if (ec || host.empty()) {
            return std::nullopt;
        }
    } else {
        const size_t colon = server.find(':');
        // Without a colon the position is npos, which takes the whole text as host; the empty rest
        // then fails the port check.
        host = server.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : server.substr(colon);
        if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostNameChar)) {
            return std::nullopt;
        }
    }
    // The rest still has its colon, so two to six characters mean one to five digits. The sum
    // below therefore stays at or under 99999 and cannot overflow; the range check afterwards
    // refuses 0 and 65536 upwards.
    if (rest.size() < 2 || rest.front() != ':' || rest.size() > 6) {
        return std::nullopt;  // no port
    }
    uint32_t port = 0;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port < 1 || port > 65535) {
        return std::nullopt;
    }
    return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

asio::awaitable<std::optional<IpEndpoint>> DiagnosticsProbeNetwork::ResolveAsync(std::string server,
                                                                                 DiagnosticsAddressFamily family,
                                                                                 CancellationToken token) {
    const auto parsed = ParseServer(server);
    if (!parsed) {
        throw ArgumentException("The STUN endpoint must include a valid host and port. (Parameter 'endpoint')");
    }
    const auto& [host, port] = *parsed;
    std::vector<asio::ip::address> addresses;
    boost::system::error_code literalError;
    const auto literal = asio::ip::make_address(host, literalError);
    // A literal address needs no DNS query, but it still passes the family filter below, so an
    // IPv4 literal yields none when IPv6 is asked for.
    if (!literalError) {
        addresses.push_back(literal);
    } else {
        asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
        const std::string service = std::to_string(port);
        asio::ip::udp::resolver::results_type results;
        try {
            results = co_await RunCancellableAsync(resolver.async_resolve(host, service, asio::deferred), token);
        } catch (const boost::system::system_error& e) {
            // SocketException is one of the types IsProbeFailure accepts, so a failed lookup
            // becomes a test status rather than ending the whole collection.
            throw SocketException("Could not resolve '" + host + "': " + e.code().message(), e.code().value());
        }
        for (const auto& entry : results) {
            addresses.push_back(entry.endpoint().address());
        }
    }
    // The first address of the wanted family wins, in resolver order. An IPv4 address mapped into
    // IPv6 counts as IPv4 and is returned unmapped.
    for (const auto& address : addresses) {
        const bool v4 = UnmapAddress(address).is_v4();
        if (v4 == (family == DiagnosticsAddressFamily::IPv4)) {
            co_return IpEndpoint{v4 ? UnmapAddress(address) : address, port};
        }
    }
    // A host with addresses of the other family only is an ordinary answer, not an error; both
    // tests handle it apart from failures.
    co_return std::nullopt;
}

asio::awaitable<asio::ip::address> DiagnosticsProbeNetwork::SelectLocalAddressAsync(IpEndpoint remote,
                                                                                    CancellationToken token) {
    // Nothing after this waits for the network, so one check at the start is enough.
    token.ThrowIfCancellationRequested();
    asio::ip::udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // The socket must have the remote's family, or the connect below could not use the address.
    socket.open(remote.Address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (!ec) {
        // Connecting a UDP socket sends nothing: the system only picks the route and the local address.
        socket.connect({remote.Address, remote.Port}, ec);
    }
    if (ec) {
        throw SocketException("Could not select a route to " + remote.ToString() + ": " + ec.message(), ec.value());
    }
    const auto local = socket.local_endpoint(ec);
    // An unspecified address names no interface, so it is refused here; the NAT test reports this
    // exception as a failed route selection.
    if (ec || local.address().is_unspecified()) {
        throw InvalidOperationException("No local address was selected for the STUN route.");
    }
    co_return UnmapAddress(local.address());
}

// Only the name and type of the owning interface are wanted, so port 0 and an empty pool stand in
// for the other inputs. An address that no running interface owns gives no name and the type
// "unknown".
DiagnosticsInterface DiagnosticsProbeNetwork::GetInterface(const asio::ip::address& address) {
    const auto facts =
        ConnectionDiagnosticsCollector::Collect(IpEndpoint{address, 0}, UdpPortPool::Empty(), m_environment);
    return {facts.InterfaceName, facts.InterfaceType};
}

asio::awaitable<NatProbeObservation> DiagnosticsProbeNetwork::QueryNatAsync(IpEndpoint server, IpEndpoint local,
                                                                            CancellationToken token) {
    StunClient client(co_await asio::this_coro::executor, local);
    // Awaiting here, rather than handing the awaitable on, keeps the client alive in this
    // coroutine's frame until the query has ended.
    co_return co_await QueryNatBehaviorAsync(client, server, RequestTimeout, token);
}

asio::awaitable<BindingTestResult> DiagnosticsProbeNetwork::TestIpv6Async(IpEndpoint server, CancellationToken token) {
    // The unspecified address with port 0 leaves source address and port to the system, so this
    // test has no route selection step of its own.
    const IpEndpoint any{asio::ip::address_v6::any(), 0};
    StunClient client(co_await asio::this_coro::executor, any);
    co_return co_await TestStunBindingAsync(client, server, RequestTimeout, token);
}

// ----- ConnectionDiagnosticsProbe -----

struct ConnectionDiagnosticsProbe::RunState {
    // Guards Report, which both tests change and which may be touched from different threads.
    // Progress and NatServer are set before the tests start and only read afterwards.
    std::mutex Mutex;
    ConnectionDiagnostics Report;
    DiagnosticsProgress Progress;
    std::string NatServer;

    template <class Change>
    void Update(Change&& change) {
        // The callback runs with the lock held, so observers get whole changes, one at a time and
        // in order. It must return quickly, as it holds up the other test, and must not lead back
        // into Update, because the mutex is not recursive.
        std::lock_guard lock(Mutex);
        change(Report);
        if (Progress) {
            (void)Progress(Report);
        }
    }

    // Clears the type so that no earlier classification stands beside a failed test. The interface
    // fields are left alone: when the STUN exchange fails, the report still tells which interface
    // was used.
    void MarkNatUnavailable(const std::string& message) {
        Update([&](ConnectionDiagnostics& r) {
            r.NatTestStatus = "server_unavailable";
            r.NatTestDetail = message;
            r.NatServer = NatServer;
            r.NatType.reset();
        });
    }
};

// Mapping decides first, and filtering matters only for Direct and EndpointIndependent.
// EndpointIndependent mapping with AddressAndPortDependent filtering is a "Port-restricted-cone
// NAT", while AddressAndPortDependent mapping is a "Symmetric NAT" whatever the filtering.
std::string ConnectionDiagnosticsProbe::ClassifyNat(MappingBehavior mapping, FilteringBehavior filtering) {
    switch (mapping) {
        case MappingBehavior::Direct:
            return filtering == FilteringBehavior::EndpointIndependent ? "No NAT observed"
                                                                       : "No NAT observed; filtering present";
        case MappingBehavior::EndpointIndependent:
            switch (filtering) {
                case FilteringBehavior::EndpointIndependent:
                    return "Full-cone NAT";
                case FilteringBehavior::AddressDependent:
                    return "Restricted-cone NAT";
                case FilteringBehavior::AddressAndPortDependent:
                    return "Port-restricted-cone NAT";
                default:
                    return "Inconclusive";
            }
        case MappingBehavior::AddressDependent:
            return "Address-dependent NAT";
        case MappingBehavior::AddressAndPortDependent:
            return "Symmetric NAT";
        default:
            return "Inconclusive";
    }
}

asio::awaitable<ConnectionDiagnostics> ConnectionDiagnosticsProbe::CollectAsync(ConnectionDiagnostics report,
                                                                                std::optional<IpEndpoint>,
                                                                                DiagnosticsProbeSettings settings,
                                                                                DiagnosticsProgress progress,
                                                                                CancellationToken token) {
    // Each test holds its own reference, so the state lives on even if this coroutine ends before
    // a test does.
    auto run = std::make_shared<RunState>();
    // The base facts already in the report are kept; the tests write only their NAT and IPv6
    // fields.
    run->Report = std::move(report);
    run->Progress = std::move(progress);
    run->NatServer = settings.NatServer;
    const auto executor = co_await asio::this_coro::executor;
    std::vector<Task<void>> tests;
    // Server and token are taken by value, so the test has its own copies and does not depend on
    // the settings object.
    tests.push_back(SpawnTask(executor, NatTestAsync(m_network, run, settings.NatServer, token), "NAT test"));
    tests.push_back(SpawnTask(executor, Ipv6TestAsync(m_network, run, settings.Ipv6Server, token), "IPv6 test"));
    co_await WhenAll(std::move(tests));
    // The report is copied under the same lock that its writers use, and the lock is held until
    // the copy is made.
    std::lock_guard lock(run->Mutex);
    co_return run->Report;
}

asio::awaitable<void> ConnectionDiagnosticsProbe::NatTestAsync(std::shared_ptr<IDiagnosticsProbeNetwork> network,
                                                               std::shared_ptr<RunState> run, std::string server,
                                                               CancellationToken token) {
    // Set before each step so that a failure can be placed. It goes into the timeout detail and is
    // compared as text at the end of this method, so a changed stage name must be changed there
    // too.
    std::string stage = "endpoint resolution";
    std::optional<asio::ip::address> local;
    std::exception_ptr failure;
    try {
        const auto endpoint = co_await network->ResolveAsync(server, DiagnosticsAddressFamily::IPv4, token);
        if (!endpoint) {
            spdlog::debug("[Diagnostics] No IPv4 endpoint resolved for STUN server {}.", server);
            run->MarkNatUnavailable(kNoIpv4Endpoint);
            co_return;
        }
        stage = "route selection";
        local = co_await network->SelectLocalAddressAsync(*endpoint, token);
        const auto nic = network->GetInterface(*local);
        // Published before the exchange starts, so progress observers see server and interface
        // while STUN is still running. Clearing the detail drops any text the report came with.
        run->Update([&](ConnectionDiagnostics& r) {
            r.NatServer = server;
            r.NatInterface = nic.Name;
            r.NatInterfaceType = nic.Type;
            r.NatTestDetail.reset();
        });
        stage = "STUN exchange";
        // Keeps the address chosen by route selection, so the result belongs to the interface just
        // reported; port 0 leaves the port to the system.
        const IpEndpoint from{*local, 0};
        const auto observation = co_await network->QueryNatAsync(*endpoint, from, token);
        // The query may return normally although the token was cancelled meanwhile. This check
        // turns that case into "timed_out" instead of recording an observation that may have been
        // cut short.
        token.ThrowIfCancellationRequested();

        std::string status;
        // The binding result comes first, since mapping and filtering mean nothing without it.
        // After a successful binding "unsupported" outranks "inconclusive": Unknown mapping with
        // UnsupportedServer filtering is "unsupported". EndpointIndependent mapping with
        // AddressDependent filtering is "completed" and is later named "Restricted-cone NAT".
        if (observation.Binding == BindingTestResult::UnsupportedServer) {
            status = "unsupported";
        } else if (observation.Binding == BindingTestResult::Success) {
            if (observation.Mapping == MappingBehavior::UnsupportedServer ||
                observation.Filtering == FilteringBehavior::UnsupportedServer) {
                status = "unsupported";
            } else if (observation.Mapping == MappingBehavior::Unknown ||
                       observation.Mapping == MappingBehavior::Fail ||
                       observation.Filtering == FilteringBehavior::Unknown) {
                status = "inconclusive";
            } else {
                status = "completed";
            }
        } else {
            status = "server_unavailable";
        }
        // Stays empty for "completed", which both skips the log line and clears the detail in the
        // report.
        std::optional<std::string> detail;
        if (status == "server_unavailable") {
            detail = "No successful STUN binding response was received on this route.";
        } else if (status == "unsupported") {
            detail = "The server does not support the STUN features required for NAT behavior discovery.";
        } else if (status == "inconclusive") {
            detail = "STUN binding succeeded, but NAT mapping or filtering could not be determined.";
        }
        if (detail) {
            spdlog::debug("[Diagnostics] NAT test {} for {} using {}: binding={}, mapping={}, filtering={}.", status,
                          server, AddressText(local), EnumName(observation.Binding), EnumName(observation.Mapping),
                          EnumName(observation.Filtering));
        }
        run->Update([&](ConnectionDiagnostics& r) {
            r.NatTestStatus = status;
            r.NatServer = server;
            r.NatTestDetail = detail;
            // Mapping and filtering are stored for every status, so an inconclusive report still
            // shows which half is missing; the type is named only for "completed".
            r.NatMapping = std::string(EnumName(observation.Mapping));
            r.NatFiltering = std::string(EnumName(observation.Filtering));
            r.NatType = status == "completed"
                            ? std::optional<std::string>(ClassifyNat(observation.Mapping, observation.Filtering))
                            : std::nullopt;
        });
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Both conditions are needed: a cancellation exception while this token is not cancelled is no
    // timeout and goes on to the checks below. Any cancellation of the token is reported as
    // "timed_out", whether a deadline or the caller caused it.
    if (IsFailureOf<OperationCanceledException>(failure) && token.IsCancellationRequested()) {
        spdlog::debug("[Diagnostics] NAT test stopped during {} for {} using {}.", stage, server, AddressText(local));
        run->Update([&](ConnectionDiagnostics& r) {
            r.NatTestStatus = "timed_out";
            r.NatTestDetail = "The NAT test stopped during " + stage + ".";
            r.NatServer = server;
            r.NatType.reset();
        });
        co_return;
    }
    if (!IsProbeFailure(failure)) {
        // An unexpected exception leaves the report's NAT status as it was and ends this coroutine
        // with the error.
        std::rethrow_exception(failure);
    }
    spdlog::debug("[Diagnostics] NAT test failed during {} for {} using {}. {}", stage, server, AddressText(local),
                  DescribeException(failure));
    // The report gets a fixed text for the stage, and the exception's own description goes only to
    // the debug log. The last branch covers the STUN exchange.
    if (stage == "endpoint resolution") {
        run->MarkNatUnavailable(
            "Could not resolve the IPv4 STUN test endpoint. Check the test server address and DNS.");
    } else if (stage == "route selection") {
        run->MarkNatUnavailable("Could not select an IPv4 route to the STUN test endpoint.");
    } else {
        run->MarkNatUnavailable("Could not perform the STUN test on the selected route.");
    }
}

asio::awaitable<void> ConnectionDiagnosticsProbe::Ipv6TestAsync(std::shared_ptr<IDiagnosticsProbeNetwork> network,
                                                                std::shared_ptr<RunState> run, std::string server,
                                                                CancellationToken token) {
    std::exception_ptr failure;
    try {
        const auto endpoint = co_await network->ResolveAsync(server, DiagnosticsAddressFamily::IPv6, token);
        if (!endpoint) {
            // The report has no detail field for IPv6, so the status alone tells the outcome.
            // "server_unavailable" is used only here, when resolution succeeds without an IPv6
            // address.
            run->Update([](ConnectionDiagnostics& r) { r.Ipv6TestStatus = "server_unavailable"; });
            co_return;
        }
        const auto result = co_await network->TestIpv6Async(*endpoint, token);
        // As in the NAT test, a result that arrives after cancellation is not recorded but ends as
        // "timed_out".
        token.ThrowIfCancellationRequested();
        run->Update([&](ConnectionDiagnostics& r) {
            // Only a successful binding proves IPv6 works; every other result, an unsupported
            // server included, leaves the question open.
            r.Ipv6TestStatus = result == BindingTestResult::Success ? "verified" : "inconclusive";
        });
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (IsFailureOf<OperationCanceledException>(failure) && token.IsCancellationRequested()) {
        run->Update([](ConnectionDiagnostics& r) { r.Ipv6TestStatus = "timed_out"; });
        co_return;
    }
    if (!IsProbeFailure(failure)) {
        std::rethrow_exception(failure);
    }
    spdlog::debug("[Diagnostics] IPv6 STUN test failed for {}. {}", server, DescribeException(failure));
    // Unlike the NAT test, an expected failure is "inconclusive" here, whether the name lookup or
    // the exchange failed.
    run->Update([](ConnectionDiagnostics& r) { r.Ipv6TestStatus = "inconclusive"; });
}

}  // namespace brevantix
