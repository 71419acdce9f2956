/*
 * Feeds the manifest reader paths and JSON documents, good and bad, and compares the exact refusal
 * text; then tests the moves to a free destination name and the check of source files before a
 * transfer. Entry and Manifest paste JSON text together, so a test can state numbers that
 * contradict each other, and SecurityMessage turns a refusal into a string that a table can list.
 * The last test passes a scanned folder through the serializer and back, so the written and the
 * read format have to agree.
 */
#include "engine/receive/manifest_intake.hpp"

#include <gtest/gtest.h>

#include <set>

#include "engine/core/errors.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "engine/batch/virtual_batch_scanner.hpp"
#include "tests/batch/batch_test_util.hpp"

namespace brevantix::manifest_intake_test {
namespace {

using testkit::TempDir;
using testkit::WriteFile;
namespace fs = std::filesystem;

// Has the id form the reader accepts: 64 lower-case characters. The refusal table shows that 64
// capital letters and the short "ab-CD" fail.
const std::string kId(64, 'a');

// Only a SecurityException becomes text. Another type leaves this function and fails the test, so
// each table row that expects a message also checks the kind of the error.
std::string SecurityMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const SecurityException& e) {
        return e.what();
    }
    return "(accepted)";
}

// The messages also fix which check answers first. "/a" is refused as not relative although its
// first segment is empty too, and a path of two spaces counts as empty, not as a name with a
// trailing space. Reserved names match in any case and with an extension, as "x/Com1" and
// "lpt9.log" show. A single name may have 255 characters but not 256.
TEST(PathRules, Table) {
    struct Case {
        std::string path;
        std::string message;  // empty: accepted
    } cases[] = {
        {"a/b.txt", ""},
        {"a\\b.txt", ""},
        {".hidden/x", ""},
        {"con", "Manifest rejected: Malicious path detected (reserved name) 'con'"},
        {"", "Manifest rejected: Empty path."},
        {"  ", "Manifest rejected: Empty path."},
        {"/a", "Manifest rejected: Path must be relative. Got '/a'"},
        {"\\a", "Manifest rejected: Path must be relative. Got '\\a'"},
        {"a:b", "Manifest rejected: Malicious path detected (contains ':') 'a:b'"},
        {"C:\\x", "Manifest rejected: Malicious path detected (contains ':') 'C:\\x'"},
        {"a//b", "Manifest rejected: Malicious path detected (empty segment) 'a//b'"},
        {"a/", "Manifest rejected: Malicious path detected (empty segment) 'a/'"},
        {"a/ /b", "Manifest rejected: Malicious path detected (empty segment) 'a/ /b'"},
        {"a/./b", "Manifest rejected: Malicious path detected (traversal) 'a/./b'"},
        {"../x", "Manifest rejected: Malicious path detected (traversal) '../x'"},
        {"a\\..\\..\\x", "Manifest rejected: Malicious path detected (traversal) 'a\\..\\..\\x'"},
        {"a/b.", "Manifest rejected: Malicious path detected (normalization risk) 'a/b.'"},
        {"a/b ", "Manifest rejected: Malicious path detected (normalization risk) 'a/b '"},
        {"con.txt", "Manifest rejected: Malicious path detected (reserved name) 'con.txt'"},
        {"x/Com1", "Manifest rejected: Malicious path detected (reserved name) 'x/Com1'"},
        {"lpt9.log", "Manifest rejected: Malicious path detected (reserved name) 'lpt9.log'"},
        {"a/b|c", "Manifest rejected: Malicious path detected (invalid characters) 'a/b|c'"},
        {"a/b?", "Manifest rejected: Malicious path detected (invalid characters) 'a/b?'"},
        // what() ends at the NUL
        {std::string("a/b\0c", 5), "Manifest rejected: Malicious path detected (invalid characters) 'a/b"},
        {"a/b\nc", "Manifest rejected: Malicious path detected (invalid characters) 'a/b\nc'"},
        {std::string(256, 'x'), "Manifest rejected: Path too long '" + std::string(256, 'x') + "'"},
        {std::string(255, 'x'), ""},
    };
    for (const auto& c : cases) {
        std::string got = SecurityMessage([&] { ManifestIntake::ValidateRelativePath(c.path); });
        EXPECT_EQ(got, c.message.empty() ? "(accepted)" : c.message) << c.path;
    }
    // Each round adds nine characters, so the loop stops at 456 rounds or 4,104 characters, and
    // the final "x" makes 4,105. No segment is longer than eight, so only the total length can
    // cause the refusal.
    std::string overlong;
    while (overlong.size() <= 4096) overlong += "abcdefgh/";
    overlong += "x";
    EXPECT_NE(SecurityMessage([&] { ManifestIntake::ValidateRelativePath(overlong); }), "(accepted)");
}

// Characters other than ASCII letters and digits are dropped, not replaced: "ab-CD_12" becomes
// "abCD12". When nothing is left, the fixed word "batch" keeps the folder name from ending at its
// prefix.
TEST(StagingFolderName, KeepsAsciiLettersAndDigits) {
    EXPECT_EQ(ManifestIntake::GetStagingFolderName("ab-CD_12"), ".bx_part_abCD12");
    EXPECT_EQ(ManifestIntake::GetStagingFolderName("-_/.."), ".bx_part_batch");
    EXPECT_EQ(ManifestIntake::GetStagingFolderName(""), ".bx_part_batch");
    EXPECT_EQ(ManifestIntake::GetStagingFolderName(kId), ".bx_part_" + kId);
}

// The path goes through the JSON library, so backslashes, NULs and line breaks arrive properly
// escaped. The numbers are written as given, with no check that they fit together. The extra text
// is appended raw after the last number, so it must be empty or begin with a comma.
std::string Entry(const std::string& path, int64_t length, int64_t start, int64_t end,
                  const std::string& extra = R"(,"LastWriteTimeUtc":"2024-05-01T10:20:30.25+00:00")") {
    return R"({"RelativePath":)" + nlohmann::json(path).dump() + R"(,"Length":)" + std::to_string(length) +
           R"(,"VirtualStartByte":)" + std::to_string(start) + R"(,"VirtualEndByte":)" + std::to_string(end) + extra +
           "}";
}

// Entries are joined as raw text, which lets a test add one that Entry could not build, such as
// one with a missing member. The id is pasted without escaping, so it must not contain quotes or
// backslashes.
std::string Manifest(const std::vector<std::string>& entries, int64_t total, const std::string& id = kId) {
    std::string files;
    for (const auto& e : entries) files += (files.empty() ? "" : ",") + e;
    return R"({"BatchId":")" + id + R"(","TotalVirtualBytes":)" + std::to_string(total) + R"(,"Files":[)" + files +
           "]}";
}

TEST(ManifestIntake, ReadsAValidManifest) {
    // The ranges follow each other without a gap: 0 to 10, twice the empty range at 10, then 10 to
    // 15. Entries without data share a start with their neighbour, and the lengths 10 + 0 + 0 + 5
    // give the total of 15.
    auto map = ManifestIntake::DeserializeManifest(
        Manifest({Entry("a/x.txt", 10, 0, 10), Entry("a\\y.txt", 0, 10, 10, ""),
                  Entry("e/0123.brevantix-temp", 0, 10, 10), Entry("z", 5, 10, 15)},
                 15));
    EXPECT_EQ(map.BatchId, kId);
    EXPECT_EQ(map.TotalVirtualBytes, 15);
    ASSERT_EQ(map.Files.size(), 4u);
    // The empty first argument is the local path, which a received manifest does not supply.
    EXPECT_EQ(map.Files[0], MappedFile("", "a/x.txt", 10, 0, 10, testing::kTicks20240501));
    EXPECT_EQ(map.Files[1].RelativePath, "a\\y.txt");  // kept as sent
    EXPECT_EQ(map.Files[1].LastWriteTimeUtc, 621'355'968'000'000'000);  // missing time: 1970-01-01
}

// Covers single bad entries as well as entries that are valid alone but clash together. File "b"
// starting at 2 after "a" ended at 1 is a gap, and starting at 1 after "a" ended at 2 is an
// overlap; both are boundary errors. A total of 5 over one byte of files is refused separately.
// "a\b" and "A/B" count as one path, because separators and case are levelled before the
// comparison.
TEST(ManifestIntake, RefusesUnsafeOrInconsistentManifests) {
    // The largest int64. With a start of 1, start plus length does not fit in the type, so the
    // boundary check must refuse this entry and not accept a wrapped sum. The larger total used
    // further down does not fit in an int64 either and has to be reported as out of range, not
    // read as -1.
    const std::string big = "9223372036854775807";
    struct Case {
        std::string json;
        std::string message;
    } cases[] = {
        {Manifest({Entry("../x", 1, 0, 1)}, 1), "Manifest rejected: Malicious path detected (traversal) '../x'"},
        {Manifest({Entry("/etc/passwd", 1, 0, 1)}, 1), "Manifest rejected: Path must be relative. Got '/etc/passwd'"},
        {Manifest({Entry("a\\..\\..\\b", 1, 0, 1)}, 1),
         "Manifest rejected: Malicious path detected (traversal) 'a\\..\\..\\b'"},
        {Manifest({Entry(std::string("a\0b", 3), 1, 0, 1)}, 1),
         "Manifest rejected: Malicious path detected (invalid characters) 'a"},
        {Manifest({Entry("a\\b", 1, 0, 1), Entry("A/B", 1, 1, 2)}, 2), "Manifest rejected: Duplicate path 'A/B'."},
        {Manifest({Entry("a", 1, 0, 1)}, -1), "Invalid total bytes."},
        {Manifest({Entry("a", -1, 0, -1)}, 0), "Manifest rejected: Invalid file boundaries for 'a'"},
        {Manifest({Entry("a", 2, 0, 1)}, 1), "Manifest rejected: Invalid file boundaries for 'a'"},
        {Manifest({Entry("a", 1, 0, 1), Entry("b", 1, 2, 3)}, 3), "Manifest rejected: Invalid file boundaries for 'b'"},
        {Manifest({Entry("a", 2, 0, 2), Entry("b", 1, 1, 2)}, 3), "Manifest rejected: Invalid file boundaries for 'b'"},
        {Manifest({Entry("a", 1, 0, 1)}, 5), "Manifest rejected: File ranges do not add up to the total."},
        {Manifest({Entry("a", 1, 0, 1), "{\"RelativePath\":\"b\",\"Length\":" + big +
                                            ",\"VirtualStartByte\":1,\"VirtualEndByte\":" + big + "}"},
                  1),
         "Manifest rejected: Invalid file boundaries for 'b'"},
        {Manifest({Entry("a", 1, 0, 1)}, 1, "ab-CD"), "Manifest rejected: Invalid batch id."},
        {Manifest({Entry("a", 1, 0, 1)}, 1, std::string(64, 'A')), "Manifest rejected: Invalid batch id."},
        {R"({"BatchId":")" + kId + R"(","TotalVirtualBytes":18446744073709551615,"Files":[]})",
         "Manifest rejected: Number out of range for 'TotalVirtualBytes'"},
        {Manifest({Entry("e/0123.brevantix-temp", 3, 0, 3)}, 3),
         "Manifest rejected: Empty-folder marker with data 'e/0123.brevantix-temp'"},
        {Manifest({Entry("a", 0, 0, 0), Entry("a/b", 0, 0, 0)}, 0), "The incoming path 'a/b' is ambiguous or duplicated."},
        {Manifest({Entry("Dir/a", 0, 0, 0), Entry("dir/b", 0, 0, 0)}, 0),
         "The incoming path 'dir/b' is ambiguous or duplicated."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SecurityMessage([&] { ManifestIntake::DeserializeManifest(c.json); }), c.message) << c.json;
}

// Separates the error kinds: broken syntax and values of the wrong type give JsonException, an
// absent member gives KeyNotFoundException, and an object where the file array belongs gives
// InvalidOperationException.
TEST(ManifestIntake, MalformedDocumentsFailWithTheReaderKinds) {
    EXPECT_THROW(ManifestIntake::DeserializeManifest("not json"), JsonException);
    EXPECT_THROW(ManifestIntake::DeserializeManifest(R"({"TotalVirtualBytes":0,"Files":[]})"), KeyNotFoundException);
    EXPECT_THROW(ManifestIntake::DeserializeManifest(R"({"BatchId":")" + kId + R"(","Files":[]})"),
                 KeyNotFoundException);
    EXPECT_THROW(ManifestIntake::DeserializeManifest(R"({"BatchId":")" + kId + R"(","TotalVirtualBytes":0,"Files":{}})"),
                 InvalidOperationException);
    EXPECT_THROW(ManifestIntake::DeserializeManifest(Manifest({Entry("a", 0, 0, 0, R"(,"LastWriteTimeUtc":"soon")")}, 0)),
                 JsonException);
    // A number in quotes is refused, not converted.
    EXPECT_THROW(ManifestIntake::DeserializeManifest(Manifest({R"({"RelativePath":"a","Length":"0","VirtualStartByte":0,"VirtualEndByte":0})"}, 0)),
                 JsonException);
    // Member names are exact.
    EXPECT_THROW(ManifestIntake::DeserializeManifest(R"({"batchId":")" + kId + R"(","TotalVirtualBytes":0,"Files":[]})"),
                 KeyNotFoundException);
    EXPECT_THROW(ManifestIntake::DeserializeManifest(Manifest({R"({"Length":0,"VirtualStartByte":0,"VirtualEndByte":0})"}, 0)),
                 KeyNotFoundException);
    // The brackets balance, so this is well-formed JSON nested 10,000 deep. The reader has to
    // throw a normal exception here and not use up the stack.
    std::string deep(10000, '[');
    EXPECT_THROW(ManifestIntake::DeserializeManifest(deep + std::string(10000, ']')), JsonException);
}

TEST(UniqueDestination, TakesTheFirstFreeName) {
    TempDir dir;
    // Both "x.txt" and "x (1).txt" are taken, so the search has to reach 2. The number goes before
    // the extension, and neither existing file may change.
    WriteFile(dir / "x.txt", "old");
    WriteFile(dir / "x (1).txt", "old1");
    WriteFile(dir / "in/x.txt", "new");
    auto moved = ManifestIntake::MoveToUniqueDestination((dir / "in/x.txt").string(), (dir / "x.txt").string(), true);
    EXPECT_EQ(moved, (dir / "x (2).txt").string());
    EXPECT_EQ(testkit::ReadFile(dir / "x.txt"), "old");
    EXPECT_EQ(testkit::ReadFile(dir / "x (2).txt"), "new");

    // The flag is false for a folder. The incoming "Photos" gets a name of its own and is not
    // merged, so "keep" and "new" end up in different folders.
    fs::create_directories(dir / "Photos/keep");
    fs::create_directories(dir / "in/Photos/new");
    moved = ManifestIntake::MoveToUniqueDestination((dir / "in/Photos").string(), (dir / "Photos").string(), false);
    EXPECT_EQ(moved, (dir / "Photos (1)").string());
    EXPECT_TRUE(fs::exists(dir / "Photos/keep"));
    EXPECT_TRUE(fs::exists(dir / "Photos (1)/new"));

    // An empty existing folder is not replaced either.
    fs::create_directories(dir / "Empty");
    // POSIX rename() replaces an empty target directory without an error, so a plain rename would
    // succeed here and put the content under the name already in use.
    fs::create_directories(dir / "in/Empty/n");
    EXPECT_EQ(ManifestIntake::MoveToUniqueDestination((dir / "in/Empty").string(), (dir / "Empty").string(), false),
              (dir / "Empty (1)").string());
}

TEST(UniqueDestination, FallsBackToRandomSuffixAfterTenThousand) {
    TempDir dir;
    WriteFile(dir / "in/r.pdf", "new");
    std::vector<std::string> candidates;
    auto moved = ManifestIntake::MoveToUniqueDestination(
        (dir / "in/r.pdf").string(), (dir / "r.pdf").string(), true, [&](const std::string& candidate) {
            // The hook gets each candidate before the move is tried. A file written here therefore
            // takes the name at the last moment, as another process could.
            candidates.push_back(candidate);
            // The current candidate is already counted, so the first 10,001 names are taken and
            // the next one stays free.
            if (candidates.size() <= 10'001) WriteFile(candidate, "taken");  // someone takes every numbered name
        });
    // Index 0 is the plain name, 1 to 10,000 are the numbered ones, and 10,001 is the random one,
    // which makes 10,002.
    ASSERT_EQ(candidates.size(), 10'002u);
    EXPECT_EQ(candidates[1], (dir / "r (1).pdf").string());
    EXPECT_EQ(candidates[10'000], (dir / "r (10000).pdf").string());
    const std::string last = fs::path(moved).filename().string();
    // Together with the checks below, the length fixes the form: "r_", eight lower-case hex digits
    // and ".pdf".
    ASSERT_EQ(last.size(), std::string("r_12345678.pdf").size());
    EXPECT_EQ(last.substr(0, 2), "r_");
    EXPECT_EQ(last.substr(2, 8).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(testkit::ReadFile(moved), "new");
}

// Only a taken name may lead to the next candidate. A missing source has to end the search with
// its own error.
TEST(UniqueDestination, OtherFailuresPassThrough) {
    TempDir dir;
    EXPECT_THROW(ManifestIntake::MoveToUniqueDestination((dir / "missing").string(), (dir / "x").string(), true),
                 FileNotFoundException);
}

TEST(VerifyBatchIntegrity, ReportsTheFirstProblem) {
    TempDir dir;
    WriteFile(dir / "S/a.txt", "aaaa");
    WriteFile(dir / "S/b.txt", "bbbb");
    fs::create_directory(dir / "S/empty");
    // The map keeps the length and time of each file as scanned; the later steps change the disk
    // and compare it with this one map. They build on each other, so their order matters.
    auto map = VirtualMapper::CreateMap("id", VirtualBatchScanner::ScanSelection({(dir / "S").string()}));
    EXPECT_EQ(ManifestIntake::VerifyBatchIntegrity(&map), nullptr);

    // The check returns its finding as an exception pointer, and rethrowing is the way to learn
    // its type. A null pointer must not be passed, since std::rethrow_exception requires a
    // non-null one; the success case above is therefore compared with nullptr directly.
    auto message = [&](std::exception_ptr e) -> std::string {
        try {
            std::rethrow_exception(e);
        } catch (const SenderFileLockedException& x) {
            return std::string("locked: ") + x.what();
        } catch (const SenderFileChangedException& x) {
            return std::string("changed: ") + x.what();
        }
        return {};
    };
    EXPECT_EQ(message(ManifestIntake::VerifyBatchIntegrity(nullptr)), "changed: <batch>: sender map is missing.");
    {
        // The inner scope drops the lock before the next step, which would otherwise report a
        // locked file again.
        testing::ExclusiveLock lock(dir / "S/b.txt");
        EXPECT_EQ(message(ManifestIntake::VerifyBatchIntegrity(&map)), "locked: S/b.txt: file is locked by another process.");
    }
    const int64_t t = testing::Mtime(dir / "S/b.txt");
    // The content and length stay the same, so the smallest step in time has to be enough on its
    // own.
    testing::SetMtime(dir / "S/b.txt", t + 1);
    EXPECT_EQ(message(ManifestIntake::VerifyBatchIntegrity(&map)),
              "changed: S/b.txt: the file was modified before the transfer could start.");
    WriteFile(dir / "S/b.txt", "bb");
    // Writing the file moved its time, so the scanned time is put back. Only the length, 2 instead
    // of 4, is left to give the change away.
    testing::SetMtime(dir / "S/b.txt", t);
    EXPECT_EQ(message(ManifestIntake::VerifyBatchIntegrity(&map)),
              "changed: S/b.txt: the file changed before the transfer could start.");
    // "b.txt" still has the wrong length, so naming "a.txt" shows that the first problem in map
    // order is the one reported.
    fs::remove(dir / "S/a.txt");
    EXPECT_EQ(message(ManifestIntake::VerifyBatchIntegrity(&map)),
              "changed: S/a.txt: the file was moved or deleted before the transfer could start.");

    // A session that stops while the sources are checked does not wait for the rest of the check.
    std::stop_source stopped;
    // "a.txt" is still missing, yet the stop wins. It is thrown, unlike a problem with a file,
    // which is returned.
    stopped.request_stop();
    EXPECT_THROW(ManifestIntake::VerifyBatchIntegrity(&map, stopped.get_token()), OperationCanceledException);
}

}  // namespace
}  // namespace brevantix::manifest_intake_test

namespace brevantix::manifest_intake_test {
namespace {

TEST(ManifestIntake, AcceptsWhatTheSenderWrites) {
    testkit::TempDir dir;
    // Covers a non-ASCII name with a space, an empty hidden file and an empty folder, each of
    // which must pass the reader's path and range rules.
    testkit::WriteFile(dir / "Top/a \xC3\xA9.txt", "abc");
    testkit::WriteFile(dir / "Top/.hidden", "");
    std::filesystem::create_directories(dir / "Top/empty");
    auto items = VirtualBatchScanner::ScanSelection({(dir / "Top").string()});
    auto sent = VirtualMapper::CreateMap(VirtualBatchScanner::GenerateBatchId(items), items);
    auto received = ManifestIntake::DeserializeManifest(CoreJsonContext::Default().Serialize(sent.GetNetworkManifest()));
    // Both sides are compared in their network form, because the sent map was built from local
    // files; the next line checks that no local path came across.
    EXPECT_EQ(received.GetNetworkManifest(), sent.GetNetworkManifest());
    for (const auto& f : received.Files) EXPECT_TRUE(f.AbsolutePath.empty());
}

}  // namespace
}  // namespace brevantix::manifest_intake_test
