#pragma once
// A batch as one contiguous virtual byte range: scanned items, mapped files, the map and its manifest.
// Times are UTC ticks (100 ns since 0001-01-01). Records are immutable by convention.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/json/core_json_context.hpp"
#include "engine/core/time.hpp"

namespace brevantix {

// One scanned file of a batch (or an empty-folder marker: length 0, AbsolutePath = the folder).
struct TransferItem {
    std::string AbsolutePath;
    std::string RelativePath;  // "/"-separated, inside the batch
    int64_t Length = 0;
    int64_t LastWriteTimeUtc = 0;  // ticks

    bool operator==(const TransferItem&) const = default;
};

// One file placed in the virtual range [VirtualStartByte, VirtualEndByte).
struct MappedFile {
    MappedFile() = default;
    MappedFile(std::string absolutePath, std::string relativePath, int64_t length, int64_t virtualStartByte,
               int64_t virtualEndByte, int64_t lastWriteTimeUtc)
        : AbsolutePath(std::move(absolutePath)),
          RelativePath(std::move(relativePath)),
          Length(length),
          VirtualStartByte(virtualStartByte),
          VirtualEndByte(virtualEndByte),
          LastWriteTimeUtc(lastWriteTimeUtc) {}

    std::string AbsolutePath;  // empty in a map rebuilt from a received manifest
    std::string RelativePath;
    int64_t Length = 0;
    int64_t VirtualStartByte = 0;
    int64_t VirtualEndByte = 0;
    int64_t LastWriteTimeUtc = 0;  // ticks

    bool operator==(const MappedFile&) const = default;
};

struct VirtualBatchMap {
    // One file of the manifest offered to the peer; never carries the absolute path.
    struct NetworkManifestFile {
        std::string RelativePath;
        int64_t Length = 0;
        int64_t VirtualStartByte = 0;
        int64_t VirtualEndByte = 0;
        DateTimeOffset LastWriteTimeUtc;  // offset zero when made from a map

        bool operator==(const NetworkManifestFile&) const = default;
    };

    struct NetworkManifest {
        std::string BatchId;
        int64_t TotalVirtualBytes = 0;
        std::vector<NetworkManifestFile> Files;

        bool operator==(const NetworkManifest&) const = default;
    };

    std::string BatchId;
    std::vector<MappedFile> Files;  // canonical order, contiguous from 0 when built by CreateMap
    int64_t TotalVirtualBytes = 0;

    NetworkManifest GetNetworkManifest() const;

    bool operator==(const VirtualBatchMap&) const = default;
};

using NetworkManifest = VirtualBatchMap::NetworkManifest;
using NetworkManifestFile = VirtualBatchMap::NetworkManifestFile;

// The manifest travels as CoreJsonContext JSON: members in declaration order under their property names.
constexpr auto JsonRecordTableOf(std::type_identity<NetworkManifestFile>) {
    using R = NetworkManifestFile;
    return JsonRecordTable<R>("NetworkManifestFile", JsonField("RelativePath", &R::RelativePath, JsonRule::Required),
                              JsonField("Length", &R::Length), JsonField("VirtualStartByte", &R::VirtualStartByte),
                              JsonField("VirtualEndByte", &R::VirtualEndByte),
                              JsonField("LastWriteTimeUtc", &R::LastWriteTimeUtc));
}

constexpr auto JsonRecordTableOf(std::type_identity<NetworkManifest>) {
    using R = NetworkManifest;
    return JsonRecordTable<R>("NetworkManifest", JsonField("BatchId", &R::BatchId, JsonRule::Required),
                              JsonField("TotalVirtualBytes", &R::TotalVirtualBytes),
                              JsonField("Files", &R::Files, JsonRule::Required));
}

BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, NetworkManifestFile)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, std::vector<NetworkManifestFile>)
BREVANTIX_JSON_CONTEXT_TYPE(CoreJsonContext, NetworkManifest)

class VirtualMapper {
public:
    // Lays the items end to end in canonical order. Throws std::overflow_error when the total
    // leaves the 64-bit range.
    static VirtualBatchMap CreateMap(std::string batchId, const std::vector<TransferItem>& items);
};

// Suffix of empty-folder marker names.
inline constexpr std::string_view kDirectoryMarkerSuffix = ".brevantix-temp";

// True when the path ends with the marker suffix (ASCII letters compared without case).
bool IsDirectoryMarkerPath(std::string_view relativePath);

// a + b, throwing std::overflow_error instead of wrapping.
int64_t CheckedAdd(int64_t a, int64_t b);

}  // namespace brevantix
