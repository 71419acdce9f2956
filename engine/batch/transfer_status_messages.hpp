#pragma once
// User texts and wire codes of rejected, cancelled and failed transfers, and the mapping of a failed hub
// transfer to a code, a retry offer and a text. Stateless; safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/batch/file_transfer_status.hpp"

namespace brevantix {

// What the user is offered after a failed hub transfer.
enum class HubTransferRetryKind : std::int32_t { None = 0, Resume = 1, Retry = 2, Restart = 3, ChooseDestination = 4 };
enum class HubTransferDirection : std::int32_t { Download = 0, Upload = 1 };
// Whether the number names a direction (documents may carry any integer).
constexpr bool IsDefined(HubTransferDirection direction) {
    return direction == HubTransferDirection::Download || direction == HubTransferDirection::Upload;
}

constexpr std::string_view EnumName(HubTransferRetryKind kind) {
    switch (kind) {
        case HubTransferRetryKind::None: return "None";
        case HubTransferRetryKind::Resume: return "Resume";
        case HubTransferRetryKind::Retry: return "Retry";
        case HubTransferRetryKind::Restart: return "Restart";
        case HubTransferRetryKind::ChooseDestination: return "ChooseDestination";
    }
    return "";
}

struct TransferFailureInfo {
    std::string Code;
    HubTransferRetryKind RetryKind = HubTransferRetryKind::None;
    std::string DisplayMessage;

    bool operator==(const TransferFailureInfo&) const = default;
};

// Optional texts are std::optional: the receive-policy rejections tell an absent detail from an empty one.
struct TransferStatusMessages {
    static std::string RejectionTitle(FileTransferStatus status);
    static std::string RejectionCode(FileTransferStatus status);
    // Reads a rejection code (or the status name) back; ordinal and case-sensitive.
    static std::optional<FileTransferStatus> StatusForRejectionCode(const std::optional<std::string>& code);
    static std::string ForFailure(FileTransferStatus status, const std::optional<std::string>& detail);
    // The long form for locked or unreadable files: message, trimmed detail with a closing mark, hint and advice.
    static std::string FileAccessFailure(std::string message, const std::optional<std::string>& detail,
                                         std::string_view hint);
};

struct TransferFailureMapper {
    static TransferFailureInfo Map(FileTransferStatus status, const std::optional<std::string>& code,
                                   const std::optional<std::string>& displayMessage, bool canResume,
                                   HubTransferDirection direction);
};

}  // namespace brevantix
