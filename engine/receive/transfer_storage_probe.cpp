/*
 * Answers which mounted file system holds a path by matching it against the mount table and then
 * calling stat and statfs on the mount root found. ReadAsync and ReadBlocking take the same path:
 * they ask Remembered first, note the starting point with BeginRead, read the mount list, run the
 * identity read of that mount root, and hand the result to Remember. Both kinds of read go through
 * HubStorageOperation, which applies the time limit. A remembered answer stays valid only while
 * the table's change count is the one it was stored under, and a failed read drops what is
 * remembered.
 */
#include "engine/receive/transfer_storage_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/core/errors.hpp"
#include "engine/receive/transfer_storage_exceptions.hpp"
#include "engine/batch/batch_file_system.hpp"

namespace brevantix {

namespace {

// Decodes the \ooo escapes the kernel writes for space, tab, newline and backslash.
std::string DecodeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (size_t i = 0; i < field.size(); ++i) {
        // The bound i + 3 < size still accepts an escape that ends the field. For "\040" the value
        // is 0*64 + 4*8 + 0 = 32, a space. Three octal digits can reach 511, so a value above 255
        // is not taken as a byte and its backslash is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Runs of spaces count as one separator, so no field is empty. The views point into the caller's
// text and are valid only as long as it is.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        const size_t end = std::min(line.find(' ', pos), line.size());
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

std::string ReadWholeFile(const char* path) {
    const int raw = ::open(path, O_RDONLY | O_CLOEXEC);
    if (raw < 0) ThrowErrno(fmt::format("open '{}'", path), errno);
    const batchfs::UniqueFd fd(raw);
    std::string text;
    char buffer[16384];
    for (;;) {
        // Reads until end of file instead of asking for a size first, because files under /proc
        // report a size of zero.
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(fmt::format("read '{}'", path), errno);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

std::vector<std::string> MountPoints(const std::vector<MountEntry>& mounts) {
    std::vector<std::string> points;
    points.reserve(mounts.size());
    for (const auto& mount : mounts) points.push_back(mount.MountPoint);
    return points;
}

// The blocking identity read: a fresh mount table, then the mount root's attributes and its
// file-system statistics (the call that fails or hangs when a share is gone).
TransferStorageIdentity ReadIdentity(IMountTable& table, const std::string& root, const std::string& path) {
    // The table is read again here, not taken from the caller. If the mount went away in the
    // meantime, the search settles on the mount that now covers the path, and the returned Root
    // differs from the one asked for.
    const std::vector<MountEntry> mounts = table.Read();
    const std::string mountRoot = TransferStorageProbe::FindMountRoot(path, MountPoints(mounts), root);
    const std::string full = batchfs::FullPath(mountRoot);

    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) ThrowErrno(fmt::format("stat '{}'", full), errno);
    if (!S_ISDIR(st.st_mode)) throw TransferStorageUnavailableException(mountRoot);

    struct statfs fs {};
    while (::statfs(full.c_str(), &fs) != 0) {
        if (errno != EINTR) ThrowErrno(fmt::format("statfs '{}'", full), errno);
    }

    // The top-most mount at that point is the last one listed.
    const MountEntry* entry = nullptr;
    // No break: a later match must overwrite an earlier one. The entry stays null only when the
    // mount root is the fallback and is not listed; type and device number then come from statfs
    // and stat.
    for (const auto& mount : mounts) {
        if (mount.MountPoint == mountRoot) entry = &mount;
    }
    const std::string type =
        entry ? entry->FileSystemType : fmt::format("0x{:x}", static_cast<unsigned long>(fs.f_type));
    const std::string device = entry ? entry->DeviceId : fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
    // For a mount at /mnt/usb of type ext4 on device 8:17 the text is
    // "/mnt/usb|/mnt/usb|ext4|8:17".
    return TransferStorageIdentity{mountRoot, mountRoot + "|" + mountRoot + "|" + type + "|" + device};
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": id, parent, device, root,
    // mount point, options, optional fields up to "-", then type, source and super options.
    std::vector<MountEntry> mounts;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = std::min(text.find('\n', pos), text.size());
        const std::vector<std::string_view> fields = SplitSpaces(text.substr(pos, end - pos));
        pos = end + 1;
        // Eight fields are the least that hold a type: six fixed ones, "-" and the type. The check
        // also keeps begin() + 6 below and the indexes 2 and 4 in range.
        if (fields.size() < 8) continue;
        // The search starts after the six fixed fields, so a "-" among them is not taken for the
        // separator. In the sample line above, "master:1" is field 6, "-" is field 7 and the type
        // "ext3" is field 8.
        const auto separator = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
        if (separator == fields.end() || separator + 1 == fields.end()) continue;
        if (fields[2].find(':') == std::string_view::npos || fields[4].empty() || fields[4][0] != '/') continue;
        mounts.push_back(
            MountEntry{DecodeMountField(fields[4]), DecodeMountField(*(separator + 1)), std::string(fields[2])});
    }
    return mounts;
}

ProcMountTable::ProcMountTable() : m_watch(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
    if (m_watch < 0) spdlog::debug("[Storage] The mount table cannot be watched ({}); nothing is remembered.", errno);
    // The first poll reports nothing: the kernel notes the table's state at open.
}

ProcMountTable::~ProcMountTable() {
    if (m_watch >= 0) ::close(m_watch);
}

std::vector<MountEntry> ProcMountTable::Read() {
    // Opens the file anew for each read. The descriptor m_watch is used only for polling.
    return ParseMountInfo(ReadWholeFile("/proc/self/mountinfo"));
}

std::optional<std::uint64_t> ProcMountTable::ChangeCount() {
    // The lock covers both the poll and the counter, so one reported event is counted once.
    // Several mounts between two calls may add only one to the count; that is enough, because
    // callers only compare counts for equality.
    std::lock_guard lock(m_mutex);
    if (m_watch < 0) return std::nullopt;
    pollfd watch{m_watch, POLLPRI, 0};
    int ready = 0;
    while ((ready = ::poll(&watch, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready < 0) return std::nullopt;
    // Each poll after a change reports it once.
    if (ready > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0) ++m_changes;
    return m_changes;
}

// m_mountList captures its own share of the table instead of this. The initialiser reads m_mounts,
// which therefore has to stay declared before m_mountList.
TransferStorageProbe::TransferStorageProbe(std::shared_ptr<IMountTable> mounts,
                                           std::chrono::steady_clock::duration limit)
    : m_mounts(mounts ? std::move(mounts) : std::make_shared<ProcMountTable>()),
      m_limit(limit),
      m_mountList([table = m_mounts] { return table->Read(); }, limit) {}

TransferStorageProbe& TransferStorageProbe::Shared() {
    static auto* const shared = new TransferStorageProbe();  // never destroyed: runs may outlive exit
    return *shared;
}

std::string TransferStorageProbe::FindMountRoot(const std::string& path, const std::vector<std::string>& mountPoints,
                                                const std::string& fallback) {
    const std::string full = batchfs::FullPath(path);
    std::vector<const std::string*> kept;
    for (const auto& point : mountPoints) {
        std::string_view trimmed = point;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        // The '/' after the prefix is required so that /mnt/ab is not placed below /mnt/a. The
        // root mount "/" is trimmed to an empty string and so matches every absolute path.
        const bool below = full.size() > trimmed.size() && full.compare(0, trimmed.size(), trimmed) == 0 &&
                           full[trimmed.size()] == '/';
        if (below || full == trimmed) kept.push_back(&point);
    }
    if (kept.empty()) return fallback;
    // Longest first: for /mnt/usb/x, both "/" and "/mnt/usb" are kept and "/mnt/usb" wins. The
    // stable sort preserves list order among equal lengths.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    return *kept.front();
}

std::string TransferStorageProbe::RootOf(const std::string& path, const std::vector<MountEntry>& mounts) const {
    (void)this;
    return FindMountRoot(path, MountPoints(mounts), "/");
}

TransferStorageProbe::IdentityRead& TransferStorageProbe::IdentityReadFor(const std::string& root) {
    // The returned reference stays valid after the lock is released, because the map owns each
    // read through a unique_ptr and no entry is ever erased.
    std::lock_guard lock(m_mutex);
    auto found = m_identityReads.find(root);
    if (found == m_identityReads.end()) {
        // Shared by every path below `root`, so it reads the mount of `root` itself: a path of the first caller
        // could lie below a file system mounted later.
        auto read = std::make_unique<IdentityRead>(
            [table = m_mounts, root] { return ReadIdentity(*table, root, root); }, m_limit);
        found = m_identityReads.emplace(root, std::move(read)).first;
    }
    return *found->second;
}

std::optional<TransferStorageIdentity> TransferStorageProbe::Remembered(const std::string& path) {
    // Polled before m_mutex is taken, so the two locks are not nested. Without a count there is
    // nothing to check the stored answers against, so they are dropped.
    const std::optional<std::uint64_t> changes = m_mounts->ChangeCount();
    std::lock_guard lock(m_mutex);
    if (!changes || m_rememberedAt != changes) {
        m_rememberedAt.reset();
        m_remembered.clear();
        m_rememberedRoots.clear();
        return std::nullopt;
    }
    auto root = m_rememberedRoots.find(path);
    if (root == m_rememberedRoots.end()) {
        // A full map is emptied as a whole instead of evicting single paths. This costs only new
        // searches of the mount list; the identities in m_remembered are kept.
        if (m_rememberedRoots.size() >= kMaxRememberedRoots) m_rememberedRoots.clear();
        root = m_rememberedRoots.emplace(path, RootOf(path, m_rememberedMounts)).first;
    }
    const auto found = m_remembered.find(root->second);
    // The mount root of the path is known but its identity has not been stored yet, so the caller
    // has to read it.
    if (found == m_remembered.end()) return std::nullopt;
    return found->second;
}

TransferStorageProbe::ReadStart TransferStorageProbe::BeginRead() {
    ReadStart start;
    // The count has to be taken before the mount list is read. A change during the reads then
    // makes the count in Remember differ, and the answer is not stored.
    start.Changes = m_mounts->ChangeCount();
    std::lock_guard lock(m_mutex);
    start.Epoch = m_epoch;
    return start;
}

void TransferStorageProbe::Remember(const ReadStart& start, std::vector<MountEntry> mounts, const std::string& root,
                                    const TransferStorageIdentity& identity) {
    // Kept only when the table did not change and nothing was invalidated while the reads ran.
    if (!start.Changes || m_mounts->ChangeCount() != start.Changes) return;
    std::lock_guard lock(m_mutex);
    if (m_epoch != start.Epoch) return;
    // The first answer under a new count replaces the mount list and discards the older answers.
    // Further answers under the same count, for other mount roots, are added beside it, since the
    // unchanged table makes the stored list still apply.
    if (m_rememberedAt != start.Changes) {
        m_remembered.clear();
        m_rememberedRoots.clear();
        m_rememberedAt = start.Changes;
        m_rememberedMounts = std::move(mounts);
    }
    m_remembered.insert_or_assign(root, identity);
}

void TransferStorageProbe::Invalidate() {
    std::lock_guard lock(m_mutex);
    // Advancing the epoch also stops reads already under way from storing their answer afterwards.
    // Their callers still receive it.
    ++m_epoch;
    m_rememberedAt.reset();
    m_remembered.clear();
    m_rememberedRoots.clear();
}

boost::asio::awaitable<TransferStorageIdentity> TransferStorageProbe::ReadAsync(std::string path,
                                                                                CancellationToken token) {
    if (auto remembered = Remembered(path)) co_return *remembered;
    const ReadStart start = BeginRead();
    std::exception_ptr failure;
    try {
        // The two stages are limited separately, so with the default of 5 seconds one call can
        // wait about 10 seconds in total.
        std::vector<MountEntry> mounts = co_await m_mountList.ReadAsync(token);
        const std::string root = RootOf(path, mounts);
        TransferStorageIdentity identity = co_await IdentityReadFor(root).ReadAsync(token);
        Remember(start, std::move(mounts), root, identity);
        co_return identity;
    } catch (...) {
        failure = std::current_exception();
    }
    // Every exception ends up here, and the remembered answers are dropped before it is passed on.
    // The next question then looks at the storage again.
    Invalidate();
    std::rethrow_exception(failure);
}

TransferStorageIdentity TransferStorageProbe::ReadBlocking(const std::string& path) {
    if (auto remembered = Remembered(path)) return *remembered;
    const ReadStart start = BeginRead();
    try {
        std::vector<MountEntry> mounts = m_mountList.Read();
        const std::string root = RootOf(path, mounts);
        TransferStorageIdentity identity = IdentityReadFor(root).Read();
        Remember(start, std::move(mounts), root, identity);
        return identity;
    } catch (...) {
        Invalidate();
        throw;
    }
}

TransferStorageIdentity TransferStorageProbe::Read(const std::string& root, const std::string& path) {
    // Runs on the caller's thread with no time limit, and neither consults nor fills the
    // remembered answers.
    return ReadIdentity(*m_mounts, root, path);
}

}  // namespace brevantix
