/*
 * Builds hub activity entries, cleans them and classifies them, without keeping state between
 * calls. Create supplies a usable new entry; Normalize turns one of any origin, such as a stored
 * document with nulls, into one whose key texts and lists can be read without null checks. GetKind
 * trusts a recorded kind and otherwise works one out from category, severity and the summary's
 * wording, and IsImportant builds on that answer. ShouldRecordTransferOutcome comes earlier in the
 * path: it decides whether a finished transfer deserves an entry at all.
 */
#include "engine/hub/hub_activity.hpp"

#include <set>
#include <utility>

#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/transfer/receive_policy_exchange.hpp"

namespace brevantix {

namespace {

// Builds a new list because the source is shared and const. Entries compare their lists by
// pointer, so a normalised copy never equals its source, even when no element was dropped.
std::shared_ptr<const HubActivityTextList> NonBlankElements(const std::shared_ptr<const HubActivityTextList>& list) {
    auto out = std::make_shared<HubActivityTextList>();
    if (list) {
        for (const auto& item : *list) {
            if (!IsBlank(item)) {
                out->push_back(item);
            }
        }
    }
    return out;
}

// The view points into the entry's own string, so it must not outlive the entry. Null reads as
// empty, which matches none of the words or prefixes tested below.
std::string_view TextOrEmpty(const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

std::string_view EnumName(HubActivityCategory value) {
    switch (value) {
        case HubActivityCategory::Transfer: return "Transfer";
        case HubActivityCategory::Webhook: return "Webhook";
        case HubActivityCategory::Hosting: return "Hosting";
        case HubActivityCategory::Storage: return "Storage";
    }
    // Reached by a number cast to the enum that names no member. Leaving out a default case lets
    // the compiler warn when a new member is not handled.
    return "";
}

std::string_view EnumName(HubActivitySeverity value) {
    switch (value) {
        case HubActivitySeverity::Information: return "Information";
        case HubActivitySeverity::Success: return "Success";
        case HubActivitySeverity::Warning: return "Warning";
        case HubActivitySeverity::Error: return "Error";
    }
    return "";
}

HubActivityEntry HubActivityEntry::Create(std::string eventKey, Guid projectId, std::string summary) {
    HubActivityEntry entry;
    entry.EventKey = std::move(eventKey);
    entry.OccurredAtUtc = DateTimeOffset{UtcNowTicks(), 0};
    entry.ProjectId = projectId;
    entry.ProjectName = "";
    entry.ClientName = "";
    entry.Summary = std::move(summary);
    entry.ItemNames = std::make_shared<const HubActivityTextList>();
    entry.SkippedPaths = std::make_shared<const HubActivityTextList>();
    entry.ConflictPaths = std::make_shared<const HubActivityTextList>();
    return entry;
}

DateTimeOffset HubActivityQuery::DefaultSince() {
    // 24LL makes the whole product 64-bit, whatever the type of kTicksPerSecond. Each query takes
    // the time of its own construction, so one that is kept and reused keeps its old lower bound.
    return DateTimeOffset{UtcNowTicks() - 24LL * 3600 * kTicksPerSecond, 0};
}

bool HubActivityPolicy::ShouldRecordTransferOutcome(FileTransferStatus status, const ReceivePolicyNotice* notice,
                                                    std::int32_t fileCount) {
    if (notice == nullptr) {
        return true;
    }
    // All three conditions must hold: a completion that skipped some items but moved 3 files goes
    // on to the next test, where its status makes it recorded.
    if (status == FileTransferStatus::Completed && fileCount == 0 && notice->Kind == ReceivePolicyNoticeKind::Skipped) {
        return false;
    }
    if (status != FileTransferStatus::RejectedDestinationConflict || notice->Kind != ReceivePolicyNoticeKind::Blocked ||
        notice->Stage != ReceivePolicyNoticeStage::Offer) {
        return true;
    }
    // With no items the loop at the end would find nothing unblocked and suppress the entry, so an
    // offer that lists none is recorded here.
    if (notice->Items.empty()) {
        return true;
    }
    // ItemName turns "\" into "/" before it takes the first segment.
    std::set<std::string> conflicting;
    for (const auto& path : notice->ConflictPaths) {
        conflicting.insert(TopLevelTransferSelection::ItemName(path));
    }
    // One item without a clash is enough to record. Items "a" and "b" with conflict paths
    // "a\x.txt" and "b" give the set {a, b} and no entry; a further item "c" brings one. The
    // comparison is exact, so "A" does not match "a".
    for (const auto& item : notice->Items) {
        if (!conflicting.contains(item)) {
            return true;
        }
    }
    return false;
}

// HubActivityStore relies on this: its insert dereferences EventKey and ClientName and walks
// ItemNames without checking for null.
HubActivityEntry HubActivityPolicy::Normalize(const HubActivityEntry& entry) {
    HubActivityEntry out = entry;
    for (auto* text : {&out.EventKey, &out.Summary, &out.ProjectName, &out.ClientName}) {
        if (!*text) {
            *text = "";
        }
    }
    out.ItemNames = NonBlankElements(entry.ItemNames);
    out.SkippedPaths = NonBlankElements(entry.SkippedPaths);
    out.ConflictPaths = NonBlankElements(entry.ConflictPaths);
    return out;
}

// TransferPaused, TransferBlocked, PortFallback and WebhookDelivered are never derived here; they
// come back only when the entry recorded them.
HubActivityKind HubActivityPolicy::GetKind(const HubActivityEntry& entry) {
    if (entry.Kind != HubActivityKind::Unspecified) {
        return entry.Kind;
    }
    const std::string_view summary = TextOrEmpty(entry.Summary);
    const bool warningOrError =
        entry.Severity == HubActivitySeverity::Warning || entry.Severity == HubActivitySeverity::Error;
    switch (entry.Category) {
        case HubActivityCategory::Webhook:
            // The order decides when several tests match: "Partially approved, 2 files rejected"
            // is a partial approval, and a rejection logged as a warning stays a rejection instead
            // of becoming a delivery failure.
            if (ContainsOrdinalIgnoreCase(summary, "partially")) return HubActivityKind::WebhookPartiallyApproved;
            if (ContainsOrdinalIgnoreCase(summary, "rejected")) return HubActivityKind::WebhookRejected;
            if (warningOrError || ContainsOrdinalIgnoreCase(summary, "failed")) {
                return HubActivityKind::WebhookDeliveryFailed;
            }
            return HubActivityKind::WebhookAccepted;
        case HubActivityCategory::Hosting:
            return ContainsOrdinalIgnoreCase(summary, "relay") ? HubActivityKind::RelayConnection
                                                               : HubActivityKind::HostingStatus;
        case HubActivityCategory::Storage:
            return HubActivityKind::StorageWarning;
        default:
            break;
    }
    // The wording wins over severity: "Upload completed" logged as an error is still
    // TransferCompleted. Without such a prefix, Information and Warning both end as
    // TransferStopped.
    if (StartsWithOrdinalIgnoreCase(summary, "upload completed") ||
        StartsWithOrdinalIgnoreCase(summary, "Download completed") || entry.Severity == HubActivitySeverity::Success) {
        return HubActivityKind::TransferCompleted;
    }
    return entry.Severity == HubActivitySeverity::Error ? HubActivityKind::TransferFailed
                                                        : HubActivityKind::TransferStopped;
}

HubActivityWebhookPhase HubActivityPolicy::GetWebhookPhase(const HubActivityEntry& entry) {
    if (entry.WebhookPhase != HubActivityWebhookPhase::None) {
        return entry.WebhookPhase;
    }
    // The key is searched with exact case and at any position, so a retry, whose key begins with
    // the original key, gets the phase of the original. The category is not consulted: an entry of
    // another category gets PreTransfer by default.
    if (TextOrEmpty(entry.EventKey).find("/post-") != std::string_view::npos) {
        return HubActivityWebhookPhase::PostTransfer;
    }
    // Only letters fold, so the hyphen compares exactly.
    if (StartsWithOrdinalIgnoreCase(TextOrEmpty(entry.Summary), "post-")) {
        return HubActivityWebhookPhase::PostTransfer;
    }
    return HubActivityWebhookPhase::PreTransfer;
}

// Goes through GetKind, so entries stored without a kind are judged by their derived one.
bool HubActivityPolicy::IsImportant(const HubActivityEntry& entry) {
    switch (GetKind(entry)) {
        case HubActivityKind::TransferCompleted:
        case HubActivityKind::TransferFailed:
        case HubActivityKind::WebhookRejected:
        case HubActivityKind::WebhookPartiallyApproved:
        case HubActivityKind::WebhookDeliveryFailed:
        case HubActivityKind::RelayConnection:
        case HubActivityKind::PortFallback:
        case HubActivityKind::WebhookDelivered:
            return true;
        case HubActivityKind::WebhookAccepted:
            // A plain acceptance at Information counts only if it carries Markdown text.
            return entry.Severity == HubActivitySeverity::Success || entry.Severity == HubActivitySeverity::Warning ||
                   entry.Severity == HubActivitySeverity::Error || !IsBlank(entry.Markdown);
        case HubActivityKind::StorageWarning:
            return entry.Severity == HubActivitySeverity::Warning || entry.Severity == HubActivitySeverity::Error;
        // Covers stopped, paused and blocked transfers and hosting status; a kind added later is
        // unimportant until it is listed above.
        default:
            return false;
    }
}

}  // namespace brevantix
