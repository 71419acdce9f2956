/*
 * Turns a transfer status, with an optional detail, into the title, code and sentence shown for a
 * failed or refused transfer, and decides which retry to offer. The mapper works in a fixed order:
 * it settles the code, looks the code up in the retry table, falls back on the status when no row
 * matches, and picks the message last. The rejection codes form a round trip, since
 * StatusForRejectionCode reads back what RejectionCode writes. Everything is computed from the
 * arguments and constant tables, so calls do not influence each other.
 */
#include "engine/batch/transfer_status_messages.hpp"

#include <array>
#include <utility>

#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"

namespace brevantix {

namespace {

// Relies on IsBlank being true for an absent detail, because the other branch dereferences it. A
// detail that is not blank is returned as it stands, without trimming.
std::string DetailOr(const std::optional<std::string>& detail, std::string_view fallback) {
    return IsBlank(detail) ? std::string(fallback) : *detail;
}

// The receive-policy rejections fall back only when the detail is absent: an empty detail is shown as is.
std::string PresentDetailOr(const std::optional<std::string>& detail, std::string_view fallback) {
    // A detail of "" gives an empty message here, where DetailOr would give the fallback.
    return detail ? *detail : std::string(fallback);
}

}  // namespace

std::string TransferStatusMessages::RejectionTitle(FileTransferStatus status) {
    switch (status) {
        case FileTransferStatus::RejectedDestinationConflict: return "Transfer blocked by receiving save mode";
        case FileTransferStatus::RejectedWebhook: return "Transfer blocked by webhook";
        case FileTransferStatus::RejectedOverwriteDeclined: return "Overwrite cancelled";
        case FileTransferStatus::RejectedConfirmationUnavailable: return "Overwrite confirmation unavailable";
        // Also answers for statuses that are not rejections, so the title is meaningful only for a
        // refused transfer.
        default: return "Transfer declined";
    }
}

std::string TransferStatusMessages::RejectionCode(FileTransferStatus status) {
    switch (status) {
        case FileTransferStatus::RejectedWebhook: return "webhook_rejected";
        case FileTransferStatus::RejectedOverwriteDeclined: return "overwrite_declined";
        case FileTransferStatus::RejectedConfirmationUnavailable: return "confirmation_unavailable";
        // Covers RejectedDestinationConflict and every status without a case of its own. Check
        // that the status is a receive-policy rejection first, as Map does, or an unrelated
        // failure is labelled a destination conflict.
        default: return "destination_conflict";
    }
}

std::optional<FileTransferStatus> TransferStatusMessages::StatusForRejectionCode(const std::optional<std::string>& code) {
    if (!code) {
        return std::nullopt;
    }
    // Lists just the statuses that own a code. Adding one that RejectionCode handles by its
    // default would make two entries answer to "destination_conflict", and the earlier one would
    // win.
    for (const auto status : {FileTransferStatus::RejectedDestinationConflict, FileTransferStatus::RejectedWebhook,
                              FileTransferStatus::RejectedOverwriteDeclined,
                              FileTransferStatus::RejectedConfirmationUnavailable}) {
        // Accepts two spellings, the wire code and the enum name: "webhook_rejected" and
        // "RejectedWebhook" both give RejectedWebhook on the second turn.
        if (*code == RejectionCode(status) || *code == EnumName(status)) {
            return status;
        }
    }
    return std::nullopt;
}

// Takes the message by value and appends to it. With a detail of " disk busy " the result reads:
// message, "disk busy.", hint, advice, separated by single spaces.
std::string TransferStatusMessages::FileAccessFailure(std::string message, const std::optional<std::string>& detail,
                                                      std::string_view hint) {
    if (!IsBlank(detail)) {
        std::string trimmed(TrimWhiteSpace(*detail));
        // Tests the trimmed text, since trailing blanks would hide a closing mark and lead to a
        // second one. The ellipsis takes several bytes in UTF-8, so it is compared as a string and
        // not as a char.
        const bool closed = trimmed.ends_with('.') || trimmed.ends_with('!') || trimmed.ends_with('?') ||
                            trimmed.ends_with("\u2026");
        if (!closed) {
            trimmed += '.';
        }
        message += ' ';
        message += trimmed;
    }
    message += ' ';
    message += hint;
    message += " If another app is using the file, try closing it. Then retry or resume.";
    return message;
}

std::string TransferStatusMessages::ForFailure(FileTransferStatus status, const std::optional<std::string>& detail) {
    using S = FileTransferStatus;
    switch (status) {
        case S::CancelledOffer: return DetailOr(detail, "Batch offer was cancelled.");
        case S::Cancelled: return DetailOr(detail, "Transfer was cancelled.");
        case S::CancelledFilesChanged:
            // The one case that puts a prefix before the detail instead of replacing the whole
            // sentence.
            return IsBlank(detail) ? "Transfer cancelled because files changed." : "Files changed: " + *detail;
        case S::CancelledSenderFileLocked:
            return FileAccessFailure("A source file could not be read.", detail,
                                     "Check that you have read access to the source.");
        case S::CancelledReceiverFileLocked:
            return FileAccessFailure("The destination file or folder could not be opened for writing.", detail,
                                     "Check that you have write access to the destination.");
        case S::RejectedAlreadySending: return DetailOr(detail, "Your peer is already sending.");
        case S::RejectedAlreadyReceiving: return DetailOr(detail, "Your peer is already receiving.");
        case S::RejectedUnwanted: return DetailOr(detail, "Your peer declined the transfer.");
        case S::RejectedMalformed: return DetailOr(detail, "The transfer's file list was malformed or unsafe.");
        case S::RejectedUnauthorized: return DetailOr(detail, "Your peer is not authorized to send files.");
        // This case and the next three use PresentDetailOr, so an empty detail from the receiver
        // yields an empty text and not the default sentence.
        case S::RejectedDestinationConflict:
            return PresentDetailOr(detail,
                                   "The receiving save mode blocked this transfer because destination items already "
                                   "exist. Existing destination files were not overwritten.");
        case S::RejectedWebhook:
            return PresentDetailOr(detail, "The pre-transfer webhook did not approve the transfer.");
        case S::RejectedOverwriteDeclined:
            return PresentDetailOr(detail,
                                   "The overwrite was cancelled. Existing destination files were not overwritten.");
        case S::RejectedConfirmationUnavailable:
            return PresentDetailOr(detail,
                                   "The peer does not support interactive overwrite confirmation. Update Brevantix "
                                   "and try again.");
        default: return DetailOr(detail, "The transfer did not complete.");
    }
}

namespace {

struct RetryRow {
    // Rows with fewer than eight codes are filled up with empty views, which the lookup in Map has
    // to skip. A ninth code in a row needs a larger array.
    std::array<std::string_view, 8> Codes;
    std::optional<HubTransferRetryKind> Kind;  // empty: Resume or Retry by canResume
};

// First matching row wins; codes are compared with the chosen code lower-cased.
constexpr std::array<RetryRow, 4> kRetryRows{{
    {{"busy", "timeout", "not_connected", "source_locked", "webhook_error", "connection_lost", "project_offline",
      "destination_unavailable"},
     std::nullopt},
    {{"deferred", "cancelled", "webhook_rejected"}, HubTransferRetryKind::None},
    {{"no_files", "files_changed", "invalid_batch", "batch_mismatch", "duplicate_path", "source_changed"},
     HubTransferRetryKind::Restart},
    {{"uploads_disabled", "upload_destination_invalid", "upload_destination_missing",
      "upload_destination_unavailable"},
     HubTransferRetryKind::ChooseDestination},
}};

}  // namespace

TransferFailureInfo TransferFailureMapper::Map(FileTransferStatus status, const std::optional<std::string>& code,
                                               const std::optional<std::string>& displayMessage, bool canResume,
                                               HubTransferDirection direction) {
    // The answer for every failure whose remedy depends on whether partial progress can be
    // continued.
    const HubTransferRetryKind byResume = canResume ? HubTransferRetryKind::Resume : HubTransferRetryKind::Retry;

    std::string chosen;
    // For a receive-policy rejection the status decides and the caller's code is ignored, so code
    // and status cannot contradict each other.
    if (IsReceivePolicyRejection(status)) {
        chosen = TransferStatusMessages::RejectionCode(status);
    } else if (!IsBlank(code)) {
        chosen = *code;
    } else {
        // A status value without a name is reported as its number in decimal.
        chosen = EnumName(status).empty() ? std::to_string(static_cast<std::int32_t>(status))
                                          : std::string(EnumName(status));
    }

    std::optional<HubTransferRetryKind> retry;
    // Lowered for the lookup alone; the returned Code keeps its spelling. With code "Timeout" and
    // canResume true, the first row matches, the offer is Resume and Code stays "Timeout".
    const std::string lowered = ToLowerInvariant(chosen);
    for (const auto& row : kRetryRows) {
        for (const auto candidate : row.Codes) {
            if (!candidate.empty() && lowered == candidate) {
                // An empty Kind in the row means the choice is left to canResume.
                retry = row.Kind.value_or(byResume);
                break;
            }
        }
        // The inner break leaves just the code loop; this one stops the rows, so the first match
        // wins.
        if (retry) {
            break;
        }
    }
    // Reached for codes outside the table, such as "overwrite_declined", which then gets None from
    // its status. "destination_conflict" is not in the table either and takes the default, Resume
    // or Retry.
    if (!retry) {
        switch (status) {
            case FileTransferStatus::CancelledFilesChanged: retry = HubTransferRetryKind::Restart; break;
            // Offers Resume even when canResume is false, unlike the default branch.
            case FileTransferStatus::CancelledReceiverFileLocked: retry = HubTransferRetryKind::Resume; break;
            case FileTransferStatus::RejectedMalformed:
            case FileTransferStatus::RejectedUnauthorized:
            case FileTransferStatus::RejectedWebhook:
            case FileTransferStatus::RejectedOverwriteDeclined:
            case FileTransferStatus::RejectedConfirmationUnavailable: retry = HubTransferRetryKind::None; break;
            default: retry = byResume; break;
        }
    }

    std::string message;
    // A text supplied by the caller wins over the generated ones, whatever the status.
    if (!IsBlank(displayMessage)) {
        message = *displayMessage;
    } else if (status == FileTransferStatus::Etc) {
        // A direction outside the enum is printed as its number, since stored documents may carry
        // any integer.
        const std::string name = direction == HubTransferDirection::Download ? "download"
                                 : direction == HubTransferDirection::Upload ? "upload"
                                                                             : std::to_string(static_cast<int>(direction));
        message = "The " + name + " could not be completed.";
    } else {
        message = TransferStatusMessages::ForFailure(status, std::nullopt);
    }
    // retry always holds a value here, because the status switch has a default branch.
    return TransferFailureInfo{std::move(chosen), *retry, std::move(message)};
}

}  // namespace brevantix
