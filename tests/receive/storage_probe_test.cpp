/*
 * Tests how a path is tied to the mount it lies on and how that answer is read, remembered and
 * timed out. Most tests put a FakeMountTable behind a TransferStorageProbe, change the mounts or
 * the change count, and compare the identity returned next. Changing the mounts and changing the
 * count are separate steps, which lets a test tell a remembered answer from a fresh read. Other
 * tests cover the mount-table parser, the real table of this process, and which errors count as
 * lost storage.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/core/async/worker_pool.hpp"
#include "engine/receive/transfer_storage_exceptions.hpp"
#include "engine/receive/transfer_storage_probe.hpp"
#include "engine/receive/transfer_storage_recovery.hpp"
#include "tests/testkit/async_run.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace brevantix::storage_probe_test {
namespace {

using namespace std::chrono_literals;

// Each row gives a path, the listed mount points, the fallback and the expected root. Paths are
// normalized before the comparison: "/mnt/share/../other/x" becomes "/mnt/other/x" and so belongs
// to "/mnt/other", not "/mnt/share". The order of the list does not matter, and duplicates do no
// harm.
TEST(FindMountRootTest, PicksTheLongestContainingMountPoint) {
    struct Case {
        std::string path;
        std::vector<std::string> points;
        std::string fallback;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/home/u/file", {"/", "/boot"}, "/", "/"},
        {"/home/u/file", {}, "/", "/"},  // no list: the fallback
        {"/home/u/file", {"/boot"}, "/fb", "/fb"},
        {"/mnt/share/a/b", {"/", "/mnt", "/mnt/share"}, "/", "/mnt/share"},
        {"/mnt/sharex/f", {"/", "/mnt", "/mnt/share"}, "/", "/mnt"},  // prefix without separator
        {"/mnt/share", {"/", "/mnt", "/mnt/share"}, "/", "/mnt/share"},
        {"/mnt/share/", {"/", "/mnt/share"}, "/", "/mnt/share"},
        {"/mnt/share/x", {"/", "/mnt/share/"}, "/", "/mnt/share/"},  // returned as listed
        {"/mnt/share/../other/x", {"/", "/mnt/share", "/mnt/other"}, "/", "/mnt/other"},
        {"//mnt///share//x", {"/", "/mnt/share"}, "/", "/mnt/share"},
        {"/", {"/", "/mnt"}, "/fb", "/"},
        {"/mnt/a b/x", {"/", "/mnt/a b"}, "/", "/mnt/a b"},
        {"/data/x", {"/data", "/", "/data"}, "/", "/data"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransferStorageProbe::FindMountRoot(c.path, c.points, c.fallback), c.expected) << c.path;
    }
    // A relative path is judged by its full form.
    const std::string cwd = std::filesystem::current_path().string();
    // The current directory is itself in the list, so it is the longest match once "rel/file" has
    // been made absolute; without that step the path would match neither point.
    EXPECT_EQ(TransferStorageProbe::FindMountRoot("rel/file", {"/", cwd}, "/"), cwd);
}

TEST(ParseMountInfoTest, ReadsPointTypeAndDeviceAndDecodesEscapes) {
    // The optional fields before the lone "-" vary from none to two, so the type has to be found
    // from that separator and not by a fixed position. Escapes are three octal digits: \040 is 32,
    // a space; \134 is 92, a backslash; \011 is 9, a tab. Lines without the separator are skipped,
    // and the last line counts even with no newline.
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:35 / /mnt/my\\040disk rw,nosuid shared:20 master:3 - vfat /dev/sdb1 rw\n"
        "41 22 0:36 / /mnt/back\\134slash\\011tab rw - nfs4 srv:/x rw\n"
        "garbage line\n"
        "42 22 0:37 / /no/separator rw ext4 /dev/x rw\n"
        "\n"
        "43 22 0:38 / /mnt/bad\\9xy rw - fuse.sshfs host: rw";
    const std::vector<MountEntry> mounts = ParseMountInfo(text);
    const std::vector<MountEntry> expected = {
        {"/", "ext4", "8:1"},
        {"/mnt/my disk", "vfat", "0:35"},
        {"/mnt/back\\slash\ttab", "nfs4", "0:36"},
        {"/mnt/bad\\9xy", "fuse.sshfs", "0:38"},  // not an octal escape: kept as written
    };
    EXPECT_EQ(mounts, expected);
}

TEST(ParseMountInfoTest, ThisProcessHasARootMount) {
    const std::vector<MountEntry> mounts = ProcMountTable().Read();
    ASSERT_FALSE(mounts.empty());
    EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [](const MountEntry& m) { return m.MountPoint == "/"; }));
}

// A mount table the test controls; Read can be made to hang until released.
class FakeMountTable final : public IMountTable {
public:
    std::vector<MountEntry> Read() override {
        // The read is counted and announced before the wait, so a test can see that a read has
        // begun while it hangs. Waiting releases the mutex, which keeps the other methods usable
        // meanwhile. The mounts are copied after the release, so a hung read returns the table as
        // it is then.
        std::unique_lock lock(m_mutex);
        ++m_reads;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_hang; });
        return m_mounts;
    }
    // Leaves the change count alone, so a probe that relies on the count does not learn of the new
    // mounts from this call.
    void Set(std::vector<MountEntry> mounts) {
        std::lock_guard lock(m_mutex);
        m_mounts = std::move(mounts);
    }
    void Hang(bool hang) {
        std::lock_guard lock(m_mutex);
        m_hang = hang;
        m_changed.notify_all();
    }
    int Reads() {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }
    std::optional<std::uint64_t> ChangeCount() override {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    // From now on the table counts its changes (none: it cannot tell).
    void SetChangeCount(std::optional<std::uint64_t> changes) {
        std::lock_guard lock(m_mutex);
        m_changes = changes;
    }
    // Returns false if the count is not reached within 30 seconds, so a read that never starts
    // fails the test instead of blocking it.
    bool WaitForReads(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_reads >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<MountEntry> m_mounts;
    bool m_hang = false;
    int m_reads = 0;
    // Empty until a test sets it, which stands for a table that cannot tell whether it changed.
    std::optional<std::uint64_t> m_changes;
};

class StorageProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_dir / "share" / "sub");
        m_share = (m_dir / "share").string();
        // The share is a plain folder that the fake table declares to be an nfs4 mount. It must
        // really exist, because a probe fails when the mount directory is missing.
        m_table->Set({{"/", "ext4", "8:1"}, {m_share, "nfs4", "0:50"}});
    }
    void TearDown() override {
        m_table->Hang(false);  // let every run started by the test end before the table goes
    }

    // Runs the coroutine on the pool while the test thread waits, and passes on its result or its
    // exception, which the EXPECT_THROW checks rely on.
    template <class T>
    T Run(boost::asio::awaitable<T> operation) {
        return testkit::RunAwaitable(m_pool.GetExecutor(), std::move(operation));
    }

    testkit::TempDir m_dir;
    std::string m_share;
    std::shared_ptr<FakeMountTable> m_table = std::make_shared<FakeMountTable>();
    // Declared last, so it is destroyed first, while the table and the temporary folder still
    // exist.
    WorkerPool m_pool{2};
};

TEST_F(StorageProbeTest, IdentityNamesMountRootTypeAndDevice) {
    TransferStorageProbe probe(m_table, 5s);
    const TransferStorageIdentity identity = Run(probe.ReadAsync(m_share + "/sub/file.bin"));
    EXPECT_EQ(identity.Root, m_share);
    // The identity joins the root twice, then the file system type and the device number, with "|"
    // between them. A change in any of these parts gives a different string.
    EXPECT_EQ(identity.Identity, m_share + "|" + m_share + "|nfs4|0:50");
    EXPECT_EQ(probe.ReadBlocking(m_share + "/sub"), identity);

    // Another file system at the same place, of another type or only another device, never matches.
    m_table->Set({{"/", "ext4", "8:1"}, {m_share, "ext4", "0:50"}});
    EXPECT_FALSE(Matches(probe.Read(m_share, m_share + "/x"), identity));
    m_table->Set({{"/", "ext4", "8:1"}, {m_share, "nfs4", "0:51"}});
    EXPECT_FALSE(Matches(probe.Read(m_share, m_share + "/x"), identity));
    // The last of two mounts at one point is the visible one.
    m_table->Set({{"/", "ext4", "8:1"}, {m_share, "nfs4", "0:50"}, {m_share, "tmpfs", "0:60"}});
    EXPECT_EQ(probe.Read(m_share, m_share + "/x").Identity, m_share + "|" + m_share + "|tmpfs|0:60");
}

TEST_F(StorageProbeTest, EachReadNamesTheMountOfItsOwnPath) {
    TransferStorageProbe probe(m_table, 5s);
    EXPECT_EQ(Run(probe.ReadAsync(m_share + "/sub/file.bin")).Root, m_share);
    // A file system mounted later below the first path must not change what another path of the share reads.
    m_table->Set({{"/", "ext4", "8:1"}, {m_share, "nfs4", "0:50"}, {m_share + "/sub", "vfat", "0:52"}});
    // The new mount covers sub, not other.bin beside it, so this path must still get the share's
    // identity. The read after it shows that a path below sub does get the new mount.
    const TransferStorageIdentity other = Run(probe.ReadAsync(m_share + "/other.bin"));
    EXPECT_EQ(other.Root, m_share);
    EXPECT_EQ(other.Identity, m_share + "|" + m_share + "|nfs4|0:50");
    EXPECT_EQ(Run(probe.ReadAsync(m_share + "/sub/file.bin")).Identity,
              m_share + "/sub|" + m_share + "/sub|vfat|0:52");
}

TEST_F(StorageProbeTest, RealMountTableGivesTheRootOfATempFolder) {
    TransferStorageProbe probe;
    const TransferStorageIdentity identity = Run(probe.ReadAsync(m_share));
    ASSERT_TRUE(identity.Root);
    const std::vector<MountEntry> mounts = ProcMountTable().Read();
    std::vector<std::string> points;
    for (const auto& m : mounts) points.push_back(m.MountPoint);
    // The expected root is worked out from the real table here, since the mount that holds the
    // temporary folder differs between machines. For the same reason the type and device are left
    // unchecked below.
    EXPECT_EQ(*identity.Root, TransferStorageProbe::FindMountRoot(m_share, points, "/"));
    EXPECT_TRUE(identity.Identity->starts_with(*identity.Root + "|" + *identity.Root + "|"));
}

TEST_F(StorageProbeTest, MissingOrNonDirectoryMountRootFails) {
    TransferStorageProbe probe(m_table, 5s);
    const std::string gone = (m_dir / "gone").string();
    // The table lists a mount whose directory was never created, so the lookup picks it and the
    // failure comes from the missing directory.
    m_table->Set({{"/", "ext4", "8:1"}, {gone, "vfat", "0:70"}});
    try {
        probe.Read("/", gone + "/x");
        FAIL() << "a vanished mount directory must fail";
    } catch (const IOException& e) {
        EXPECT_EQ(e.Errno(), ENOENT);  // propagates unchanged; not lost storage by itself
        EXPECT_FALSE(TransferStorageRecovery::IsUnavailableError(std::current_exception()));
    }

    const std::string file = (m_dir / "plain").string();
    testkit::WriteFile(file, "x");
    // This mount point exists but is a regular file, which is reported as unavailable storage
    // instead of a plain I/O error.
    m_table->Set({{"/", "ext4", "8:1"}, {file, "vfat", "0:71"}});
    EXPECT_THROW(probe.Read("/", file), TransferStorageUnavailableException);
}

// Paths on one mount are answered from memory until the table changes or something failed; the answer for one
// mount is never given for a path of another.
TEST_F(StorageProbeTest, AnswersAreRememberedUntilTheTableChangesOrAReadFails) {
    TransferStorageProbe probe(m_table, 5s);
    // With a count set, the probe may answer from memory for as long as the count stays at 7.
    m_table->SetChangeCount(7);
    const TransferStorageIdentity share = Run(probe.ReadAsync(m_share + "/a"));
    // Taken as the baseline after the first answer; an equal number later means the table was not
    // read again.
    const int reads = m_table->Reads();
    EXPECT_EQ(Run(probe.ReadAsync(m_share + "/sub/b")), share);
    EXPECT_EQ(probe.ReadBlocking(m_share + "/c"), share);
    EXPECT_EQ(m_table->Reads(), reads);
    EXPECT_EQ(Run(probe.ReadAsync((m_dir / "elsewhere").string())).Root, "/");  // another mount: read
    const int afterRoot = m_table->Reads();
    EXPECT_GT(afterRoot, reads);

    // A change of the table: the share is now another file system, and the next question sees it.
    m_table->Set({{"/", "ext4", "8:1"}, {m_share, "tmpfs", "0:60"}});
    EXPECT_EQ(Run(probe.ReadAsync(m_share + "/a")), share);  // the change is not known yet
    m_table->SetChangeCount(8);
    EXPECT_EQ(Run(probe.ReadAsync(m_share + "/a")).Identity, m_share + "|" + m_share + "|tmpfs|0:60");

    // Invalidate, and a failed read, forget what was remembered.
    m_table->Set({{"/", "ext4", "8:1"}, {m_share, "nfs4", "0:50"}});
    // The count is still 8, so without this call the probe would go on answering with the tmpfs
    // identity.
    probe.Invalidate();
    EXPECT_EQ(Run(probe.ReadAsync(m_share + "/a")), share);
    const std::string gone = (m_dir / "gone").string();
    m_table->Set({{"/", "ext4", "8:1"}, {m_share, "nfs4", "0:50"}, {gone, "vfat", "0:70"}});
    m_table->SetChangeCount(9);
    EXPECT_EQ(Run(probe.ReadAsync(m_share + "/a")), share);  // remembered at 9
    // The read count stays here for another path on the share, which proves the answer is
    // remembered before the failure below is provoked.
    const int remembered = m_table->Reads();
    EXPECT_EQ(Run(probe.ReadAsync(m_share + "/b")), share);
    EXPECT_EQ(m_table->Reads(), remembered);
    EXPECT_THROW(Run(probe.ReadAsync(gone + "/x")), IOException);  // same count: only the failure forgets
    const int beforeRetry = m_table->Reads();
    EXPECT_EQ(Run(probe.ReadAsync(m_share + "/a")), share);
    // The count is still 9 and the answer is the same as before, so the extra read is the sign
    // that the failure cleared the memory.
    EXPECT_GT(m_table->Reads(), beforeRetry);
}

// The mount a path lies on is remembered with the answers: a file system mounted later on a folder above the path
// is seen once the table reports the change, for paths asked about before as well.
TEST_F(StorageProbeTest, APathAskedBeforeAMountAppearsAboveItGetsTheNewMount) {
    TransferStorageProbe probe(m_table, 5s);
    m_table->SetChangeCount(1);
    const std::string folder = (m_dir / "later").string();
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/file";
    // Asks through both the async and the blocking call, so that either one would have the old
    // root remembered when the mount appears.
    EXPECT_EQ(Run(probe.ReadAsync(path)).Root, "/");
    EXPECT_EQ(probe.ReadBlocking(path).Root, "/");

    m_table->Set({{"/", "ext4", "8:1"}, {m_share, "nfs4", "0:50"}, {folder, "vfat", "0:72"}});
    // Without this step the probe could keep answering "/" for the path, as its memory is tied to
    // the count.
    m_table->SetChangeCount(2);
    EXPECT_EQ(Run(probe.ReadAsync(path)).Identity, folder + "|" + folder + "|vfat|0:72");
    EXPECT_EQ(probe.ReadBlocking(path).Root, folder);
    EXPECT_EQ(Run(probe.ReadAsync(m_share + "/a")).Root, m_share);
}

// The fixture's table has no change count by default, so a second question about the very same
// path must read the table again.
TEST_F(StorageProbeTest, ATableThatCannotCountItsChangesIsReadEveryTime) {
    TransferStorageProbe probe(m_table, 5s);
    Run(probe.ReadAsync(m_share + "/a"));
    const int reads = m_table->Reads();
    Run(probe.ReadAsync(m_share + "/a"));
    EXPECT_GT(m_table->Reads(), reads);
}

TEST(ProcMountTableTest, CountsNoChangeWhileNothingIsMounted) {
    ProcMountTable table;
    const std::optional<std::uint64_t> first = table.ChangeCount();
    ASSERT_TRUE(first.has_value());
    // Asking must not count as a change itself. The check assumes that nothing is mounted or
    // unmounted between the two calls.
    EXPECT_EQ(table.ChangeCount(), first);
}

TEST_F(StorageProbeTest, HungReadTimesOutAndLaterCallersJoinTheSameRun) {
    // The short limit keeps the test quick, since each of the three calls below has to wait it
    // out.
    TransferStorageProbe probe(m_table, 200ms);
    m_table->Hang(true);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(Run(probe.ReadAsync(m_share + "/a")), TimeoutException);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    // The timeout alone does not prove that the read had begun; this makes sure the stuck run is
    // inside Read before others try to join it.
    ASSERT_TRUE(m_table->WaitForReads(1));

    // The stuck run is joined, never started twice, by async and blocking callers alike.
    EXPECT_THROW(Run(probe.ReadAsync(m_share + "/b")), TimeoutException);
    EXPECT_THROW(probe.ReadBlocking(m_share + "/c"), TimeoutException);
    // Three callers have timed out by now, yet the table was entered once.
    EXPECT_EQ(m_table->Reads(), 1);

    // Once the storage answers and the run has ended, the next probe starts a new run and succeeds.
    m_table->Hang(false);
    TransferStorageIdentity identity;
    // An attempt may still join the old run and time out, so it is repeated until a root arrives.
    // With 200 ms per attempt, 100 attempts give up after about 20 seconds.
    for (int i = 0; i < 100 && !identity.Root; ++i) {
        try {
            identity = Run(probe.ReadAsync(m_share + "/d"));
        } catch (const TimeoutException&) {  // the old run may still be finishing
        }
    }
    EXPECT_EQ(identity.Root, m_share);
    // One read is the hung one, so a second shows that a new run was started.
    EXPECT_GE(m_table->Reads(), 2);
}

TEST(StorageErrorTest, LostStorageTestWalksTheCauseChain) {
    // `inner` thrown, then `outer` thrown with it nested.
    const auto nested = [](std::exception_ptr inner, auto outer) {
        try {
            try {
                std::rethrow_exception(inner);
            } catch (...) {
                std::throw_with_nested(outer);
            }
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    struct Case {
        std::exception_ptr error;
        bool expected;
        const char* name;
    };
    // An IOException is judged by the low 16 bits of its code: 0x20000 | ESTALE is 0x20074, which
    // leaves 0x74, or 116. When the outer error does not count, its causes are tried, so ESTALE
    // two levels down gives true and a nested ENOENT gives false. An error that counts by its kind
    // stays true whatever its cause.
    const std::vector<Case> cases = {
        {std::make_exception_ptr(IOException("stale", ESTALE)), true, "ESTALE"},
        {std::make_exception_ptr(IOException("x", EIO)), true, "EIO"},
        {std::make_exception_ptr(IOException("x", ENXIO)), true, "ENXIO"},
        {std::make_exception_ptr(IOException("x", ENODEV)), true, "ENODEV"},
        {std::make_exception_ptr(IOException("x", ENETDOWN)), true, "ENETDOWN"},
        {std::make_exception_ptr(IOException("x", ENETUNREACH)), true, "ENETUNREACH"},
        {std::make_exception_ptr(IOException("x", ENOTCONN)), true, "ENOTCONN"},
        {std::make_exception_ptr(IOException("x", ETIMEDOUT)), true, "ETIMEDOUT"},
        {std::make_exception_ptr(IOException("x", 0x20000 | ESTALE)), true, "low 16 bits"},
        {std::make_exception_ptr(IOException("x", ENOENT)), false, "ENOENT"},
        {std::make_exception_ptr(IOException("x", ENOSPC)), false, "ENOSPC"},
        {std::make_exception_ptr(IOException("x")), false, "no errno"},
        {std::make_exception_ptr(UnauthorizedAccessException("x", EIO)), false, "access denied is not I/O"},
        {std::make_exception_ptr(TimeoutException("x")), true, "timeout"},
        {std::make_exception_ptr(TransferStorageUnavailableException("/mnt")), true, "unavailable"},
        {std::make_exception_ptr(TransferStorageChangedException("/mnt")), true, "changed"},
        {std::make_exception_ptr(InvalidOperationException("x")), false, "other kind"},
        {nested(nested(std::make_exception_ptr(IOException("stale", ESTALE)), InvalidDataException("a")),
                InvalidOperationException("b")),
         true, "errno 116 two levels down"},
        {nested(std::make_exception_ptr(IOException("missing", ENOENT)), InvalidOperationException("b")), false,
         "errno 2 nested"},
        {std::make_exception_ptr(
             TransferStorageUnavailableException("/mnt", std::make_exception_ptr(IOException("x", ENOENT)))),
         true, "unavailable with an inner cause"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransferStorageRecovery::IsUnavailableError(c.error), c.expected) << c.name;
    }
    // A kind derived from the storage exceptions does not count by itself (exact kinds only).
    class Derived : public TransferStorageChangedException {
    public:
        Derived() : TransferStorageChangedException("/x") {}
    };
    // The base class gives true in the table above, so false here shows that the match is on the
    // exact type and not on inheritance.
    EXPECT_FALSE(TransferStorageRecovery::IsUnavailableError(std::make_exception_ptr(Derived())));
    // Both messages are compared word for word with the path filled in, so a change of wording has
    // to be made here too.
    EXPECT_EQ(TransferStorageUnavailableException("/mnt/usb").what(),
              std::string("Waiting for storage to reconnect: /mnt/usb"));
    EXPECT_EQ(TransferStorageChangedException("/mnt/usb").what(),
              std::string("A different drive or share is now mounted at '/mnt/usb'. Restore the original storage to "
                          "resume."));
}

}  // namespace
}  // namespace brevantix::storage_probe_test
