#include <gtest/gtest.h>

#include "engine/net/connection_diagnostics.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/text/utf.hpp"

namespace brevantix {
namespace {

const CoreJsonContext& Json() {
    return CoreJsonContext::Default();
}

TEST(ConnectionDiagnosticsRecords, FreshReportWritesDefaultsNullsAndLeavesOutTheOmittedMembers) {
    EXPECT_EQ(Json().Serialize(ConnectionDiagnostics{}),
              R"({"collected_at_utc":"0001-01-01T00:00:00+00:00","interface_type":"unknown",)"
              R"("transport_family":"unknown","local_port":0,"preferred_listener_ports":null,)"
              R"("nat_test_status":"not_tested","ipv6_test_status":"not_tested","relay_used":false,)"
              R"("port_fallback":null,"nat_type":null,"nat_mapping":null,"nat_filtering":null,"nat_server":null,)"
              R"("ipv6_address_available":null,"ping_median_ms":null,"ping_samples":0})");
}

TEST(ConnectionDiagnosticsRecords, FullReportRoundTripsInDeclarationOrder) {
    ConnectionDiagnostics report;
    report.CollectedAtUtc = DateTimeOffset{*ParseRoundTrip("2025-12-07T09:20:00.1234567Z"), 0};
    report.InterfaceType = "wifi";
    report.TransportFamily = "ipv4";
    report.LocalPort = 40001;
    report.PreferredListenerPorts = "40000-40010";
    report.NatTestStatus = "completed";
    report.NatTestDetail = "detail";
    report.Ipv6TestStatus = "verified";
    report.InterfaceName = "wlan0";
    report.RelayUsed = true;
    report.PortFallback = "fallback";
    report.NatType = "Full-cone NAT";
    report.NatMapping = "EndpointIndependent";
    report.NatFiltering = "EndpointIndependent";
    report.NatServer = "127.0.0.1:3478";
    report.NatInterface = "wlan0";
    report.NatInterfaceType = "wifi";
    report.Ipv6AddressAvailable = false;
    report.PingMedianMs = 12.5;
    report.PingSamples = 5;
    const std::string json = Json().Serialize(report);
    EXPECT_EQ(json,
              R"({"collected_at_utc":"2025-12-07T09:20:00.1234567+00:00","interface_type":"wifi",)"
              R"("transport_family":"ipv4","local_port":40001,"preferred_listener_ports":"40000-40010",)"
              R"("nat_test_status":"completed","nat_test_detail":"detail","ipv6_test_status":"verified",)"
              R"("interface_name":"wlan0","relay_used":true,"port_fallback":"fallback","nat_type":"Full-cone NAT",)"
              R"("nat_mapping":"EndpointIndependent","nat_filtering":"EndpointIndependent",)"
              R"("nat_server":"127.0.0.1:3478","nat_interface":"wlan0","nat_interface_type":"wifi",)"
              R"("ipv6_address_available":false,"ping_median_ms":12.5,"ping_samples":5})");
    EXPECT_EQ(Json().Deserialize<ConnectionDiagnostics>(json), report);
}

TEST(ConnectionDiagnosticsRecords, LiveFactsNeverWriteTheRoute) {
    ConnectionLiveFacts facts;
    EXPECT_EQ(Json().Serialize(facts), R"({"relay_used":false,"transport_family":"unknown"})");
    EXPECT_EQ(facts.Route(), ConnectionRouteStatus::Direct);
    facts.RelayUsed = true;
    facts.LocalIpAddress = "192.0.2.1";
    facts.RemoteIpAddress = "198.51.100.7";
    EXPECT_EQ(facts.Route(), ConnectionRouteStatus::Relay);
    EXPECT_EQ(Json().Serialize(facts), R"({"relay_used":true,"transport_family":"unknown",)"
                                       R"("local_ip_address":"192.0.2.1","remote_ip_address":"198.51.100.7"})");
}

TEST(ConnectionDiagnosticsRecords, PingMessageAndSnapshotEnumsAsNumbers) {
    ConnectionDiagnosticsMessage ping;
    ping.RunId = Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    ping.Kind = "ping";
    ping.Sequence = 3;
    EXPECT_EQ(FormatDiagnosticsMessage(ping),
              R"(DIAGNOSTICS:{"version":1,"run_id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"ping",)"
              R"("sequence":3,"complete":false,"report":null,"error":null})");

    ConnectionDiagnosticsSnapshot snapshot;
    snapshot.State = ConnectionDiagnosticsState::Ready;
    EXPECT_EQ(Json().Serialize(snapshot), R"({"connection":null,"run_started_at_utc":null,"state":3,"can_run":false,)"
                                          R"("message":null,"stop_reason":0,"local":null,"remote":null})");
}

TEST(ConnectionDiagnosticsRecords, EqualityComparesInstantsNotOffsets) {
    ConnectionDiagnosticsSnapshot a;
    a.RunStartedAtUtc = DateTimeOffset{639'000'000'000'000'000, 0};
    ConnectionDiagnosticsSnapshot b;
    b.RunStartedAtUtc = DateTimeOffset{639'000'000'000'000'000 + 60 * kTicksPerSecond * 120, 120};
    EXPECT_EQ(a, b);
    b.RunStartedAtUtc = DateTimeOffset{639'000'000'000'000'000, 120};
    EXPECT_NE(a, b);
}

TEST(ConnectionDiagnosticsRecords, ReadsMessagesCaseInsensitivelyAndBoundsTheirLength) {
    const auto read = ReadDiagnosticsMessage(
        R"(DIAGNOSTICS:{"VERSION":1,"Run_Id":"0f8fad5b-d9cb-469f-a165-70867728950e","kind":"result",)"
        R"("run_started_at_utc":"2025-12-07T10:20:00+01:00","report":{"ping_samples":2,"extra":1},"x":[]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Kind, "result");
    EXPECT_EQ(read->RunId.ToString(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(read->RunStartedAtUtc);
    EXPECT_EQ(read->RunStartedAtUtc->UtcTicks(), *ParseRoundTrip("2025-12-07T09:20:00Z"));
    EXPECT_EQ(read->RunStartedAtUtc->OffsetMinutes, 60);
    ASSERT_TRUE(read->Report);
    EXPECT_EQ(read->Report->PingSamples, 2);
    EXPECT_EQ(read->Report->InterfaceType, "unknown") << "absent members keep their defaults";

    EXPECT_FALSE(ReadDiagnosticsMessage("DIAGNOSTICS:null"));
    EXPECT_FALSE(ReadDiagnosticsMessage("READY:1"));
    EXPECT_THROW(ReadDiagnosticsMessage("DIAGNOSTICS:{"), JsonException);
    EXPECT_THROW(ReadDiagnosticsMessage(R"(DIAGNOSTICS:{"version":"one"})"), JsonException);

    // Padded with blanks inside the JSON: 16,384 UTF-16 units are read, one more is ignored unparsed. The
    // emoji counts as two units.
    const std::string head = R"(DIAGNOSTICS:{"kind":"pong","error":"😀")";
    auto padded = [&](size_t units) { return head + std::string(units - Utf16Length(head) - 1, ' ') + "}"; };
    const std::string exact = padded(16384);
    ASSERT_EQ(Utf16Length(exact), 16384u);
    EXPECT_TRUE(ReadDiagnosticsMessage(exact));
    const std::string over = padded(16385);
    ASSERT_EQ(Utf16Length(over), 16385u);
    EXPECT_FALSE(ReadDiagnosticsMessage(over));
    EXPECT_FALSE(ReadDiagnosticsMessage("DIAGNOSTICS:" + std::string(20000, '{'))) << "too long to be parsed at all";
}

}  // namespace
}  // namespace brevantix
