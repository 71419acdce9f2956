#include "engine/batch/virtual_chunk_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/batch/batch_file_system.hpp"
#include "engine/core/errors.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "tests/batch/batch_test_util.hpp"

namespace brevantix {
namespace {

using testkit::TempDir;
using testkit::WriteFile;
namespace fs = std::filesystem;

// S/a (10 bytes), S/b/empty marker, S/c (5 bytes), S/d (0 bytes)
class ChunkReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(m_dir / "S/a", "0123456789");
        fs::create_directories(m_dir / "S/b/empty");
        WriteFile(m_dir / "S/c", "abcde");
        WriteFile(m_dir / "S/d", "");
        m_map = VirtualMapper::CreateMap("id", VirtualBatchScanner::ScanSelection({(m_dir / "S").string()}));
    }
    std::string Read(VirtualChunkReadSession& reader, int64_t offset, size_t size) {
        std::vector<uint8_t> buffer(size);
        int32_t n = reader.ReadChunk(offset, buffer);
        return std::string(buffer.begin(), buffer.begin() + n);
    }
    template <class E>
    std::string Failure(VirtualChunkReadSession& reader, int64_t offset, size_t size) {
        try {
            Read(reader, offset, size);
        } catch (const E& e) {
            return e.what();
        }
        return "(no failure)";
    }
    TempDir m_dir;
    VirtualBatchMap m_map;
};

TEST_F(ChunkReaderTest, ReadsAcrossFileBoundariesAndSkipsEmptyEntries) {
    ASSERT_EQ(m_map.TotalVirtualBytes, 15);
    ASSERT_EQ(m_map.Files.size(), 4u);
    VirtualChunkReadSession reader(m_map);
    EXPECT_EQ(Read(reader, 0, 15), "0123456789abcde");
    EXPECT_EQ(Read(reader, 12, 64), "cde");  // short at the end of the range
    EXPECT_EQ(Read(reader, 3, 4), "3456");   // backwards after a later read
    EXPECT_EQ(Read(reader, 8, 4), "89ab");
    std::vector<uint8_t> none;
    EXPECT_EQ(reader.ReadChunk(15, none), 0);
    // Any byte from any place, backwards and in strides across the empty entries.
    const std::string all = "0123456789abcde";
    for (int64_t offset = 14; offset >= 0; --offset) EXPECT_EQ(Read(reader, offset, 1), all.substr(offset, 1));
    for (int64_t offset : {9, 10, 0, 14, 4, 11, 9}) EXPECT_EQ(Read(reader, offset, 2), all.substr(offset, 2));
}

TEST_F(ChunkReaderTest, OffsetsOutsideTheRangeFail) {
    VirtualChunkReadSession reader(m_map);
    EXPECT_EQ(Failure<ArgumentOutOfRangeException>(reader, 15, 1),
              "Offset 15 is out of bounds for a map of 15 total bytes. (Parameter 'requestedVirtualOffset')");
    EXPECT_NE(Failure<ArgumentOutOfRangeException>(reader, -1, 1), "(no failure)");
    VirtualBatchMap empty;
    VirtualChunkReadSession emptyReader(empty);
    EXPECT_NE(Failure<ArgumentOutOfRangeException>(emptyReader, 0, 1), "(no failure)");
}

TEST_F(ChunkReaderTest, DetectsSourcesThatChangedAfterTheScan) {
    // S/c is opened after the change; S/a is open (its first four bytes read) when it changes.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string message;
    } cases[] = {
        {"truncated", [](const fs::path& d) { fs::resize_file(d / "S/c", 2); },
         "S/c: the file changed while the transfer was in progress."},
        {"grown", [](const fs::path& d) { WriteFile(d / "S/c", "abcdefgh"); },
         "S/c: the file changed while the transfer was in progress."},
        {"touched", [](const fs::path& d) { testing::SetMtime(d / "S/c", testing::Mtime(d / "S/c") + 1); },
         "S/c: the file was modified while the transfer was in progress."},
        {"open and truncated", [](const fs::path& d) { fs::resize_file(d / "S/a", 6); },
         "S/a: the file changed while the transfer was in progress."},
        {"open and touched", [](const fs::path& d) { testing::SetMtime(d / "S/a", testing::Mtime(d / "S/a") + 1); },
         "S/a: the file was modified while the transfer was in progress."},
    };
    for (const auto& c : cases) {
        SetUp();
        VirtualChunkReadSession reader(m_map);
        EXPECT_EQ(Read(reader, 0, 4), "0123");
        c.change(m_dir.Path());
        EXPECT_EQ(Failure<SenderFileChangedException>(reader, 4, 11), c.message) << c.name;
        reader.Dispose();
        fs::remove_all(m_dir / "S");
    }
}

TEST_F(ChunkReaderTest, DeletedSources) {
    {
        VirtualChunkReadSession reader(m_map);
        fs::remove(m_dir / "S/c");  // not yet open
        try {
            Read(reader, 10, 5);
            FAIL();
        } catch (const TransferSourceUnavailableException& e) {
            EXPECT_EQ(e.Path(), "S/c");
        }
    }
    SetUp();
    VirtualChunkReadSession reader(m_map);
    EXPECT_EQ(Read(reader, 0, 2), "01");
    fs::remove(m_dir / "S/a");  // deleted while open
    EXPECT_EQ(Failure<SenderFileChangedException>(reader, 2, 2),
              "S/a: the file was modified while the transfer was in progress.");
}

TEST_F(ChunkReaderTest, LockedSourceAndReopenAfterDispose) {
    VirtualChunkReadSession reader(m_map);
    {
        testing::ExclusiveLock lock(m_dir / "S/c");
        EXPECT_EQ(Failure<SenderFileLockedException>(reader, 10, 5), "S/c: file is locked by another process.");
    }
    reader.Dispose();
    EXPECT_EQ(Read(reader, 11, 2), "bc");
    reader.Dispose();
    EXPECT_EQ(Read(reader, 13, 2), "de");  // reopens and positions inside the file
}

// A source the user may not read, or one failing to open for another cause, is not reported as locked, both while
// reading and in the check before a send.
TEST_F(ChunkReaderTest, UnreadableSourceCarriesItsCause) {
    const std::string c = (m_dir / "S/c").string();
    for (const auto& [err, expected] :
         std::vector<std::pair<int, std::string>>{{EACCES, "S/c: you do not have permission to read this file."},
                                                  {EIO, "S/c: the file could not be opened (Input/output error)."}}) {
        batchfs::SetFaultInjector([&, err = err](std::string_view path) { return path == c ? err : 0; });
        VirtualChunkReadSession reader(m_map);
        EXPECT_EQ(Failure<SenderFileUnreadableException>(reader, 10, 5), expected);
        // The check stats the path after a failed open; only the open fails, as for a file of mode 000.
        int calls = 0;
        batchfs::SetFaultInjector(
            [&, err = err](std::string_view path) { return path == c && calls++ % 2 == 0 ? err : 0; });
        std::string checked = "(none)";
        try {
            if (const std::exception_ptr failure = CheckMappedSources(m_map)) std::rethrow_exception(failure);
        } catch (const SenderFileUnreadableException& e) {
            checked = e.what();
        } catch (...) {
            checked = "(other)";
        }
        EXPECT_EQ(checked, expected);
        batchfs::SetFaultInjector({});
    }
}

// A request over hundreds of small files is read in groups on several threads: the bytes land in order whatever
// the cuts, and of several changed files the first in batch order is reported.
TEST(ChunkReaderManyFiles, ReadsInBatchOrderAndReportsTheFirstChange) {
    TempDir dir;
    constexpr int kFiles = 300;
    auto name = [](int i) { return fmt::format("S/f{:03}", i); };
    std::string all;
    for (int i = 0; i < kFiles; ++i) {
        const std::string content = fmt::format("<{}:{}>", i, std::string(static_cast<size_t>(i % 7), 'a' + i % 26));
        WriteFile(dir / name(i), content);
        all += content;
        if (i % 50 == 0) fs::create_directories(dir / fmt::format("S/f{:03}-empty", i));  // markers between files
    }
    const VirtualBatchMap map =
        VirtualMapper::CreateMap("id", VirtualBatchScanner::ScanSelection({(dir / "S").string()}));
    ASSERT_EQ(map.TotalVirtualBytes, static_cast<int64_t>(all.size()));
    VirtualChunkReadSession reader(map);
    auto read = [&](int64_t offset, size_t size) {
        std::vector<uint8_t> buffer(size);
        const int32_t n = reader.ReadChunk(offset, buffer);
        return std::string(buffer.begin(), buffer.begin() + n);
    };
    const auto total = static_cast<size_t>(map.TotalVirtualBytes);
    EXPECT_EQ(read(0, total), all);
    EXPECT_EQ(read(0, total + 100), all);  // short at the end of the range
    for (const auto& [offset, size] : std::vector<std::pair<size_t, size_t>>{{3, total - 7}, {101, 1500}, {977, 64}})
        EXPECT_EQ(read(static_cast<int64_t>(offset), size), all.substr(offset, size)) << offset << "+" << size;

    testing::SetMtime(dir / name(250), testing::Mtime(dir / name(250)) + 1);
    fs::resize_file(dir / name(120), 1);
    try {
        read(0, total);
        ADD_FAILURE() << "no failure";
    } catch (const SenderFileChangedException& e) {
        EXPECT_EQ(std::string(e.what()), "S/f120: the file changed while the transfer was in progress.");
    }
    std::vector<uint8_t> buffer(total);
    EXPECT_THROW(reader.ReadChunk(0, buffer, testing::CancelledToken()), OperationCanceledException);
}

// Enough files that the check runs on several threads: whatever thread meets a failure first, the one reported is
// that of the first failing file in map order.
TEST(CheckMappedSources, ReportsTheFirstFailingFileInMapOrder) {
    TempDir dir;
    constexpr int kFiles = 3000;
    auto name = [](int i) { return fmt::format("S/f{:04}", i); };
    for (int i = 0; i < kFiles; ++i) WriteFile(dir / name(i), "x");
    fs::create_directories(dir / "S/g/empty");
    const VirtualBatchMap map =
        VirtualMapper::CreateMap("id", VirtualBatchScanner::ScanSelection({(dir / "S").string()}));
    auto message = [&]() -> std::string {
        const std::exception_ptr failure = CheckMappedSources(map);
        if (!failure) return "(none)";
        try {
            std::rethrow_exception(failure);
        } catch (const SenderFileLockedException& e) {
            return std::string("locked ") + e.what();
        } catch (const SenderFileChangedException& e) {
            return std::string("changed ") + e.what();
        }
        return "(other)";
    };
    EXPECT_EQ(message(), "(none)");
    // Each step breaks a file before all broken so far.
    WriteFile(dir / name(2900), "xy");
    EXPECT_EQ(message(), "changed S/f2900: the file changed before the transfer could start.");
    testing::ExclusiveLock lock(dir / name(2100));
    EXPECT_EQ(message(), "locked S/f2100: file is locked by another process.");
    testing::SetMtime(dir / name(1500), testing::Mtime(dir / name(1500)) + 1);
    EXPECT_EQ(message(), "changed S/f1500: the file was modified before the transfer could start.");
    fs::remove(dir / name(700));
    EXPECT_EQ(message(), "changed S/f0700: the file was moved or deleted before the transfer could start.");
    EXPECT_THROW(CheckMappedSources(map, testing::CancelledToken()), OperationCanceledException);
}

TEST_F(ChunkReaderTest, CancellationStopsTheRead) {
    VirtualChunkReadSession reader(m_map);
    std::vector<uint8_t> buffer(4);
    EXPECT_THROW(reader.ReadChunk(0, buffer, testing::CancelledToken()), OperationCanceledException);
}

}  // namespace
}  // namespace brevantix
