/*
 * Chooses the offset from which an interrupted receive can go on. It first asks whether the
 * storage is still the one in the checkpoint, then whether the batch was already published, and
 * only then measures the staged files. The measured offset is capped by the checkpoint and falls
 * back further when the last range does not match its hash. Without a checkpoint the measured
 * result is returned as it is.
 */
#include <algorithm>

#include "engine/core/errors.hpp"
#include "engine/receive/storage_resume.hpp"
#include "engine/receive/transfer_storage.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"
#include "engine/receive/transfer_storage_finalizer.hpp"
#include "engine/receive/transfer_storage_probe.hpp"

namespace brevantix {

ResumeInspectionResult StorageResumeInspector::Inspect(const NetworkManifest& manifest, const std::string& stagingPath,
                                                       ITransferStorageCheckpointStore* store,
                                                       ITransferStorageProbe* probe) {
    using Status = ResumeInspectionStatus;
    ITransferStorageCheckpointStore& checkpoints = store ? *store : TransferStorageCheckpointStore::Default();
    ITransferStorageProbe& storage = probe ? *probe : TransferStorageProbe::Shared();

    const std::optional<TransferStorageCheckpoint> checkpoint = checkpoints.Load(manifest.BatchId, stagingPath);
    // Comes before the file checks: with another drive at this path, missing files would look like
    // lost data instead of absent storage.
    if (checkpoint && checkpoint->StorageIdentity) {
        try {
            if (!Matches(storage.ReadBlocking(stagingPath), *checkpoint->StorageIdentity))
                return {Status::StorageUnavailable, 0, "Restore the original drive or share to resume."};
        } catch (const IOException& e) {
            return {Status::StorageUnavailable, 0, e.what()};
        } catch (const TimeoutException& e) {
            return {Status::StorageUnavailable, 0, e.what()};
        }
    }
    if (checkpoint && TransferStorageFinalizer::TryGetFinalizedPath(manifest, stagingPath, *checkpoint))
        return {Status::Complete, manifest.TotalVirtualBytes, std::nullopt};
    // A stored publication decides the outcome here. Its files may have left the staging folder,
    // so measuring that folder would mislead.
    if (checkpoint && TransferStorageFinalizer::HasPublication(manifest, stagingPath, checkpoints)) {
        if (TransferStorageFinalizer::VerifyPublication(manifest, stagingPath, *checkpoint, checkpoints))
            return {Status::Complete, manifest.TotalVirtualBytes, std::nullopt};
        return {Status::Invalid, 0, "The staged/published transfer changed. Its files were kept for review."};
    }

    const ResumeInspectionResult staged = ResumeOffsetCalculator::Inspect(manifest, stagingPath);
    if ((staged.Status != Status::Resumable && staged.Status != Status::Complete) || !checkpoint) return staged;

    const std::int64_t safe = checkpoint->SafeOffset;
    const std::int64_t rangeStart = checkpoint->RangeStart;
    // Rejected before the offsets are used, because a range start above the safe offset, or either
    // one outside the batch, gives no usable resume point.
    if (safe < 0 || safe > manifest.TotalVirtualBytes || rangeStart < 0 || rangeStart > safe)
        return {Status::None, 0, "The saved checkpoint is inconsistent; retransmit the batch."};

    // With 50 MiB staged, a safe offset of 48 and a range start of 32, this gives 48; a hash
    // mismatch then lowers it to 32. With 40 MiB staged it goes to 32 without hashing.
    std::int64_t offset = std::min(staged.Offset, safe);
    if (checkpoint->RangeHash) {
        // Staged data short of the checkpoint, or a last range that does not hash as committed:
        // continue from the start of that range.
        if (offset < safe || !VerifyCheckpoint(manifest, stagingPath, *checkpoint))
            offset = std::min(offset, rangeStart);
    }
    // Both conditions are needed: a fully staged batch whose checkpoint stops earlier is reported
    // as resumable, so the uncommitted tail is received again.
    if (offset == manifest.TotalVirtualBytes && staged.Status == Status::Complete)
        return {Status::Complete, offset, std::nullopt};
    if (offset > 0) return {Status::Resumable, offset, std::nullopt};
    return {Status::None, 0, std::nullopt};
}

}  // namespace brevantix
