#pragma once
// Every user text about receive policies: names and descriptions of the policies, the override choices of the hub
// pages, the overwrite danger message and the presentation of a receive-policy notice. Pure functions of their
// inputs; the windows that show them are in app/desktop/receive_policy_windows.hpp. Safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/toast_kind.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/batch/transfer_records.hpp"
#include "engine/transfer/receive_policy_exchange.hpp"

namespace brevantix {

struct ReceivePolicyExplanation {
    std::string Name;
    std::string Description;

    bool operator==(const ReceivePolicyExplanation&) const = default;
};

struct ReceivePolicyPathRow {
    std::string Path;  // always with forward slashes
    std::string Explanation;

    bool operator==(const ReceivePolicyPathRow&) const = default;
};

struct ReceivePolicyNoticePresentation {
    std::string Title;
    std::string Reason;
    std::string Outcome;
    std::string NextStep;  // may be empty
    ToastKind Type = ToastKind::Warning;
    std::vector<ReceivePolicyPathRow> Paths;

    bool operator==(const ReceivePolicyNoticePresentation&) const = default;

    static std::string TitleFor(const ReceivePolicyNotice& notice);
    static ReceivePolicyNoticePresentation From(const ReceivePolicyNotice& notice);
    static std::string BlockedOutcome(ReceivePolicyNoticeStage stage);
    // One row per distinct normalised path (affected paths first, then conflicts), explained by the first rule
    // that applies. Paths compare ordinally and case-sensitively.
    static std::vector<ReceivePolicyPathRow> BuildPaths(const std::vector<std::string>& affectedPaths,
                                                        const std::vector<std::string>& conflictPaths,
                                                        ReceivePolicyNoticeKind kind, ReceivePolicyNoticeStage stage);
    // Every backslash replaced by "/".
    static std::string Normalize(std::string path);
};

// Text forms: the type name, then each field as "name = value" in braces.
std::string ToString(const ReceivePolicyExplanation& value);
std::string ToString(const ReceivePolicyPathRow& value);
std::string ToString(const ReceivePolicyNoticePresentation& value);

class ReceivePolicyUi {
public:
    // Scope of a description or danger message: 0 (or none) the global settings page, 1 one joined hub
    // (downloads), 2 one hub project (uploads).
    using Scope = std::optional<int>;

    // The five policy names, indexed by policy value 0-4.
    static const std::vector<std::string>& Names();
    // "Use default setting" followed by the five names: entry i > 0 stands for policy i - 1.
    static const std::vector<std::string>& OverrideNames();
    // One row per policy 0-4; the Overwrite row carries the longer warning text.
    static const std::vector<ReceivePolicyExplanation>& Explanations();

    // Legacy and values without a name are described as Rename.
    static std::string Description(ReceiveStoragePolicy policy, Scope scope = std::nullopt);
    static std::string DangerMessageFor(Scope scope = std::nullopt);

    static constexpr const char* DangerTitle = "Enable destructive overwrites?";
    static constexpr const char* DangerConfirmText = "Enable overwrites";
};

}  // namespace brevantix
