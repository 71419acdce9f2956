#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/batch/transfer_status_messages.hpp"

namespace brevantix::transfer_status_messages_test {
namespace {

using S = FileTransferStatus;
using R = HubTransferRetryKind;
using Text = std::optional<std::string>;

const std::string kAdvice = " If another app is using the file, try closing it. Then retry or resume.";
const std::string kReadHint = "Check that you have read access to the source.";
const std::string kWriteHint = "Check that you have write access to the destination.";
const std::string kSaveMode =
    "The receiving save mode blocked this transfer because destination items already exist. Existing destination "
    "files were not overwritten.";

TEST(TransferStatusMessagesTest, TitlesAndCodesOfEveryStatus) {
    struct Row {
        S Status;
        const char* Title;
        const char* Code;
    };
    const Row rows[] = {
        {S::RejectedDestinationConflict, "Transfer blocked by receiving save mode", "destination_conflict"},
        {S::RejectedWebhook, "Transfer blocked by webhook", "webhook_rejected"},
        {S::RejectedOverwriteDeclined, "Overwrite cancelled", "overwrite_declined"},
        {S::RejectedConfirmationUnavailable, "Overwrite confirmation unavailable", "confirmation_unavailable"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TransferStatusMessages::RejectionTitle(row.Status), row.Title);
        EXPECT_EQ(TransferStatusMessages::RejectionCode(row.Status), row.Code);
        EXPECT_EQ(TransferStatusMessages::StatusForRejectionCode(std::string(row.Code)), row.Status);
        EXPECT_EQ(TransferStatusMessages::StatusForRejectionCode(std::string(EnumName(row.Status))), row.Status);
    }
    // Every other value, including one outside the enumeration, falls through to the last row.
    for (int value = 0; value <= 17; ++value) {
        const auto status = static_cast<S>(value);
        if (IsReceivePolicyRejection(status)) {
            continue;
        }
        SCOPED_TRACE(value);
        EXPECT_EQ(TransferStatusMessages::RejectionTitle(status), "Transfer declined");
        EXPECT_EQ(TransferStatusMessages::RejectionCode(status), "destination_conflict");
    }
}

TEST(TransferStatusMessagesTest, StatusForRejectionCodeIsOrdinalAndCaseSensitive) {
    for (const Text& code : {Text(), Text(""), Text("Webhook_Rejected"), Text("WEBHOOK_REJECTED"),
                            Text("rejectedwebhook"), Text(" webhook_rejected"), Text("Cancelled"), Text("RejectedUnwanted")}) {
        EXPECT_EQ(TransferStatusMessages::StatusForRejectionCode(code), std::nullopt) << code.value_or("<absent>");
    }
}

TEST(TransferStatusMessagesTest, ForFailureTexts) {
    struct Row {
        S Status;
        Text Detail;
        std::string Expected;
    };
    const Row rows[] = {
        {S::CancelledOffer, std::nullopt, "Batch offer was cancelled."},
        {S::CancelledOffer, " \t", "Batch offer was cancelled."},
        {S::CancelledOffer, "withdrawn", "withdrawn"},
        {S::Cancelled, "", "Transfer was cancelled."},
        {S::Cancelled, "Stopped by user", "Stopped by user"},
        {S::CancelledFilesChanged, std::nullopt, "Transfer cancelled because files changed."},
        {S::CancelledFilesChanged, "\u00a0", "Transfer cancelled because files changed."},
        {S::CancelledFilesChanged, "docs/a.txt", "Files changed: docs/a.txt"},
        {S::CancelledSenderFileLocked, "  Permission denied  ",
         "A source file could not be read. Permission denied. " + kReadHint + kAdvice},
        {S::CancelledSenderFileLocked, std::nullopt, "A source file could not be read. " + kReadHint + kAdvice},
        {S::CancelledReceiverFileLocked, "Locked!",
         "The destination file or folder could not be opened for writing. Locked! " + kWriteHint + kAdvice},
        {S::CancelledReceiverFileLocked, "In use\u2026",
         "The destination file or folder could not be opened for writing. In use\u2026 " + kWriteHint + kAdvice},
        {S::CancelledReceiverFileLocked, "Really?",
         "The destination file or folder could not be opened for writing. Really? " + kWriteHint + kAdvice},
        {S::CancelledReceiverFileLocked, " ",
         "The destination file or folder could not be opened for writing. " + kWriteHint + kAdvice},
        {S::RejectedAlreadySending, std::nullopt, "Your peer is already sending."},
        {S::RejectedAlreadyReceiving, std::nullopt, "Your peer is already receiving."},
        {S::RejectedUnwanted, "", "Your peer declined the transfer."},
        {S::RejectedUnwanted, "No thanks", "No thanks"},
        {S::RejectedMalformed, std::nullopt, "The transfer's file list was malformed or unsafe."},
        {S::RejectedUnauthorized, std::nullopt, "Your peer is not authorized to send files."},
        {S::RejectedDestinationConflict, std::nullopt, kSaveMode},
        {S::RejectedDestinationConflict, "", ""},
        {S::RejectedDestinationConflict, "  ", "  "},
        {S::RejectedWebhook, std::nullopt, "The pre-transfer webhook did not approve the transfer."},
        {S::RejectedWebhook, "", ""},
        {S::RejectedOverwriteDeclined, std::nullopt,
         "The overwrite was cancelled. Existing destination files were not overwritten."},
        {S::RejectedConfirmationUnavailable, std::nullopt,
         "The peer does not support interactive overwrite confirmation. Update Brevantix and try again."},
        {S::RejectedConfirmationUnavailable, "custom", "custom"},
        {S::Completed, std::nullopt, "The transfer did not complete."},
        {S::Etc, "\n", "The transfer did not complete."},
        {S::Deferred, "later", "later"},
        {static_cast<S>(42), std::nullopt, "The transfer did not complete."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(EnumName(row.Status)) + " / " + row.Detail.value_or("<absent>"));
        EXPECT_EQ(TransferStatusMessages::ForFailure(row.Status, row.Detail), row.Expected);
    }
}

TEST(TransferFailureMapperTest, MapTable) {
    using D = HubTransferDirection;
    struct Row {
        S Status;
        Text Code;
        Text Display;
        bool CanResume;
        D Direction;
        TransferFailureInfo Expected;
    };
    const Row rows[] = {
        {S::RejectedWebhook, "busy", std::nullopt, true, D::Download,
         {"webhook_rejected", R::None, "The pre-transfer webhook did not approve the transfer."}},
        {S::RejectedDestinationConflict, std::nullopt, std::nullopt, true, D::Download,
         {"destination_conflict", R::Resume, kSaveMode}},
        {S::RejectedDestinationConflict, std::nullopt, std::nullopt, false, D::Download,
         {"destination_conflict", R::Retry, kSaveMode}},
        {S::RejectedOverwriteDeclined, std::nullopt, std::nullopt, true, D::Upload,
         {"overwrite_declined", R::None, "The overwrite was cancelled. Existing destination files were not overwritten."}},
        {S::RejectedConfirmationUnavailable, std::nullopt, "shown", true, D::Upload,
         {"confirmation_unavailable", R::None, "shown"}},
        {S::Etc, std::nullopt, std::nullopt, false, D::Upload, {"Etc", R::Retry, "The upload could not be completed."}},
        {S::Etc, " ", "", true, D::Download, {"Etc", R::Resume, "The download could not be completed."}},
        {S::Cancelled, "CANCELLED", std::nullopt, true, D::Download, {"CANCELLED", R::None, "Transfer was cancelled."}},
        {S::Deferred, "Source_Locked", "Busy source", true, D::Download, {"Source_Locked", R::Resume, "Busy source"}},
        {S::Deferred, "deferred", std::nullopt, true, D::Download, {"deferred", R::None, "The transfer did not complete."}},
        {S::CancelledReceiverFileLocked, "weird_code", "x", false, D::Download, {"weird_code", R::Resume, "x"}},
        {S::CancelledFilesChanged, std::nullopt, std::nullopt, true, D::Download,
         {"CancelledFilesChanged", R::Restart, "Transfer cancelled because files changed."}},
        {S::CancelledSenderFileLocked, std::nullopt, "y", false, D::Download, {"CancelledSenderFileLocked", R::Retry, "y"}},
        {S::RejectedMalformed, std::nullopt, "m", true, D::Download, {"RejectedMalformed", R::None, "m"}},
        {S::RejectedUnauthorized, std::nullopt, "u", true, D::Download, {"RejectedUnauthorized", R::None, "u"}},
        {S::Completed, "files_changed", "f", true, D::Download, {"files_changed", R::Restart, "f"}},
        {S::Completed, "duplicate_path", "f", true, D::Download, {"duplicate_path", R::Restart, "f"}},
        {S::Completed, "Upload_Destination_Missing", "f", true, D::Download,
         {"Upload_Destination_Missing", R::ChooseDestination, "f"}},
        {S::Completed, "project_offline", "f", false, D::Download, {"project_offline", R::Retry, "f"}},
        {S::Completed, "webhook_rejected", "f", true, D::Download, {"webhook_rejected", R::None, "f"}},
        {S::RejectedUnwanted, "no_files", std::nullopt, true, D::Download,
         {"no_files", R::Restart, "Your peer declined the transfer."}},
        {S::RejectedAlreadySending, std::nullopt, std::nullopt, false, D::Download,
         {"RejectedAlreadySending", R::Retry, "Your peer is already sending."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(EnumName(row.Status)) + " / " + row.Code.value_or("<absent>"));
        EXPECT_EQ(TransferFailureMapper::Map(row.Status, row.Code, row.Display, row.CanResume, row.Direction),
                  row.Expected);
    }
}

}  // namespace
}  // namespace brevantix::transfer_status_messages_test
