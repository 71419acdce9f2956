#pragma once
// Entries of the hub activity log, their JSON document (core context), the query filter, the per-project
// overview and the classification rules of HubActivityPolicy.
//
// A default-constructed HubActivityEntry holds the empty value of every member (null texts and lists, 0, none),
// which is also where reading a stored document starts; code builds entries with HubActivityEntry::Create.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/batch/file_transfer_status.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/batch/transfer_status_messages.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"
#include "engine/net/connection_diagnostics.hpp"

namespace brevantix {

struct ReceivePolicyNotice;

enum class HubActivityCategory : std::int32_t { Transfer = 0, Webhook = 1, Hosting = 2, Storage = 3 };
enum class HubActivitySeverity : std::int32_t { Information = 0, Success = 1, Warning = 2, Error = 3 };
enum class HubActivityKind : std::int32_t {
    Unspecified = 0,
    TransferCompleted = 1,
    TransferFailed = 2,
    TransferStopped = 3,
    TransferPaused = 4,
    WebhookRejected = 5,
    WebhookPartiallyApproved = 6,
    WebhookDeliveryFailed = 7,
    WebhookAccepted = 8,
    HostingStatus = 9,
    StorageWarning = 10,
    RelayConnection = 11,
    PortFallback = 12,
    WebhookDelivered = 13,
    TransferBlocked = 14
};
enum class HubActivityWebhookPhase : std::int32_t { None = 0, PreTransfer = 1, PostTransfer = 2 };

// Member names, as the activity table stores them ("" for a value that is not a member).
std::string_view EnumName(HubActivityCategory value);
std::string_view EnumName(HubActivitySeverity value);

// Lists of an entry; elements of a stored document may be null (Normalize drops them).
using HubActivityTextList = std::vector<std::optional<std::string>>;

// One entry of the activity log. Equality compares every member; the lists by identity.
struct HubActivityEntry {
    std::int64_t Sequence = 0;  // assigned by the store; readers take the column's value
    // Unique key of the event. A post-transfer webhook entry's key contains "/post-"; a retry of the webhook
    // of entry K has a key beginning with K followed by "/retry/".
    std::optional<std::string> EventKey{};
    DateTimeOffset OccurredAtUtc{};
    Guid ProjectId{};
    std::optional<std::string> ProjectName{};
    std::optional<Guid> TransferId{};
    std::optional<Guid> AttemptId{};
    std::optional<std::string> MemberRef{};
    std::optional<std::string> ClientName{};
    std::optional<HubTransferDirection> Direction{};  // seen from the owner
    HubActivityCategory Category = HubActivityCategory::Transfer;
    HubActivitySeverity Severity = HubActivitySeverity::Information;
    std::optional<std::string> Summary{};
    std::optional<std::string> Detail{};
    std::optional<std::string> Markdown{};
    std::optional<std::string> VirtualPath{};
    std::optional<std::string> ItemSummary{};
    HubActivityKind Kind = HubActivityKind::Unspecified;
    HubActivityWebhookPhase WebhookPhase = HubActivityWebhookPhase::None;
    std::optional<std::int64_t> BytesTransferred{};
    std::optional<std::int32_t> FileCount{};
    std::optional<double> DurationSeconds{};
    std::optional<double> AverageSpeedBytesPerSecond{};
    std::shared_ptr<const HubActivityTextList> ItemNames{};
    std::shared_ptr<const HubActivityTextList> SkippedPaths{};
    std::shared_ptr<const HubActivityTextList> ConflictPaths{};
    brevantix::ReceivePolicyNoticeStage ReceivePolicyNoticeStage = brevantix::ReceivePolicyNoticeStage::Unknown;
    std::optional<DateTimeOffset> WebhookRetryExpiresAtUtc{};
    std::optional<DateTimeOffset> WebhookLastSuccessfulRetryAtUtc{};
    std::optional<DateTimeOffset> WebhookLastRetriedAtUtc{};
    std::optional<HubActivityKind> WebhookLastRetryKind{};
    std::optional<RelayDiagnosticsReport> RelayDiagnostics{};

    // A new entry: OccurredAtUtc now (UTC, offset zero), ProjectName and ClientName "", the three lists new
    // and empty, everything else empty.
    static HubActivityEntry Create(std::string eventKey, Guid projectId, std::string summary);
    bool operator==(const HubActivityEntry&) const = default;
};

// One page of a log query.
struct HubActivityQuery {
    std::optional<Guid> ProjectId{};  // none: all projects
    DateTimeOffset SinceUtc = DefaultSince();
    std::optional<HubActivityCategory> Category{};
    std::optional<HubActivitySeverity> Severity{};
    std::optional<std::string> ClientName{};
    std::optional<std::string> Search{};  // blank: no search
    std::optional<std::int64_t> BeforeSequence{};
    std::int32_t Limit = 100;  // the store clamps it to 1..200
    bool ImportantOnly = false;

    // 24 hours before now (UTC).
    static DateTimeOffset DefaultSince();
    bool operator==(const HubActivityQuery&) const = default;
};

// The activity summary of one project.
struct HubActivityOverview {
    std::optional<DateTimeOffset> LastEventAtUtc{};  // the newest important entry
    std::int32_t UnseenErrors = 0;
    std::int32_t UnseenWarnings = 0;
    bool operator==(const HubActivityOverview&) const = default;
};

// Classification of activity entries. Static and pure.
class HubActivityPolicy {
public:
    // Whether the owner records an entry for a finished transfer with this status, receive-policy notice and
    // file count. A completion that moved nothing because everything was skipped, and an offer refused because
    // every offered top-level item clashed with the destination, get none.
    static bool ShouldRecordTransferOutcome(FileTransferStatus status, const ReceivePolicyNotice* notice,
                                            std::int32_t fileCount);
    // A copy with null EventKey, Summary, ProjectName and ClientName made "", and the three lists rebuilt without
    // null, empty or white-space elements (a null list becomes empty).
    static HubActivityEntry Normalize(const HubActivityEntry& entry);
    // The recorded kind, else one derived from category, severity and summary; never Unspecified.
    static HubActivityKind GetKind(const HubActivityEntry& entry);
    // The recorded phase, else PostTransfer or PreTransfer from the event key and summary.
    static HubActivityWebhookPhase GetWebhookPhase(const HubActivityEntry& entry);
    // Whether the entry feeds the unseen counters and the important-only filter.
    static bool IsImportant(const HubActivityEntry& entry);
};

constexpr auto JsonRecordTableOf(std::type_identity<HubActivityEntry>) {
    using R = HubActivityEntry;
    return JsonRecordTable<R>(
        "HubActivityEntry", JsonField("Sequence", &R::Sequence),
        JsonField("EventKey", &R::EventKey, JsonRule::Required), JsonField("OccurredAtUtc", &R::OccurredAtUtc),
        JsonField("ProjectId", &R::ProjectId, JsonRule::Required), JsonField("ProjectName", &R::ProjectName),
        JsonField("TransferId", &R::TransferId), JsonField("AttemptId", &R::AttemptId),
        JsonField("MemberRef", &R::MemberRef), JsonField("ClientName", &R::ClientName),
        JsonField("Direction", &R::Direction), JsonField("Category", &R::Category),
        JsonField("Severity", &R::Severity), JsonField("Summary", &R::Summary, JsonRule::Required),
        JsonField("Detail", &R::Detail), JsonField("Markdown", &R::Markdown),
        JsonField("VirtualPath", &R::VirtualPath), JsonField("ItemSummary", &R::ItemSummary),
        JsonField("Kind", &R::Kind), JsonField("WebhookPhase", &R::WebhookPhase),
        JsonField("BytesTransferred", &R::BytesTransferred), JsonField("FileCount", &R::FileCount),
        JsonField("DurationSeconds", &R::DurationSeconds),
        JsonField("AverageSpeedBytesPerSecond", &R::AverageSpeedBytesPerSecond),
        JsonField("ItemNames", &R::ItemNames), JsonField("skipped_paths", &R::SkippedPaths),
        JsonField("conflict_paths", &R::ConflictPaths),
        JsonField("receive_policy_notice_stage", &R::ReceivePolicyNoticeStage),
        JsonField("webhook_retry_expires_at_utc", &R::WebhookRetryExpiresAtUtc),
        JsonField("webhook_last_successful_retry_at_utc", &R::WebhookLastSuccessfulRetryAtUtc),
        JsonField("webhook_last_retried_at_utc", &R::WebhookLastRetriedAtUtc),
        JsonField("webhook_last_retry_kind", &R::WebhookLastRetryKind),
        JsonField("relay_diagnostics", &R::RelayDiagnostics, JsonRule::OmitWhenNull));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubActivityCategory)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubActivitySeverity)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<HubActivitySeverity>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubActivityKind)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<HubActivityKind>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubTransferDirection)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::optional<HubTransferDirection>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubActivityWebhookPhase)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, HubActivityEntry)

}  // namespace brevantix
