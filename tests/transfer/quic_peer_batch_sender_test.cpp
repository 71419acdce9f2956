#include "engine/transfer/quic_peer_batch_sender.hpp"

#include <gtest/gtest.h>

namespace brevantix {
namespace {

using Folders = std::vector<std::string>;

// /a/x.bin [0, 4), /a/empty.bin [4, 4), /b/y.bin [4, 10), /a/z.bin [10, 12), and a name without a folder at 12.
VirtualBatchMap Map() {
    VirtualBatchMap map;
    map.Files = {{"/a/x.bin", "x.bin", 4, 0, 4, 0},
                 {"/a/empty.bin", "empty.bin", 0, 4, 4, 0},
                 {"/b/y.bin", "y.bin", 6, 4, 10, 0},
                 {"/a/z.bin", "z.bin", 2, 10, 12, 0},
                 {"m", "m", 0, 12, 12, 0}};
    map.TotalVirtualBytes = 12;
    return map;
}

TEST(PeerBatchSenderSourceFolders, EachFolderOnceInBatchOrder) {
    const VirtualBatchMap map = Map();
    EXPECT_EQ(PeerBatchSender::SourceFolders(map), (Folders{"/a", "/b", "m"}));
    struct Case {
        std::int64_t Offset, Count;
        Folders Expected;
    } cases[] = {
        {0, 4, {"/a"}},                     // x alone: the empty file starts where the range ends
        {0, 5, {"/a", "/b"}},               // x, the empty file and the first byte of y
        {4, 6, {"/b"}},                     // y alone: the empty file ends where the range starts
        {9, 2, {"/b", "/a"}},               // the last byte of y, then z
        {11, 1 << 20, {"/a", "m"}},         // z and the entry at the end of the batch
        {5, INT64_MAX, {"/b", "/a", "m"}},  // an end past the 64-bit range stops at the last entry
    };
    for (const auto& c : cases)
        EXPECT_EQ(PeerBatchSender::SourceFolders(map, c.Offset, c.Count), c.Expected) << c.Offset << "+" << c.Count;
}

}  // namespace
}  // namespace brevantix
