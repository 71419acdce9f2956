#pragma once
// The shared preparation of an accepted receive: the offered manifest is checked against the offer, the batch's
// staging folder is placed (and confined) inside the save folder, the bytes already on disk are inspected (waiting
// while the staging folder's drive or share is gone) and the pending receive is recorded. The quick-transfer
// receiver and both hub receive paths use it.
//
// Stateless; every operation may be called from any thread.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/batch/resume_offset_calculator.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/receive/pending_transfer_records.hpp"

namespace brevantix {

class ITransferStorageCheckpointStore;
class TransferStorageRecovery;

// Immutable; equality covers the three stored members (ResumeOffset is derived).
struct ReceiveOfferAcceptanceResult {
    // Absolute save folder the batch is accepted into.
    std::string SaveFolder;
    // Absolute staging folder of the batch, inside SaveFolder.
    std::string StagingFolderPath;
    ResumeInspectionResult Inspection;

    // The inspection's offset when it is Resumable or Complete, otherwise 0.
    std::int64_t ResumeOffset() const;

    bool operator==(const ReceiveOfferAcceptanceResult& other) const {
        return SaveFolder == other.SaveFolder && StagingFolderPath == other.StagingFolderPath &&
               Inspection == other.Inspection;
    }
};

// "ReceiveOfferAcceptanceResult { SaveFolder = …, StagingFolderPath = …, Inspection = …, ResumeOffset = … }"
std::string ToString(const ReceiveOfferAcceptanceResult& result);

class ReceiveOfferAcceptance {
public:
    // Stores the pending receive the caller's way; its failure ends PrepareAsync.
    using PersistFunction = std::function<boost::asio::awaitable<void>(PendingReceiveTransfer)>;

    static constexpr const char* kStagingOutsideMessage =
        "The staging folder must belong to this batch inside its download destination.";
    static constexpr const char* kFreshOutsideMessage = "The staging folder must be inside the selected save folder.";
    static constexpr const char* kAlreadySavedMessage =
        "This batch already has saved files. Resume the original pending transfer, or explicitly remove it before "
        "starting a different selection.";

    // Checks the arguments (ArgumentException naming batchId or saveFolder, then persistAsync) before touching the
    // disk, places the staging folder (its ArgumentException propagates), inspects it on the blocking pool through
    // `recovery` (a private one when none), which waits while the staging folder's storage is gone until it is
    // back or `token` is cancelled, then records the pending receive through `persistAsync`.
    // With `requireFreshStaging` an empty leftover staging folder is removed and the receive starts at 0; a file
    // or a non-empty folder there fails with InvalidOperationException and stays untouched.
    // No checkpoint store: the default one.
    static boost::asio::awaitable<ReceiveOfferAcceptanceResult> PrepareAsync(
        std::string batchId, std::int32_t fileCount, std::int64_t totalBytes, std::string manifestJson,
        std::string saveFolder, PersistFunction persistAsync, std::optional<std::string> stagingSuffix = std::nullopt,
        std::optional<std::string> approvedManifestJson = std::nullopt,
        std::optional<std::string> preWebhookMarkdown = std::nullopt, bool requireFreshStaging = false,
        std::optional<std::string> stagingFolderOverride = std::nullopt, TransferStorageRecovery* recovery = nullptr,
        CancellationToken token = {}, ITransferStorageCheckpointStore* checkpointStore = nullptr);

    // Records the pending receive of an acceptance that PrepareAsync placed and inspected for the same manifest,
    // without touching the disk again: the record names `prepared`'s save and staging folders. Checks batchId and
    // persistAsync as PrepareAsync does; the failure of persistAsync propagates.
    static boost::asio::awaitable<void> RecordAsync(ReceiveOfferAcceptanceResult prepared, std::string batchId,
                                                    std::int32_t fileCount, std::int64_t totalBytes,
                                                    std::string manifestJson, PersistFunction persistAsync,
                                                    std::optional<std::string> approvedManifestJson = std::nullopt,
                                                    std::optional<std::string> preWebhookMarkdown = std::nullopt);

    // What is on disk for the batch. The manifest is read with member names matched without regard to case (a
    // member given twice in different case makes it unreadable). JSON, argument and I/O failures become Invalid
    // with their message; other failures propagate. Blocks (file system, database, range hashing).
    static ResumeInspectionResult Inspect(const std::string& batchId, std::int64_t offeredTotalBytes,
                                          const std::string& manifestJson, const std::string& saveFolder,
                                          const std::optional<std::string>& stagingSuffix,
                                          const std::optional<std::string>& stagingFolderOverride,
                                          ITransferStorageCheckpointStore* checkpointStore = nullptr);

    // The absolute staging folder of the batch: the save folder joined with the batch's staging folder name and
    // the suffix, or the override. Throws ArgumentException (kStagingOutsideMessage) unless the folder lies inside
    // the save folder and is named for this batch (its name, or its name followed by "-"): by text, with no ".."
    // component, and once resolved, with no symbolic link below the save folder.
    static std::string ResolveStagingFolder(const std::string& batchId, const std::string& saveFolder,
                                            const std::optional<std::string>& stagingSuffix,
                                            const std::optional<std::string>& stagingFolderOverride);

    // The saved receive's save folder when not blank, else the preferred folder when not blank, else the fallback.
    static std::string ResolveDefaultFolder(const std::optional<PendingReceiveTransfer>& saved,
                                            const std::string& preferredFolder, const std::string& fallbackFolder);

    // Status Invalid, offset 0, the reason.
    static ResumeInspectionResult Invalid(std::string reason) { return ResumeOffsetCalculator::Invalid(std::move(reason)); }
};

}  // namespace brevantix
