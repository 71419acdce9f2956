/*
 * Fixes the number of each transfer outcome and offers two constexpr lookups on it: the member's
 * name as text, and whether the outcome belongs to the receive-policy group. Both list the members
 * by name, so a new member has to be considered in each of them.
 */
#pragma once
// How one transfer attempt ended. Every attempt ends with exactly one of these.
#include <cstdint>
#include <string_view>

namespace brevantix {

// The values are written out, so inserting or reordering lines does not renumber the others. The
// rejections are not one block: they take 6 to 10 and 13 to 16, with Etc (11) and Deferred (12)
// between them, so a range test from 6 to 16 would also catch those two.
enum class FileTransferStatus : std::int32_t {
    CancelledOffer = 0,
    Cancelled = 1,
    CancelledFilesChanged = 2,
    CancelledSenderFileLocked = 3,
    CancelledReceiverFileLocked = 4,
    Completed = 5,
    RejectedAlreadySending = 6,
    RejectedAlreadyReceiving = 7,
    RejectedUnwanted = 8,
    RejectedMalformed = 9,
    RejectedUnauthorized = 10,
    Etc = 11,
    Deferred = 12,
    RejectedDestinationConflict = 13,
    RejectedWebhook = 14,
    RejectedOverwriteDeclined = 15,
    RejectedConfirmationUnavailable = 16,
};

// The member name, or "" for a value that is not a member.
constexpr std::string_view EnumName(FileTransferStatus status) {
    // Without a default case, compilers that check enum switches can warn about a member left out
    // here.
    switch (status) {
        case FileTransferStatus::CancelledOffer: return "CancelledOffer";
        case FileTransferStatus::Cancelled: return "Cancelled";
        case FileTransferStatus::CancelledFilesChanged: return "CancelledFilesChanged";
        case FileTransferStatus::CancelledSenderFileLocked: return "CancelledSenderFileLocked";
        case FileTransferStatus::CancelledReceiverFileLocked: return "CancelledReceiverFileLocked";
        case FileTransferStatus::Completed: return "Completed";
        case FileTransferStatus::RejectedAlreadySending: return "RejectedAlreadySending";
        case FileTransferStatus::RejectedAlreadyReceiving: return "RejectedAlreadyReceiving";
        case FileTransferStatus::RejectedUnwanted: return "RejectedUnwanted";
        case FileTransferStatus::RejectedMalformed: return "RejectedMalformed";
        case FileTransferStatus::RejectedUnauthorized: return "RejectedUnauthorized";
        case FileTransferStatus::Etc: return "Etc";
        case FileTransferStatus::Deferred: return "Deferred";
        case FileTransferStatus::RejectedDestinationConflict: return "RejectedDestinationConflict";
        case FileTransferStatus::RejectedWebhook: return "RejectedWebhook";
        case FileTransferStatus::RejectedOverwriteDeclined: return "RejectedOverwriteDeclined";
        case FileTransferStatus::RejectedConfirmationUnavailable: return "RejectedConfirmationUnavailable";
    }
    // Reached for a number outside the list, such as 17 cast to the enum, which the fixed
    // underlying type allows.
    return "";
}

// The four receive-policy rejections (13 to 16): the only statuses with a rejection code of their own.
constexpr bool IsReceivePolicyRejection(FileTransferStatus status) {
    return status == FileTransferStatus::RejectedDestinationConflict || status == FileTransferStatus::RejectedWebhook ||
           status == FileTransferStatus::RejectedOverwriteDeclined ||
           status == FileTransferStatus::RejectedConfirmationUnavailable;
}

}  // namespace brevantix
