/*
 * Turns selected files and folders into one ordered list of transfer items and derives the batch
 * id from such a list. Both scans send a folder through the same steps: CollectTree runs a Walker
 * over the tree, CheckWalkedFiles raises recorded read errors, AddEmptyDirectoryMarkers adds
 * entries for folders without content, and the combined list is then ordered and checked for
 * duplicate paths. Walker threads share a queue, a counter and the first failure under one mutex,
 * but collect results privately. An unreadable subfolder is logged and skipped, whereas a failing
 * selected root or an unreadable file ends the scan.
 */
#include "engine/batch/virtual_batch_scanner.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <unordered_set>

#include "engine/core/errors.hpp"
#include "engine/batch/batch_file_system.hpp"
#include "engine/batch/parallel_for.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/core/time.hpp"
#include "engine/batch/transfer_exceptions.hpp"

namespace brevantix {

namespace {

constexpr char kMissingReason[] = "The file or folder no longer exists or its storage is unavailable.";
constexpr char kBrokenLinkReason[] = "The selected item is a link that is broken or points outside the transfer root.";
constexpr char kSpecialFileReason[] =
    "The selected item is not a regular file: pipes, sockets and devices cannot be sent.";

// Cancellation travels as an exception. The scan functions therefore rethrow
// OperationCanceledException ahead of their catch-all handlers, which would otherwise report a
// cancelled scan as a failed folder.
void ThrowIfCancelled(const std::stop_token& cancel) {
    if (cancel.stop_requested()) throw OperationCanceledException();
}

// Unifies separators and strips slashes at both ends: "\docs\a/" becomes "docs/a", and a text of
// slashes alone becomes empty. Doubled slashes in the middle are kept.
std::string NormalizeBatchPath(std::string_view p) {
    std::string s(p);
    std::replace(s.begin(), s.end(), '\\', '/');
    size_t b = s.find_first_not_of('/');
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of('/');
    return s.substr(b, e - b + 1);
}

std::string Hex(const unsigned char* data, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // The high four bits come first, so byte 0x1F is written as "1f".
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 15]);
    }
    return out;
}

// Owns one OpenSSL digest context for one hash: any number of Update calls, then a single
// FinalHex, after which the object must not be used for more data.
class Sha256 {
public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) {
        if (!m_ctx || EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init");
    }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    // A copy would hold the same context pointer, and both destructors would free it.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(std::string_view s) { EVP_DigestUpdate(m_ctx, s.data(), s.size()); }
    std::string FinalHex(size_t bytes = 32) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(m_ctx, md, &len);
        // The digest has 32 bytes, so FinalHex() gives 64 characters and FinalHex(16) the first 32
        // of them. The minimum keeps a larger request within the digest.
        return Hex(md, std::min<size_t>(bytes, len));
    }

private:
    EVP_MD_CTX* m_ctx;
};

std::string ShortTypeName(const std::exception& e) {
    int status = 0;
    // The demangled name is a malloc buffer owned by this function, hence the copy into a
    // std::string and the free; free accepts the null returned on failure.
    // "brevantix::IOException" is cut to "IOException".
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : typeid(e).name();
    std::free(demangled);
    auto pos = name.rfind("::");
    return pos == std::string::npos ? name : name.substr(pos + 2);
}

// The Reason of a source that could not be read, by the failure's kind.
std::string ReasonFor(const std::exception& e) {
    // The specific types are asked before IOException, so one that derives from it still gets its
    // own text.
    if (dynamic_cast<const UnauthorizedAccessException*>(&e)) return "Access was denied.";
    if (dynamic_cast<const FileNotFoundException*>(&e) || dynamic_cast<const DirectoryNotFoundException*>(&e))
        return "The file or folder no longer exists.";
    if (auto* io = dynamic_cast<const IOException*>(&e)) {
        // Device loss is told apart from a deleted path by errno, because the remedy for the user
        // differs. Other I/O errors share the general sentence.
        switch (io->Errno()) {
        case ENOENT:
        case ENOTDIR:
            return "The file or folder no longer exists.";
        case ENODEV:
        case ENXIO:
        case ENOMEDIUM:
            return "The storage device is unavailable.";
        case ENAMETOOLONG:
            return "The source path is too long.";
        default:
            return "The storage device reported an I/O error.";
        }
    }
    return "The folder could not be scanned (" + ShortTypeName(e) + ").";
}

// Throws TransferSourceUnavailableException(rel, reason) with the current failure nested.
[[noreturn]] void ThrowSourceUnavailable(const std::string& rel, std::exception_ptr failure) {
    std::string reason = "The folder could not be scanned (unknown).";
    // Stays 0 unless the failure is an IOException, the one handler below that reads an errno.
    int err = 0;
    try {
        std::rethrow_exception(failure);
    } catch (const IOException& e) {
        reason = ReasonFor(e);
        err = e.Errno();
    } catch (const std::exception& e) {
        reason = ReasonFor(e);
    } catch (...) {  // not a standard exception: the "unknown" reason stays
    }
    try {
        // Rethrown a second time so that the failure is the current exception again:
        // std::throw_with_nested captures whatever is being handled at that point, and the
        // handlers above have already ended.
        std::rethrow_exception(failure);
    } catch (...) {
        std::throw_with_nested(TransferSourceUnavailableException(rel, reason, err));
    }
}

// Two items whose normalised paths are equal ignoring case fail with the later one's path.
void RefuseDuplicatePaths(const std::vector<TransferItem>& items) {
    std::unordered_set<std::string> seen;
    for (const auto& item : items) {
        std::string normalized = NormalizeBatchPath(item.RelativePath);
        // The key is upper-cased while the exception carries the path in its own case.
        // "Docs/a.txt" and "docs\A.TXT" share the key "DOCS/A.TXT", so the second one fails.
        if (!seen.insert(ToUpperInvariant(normalized)).second) throw DuplicateTransferPathException(normalized);
    }
}

struct DirKey {
    dev_t Device;
    ino_t Inode;
    bool operator==(const DirKey&) const = default;
};
struct DirKeyHash {
    size_t operator()(const DirKey& k) const noexcept { return std::hash<uint64_t>()(k.Inode * 31 + k.Device); }
};

// The folders above a folder on its descent path (by device and inode, so a link back to an ancestor is a
// cycle whatever spelling reaches it).
struct Ancestor {
    DirKey Key;
    // A linked list that grows from child to parent. Subfolders of one folder share the same
    // immutable tail, so threads can read it without a lock and it lives as long as some task
    // still needs it.
    std::shared_ptr<const Ancestor> Parent;
};

// Compares with ancestors alone and not with every visited folder. A folder reached through two
// sibling links is therefore walked twice, once under each name, while a link back to a parent is
// stopped. A null chain, as for the root, gives false.
bool IsOnPath(const Ancestor* chain, const DirKey& key) {
    for (; chain; chain = chain->Parent.get())
        if (chain->Key == key) return true;
    return false;
}

// One walk over a folder tree. Folders are listed in parallel: every folder found becomes a task of a shared
// queue that up to twice the processor count threads (the caller's included) take from. Each regular file is
// opened for shared reading relative to its listed folder while the listing is hot, so the readability check
// costs no second path lookup. The result is in path order whatever the thread timing.
class Walker {
public:
    using Resolve = std::function<std::optional<std::string>(const std::string&)>;

    // Keeps references, so the token and the resolver must outlive the walker. A walker is meant
    // for one Run, since its shares and its failure are not cleared afterwards.
    Walker(const std::stop_token& cancel, const Resolve& resolve) : m_cancel(cancel), m_resolve(resolve) {}

    VirtualBatchScanner::WalkResult Run(const std::string& root, int64_t rootTime) {
        // Queued before Work starts, because a worker that sees m_outstanding at 0 takes the walk
        // as finished and leaves.
        Push({root, std::string(), rootTime, true, nullptr});
        Work();
        std::vector<std::jthread> helpers;
        {
            std::lock_guard lock(m_mutex);
            // Moved out under the lock but joined without it: a helper needs the mutex to finish,
            // so joining while holding it would deadlock. No helper is added after this point, as
            // Push starts none once a failure is set, and with nothing outstanding no thread is
            // left to push.
            helpers = std::move(m_helpers);
        }
        helpers.clear();  // joins
        // Read after the joins, so neither m_failure nor m_shares needs the lock from here on.
        if (m_failure) std::rethrow_exception(m_failure);
        VirtualBatchScanner::WalkResult result;
        result.RootLastWriteTimeUtc = rootTime;
        for (auto& share : m_shares) {
            std::move(share.Files.begin(), share.Files.end(), std::back_inserter(result.Files));
            std::move(share.Directories.begin(), share.Directories.end(), std::back_inserter(result.Directories));
        }
        // Which thread found what depends on timing, so the joined shares are sorted to make the
        // result repeatable.
        std::sort(result.Files.begin(), result.Files.end(),
                  [](const auto& a, const auto& b) { return PathComparer::Compare(a.RelativePath, b.RelativePath) < 0; });
        std::sort(result.Directories.begin(), result.Directories.end(),
                  [](const auto& a, const auto& b) { return PathComparer::Compare(a.RelativePath, b.RelativePath) < 0; });
        return result;
    }

private:
    struct Task {
        // The path that is opened. For a folder reached through a link this is the link's target,
        // while Rel keeps the name the link has in the tree.
        std::string Folder;
        std::string Rel;
        int64_t Time = 0;
        bool IsRoot = false;
        std::shared_ptr<const Ancestor> Above;
    };
    // Share: what one thread found; the shares are joined once every thread is done.
    struct Share {
        // Private to one thread during the walk, so adding an entry needs no lock.
        std::vector<VirtualBatchScanner::WalkedFile> Files;
        std::vector<VirtualBatchScanner::WalkedDirectory> Directories;
    };

    // hardware_concurrency may return 0, which counts as 1 here. So 0 gives 2 threads, 4
    // processors give 8, and 12 would give 24 but stop at the cap of 16.
    static size_t MaxThreads() { return std::min<size_t>(16, std::max(1u, std::thread::hardware_concurrency()) * 2); }

    // Takes m_mutex itself, so it must be called without the lock; Work releases the lock before
    // it enters Walk.
    void Push(Task task) {
        std::lock_guard lock(m_mutex);
        // Counted together with the insertion, while the folder that found this one is still
        // counted too. The counter therefore cannot reach 0 as long as a subfolder is pending.
        ++m_outstanding;
        m_queue.push_back(std::move(task));
        // A helper joins once there is more than one folder waiting; small trees stay on the caller's thread.
        if (m_queue.size() > 1 && m_helpers.size() + 1 < MaxThreads() && !m_failure)
            m_helpers.emplace_back([this] { Work(); });
        m_wake.notify_one();
    }

    // The loop run by the caller and by each helper. The lock is held throughout, except while a
    // folder is being walked.
    void Work() {
        Share share;
        std::unique_lock lock(m_mutex);
        for (;;) {
            // An empty queue alone does not mean the end, since a running folder may still push
            // children. Threads wait until there is work, nothing is outstanding, or some folder
            // has failed.
            m_wake.wait(lock, [&] { return !m_queue.empty() || m_outstanding == 0 || m_failure; });
            // After a failure the remaining queue is left as it is; its folders are not walked.
            if (m_failure || m_outstanding == 0) break;
            Task task = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            std::exception_ptr failure;
            try {
                Walk(task, share);
            } catch (...) {
                // Held in a local until the lock is taken again, because m_failure is shared. An
                // exception leaving a helper thread would terminate the process.
                failure = std::current_exception();
            }
            lock.lock();
            // Keeps the first failure recorded and drops later ones.
            if (failure && !m_failure) m_failure = failure;
            // Lowered after Walk has pushed the children. A root with two empty subfolders counts
            // 1, 3, 2, 1, 0, and the step to 0 wakes the threads still waiting so that they can
            // leave.
            if (--m_outstanding == 0 || m_failure) m_wake.notify_all();
        }
        // The loop is left with the lock held, so this append is protected.
        m_shares.push_back(std::move(share));
    }

    // Handles one folder: checks that it can be reached, stops link cycles, records it and lists
    // its content. Errors are raised for the root, which the user selected, and logged for folders
    // below it.
    void Walk(const Task& task, Share& share) {
        ThrowIfCancelled(m_cancel);
        batchfs::FileStatus st;
        try {
            // Supplies the device and inode for the cycle test and notices a folder that
            // disappeared between being queued and being walked.
            st = batchfs::Status(task.Folder);
            if (!st.Exists) ThrowErrno("stat '" + task.Folder + "'", ENOENT);
        } catch (const IOException& e) {
            if (task.IsRoot) throw;
            spdlog::warn("[BatchScanner] Skipping inaccessible directory {}. {}", task.Folder, DescribeException(e));
            return;
        }
        DirKey key{st.Device, st.Inode};
        // For a/b/link pointing to a, the target has the same device and inode as a, which is on
        // the chain, so the link is dropped. It returns before the folder is recorded, so the
        // cycle leaves no entry.
        if (IsOnPath(task.Above.get(), key)) {
            spdlog::warn("[BatchScanner] Skipping directory link cycle at {}.", task.Folder);
            return;
        }
        // Recorded before the listing, so a folder whose listing fails still appears in the
        // result. The root is not recorded; its time is passed on separately.
        if (!task.IsRoot) share.Directories.push_back({task.Folder, task.Rel, task.Time});
        auto chain = std::make_shared<const Ancestor>(Ancestor{key, task.Above});
        try {
            List(task, chain, share);
        } catch (const OperationCanceledException&) {
            throw;
        } catch (const IOException& e) {
            // Entries found before the listing failed stay in the share; a subfolder is then kept
            // with what was read so far.
            if (task.IsRoot) throw;
            spdlog::warn("[BatchScanner] Skipping inaccessible directory {}. {}", task.Folder, DescribeException(e));
        } catch (const UnauthorizedAccessException& e) {
            if (task.IsRoot) throw;
            spdlog::warn("[BatchScanner] Skipping inaccessible directory {}. {}", task.Folder, DescribeException(e));
        }
    }

    // Reads one folder and sorts its entries: subfolders go to the queue, regular files to the
    // share, links are judged by their target, and other kinds are skipped.
    void List(const Task& task, const std::shared_ptr<const Ancestor>& chain, Share& share) {
        const std::string& folder = task.Folder;
        const std::string& rel = task.Rel;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            if (errno == EACCES || errno == EPERM) return;  // refused listing: sent as an empty folder
            ThrowErrno("opendir '" + folder + "'", errno);
        }
        // Closes the stream on every way out, including the exceptions thrown inside the loop.
        struct Closer {
            DIR* D;
            ~Closer() { ::closedir(D); }
        } closer{dir};
        // Belongs to the directory stream and ends with it, so it is not closed separately.
        const int dfd = ::dirfd(dir);
        for (;;) {
            ThrowIfCancelled(m_cancel);
            // readdir returns null both at the end and on an error and sets errno only for the
            // error, so an old value has to be cleared before each call.
            errno = 0;
            dirent* ent = ::readdir(dir);
            if (!ent) {
                if (errno != 0) ThrowErrno("readdir '" + folder + "'", errno);
                break;
            }
            std::string_view name = ent->d_name;
            if (name == "." || name == "..") continue;
            std::string childRel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
            std::string childPath = batchfs::Join(folder, name);
            struct stat est {};
            // Looks up the name relative to the open folder and does not follow links, so that a
            // link is recognised as one and goes through the resolver.
            if (::fstatat(dfd, ent->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // vanished while listing
                ThrowErrno("stat '" + childPath + "'", errno);
            }
            if (S_ISLNK(est.st_mode)) {
                // No value means the link was refused and already logged. Otherwise the entry
                // keeps the link's name in the batch but takes path, size and time from the
                // target.
                auto target = m_resolve(childPath);
                if (!target) continue;
                batchfs::FileStatus ts = batchfs::Status(*target);
                if (ts.IsDirectory)
                    Push({*target, std::move(childRel), ts.LastWriteTimeUtc, false, chain});
                else if (ts.IsRegular)
                    share.Files.push_back({*target, std::move(childRel), ts.Length, ts.LastWriteTimeUtc});
            } else if (S_ISDIR(est.st_mode)) {
                Push({std::move(childPath), std::move(childRel), TicksFromTimespec(est.st_mtim), false, chain});
            } else if (S_ISREG(est.st_mode)) {
                // The error is stored and not thrown, because the batch path needed for the report
                // is known only to CheckWalkedFiles.
                const int openError = CheckSharedRead(dfd, ent->d_name, childPath);
                share.Files.push_back({std::move(childPath), std::move(childRel), static_cast<int64_t>(est.st_size),
                                      TicksFromTimespec(est.st_mtim), openError});
            } else {
                // Pipes, sockets and devices: opening them can block or have side effects.
                spdlog::warn("[BatchScanner] Skipping special file {}.", childPath);
            }
        }
    }

    // 0 when the file opens for reading and takes a shared lock, else the errno (as OpenSharedRead).
    static int CheckSharedRead(int dfd, const char* name, const std::string& path) {
        if (const int fault = batchfs::InjectedFault(path); fault != 0) return fault;
        // The entry may have been replaced since fstatat. O_NOFOLLOW refuses a link put in its
        // place, O_NONBLOCK keeps a pipe from blocking the open, and O_NOCTTY keeps a terminal
        // from becoming the controlling one.
        const int fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return errno;
        // LOCK_NB makes a file locked exclusively by another holder fail at once instead of
        // waiting. The errno is saved before close can change it. Closing drops the lock, so the
        // result describes this moment and reserves nothing.
        const int err = ::flock(fd, LOCK_SH | LOCK_NB) != 0 ? errno : 0;
        ::close(fd);
        return err;
    }

    // References to objects owned by CollectTree.
    const std::stop_token& m_cancel;
    const Resolve& m_resolve;
    // Guards the queue, the counter, the failure, the helper list and the shares.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_queue;
    size_t m_outstanding = 0;  // queued and running folders
    std::exception_ptr m_failure;
    std::vector<std::jthread> m_helpers;
    std::vector<Share> m_shares;
};

}  // namespace

// Returns a value below, equal to or above 0 in UTF-16 code unit order, computed on UTF-8 text and
// usually without decoding it.
int PathComparer::Compare(std::string_view a, std::string_view b) {
    // UTF-8 byte order equals UTF-16 order except between U+E000..U+FFFF (lead bytes EE, EF) and
    // supplementary characters (lead bytes F0..F4); only a first difference there needs the full rule.
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    // One text is a prefix of the other, and the shorter comes first: "a" before "a/b".
    if (i == n) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    // char may be signed, in which case bytes from 0x80 up would sort before ASCII without the
    // cast.
    const auto x = static_cast<uint8_t>(a[i]);
    const auto y = static_cast<uint8_t>(b[i]);
    // Below 0xEE both orders agree. U+FF01 (lead byte EF) against U+1F600 (lead byte F0) shows the
    // other case: bytes put U+FF01 first, while UTF-16 puts U+1F600 first because its surrogate
    // D83D is below FF01.
    if (x < 0xEE && y < 0xEE) return x < y ? -1 : 1;
    return CompareOrdinal(a, b);
}

namespace {

// Path first, then length, time and source path. The later keys matter for equal paths, whose
// order would otherwise depend on the input order and change the batch id.
bool CanonicalLess(const TransferItem& a, const TransferItem& b) {
    if (int c = PathComparer::Compare(a.RelativePath, b.RelativePath)) return c < 0;
    if (a.Length != b.Length) return a.Length < b.Length;
    if (a.LastWriteTimeUtc != b.LastWriteTimeUtc) return a.LastWriteTimeUtc < b.LastWriteTimeUtc;
    return PathComparer::Compare(a.AbsolutePath, b.AbsolutePath) < 0;
}

}  // namespace

std::vector<TransferItem> VirtualBatchScanner::OrderCanonical(std::vector<TransferItem> items) {
    // Scans already return canonical order; the id and the map then cost one pass.
    if (!std::is_sorted(items.begin(), items.end(), CanonicalLess))
        std::stable_sort(items.begin(), items.end(), CanonicalLess);
    return items;
}

std::string VirtualBatchScanner::GenerateBatchId(const std::vector<TransferItem>& items) {
    std::vector<TransferItem> sorted;
    // Points at the caller's list when it is already in order, which avoids copying it; sorted is
    // filled just for the other case.
    const std::vector<TransferItem>* ordered = &items;
    if (!std::is_sorted(items.begin(), items.end(), CanonicalLess)) {
        sorted = OrderCanonical(items);
        ordered = &sorted;
    }
    // The lines are formatted in blocks on several threads and hashed in order.
    constexpr size_t kBlock = 2048;
    const auto& list = *ordered;
    // Rounds up: 5000 items give (5000 + 2047) / 2048 = 3 blocks. An empty list gives none, and
    // the id is then the hash of no input.
    std::vector<std::string> blocks((list.size() + kBlock - 1) / kBlock);
    ParallelFor(
        blocks.size(),
        [&](size_t b) {
            std::string& text = blocks[b];
            // Clips the last block; with 5000 items the third covers indexes 4096 to 4999. Each
            // call writes just its own string, so the threads need no lock.
            const size_t end = std::min(list.size(), (b + 1) * kBlock);
            for (size_t i = b * kBlock; i < end; ++i) {
                const auto& item = list[i];
                // The line is path, length and time. AbsolutePath is left out, so the same content
                // selected from another location gives the same id. A change to this format
                // changes the ids of non-empty batches.
                text += item.RelativePath;
                text += '|';
                text += std::to_string(item.Length);
                text += '|';
                text += FormatRoundTrip(item.LastWriteTimeUtc);
                text += '\n';
            }
        },
        {}, 4);
    Sha256 sha;
    // The hash depends on order, so the blocks are fed in by index, whatever order the threads
    // finished in.
    for (const auto& text : blocks) sha.Update(text);
    return sha.FinalHex();
}

std::string VirtualBatchScanner::CreateDirectoryMarkerName(std::string_view relativeFolderPath) {
    Sha256 sha;
    sha.Update(relativeFolderPath);
    // Sixteen digest bytes give 32 hex characters, followed by the suffix that
    // IsDirectoryMarkerPath looks for. The name depends on the folder path alone, so repeated
    // scans agree on it.
    return sha.FinalHex(16) + std::string(kDirectoryMarkerSuffix);
}

// "a/b/c" gives "a/b"; "a" and "/a" give an empty string, which is what ends the loops that climb
// with this function.
std::string VirtualBatchScanner::ParentDirectoryOf(std::string_view path) {
    auto pos = path.rfind('/');
    if (pos == std::string_view::npos || pos == 0) return {};
    return std::string(path.substr(0, pos));
}

// Compares text, so a link in the path must be resolved beforehand, as TryResolveLink does, and
// the root must already be canonical.
bool VirtualBatchScanner::IsWithinContainment(std::string_view path, std::string_view canonicalRoot) {
    std::string full = batchfs::FullPath(path);
    if (full == canonicalRoot) return true;
    std::string prefix(canonicalRoot);
    // The closing slash keeps siblings out: root "/data/in" accepts "/data/in/x" but not
    // "/data/inbox". A root of "/" already ends in one and gets no second.
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    return full.compare(0, prefix.size(), prefix) == 0;
}

std::string VirtualBatchScanner::GetCanonicalDirectoryPath(std::string_view path) {
    std::string full = batchfs::FullPath(path);
    try {
        // Follows the path only when it is itself a link and its target is a folder. In other
        // cases, and when an IOException occurs, the unresolved full path is returned.
        if (batchfs::LinkStatus(full).IsLink) {
            std::string target = batchfs::ResolveFinalTarget(full);
            if (batchfs::Status(target).IsDirectory) return batchfs::FullPath(target);
        }
    } catch (const IOException&) {
    }
    return full;
}

std::string VirtualBatchScanner::MapVirtualChildPath(const VirtualSelectionSource& source, std::string_view rel,
                                                     std::string_view child) {
    // Grows along the real names and serves as the lookup key, while out collects the names shown
    // in the batch. With prefix "src", child "a/b.txt", rel "Top" and an override of "src/a" to
    // "X", the keys are "src/a" and "src/a/b.txt" and the result is "Top/X/b.txt".
    std::string key = NormalizeBatchPath(source.SourceRelativePrefix);
    std::string normalized = NormalizeBatchPath(child);
    std::string out;
    size_t start = 0;
    while (start <= normalized.size()) {
        size_t slash = normalized.find('/', start);
        std::string segment = normalized.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Extended with the real segment and not the mapped one, so overrides below a renamed
        // folder are still found.
        key = key.empty() ? segment : key + "/" + segment;
        std::string mapped = segment;
        if (source.VirtualNameOverrides) {
            auto it = source.VirtualNameOverrides->find(key);
            // A blank override is ignored, since it would leave an empty segment in the path.
            if (it != source.VirtualNameOverrides->end() && !IsBlank(it->second)) mapped = it->second;
        }
        if (!out.empty() || start > 0) out += '/';
        out += mapped;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return rel.empty() ? out : std::string(rel) + "/" + out;
}

// Gives the final target of a link, or no value after logging why it is skipped. Reads its
// arguments without changing them, which matters because Walker calls it from several threads.
std::optional<std::string> VirtualBatchScanner::TryResolveLink(const std::string& entry,
                                                               const std::optional<std::string>& canonicalRoot) {
    std::string target;
    try {
        target = batchfs::ResolveFinalTarget(entry);
    } catch (const std::exception& e) {
        spdlog::warn("[BatchScanner] Skipping link that could not be resolved: {}. {}", entry, DescribeException(e));
        return std::nullopt;
    }
    batchfs::FileStatus st;
    try {
        st = batchfs::Status(target);
    } catch (const std::exception&) {
    }
    // Accepts folders and regular files alone, so a link cannot bring a pipe, socket or device
    // into the batch.
    if (!st.Exists || (!st.IsDirectory && !st.IsRegular)) {
        spdlog::warn("[BatchScanner] Skipping broken link: {}.", entry);
        return std::nullopt;
    }
    // Judged by the final target, so a chain of links that ends outside the root is refused too.
    // Without a root, targets are accepted wherever they are.
    if (canonicalRoot && !IsWithinContainment(target, *canonicalRoot)) {
        spdlog::warn("[BatchScanner] Skipping link that points outside the transfer root: {} -> {}.", entry, target);
        return std::nullopt;
    }
    return target;
}

// A probe: the descriptor lives just for this call, and the file has to be opened again when it is
// sent.
void VirtualBatchScanner::EnsureReadableWithSharedRead(const std::string& path, const std::string& rel) {
    batchfs::UniqueFd fd;
    int err = batchfs::OpenSharedRead(path, fd);
    if (err != 0) ThrowSourceOpenFailure(rel, path, err);
}

// Either appends exactly one item or throws; ScanVirtualSelection relies on this when it takes
// front() of the list.
void VirtualBatchScanner::AddSelectedFile(std::vector<TransferItem>& items, const std::string& path,
                                          const std::string& rel, const std::optional<std::string>& containmentRoot) {
    if (batchfs::LinkStatus(path).IsLink) {
        std::optional<std::string> root;
        if (containmentRoot) root = GetCanonicalDirectoryPath(*containmentRoot);
        auto target = TryResolveLink(path, root);
        batchfs::FileStatus st;
        if (target) st = batchfs::Status(*target);
        // A link the user selected directly is an error when it cannot be used, whereas the same
        // link met inside a folder is merely skipped.
        if (!target || !st.IsRegular) throw TransferSourceUnavailableException(rel, kBrokenLinkReason);
        EnsureReadableWithSharedRead(*target, rel);
        // Reads from the target but keeps the name under which the link was selected.
        items.push_back({*target, rel, st.Length, st.LastWriteTimeUtc});
        return;
    }
    batchfs::FileStatus st = batchfs::Status(path);
    // Pipes, sockets and devices: opening them can block or have side effects.
    if (!st.IsRegular) throw TransferSourceUnavailableException(rel, kSpecialFileReason);
    // Follows the test for a regular file, so nothing else is opened here.
    EnsureReadableWithSharedRead(path, rel);
    items.push_back({path, rel, st.Length, st.LastWriteTimeUtc});
}

VirtualBatchScanner::WalkResult VirtualBatchScanner::CollectTree(const std::string& root,
                                                                 const std::optional<std::string>& containmentRoot,
                                                                 const std::stop_token& cancel) {
    std::optional<std::string> canonicalRoot;
    if (containmentRoot) canonicalRoot = GetCanonicalDirectoryPath(*containmentRoot);
    std::string walkRoot = GetCanonicalDirectoryPath(root);
    // Starts with the time of the selected entry itself, which may be a link; the block below
    // replaces it with the folder's own time when the link can be followed.
    int64_t rootTime = batchfs::LinkStatus(root).LastWriteTimeUtc;
    try {
        batchfs::FileStatus target = batchfs::Status(root);  // follows a link to its folder
        if (target.IsDirectory) rootTime = target.LastWriteTimeUtc;
    } catch (const IOException& e) {
        spdlog::warn("[BatchScanner] Could not resolve the selected folder link {}. {}", root, DescribeException(e));
    }
    // Walker stores a reference to this object, and the lambda refers to canonicalRoot, so both
    // must be declared before the walker and outlive its run.
    const Walker::Resolve resolve = [&](const std::string& entry) { return TryResolveLink(entry, canonicalRoot); };
    Walker walker(cancel, resolve);
    return walker.Run(walkRoot, rootTime);
}

void VirtualBatchScanner::AddDirectoryMarker(std::vector<TransferItem>& items, const std::string& folderPath,
                                             const std::string& relativeFolderPath, int64_t time) {
    // For "Docs/Old" this gives "Docs/Old/" followed by the hashed name, so the folder's path
    // survives as the parent of the marker.
    std::string rel = relativeFolderPath + "/" + CreateDirectoryMarkerName(relativeFolderPath);
    spdlog::debug("[BatchScanner] Empty directory marker: {}", rel);
    items.push_back({folderPath, std::move(rel), 0, time});
}

// Gives a marker to folders that hold neither a file nor a subfolder. With folders a, a/b and c
// and the file c/x, just a/b gets one: a is implied by a/b, and c by its file.
void VirtualBatchScanner::AddEmptyDirectoryMarkers(std::vector<TransferItem>& items, const WalkResult& walk,
                                                   const std::function<std::string(const std::string&)>& toBatchPath,
                                                   const std::string& rootPath, const std::string& rootRelative) {
    std::set<std::string, PathComparer> fileAncestors;
    std::set<std::string, PathComparer> folderAncestors;
    for (const auto& f : walk.Files)
        for (auto p = ParentDirectoryOf(f.RelativePath); !p.empty(); p = ParentDirectoryOf(p)) fileAncestors.insert(p);
    for (const auto& d : walk.Directories)
        for (auto p = ParentDirectoryOf(d.RelativePath); !p.empty(); p = ParentDirectoryOf(p))
            folderAncestors.insert(p);
    for (const auto& d : walk.Directories) {
        if (fileAncestors.count(d.RelativePath) || folderAncestors.count(d.RelativePath)) continue;
        AddDirectoryMarker(items, d.AbsolutePath, toBatchPath(d.RelativePath), d.LastWriteTimeUtc);
    }
    // The root is not in Directories, so an empty root needs its own test. It also counts as empty
    // when everything in it was skipped.
    if (walk.Files.empty() && walk.Directories.empty())
        AddDirectoryMarker(items, rootPath, rootRelative, walk.RootLastWriteTimeUtc);
}

std::vector<TransferItem> VirtualBatchScanner::CheckWalkedFiles(
    const WalkResult& walk, const std::function<std::string(const std::string&)>& toBatchPath,
    const std::stop_token& cancel) {
    // Sized up front so that each parallel call fills its own slot; this needs no lock and keeps
    // the walk's order. toBatchPath runs on several threads too and must not change shared state.
    std::vector<TransferItem> items(walk.Files.size());
    ParallelFor(
        walk.Files.size(),
        [&](size_t i) {
            const auto& f = walk.Files[i];
            std::string rel = toBatchPath(f.RelativePath);
            // An errno recorded during the walk is raised now that the batch path is available for
            // the message.
            if (f.OpenError > 0) ThrowSourceOpenFailure(rel, f.ReadPath, f.OpenError);
            // Errno values are positive and 0 means the check passed, so a negative value marks a
            // file that the walk did not open; it is opened here.
            if (f.OpenError < 0) EnsureReadableWithSharedRead(f.ReadPath, rel);
            items[i] = {f.ReadPath, std::move(rel), f.Length, f.LastWriteTimeUtc};
        },
        cancel);
    return items;
}

// Scans paths chosen on disk and names each top-level entry after its last path segment. Sources
// are handled one after another, and the first failure ends the scan.
std::vector<TransferItem> VirtualBatchScanner::ScanSelection(const std::vector<std::string>& paths,
                                                             std::stop_token cancel) {
    spdlog::debug("[BatchScanner] Scanning {} selected paths.", paths.size());
    std::vector<TransferItem> items;
    for (const auto& path : paths) {
        ThrowIfCancelled(cancel);
        batchfs::FileStatus link = batchfs::LinkStatus(path);
        bool isFolder = false;
        if (link.Exists && link.IsLink) {
            batchfs::FileStatus target;
            try {
                target = batchfs::Status(path);
            } catch (const std::exception&) {
            }
            // A broken link stays a non-folder and goes to AddSelectedFile, which reports it as a
            // broken link and not as a path that was not found.
            isFolder = target.IsDirectory;
        } else {
            isFolder = link.Exists && link.IsDirectory;
        }
        if (link.Exists && !isFolder) {
            AddSelectedFile(items, path, batchfs::LastSegment(path), std::nullopt);
            continue;
        }
        if (!link.Exists) {
            spdlog::warn("[BatchScanner] Path not found or inaccessible: {}", path);
            throw TransferSourceUnavailableException(path, kMissingReason);
        }
        const std::string full = batchfs::FullPath(path);
        std::string name = batchfs::LastSegment(full);
        // A backslash may occur in a Linux file name, but batch paths treat it as a separator, so
        // a folder named "a\b" appears as "a/b".
        std::replace(name.begin(), name.end(), '\\', '/');
        // Without a name there is no prefix either; a bare "/" would make every batch path start
        // with a slash.
        const std::string prefix = name.empty() ? std::string() : name + "/";
        auto toBatchPath = [&](const std::string& walked) { return prefix + walked; };
        try {
            WalkResult walk = CollectTree(full, std::nullopt, cancel);
            std::vector<TransferItem> found;
            try {
                found = CheckWalkedFiles(walk, toBatchPath, cancel);
            } catch (const OperationCanceledException&) {
                throw;
            } catch (const TransferValidationException&) {
                throw;
            } catch (const TransferSourceUnavailableException&) {
                // Passes unchanged because it already names the file at fault. Access errors also
                // go on to the outer handlers, which turn them into SenderFileUnreadableException.
                throw;
            } catch (const UnauthorizedAccessException&) {
                throw;
            } catch (...) {
                std::throw_with_nested(InvalidOperationException("Failed to scan folder '" + path + "'."));
            }
            for (auto& item : found) items.push_back(std::move(item));
            AddEmptyDirectoryMarkers(items, walk, toBatchPath, full, name);
        } catch (const OperationCanceledException&) {
            throw;
        } catch (const TransferValidationException&) {
            throw;
        } catch (const TransferSourceUnavailableException&) {
            // Exceptions that already have their final form pass through; the catch-all at the end
            // would otherwise wrap them a second time.
            throw;
        } catch (const InvalidOperationException&) {
            throw;
        } catch (const UnauthorizedAccessException& e) {
            std::throw_with_nested(SenderFileUnreadableException(path, path, e.Errno()));
        } catch (...) {
            std::throw_with_nested(InvalidOperationException("Failed to scan folder '" + path + "'."));
        }
    }
    // Sorting comes before the duplicate check, so which of two clashing paths is reported does
    // not depend on the selection order.
    items = OrderCanonical(std::move(items));
    // The receiver refuses two entries that differ only in letter case; refuse them here, before the offer.
    RefuseDuplicatePaths(items);
    spdlog::debug("[BatchScanner] Scan complete. Found {} total files.", items.size());
    return items;
}

std::vector<TransferItem> VirtualBatchScanner::ScanVirtualSelection(const std::vector<VirtualSelectionSource>& sources,
                                                                    std::stop_token cancel) {
    spdlog::debug("[BatchScanner] Scanning {} virtual selection sources.", sources.size());
    // A selection may name every file on its own: the checks of single files and folder markers run in
    // parallel first, each keeping its item or its failure; the folders are walked in a second pass in source
    // order, which also raises the first failure in that order, as a loop over the sources would.
    struct Checked {
        // After the first pass exactly one of the four outcomes is set: an item, a failure, a path
        // that was not found, or a folder to walk.
        std::optional<TransferItem> Item;
        std::exception_ptr Failure;
        bool Missing = false;  // a path not found: logged when it is the failure raised
        bool Walk = false;     // a folder to walk in the second pass
    };
    std::vector<Checked> checked(sources.size());
    ParallelFor(
        sources.size(),
        [&](std::size_t i) {
            const VirtualSelectionSource& source = sources[i];
            Checked& result = checked[i];
            const std::string rel = NormalizeBatchPath(source.RelativePath);
            try {
                if (source.IsDirectoryOnly) {
                    // The time of a folder that exists in the selection alone and has no path on
                    // disk; otherwise the folder's own time replaces it.
                    int64_t time = kUnixEpochTicks;
                    if (!source.AbsolutePath.empty()) {
                        batchfs::FileStatus st;
                        try {
                            st = batchfs::Status(source.AbsolutePath);
                        } catch (const std::exception&) {
                        }
                        if (!st.IsDirectory) {
                            throw TransferSourceUnavailableException(rel, "The folder is no longer available.");
                        }
                        time = st.LastWriteTimeUtc;
                    }
                    std::vector<TransferItem> marker;
                    AddDirectoryMarker(marker, source.AbsolutePath, rel, time);
                    result.Item = std::move(marker.front());
                    return;
                }
                batchfs::FileStatus link;
                batchfs::FileStatus target;
                try {
                    link = batchfs::LinkStatus(source.AbsolutePath);
                    // For anything but a link the first status already describes the target, so a
                    // second lookup is spared.
                    if (link.Exists) target = link.IsLink ? batchfs::Status(source.AbsolutePath) : link;
                } catch (const std::exception&) {
                    // When the link itself was found and just its target failed, the code goes on:
                    // target is then no folder, and AddSelectedFile gives the precise reason.
                    if (!link.Exists) ThrowSourceUnavailable(rel, std::current_exception());
                }
                if (link.Exists && !target.IsDirectory) {
                    std::vector<TransferItem> file;
                    try {
                        AddSelectedFile(file, source.AbsolutePath, rel, source.ContainmentRoot);
                    } catch (const TransferValidationException&) {
                        throw;
                    } catch (const TransferSourceUnavailableException&) {
                        // Already carries the batch path and a reason, so it passes; the two
                        // handlers below convert raw I/O and access errors to the same type.
                        throw;
                    } catch (const IOException&) {
                        ThrowSourceUnavailable(rel, std::current_exception());
                    } catch (const UnauthorizedAccessException&) {
                        ThrowSourceUnavailable(rel, std::current_exception());
                    }
                    result.Item = std::move(file.front());
                    return;
                }
                result.Missing = !link.Exists;
                result.Walk = link.Exists;
            } catch (...) {
                // Stored and not thrown, because the order in which parallel calls fail is random.
                // The second pass raises failures in source order.
                result.Failure = std::current_exception();
            }
        },
        cancel);

    std::vector<TransferItem> items;
    items.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        ThrowIfCancelled(cancel);
        const VirtualSelectionSource& source = sources[i];
        Checked& result = checked[i];
        const std::string rel = NormalizeBatchPath(source.RelativePath);
        // If source 1 is not found and source 2 failed, source 0 is still handled first and source
        // 1 is the one reported, even when 2 failed earlier in time.
        if (result.Failure) std::rethrow_exception(result.Failure);
        if (result.Item) {
            items.push_back(std::move(*result.Item));
            continue;
        }
        if (result.Missing) {
            spdlog::warn("[BatchScanner] Path not found or inaccessible: {}", source.AbsolutePath);
            throw TransferSourceUnavailableException(rel, kMissingReason);
        }
        // Refers to rel and source of this turn, so it must not be kept beyond the current
        // iteration.
        auto toBatchPath = [&](const std::string& walked) { return MapVirtualChildPath(source, rel, walked); };
        try {
            WalkResult walk = CollectTree(source.AbsolutePath, source.ContainmentRoot, cancel);
            std::vector<TransferItem> found;
            try {
                found = CheckWalkedFiles(walk, toBatchPath, cancel);
            } catch (const OperationCanceledException&) {
                throw;
            } catch (const TransferValidationException&) {
                throw;
            } catch (...) {
                // Reports the failure under the source's batch path with the cause nested. The
                // result derives from TransferSourceUnavailableException, so the outer handler
                // passes it on without wrapping it again.
                ThrowSourceUnavailable(rel, std::current_exception());
            }
            for (auto& item : found) items.push_back(std::move(item));
            AddEmptyDirectoryMarkers(items, walk, toBatchPath, batchfs::FullPath(source.AbsolutePath), rel);
        } catch (const OperationCanceledException&) {
            throw;
        } catch (const TransferValidationException&) {
            throw;
        } catch (const TransferSourceUnavailableException&) {
            throw;
        } catch (...) {
            ThrowSourceUnavailable(rel, std::current_exception());
        }
    }
    // Sources may overlap or be renamed onto the same path, so ordering and duplicate check run on
    // the combined list.
    items = OrderCanonical(std::move(items));
    RefuseDuplicatePaths(items);
    spdlog::debug("[BatchScanner] Virtual scan complete. Found {} total files.", items.size());
    return items;
}

// Drops blank paths, repeated paths and paths that lie below another selected one, and returns the
// rest as they were given. ["/a/b", "/a", "/c"] gives ["/a", "/c"].
std::vector<std::string> LocalPathSelection::CollapseDescendants(const std::vector<std::string>& paths) {
    struct Entry {
        std::string Original;
        std::optional<std::string> Full;
    };
    std::vector<Entry> kept;
    std::set<std::string, PathComparer> keys;
    for (const auto& p : paths) {
        if (IsBlank(p)) continue;
        std::optional<std::string> full;
        try {
            full = batchfs::FullPath(p);
        } catch (const std::exception&) {
        }
        // Repeats are recognised by full path, and the first spelling wins. A path that cannot be
        // made absolute is keyed by its raw text and is never treated as a descendant.
        if (!keys.insert(full ? *full : p).second) continue;
        kept.push_back({p, std::move(full)});
    }
    std::vector<std::string> result;
    // Runs after all keys are known, because a parent may come later in the list than its child,
    // as "/a" does after "/a/b".
    for (const auto& e : kept) {
        bool underKey = false;
        if (e.Full) {
            // Climbs one parent at a time, tests "/" as the last key and then ends, since the step
            // after "/" is set to an empty string.
            for (auto up = batchfs::ParentOf(*e.Full); !up.empty(); up = up == "/" ? std::string() : batchfs::ParentOf(up))
                if (keys.count(up)) {
                    underKey = true;
                    break;
                }
        }
        if (!underKey) result.push_back(e.Original);
    }
    return result;
}

}  // namespace brevantix
