/*
 * Fixes how a list of files is laid out as one virtual byte range and how that layout reads as a
 * JSON manifest. Items are built by hand and passed to VirtualMapper::CreateMap, whose order,
 * offsets and total are compared with exact values. GetNetworkManifest derives the manifest from
 * the map, and CoreJsonContext turns it into text and back. A change in sort order, offset
 * arithmetic or JSON escaping therefore fails here.
 */
#include "engine/batch/virtual_batch_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>

#include "engine/core/errors.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"

namespace brevantix::virtual_batch_map_test {
namespace {

// With both defaults in use, two items that share a relative path and length are equal in full, so
// a case has to override time or absolute path to tell them apart.
TransferItem Item(std::string rel, int64_t len, int64_t time = 1, std::string abs = "/src") {
    return {std::move(abs), std::move(rel), len, time};
}

std::vector<std::string> Rels(const VirtualBatchMap& map) {
    std::vector<std::string> out;
    for (const auto& f : map.Files) out.push_back(f.RelativePath);
    return out;
}

TEST(VirtualMapper, LaysFilesEndToEndWithZeroLengthFilesInPlace) {
    // Each file starts where the one before it in sorted order ends: a.txt covers 0 to 10, b.txt
    // starts and ends at 10, c.txt covers 10 to 15. End offsets are exclusive, which is why an
    // empty file shares its start with its successor.
    auto map = VirtualMapper::CreateMap("id", {Item("c.txt", 5), Item("a.txt", 10), Item("b.txt", 0)});
    ASSERT_EQ(map.Files.size(), 3u);
    EXPECT_EQ(map.Files[0], MappedFile("/src", "a.txt", 10, 0, 10, 1));
    EXPECT_EQ(map.Files[1], MappedFile("/src", "b.txt", 0, 10, 10, 1));
    EXPECT_EQ(map.Files[2], MappedFile("/src", "c.txt", 5, 10, 15, 1));
    EXPECT_EQ(map.TotalVirtualBytes, 15);
    EXPECT_EQ(map.BatchId, "id");
}

TEST(VirtualMapper, EmptyListGivesEmptyMapAndManifest) {
    auto map = VirtualMapper::CreateMap("id", {});
    EXPECT_TRUE(map.Files.empty());
    EXPECT_EQ(map.TotalVirtualBytes, 0);
    auto manifest = map.GetNetworkManifest();
    EXPECT_TRUE(manifest.Files.empty());
    EXPECT_EQ(manifest.BatchId, "id");
}

// Comparing the raw UTF-8 bytes would fail the two surrogate cases: U+1F600 begins with byte F0,
// after the EE of U+E000, yet its first UTF-16 unit D83D is below E000.
TEST(VirtualMapper, CanonicalOrderIsUtf16Ordinal) {
    struct Case {
        std::string before, after;
    } cases[] = {
        {"Z.txt", "a.txt"},                 // upper case before lower case
        {"dir.txt", "dir/x"},               // '.' (U+002E) before '/' (U+002F)
        {"a", "a/b"},                       // prefix first
        {"\xC3\xA9", "\xE4\xB8\x80"},       // U+00E9 before U+4E00
        {"\xF0\x9F\x98\x80", "\xEE\x80\x80"},  // U+1F600 (surrogates D83D..) before U+E000
        {"\xED\x9F\xBF", "\xF0\x90\x80\x80"},  // U+D7FF before U+10000
    };
    for (const auto& c : cases) {
        // The items go in reversed, so a mapper that kept the input order would fail.
        auto map = VirtualMapper::CreateMap("id", {Item(c.after, 1), Item(c.before, 1)});
        EXPECT_EQ(Rels(map), (std::vector<std::string>{c.before, c.after})) << c.before << " vs " << c.after;
        EXPECT_LT(PathComparer::Compare(c.before, c.after), 0);
        EXPECT_GT(PathComparer::Compare(c.after, c.before), 0);
    }
}

TEST(VirtualMapper, AnyInputOrderGivesTheSameMap) {
    std::vector<TransferItem> items = {Item("b/x", 3), Item("a", 1), Item("Photos/empty/m.brevantix-temp", 0),
                                       Item("b/x", 2, 5, "/z"), Item("b/x", 2, 5, "/a"), Item("b/x", 2, 4)};
    // Upper-case P puts the marker at index 0 and "a" at index 1, so the four b/x items hold
    // indexes 2 to 5.
    auto reference = VirtualMapper::CreateMap("id", items);
    std::mt19937 rng(7);
    for (int i = 0; i < 10; ++i) {
        std::shuffle(items.begin(), items.end(), rng);
        EXPECT_EQ(VirtualMapper::CreateMap("id", items), reference);
    }
    // Same relative path: by length, then time, then absolute path.
    EXPECT_EQ(reference.Files[2].Length, 2);
    EXPECT_EQ(reference.Files[2].LastWriteTimeUtc, 4);
    EXPECT_EQ(reference.Files[3].AbsolutePath, "/a");
    EXPECT_EQ(reference.Files[4].AbsolutePath, "/z");
    EXPECT_EQ(reference.Files[5].Length, 3);
}

TEST(VirtualMapper, MarkerAfterLargeFileTakesNoBytes) {
    auto map = VirtualMapper::CreateMap("id", {Item("Photos/empty/m.brevantix-temp", 0), Item("Photos/a.jpg", 1 << 20)});
    ASSERT_EQ(map.Files.size(), 2u);
    // 'a' sorts before 'e', so the photo comes first and takes 0 to 1048576 (1 << 20); the marker
    // starts and ends at that offset.
    EXPECT_EQ(map.Files[1].VirtualStartByte, 1048576);
    EXPECT_EQ(map.Files[1].VirtualEndByte, 1048576);
}

TEST(VirtualMapper, OverflowingTotalFails) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    // max + 1 does not fit in int64_t and has to be detected, not wrapped; (max - 1) + 1 equals
    // max, the largest total allowed.
    EXPECT_THROW(VirtualMapper::CreateMap("id", {Item("a", max), Item("b", 1)}), std::overflow_error);
    EXPECT_NO_THROW(VirtualMapper::CreateMap("id", {Item("a", max - 1), Item("b", 1)}));
}

TEST(VirtualBatchMap, ManifestCarriesNoAbsolutePath) {
    auto map = VirtualMapper::CreateMap("id", {Item("a", 4, 9, "/secret/place/a")});
    auto manifest = map.GetNetworkManifest();
    ASSERT_EQ(manifest.Files.size(), 1u);
    // The whole entry is compared: relative path, length, start, end and time. The local path
    // stays behind in the map.
    EXPECT_EQ(manifest.Files[0], (NetworkManifestFile{"a", 4, 0, 4, DateTimeOffset{9, 0}}));
    EXPECT_EQ(manifest.TotalVirtualBytes, 4);
}

TEST(VirtualBatchMap, MarkerSuffixIgnoresAsciiCase) {
    EXPECT_TRUE(IsDirectoryMarkerPath("x/0123.brevantix-temp"));
    EXPECT_TRUE(IsDirectoryMarkerPath("x/0123.BREVANTIX-TEMP"));
    EXPECT_FALSE(IsDirectoryMarkerPath("x/0123.brevantix-tem"));
    // "temp" is shorter than the suffix, so the check must cope with a path that cannot hold it.
    EXPECT_FALSE(IsDirectoryMarkerPath("temp"));
}

}  // namespace
}  // namespace brevantix::virtual_batch_map_test

namespace brevantix::virtual_batch_map_test {
namespace {

TEST(ManifestJson, GoldenBytes) {
    const int64_t t = 638'501'556'302'500'000;  // 2024-05-01T10:20:30.25Z
    // Subtracting t % 10'000'000 drops the 2'500'000 ticks of the quarter second, so the marker's
    // time prints without a fraction. The last item's tick count is the Unix epoch.
    auto map = VirtualMapper::CreateMap(
        std::string(64, 'f'),
        {{"/home/u/x", "Top/a\xC3\xA9 & b+c.txt", 10, t}, {"/home/u/m", "Top/e/m.brevantix-temp", 0, t - t % 10'000'000},
         {"/home/u/z", "z|bar \"q\"", 5, 621'355'968'000'000'000}});
    const std::string json = CoreJsonContext::Default().Serialize(map.GetNetworkManifest());
    EXPECT_EQ(json,
              R"({"BatchId":")" + std::string(64, 'f') +
                  R"(","TotalVirtualBytes":15,"Files":[)"
                  R"({"RelativePath":"Top/a\u00E9 \u0026 b\u002Bc.txt","Length":10,"VirtualStartByte":0,"VirtualEndByte":10,"LastWriteTimeUtc":"2024-05-01T10:20:30.25+00:00"},)"
                  R"({"RelativePath":"Top/e/m.brevantix-temp","Length":0,"VirtualStartByte":10,"VirtualEndByte":10,"LastWriteTimeUtc":"2024-05-01T10:20:30+00:00"},)"
                  R"({"RelativePath":"z|bar \u0022q\u0022","Length":5,"VirtualStartByte":10,"VirtualEndByte":15,"LastWriteTimeUtc":"1970-01-01T00:00:00+00:00"}]})");
    // The three absolute paths share this prefix, so one search covers them all.
    EXPECT_EQ(json.find("/home/u"), std::string::npos);
    auto back = CoreJsonContext::Default().Deserialize<NetworkManifest>(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, map.GetNetworkManifest());
}

TEST(ManifestJson, EmptyMapHasEmptyFilesArray) {
    // The array must be written even when empty, because reading a manifest without Files throws.
    EXPECT_EQ(CoreJsonContext::Default().Serialize(VirtualMapper::CreateMap("id", {}).GetNetworkManifest()),
              R"({"BatchId":"id","TotalVirtualBytes":0,"Files":[]})");
}

TEST(ManifestJson, ContextReadRequiresBatchIdFilesAndPaths) {
    const auto& ctx = CoreJsonContext::Default();
    EXPECT_THROW(ctx.Deserialize<NetworkManifest>(R"({"Files":[]})"), InvalidDataException);
    EXPECT_THROW(ctx.Deserialize<NetworkManifest>(R"({"BatchId":"x"})"), InvalidDataException);
    EXPECT_THROW(ctx.Deserialize<NetworkManifest>(R"({"BatchId":"x","Files":[{"Length":1}]})"), InvalidDataException);
    // Only the identifying fields are required: numbers left out of the text read as 0.
    auto m = ctx.Deserialize<NetworkManifest>(R"({"BatchId":"x","Files":[{"RelativePath":"a"}]})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->TotalVirtualBytes, 0);
    EXPECT_EQ(m->Files.at(0).Length, 0);
}

}  // namespace
}  // namespace brevantix::virtual_batch_map_test
