#pragma once
// Which mounted file system holds a path, read without ever blocking the caller for long on a
// hung drive or share.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/async/cancellation.hpp"
#include "engine/receive/hub_storage_operation.hpp"
#include "engine/batch/transfer_records.hpp"

namespace brevantix {

// Same mount root and same identity text (byte-wise).
inline bool Matches(const TransferStorageIdentity& a, const TransferStorageIdentity& b) {
    return a.Root == b.Root && a.Identity == b.Identity;
}

// One line of the mount table.
struct MountEntry {
    std::string MountPoint;      // as listed, escapes decoded
    std::string FileSystemType;  // "ext4", "nfs4", ...
    std::string DeviceId;        // "major:minor"

    bool operator==(const MountEntry&) const = default;
};

// Parses /proc/<pid>/mountinfo text; lines that do not have the expected shape are skipped.
// Octal escapes (\040 for a space, \134 for a backslash, ...) in the mount point are decoded.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// The platform's list of mounted file systems. Reading it may hang when a mount hangs.
class IMountTable {
public:
    virtual ~IMountTable() = default;
    // Every mount, in the order the platform lists them (a later mount at the same point hides
    // the earlier ones). Throws IOException with the errno on failure.
    virtual std::vector<MountEntry> Read() = 0;
    // How many times the table has changed so far, without reading it (never blocks); none when the table
    // cannot tell, and then nothing read from it is cached.
    virtual std::optional<std::uint64_t> ChangeCount() { return std::nullopt; }
};

// /proc/self/mountinfo. Changes are counted through a descriptor kept open on it: the kernel marks it with a
// priority event after every mount or unmount, which a zero-time poll sees.
class ProcMountTable final : public IMountTable {
public:
    ProcMountTable();
    ~ProcMountTable() override;
    ProcMountTable(const ProcMountTable&) = delete;
    ProcMountTable& operator=(const ProcMountTable&) = delete;
    std::vector<MountEntry> Read() override;
    std::optional<std::uint64_t> ChangeCount() override;

private:
    std::mutex m_mutex;
    int m_watch = -1;  // none when it could not be opened: no caching then
    std::uint64_t m_changes = 0;
};

class ITransferStorageProbe {
public:
    virtual ~ITransferStorageProbe() = default;
    // Identity of the storage that holds `path`. Runs nothing on the caller's thread; every stage
    // is bounded by the probe's limit (TimeoutException). `token` ends only the caller's wait.
    virtual boost::asio::awaitable<TransferStorageIdentity> ReadAsync(std::string path,
                                                                      CancellationToken token = {}) = 0;
    // The same for callers that may block their thread: joins the same runs, same limits.
    virtual TransferStorageIdentity ReadBlocking(const std::string& path) = 0;
    // The blocking read behind both; `root` is the fallback mount root.
    virtual TransferStorageIdentity Read(const std::string& root, const std::string& path) = 0;
    // Forgets remembered answers, so the next reads look at the storage again (after an I/O failure).
    virtual void Invalidate() {}
};

// TransferStorageProbe reads the mount table and the identity of each mount root through
// restartable reads (HubStorageOperation), each bounded by the limit: one for the mount table,
// and one per mount root, created on first use and kept for the life of the probe. A caller that
// arrives while a read of the same mount root runs joins it, whatever its own path.
//
// The identity text is "<root>|<root>|<type>|<major:minor>": the mount root, the mount directory
// again (the drive name), the file-system type and the device id from the mount table, so that a
// different file system mounted at the same place (even of the same type) never matches.
// Answers are remembered per mount root while the mount table reports no change and no read failed, so repeated
// questions about one mount start no thread; Invalidate forgets them.
//
// Thread-safety: any thread; the map of identity reads and the remembered answers are guarded by m_mutex.
class TransferStorageProbe final : public ITransferStorageProbe {
public:
    static constexpr std::chrono::seconds kDefaultLimit{5};

    explicit TransferStorageProbe(std::shared_ptr<IMountTable> mounts = nullptr,
                                  std::chrono::steady_clock::duration limit = kDefaultLimit);

    // The process-wide probe (never destroyed).
    static TransferStorageProbe& Shared();

    boost::asio::awaitable<TransferStorageIdentity> ReadAsync(std::string path, CancellationToken token = {}) override;
    TransferStorageIdentity ReadBlocking(const std::string& path) override;
    TransferStorageIdentity Read(const std::string& root, const std::string& path) override;
    void Invalidate() override;

    // The mount point that holds the full form of `path`: the longest listed mount point m for
    // which the path equals m without trailing '/' or starts with that plus '/' (ties keep list
    // order); `fallback` when none does. Returned exactly as listed.
    static std::string FindMountRoot(const std::string& path, const std::vector<std::string>& mountPoints,
                                     const std::string& fallback);

private:
    using IdentityRead = HubStorageOperation<TransferStorageIdentity>;

    // The identity read of the mount root `root`, created on first use.
    IdentityRead& IdentityReadFor(const std::string& root);
    std::string RootOf(const std::string& path, const std::vector<MountEntry>& mounts) const;
    // The remembered identity of the mount that holds `path`, when the table has not changed since.
    std::optional<TransferStorageIdentity> Remembered(const std::string& path);
    // The table's change count and the invalidation epoch when a read began.
    struct ReadStart {
        std::optional<std::uint64_t> Changes;
        std::uint64_t Epoch = 0;
    };
    ReadStart BeginRead();
    // Remembers an answer unless the table changed or an invalidation came since `start`.
    void Remember(const ReadStart& start, std::vector<MountEntry> mounts, const std::string& root,
                  const TransferStorageIdentity& identity);

    const std::shared_ptr<IMountTable> m_mounts;
    const std::chrono::steady_clock::duration m_limit;
    HubStorageOperation<std::vector<MountEntry>> m_mountList;
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<IdentityRead>, std::less<>> m_identityReads;
    std::uint64_t m_epoch = 0;                    // advanced by every Invalidate
    std::optional<std::uint64_t> m_rememberedAt;  // the table's change count the answers belong to
    std::vector<MountEntry> m_rememberedMounts;
    std::map<std::string, TransferStorageIdentity, std::less<>> m_remembered;  // by mount root
    // m_rememberedRoots: the mount root of each path asked about since the answers were remembered (up to
    // kMaxRememberedRoots), so that a repeated question does not search the mount list again.
    static constexpr std::size_t kMaxRememberedRoots = 4096;
    std::map<std::string, std::string, std::less<>> m_rememberedRoots;
};

}  // namespace brevantix
