#pragma once
// Records of a connection diagnostics run: one side's report, the live facts of a connection, the run state,
// what a viewer shows, and the body of the "DIAGNOSTICS:" control message. All serialize through the core JSON
// context: members in declaration order, enums as numbers, members marked OmitWhenNull left out when absent and
// every other absent member written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

enum class ConnectionRouteStatus : std::int32_t { Unknown = 0, Direct = 1, Relay = 2 };

enum class ConnectionDiagnosticsState : std::int32_t {
    Idle = 0,
    Requesting = 1,
    Running = 2,
    Ready = 3,
    Cancelled = 4,
    Failed = 5,
};

enum class ConnectionDiagnosticsStopReason : std::int32_t {
    None = 0,
    Busy = 1,
    Cancelled = 2,
    TimedOut = 3,
    Unsupported = 4,
    Error = 5,
};

std::string_view EnumName(ConnectionDiagnosticsState state);
std::string_view EnumName(ConnectionDiagnosticsStopReason reason);

// One side's report. The session fills the base facts and latency, the probes the NAT and IPv6 fields.
struct ConnectionDiagnostics {
    DateTimeOffset CollectedAtUtc{};  // zero until collected
    std::string InterfaceType = "unknown";
    std::string TransportFamily = "unknown";
    std::int32_t LocalPort = 0;
    std::optional<std::string> PreferredListenerPorts;
    std::string NatTestStatus = "not_tested";
    std::optional<std::string> NatTestDetail;
    std::string Ipv6TestStatus = "not_tested";
    std::optional<std::string> InterfaceName;
    bool RelayUsed = false;
    std::optional<std::string> PortFallback;
    std::optional<std::string> NatType;
    std::optional<std::string> NatMapping;
    std::optional<std::string> NatFiltering;
    std::optional<std::string> NatServer;
    std::optional<std::string> NatInterface;
    std::optional<std::string> NatInterfaceType;
    std::optional<bool> Ipv6AddressAvailable;
    std::optional<double> PingMedianMs;
    std::int32_t PingSamples = 0;

    bool operator==(const ConnectionDiagnostics&) const = default;
};

// The live connection as seen without any test. Addresses are texts, IPv4-mapped addresses shown as IPv4.
struct ConnectionLiveFacts {
    bool RelayUsed = false;
    std::string TransportFamily = "unknown";
    std::optional<std::string> LocalIpAddress;
    std::optional<std::string> RemoteIpAddress;

    ConnectionRouteStatus Route() const {
        return RelayUsed ? ConnectionRouteStatus::Relay : ConnectionRouteStatus::Direct;
    }
    bool operator==(const ConnectionLiveFacts&) const = default;
};

// What a diagnostics view shows at one moment.
struct ConnectionDiagnosticsSnapshot {
    std::optional<ConnectionLiveFacts> Connection;
    std::optional<DateTimeOffset> RunStartedAtUtc;
    ConnectionDiagnosticsState State = ConnectionDiagnosticsState::Idle;
    bool CanRun = false;
    std::optional<std::string> Message;
    ConnectionDiagnosticsStopReason StopReason = ConnectionDiagnosticsStopReason::None;
    std::optional<ConnectionDiagnostics> Local;
    std::optional<ConnectionDiagnostics> Remote;

    bool operator==(const ConnectionDiagnosticsSnapshot&) const = default;
};

// Body of a "DIAGNOSTICS:" control message.
struct ConnectionDiagnosticsMessage {
    static constexpr std::int32_t CurrentVersion = 1;

    std::int32_t Version = CurrentVersion;
    Guid RunId;
    std::optional<DateTimeOffset> RunStartedAtUtc;
    std::string Kind;
    std::int32_t Sequence = 0;
    bool Complete = false;
    std::optional<ConnectionDiagnostics> Report;
    std::optional<std::string> Error;

    bool operator==(const ConnectionDiagnosticsMessage&) const = default;
};

// Message kinds (compared ordinally).
namespace diagnostics_kind {
inline constexpr std::string_view Request = "request";
inline constexpr std::string_view Accepted = "accepted";
inline constexpr std::string_view Rejected = "rejected";
inline constexpr std::string_view Ping = "ping";
inline constexpr std::string_view Pong = "pong";
inline constexpr std::string_view Result = "result";
inline constexpr std::string_view Cancel = "cancel";
}  // namespace diagnostics_kind

inline constexpr std::string_view kDiagnosticsMessagePrefix = "DIAGNOSTICS:";
// Longest "DIAGNOSTICS:" text (UTF-16 code units) a receiver reads; longer ones are ignored whole.
inline constexpr std::size_t kMaxDiagnosticsMessageLength = 16384;

// "DIAGNOSTICS:" followed by the compact JSON of the message.
std::string FormatDiagnosticsMessage(const ConnectionDiagnosticsMessage& message);

// The message of a received "DIAGNOSTICS:" text: none for a text longer than kMaxDiagnosticsMessageLength (it is
// not parsed at all), for a text without the prefix, and for the JSON null. Throws JsonException for JSON that
// cannot be read as a message.
std::optional<ConnectionDiagnosticsMessage> ReadDiagnosticsMessage(std::string_view text);

constexpr auto JsonRecordTableOf(std::type_identity<ConnectionDiagnostics>) {
    using R = ConnectionDiagnostics;
    return JsonRecordTable<R>(
        "ConnectionDiagnostics", JsonField("collected_at_utc", &R::CollectedAtUtc),
        JsonField("interface_type", &R::InterfaceType), JsonField("transport_family", &R::TransportFamily),
        JsonField("local_port", &R::LocalPort), JsonField("preferred_listener_ports", &R::PreferredListenerPorts),
        JsonField("nat_test_status", &R::NatTestStatus),
        JsonField("nat_test_detail", &R::NatTestDetail, JsonRule::OmitWhenNull),
        JsonField("ipv6_test_status", &R::Ipv6TestStatus),
        JsonField("interface_name", &R::InterfaceName, JsonRule::OmitWhenNull), JsonField("relay_used", &R::RelayUsed),
        JsonField("port_fallback", &R::PortFallback), JsonField("nat_type", &R::NatType),
        JsonField("nat_mapping", &R::NatMapping), JsonField("nat_filtering", &R::NatFiltering),
        JsonField("nat_server", &R::NatServer), JsonField("nat_interface", &R::NatInterface, JsonRule::OmitWhenNull),
        JsonField("nat_interface_type", &R::NatInterfaceType, JsonRule::OmitWhenNull),
        JsonField("ipv6_address_available", &R::Ipv6AddressAvailable), JsonField("ping_median_ms", &R::PingMedianMs),
        JsonField("ping_samples", &R::PingSamples));
}

constexpr auto JsonRecordTableOf(std::type_identity<ConnectionLiveFacts>) {
    using R = ConnectionLiveFacts;
    return JsonRecordTable<R>("ConnectionLiveFacts", JsonField("relay_used", &R::RelayUsed),
                              JsonField("transport_family", &R::TransportFamily),
                              JsonField("local_ip_address", &R::LocalIpAddress, JsonRule::OmitWhenNull),
                              JsonField("remote_ip_address", &R::RemoteIpAddress, JsonRule::OmitWhenNull));
}

constexpr auto JsonRecordTableOf(std::type_identity<ConnectionDiagnosticsSnapshot>) {
    using R = ConnectionDiagnosticsSnapshot;
    return JsonRecordTable<R>("ConnectionDiagnosticsSnapshot", JsonField("connection", &R::Connection),
                              JsonField("run_started_at_utc", &R::RunStartedAtUtc), JsonField("state", &R::State),
                              JsonField("can_run", &R::CanRun), JsonField("message", &R::Message),
                              JsonField("stop_reason", &R::StopReason), JsonField("local", &R::Local),
                              JsonField("remote", &R::Remote));
}

constexpr auto JsonRecordTableOf(std::type_identity<ConnectionDiagnosticsMessage>) {
    using R = ConnectionDiagnosticsMessage;
    return JsonRecordTable<R>(
        "ConnectionDiagnosticsMessage", JsonField("version", &R::Version), JsonField("run_id", &R::RunId),
        JsonField("run_started_at_utc", &R::RunStartedAtUtc, JsonRule::OmitWhenNull), JsonField("kind", &R::Kind),
        JsonField("sequence", &R::Sequence), JsonField("complete", &R::Complete), JsonField("report", &R::Report),
        JsonField("error", &R::Error));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, ConnectionDiagnostics)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, ConnectionLiveFacts)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, ConnectionDiagnosticsSnapshot)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, ConnectionDiagnosticsMessage)

// The report of the automatic diagnostics test on a relayed connection (RelayConnectionDiagnostics).
enum class RelayDiagnosticsState : std::int32_t {
    WaitingForIdle = 0,
    Running = 1,
    Completed = 2,
    Cancelled = 3,
    Failed = 4,
    ConnectionEnded = 5,
};

std::string_view EnumName(RelayDiagnosticsState state);

struct RelayDiagnosticsReport {
    RelayDiagnosticsState State = RelayDiagnosticsState::WaitingForIdle;
    // CanRun is always false in it.
    std::optional<ConnectionDiagnosticsSnapshot> Snapshot;
    bool operator==(const RelayDiagnosticsReport&) const = default;
};

constexpr auto JsonRecordTableOf(std::type_identity<RelayDiagnosticsReport>) {
    using R = RelayDiagnosticsReport;
    return JsonRecordTable<R>("RelayDiagnosticsReport", JsonField("state", &R::State),
                              JsonField("snapshot", &R::Snapshot));
}
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, RelayDiagnosticsReport)

}  // namespace brevantix
