#pragma once
// Checks of staged or published bytes against a receive checkpoint.
#include <functional>
#include <string>

#include "engine/receive/transfer_records.hpp"
#include "engine/transfer/virtual_batch_map.hpp"

namespace brevantix {

class StorageResumeInspector {
public:
    // Where a manifest file's bytes are; by default the staging folder joined with its relative path.
    using PathMapping = std::function<std::string(const NetworkManifestFile&)>;

    // True when the checkpoint names no range hash, or when the bytes of [RangeStart, SafeOffset) read from
    // the files hash to RangeHash. A range outside the batch or a file shorter than its share gives false.
    // Failures to open or read a file propagate. Blocks while it hashes.
    static bool VerifyCheckpoint(const NetworkManifest& manifest, const std::string& stagingPath,
                                 const TransferStorageCheckpoint& checkpoint, const PathMapping& mapping = {});
};

}  // namespace brevantix
