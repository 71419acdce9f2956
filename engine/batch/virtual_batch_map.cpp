/*
 * Places a batch's files end to end on one virtual byte range and copies that layout into the
 * manifest offered to a peer. CreateMap orders the items first and then carries a running offset,
 * whose last value is the total size.
 */
#include "engine/batch/virtual_batch_map.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "engine/batch/virtual_batch_scanner.hpp"

namespace brevantix {

int64_t CheckedAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    // The builtin reports overflow through its result; a plain signed addition that overflows is
    // undefined behaviour.
    if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error("Arithmetic operation resulted in an overflow.");
    return sum;
}

bool IsDirectoryMarkerPath(std::string_view relativePath) {
    if (relativePath.size() < kDirectoryMarkerSuffix.size()) return false;
    auto tail = relativePath.substr(relativePath.size() - kDirectoryMarkerSuffix.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i];
        // Lowers the path's letters but not the constant's, so kDirectoryMarkerSuffix has to stay
        // in lower case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kDirectoryMarkerSuffix[i]) return false;
    }
    return true;
}

VirtualBatchMap::NetworkManifest VirtualBatchMap::GetNetworkManifest() const {
    NetworkManifest manifest;
    manifest.BatchId = BatchId;
    manifest.TotalVirtualBytes = TotalVirtualBytes;
    manifest.Files.reserve(Files.size());
    for (const auto& f : Files)
        manifest.Files.push_back({f.RelativePath, f.Length, f.VirtualStartByte, f.VirtualEndByte,
                                  DateTimeOffset{f.LastWriteTimeUtc, 0}});
    return manifest;
}

VirtualBatchMap VirtualMapper::CreateMap(std::string batchId, const std::vector<TransferItem>& items) {
    std::vector<TransferItem> ordered = VirtualBatchScanner::OrderCanonical(items);
    spdlog::debug("[Mapper] Creating virtual map for {} items, BatchId: {}", ordered.size(), batchId);
    VirtualBatchMap map;
    map.BatchId = std::move(batchId);
    map.Files.reserve(ordered.size());
    int64_t offset = 0;
    for (auto& item : ordered) {
        // Lengths 5, 0 and 3 give [0,5), [5,5) and [5,8) with a total of 8; an empty item occupies
        // no bytes.
        int64_t end = CheckedAdd(offset, item.Length);
        map.Files.emplace_back(std::move(item.AbsolutePath), std::move(item.RelativePath), item.Length, offset, end,
                               item.LastWriteTimeUtc);
        offset = end;
    }
    spdlog::debug("[Mapper] Map created. Total virtual bytes: {}", offset);
    map.TotalVirtualBytes = offset;
    return map;
}

}  // namespace brevantix
