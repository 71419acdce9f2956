/*
 * Pins down the CSV that ManifestCsvExporter makes from a network manifest, from its exact text to
 * the file on disk. One sample manifest with awkward names, times and marker entries feeds most of
 * the tests. The SHA-256 digest covers the byte order mark plus the text and also names the file,
 * so equal content leads to the same path. The later tests rely on that when they write the same
 * manifest twice, from several threads at once and through the coroutine version, and the last
 * ones check how failures surface.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <thread>

#include "engine/core/async/worker_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/receive/audit/audit_signing.hpp"
#include "engine/receive/audit/manifest_csv_exporter.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::audit_csv_test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kT = 638'000'000'000'000'000;  // 2022-09-28 22:13:20 UTC
// The "sep=;" line tells spreadsheet programs which delimiter follows. Both lines end in CRLF, as
// do the data rows.
constexpr std::string_view kHeader = "sep=;\r\n\"File Name\";\"Size (Bytes)\";\"Size\";\"Last Modified (UTC)\"\r\n";

NetworkManifestFile File(std::string path, std::int64_t length, DateTimeOffset lastWrite) {
    NetworkManifestFile f;
    f.RelativePath = std::move(path);
    f.Length = length;
    f.LastWriteTimeUtc = lastWrite;
    return f;
}

// The files appear in the CSV in this order. The third time is one hour later but carries an
// offset of 60 minutes, so in UTC it equals kT. The two marker entries differ in case, to show
// that the last path component is matched without regard to case.
NetworkManifest Sample() {
    NetworkManifest m;
    m.BatchId = "batch";
    m.Files = {
        File("a.txt", 1152, {kT, 0}),
        File("dir/say \"hi\".txt", 0, {kT + 9'999'999, 0}),  // fraction dropped, not rounded
        File("semi;colon\nline \xC3\xA9.bin", 1'048'576, {kT + 60LL * 60 * kTicksPerSecond, 60}),  // +01:00
        File("empty/.brevantix-temp", 0, {kT, 0}),
        File("EMPTY2/.Brevantix-TEMP", 0, {kT, 0}),
        File("not-a-marker-temp", 10, {kT, 0}),
    };
    return m;
}

TEST(AuditCsvTest, GoldenText) {
    // Four of the six entries remain. Text columns are quoted and the byte count is bare; inner
    // quotes are doubled, while the semicolon and newline stay as they are inside the quotes. 1152
    // bytes are 1.125 KB, shown as 1.13.
    const std::string expected = std::string(kHeader) +
                                 "\"a.txt\";1152;\"1.13 KB\";\"2022-09-28 22:13:20\"\r\n"
                                 "\"dir/say \"\"hi\"\".txt\";0;\"0 B\";\"2022-09-28 22:13:20\"\r\n"
                                 "\"semi;colon\nline \xC3\xA9.bin\";1048576;\"1 MB\";\"2022-09-28 22:13:20\"\r\n"
                                 "\"not-a-marker-temp\";10;\"10 B\";\"2022-09-28 22:13:20\"\r\n";
    EXPECT_EQ(ManifestCsvExporter::ManifestToCsv(Sample(), true), expected);
    // With false the marker entries are kept as ordinary rows of size 0.
    const auto withMarkers = ManifestCsvExporter::ManifestToCsv(Sample(), false);
    EXPECT_NE(withMarkers.find("\"empty/.brevantix-temp\";0;\"0 B\""), std::string::npos);
    EXPECT_NE(withMarkers.find("\"EMPTY2/.Brevantix-TEMP\""), std::string::npos);
}

TEST(AuditCsvTest, EmptyManifestIsTheTwoHeaderLines) {
    EXPECT_EQ(ManifestCsvExporter::ManifestToCsv(NetworkManifest{}, true), kHeader);
}

// Sizes step up by 1024 and show at most two decimals, without trailing zeros. The unit is settled
// before rounding, which is how "1024 KB" can appear. TB is the largest unit, so INT64_MAX, just
// under 2^63, divided by 2^40 rounds to 8388608 TB. Negative values stay in bytes.
TEST(AuditCsvTest, FormatBytes) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {1152, "1.13 KB"},  // 1.125: half away from zero
        {1536, "1.5 KB"},
        {1029, "1 KB"},     // 1.0048828125
        {1034, "1.01 KB"},  // 1.009765625
        {1048064, "1023.5 KB"},
        {1048575, "1024 KB"},  // 1023.999...: rounds up, stays in KB
        {1048576, "1 MB"},
        {1073741824, "1 GB"},
        {1099511627776, "1 TB"},
        {1125899906842624, "1024 TB"},
        {INT64_MAX, "8388608 TB"},
        {-5, "-5 B"},
        {-2048, "-2048 B"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(ManifestCsvExporter::FormatBytes(bytes), text) << bytes;
    }
}

TEST(AuditCsvTest, HashCoversTheByteOrderMark) {
    const std::string csv = ManifestCsvExporter::ManifestToCsv(Sample(), true);
    EXPECT_EQ(ManifestCsvExporter::ComputeHashWithBom(csv), Sha256LowerHex("\xEF\xBB\xBF" + csv));
    // A fixed digest makes this check independent of Sha256LowerHex, which the comparison above
    // relies on.
    EXPECT_EQ(ManifestCsvExporter::ComputeHashWithBom(""),
              "f1945cd6c19e56b3c1c78943ef5ec18116907a4ca1efc40a57d48ab1db7adfc5");
    const auto [text, hash] = ManifestCsvExporter::ComputeCsvAndHash(Sample(), true);
    EXPECT_EQ(text, csv);
    EXPECT_EQ(hash, ManifestCsvExporter::ComputeHashWithBom(csv));
}

TEST(AuditCsvTest, WritesOnceNamedByTheDigest) {
    testkit::TempDir dir;
    // Neither folder level exists yet, so the write has to create both.
    const fs::path folder = dir / "nested" / "AuditLogs";
    const auto first = ManifestCsvExporter::WriteCsvOnce(ManifestCsvExporter::ManifestToCsv(Sample(), true), folder);
    EXPECT_EQ(first.Path, (folder / (first.Hash + ".csv")).string());
    EXPECT_EQ(first.Csv, ManifestCsvExporter::ManifestToCsv(Sample(), true));
    const std::string onDisk = testkit::ReadFile(first.Path);
    // The returned text has no byte order mark; only the file and the digest include it.
    EXPECT_EQ(onDisk, "\xEF\xBB\xBF" + first.Csv);
    EXPECT_EQ(Sha256LowerHex(onDisk), first.Hash);

    const auto before = fs::last_write_time(first.Path);
    fs::permissions(first.Path, fs::perms::owner_read);  // a second write would fail if it touched the file
    const auto second = ManifestCsvExporter::WriteCsvOnce(first.Csv, folder);
    // The second call reports the same path, text and digest although it leaves the file alone.
    EXPECT_EQ(second, first);
    EXPECT_EQ(fs::last_write_time(first.Path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(AuditCsvTest, ConcurrentWritesOfOneManifestAllSucceed) {
    testkit::TempDir dir;
    const fs::path folder = dir / "AuditLogs";
    const std::string csv = ManifestCsvExporter::ManifestToCsv(Sample(), true);
    constexpr int kWriters = 8;
    // The latch releases the writers only when all eight have arrived, so that their writes
    // overlap as much as possible.
    std::latch start(kWriters);
    std::vector<ManifestCsvFile> results(kWriters);
    std::vector<std::string> errors(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only to its own slots, so the vectors need no lock.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                results[i] = ManifestCsvExporter::WriteCsvOnce(csv, folder);
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the process, so its text is
                // kept and checked after the join.
                errors[i] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(results[i], results[0]);
    }
    // One complete file and no temporary leftovers.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_EQ(Sha256LowerHex(testkit::ReadFile(results[0].Path)), results[0].Hash);
}

TEST(AuditCsvTest, AsyncWriteRunsOnTheBlockingPool) {
    testkit::TempDir dir;
    const fs::path folder = dir / "AuditLogs";
    // With a single worker, an unchanged thread id after the await shows that the coroutine
    // resumed on its caller's executor.
    WorkerPool workers(1);
    // The coroutine reaches its captures through this lambda object, so the lambda must stay alive
    // until the coroutine has finished.
    auto operation = [&]() -> boost::asio::awaitable<ManifestCsvFile> {
        const auto callerThread = std::this_thread::get_id();
        auto result =
            co_await ManifestCsvExporter::WriteCsvOnceAsync(ManifestCsvExporter::ManifestToCsv(Sample(), true), folder);
        EXPECT_EQ(std::this_thread::get_id(), callerThread);
        co_return result;
    };
    const auto written = testkit::RunAwaitable(workers.GetExecutor(), operation());
    EXPECT_EQ(written.Path, (folder / (written.Hash + ".csv")).string());
    EXPECT_EQ(Sha256LowerHex(testkit::ReadFile(written.Path)), written.Hash);
    // The folder passed here is the CSV file just written. A regular file cannot serve as a
    // directory, and the error must travel through the await to the caller.
    EXPECT_THROW(testkit::RunAwaitable(workers.GetExecutor(), ManifestCsvExporter::WriteCsvOnceAsync(
                                                                  "x", dir / "AuditLogs" / (written.Hash + ".csv"))),
                 IOException);
}

TEST(AuditCsvTest, UnwritableFolderIsAnIoError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
    testkit::TempDir dir;
    const fs::path folder = dir / "ro";
    fs::create_directory(folder);
    // Without write permission the folder can be entered and listed, but nothing can be created in
    // it.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(ManifestCsvExporter::WriteCsvOnce("x", folder), UnauthorizedAccessException);
    // Here creating the subfolder is what fails, and it must surface as the same exception type.
    EXPECT_THROW(ManifestCsvExporter::WriteCsvOnce("x", folder / "sub"), UnauthorizedAccessException);
    fs::permissions(folder, fs::perms::owner_all);
    // Neither failed attempt may leave a file or folder behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace brevantix::audit_csv_test
