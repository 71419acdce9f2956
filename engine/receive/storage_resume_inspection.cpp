/*
 * Derives a resume result from the saved checkpoint, the publication state and the staged files,
 * in that order. A publication settles the answer at once; otherwise the offset measured on disk
 * is limited to what the checkpoint confirms. The reason given by the measurement is passed on
 * with the final status.
 */
#include <algorithm>

#include "engine/receive/storage_resume_inspector.hpp"
#include "engine/receive/transfer_storage.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/receive/transfer_storage_finalizer.hpp"

namespace brevantix {

ResumeInspectionResult StorageResumeInspector::Inspect(const NetworkManifest& manifest, const std::string& stagingPath,
                                                       ITransferStorageCheckpointStore* store, ITransferStorageProbe*) {
    ITransferStorageCheckpointStore& checkpoints = store ? *store : TransferStorageCheckpointStore::Default();
    const auto checkpoint = checkpoints.Load(manifest.BatchId, stagingPath);
    const std::int64_t total = manifest.TotalVirtualBytes;
    if (checkpoint) {
        // A finalised batch is complete whatever the staging folder still holds, so this is asked
        // before anything is measured there.
        if (TransferStorageFinalizer::TryGetFinalizedPath(manifest, stagingPath, *checkpoint)) {
            return {ResumeInspectionStatus::Complete, total, std::nullopt};
        }
        if (TransferStorageFinalizer::HasPublication(manifest, stagingPath, checkpoints)) {
            if (TransferStorageFinalizer::VerifyPublication(manifest, stagingPath, *checkpoint, checkpoints)) {
                return {ResumeInspectionStatus::Complete, total, std::nullopt};
            }
            // A publication that fails verification ends here and never falls through to the
            // staged offset.
            return ResumeOffsetCalculator::Invalid("The staged/published transfer changed. Its files were kept for review.");
        }
    }
    ResumeInspectionResult calculated = ResumeOffsetCalculator::Inspect(manifest, stagingPath);
    // There is nothing to cap without a checkpoint, and a status other than Resumable or Complete
    // is already final.
    if (!checkpoint || (calculated.Status != ResumeInspectionStatus::Resumable &&
                        calculated.Status != ResumeInspectionStatus::Complete)) {
        return calculated;
    }
    if (checkpoint->SafeOffset < 0 || checkpoint->SafeOffset > total || checkpoint->RangeStart < 0 ||
        checkpoint->RangeStart > checkpoint->SafeOffset) {
        return {ResumeInspectionStatus::None, 0, "The saved checkpoint is inconsistent; retransmit the batch."};
    }
    // Bytes on disk past the safe offset are not covered by the checkpoint, so they are not
    // counted.
    std::int64_t offset = std::min(calculated.Offset, checkpoint->SafeOffset);
    if (checkpoint->RangeHash) {
        if (offset < checkpoint->SafeOffset || !VerifyCheckpoint(manifest, stagingPath, *checkpoint)) {
            // The minimum matters when the files end before the range: 20 MiB staged with a range
            // start of 32 MiB stays at 20, since moving up to 32 would skip missing bytes.
            offset = std::min(offset, checkpoint->RangeStart);
        }
    }
    if (offset == total && calculated.Status == ResumeInspectionStatus::Complete) {
        return {ResumeInspectionStatus::Complete, offset, calculated.Reason};
    }
    // Nothing usable is left, as when the mismatched range began at 0, so the batch starts over.
    if (offset <= 0) {
        return {ResumeInspectionStatus::None, 0, calculated.Reason};
    }
    return {ResumeInspectionStatus::Resumable, offset, calculated.Reason};
}

}  // namespace brevantix
