#pragma once
// Checks of staged or published bytes against a receive checkpoint.
#include <functional>
#include <string>

#include "engine/batch/transfer_records.hpp"
#include "engine/batch/resume_offset_calculator.hpp"
#include "engine/batch/virtual_batch_map.hpp"

namespace brevantix {

class ITransferStorageCheckpointStore;
class ITransferStorageProbe;

class StorageResumeInspector {
public:
    // Where a manifest file's bytes are; by default the staging folder joined with its relative path.
    using PathMapping = std::function<std::string(const NetworkManifestFile&)>;

    // True when the checkpoint names no range hash, or when the bytes of [RangeStart, SafeOffset) read from
    // the files hash to RangeHash. A range outside the batch or a file shorter than its share gives false.
    // Failures to open or read a file propagate. Blocks while it hashes.
    static bool VerifyCheckpoint(const NetworkManifest& manifest, const std::string& stagingPath,
                                 const TransferStorageCheckpoint& checkpoint, const PathMapping& mapping = {});

    // From which offset a receive into `stagingPath` can continue, judged by the batch's checkpoint
    // and by what is on disk: StorageUnavailable when the storage that held the staging folder is
    // missing or replaced, Complete for a finished (and unchanged) publication, Invalid for a
    // publication changed afterwards, otherwise the staged offset capped by the checkpoint (back to
    // the start of the last committed range when that range is torn). Blocks its thread (identity
    // read bounded by the probe's limits, range hashing). No store: the default one; no probe: the
    // shared one. Failures of the range check propagate.
    static ResumeInspectionResult Inspect(const NetworkManifest& manifest, const std::string& stagingPath,
                                          ITransferStorageCheckpointStore* store = nullptr,
                                          ITransferStorageProbe* probe = nullptr);
};

}  // namespace brevantix
