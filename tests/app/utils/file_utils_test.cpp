/*
 * Exercises the folder helpers against the real file system: write probes, free-space measurement,
 * time-limited folder lookups and conversion between paths and file URIs. Synchronous helpers are
 * called directly, while the awaitable ones go through the fixture's Run, which executes them on a
 * worker pool and hands back their result or exception. Lookups are passed in as functions, so a
 * test can make one hang, throw or pretend that certain folders exist. Files and folders are
 * created under a temporary directory, and /proc and tmpfs serve as file systems with known
 * behaviour.
 */
#include "app/utils/file_utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <future>
#include <latch>

#include "engine/core/async/worker_pool.hpp"
#include "engine/receive/transfer_storage_recovery.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::file_utils_test {
namespace {

using namespace std::chrono_literals;

// The reference value for AvailableSpace. f_bavail counts the blocks open to unprivileged users,
// in units of f_frsize: 1000 blocks of 4096 bytes give 4,096,000. Both are widened before
// multiplying so that the product is computed in 64 bits. If statvfs fails, the test is marked as
// failed and the zeroed struct gives 0.
std::int64_t FreeBytesOf(const std::string& path) {
    struct statvfs info {};
    EXPECT_EQ(::statvfs(path.c_str(), &info), 0) << path;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

bool IsEmptyFolder(const std::filesystem::path& folder) {
    // A default-constructed directory_iterator is the end iterator, so equality means there is no
    // first entry. The folder must exist, since opening a missing one throws.
    return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

// A tmpfs mount other than the root file system, or none.
std::optional<std::string> TmpfsMount() {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, type, rest;
    struct stat root {};
    ::stat("/", &root);
    // Each line lists the device, mount point and type, followed by options. getline consumes
    // those options, so the next read starts at a new line.
    while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
        struct stat info {};
        // The mount must be writable by this process and have a device number different from that
        // of "/". Otherwise it could not show which file system was measured.
        if (type == "tmpfs" && ::access(point.c_str(), W_OK) == 0 && ::stat(point.c_str(), &info) == 0 &&
            info.st_dev != root.st_dev) {
            return point;
        }
    }
    return std::nullopt;
}

// Two worker threads and a fresh folder for each test. Run lets a plain test body call an
// awaitable helper as if it were an ordinary function.
class FileUtilsTest : public ::testing::Test {
protected:
    template <class T>
    T Run(boost::asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation));
    }

    WorkerPool m_pool{2};
    testkit::TempDir m_dir;
};

TEST_F(FileUtilsTest, CanWriteToFolderProbesWithoutLeavingAFile) {
    const auto folder = m_dir / "dest";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(FileUtils::CanWriteToFolder(folder.string(), 1));
    // The probe has to clean up after itself on success, and likewise after the refused size
    // below.
    EXPECT_TRUE(IsEmptyFolder(folder));
    // More than the file system has.
    EXPECT_FALSE(FileUtils::CanWriteToFolder(folder.string(), std::numeric_limits<std::int64_t>::max()));
    EXPECT_TRUE(IsEmptyFolder(folder));
}

TEST_F(FileUtilsTest, CanWriteToFolderIsFalseForMissingFilesAndUnwritableFolders) {
    const auto missing = m_dir / "missing";
    // Asking for 0 bytes rules out lack of space as the reason for the refusal. The same holds for
    // the two checks below.
    EXPECT_FALSE(FileUtils::CanWriteToFolder(missing.string(), 0));
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a missing folder is not created";
    testkit::WriteFile(m_dir / "file.txt", "x");
    EXPECT_FALSE(FileUtils::CanWriteToFolder((m_dir / "file.txt").string(), 0));
    // Not even root may create files in /proc.
    EXPECT_FALSE(FileUtils::CanWriteToFolder("/proc", 0));
}

TEST_F(FileUtilsTest, TransferFolderCheckCreatesTheFolderAndTurnsIoErrorsIntoFalse) {
    TransferStorageRecovery recovery;
    const auto folder = m_dir / "new" / "nested";
    // Unlike CanWriteToFolder, which leaves a missing folder missing, the transfer check creates
    // the whole nested path before probing it.
    EXPECT_TRUE(Run(FileUtils::CanWriteToTransferFolderAsync(folder.string(), 1, recovery, {})));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(IsEmptyFolder(folder));
    EXPECT_FALSE(Run(FileUtils::CanWriteToTransferFolderAsync(folder.string(), std::numeric_limits<std::int64_t>::max(),
                                                              recovery, {})));
    EXPECT_TRUE(Run(FileUtils::HasFreeSpaceForTransferAsync(folder.string(), 1, recovery, {})));

    // A folder that cannot be made under a file.
    testkit::WriteFile(m_dir / "file.txt", "x");
    // Creating "sub" fails because its parent is a regular file. The caller must receive false and
    // not a file system exception.
    EXPECT_FALSE(Run(FileUtils::CanWriteToTransferFolderAsync((m_dir / "file.txt" / "sub").string(), 1, recovery, {})));

    CancellationSource cancelled;
    cancelled.Cancel();
    // The folder passed the same check above, so only the cancelled token can explain the outcome.
    // Cancellation must surface as an exception and not be folded into false like an I/O error.
    EXPECT_THROW(Run(FileUtils::CanWriteToTransferFolderAsync(folder.string(), 1, recovery, cancelled.Token())),
                 OperationCanceledException);
}

TEST_F(FileUtilsTest, FreeSpaceIsMeasuredOnTheFoldersOwnFileSystem) {
    const auto mount = TmpfsMount();
    if (!mount) {
        GTEST_SKIP() << "no writable tmpfs mount apart from the root file system";
    }
    const std::int64_t tmpfs = FreeBytesOf(*mount);
    // With equal numbers the test could not tell which file system had been measured, so it stops
    // here.
    ASSERT_NE(tmpfs, FreeBytesOf("/")) << "the two file systems report the same free space";
    // A folder that does not exist yet is measured at its nearest existing ancestor.
    const std::string notYet = *mount + "/brevantix-not-created/deeper";
    const std::int64_t measured = FileUtils::AvailableSpace(notYet, nullptr);
    EXPECT_NE(measured, FreeBytesOf("/"));
    // tmpfs usage moves only with other writers; allow for them.
    EXPECT_NEAR(static_cast<double>(measured), static_cast<double>(tmpfs), 64.0 * 1024 * 1024);
}

TEST_F(FileUtilsTest, FreeSpaceUsesTheRememberedStorageRoot) {
    TransferStorageRecovery recovery;
    const auto folder = m_dir / "dest";
    // Ties the folder to a storage root on another file system. AvailableSpace must then measure
    // that root and not the folder's own location.
    recovery.RememberIdentity(folder.string(), {.Root = "/proc", .Identity = "x"});
    // /proc has no free blocks, whatever the temporary folder's file system has.
    EXPECT_EQ(FileUtils::AvailableSpace(folder.string(), &recovery), FreeBytesOf("/proc"));
}

TEST_F(FileUtilsTest, HungLookupReturnsNothingByTheCap) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // The lookup keeps its own copy of the shared future, so the wait stays valid however long the
    // call outlives the helper's time limit.
    PickerFolderLookup hung = [released, &calls](const std::string& path) -> std::optional<std::string> {
        ++calls;
        released.wait();  // a vanished network mount
        return "file://" + path;
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(FileUtils::TryGetFolderAsync(hung, "/mnt/share")), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound proves that the helper really waited up to its limit. The upper one leaves
    // slack for a busy machine while still catching a call that waits for the lookup itself.
    EXPECT_GE(waited, FileUtils::LookupLimit);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(calls, 1);
    // The helper has given up by now, but the lookup is still blocked in its wait. This lets it
    // finish.
    release.set_value();
}

TEST_F(FileUtilsTest, LookupFailuresAndBlankPathsGiveNothing) {
    std::atomic<int> calls{0};
    PickerFolderLookup throwing = [&](const std::string&) -> std::optional<std::string> {
        ++calls;
        throw std::runtime_error("I/O error");
    };
    EXPECT_EQ(Run(FileUtils::TryGetFolderAsync(throwing, "/x")), std::nullopt);
    EXPECT_EQ(Run(FileUtils::TryGetFolderAsync(throwing, "  ")), std::nullopt);
    // Two calls were made with the throwing lookup but only "/x" reached it, so the blank path was
    // rejected beforehand.
    EXPECT_EQ(calls, 1) << "a blank path is not looked up";
    EXPECT_EQ(Run(FileUtils::TryGetFolderAsync(&FileUtils::LocalFolderLookup, (m_dir / "missing").string())),
              std::nullopt);
    EXPECT_EQ(Run(FileUtils::TryGetFolderAsync(&FileUtils::LocalFolderLookup, m_dir.Path().string())),
              "file://" + m_dir.Path().string());
    // A folder name that needs escaping comes back as a URI that resolves to the same folder.
    const auto odd = m_dir / "My Files #1 \xC3\xA9";
    std::filesystem::create_directories(odd);
    const auto uri = Run(FileUtils::TryGetFolderAsync(&FileUtils::LocalFolderLookup, odd.string()));
    ASSERT_TRUE(uri);
    // The spaces become %20, '#' becomes %23 and the two UTF-8 bytes of the accented letter become
    // %C3%A9. An unescaped '#' would begin a URI fragment and cut the path short.
    EXPECT_TRUE(uri->ends_with("/My%20Files%20%231%20%C3%A9")) << *uri;
    EXPECT_EQ(FileUtils::ResolveFolderPath(*uri), odd.string());
}

TEST_F(FileUtilsTest, PickerStartLocationPerProfile) {
    const std::string desktopFolder = (m_dir / "Desktop").string();
    // Folders that "exist": the container root, the default folder and one remembered folder.
    const std::set<std::string> existing = {"/my-stuff", "/data/kept", desktopFolder};
    PickerFolderLookup lookup = [&](const std::string& path) -> std::optional<std::string> {
        if (existing.contains(path)) return "file://" + path;
        return std::nullopt;
    };
    const AppRuntime desktop(WindowPresentationProfile::Desktop, "/my-stuff", desktopFolder);
    const AppRuntime container(WindowPresentationProfile::Container, "/my-stuff", desktopFolder);
    struct Case {
        const char* name;
        const AppRuntime* runtime;
        std::string remembered;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"desktop remembered", &desktop, "/data/kept", "file:///data/kept"},
        {"desktop missing opens the picker's default", &desktop, "/data/gone", std::nullopt},
        {"desktop blank", &desktop, "", std::nullopt},
        {"container legacy root with a slash is the default folder", &container, "/data/Desktop/", "file:///my-stuff"},
        {"container remembered", &container, "/data/kept", "file:///data/kept"},
        {"container missing falls back to the root", &container, "/data/gone", "file:///my-stuff"},
        {"container root itself", &container, "/my-stuff", "file:///my-stuff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(FileUtils::ResolvePickerStartLocationAsync(lookup, c.remembered, *c.runtime)), c.expected);
    }
}

TEST_F(FileUtilsTest, PickedFolderToLocalPath) {
    // The scheme is matched without regard to case, and the host must be empty or localhost.
    // Escapes are decoded to bytes, so a truncated one (%2) or an encoded NUL (%00) is refused. A
    // plain absolute path passes through unchanged, while a relative or empty one gives nothing.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"file:///home/user/My%20Files", "/home/user/My Files"},
        {"file://localhost/tmp/x", "/tmp/x"},
        {"FILE:///tmp/%C3%A9t%C3%A9", "/tmp/\xC3\xA9t\xC3\xA9"},
        {"/already/local", "/already/local"},
        {"file://server/share", std::nullopt},
        {"https://example.com/x", std::nullopt},
        {"file:///bad%2", std::nullopt},
        {"file:///nul%00byte", std::nullopt},
        {"relative/path", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [uri, path] : cases) {
        EXPECT_EQ(FileUtils::ResolveFolderPath(uri), path) << uri;
    }
}

}  // namespace
}  // namespace brevantix::file_utils_test
