#pragma once
// One row of the hub transfer-session table: a transfer of the owner's side or of a member's side, with its
// state, counters, payload document and runner lease. Records are values: callers copy them with changes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/batch/transfer_status_messages.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"
#include "engine/hub/hub_transfer_payload.hpp"
#include "engine/hub/hub_transfer_records.hpp"

namespace brevantix {

// Which side of a hub keeps the row: a member's instance (Client) or the project's owner (Owner).
enum class HubTransferSide : std::int32_t { Client = 0, Owner = 1 };

// Member names as the table stores them ("" for a value that is not a member), and the exact, case-sensitive
// reading back.
std::string_view EnumName(HubTransferSide value);
std::optional<HubTransferSide> ParseHubTransferSide(std::string_view name);
std::string_view EnumName(HubTransferDirection value);
std::optional<HubTransferDirection> ParseHubTransferDirection(std::string_view name);

// Equality compares every member, times by instant and the payload by value (its lists by identity).
struct HubTransferSessionRecord {
    Guid TransferId{};
    HubTransferSide Side = HubTransferSide::Client;
    std::string ProjectRef{};
    std::optional<std::string> MemberRef{};  // owner rows: the member's id; member rows: none
    HubTransferDirection Direction = HubTransferDirection::Download;
    HubTransferLifecycle State = HubTransferLifecycle::Queued;
    std::optional<std::string> BatchId{};
    std::int64_t TotalBytes = 0;
    std::int64_t BytesTransferred = 0;
    std::int32_t FileCount = 0;
    HubTransferPayload Payload = HubTransferPayload::Create();
    std::optional<std::string> ErrorCode{};
    std::optional<std::string> ErrorDetail{};
    std::optional<std::string> RunnerInstanceId{};
    std::optional<DateTimeOffset> RunnerLeaseUntilUtc{};
    DateTimeOffset CreatedAtUtc{};
    DateTimeOffset UpdatedAtUtc{};
    std::optional<DateTimeOffset> CompletedAtUtc{};

    // A new row: all-zero id, Client, Download, Queued, a new empty payload, created and updated now.
    static HubTransferSessionRecord Create(const Clock& clock);
    static HubTransferSessionRecord Create() { return Create(*Clock::System()); }

    // Completed or cancelled by either side. Failed is not terminal: it can still be resumed or retried.
    bool IsTerminal() const;

    bool operator==(const HubTransferSessionRecord&) const = default;
};

}  // namespace brevantix
