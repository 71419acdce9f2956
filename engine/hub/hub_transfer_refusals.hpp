#pragma once
// The codes and exact texts that travel in hub transfer refusals and pushed transfer states, kept in one place
// for the owner that sends them and the member that reads them. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "engine/batch/transfer_status_messages.hpp"

namespace brevantix {

// A refusal's reason code with the text shown to the member.
struct HubRefusal {
    std::string_view Code;
    std::string_view Text;
};

struct HubTransferCodes {
    static constexpr std::string_view RemovedByOwner = "removed_by_owner";
    static constexpr std::string_view Busy = "busy";
    static constexpr std::string_view NoFiles = "no_files";
    static constexpr std::string_view SourceLocked = "source_locked";
    static constexpr std::string_view DuplicatePath = "duplicate_path";
    static constexpr std::string_view SourceUnavailable = "source_unavailable";
    static constexpr std::string_view Deferred = "deferred";
    static constexpr std::string_view InvalidBatch = "invalid_batch";
    static constexpr std::string_view UploadDestinationUnavailable = "upload_destination_unavailable";
    static constexpr std::string_view AccessDenied = "access_denied";
    static constexpr std::string_view InsufficientSpace = "insufficient_space";
    static constexpr std::string_view ResumeNotFound = "resume_not_found";
    static constexpr std::string_view SourceChanged = "source_changed";
    static constexpr std::string_view TransferIdentityMismatch = "transfer_identity_mismatch";
    // What the member reads a refusal without a code as.
    static constexpr std::string_view Rejected = "rejected";

    // Error codes of pushed transfer states.
    static constexpr std::string_view DeferredByClient = "deferred_by_client";
    static constexpr std::string_view DeferredByOwner = "deferred_by_owner";
};

struct HubTransferRefusals {
    // Either request, or a resume.
    static constexpr HubRefusal DownloadRemovedByOwner{
        HubTransferCodes::RemovedByOwner,
        "The project owner removed this pending transfer. Start a new download from Files."};
    static constexpr HubRefusal UploadRemovedByOwner{
        HubTransferCodes::RemovedByOwner,
        "The project owner removed this pending transfer. Start a new upload from Files."};
    static constexpr HubRefusal TransferRemovedByOwner{
        HubTransferCodes::RemovedByOwner,
        "The project owner removed this pending transfer. Start a new transfer from Files."};
    static constexpr HubRefusal BusyServingAnother{
        HubTransferCodes::Busy, "The project is already serving another transfer. Try again shortly."};
    static constexpr HubRefusal Deferred{HubTransferCodes::Deferred,
                                         "The project owner stopped this transfer and saved it for later."};

    // Download requests.
    static constexpr HubRefusal BusySavedDownloadActive{
        HubTransferCodes::Busy, "This saved download is already active in another Hub connection."};
    static constexpr HubRefusal BusyIdentityInUse{HubTransferCodes::Busy, "This transfer identity is already in use."};
    static constexpr HubRefusal NoFiles{HubTransferCodes::NoFiles, "The selected items contain no files to download."};
    // Used when the storage error brings no message of its own.
    static constexpr HubRefusal SourceUnavailable{HubTransferCodes::SourceUnavailable,
                                                  "The selected files are not available right now."};

    // Upload requests.
    static constexpr HubRefusal InvalidBatch{HubTransferCodes::InvalidBatch,
                                             "The upload did not include a valid batch identity."};
    static constexpr HubRefusal SavedUploadDestinationGone{HubTransferCodes::UploadDestinationUnavailable,
                                                           "The saved upload destination is no longer available."};
    // Used when the access check brings no text of its own.
    static constexpr HubRefusal UploadAccessDenied{HubTransferCodes::AccessDenied,
                                                   "You no longer have access to this upload destination."};
    static constexpr HubRefusal InsufficientSpace{
        HubTransferCodes::InsufficientSpace,
        "The project creator's computer could not write to the destination folder. This could be a full disk or a "
        "permission problem."};

    // Resumes.
    static constexpr HubRefusal ResumeNotFound{HubTransferCodes::ResumeNotFound,
                                               "This saved transfer is no longer available on the project owner."};
    static constexpr HubRefusal SavedFileListMissing{
        HubTransferCodes::SourceChanged, "This download is missing its saved file list and must be restarted."};
    static constexpr HubRefusal SavedFileListInconsistent{
        HubTransferCodes::SourceChanged, "This download's saved file list is inconsistent and must be restarted."};
    static constexpr HubRefusal ResumeDestinationNotSaved{
        HubTransferCodes::UploadDestinationUnavailable,
        "The saved upload destination is no longer available. Choose another destination."};

    // Batch preparation, any of the three.
    static constexpr HubRefusal TransferIdentityMismatch{
        HubTransferCodes::TransferIdentityMismatch,
        "This transfer does not match the saved job. Start a new transfer from Files."};
    static constexpr HubRefusal BusySavedDownloadStillActive{
        HubTransferCodes::Busy, "This saved download is still active in another Hub connection. Try again shortly."};
    static constexpr HubRefusal BusySavedTransferActive{HubTransferCodes::Busy,
                                                        "This saved transfer is already active in another Hub connection."};
    static constexpr HubRefusal BusyNotOnThisConnection{HubTransferCodes::Busy,
                                                        "This transfer is no longer available on this connection."};
    static constexpr HubRefusal BusyUploadBatchActive{HubTransferCodes::Busy,
                                                      "This upload batch is already active in another Hub connection."};

    // "source_locked": names the locked item. A reported path beginning with "/" gives its file name (trailing
    // "/" removed first); any other gives the path with "\" turned into "/"; a blank result gives
    // "the selected file or folder".
    static std::string SourceLockedText(const std::optional<std::string>& reportedPath);
    // "duplicate_path": two project items would land on the same relative path.
    static std::string DuplicatePathText(std::string_view relativePath);
    // "upload_destination_unavailable" on a resume whose saved destination folder is gone.
    static std::string ResumeDestinationGoneText(std::string_view destinationDisplay);
};

// Texts of the transfer states the owner pushes.
struct HubTransferStateTexts {
    static constexpr std::string_view DeferredByOwner = "The project owner stopped this transfer and saved it for later.";
    static constexpr std::string_view RemovedByOwner = "The project owner removed this pending transfer.";
};

// How the member reads a refusal and an accepted resume.
struct HubRefusalReading {
    // The reason code, or "rejected" when it is absent or blank.
    static std::string Code(const std::optional<std::string>& reasonCode);
    // The display message, or "The download was not approved." / "The upload was not approved." when it is
    // absent or blank.
    static std::string Text(const std::optional<std::string>& displayMessage, HubTransferDirection direction);
    // "deferred" keeps the transfer saved for later; every other code ends it as failed.
    static bool IsDeferred(const std::optional<std::string>& reasonCode);

    static constexpr std::string_view ResumedBatchChangedText =
        "The project files changed after this download was saved. Restart the download from Files.";
    // Whether an accepted download resume continues the expected batch: an absent batch id counts as the
    // expected one; otherwise the ids compare ordinally.
    static bool ResumedBatchMatches(const std::optional<std::string>& batchId, std::string_view expectedBatchId);
};

}  // namespace brevantix
