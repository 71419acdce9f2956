/*
 * Checks the probe that adds NAT and IPv6 test results to a set of connection diagnostics. For NAT
 * it resolves the server, picks a local address, looks up its interface and queries the server;
 * the IPv6 test has a server of its own. Expected failures become a status and a detail text in
 * the report, while other exceptions reach the caller. ProbeTest runs this on a fake network whose
 * answers are set as fields, and ProbeOnLoopback runs it over real sockets against coturn and
 * small STUN responders.
 */
#include "engine/net/connection_diagnostics_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "engine/core/async/worker_pool.hpp"
#include "tests/net/coturn_server.hpp"
#include "tests/net/stun_responder.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/log_capture.hpp"

namespace brevantix {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using testkit::RunAwaitable;

// A network whose answers the test sets.
class FakeNetwork final : public IDiagnosticsProbeNetwork {
public:
    // A new object resolves both families, finds a route and passes the IPv6 test, so a test
    // changes only the step it is about. Resetting an address means that resolving works but finds
    // nothing, which the probe reports differently from a failure.
    std::optional<IpEndpoint> Ipv4{IpEndpoint{make_address("192.0.2.10"), 3478}};
    std::optional<IpEndpoint> Ipv6{IpEndpoint{make_address("2001:db8::10"), 19302}};
    // When this or another failure function is set, its step calls it before answering, and the
    // function throws the error to be tested. An empty one lets the step go through.
    std::function<void()> ResolveFailure;
    std::function<void()> RouteFailure;
    NatProbeObservation Observation;
    std::function<void()> QueryFailure;
    // Makes the query hang until its token is cancelled. A test that sets it must pass a token
    // that gets cancelled, or the collection does not end.
    bool QueryWaitsForCancellation = false;
    BindingTestResult Ipv6Result = BindingTestResult::Success;
    std::function<void()> Ipv6Failure;

    asio::awaitable<std::optional<IpEndpoint>> ResolveAsync(std::string, DiagnosticsAddressFamily family,
                                                            CancellationToken) override {
        // Fails the IPv4 lookup only, so a test can see the IPv6 test go on after the NAT test has
        // failed.
        if (ResolveFailure && family == DiagnosticsAddressFamily::IPv4) ResolveFailure();
        co_return family == DiagnosticsAddressFamily::IPv4 ? Ipv4 : Ipv6;
    }
    asio::awaitable<asio::ip::address> SelectLocalAddressAsync(IpEndpoint, CancellationToken) override {
        if (RouteFailure) RouteFailure();
        co_return make_address("192.168.1.5");
    }
    DiagnosticsInterface GetInterface(const asio::ip::address&) override { return {"eth0", "ethernet"}; }
    asio::awaitable<NatProbeObservation> QueryNatAsync(IpEndpoint, IpEndpoint local, CancellationToken token) override {
        // Port 0 lets the system choose a port for the query, so the probe must not pass on the
        // 4242 of the starting report.
        EXPECT_EQ(local.Port, 0);
        if (QueryFailure) QueryFailure();
        if (QueryWaitsForCancellation) {
            // No one completes this task, so only the token can end the wait, and then by an
            // exception: the return below is not reached.
            TaskCompletionSource<void> never;
            co_await never.GetTask().WaitAsync(token);
        }
        co_return Observation;
    }
    asio::awaitable<BindingTestResult> TestIpv6Async(IpEndpoint, CancellationToken) override {
        if (Ipv6Failure) Ipv6Failure();
        co_return Ipv6Result;
    }
};

class ProbeTest : public ::testing::Test {
protected:
    // Runs one whole collection on the pool and returns the final report, with the intermediate
    // ones gathered in m_progress.
    ConnectionDiagnostics Collect(CancellationToken token = {}) {
        ConnectionDiagnosticsProbe probe(m_network);
        // The probe runs on the pool, so the list is filled under a lock. The tests read it after
        // Collect has returned. The empty return value gives the probe no task to wait for.
        DiagnosticsProgress progress = [this](const ConnectionDiagnostics& report) -> std::optional<Task<void>> {
            std::lock_guard lock(m_mutex);
            m_progress.push_back(report);
            return std::nullopt;
        };
        ConnectionDiagnostics start;
        // The probe does not set this field itself, which makes it a marker for values that must
        // pass through unchanged.
        start.LocalPort = 4242;
        return RunAwaitable(m_pool.GetExecutor(), probe.CollectAsync(start, std::nullopt, m_settings, progress, token));
    }

    WorkerPool m_pool{2};
    // Tests replace the whole object to get back to the defaults, so no failure function from an
    // earlier case stays set.
    std::shared_ptr<FakeNetwork> m_network = std::make_shared<FakeNetwork>();
    DiagnosticsProbeSettings m_settings{"nat.test:3478", "v6.test:19302"};
    std::mutex m_mutex;
    std::vector<ConnectionDiagnostics> m_progress;
};

// The binding result is judged first. After a successful binding, UnsupportedServer in mapping or
// filtering gives unsupported, even beside a clear value such as Direct. Next, a mapping of
// Unknown or Fail, or a filtering of Unknown, gives inconclusive. What remains is completed, and
// only then is there a NAT type.
TEST_F(ProbeTest, StatusAndDetailFollowTheObservation) {
    using B = BindingTestResult;
    using M = MappingBehavior;
    using F = FilteringBehavior;
    struct Case {
        NatProbeObservation observation;
        const char* status;
        const char* detail;
        const char* natType;
    };
    const char* unsupported = "The server does not support the STUN features required for NAT behavior discovery.";
    const char* inconclusive = "STUN binding succeeded, but NAT mapping or filtering could not be determined.";
    const char* unavailable = "No successful STUN binding response was received on this route.";
    const Case cases[] = {
        {{B::UnsupportedServer, M::Unknown, F::Unknown}, "unsupported", unsupported, nullptr},
        {{B::Success, M::UnsupportedServer, F::EndpointIndependent}, "unsupported", unsupported, nullptr},
        {{B::Success, M::Direct, F::UnsupportedServer}, "unsupported", unsupported, nullptr},
        {{B::Success, M::Unknown, F::EndpointIndependent}, "inconclusive", inconclusive, nullptr},
        {{B::Success, M::Fail, F::EndpointIndependent}, "inconclusive", inconclusive, nullptr},
        {{B::Success, M::EndpointIndependent, F::Unknown}, "inconclusive", inconclusive, nullptr},
        {{B::Success, M::EndpointIndependent, F::AddressAndPortDependent},
         "completed",
         nullptr,
         "Port-restricted-cone NAT"},
        {{B::Success, M::Direct, F::None}, "completed", nullptr, "No NAT observed; filtering present"},
        {{B::Success, M::Direct, F::EndpointIndependent}, "completed", nullptr, "No NAT observed"},
        {{B::Fail, M::Unknown, F::Unknown}, "server_unavailable", unavailable, nullptr},
        {{B::Unknown, M::Unknown, F::Unknown}, "server_unavailable", unavailable, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(EnumName(c.observation.Binding)) + "/" + std::string(EnumName(c.observation.Mapping)) +
                     "/" + std::string(EnumName(c.observation.Filtering)));
        m_network->Observation = c.observation;
        // The fixture lasts for the whole table, so reports of the previous row have to go before
        // they are counted.
        m_progress.clear();
        // One capture for each row, so the count below does not include lines of earlier rows.
        testkit::LogCapture log;
        const auto report = Collect();
        EXPECT_EQ(report.NatTestStatus, c.status);
        // A null detail or type in the table means that the field must be absent, not empty.
        EXPECT_EQ(report.NatTestDetail, c.detail ? std::optional<std::string>(c.detail) : std::nullopt);
        EXPECT_EQ(report.NatType, c.natType ? std::optional<std::string>(c.natType) : std::nullopt);
        // Mapping and filtering are reported as observed even when the test did not complete, so
        // an unclear result can still be looked into.
        EXPECT_EQ(report.NatMapping, std::string(EnumName(c.observation.Mapping)));
        EXPECT_EQ(report.NatFiltering, std::string(EnumName(c.observation.Filtering)));
        EXPECT_EQ(report.NatServer, "nat.test:3478");
        EXPECT_EQ(report.NatInterface, "eth0");
        EXPECT_EQ(report.NatInterfaceType, "ethernet");
        // The IPv6 test does not depend on the NAT outcome: it is verified in all rows, including
        // those without a binding.
        EXPECT_EQ(report.Ipv6TestStatus, "verified");
        EXPECT_EQ(report.LocalPort, 4242) << "other fields pass through";
        const auto lines = log.LinesStartingWith("[Diagnostics] NAT test ");
        // A row has a detail exactly when its status is not completed, so this also decides
        // whether a log line is due.
        if (c.detail) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], fmt::format("[Diagnostics] NAT test {} for nat.test:3478 using 192.168.1.5: "
                                            "binding={}, mapping={}, filtering={}.",
                                            c.status, EnumName(c.observation.Binding), EnumName(c.observation.Mapping),
                                            EnumName(c.observation.Filtering)));
        } else {
            EXPECT_TRUE(lines.empty()) << "no NAT line for a completed test";
        }
        // Interface, NAT result and IPv6 result: three reports, each with what the others had set.
        ASSERT_EQ(m_progress.size(), 3u);
        // The last progress report must already be the full result, so a listener that only
        // follows progress ends with the same data as the caller.
        EXPECT_EQ(m_progress.back(), report);
    }
}

// Mapping decides first. Filtering matters only for Direct and EndpointIndependent:
// AddressDependent has a name even with Unknown filtering, while EndpointIndependent needs one of
// three known filterings and is otherwise Inconclusive. With Direct, the other filterings tried
// here, Unknown among them, count as filtering present.
TEST(ProbeClassification, ClassifyNat) {
    using M = MappingBehavior;
    using F = FilteringBehavior;
    const std::tuple<M, F, const char*> cases[] = {
        {M::Direct, F::EndpointIndependent, "No NAT observed"},
        {M::Direct, F::AddressDependent, "No NAT observed; filtering present"},
        {M::Direct, F::Unknown, "No NAT observed; filtering present"},
        {M::EndpointIndependent, F::EndpointIndependent, "Full-cone NAT"},
        {M::EndpointIndependent, F::AddressDependent, "Restricted-cone NAT"},
        {M::EndpointIndependent, F::AddressAndPortDependent, "Port-restricted-cone NAT"},
        {M::EndpointIndependent, F::None, "Inconclusive"},
        {M::EndpointIndependent, F::UnsupportedServer, "Inconclusive"},
        {M::AddressDependent, F::EndpointIndependent, "Address-dependent NAT"},
        {M::AddressDependent, F::Unknown, "Address-dependent NAT"},
        {M::AddressAndPortDependent, F::None, "Symmetric NAT"},
        {M::Unknown, F::EndpointIndependent, "Inconclusive"},
        {M::Fail, F::EndpointIndependent, "Inconclusive"},
        {M::UnsupportedServer, F::EndpointIndependent, "Inconclusive"},
    };
    for (const auto& [mapping, filtering, expected] : cases) {
        EXPECT_EQ(ConnectionDiagnosticsProbe::ClassifyNat(mapping, filtering), expected)
            << EnumName(mapping) << "/" << EnumName(filtering);
    }
}

// The rows break one stage after the other: no address, lookup, route, exchange. The detail text
// tells the stage and not the exception, so an argument error and a socket error in the lookup
// give the same text.
TEST_F(ProbeTest, FailuresMarkTheNatTestUnavailableByStage) {
    struct Case {
        const char* name;
        std::function<void(FakeNetwork&)> setup;
        const char* detail;
    };
    const Case cases[] = {
        {"no IPv4 address", [](FakeNetwork& n) { n.Ipv4.reset(); },
         "No IPv4 STUN endpoint could be resolved. Check the test server address."},
        {"resolve argument error",
         [](FakeNetwork& n) { n.ResolveFailure = [] { throw ArgumentException("bad endpoint"); }; },
         "Could not resolve the IPv4 STUN test endpoint. Check the test server address and DNS."},
        {"resolve socket error", [](FakeNetwork& n) { n.ResolveFailure = [] { throw SocketException("dns", 2); }; },
         "Could not resolve the IPv4 STUN test endpoint. Check the test server address and DNS."},
        {"no route", [](FakeNetwork& n) { n.RouteFailure = [] { throw InvalidOperationException("none"); }; },
         "Could not select an IPv4 route to the STUN test endpoint."},
        {"socket in use", [](FakeNetwork& n) { n.QueryFailure = [] { throw SocketException("in use", 98); }; },
         "Could not perform the STUN test on the selected route."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a working network, so that only the failure of this row is in effect.
        m_network = std::make_shared<FakeNetwork>();
        c.setup(*m_network);
        const auto report = Collect();
        EXPECT_EQ(report.NatTestStatus, "server_unavailable");
        EXPECT_EQ(report.NatTestDetail, c.detail);
        EXPECT_EQ(report.NatServer, "nat.test:3478");
        // Without a result there is no type, not even Inconclusive.
        EXPECT_FALSE(report.NatType);
        EXPECT_EQ(report.Ipv6TestStatus, "verified") << "the IPv6 test goes on";
    }
}

// Time limits come from the caller: the probe is handed a token, and its cancellation is reported
// as a status and does not throw.
TEST_F(ProbeTest, CancellationDuringTheExchangeTimesOutAndKeepsTheInterface) {
    m_network->QueryWaitsForCancellation = true;
    CancellationSource window;
    // The fake answers the earlier steps at once, so after 100 ms the probe is waiting in the
    // query. That is why the detail names the exchange and the interface is already known.
    window.CancelAfter(std::chrono::milliseconds(100), m_pool.GetExecutor());
    const auto report = Collect(window.Token());
    EXPECT_EQ(report.NatTestStatus, "timed_out");
    EXPECT_EQ(report.NatTestDetail, "The NAT test stopped during STUN exchange.");
    EXPECT_EQ(report.NatInterface, "eth0");
    EXPECT_EQ(report.NatInterfaceType, "ethernet");
    EXPECT_FALSE(report.NatType);
}

// No IPv6 address gives server_unavailable. Once there is an address, anything but success gives
// inconclusive, be it a failed binding, an unsupported server or an I/O error.
TEST_F(ProbeTest, Ipv6Outcomes) {
    m_network->Ipv6.reset();
    EXPECT_EQ(Collect().Ipv6TestStatus, "server_unavailable");
    // Brings back the IPv6 address that was reset above; without it the following cases would stop
    // at server_unavailable.
    m_network = std::make_shared<FakeNetwork>();
    m_network->Ipv6Result = BindingTestResult::Fail;
    EXPECT_EQ(Collect().Ipv6TestStatus, "inconclusive");
    m_network->Ipv6Result = BindingTestResult::UnsupportedServer;
    EXPECT_EQ(Collect().Ipv6TestStatus, "inconclusive");
    // Thrown before the fake returns Ipv6Result, so the value left over from the previous case
    // plays no part.
    m_network->Ipv6Failure = [] { throw IOException("unreachable", 101); };
    EXPECT_EQ(Collect().Ipv6TestStatus, "inconclusive");
}

// Only expected kinds of failure are turned into a status. A plain runtime_error has to come out
// of the collection, or a programming mistake would look like a network problem.
TEST_F(ProbeTest, UnexpectedFailureEndsTheCollection) {
    m_network->QueryFailure = [] { throw std::runtime_error("bug"); };
    EXPECT_THROW(Collect(), std::runtime_error);
}

// ----- The real network on loopback -----

TEST(ProbeNetwork, ParsesServerTexts) {
    using P = std::optional<std::pair<std::string, std::uint16_t>>;
    // The brackets around an IPv6 address are required in the text but are not part of the
    // resulting host. Without them the last colon could belong to the address, which is why
    // ::1:3478 is refused below.
    EXPECT_EQ(DiagnosticsProbeNetwork::ParseServer("127.0.0.1:3478"), (P{{"127.0.0.1", 3478}}));
    EXPECT_EQ(DiagnosticsProbeNetwork::ParseServer("[::1]:19302"), (P{{"::1", 19302}}));
    EXPECT_EQ(DiagnosticsProbeNetwork::ParseServer("stun.example.org:65535"), (P{{"stun.example.org", 65535}}));
    // The port must be present, numeric and from 1 to 65535, with nothing after it. The host must
    // not be empty or contain a blank or a user part, and brackets may only hold an address.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:", "::1:3478", "[::1]",
                            "[nothost]:1", ":3478", "", "a b:1", "user@host:1", "host:12a", "host:3478/path"}) {
        EXPECT_FALSE(DiagnosticsProbeNetwork::ParseServer(bad)) << bad;
    }
}

class ProbeOnLoopback : public ::testing::Test {
protected:
    // Uses an empty starting report, no progress callback and a token that is not cancelled; the
    // null callback shows that progress is optional.
    ConnectionDiagnostics Collect(std::string nat, std::string v6) {
        ConnectionDiagnosticsProbe probe(std::make_shared<DiagnosticsProbeNetwork>());
        return RunAwaitable(
            m_pool.GetExecutor(),
            probe.CollectAsync({}, std::nullopt, DiagnosticsProbeSettings{std::move(nat), std::move(v6)}, nullptr, {}));
    }

    // Asks the network directly, without the probe, so the raw observation can be compared before
    // it is turned into a status.
    NatProbeObservation Query(const StunAddress& server) {
        DiagnosticsProbeNetwork network;
        return RunAwaitable(m_pool.GetExecutor(),
                            network.QueryNatAsync(server, IpEndpoint{make_address("127.0.0.1"), 0}, {}));
    }

    WorkerPool m_pool{2};
};

// On loopback the server sees the client under its own address, so the mapping is Direct, and
// nothing filters the replies.
TEST_F(ProbeOnLoopback, CoturnShowsNoNat) {
    auto& coturn = testing::CoturnServer::Shared();
    const std::string port = std::to_string(coturn.Port());
    // Where coturn has no IPv6, its IPv4 address is passed as the IPv6 server. That text is valid
    // but has no IPv6 address, which gives the server_unavailable expected at the end.
    const auto report = Collect("127.0.0.1:" + port, coturn.HasIpv6() ? "[::1]:" + port : "127.0.0.1:" + port);
    EXPECT_EQ(report.NatTestStatus, "completed");
    EXPECT_FALSE(report.NatTestDetail);
    EXPECT_EQ(report.NatType, "No NAT observed");
    EXPECT_EQ(report.NatMapping, "Direct");
    EXPECT_EQ(report.NatFiltering, "EndpointIndependent");
    EXPECT_EQ(report.NatInterface, "lo");
    EXPECT_EQ(report.NatInterfaceType, "other");
    EXPECT_EQ(report.Ipv6TestStatus, coturn.HasIpv6() ? "verified" : "server_unavailable");
}

TEST_F(ProbeOnLoopback, ResolveErrorsAndIpv6OnlyServers) {
    // A text without a port fails while it is read, so this is a lookup error and no packet is
    // needed to find it.
    const auto noPort = Collect("127.0.0.1", "127.0.0.1:1");
    EXPECT_EQ(noPort.NatTestStatus, "server_unavailable");
    EXPECT_EQ(noPort.NatTestDetail,
              "Could not resolve the IPv4 STUN test endpoint. Check the test server address and DNS.");
    EXPECT_EQ(noPort.Ipv6TestStatus, "server_unavailable") << "an IPv4 literal has no IPv6 address";
    for (const char* text : {"127.0.0.1:0", "127.0.0.1:70000"}) {
        // The x is no port number, so the IPv6 test ends at once and the case is about the NAT
        // server text alone.
        EXPECT_EQ(Collect(text, "[::1]:x").NatTestDetail,
                  "Could not resolve the IPv4 STUN test endpoint. Check the test server address and DNS.")
            << text;
    }
    // The text is well formed, but an IPv6 address offers no IPv4 endpoint. The detail therefore
    // says that none was found, not that the lookup failed.
    const auto v6only = Collect("[::1]:3478", "[::1]:x");
    EXPECT_EQ(v6only.NatTestStatus, "server_unavailable");
    EXPECT_EQ(v6only.NatTestDetail, "No IPv4 STUN endpoint could be resolved. Check the test server address.");
    EXPECT_EQ(v6only.Ipv6TestStatus, "inconclusive") << "a malformed IPv6 server text is an argument error";
}

// Each responder plays one kind of server or NAT, and the query has to recognise it from the
// replies alone. A silent one leaves mapping and filtering Unknown, as nothing follows a failed
// binding. One that ignores change requests still allows the mapping to be found, but its
// filtering is UnsupportedServer.
TEST_F(ProbeOnLoopback, RespondersWithoutTheRfc5780Features) {
    using R = testing::StunResponder;
    using B = BindingTestResult;
    using M = MappingBehavior;
    using F = FilteringBehavior;
    struct Case {
        const char* name;
        R::Behaviour behaviour;
        NatProbeObservation expected;
    };
    const Case cases[] = {
        {"plain", {}, {B::Success, M::Direct, F::EndpointIndependent}},
        {"silent", {.Silent = true}, {B::Fail, M::Unknown, F::Unknown}},
        {"no other address", {.WithoutOtherAddress = true}, {B::Success, M::UnsupportedServer, F::UnsupportedServer}},
        {"ignores change requests", {.IgnoreChangeRequest = true}, {B::Success, M::Direct, F::UnsupportedServer}},
        {"full cone",
         {.Mapped = R::Mapping::EndpointIndependent},
         {B::Success, M::EndpointIndependent, F::EndpointIndependent}},
        {"restricted cone",
         {.Mapped = R::Mapping::EndpointIndependent, .Filter = R::Filtering::AddressDependent},
         {B::Success, M::EndpointIndependent, F::AddressDependent}},
        {"address dependent",
         {.Mapped = R::Mapping::AddressDependent, .Filter = R::Filtering::AddressAndPortDependent},
         {B::Success, M::AddressDependent, F::AddressAndPortDependent}},
        {"symmetric",
         {.Mapped = R::Mapping::AddressAndPortDependent},
         {B::Success, M::AddressAndPortDependent, F::EndpointIndependent}},
    };
    for (const auto& c : cases) {
        // A new responder for each row, alive until the query has returned.
        R responder(c.behaviour);
        EXPECT_EQ(Query(responder.Primary()), c.expected) << c.name;
    }

    // Through the probe: the statuses the user sees.
    R silent({.Silent = true});
    // Takes the whole way from server text to report. It is the real counterpart of the Fail and
    // Unknown rows in the fake network's table.
    const auto unavailable = Collect(silent.Primary().ToString(), "[::1]:x");
    EXPECT_EQ(unavailable.NatTestStatus, "server_unavailable");
    EXPECT_EQ(unavailable.NatTestDetail, "No successful STUN binding response was received on this route.");
    R noOther({.WithoutOtherAddress = true});
    const auto unsupported = Collect(noOther.Primary().ToString(), "[::1]:x");
    EXPECT_EQ(unsupported.NatTestStatus, "unsupported");
    // The binding worked here, yet no type may be given, since neither mapping nor filtering could
    // be tested.
    EXPECT_FALSE(unsupported.NatType);
}

}  // namespace
}  // namespace brevantix
