#pragma once
// From which virtual byte a staged batch can continue, judged by the sizes of the staged files; and
// re-resolving a saved selection against a fresh scan before a resumed transfer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

enum class ResumeInspectionStatus { None = 0, Resumable = 1, Complete = 2, Invalid = 3, StorageUnavailable = 4 };

struct ResumeInspectionResult {
    ResumeInspectionStatus Status = ResumeInspectionStatus::None;
    int64_t Offset = 0;
    std::optional<std::string> Reason;
    bool operator==(const ResumeInspectionResult&) const = default;
};

class ResumeOffsetCalculator {
public:
    // Never throws for file-system, argument or overflow problems: they become Invalid with a reason.
    static ResumeInspectionResult Inspect(const NetworkManifest& manifest, const std::string& stagingPath);
    static ResumeInspectionResult Invalid(std::string reason) {
        return {ResumeInspectionStatus::Invalid, 0, std::move(reason)};
    }
};

struct SnapshotRestoreResult {
    std::vector<TransferItem> Items;
    std::optional<std::string> FailedRelativePath;
    std::optional<std::string> FailureReason;
    bool Success() const { return !FailedRelativePath.has_value(); }
    bool operator==(const SnapshotRestoreResult&) const = default;
};

class SnapshotResume {
public:
    static SnapshotRestoreResult Restore(const std::vector<TransferItem>& currentItems, const NetworkManifest& saved);
};

}  // namespace brevantix
