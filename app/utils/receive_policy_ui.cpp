/*
 * Turns receive policies and receive-policy notices into the sentences the user reads. The policy
 * texts are tables indexed by policy value, with the override list and the explanation rows built
 * from the name list. Notices enter through From(), which picks title, outcome and next step by
 * notice kind and lets BuildPaths() explain each path. The tables are built on first use and then
 * only read, so no order of calls is needed.
 */
#include "app/utils/receive_policy_ui.hpp"

#include <algorithm>
#include <set>

#include "engine/batch/top_level_transfer_selection.hpp"
#include "engine/batch/transfer_status_messages.hpp"

namespace brevantix {

namespace {

// Opens the danger message in every scope. The Overwrite row of Explanations() spells the same
// sentences out in its own literal, so a change of wording has to be made in both.
constexpr const char* kOverwriteLead =
    "In this mode, if there is a naming conflict, the new file permanently overwrites the old one. Folders are "
    "merged and unrelated files are kept. There is no automatic backup.";
constexpr const char* kWebhookHint = "An enabled pre-transfer webhook can reject items using your own rules.";

std::string QuoteField(const std::string& name, const std::string& value) {
    return name + " = " + value;
}

}  // namespace

// The order is the policy value, so reordering or inserting an entry gives stored policies another
// name and shifts OverrideNames() and Explanations() with it.
const std::vector<std::string>& ReceivePolicyUi::Names() {
    static const std::vector<std::string> names = {
        "Save directly; rename collisions",
        "Always create a transfer folder",
        "Save directly; overwrite matching files (dangerous)",
        "Save directly; reject conflicting transfers",
        "Save directly; reject conflicting items",
    };
    return names;
}

const std::vector<std::string>& ReceivePolicyUi::OverrideNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> result{"Use default setting"};
        result.insert(result.end(), Names().begin(), Names().end());
        return result;
    }();
    return names;
}

const std::vector<ReceivePolicyExplanation>& ReceivePolicyUi::Explanations() {
    static const std::vector<ReceivePolicyExplanation> rows = [] {
        std::vector<ReceivePolicyExplanation> result;
        // The bound has to match the length of Names(), since the index is not checked. A sixth
        // policy needs a sixth name and a higher bound here.
        for (int value = 0; value < 5; ++value) {
            const auto policy = static_cast<ReceiveStoragePolicy>(value);
            result.push_back(
                {Names()[value], policy == ReceiveStoragePolicy::Overwrite
                                     ? std::string("In this mode, if there is a naming conflict, the new file "
                                                   "permanently overwrites the old one. Folders are merged and "
                                                   "unrelated files are kept. There is no automatic backup. "
                                                   "Transfers continue automatically without per-transfer "
                                                   "confirmation. Enabled webhooks can add your own rejection "
                                                   "rules.")
                                     : Description(policy, 0)});
        }
        return result;
    }();
    return rows;
}

std::string ReceivePolicyUi::Description(ReceiveStoragePolicy policy, Scope scope) {
    switch (policy) {
        case ReceiveStoragePolicy::TransferFolder:
            return "Always create a Brevantix_transfer folder, including for a single file or folder. Existing "
                   "destination files are not overwritten.";
        case ReceiveStoragePolicy::Overwrite: {
            std::string text =
                "Merge folders and permanently replace matching files without a backup. Unrelated files are kept. "
                "Transfers continue automatically without per-transfer confirmation. ";
            // An empty optional compares unequal to 1, so no scope, 0 and 2 add the hint and only
            // 1, the downloads of a joined hub, leaves it out.
            if (scope != 1) {
                text += kWebhookHint;
            }
            return text;
        }
        case ReceiveStoragePolicy::RejectTransfer:
            return "Save directly and merge matching folders. Block the entire transfer if a file conflicts or a file "
                   "and folder share a name. Existing destination files are not overwritten.";
        case ReceiveStoragePolicy::RejectItems:
            return "Save directly and merge matching folders. A conflicting file inside a selected top-level folder "
                   "causes that entire folder to be skipped, including its other files. Other selections continue.";
        default:
            return "Save directly. Add (1), (2), and so on to conflicting file or folder names. A conflicting folder "
                   "is renamed as a whole; existing destination files are not overwritten.";
    }
}

std::string ReceivePolicyUi::DangerMessageFor(Scope scope) {
    std::string text = std::string(kOverwriteLead) + "\n\n";
    // Tests for an absent scope, not for zero: none returns here with the wording for a setting
    // about to be enabled, while 0, 1 and 2 go on to the shorter sentences below.
    if (!scope) {
        return text +
               "Once enabled, matching files are overwritten automatically without asking again. Enabled webhooks can "
               "still reject transfers. Only use this mode if you know what you are doing.";
    }
    text += "Matching files are overwritten automatically without asking again. ";
    if (*scope != 1) {
        text += std::string(kWebhookHint) + " ";
    }
    return text + "Only use this mode if you know what you are doing.";
}

std::string ReceivePolicyNoticePresentation::TitleFor(const ReceivePolicyNotice& notice) {
    switch (notice.Kind) {
        case ReceivePolicyNoticeKind::Skipped:
            return "Items skipped";
        case ReceivePolicyNoticeKind::Overwrite:
            return "Existing files will be replaced";
        default:
            // A notice without a status is titled as a destination conflict. From() makes the same
            // assumption for the next step; the two have to agree, or title and advice would
            // describe different causes.
            return TransferStatusMessages::RejectionTitle(
                notice.RejectionStatus.value_or(FileTransferStatus::RejectedDestinationConflict));
    }
}

std::string ReceivePolicyNoticePresentation::BlockedOutcome(ReceivePolicyNoticeStage stage) {
    switch (stage) {
        case ReceivePolicyNoticeStage::Offer:
            return "The entire transfer was rejected before receiving started. No files were saved by this attempt.";
        case ReceivePolicyNoticeStage::Publication:
            return "The transfer stopped while files were being saved. Files saved before the block remain in the "
                   "destination.";
        default:
            return "The transfer did not complete. Check the destination before retrying.";
    }
}

// Fields start empty, so a branch sets only what applies: Overwrite leaves NextStep empty, and so
// does a block whose status is something other than a destination conflict.
ReceivePolicyNoticePresentation ReceivePolicyNoticePresentation::From(const ReceivePolicyNotice& notice) {
    ReceivePolicyNoticePresentation result;
    result.Title = TitleFor(notice);
    result.Reason = notice.Detail;
    switch (notice.Kind) {
        case ReceivePolicyNoticeKind::Skipped:
            result.Outcome = "These items were skipped. Other approved items were allowed to continue.";
            result.NextStep =
                "A conflicting file inside a selected top-level folder causes that entire folder to be skipped, "
                "including its other files.";
            result.Type = ToastKind::Warning;
            break;
        case ReceivePolicyNoticeKind::Overwrite:
            result.Outcome = "The receiver's overwrite mode allows these existing files to be replaced automatically.";
            result.Type = ToastKind::Warning;
            break;
        default:
            result.Outcome = BlockedOutcome(notice.Stage);
            // The advice to change the save mode helps only against name conflicts, so a rejection
            // for another reason gets no next step. The null test comes first, which keeps the
            // dereference valid.
            if (!notice.RejectionStatus || *notice.RejectionStatus == FileTransferStatus::RejectedDestinationConflict) {
                result.NextStep =
                    "To keep existing files, the receiver can choose rename collisions or a transfer folder in their "
                    "save settings. The sender can then retry the transfer.";
            }
            result.Type = ToastKind::Error;
            break;
    }
    result.Paths = BuildPaths(notice.Paths, notice.ConflictPaths, notice.Kind, notice.Stage);
    return result;
}

std::string ReceivePolicyNoticePresentation::Normalize(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Merges both lists without repeats, then explains each path. For a skip with affected paths
// docs\a.txt and docs/a.txt and the conflict docs/b.txt, two rows result, given that ItemName()
// yields docs for both: docs/a.txt, skipped because its folder contains a conflict, then
// docs/b.txt, the conflict itself.
std::vector<ReceivePolicyPathRow> ReceivePolicyNoticePresentation::BuildPaths(
    const std::vector<std::string>& affectedPaths, const std::vector<std::string>& conflictPaths,
    ReceivePolicyNoticeKind kind, ReceivePolicyNoticeStage stage) {
    std::set<std::string> conflicts;
    std::set<std::string> conflictingTopLevel;
    std::vector<std::string> ordered;
    std::set<std::string> seen;
    for (const auto& path : affectedPaths) {
        std::string normalized = Normalize(path);
        if (seen.insert(normalized).second) {
            ordered.push_back(std::move(normalized));
        }
    }
    for (const auto& path : conflictPaths) {
        std::string normalized = Normalize(path);
        // A path already listed as affected is still recorded as a conflict, so its row gets the
        // conflict text although no second row is added. Both inserts must come before the move
        // below, which gives the string away.
        conflicts.insert(normalized);
        conflictingTopLevel.insert(TopLevelTransferSelection::ItemName(normalized));
        if (seen.insert(normalized).second) {
            ordered.push_back(std::move(normalized));
        }
    }

    const bool skipped = kind == ReceivePolicyNoticeKind::Skipped;
    std::vector<ReceivePolicyPathRow> rows;
    rows.reserve(ordered.size());
    for (auto& path : ordered) {
        std::string explanation;
        // The order of these tests is the rule. Overwrite comes first because each path then gets
        // the same text, even one listed as a conflict.
        if (kind == ReceivePolicyNoticeKind::Overwrite) {
            explanation = "Existing file to be replaced";
        } else if (conflicts.contains(path)) {
            // A conflicting path also has its own top-level name in the other set, so this test
            // has to precede the folder test, or the row would blame the folder instead of the
            // path itself.
            explanation = "Conflicts with an existing destination item";
        } else if (kind == ReceivePolicyNoticeKind::Blocked && stage != ReceivePolicyNoticeStage::Offer) {
            // After the offer stage a blocked transfer may already have saved some files, so the
            // row says only that the path belonged to it and names no folder as the cause.
            explanation = "Included in the stopped transfer";
        } else if (conflictingTopLevel.contains(TopLevelTransferSelection::ItemName(path))) {
            explanation = skipped ? "Skipped with its selected top-level folder because that folder contains a "
                                    "conflicting file"
                                  : "Blocked with its selected top-level folder because that folder contains a "
                                    "conflicting file";
        } else {
            explanation = skipped ? "Skipped with its selected top-level folder"
                                  : "Also blocked because the entire transfer was rejected";
        }
        // The path is moved out here, after the last test that reads it.
        rows.push_back({std::move(path), std::move(explanation)});
    }
    return rows;
}

std::string ToString(const ReceivePolicyExplanation& value) {
    return "ReceivePolicyExplanation { " + QuoteField("Name", value.Name) + ", " +
           QuoteField("Description", value.Description) + " }";
}

std::string ToString(const ReceivePolicyPathRow& value) {
    return "ReceivePolicyPathRow { " + QuoteField("Path", value.Path) + ", " +
           QuoteField("Explanation", value.Explanation) + " }";
}

std::string ToString(const ReceivePolicyNoticePresentation& value) {
    // Indexed by the numeric value of ToastKind, so the order has to follow that enum. A value
    // outside 0 to 3 is printed as its number.
    static constexpr const char* kKinds[] = {"Information", "Success", "Warning", "Error"};
    const auto kind = static_cast<int>(value.Type);
    return "ReceivePolicyNoticePresentation { " + QuoteField("Title", value.Title) + ", " +
           QuoteField("Reason", value.Reason) + ", " + QuoteField("Outcome", value.Outcome) + ", " +
           QuoteField("NextStep", value.NextStep) + ", " +
           QuoteField("Type", kind >= 0 && kind < 4 ? kKinds[kind] : std::to_string(kind)) + ", " +
           QuoteField("Paths", "ReceivePolicyPathRow[" + std::to_string(value.Paths.size()) + "]") + " }";
}

}  // namespace brevantix
