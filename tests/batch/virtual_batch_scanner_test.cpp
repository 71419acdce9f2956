/*
 * Runs the scan that turns selected files and folders into the transfer items of a batch, using
 * real files, links, locks and pipes in temporary directories. ScanSelection takes local paths and
 * builds batch paths from the selected names, while ScanVirtualSelection takes sources that state
 * their own batch path. Items carry that path, the file to read, its length and its time, and
 * GenerateBatchId hashes them into the batch id. A selected item that cannot be sent ends the scan
 * with a typed exception, whose path and reason are checked as well.
 */
#include "engine/batch/virtual_batch_scanner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/transfer_exceptions.hpp"
#include "tests/batch/batch_test_util.hpp"

namespace brevantix::virtual_batch_scanner_test {
namespace {

using testing::kTicks20240501;
using testkit::TempDir;
using testkit::WriteFile;
namespace fs = std::filesystem;

// The order of the items is kept, so comparing the result with a list checks the order of the scan
// too.
std::vector<std::string> Rels(const std::vector<TransferItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.RelativePath);
    return out;
}

// The marker name is computed from the whole batch path of the folder, not from its last part, so
// "Photos/a/b" must be passed in full.
std::string Marker(const std::string& folder) {
    return folder + "/" + VirtualBatchScanner::CreateDirectoryMarkerName(folder);
}

TEST(BatchScanner, MarkerNameIsTruncatedSha256OfTheFolderPath) {
    // The name is 32 hexadecimal digits, half of a SHA-256 digest, plus the marker suffix. The
    // literal matters because Marker() calls the same function and would follow any change to it
    // unnoticed.
    EXPECT_EQ(VirtualBatchScanner::CreateDirectoryMarkerName("Photos"),
              "5e3147ab51e0084c3c817707f1aed151.brevantix-temp");
}

TEST(BatchScanner, BatchIdIsSha256OfCanonicalLines) {
    std::vector<TransferItem> items = {{"/x/b/c.txt", "b/c.txt", 0, 0}, {"/y/a.txt", "a.txt", 10, kTicks20240501}};
    // The literal digest catches a change in the text that is hashed, which would give unchanged
    // files a new id.
    EXPECT_EQ(VirtualBatchScanner::GenerateBatchId(items),
              "11816ce37d55bc3db6e63373d0cdc1979a5a960f7be0ab466dc7907fe405ef56");
}

TEST(BatchScanner, EmptySelectedFolderGivesOneMarker) {
    TempDir dir;
    fs::create_directory(dir / "Photos");
    testing::SetMtime(dir / "Photos", kTicks20240501);
    auto items = VirtualBatchScanner::ScanSelection({(dir / "Photos").string()});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].RelativePath, Marker("Photos"));
    EXPECT_EQ(items[0].Length, 0);
    // A marker has no file of its own on disk: it borrows the absolute path and the write time of
    // the folder it stands for.
    EXPECT_EQ(items[0].AbsolutePath, (dir / "Photos").string());
    EXPECT_EQ(items[0].LastWriteTimeUtc, kTicks20240501);
}

TEST(BatchScanner, MarkersOnlyForEmptyLeafFolders) {
    TempDir dir;
    // Photos and Photos/a each have a child, so only the innermost folder b gets a marker; the
    // marker's path already implies its parents.
    fs::create_directories(dir / "Photos/a/b");
    fs::create_directories(dir / "Mixed/empty");
    WriteFile(dir / "Mixed/file.txt", "x");
    fs::create_directories(dir / "Deep/x/y");
    WriteFile(dir / "Deep/x/y/z.txt", "z");
    fs::create_directories(dir / "Deep/x/also-empty");

    struct Case {
        const char* folder;
        std::vector<std::string> expected;
    } cases[] = {
        {"Photos", {Marker("Photos/a/b")}},
        {"Mixed", {Marker("Mixed/empty"), "Mixed/file.txt"}},
        {"Deep", {Marker("Deep/x/also-empty"), "Deep/x/y/z.txt"}},
    };
    for (const auto& c : cases) {
        auto items = VirtualBatchScanner::ScanSelection({(dir / c.folder).string()});
        EXPECT_EQ(Rels(items), c.expected) << c.folder;
    }
}

TEST(BatchScanner, HiddenEntriesAreIncluded) {
    TempDir dir;
    // A leading dot hides a name by Unix convention, yet a hidden file and a file below a hidden
    // folder must both be sent.
    WriteFile(dir / "S/.hidden", "h");
    WriteFile(dir / "S/.config/x", "x");
    auto items = VirtualBatchScanner::ScanSelection({(dir / "S").string()});
    EXPECT_EQ(Rels(items), (std::vector<std::string>{"S/.config/x", "S/.hidden"}));
}

TEST(BatchScanner, LinksInsideFolders) {
    TempDir dir;
    WriteFile(dir / "outside/real.txt", "12345");
    WriteFile(dir / "outside/folder/inner.txt", "i");
    fs::create_directory(dir / "S");
    fs::create_symlink(dir / "outside/real.txt", dir / "S/file-link");
    // A relative target is resolved from the folder that holds the link, here S, and not from the
    // current directory of the process.
    fs::create_symlink("../outside/folder", dir / "S/dir-link");       // relative target
    fs::create_symlink(dir / "outside/folder", dir / "S/dir-link-2");  // same folder twice
    // Inside a folder a broken link is dropped without an error; a broken link that is itself
    // selected fails the scan, as SelectedLinks shows.
    fs::create_symlink(dir / "nowhere", dir / "S/broken");
    fs::create_symlink("chain-2", dir / "S/chain-1");  // chain of links ends at the file
    fs::create_symlink("file-link", dir / "S/chain-2");
    fs::create_symlink(".", dir / "S/up");  // cycle: link to the folder itself
    // These two links never reach a file, so following them has to end and leave both out.
    fs::create_symlink("loop-b", dir / "S/loop-a");
    fs::create_symlink("loop-a", dir / "S/loop-b");

    auto items = VirtualBatchScanner::ScanSelection({(dir / "S").string()});
    // Both links to the same folder give their own copy of inner.txt. "dir-link-2/" comes before
    // "dir-link/" because '-' (U+002D) is below '/' (U+002F).
    EXPECT_EQ(Rels(items), (std::vector<std::string>{"S/chain-1", "S/chain-2", "S/dir-link-2/inner.txt",
                                                     "S/dir-link/inner.txt", "S/file-link"}));
    auto fileLink = std::find_if(items.begin(), items.end(), [](auto& i) { return i.RelativePath == "S/file-link"; });
    // The batch path keeps the name of the link, while path and length come from the final target:
    // 5 is the size of real.txt. S/chain-1 gets there through chain-2 and file-link.
    EXPECT_EQ(fileLink->AbsolutePath, (dir / "outside/real.txt").string());
    EXPECT_EQ(fileLink->Length, 5);
    auto chain = std::find_if(items.begin(), items.end(), [](auto& i) { return i.RelativePath == "S/chain-1"; });
    EXPECT_EQ(chain->AbsolutePath, (dir / "outside/real.txt").string());
}

TEST(BatchScanner, LinkCycleBelowTheRootIsSkipped) {
    TempDir dir;
    WriteFile(dir / "S/a/file.txt", "f");
    // Both links lead to a folder that is still being walked, so following them would repeat S/a
    // without end. They leave no marker either. This differs from two links to one outside folder,
    // which are both followed because neither contains itself.
    fs::create_symlink(dir / "S", dir / "S/a/back-to-root");
    fs::create_symlink(dir / "S/a", dir / "S/a/self");
    auto items = VirtualBatchScanner::ScanSelection({(dir / "S").string()});
    EXPECT_EQ(Rels(items), (std::vector<std::string>{"S/a/file.txt"}));
}

TEST(BatchScanner, SelectedLinks) {
    TempDir dir;
    WriteFile(dir / "real.txt", "abc");
    WriteFile(dir / "folder/x.txt", "x");
    fs::create_symlink(dir / "real.txt", dir / "link.txt");
    fs::create_symlink(dir / "folder", dir / "folder-link");
    fs::create_symlink(dir / "gone", dir / "broken");

    // The names of the links, not those of their targets, become the batch paths, and the result
    // is sorted although link.txt was selected first.
    auto items = VirtualBatchScanner::ScanSelection({(dir / "link.txt").string(), (dir / "folder-link").string()});
    EXPECT_EQ(Rels(items), (std::vector<std::string>{"folder-link/x.txt", "link.txt"}));
    EXPECT_EQ(items[1].AbsolutePath, (dir / "real.txt").string());

    try {
        VirtualBatchScanner::ScanSelection({(dir / "broken").string()});
        // FAIL returns from the test function, so this line is reached only when the scan threw
        // nothing.
        FAIL();
    } catch (const TransferSourceUnavailableException& e) {
        EXPECT_EQ(e.Path(), "broken");
        EXPECT_EQ(e.Reason(), "The selected item is a link that is broken or points outside the transfer root.");
    }
}

TEST(BatchScanner, MissingSelectionFails) {
    TempDir dir;
    const std::string missing = (dir / "vanished.txt").string();
    try {
        VirtualBatchScanner::ScanSelection({missing});
        FAIL();
    } catch (const TransferSourceUnavailableException& e) {
        // A missing selection is reported by its full path, whereas the broken link above is
        // reported by its name alone.
        EXPECT_EQ(e.Path(), missing);
        EXPECT_EQ(e.Reason(), "The file or folder no longer exists or its storage is unavailable.");
        EXPECT_EQ(std::string(e.what()),
                  "Could not read '" + missing + "'. The file or folder no longer exists or its storage is unavailable.");
    }
}

TEST(BatchScanner, ExclusivelyLockedFileFailsTheScan) {
    TempDir dir;
    WriteFile(dir / "S/sub/locked.bin", "data");
    WriteFile(dir / "S/free.bin", "data");
    testing::ExclusiveLock lock(dir / "S/sub/locked.bin");
    // A batch path starts at the name of the selected item, so one locked file is
    // "S/sub/locked.bin" when S is selected and "locked.bin" when it is selected itself. The
    // readable free.bin does not save the scan of S.
    for (auto selected : {dir / "S", dir / "S/sub/locked.bin"}) {
        try {
            VirtualBatchScanner::ScanSelection({selected.string()});
            FAIL();
        } catch (const SenderFileLockedException& e) {
            const std::string rel = selected.filename() == "S" ? "S/sub/locked.bin" : "locked.bin";
            EXPECT_EQ(e.RelativePath(), rel);
            EXPECT_EQ(std::string(e.what()), rel + ": file is locked by another process.");
            // EWOULDBLOCK is what a non-blocking flock call reports when another holder refuses
            // it.
            EXPECT_EQ(e.Errno(), EWOULDBLOCK);
        }
    }
}

// Only a refused lock reads as a lock: a file the user may not read, or one that fails to open for another cause,
// carries that cause; one that vanishes is unavailable.
TEST(BatchScanner, OpenFailuresOtherThanALockCarryTheirCause) {
    TempDir dir;
    WriteFile(dir / "S/sub/secret.bin", "data");
    WriteFile(dir / "S/free.bin", "data");
    const std::string secret = (dir / "S/sub/secret.bin").string();
    struct Row {
        int Errno;
        std::string Expected;
    };
    // EACCES and EPERM share one message, any further cause such as EIO carries the system's text,
    // and ETXTBSY counts as a lock although no lock was asked for.
    const std::vector<Row> rows = {
        {EACCES, "unreadable S/sub/secret.bin: you do not have permission to read this file."},
        {EPERM, "unreadable S/sub/secret.bin: you do not have permission to read this file."},
        {EIO, "unreadable S/sub/secret.bin: the file could not be opened (Input/output error)."},
        {ETXTBSY, "locked S/sub/secret.bin: file is locked by another process."},
        {ENOENT, "unavailable S/sub/secret.bin"},
    };
    for (const Row& row : rows) {
        // Returning 0 leaves every other path alone, so the fault hits secret.bin only and
        // free.bin still opens normally.
        batchfs::SetFaultInjector([&](std::string_view path) { return path == secret ? row.Errno : 0; });
        for (const bool virtualScan : {false, true}) {
            // The prefix records which exception type was caught, so a single comparison checks
            // both type and text; "(none)" remains when nothing was thrown.
            std::string seen = "(none)";
            try {
                if (virtualScan) {
                    VirtualBatchScanner::ScanVirtualSelection({{.AbsolutePath = (dir / "S").string(), .RelativePath = "S"}});
                } else {
                    VirtualBatchScanner::ScanSelection({(dir / "S").string()});
                }
            } catch (const SenderFileUnreadableException& e) {
                seen = std::string("unreadable ") + e.what();
                EXPECT_EQ(e.Errno(), row.Errno);
            } catch (const SenderFileLockedException& e) {
                seen = std::string("locked ") + e.what();
            } catch (const TransferSourceUnavailableException& e) {
                seen = "unavailable " + e.Path();
            }
            // A virtual source reports a file gone from its folder as the source itself.
            const std::string expected = virtualScan && row.Errno == ENOENT ? "unavailable S" : row.Expected;
            EXPECT_EQ(seen, expected) << row.Errno << (virtualScan ? " virtual" : " local");
        }
    }
    // The callback holds references to locals of this test, so it is removed before the test
    // returns.
    batchfs::SetFaultInjector({});
}

TEST(BatchScanner, SharedLockOfAnotherReaderDoesNotBlock) {
    TempDir dir;
    WriteFile(dir / "f.txt", "x");
    int fd = ::open((dir / "f.txt").c_str(), O_RDONLY);
    // Shared flock locks coexist, and they belong to the open file description. This descriptor
    // therefore acts as a separate reader even though the scan runs in the same process.
    ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(VirtualBatchScanner::ScanSelection({(dir / "f.txt").string()}).size(), 1u);
    ::close(fd);
}

TEST(BatchScanner, FoldersThatCannotBeListedAreSentEmpty) {
    TempDir dir;
    testing::OpenUp(dir);
    WriteFile(dir / "S/ok.txt", "ok");
    fs::create_directories(dir / "S/closed/inside");
    fs::create_directory(dir / "Closed");
    fs::permissions(dir / "S/closed", fs::perms::none);
    fs::permissions(dir / "Closed", fs::perms::none);
    std::vector<TransferItem> inner, root;
    {
        // Permission bits do not stop root, so the scans run while this object is alive; the block
        // ends its lifetime before the results are checked.
        testing::AsNobody nobody;
        inner = VirtualBatchScanner::ScanSelection({(dir / "S").string()});
        root = VirtualBatchScanner::ScanSelection({(dir / "Closed").string()});
    }
    // The folder "inside" cannot be seen, so S/closed counts as empty and gets a marker instead of
    // failing the scan. A selected folder that cannot be listed is treated alike.
    EXPECT_EQ(Rels(inner), (std::vector<std::string>{Marker("S/closed"), "S/ok.txt"}));
    EXPECT_EQ(Rels(root), (std::vector<std::string>{Marker("Closed")}));
}

TEST(BatchScanner, SpecialFilesAreSkipped) {
    TempDir dir;
    WriteFile(dir / "S/a.txt", "a");
    // A plain open of a pipe for reading waits for a writer, so a scan that opened it that way
    // would hang here. Inside a folder the pipe is left out in silence; the next test covers a
    // selected one.
    ASSERT_EQ(::mkfifo((dir / "S/pipe").c_str(), 0600), 0);
    auto items = VirtualBatchScanner::ScanSelection({(dir / "S").string()});
    EXPECT_EQ(Rels(items), (std::vector<std::string>{"S/a.txt"}));
}

TEST(BatchScanner, ASelectedSpecialFileFailsTheScanWithoutBlocking) {
    TempDir dir;
    const fs::path pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A blocked scan is released by opening the pipe for writing, so that the test fails instead of hanging.
    const auto releasePipe = [&] {
        // With O_NONBLOCK this open fails at once when nobody has the pipe open for reading, so
        // releasing can never block the test itself.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    };
    batchfs::UniqueFd fd;
    // std::launch::async forces a separate thread; a deferred call would not start until get().
    // The future's destructor waits for the thread too, so a blocked open has to be released and
    // not just abandoned.
    auto opening = std::async(std::launch::async, [&] { return batchfs::OpenSharedRead(pipe.string(), fd); });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) releasePipe();
    EXPECT_EQ(opening.get(), EINVAL);

    struct Case {
        const char* name;
        std::function<std::vector<TransferItem>()> scan;
        std::string path;
    };
    // A virtual source is reported under the batch path it was given, "in/p", and the others under
    // their file name. /dev/null can be opened without waiting, so refusing it depends on the file
    // type and not on a failed open.
    const std::vector<Case> cases{
        {"a selected pipe", [&] { return VirtualBatchScanner::ScanSelection({pipe.string()}); }, "pipe"},
        {"a pipe next to a file", [&] {
             WriteFile(dir / "a.txt", "a");
             return VirtualBatchScanner::ScanSelection({(dir / "a.txt").string(), pipe.string()});
         },
         "pipe"},
        {"a selected device", [&] { return VirtualBatchScanner::ScanSelection({"/dev/null"}); }, "null"},
        {"a pipe as a virtual source",
         [&] {
             return VirtualBatchScanner::ScanVirtualSelection({{.AbsolutePath = pipe.string(), .RelativePath = "in/p"}});
         },
         "in/p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scanning = std::async(std::launch::async, c.scan);
        if (scanning.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Without the release, get() below would wait forever on a scan stuck in the pipe.
            releasePipe();
            ADD_FAILURE() << "the scan blocked";
        }
        try {
            scanning.get();
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test.
            ADD_FAILURE() << "the scan accepted a special file";
        } catch (const TransferSourceUnavailableException& e) {
            EXPECT_EQ(e.Path(), c.path);
            EXPECT_EQ(e.Reason(), "The selected item is not a regular file: pipes, sockets and devices cannot be sent.");
        }
    }
}

// Two batch paths that differ only in case collide, in a folder name as well as in a file name. In
// both cases the path reported is the one that sorts second: upper case goes first, so
// "REPORT.pdf" precedes "report.pdf" although it was selected later, and "report.pdf" is named.
TEST(BatchScanner, SameBatchPathFromTwoSelectedItemsIsRefusedBeforeTheOffer) {
    TempDir dir;
    WriteFile(dir / "one/report.pdf", "1");
    WriteFile(dir / "two/REPORT.pdf", "22");
    WriteFile(dir / "three/Docs/a.txt", "a");
    WriteFile(dir / "four/docs/A.TXT", "b");
    struct Case {
        std::vector<std::string> selected;
        std::string path;
    } cases[] = {
        {{(dir / "one/report.pdf").string(), (dir / "two/REPORT.pdf").string()}, "report.pdf"},
        {{(dir / "three/Docs").string(), (dir / "four/docs").string()}, "docs/A.TXT"},
    };
    for (const auto& c : cases) {
        try {
            VirtualBatchScanner::ScanSelection(c.selected);
            FAIL();
        } catch (const DuplicateTransferPathException& e) {
            EXPECT_EQ(e.Path(), c.path);
        }
    }
}

TEST(BatchScanner, BatchIdFollowsContentNotSelectionOrPlace) {
    TempDir dir;
    WriteFile(dir / "A/x.txt", "x");
    WriteFile(dir / "A/sub/y.txt", "yy");
    fs::create_directory(dir / "A/empty");
    WriteFile(dir / "b.txt", "b");
    // The times are set once everything exists, because adding an entry changes the write time of
    // its folder, and the marker of A/empty carries that folder's time.
    for (auto p : {"A/x.txt", "A/sub/y.txt", "A/sub", "A/empty", "A", "b.txt"}) testing::SetMtime(dir / p, kTicks20240501);

    auto ids = [&](std::vector<std::string> paths) {
        return VirtualBatchScanner::GenerateBatchId(VirtualBatchScanner::ScanSelection(paths));
    };
    const std::string id = ids({(dir / "A").string(), (dir / "b.txt").string()});
    // 64 lower-case hexadecimal digits are the full 32 bytes of a SHA-256 digest.
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ids({(dir / "b.txt").string(), (dir / "A").string()}), id);

    fs::create_directory(dir / "copy");
    fs::copy(dir / "A", dir / "copy/A", fs::copy_options::recursive);
    fs::copy(dir / "b.txt", dir / "copy/b.txt");
    // Copying does not promise to keep write times, so they are set again; after that the copy
    // differs from the source only in its absolute paths, which must not affect the id.
    for (auto p : {"A/x.txt", "A/sub/y.txt", "A/sub", "A/empty", "A", "b.txt"})
        testing::SetMtime(dir / "copy" / p, kTicks20240501);
    EXPECT_EQ(ids({(dir / "copy/A").string(), (dir / "copy/b.txt").string()}), id);

    // A tick is 100 nanoseconds. Length and content stay the same, so the new id comes from the
    // time alone, taken at full precision.
    testing::SetMtime(dir / "A/sub/y.txt", kTicks20240501 + 1);  // one tick later
    EXPECT_NE(ids({(dir / "A").string(), (dir / "b.txt").string()}), id);
}

TEST(BatchScanner, CancellationStopsTheScan) {
    TempDir dir;
    WriteFile(dir / "S/a.txt", "a");
    // The token is already cancelled when the scan starts, so even a folder with a single file
    // must not be returned.
    EXPECT_THROW(VirtualBatchScanner::ScanSelection({(dir / "S").string()}, testing::CancelledToken()),
                 OperationCanceledException);
}

TEST(VirtualScan, PlacesSourcesAtTheirBatchPaths) {
    TempDir dir;
    WriteFile(dir / "store/f1", "one");
    WriteFile(dir / "linked/x/y/z.txt", "z");
    fs::create_directory(dir / "linked/empty");
    // Override keys are source paths that begin with SourceRelativePrefix. For x/y/z.txt the key
    // "Linked/x" matches and yields "rel/X/y/z.txt"; the blank override for "Linked/empty" is
    // ignored, so that folder keeps its name.
    auto overrides = std::make_shared<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"Linked/x", "X"}, {"Linked/empty", " "}});
    // The first batch path is normalised: backslashes become slashes and the outer separators go,
    // which leaves "Docs/report.txt". The last source has no folder on disk and exists only as a
    // marker.
    std::vector<VirtualSelectionSource> sources = {
        {.AbsolutePath = (dir / "store/f1").string(), .RelativePath = "\\Docs\\report.txt/"},
        {.AbsolutePath = (dir / "linked").string(),
         .RelativePath = "rel",
         .SourceRelativePrefix = "Linked",
         .VirtualNameOverrides = overrides},
        {.AbsolutePath = "", .RelativePath = "Virtual/Folder", .IsDirectoryOnly = true},
    };
    auto items = VirtualBatchScanner::ScanVirtualSelection(sources);
    EXPECT_EQ(Rels(items), (std::vector<std::string>{"Docs/report.txt", Marker("Virtual/Folder"), "rel/X/y/z.txt",
                                                     Marker("rel/empty")}));
    auto virtualMarker = std::find_if(items.begin(), items.end(), [](auto& i) { return i.AbsolutePath.empty(); });
    // With no folder on disk to supply a write time, the marker gets the Unix epoch.
    EXPECT_EQ(virtualMarker->LastWriteTimeUtc, 621'355'968'000'000'000);  // 1970-01-01
}

TEST(VirtualScan, DuplicatePathsDifferingInCaseAreRefused) {
    TempDir dir;
    WriteFile(dir / "a", "a");
    WriteFile(dir / "b", "b");
    std::vector<VirtualSelectionSource> sources = {{.AbsolutePath = (dir / "a").string(), .RelativePath = "Docs/Read.me"},
                                                   {.AbsolutePath = (dir / "b").string(), .RelativePath = "docs/READ.ME"}};
    try {
        VirtualBatchScanner::ScanVirtualSelection(sources);
        FAIL();
    } catch (const DuplicateTransferPathException& e) {
        // The names on disk do not matter here, only the stated batch paths, and the message
        // spells the path as the second source gave it.
        EXPECT_EQ(e.Path(), "docs/READ.ME");
        EXPECT_EQ(std::string(e.what()), "More than one selected item maps to 'docs/READ.ME'.");
    }
}

TEST(VirtualScan, LinksMustStayInsideTheContainmentRoot) {
    TempDir dir;
    WriteFile(dir / "root/in.txt", "in");
    WriteFile(dir / "secret.txt", "s");
    fs::create_symlink(dir / "secret.txt", dir / "root/escape");
    fs::create_symlink(dir / "root/in.txt", dir / "root/fine");
    const std::string root = (dir / "root").string();
    auto items = VirtualBatchScanner::ScanVirtualSelection(
        {{.AbsolutePath = root, .RelativePath = "P", .ContainmentRoot = root}});
    // The link "escape" resolves to secret.txt beside the root and is dropped in silence, while
    // "fine" resolves to a file below the root and stays. Selecting "escape" directly, as below,
    // is an error instead.
    EXPECT_EQ(Rels(items), (std::vector<std::string>{"P/fine", "P/in.txt"}));

    try {
        VirtualBatchScanner::ScanVirtualSelection(
            {{.AbsolutePath = (dir / "root/escape").string(), .RelativePath = "E", .ContainmentRoot = root}});
        FAIL();
    } catch (const TransferSourceUnavailableException& e) {
        EXPECT_EQ(e.Path(), "E");
    }
}

// A selection naming many files one by one (more than one thread checks them) gives every item, and of several
// failing sources the first one in source order.
TEST(VirtualScan, ManySingleFilesKeepTheSequentialOutcome) {
    TempDir dir;
    constexpr int kFiles = 1500;
    std::vector<VirtualSelectionSource> sources;
    std::vector<std::string> expected;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(10000 + i);
        WriteFile(dir / "files" / name, "x");
        sources.push_back({.AbsolutePath = (dir / "files" / name).string(), .RelativePath = "S/" + name});
        expected.push_back("S/" + name);
        // The folder tree and the virtual folder go in after file 750, at indexes 751 and 752, so
        // single files lie on both sides of them and later files sit two places further on.
        if (i == kFiles / 2) {
            WriteFile(dir / "tree/a/b.txt", "b");
            sources.push_back({.AbsolutePath = (dir / "tree").string(), .RelativePath = "T"});
            sources.push_back({.AbsolutePath = "", .RelativePath = "V", .IsDirectoryOnly = true});
        }
    }
    expected.push_back(Marker("V"));
    expected.push_back("T/a/b.txt");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> got = Rels(VirtualBatchScanner::ScanVirtualSelection(sources));
    // Both lists are sorted by bytes, so this checks that nothing is lost or repeated, not the
    // order of the scan.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);

    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        // Only the index decides which source comes first, not the order of this list: the first
        // case names 1200 before 300 and still expects the failure at 300.
        std::vector<std::pair<std::size_t, VirtualSelectionSource>> broken;  // index in `sources`, replacement
        std::string path;
        std::string reason;
    } cases[] = {
        {"a missing folder marker before a missing file",
         {{1200, {.AbsolutePath = (dir / "gone").string(), .RelativePath = "late"}},
          {300, {.AbsolutePath = (dir / "gone").string(), .RelativePath = "early", .IsDirectoryOnly = true}}},
         "early",
         "The folder is no longer available."},
        {"a missing path before a pipe",
         {{40, {.AbsolutePath = (dir / "gone").string(), .RelativePath = "early"}},
          {1400, {.AbsolutePath = (dir / "pipe").string(), .RelativePath = "late"}}},
         "early",
         "The file or folder no longer exists or its storage is unavailable."},
        {"a pipe before a missing path",
         {{900, {.AbsolutePath = (dir / "pipe").string(), .RelativePath = "early"}},
          {1100, {.AbsolutePath = (dir / "gone").string(), .RelativePath = "late"}}},
         "early",
         "The selected item is not a regular file: pipes, sockets and devices cannot be sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case breaks a fresh copy, so the replacements of one case do not carry over to the
        // next.
        auto broken = sources;
        for (const auto& [index, source] : c.broken) broken[index] = source;
        try {
            VirtualBatchScanner::ScanVirtualSelection(broken);
            ADD_FAILURE() << "no failure";
        } catch (const TransferSourceUnavailableException& e) {
            // A later source may be checked sooner on another thread, but its failure must not win
            // over that of the lower index.
            EXPECT_EQ(e.Path(), c.path);
            EXPECT_EQ(e.Reason(), c.reason);
        }
    }
}

TEST(VirtualScan, MissingSourcesAreUnavailable) {
    TempDir dir;
    // The same missing path gives a different reason when only the folder is wanted. A folder-only
    // source with an empty absolute path is no error, but one that names a folder needs it to
    // exist.
    struct Case {
        VirtualSelectionSource source;
        std::string reason;
    } cases[] = {
        {{.AbsolutePath = (dir / "gone").string(), .RelativePath = "x"},
         "The file or folder no longer exists or its storage is unavailable."},
        {{.AbsolutePath = (dir / "gone").string(), .RelativePath = "x", .IsDirectoryOnly = true},
         "The folder is no longer available."},
    };
    for (const auto& c : cases) {
        try {
            VirtualBatchScanner::ScanVirtualSelection({c.source});
            FAIL();
        } catch (const TransferSourceUnavailableException& e) {
            EXPECT_EQ(e.Path(), "x");
            EXPECT_EQ(e.Reason(), c.reason);
        }
    }
}

TEST(VirtualScan, MapVirtualChildPath) {
    auto overrides = std::make_shared<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"Linked/x", "X"}, {"Linked/x/y/z", ""}, {"Linked/q", "Q"}});
    VirtualSelectionSource source{.SourceRelativePrefix = "/Linked/", .VirtualNameOverrides = overrides};
    // The key grows with each part of the source path: "Linked/x" becomes X, "Linked/x/y" has no
    // entry, and the empty override for "Linked/x/y/z" keeps z. The slashes around the prefix are
    // ignored.
    EXPECT_EQ(VirtualBatchScanner::MapVirtualChildPath(source, "rel", "x/y/z"), "rel/X/y/z");
    EXPECT_EQ(VirtualBatchScanner::MapVirtualChildPath(source, "", "x\\y"), "X/y");
    // The keys tried are "Linked/y" and "Linked/y/x", so the entry for "Linked/x" does not rename
    // an x deeper down.
    EXPECT_EQ(VirtualBatchScanner::MapVirtualChildPath(source, "rel", "y/x"), "rel/y/x");  // keys follow the source
}

TEST(LocalPathSelection, CollapseDescendants) {
    struct Case {
        std::vector<std::string> in, out;
    } cases[] = {
        {{"/a", "/a/b", "/a/", "  ", ""}, {"/a"}},
        {{"/ab", "/a"}, {"/ab", "/a"}},
        {{"/a/b/c", "/a"}, {"/a"}},
        {{"/x/./y", "/x/y"}, {"/x/./y"}},
    };
    // Blank entries are dropped, and a path goes when an ancestor is selected, even one listed
    // later. "/ab" stays beside "/a" because a shared prefix counts only up to a separator. Of
    // equal paths the first is kept in its own spelling, as with "/x/./y".
    for (const auto& c : cases) EXPECT_EQ(LocalPathSelection::CollapseDescendants(c.in), c.out);
}

TEST(BatchScanner, ParentDirectoryOf) {
    EXPECT_EQ(VirtualBatchScanner::ParentDirectoryOf("a/b/c"), "a/b");
    EXPECT_EQ(VirtualBatchScanner::ParentDirectoryOf("a"), "");
    // A path directly below the root gives an empty parent, not "/", just as a bare name does.
    EXPECT_EQ(VirtualBatchScanner::ParentDirectoryOf("/a"), "");
}

}  // namespace
}  // namespace brevantix::virtual_batch_scanner_test
