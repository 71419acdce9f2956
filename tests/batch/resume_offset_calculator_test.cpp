#include "engine/batch/resume_offset_calculator.hpp"

#include <gtest/gtest.h>

#include "tests/batch/batch_test_util.hpp"

namespace brevantix {

void PrintTo(const ResumeInspectionResult& r, std::ostream* os) {
    *os << "{" << static_cast<int>(r.Status) << ", " << r.Offset << ", " << r.Reason.value_or("(none)") << "}";
}

namespace {

using testkit::TempDir;
using testkit::WriteFile;
namespace fs = std::filesystem;
using S = ResumeInspectionStatus;

NetworkManifest Manifest(std::vector<std::pair<std::string, int64_t>> files) {
    NetworkManifest m{std::string(64, 'a'), 0, {}};
    for (auto& [rel, len] : files) {
        m.Files.push_back({rel, len, m.TotalVirtualBytes, m.TotalVirtualBytes + len, DateTimeOffset{1, 0}});
        m.TotalVirtualBytes += len;
    }
    return m;
}

TEST(ResumeOffsets, StagedStatesTable) {
    const auto three = Manifest({{"f1", 100}, {"d/f2", 200}, {"f3", 50}});
    const auto withMarker = Manifest({{"f1", 100}, {"e/m.brevantix-temp", 0}, {"z", 0}});
    const auto alternating = Manifest({{"a/x", 10}, {"b/y", 10}, {"a/z", 10}});
    struct Case {
        const char* name;
        NetworkManifest manifest;
        std::vector<std::pair<std::string, size_t>> staged;  // size, or npos for a folder
        std::vector<std::string> folders;
        ResumeInspectionResult expected;
    } cases[] = {
        {"empty staging", three, {}, {}, {S::None, 0, {}}},
        {"prefix", three, {{"f1", 100}, {"d/f2", 40}}, {}, {S::Resumable, 140, {}}},
        {"empty later files", three, {{"f1", 100}, {"d/f2", 40}, {"f3", 0}}, {}, {S::Resumable, 140, {}}},
        {"data after a gap", three, {{"f1", 100}, {"f3", 10}}, {},
         ResumeOffsetCalculator::Invalid("Staged file 'f3' contains data after a gap.")},
        {"larger than manifest", three, {{"f1", 101}}, {},
         ResumeOffsetCalculator::Invalid("Staged file 'f1' is larger than its manifest length.")},
        {"folder instead of file", three, {{"f1", 100}}, {"d/f2"},
         ResumeOffsetCalculator::Invalid("Staged path 'd/f2' is a directory instead of a file.")},
        {"complete", three, {{"f1", 100}, {"d/f2", 200}, {"f3", 50}}, {}, {S::Complete, 350, {}}},
        {"complete with markers", withMarker, {{"f1", 100}, {"z", 0}}, {"e"}, {S::Complete, 100, {}}},
        {"marker folder missing", withMarker, {{"f1", 100}, {"z", 0}}, {}, {S::Resumable, 100, {}}},
        {"a file where a folder belongs", three, {{"f1", 100}, {"d", 1}}, {}, {S::Resumable, 100, {}}},
        {"folders taken in turn", alternating, {{"a/x", 10}, {"b/y", 10}, {"a/z", 10}}, {}, {S::Complete, 30, {}}},
        {"a file missing in a folder taken again", alternating, {{"a/x", 10}, {"b/y", 10}}, {},
         {S::Resumable, 20, {}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir / "stage");
        for (const auto& [rel, size] : c.staged) WriteFile(dir / "stage" / rel, std::string(size, 'x'));
        for (const auto& f : c.folders) fs::create_directories(dir / "stage" / f);
        EXPECT_EQ(ResumeOffsetCalculator::Inspect(c.manifest, (dir / "stage").string()), c.expected) << c.name;
    }
}

TEST(ResumeOffsets, InconsistentManifestsAreInvalid) {
    auto hole = Manifest({{"a", 10}, {"b", 10}});
    hole.Files[1].VirtualStartByte = 11;
    hole.Files[1].VirtualEndByte = 21;
    auto overlap = Manifest({{"a", 10}, {"b", 10}});
    overlap.Files[1].VirtualStartByte = 9;
    auto inconsistent = Manifest({{"a", 10}});
    inconsistent.Files[0].VirtualEndByte = 9;
    auto total = Manifest({{"a", 10}});
    total.TotalVirtualBytes = 11;
    auto negativeTotal = Manifest({});
    negativeTotal.TotalVirtualBytes = -1;
    auto overflow = Manifest({{"a", 10}});
    overflow.Files.push_back({"b", INT64_MAX, 10, 0, DateTimeOffset{1, 0}});
    auto negativeLength = Manifest({{"neg", -1}});
    negativeLength.TotalVirtualBytes = 0;
    struct Case {
        NetworkManifest manifest;
        std::string reason;
    } cases[] = {
        {hole, "Manifest file 'b' does not start at the expected offset."},
        {overlap, "Manifest file 'b' does not start at the expected offset."},
        {inconsistent, "Manifest file 'a' has an inconsistent virtual range."},
        {total, "Manifest total byte count does not match its file ranges."},
        {negativeTotal, "Manifest total byte count is negative."},
        {overflow, "Manifest file 'b' overflows the virtual range."},
        {Manifest({{"../escape", 1}}), "Manifest file '../escape' escapes the staging folder."},
        {Manifest({{"/abs", 1}}), "Manifest file entry 0 has an unsafe path."},
        {Manifest({{"a", 1}, {"x/../a", 1}}), "Manifest path 'x/../a' is duplicated."},
        {Manifest({{"a/b", 1}, {"a/./b", 1}}), "Manifest path 'a/./b' is duplicated."},
        {Manifest({{"a//b", 1}, {"a/b", 1}}), "Manifest path 'a/b' is duplicated."},
        {Manifest({{"a/b/", 1}, {"a/b", 1}}), "Manifest path 'a/b' is duplicated."},
        {Manifest({{"a\\b", 1}, {"a/b", 1}}), "Manifest path 'a/b' is duplicated."},
        {Manifest({{"a/..b", 1}, {"a/..b/../..b", 1}}), "Manifest path 'a/..b/../..b' is duplicated."},
        {negativeLength, "Manifest file 'neg' has a negative length."},
    };
    TempDir dir;
    for (const auto& c : cases)
        EXPECT_EQ(ResumeOffsetCalculator::Inspect(c.manifest, (dir / "stage").string()),
                  ResumeOffsetCalculator::Invalid(c.reason));
    EXPECT_EQ(ResumeOffsetCalculator::Inspect(Manifest({}), "  "),
              ResumeOffsetCalculator::Invalid("Staging folder path is missing."));
}

TEST(ResumeOffsets, CaseVariantsAreTwoTargets) {
    TempDir dir;
    WriteFile(dir / "stage/A", "1");
    WriteFile(dir / "stage/a", "2");
    EXPECT_EQ(ResumeOffsetCalculator::Inspect(Manifest({{"A", 1}, {"a", 1}}), (dir / "stage").string()).Status,
              S::Complete);
}

TEST(SnapshotRestore, MatchesSavedFilesAgainstCurrentItems) {
    auto saved = Manifest({{"P/a", 5}, {"P/e/m.brevantix-temp", 0}, {"P/b", 7}});
    std::vector<TransferItem> current = {{"/x/b", "P\\b", 7, 1}, {"/x/a", "/P/a/", 5, 1}};
    auto ok = SnapshotResume::Restore(current, saved);
    EXPECT_TRUE(ok.Success());
    ASSERT_EQ(ok.Items.size(), 2u);
    EXPECT_EQ(ok.Items[0].AbsolutePath, "/x/a");

    struct Case {
        std::vector<TransferItem> current;
        std::string reason;
    } cases[] = {
        {{{"/x/a", "P/a", 5, 1}}, "'P/b' no longer exists in the project. Restart the transfer to use the current files."},
        {{{"/x/a", "P/a", 6, 1}, {"/x/b", "P/b", 7, 1}}, "'P/a' changed size since the transfer was saved. Restart the transfer."},
        {{{"/x/a", "P/a", 5, 2}, {"/x/b", "P/b", 7, 1}}, "'P/a' was modified since the transfer was saved. Restart the transfer."},
    };
    for (const auto& c : cases) {
        auto r = SnapshotResume::Restore(c.current, saved);
        EXPECT_FALSE(r.Success());
        EXPECT_TRUE(r.Items.empty());
        EXPECT_EQ(r.FailureReason, c.reason);
    }
}

}  // namespace
}  // namespace brevantix
