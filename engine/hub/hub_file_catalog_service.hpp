#pragma once
// HubFileCatalogService: the owner's catalog of one project for one member.
//
// State and storage reads: the catalog keeps the last project snapshot, the member's access evaluator, the node
// tokens it has issued, the continuation records of paged listings and the background reads of linked storage.
// A node keeps its token across revisions; a new revision drops the tokens of nodes (and of items inside linked
// folders) that it no longer holds.
// Reads of stored nodes and live folders run off the worker threads (HubStorageOperation, bounded by the read
// time-out); a listing waits at most 150 ms for them and otherwise answers "folder_loading", and the read,
// once it finishes usable, raises StorageReady once. Unavailable reads are retried every retry interval.
//
// Listing: one page of 250 entries of the project root, a virtual folder, a linked folder or a folder inside
// one, ordered by the request's sort, with a continuation token that carries the whole ordered list: the entry
// list of the folder read, shared, and the order of the sort (positions, never copies of the entries), which
// the first pages of one read in one sort share. At most 256 continuation records are kept, and the entry lists
// they hold count at most kMaxRetainedEntries entries together (each list once; the newest record is kept
// whatever its size): the least recently used records are dropped first.
//
// Visibility and entry flags: whether a stored node or an item inside a linked folder is shown to the member,
// and the flags that need a look below an item (visible children, downloadable content, a folder accepting
// uploads). These are pure functions of the snapshot, the member's evaluator and, inside linked folders, the
// disk. Disk walks are synchronous and depth first, stop at the first yes, never follow or count symbolic
// links, and skip names that cannot be evaluated or sent (not valid UTF-8, or holding a control character).
// A directory that cannot be read (I/O or access errors) answers no for that call only.
//
// Download selection and upload destinations: node tokens of earlier listings become the sources of a download
// or the folder that receives an upload, always under the access rules of the current snapshot, and saved
// sources and destinations are checked again before a resume or a merge. They read the snapshot and evaluator
// once, without the semaphore, and read the disk synchronously: their callers run them on the blocking pool.
// Inside linked folders they never follow a symbolic link (the linked folder's own path may be one).
//
// Thread-safety: every table, the snapshot, the evaluator, the revision and the disposed flag are guarded by
// the gate lock, which is never held across a wait; StorageReady is raised after it is released. ListAsync,
// RefreshAsync and the background retry run one at a time under a one-slot semaphore.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/async/async_semaphore.hpp"
#include "engine/core/async/cancellation.hpp"
#include "engine/core/async/task.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/event.hpp"
#include "engine/core/guid.hpp"
#include "engine/core/time.hpp"
#include "engine/batch/receive_storage_policy.hpp"
#include "engine/batch/virtual_batch_map.hpp"
#include "engine/hub/hub_acl_evaluator.hpp"
#include "engine/hub/hub_catalog_tokens.hpp"
#include "engine/hub/hub_catalog_resolutions.hpp"
#include "engine/hub/hub_file_catalog_result.hpp"
#include "engine/hub/hub_file_list_records.hpp"
#include "engine/hub/hub_project_records.hpp"
#include "engine/hub/hub_project_repository.hpp"
#include "engine/hub/hub_storage_entry.hpp"
#include "engine/receive/hub_storage_operation.hpp"
#include "engine/receive/manifest_intake.hpp"

namespace brevantix {

class HubStorageReader;
class HubStorageRetryLoop;

// A slow read finished usable.
struct HubStorageReadyEvent {
    std::int32_t Revision = 0;
    // The listed folder's token, or none for a stored node's read.
    std::optional<std::string> ParentToken;
};

class HubFileCatalogService : public std::enable_shared_from_this<HubFileCatalogService> {
public:
    static constexpr std::size_t kPageSize = 250;
    static constexpr std::size_t kMaxContinuations = 256;
    static constexpr std::size_t kMaxRetainedEntries = 200'000;
    static constexpr std::chrono::milliseconds kPendingReadWait{150};
    static constexpr std::chrono::seconds kReadReuseWindow{3};

    // The catalog's form of one listed entry.
    struct CatalogEntry {
        std::string Token;
        std::string Name;
        HubFileEntryKind Kind = HubFileEntryKind::Folder;
        std::optional<std::int64_t> Size;
        bool HasChildren = false;
        bool CanUpload = false;
        bool CanDownload = false;
        std::optional<DateTimeOffset> LastWriteTimeUtc;
        bool operator==(const CatalogEntry&) const = default;
    };
    using EntryList = std::vector<CatalogEntry>;

    // What a token names: a stored node, or an item inside a linked folder ("" for the folder itself) with the
    // item's absolute path and the linked folder's path as they were when the token was last issued.
    struct StoredNodeRef {
        Guid NodeId;
        bool operator==(const StoredNodeRef&) const = default;
    };
    struct LiveNodeRef {
        Guid MountNodeId;
        std::string RelativePath;
        std::string FullPath;
        std::string Root;
        bool operator==(const LiveNodeRef&) const = default;
    };
    using NodeRef = std::variant<StoredNodeRef, LiveNodeRef>;

    // The outcome of reading one stored node: no entry when the node is not usable now.
    struct StoredProjection {
        std::optional<CatalogEntry> Entry;
        bool HasUploadFolders = false;
        bool operator==(const StoredProjection&) const = default;
    };

    // One background read and its bookkeeping. A restart shares the operation, so it joins a run that is
    // still going instead of starting a second one.
    struct StorageWorkBase {
        explicit StorageWorkBase(Clock::TimePoint startedAt) : StartedAt(startedAt) {}
        virtual ~StorageWorkBase() = default;
        virtual bool IsCompleted() const = 0;
        // Finished and not ready: failed, cancelled, or a stored node without an entry.
        virtual bool IsUnavailable() const = 0;
        // Waits until the read has ended, however; only a cancelled wait throws.
        virtual boost::asio::awaitable<void> WhenCompletedAsync(CancellationToken token) const = 0;
        // The read's failure, when it failed (marks it observed).
        virtual std::exception_ptr Failure() const = 0;
        const Clock::TimePoint StartedAt;
    };
    template <class T>
    struct StorageWork final : StorageWorkBase {
        StorageWork(std::shared_ptr<HubStorageOperation<T>> operation, brevantix::Task<T> task,
                    Clock::TimePoint startedAt)
            : StorageWorkBase(startedAt), Operation(std::move(operation)), Task(std::move(task)) {}
        bool IsCompleted() const override { return Task.IsCompleted(); }
        bool IsUnavailable() const override;
        boost::asio::awaitable<void> WhenCompletedAsync(CancellationToken token) const override;
        std::exception_ptr Failure() const override { return Task.Exception(); }
        const std::shared_ptr<HubStorageOperation<T>> Operation;
        const brevantix::Task<T> Task;
    };
    using NodeWork = std::shared_ptr<StorageWork<StoredProjection>>;
    using FolderWork = std::shared_ptr<StorageWork<std::shared_ptr<const EntryList>>>;
    using WorkPtr = std::shared_ptr<StorageWorkBase>;

    // Refuses the all-zero member id (ArgumentException). Reads use `reader` (the shared reader when null) and
    // run their waits and the background retry on `executor`; `clock` times the reuse and retry windows. A listing
    // waits up to `pendingReadWait` for reads still running before it answers without them.
    static std::shared_ptr<HubFileCatalogService> Create(
        HubProjectRepository repository, Guid projectId, Guid memberId, boost::asio::any_io_executor executor,
        HubStorageReader* reader = nullptr, std::optional<HubStorageOptions> options = std::nullopt,
        std::shared_ptr<Clock> clock = Clock::System(),
        std::chrono::steady_clock::duration pendingReadWait = kPendingReadWait);
    HubFileCatalogService(const HubFileCatalogService&) = delete;
    HubFileCatalogService& operator=(const HubFileCatalogService&) = delete;
    ~HubFileCatalogService();

    // Raised after a read that outlasted the pending-read wait, or that the background retry restarted,
    // finished usable.
    Event<HubStorageReadyEvent> StorageReady;

    std::int32_t Revision() const;
    // Loads the snapshot (restarting stale node reads) and reads the stored nodes; (false, 0) when the project
    // is gone, the old snapshot kept.
    boost::asio::awaitable<std::pair<bool, std::int32_t>> RefreshAsync(CancellationToken token = {});
    // One page of one folder, or the worded error; other failures propagate.
    boost::asio::awaitable<HubFileCatalogResult> ListAsync(HubFileListRequest request, CancellationToken token = {});
    // Stops the background retry and drops the read, token and continuation tables and the StorageReady
    // subscribers; reads still running are left to finish unreported. Idempotent.
    void Dispose() noexcept;

    static HubFileCatalogResult Error(const HubFileListRequest& request, std::string code, bool retryable,
                                      std::string displayText);

    // --- Download selection. The selection token of the whole project.
    static constexpr std::string_view kProjectRootToken = "hub-project-root";
    // The most sources one download selection may hold: what a receiver accepts in one manifest.
    static constexpr std::size_t kMaxSelectionSources = ManifestIntake::kMaxManifestEntries;
    // The sources of a download request's node tokens, each selected folder expanded to its full depth, or the
    // first refusal. A token sent again is not expanded again; a clash of download paths that no renaming can
    // settle, or a source beyond `maxSources` ("too_many_items"), ends the expansion at once. `cancel` is
    // checked at every folder: a cancelled resolution throws OperationCanceledException, never a partial
    // result. Storage errors that no step absorbs propagate.
    HubSelectionResolution ResolveSelection(const std::vector<std::string>& tokens, CancellationToken cancel = {},
                                            std::size_t maxSources = kMaxSelectionSources);
    // The saved sources of an interrupted download checked again, in their saved order and layout; I/O,
    // access and argument errors give "source_changed".
    HubSelectionResolution ResolveSavedSelection(const std::vector<HubTransferSourceDescriptor>& saved,
                                                 CancellationToken cancel = {});
    // "/"-separated path trimmed of "/" at both ends ("\" counts as "/"): the part after the last "/".
    static std::string LastVirtualSegment(std::string_view path);

    // --- Upload destinations.
    // The folder of an upload request's destination token, or the refusal.
    HubUploadDestinationResolution ResolveUploadDestination(const std::string& token);
    // Whether a resumed upload may still go to its saved folder; gives back the folder's display path (when a
    // linked folder decided) and the reason of a refusal.
    bool IsUploadDestinationStillAllowed(const std::string& savedPath, std::optional<std::string>& displayPath,
                                         std::optional<std::string>& reason);
    // Before an upload's files are placed: the destination, and under a merging policy every existing folder
    // the manifest merges into, must still allow uploads. Refusals throw UnauthorizedAccessException; the
    // receive side's containment check throws its own errors. `snapshot` null: the catalog's current one.
    void ValidateUploadMerge(const std::optional<HubTransferNodeRef>& destinationNode,
                             const std::string& destinationPath, const NetworkManifest& manifest,
                             ReceiveStoragePolicy policy, std::shared_ptr<const HubProjectSnapshot> snapshot = nullptr);

    // Ordinal, case-sensitive comparison of paths and tokens.
    using PathComparer = std::equal_to<std::string>;

    // --- State and storage reads (shared with the download and upload checks).
    boost::asio::awaitable<std::pair<bool, std::int32_t>> RefreshSnapshotAsync(bool restart, CancellationToken token);
    bool IsReadyStoredNode(const HubVirtualNode& node) const;
    FolderWork GetFolderWork(const std::optional<std::string>& parentToken, bool forceRefresh,
                             std::function<std::shared_ptr<const EntryList>()> read);
    boost::asio::awaitable<void> SettleAsync(std::vector<WorkPtr> works, std::int32_t revision,
                                             CancellationToken token, std::optional<std::string> parentToken);
    std::string GetStoredToken(Guid nodeId);
    std::string GetLiveToken(Guid mountNodeId, const std::string& relativePath, const std::string& fullPath);
    std::string GetMountRoot(Guid mountNodeId) const;
    std::optional<NodeRef> TryResolve(const std::string& token) const;
    // The folder at `relativePath` under `root` and the root's absolute form; UnauthorizedAccessException
    // "Resolved path escapes the mounted folder." when it would leave the root, IOException "A live directory
    // is outside its linked folder." when a component below the root is a symbolic link (the root itself may
    // be one). Components are read with lstat down to the first missing one; the result need not exist.
    static std::pair<std::string, std::string> ResolveUnderRoot(std::string_view root, std::string_view relativePath);
    // The first component of `path` below `fullRoot` (both absolute, the path inside the root) that is a
    // symbolic link, looked at with lstat down to the first missing component; none when there is none.
    static std::optional<std::string> FindLinkBelow(std::string_view fullRoot, const std::string& path);
    // The linked folder's absolute path; DirectoryNotFoundException when it is blank or not a folder.
    static std::string ValidateMountRoot(const HubVirtualNode& node);
    // 16 random bytes as 32 upper-case hexadecimal digits.
    static std::string NewToken();

    // The entry of a stored node, or none when it is not available or may not be shown. Reads the disk.
    std::optional<CatalogEntry> BuildStoredEntry(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                                 const HubVirtualNode& node);
    // The number of continuation records kept.
    std::size_t ContinuationCount() const;
    // The entries that the kept continuation records hold, each list counted once.
    std::size_t RetainedEntryCount() const;
    // The number of node tokens kept.
    std::size_t TokenCount() const;

    // A yes/no test on a stored node; empty means IsStoredNodeAvailable.
    using StoredNodeTest = std::function<bool(const HubVirtualNode& node)>;

    // A virtual folder is available; a linked file or folder when a file or directory exists at its source.
    static bool IsStoredNodeAvailable(const HubVirtualNode& node);
    // Stored(mount, permission) for the linked folder itself (an empty path), else Live(mount, path, permission).
    static bool AllowedAt(const HubAclEvaluator& evaluator, Guid mountNodeId, std::string_view relativePath,
                          HubPermission permission);
    // Shown when the node grants Browse, Download or Upload, when a child that passes `availability` is shown,
    // or, for a linked folder, when a live-path rule inside it reaches the member.
    static bool CanExposeStoredNode(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                    const HubVirtualNode& node, const StoredNodeTest& availability = {});
    // Shown when the item grants Browse or Download; a directory also when it grants Upload or when a stored
    // node placed below it or a live-path rule below it reaches the member.
    static bool CanExposeLive(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator, Guid mountNodeId,
                              std::string_view relativePath, bool isDirectory);
    // Whether the linked folder shows anything at its top level.
    static bool HasVisibleDiskChild(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                    const HubVirtualNode& node);
    // Whether the live folder at `relativePath` (on disk at `fullPath`) shows anything.
    static bool HasVisibleLiveChild(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                    Guid mountNodeId, std::string_view relativePath, const std::string& fullPath);
    static bool HasDownloadableStoredContent(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                             const HubVirtualNode& folder);
    // With countFolderItself, a Download grant on the folder itself counts.
    static bool HasDownloadableLiveContent(const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator,
                                           Guid mountNodeId, std::string_view relativePath, const std::string& fullPath,
                                           bool countFolderItself);
    // Whether some directory below `fullPath` (not the folder itself) grants Upload.
    static bool HasUploadableLiveFolder(const HubAclEvaluator& evaluator, Guid mountNodeId,
                                        std::string_view relativePath, const std::string& fullPath);

private:
    // Positions in an entry list, in the order of one sort.
    using EntryOrder = std::vector<std::uint32_t>;
    struct Continuation {
        std::optional<std::string> ParentToken;
        HubFileSortOptions Sort;
        // The listing's entries (shared with its folder read and every other record of that read) and the order
        // they are sent in (null: their own); the first pages of one list in one sort share the order too.
        std::shared_ptr<const EntryList> Entries;
        std::shared_ptr<const EntryOrder> Order;
        std::int32_t Offset = 0;
        std::int32_t Revision = 0;
        std::list<std::string>::iterator Use;
    };
    struct UploadMergeCache;
    class DatabaseWatch;
    // The snapshot and the member's evaluator over it, replaced together.
    struct View {
        std::shared_ptr<const HubProjectSnapshot> Snapshot;
        std::shared_ptr<const HubAclEvaluator> Evaluator;
    };

    HubFileCatalogService(HubProjectRepository repository, Guid projectId, Guid memberId,
                          boost::asio::any_io_executor executor, HubStorageReader* reader, HubStorageOptions options,
                          std::shared_ptr<Clock> clock, std::chrono::steady_clock::duration pendingReadWait);

    boost::asio::awaitable<HubFileCatalogResult> ListCoreAsync(const HubFileListRequest& request,
                                                               CancellationToken token);
    boost::asio::awaitable<void> ReadStoredProjectionsAsync(View view, CancellationToken token);
    StoredProjection ReadStoredNode(const View& view, const HubVirtualNode& node);
    EntryList BuildReadyStoredEntries(const View& view, std::optional<Guid> parentNodeId,
                                      const std::string& relativePath);
    std::shared_ptr<const EntryList> BuildLiveEntries(const View& view, const HubVirtualNode& linkedFolder);
    std::shared_ptr<const EntryList> BuildLiveChildEntries(const View& view, const LiveNodeRef& reference);
    HubFileCatalogResult Paginate(const HubFileListRequest& request, std::shared_ptr<const EntryList> entries);
    // Runs `check` (which may look at linked storage) on a storage thread and waits for it at most the
    // pending-read wait (TimeoutException). One check runs at a time: while one has not returned, the next one
    // fails with TimeoutException at once.
    boost::asio::awaitable<bool> CheckVisibleAsync(std::function<bool()> check, CancellationToken token);
    bool HasAnyUploadFolder() const;
    boost::asio::awaitable<void> NotifyStorageReadyAsync(WorkPtr work, std::int32_t revision,
                                                         std::optional<std::string> parentToken);
    boost::asio::awaitable<void> RetryUnavailableStorageAsync(CancellationToken token);
    void StartReadiness(WorkPtr work, std::int32_t revision, std::optional<std::string> parentToken);

    template <class T>
    std::shared_ptr<StorageWork<T>> StartWork(std::function<T()> read);
    template <class T>
    std::shared_ptr<StorageWork<T>> RestartWork(const StorageWork<T>& work);
    // Under the gate lock, like every ...Locked member below.
    bool CacheExpired(const StorageWorkBase& work) const;
    bool ShouldRefresh(const StorageWorkBase& work) const;
    std::string GetStoredTokenLocked(Guid nodeId);
    std::string GetLiveTokenLocked(Guid mountNodeId, std::string_view relativePath, std::string_view fullPath,
                                   std::string_view root);
    std::string GetMountRootLocked(Guid mountNodeId) const;
    // Drops the tokens of nodes, and of live items in linked folders, that the new revision no longer holds.
    void DropDeadTokensLocked(const HubAclEvaluator& evaluator);
    View CurrentView() const;
    void AddContinuationLocked(std::string token, Continuation continuation);
    void EraseContinuationLocked(std::unordered_map<std::string, Continuation>::iterator record);
    void ClearContinuationsLocked();
    // The order in `sort` that a kept record holds for `entries`; false when none does.
    bool FindOrderLocked(const std::shared_ptr<const EntryList>& entries, const HubFileSortOptions& sort,
                         std::shared_ptr<const EntryOrder>& order) const;

    const HubProjectRepository m_repository;
    const Guid m_projectId;
    const Guid m_memberId;
    const boost::asio::any_io_executor m_executor;
    HubStorageReader* const m_reader;
    const HubStorageOptions m_options;
    const std::chrono::steady_clock::duration m_pendingReadWait;
    const std::shared_ptr<Clock> m_clock;
    AsyncSemaphore m_semaphore;
    std::unique_ptr<HubStorageRetryLoop> m_retryLoop;

    mutable std::mutex m_gate;
    View m_view;
    std::int32_t m_revision = 0;
    bool m_disposed = false;
    // The token table with its stored-node and live-item indexes.
    HubCatalogTokens m_tokens;
    std::unordered_map<std::string, Continuation> m_continuations;
    std::list<std::string> m_continuationUse;  // most recently used first
    // The lists the continuation records hold, with how many records hold each, and their entries summed.
    std::unordered_map<const EntryList*, std::size_t> m_retainedLists;
    std::size_t m_retainedEntries = 0;
    std::unordered_map<Guid, NodeWork> m_nodeReads;
    std::unordered_map<std::string, FolderWork> m_folderReads;  // "" keys the root (no parent token)
    std::unordered_map<const StorageWorkBase*, Clock::TimePoint> m_notifications;
    Task<bool> m_visibilityCheck;  // the last CheckVisibleAsync run
    std::shared_ptr<UploadMergeCache> m_uploadMerge;  // rebuilt for each new snapshot object
    // The database's change counter when the current snapshot was loaded; none when it was not read.
    std::optional<std::int64_t> m_viewDataVersion;
    // Tells, on a connection of the catalog's own, whether any other connection has committed since.
    const std::unique_ptr<DatabaseWatch> m_databaseWatch;
};

template <class T>
bool HubFileCatalogService::StorageWork<T>::IsUnavailable() const {
    if (!Task.IsCompleted()) return false;
    if (!Task.IsCompletedSuccessfully()) return true;
    if constexpr (std::is_same_v<T, StoredProjection>) {
        return !Task.TryGetResult()->Entry.has_value();
    } else {
        return false;
    }
}

template <class T>
boost::asio::awaitable<void> HubFileCatalogService::StorageWork<T>::WhenCompletedAsync(CancellationToken token) const {
    if (!Task.IsCompleted()) co_await detail::TaskCore::WhenCompletedAsync(TaskCoreOf(Task), std::move(token));
}

}  // namespace brevantix
