#include "engine/batch/top_level_transfer_selection.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "engine/core/errors.hpp"

namespace brevantix {
namespace {

using TS = TopLevelTransferSelection;

VirtualBatchMap Map(std::vector<std::pair<std::string, int64_t>> files) {
    std::vector<TransferItem> items;
    for (auto& [rel, len] : files) items.push_back({"/src/" + rel, rel, len, 7});
    return VirtualMapper::CreateMap("batch", items);
}

std::string Message(const std::function<void()>& f) {
    try {
        f();
    } catch (const ArgumentException& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(TopLevelSelection, ItemNames) {
    EXPECT_EQ(TS::ItemName("a\\b\\c.txt"), "a");
    EXPECT_EQ(TS::ItemName("a/b/c.txt"), "a");
    EXPECT_EQ(TS::ItemName("c.txt"), "c.txt");
    EXPECT_EQ(TS::ItemName(""), "");
    NetworkManifest m{"id", 0, {{"a/1", 0, 0, 0, {}}, {"b/2", 0, 0, 0, {}}, {"a/3", 0, 0, 0, {}}}};
    EXPECT_EQ(TS::ItemNames(m), (std::vector<std::string>{"a", "b"}));
}

TEST(TopLevelSelection, RejectRenumbersTheRange) {
    auto map = Map({{"a", 10}, {"b/x", 20}, {"b/empty/m.brevantix-temp", 0}, {"c", 30}});
    auto reduced = TS::Reject(map, {"a"});
    ASSERT_EQ(reduced.Files.size(), 3u);
    EXPECT_EQ(reduced.TotalVirtualBytes, 50);
    EXPECT_EQ(reduced.Files[0].RelativePath, "b/empty/m.brevantix-temp");
    EXPECT_EQ(reduced.Files[1].VirtualStartByte, 0);
    EXPECT_EQ(reduced.Files[2].VirtualStartByte, 20);
    EXPECT_EQ(reduced.BatchId, "batch");

    auto none = TS::Reject(map, {"a", "b", "c", "c"});
    EXPECT_TRUE(none.Files.empty());
    EXPECT_EQ(none.TotalVirtualBytes, 0);
    EXPECT_EQ(none.BatchId, "batch");
    EXPECT_EQ(TS::Reject(map, {}), map);
    EXPECT_EQ(TS::Reject(map.GetNetworkManifest(), {"a"}), reduced.GetNetworkManifest());
}

TEST(TopLevelSelection, RefusedNamesMustBeOfferedTopLevelNames) {
    auto map = Map({{"Photos/a", 1}, {"b", 1}});
    const std::string bad = "Rejected items must be exact top-level names from the offered manifest.";
    for (std::string name : {"photos", "Photos/a", "", "zzz", "Photos\\a"})
        EXPECT_EQ(Message([&] { TS::Reject(map, {name}); }), bad) << name;
}

TEST(TopLevelSelection, RenumberingOverflowFails) {
    VirtualBatchMap map{"id", {MappedFile("", "a", std::numeric_limits<int64_t>::max(), 0, 0, 0), MappedFile("", "b", 1, 0, 0, 0)}, 0};
    EXPECT_THROW(TS::Reject(map, {}), std::overflow_error);
}

TEST(TopLevelSelection, SourcePathsForManifest) {
    auto manifest = TS::Reject(Map({{"Folder/x", 1}, {"file.txt", 1}, {"other.txt", 1}}).GetNetworkManifest(),
                               {"other.txt"});
    EXPECT_EQ(TS::SourcePathsForManifest({"/home/u/Folder/", "/home/u/file.txt", "/home/u/other.txt", "/"}, manifest),
              (std::vector<std::string>{"/home/u/Folder/", "/home/u/file.txt", "/"}));
}

TEST(TopLevelSelection, RejectedItemsForResume) {
    auto offered = Map({{"a/1", 5}, {"b/2", 6}, {"c", 7}}).GetNetworkManifest();
    EXPECT_TRUE(TS::RejectedItemsForResume(offered, offered).empty());
    auto saved = TS::Reject(offered, {"b"});
    EXPECT_EQ(TS::RejectedItemsForResume(offered, saved), (std::vector<std::string>{"b"}));

    auto changed = offered;
    changed.Files[2].LastWriteTimeUtc.Ticks += 1;
    EXPECT_EQ(Message([&] { TS::RejectedItemsForResume(changed, saved); }),
              "The offered files do not match the saved approval.");
    auto longer = Map({{"a/1", 6}, {"b/2", 6}, {"c", 7}}).GetNetworkManifest();
    EXPECT_EQ(Message([&] { TS::RejectedItemsForResume(longer, saved); }),
              "The offered files do not match the saved approval.");
    auto other = offered;
    other.BatchId = "other";
    EXPECT_EQ(Message([&] { TS::RejectedItemsForResume(other, saved); }), "The saved approval belongs to another batch.");
}

}  // namespace
}  // namespace brevantix
