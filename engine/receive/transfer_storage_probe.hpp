#pragma once
// Which mounted file system holds a path, read without ever blocking the caller for long on a
// hung drive or share.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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
};

// /proc/self/mountinfo.
class ProcMountTable final : public IMountTable {
public:
    std::vector<MountEntry> Read() override;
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
};

// TransferStorageProbe reads the mount table and the identity of each mount root through
// restartable reads (HubStorageOperation), each bounded by the limit: one for the mount table,
// and one per mount root, created on first use and kept for the life of the probe. A caller that
// arrives while a read of the same mount root runs joins it, whatever its own path.
//
// The identity text is "<root>|<root>|<type>|<major:minor>": the mount root, the mount directory
// again (the drive name), the file-system type and the device id from the mount table, so that a
// different file system mounted at the same place (even of the same type) never matches.
// Thread-safety: any thread; the map of identity reads is guarded by m_mutex.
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

    const std::shared_ptr<IMountTable> m_mounts;
    const std::chrono::steady_clock::duration m_limit;
    HubStorageOperation<std::vector<MountEntry>> m_mountList;
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<IdentityRead>, std::less<>> m_identityReads;
};

}  // namespace brevantix
