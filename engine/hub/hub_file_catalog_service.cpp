// The state, background storage reads and paged listing of HubFileCatalogService.
#include "engine/hub/hub_file_catalog_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <numeric>

#include "engine/batch/batch_file_system.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/text/utf.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/hub/hub_exceptions.hpp"
#include "engine/hub/hub_storage_disk.hpp"
#include "engine/hub/hub_storage_reader.hpp"
#include "engine/hub/hub_storage_retry_loop.hpp"
#include "engine/hub/hub_storage_threads.hpp"
#include "engine/hub/hub_vfs_navigation.hpp"
#include "engine/hub/hub_vfs_projection.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/transfer/task_fault_observer.hpp"

namespace brevantix {
namespace {

// Marks a work in m_notifications whose readiness notice is still to come. CacheExpired and
// ShouldRefresh both answer false for it, so the work is not restarted before
// NotifyStorageReadyAsync puts a real time in its place.
constexpr auto kFarFuture = Clock::TimePoint::max();

constexpr std::string_view kProjectMissing = "This Hub project is no longer available.";
constexpr std::string_view kInvalidSort = "The requested sort is not supported.";
constexpr std::string_view kUnknownFolder = "This folder is no longer available. Reload the Hub.";
constexpr std::string_view kUnknownList = "This list is no longer available. Reload the Hub.";
constexpr std::string_view kFolderLoading = "This folder is still loading. Please try again shortly.";
constexpr std::string_view kFolderUnavailable = "This folder is not available right now. Retry or reload the Hub.";

const std::vector<HubVirtualNode> kNoNodes;
const std::vector<HubMountOverride> kNoOverrides;

// A snapshot may have no node list. The shared empty vector lets callers loop over a reference
// without a null test or a copy.
const std::vector<HubVirtualNode>& NodesOf(const HubProjectSnapshot& snapshot) {
    return snapshot.Nodes ? *snapshot.Nodes : kNoNodes;
}

bool Allowed(const HubAclEvaluator& evaluator, const HubVirtualNode& node, HubPermission permission) {
    return evaluator.EvaluateStoredCore(node.NodeId, permission).Allowed;
}

// Runs a reader's awaitable from a read's own thread (never a worker thread) and waits for its outcome.
template <class T>
T WaitOn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> operation) {
    // Blocks this thread until the reader is done and rethrows what it threw. On a thread of the
    // executor it could wait for work that needs that very thread.
    return boost::asio::co_spawn(executor, std::move(operation), boost::asio::use_future).get();
}

// A request can carry numbers outside the two enums, so the ranges are tested on the integers: key
// 3 with direction 1 passes, key 4 or direction -1 does not.
bool IsValidSort(const HubFileListRequest& request) {
    const auto key = static_cast<std::int32_t>(request.SortBy);
    const auto direction = static_cast<std::int32_t>(request.SortDirection);
    return key >= 0 && key <= 3 && direction >= 0 && direction <= 1;
}

HubFileEntry ToWire(const HubFileCatalogService::CatalogEntry& entry) {
    HubFileEntry wire;
    wire.LastWriteTimeUtc = entry.LastWriteTimeUtc;
    wire.NodeToken = entry.Token;
    wire.Name = entry.Name;
    wire.Kind = entry.Kind;
    // A size goes out for files only, even if the entry of a folder holds one.
    wire.Size = entry.Kind == HubFileEntryKind::File ? entry.Size : std::nullopt;
    wire.HasChildren = entry.HasChildren;
    wire.CanUpload = entry.CanUpload;
    wire.CanDownload = entry.CanDownload;
    return wire;
}

}  // namespace

// SQLite's data_version, read on a connection kept for this alone, changes whenever another connection (of this
// process or another) commits to the database. While it stays the same, loading the snapshot again would read
// the same rows.
class HubFileCatalogService::DatabaseWatch {
public:
    // When the string cannot be parsed m_usable stays false, so Read gives none and each refresh
    // loads the snapshot.
    explicit DatabaseWatch(const std::string& connectionString) {
        try {
            m_options = ParseConnectionString(connectionString);
        } catch (const std::exception&) {
            return;  // the load reports a bad connection string
        }
        // A private database (in memory, or temporary) is another one on every connection.
        m_usable = !m_options.DataSource.empty() && m_options.DataSource != ":memory:";
    }

    // The counter, or none when it cannot be read: the caller then loads, and meets any failure there.
    std::optional<std::int64_t> Read() noexcept {
        // Held for the whole query, so Close waits for a running Read and the connection is not
        // used by two threads at once.
        std::lock_guard lock(m_mutex);
        if (!m_usable || m_closed) return std::nullopt;
        try {
            // Opened by the first Read and then kept, because two data_version values can be
            // compared only when they come from the same connection.
            if (!m_connection) m_connection = std::make_unique<SqliteConnection>(m_options);
            SqliteStatement statement(*m_connection, "PRAGMA data_version;");
            if (!statement.Step()) return std::nullopt;
            return statement.Row().GetInt64(0);
        } catch (const std::exception&) {
            // The failed connection is dropped, and the next Read opens a new one.
            m_connection.reset();
            return std::nullopt;
        }
    }

    // After this Read gives none and does not open the database again.
    void Close() noexcept {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_connection.reset();
    }

private:
    std::mutex m_mutex;
    SqliteConnectionOptions m_options;
    bool m_usable = false;
    bool m_closed = false;
    std::unique_ptr<SqliteConnection> m_connection;
};

// --- Construction and disposal

HubFileCatalogService::HubFileCatalogService(HubProjectRepository repository, Guid projectId, Guid memberId,
                                             boost::asio::any_io_executor executor, HubStorageReader* reader,
                                             HubStorageOptions options, std::shared_ptr<Clock> clock,
                                             std::chrono::steady_clock::duration pendingReadWait)
    : m_repository(std::move(repository)),
      m_projectId(projectId),
      m_memberId(memberId),
      m_executor(std::move(executor)),
      m_reader(reader ? reader : &HubStorageReader::Shared()),
      m_options(options),
      m_pendingReadWait(pendingReadWait),
      m_clock(clock ? std::move(clock) : Clock::System()),
      m_databaseWatch(std::make_unique<DatabaseWatch>(m_repository.ConnectionString())) {}

// Builds the catalog and then starts its retry loop. The catalog must belong to a shared_ptr
// before the loop runs, because the loop's work uses weak_from_this, which yields nothing for an
// object that no shared_ptr owns.
std::shared_ptr<HubFileCatalogService> HubFileCatalogService::Create(HubProjectRepository repository, Guid projectId,
                                                                     Guid memberId,
                                                                     boost::asio::any_io_executor executor,
                                                                     HubStorageReader* reader,
                                                                     std::optional<HubStorageOptions> options,
                                                                     std::shared_ptr<Clock> clock,
                                                                     std::chrono::steady_clock::duration pendingReadWait) {
    if (memberId.IsEmpty()) throw ArgumentException("A catalog needs a member id.", "memberId");
    std::shared_ptr<HubFileCatalogService> catalog(new HubFileCatalogService(
        std::move(repository), projectId, memberId, executor, reader, options.value_or(HubStorageOptions{}), clock,
        pendingReadWait));
    catalog->m_retryLoop = HubStorageRetryLoop::Start<HubFileCatalogService>(
        executor, catalog, catalog->m_options.RetryInterval,
        [](HubFileCatalogService& owner, CancellationToken token) {
            return owner.RetryUnavailableStorageAsync(std::move(token));
        },
        catalog->m_clock);
    return catalog;
}

HubFileCatalogService::~HubFileCatalogService() { Dispose(); }

void HubFileCatalogService::Dispose() noexcept {
    // Null when Create failed before the loop was started, in which case the destructor still
    // comes through here.
    if (m_retryLoop) m_retryLoop->Dispose();
    m_databaseWatch->Close();
    std::lock_guard lock(m_gate);
    // Set under the gate, where NotifyStorageReadyAsync and RetryUnavailableStorageAsync test it,
    // so a read that completes later raises no event and no new retry begins. Reads still running
    // hold their own operation and do not depend on the maps cleared here.
    m_disposed = true;
    StorageReady.Clear();
    m_notifications.clear();
    m_nodeReads.clear();
    m_folderReads.clear();
    m_tokens.Clear();
    ClearContinuationsLocked();
}

std::int32_t HubFileCatalogService::Revision() const {
    std::lock_guard lock(m_gate);
    return m_revision;
}

std::size_t HubFileCatalogService::ContinuationCount() const {
    std::lock_guard lock(m_gate);
    return m_continuations.size();
}

// Counts the entries of each distinct list once, however many continuation records share it.
std::size_t HubFileCatalogService::RetainedEntryCount() const {
    std::lock_guard lock(m_gate);
    return m_retainedEntries;
}

// Files a record as the most recently used one and then evicts from the other end until both
// limits hold. The caller holds m_gate, as for the other methods whose names end in Locked.
void HubFileCatalogService::AddContinuationLocked(std::string token, Continuation continuation) {
    const EntryList* list = continuation.Entries.get();
    // Records of one listing share a list, which is counted with its first record only: two
    // records over the same 1,000 entries add 1,000 to m_retainedEntries, not 2,000.
    if (m_retainedLists[list]++ == 0) m_retainedEntries += list->size();
    m_continuationUse.push_front(token);
    continuation.Use = m_continuationUse.begin();
    m_continuations.insert_or_assign(std::move(token), std::move(continuation));
    // The loop stops at one record. The new record sits at the front of the use list, so it
    // survives even when its list alone exceeds kMaxRetainedEntries; otherwise a very large folder
    // could not be paged at all.
    while (m_continuations.size() > 1 &&
           (m_continuations.size() > kMaxContinuations || m_retainedEntries > kMaxRetainedEntries)) {
        EraseContinuationLocked(m_continuations.find(m_continuationUse.back()));
    }
}

// The order of steps matters: the list's size and the record's place in the use list are both read
// through the record, which may be the last owner of the list, so the record itself is erased
// last.
void HubFileCatalogService::EraseContinuationLocked(std::unordered_map<std::string, Continuation>::iterator record) {
    const EntryList* list = record->second.Entries.get();
    if (const auto held = m_retainedLists.find(list); held != m_retainedLists.end() && --held->second == 0) {
        m_retainedEntries -= list->size();
        m_retainedLists.erase(held);
    }
    m_continuationUse.erase(record->second.Use);
    m_continuations.erase(record);
}

void HubFileCatalogService::ClearContinuationsLocked() {
    m_continuations.clear();
    m_continuationUse.clear();
    m_retainedLists.clear();
    m_retainedEntries = 0;
}

// The result and `order` are separate answers: true with a null order means a known listing that
// uses the entries' own order, while false means that no record has this list in this sort.
bool HubFileCatalogService::FindOrderLocked(const std::shared_ptr<const EntryList>& entries,
                                            const HubFileSortOptions& sort,
                                            std::shared_ptr<const EntryOrder>& order) const {
    // A cheap test first: a list that no record holds needs no scan over all records.
    if (!m_retainedLists.contains(entries.get())) return false;  // a record holds it, so the address is its own
    for (const auto& [token, record] : m_continuations) {
        if (record.Entries == entries && record.Sort == sort) {
            order = record.Order;
            return true;
        }
    }
    return false;
}

std::size_t HubFileCatalogService::TokenCount() const {
    std::lock_guard lock(m_gate);
    return m_tokens.Size();
}

// Returns a copy of the shared pointers, so the caller keeps one matching pair of snapshot and
// evaluator even if a refresh replaces m_view meanwhile.
HubFileCatalogService::View HubFileCatalogService::CurrentView() const {
    std::lock_guard lock(m_gate);
    return m_view;
}

// --- Storage work

template <class T>
std::shared_ptr<HubFileCatalogService::StorageWork<T>> HubFileCatalogService::StartWork(std::function<T()> read) {
    // The work passed on here only carries the operation and has an empty task; RestartWork starts
    // the read and returns the work that callers wait on.
    auto operation = std::make_shared<HubStorageOperation<T>>(std::move(read), m_options.ReadTimeout);
    return RestartWork(StorageWork<T>(operation, Task<T>(), m_clock->Now()));
}

// Runs the same operation again under a new work object. Whoever holds the old work keeps its
// result, while the caller must put the new one into the map and move the m_notifications entry,
// which is keyed by the work's address.
template <class T>
std::shared_ptr<HubFileCatalogService::StorageWork<T>> HubFileCatalogService::RestartWork(const StorageWork<T>& work) {
    // The coroutine holds the operation, which a dropped work must not take with it.
    auto run = [](std::shared_ptr<HubStorageOperation<T>> operation) -> boost::asio::awaitable<T> {
        co_return co_await operation->ReadAsync();
    };
    Task<T> task = SpawnTask(m_executor, run(work.Operation), "hub catalog read");
    TaskFaultObserver::Observe(m_executor, task);
    return std::make_shared<StorageWork<T>>(work.Operation, std::move(task), m_clock->Now());
}

// Tells whether a completed read is too old to reuse. Age counts from the readiness notice if
// there was one, otherwise from the start of the read. If RetryInterval were 30 s, an unavailable
// read started at 100 s without a notice would expire at exactly 130 s; an available one uses
// kReadReuseWindow instead.
bool HubFileCatalogService::CacheExpired(const StorageWorkBase& work) const {
    // A running read does not expire: later callers join it and do not start a second one.
    if (!work.IsCompleted()) return false;
    const auto noted = m_notifications.find(&work);
    const Clock::TimePoint reference = noted != m_notifications.end() ? noted->second : work.StartedAt;
    if (reference == kFarFuture) return false;
    const Clock::Duration window =
        work.IsUnavailable() ? m_options.RetryInterval : std::chrono::duration_cast<Clock::Duration>(kReadReuseWindow);
    return m_clock->Now() - reference >= window;
}

// The stricter test, for callers that asked for fresh data. A completed read is renewed at once,
// with two exceptions: an unavailable one waits out RetryInterval, and one that was announced as
// ready is reused for kReadReuseWindow. Without the second, a client that reloads because of the
// notice would start the slow read again and not get the result it was told about.
bool HubFileCatalogService::ShouldRefresh(const StorageWorkBase& work) const {
    if (!work.IsCompleted()) return false;
    if (work.IsUnavailable()) return CacheExpired(work);
    const auto noted = m_notifications.find(&work);
    if (noted == m_notifications.end()) return true;
    return noted->second != kFarFuture && m_clock->Now() - noted->second >= kReadReuseWindow;
}

// Keeps one work per parent token, so requests for the same folder share a read. `read` is used
// only when the folder has no work yet; a restart repeats the first operation with the view it
// captured. That view stays right because RefreshSnapshotAsync empties m_folderReads when the
// revision changes.
HubFileCatalogService::FolderWork HubFileCatalogService::GetFolderWork(
    const std::optional<std::string>& parentToken, bool forceRefresh,
    std::function<std::shared_ptr<const EntryList>()> read) {
    const std::string key = parentToken.value_or(std::string());
    std::lock_guard lock(m_gate);
    const auto found = m_folderReads.find(key);
    if (found != m_folderReads.end()) {
        const bool stale = forceRefresh ? ShouldRefresh(*found->second) : CacheExpired(*found->second);
        if (!stale) return found->second;
        // Must come before the replacement: the old work may be freed by it, and a later work
        // allocated at the same address would inherit its notice time.
        m_notifications.erase(found->second.get());
        found->second = RestartWork(*found->second);
        return found->second;
    }
    FolderWork work = StartWork(std::move(read));
    m_folderReads.emplace(key, work);
    return work;
}

// Waits a limited time for the works. If all finish in time, the first failure is rethrown; if
// not, the unfinished ones get a readiness notice and the method returns normally, so callers must
// test IsCompleted. Works that were complete on entry return at once without raising a failure,
// which is why ListCoreAsync also tests Failure.
boost::asio::awaitable<void> HubFileCatalogService::SettleAsync(std::vector<WorkPtr> works, std::int32_t revision,
                                                                CancellationToken token,
                                                                std::optional<std::string> parentToken) {
    if (std::all_of(works.begin(), works.end(), [](const WorkPtr& work) { return work->IsCompleted(); })) co_return;
    CancellationSource wait = CancellationSource::CreateLinked(token);
    // One limit for all works together: with a wait of 2 s and three works the call takes about 2
    // s at most, not 6.
    wait.CancelAfter(m_pendingReadWait, m_executor);
    bool timedOut = false;
    try {
        // The reads are already running side by side, so waiting for them in turn takes only as
        // long as the slowest.
        for (const WorkPtr& work : works) co_await work->WhenCompletedAsync(wait.Token());
    } catch (const OperationCanceledException&) {
        // The wait's token is linked to the caller's, so this tells the caller's cancellation from
        // a wait that ran out.
        token.ThrowIfCancellationRequested();
        timedOut = true;
    }
    if (!timedOut) {
        for (const WorkPtr& work : works) {
            if (auto failure = work->Failure()) std::rethrow_exception(failure);
        }
        co_return;
    }
    for (const WorkPtr& work : works) {
        if (work->IsCompleted()) continue;
        bool start = false;
        {
            std::lock_guard lock(m_gate);
            // emplace succeeds only for the first request that gives up on this work, so two
            // requests timing out on one slow folder lead to a single notice.
            start = m_notifications.emplace(work.get(), kFarFuture).second;
        }
        if (start) StartReadiness(work, revision, parentToken);
    }
}

void HubFileCatalogService::StartReadiness(WorkPtr work, std::int32_t revision, std::optional<std::string> parentToken) {
    // The lambda captures nothing and takes its state as parameters, which are copied into the
    // coroutine frame; captures would die with the lambda object when this method returns. The
    // weak pointer lets the catalog go while a read hangs, and the strong work pointer keeps the
    // work's address in use until the notice is handled.
    auto step = [](std::weak_ptr<HubFileCatalogService> weak, WorkPtr work, std::int32_t revision,
                   std::optional<std::string> parentToken) -> boost::asio::awaitable<void> {
        co_await work->WhenCompletedAsync({});
        if (auto self = weak.lock()) co_await self->NotifyStorageReadyAsync(work, revision, std::move(parentToken));
    };
    TaskFaultObserver::Observe(m_executor, step(weak_from_this(), std::move(work), revision, std::move(parentToken)));
}

boost::asio::awaitable<void> HubFileCatalogService::NotifyStorageReadyAsync(WorkPtr work, std::int32_t revision,
                                                                            std::optional<std::string> parentToken) {
    co_await work->WhenCompletedAsync({});
    const bool ready = !work->IsUnavailable();
    {
        std::lock_guard lock(m_gate);
        const auto noted = m_notifications.find(work.get());
        // The notice is dropped when the catalog is disposed, when the snapshot has moved to
        // another revision, or when the entry is gone because the work was restarted.
        if (m_disposed || m_revision != revision || noted == m_notifications.end()) co_return;
        // Replaces kFarFuture, which starts the reuse window or, for an unavailable read, the
        // retry interval.
        noted->second = m_clock->Now();
    }
    // Raised after the gate is released, so a subscriber may call back into the catalog. A read
    // that ended unavailable raises nothing and is left to the retry loop.
    if (ready) StorageReady.Raise(HubStorageReadyEvent{revision, std::move(parentToken)});
}

// Called by the retry loop: restarts each read that ended unavailable and arranges a notice for
// it. It takes a slot of the semaphore that ListAsync and RefreshAsync also use.
boost::asio::awaitable<void> HubFileCatalogService::RetryUnavailableStorageAsync(CancellationToken token) {
    auto slot = co_await m_semaphore.WaitAsync(token);
    std::vector<std::pair<WorkPtr, std::optional<std::string>>> restarted;
    std::int32_t revision = 0;
    {
        std::lock_guard lock(m_gate);
        if (m_disposed || !m_view.Snapshot) co_return;
        revision = m_revision;
        for (auto& [id, work] : m_nodeReads) {
            if (!work->IsUnavailable()) continue;
            m_notifications.erase(work.get());
            work = RestartWork(*work);
            // Marked as awaiting its notice from the start, so that a listing that comes in
            // meanwhile joins this read, and NotifyStorageReadyAsync finds the entry it requires.
            m_notifications[work.get()] = kFarFuture;
            // A node's read is announced without a parent token, a folder's read with the token of
            // that folder.
            restarted.emplace_back(work, std::nullopt);
        }
        for (auto& [parent, work] : m_folderReads) {
            if (!work->IsUnavailable()) continue;
            m_notifications.erase(work.get());
            work = RestartWork(*work);
            m_notifications[work.get()] = kFarFuture;
            restarted.emplace_back(work, parent);
        }
    }
    // Started outside the gate, because the notice locks it.
    for (auto& [work, parent] : restarted) StartReadiness(work, revision, parent);
}

// --- Snapshot and stored nodes

boost::asio::awaitable<std::pair<bool, std::int32_t>> HubFileCatalogService::RefreshAsync(CancellationToken token) {
    // The first value of the result tells whether the project exists and the second is its
    // revision, or 0 when it does not.
    auto slot = co_await m_semaphore.WaitAsync(token);
    co_return co_await RefreshSnapshotAsync(true, token);
}

// Brings m_view up to date and makes sure that each stored node has a read. Both callers hold a
// semaphore slot. `restart` is true for an explicit refresh and for the first page of the root,
// where completed node reads may be renewed; opening a folder or a later page passes false and
// reuses them.
boost::asio::awaitable<std::pair<bool, std::int32_t>> HubFileCatalogService::RefreshSnapshotAsync(
    bool restart, CancellationToken token) {
    token.ThrowIfCancellationRequested();
    // Nothing committed since the current snapshot was loaded: it is what a load would give.
    const std::optional<std::int64_t> dataVersion = co_await RunBlocking([this] { return m_databaseWatch->Read(); });
    View view;
    if (dataVersion) {
        std::lock_guard lock(m_gate);
        // Reused only if the counter equals the one kept with the view. A counter that could not
        // be read leaves `view` empty and leads to a load.
        if (m_view.Snapshot && m_viewDataVersion == dataVersion) view = m_view;
    }
    if (!view.Snapshot) {
        // The counter has to be read before the load. Say it reads 7, then a commit makes it 8 and
        // the load sees the new rows: 7 is kept, and the next refresh merely loads once more. Read
        // after the load, 8 could be kept with the old rows, and the change would go unnoticed.
        std::optional<HubProjectSnapshot> loaded = co_await m_repository.LoadSnapshotAsync(m_projectId, token);
        // Leaves m_view as it was, so callers must look at this result and not only at the view.
        if (!loaded) co_return std::pair<bool, std::int32_t>(false, 0);
        view.Snapshot = std::make_shared<const HubProjectSnapshot>(std::move(*loaded));
        view.Evaluator = std::make_shared<const HubAclEvaluator>(*view.Snapshot, m_memberId);
    }
    const std::int32_t revision = view.Snapshot->Project.Revision;
    {
        std::lock_guard lock(m_gate);
        // Works, notices and continuation records belong to the old snapshot and go. Tokens stay
        // for nodes that still exist, so a client's open folder keeps its token, while its
        // next-page token is answered with unknown_token.
        if (revision != m_revision) {
            m_nodeReads.clear();
            m_folderReads.clear();
            m_notifications.clear();
            ClearContinuationsLocked();
            DropDeadTokensLocked(*view.Evaluator);
        } else if (restart) {
            for (auto& [id, work] : m_nodeReads) {
                if (!ShouldRefresh(*work)) continue;
                m_notifications.erase(work.get());
                work = RestartWork(*work);
            }
        }
        // Kept only when a new snapshot was loaded. If the counter was unreadable, none is stored,
        // and the next refresh loads again.
        if (m_view.Snapshot != view.Snapshot) m_viewDataVersion = dataVersion;
        m_view = view;
        m_revision = revision;
    }
    // Outside the gate, since this takes the gate itself and may wait for storage.
    co_await ReadStoredProjectionsAsync(view, token);
    co_return std::pair<bool, std::int32_t>(true, revision);
}

// Gives each node of the snapshot one read, keeps those that already exist, and then waits for
// them as SettleAsync describes. Nodes still being read when the wait ends are left out of
// listings by IsReadyStoredNode and BuildReadyStoredEntries.
boost::asio::awaitable<void> HubFileCatalogService::ReadStoredProjectionsAsync(View view, CancellationToken token) {
    std::vector<WorkPtr> works;
    {
        std::lock_guard lock(m_gate);
        for (const HubVirtualNode& node : NodesOf(*view.Snapshot)) {
            auto found = m_nodeReads.find(node.NodeId);
            if (found == m_nodeReads.end()) {
                // Holds the catalog weakly: the catalog owns the work, which owns this function,
                // so a strong pointer would form a cycle. The view is captured by value and keeps
                // the snapshot alive for as long as the read runs.
                std::function<StoredProjection()> read = [weak = weak_from_this(), view, node] {
                    auto self = weak.lock();
                    if (!self) throw OperationCanceledException("The catalog is gone.");
                    return self->ReadStoredNode(view, node);
                };
                found = m_nodeReads.emplace(node.NodeId, StartWork(std::move(read))).first;
            }
            works.push_back(found->second);
        }
    }
    co_await SettleAsync(std::move(works), view.Snapshot->Project.Revision, token, std::nullopt);
}

// Checks one stored node against the disk and builds its entry. An empty projection means that the
// node is not shown: its source is missing or of the wrong kind, a folder above it is gone, or the
// member may not see it. It blocks on storage through WaitOn, so it must run on a read's own
// thread.
HubFileCatalogService::StoredProjection HubFileCatalogService::ReadStoredNode(const View& view,
                                                                              const HubVirtualNode& node) {
    const HubProjectSnapshot& snapshot = *view.Snapshot;
    const HubAclEvaluator& evaluator = *view.Evaluator;
    try {
        std::optional<HubStorageEntry> facts;
        const bool hasSource = !IsBlank(node.SourcePath);
        if (hasSource) facts = WaitOn(m_executor, m_reader->ReadPathAsync(*node.SourcePath));
        const bool isFolder = node.Kind == HubNodeKind::Folder;
        // A source must exist and match the kind of the node: a Folder node whose path now holds a
        // file is dropped. A node without a source passes, as there is nothing to look up.
        if (hasSource && !(facts && facts->IsDirectory == isFolder)) return {};

        // Every linked folder above the node must still hold the folder the node sits in.
        const HubVirtualNode* child = &node;
        for (std::size_t steps = 0; child->ParentNodeId; ++steps) {
            const HubVirtualNode* parent = evaluator.FindNode(*child->ParentNodeId);
            // A missing parent hides the node. The step count ends the walk if parents form a
            // cycle, since a chain without one has fewer parents than there are nodes.
            if (!parent || steps > NodesOf(snapshot).size()) return {};
            if (!IsBlank(parent->SourcePath)) {
                // The node may sit in a subfolder of the linked folder, so its ParentRelativePath
                // is resolved below the parent's source and that very directory has to exist.
                const std::string folder = HubVfsNavigation::ResolveDirectory(
                    *parent->SourcePath, child->ParentRelativePath.value_or(std::string()));
                const auto folderFacts = WaitOn(m_executor, m_reader->ReadPathAsync(folder));
                if (!folderFacts || !folderFacts->IsDirectory) return {};
            }
            child = parent;
        }

        std::optional<CatalogEntry> entry = BuildStoredEntry(snapshot, evaluator, node);
        if (!entry) return {};
        // What the disk says now replaces the size and time that BuildStoredEntry took from the
        // node's record.
        entry->Size = !isFolder && facts ? std::optional<std::int64_t>(facts->Length) : std::nullopt;
        entry->LastWriteTimeUtc = facts ? std::optional<DateTimeOffset>(facts->LastWriteTimeUtc) : std::nullopt;
        // The member's right on the folder itself is asked first; only without it is the linked
        // folder searched for a subfolder that takes uploads. SourcePath is set here, because
        // facts exist only for a node with a source.
        const bool uploadFolders = facts && facts->IsDirectory &&
                                   (Allowed(evaluator, node, HubPermission::Upload) ||
                                    HasUploadableLiveFolder(evaluator, node.NodeId, "", *node.SourcePath));
        return StoredProjection{std::move(entry), uploadFolders};
    } catch (const IOException&) {
        // A storage error hides the node and does not fail the listing. Exceptions other than
        // these two leave the read as its failure.
        return {};
    } catch (const UnauthorizedAccessException&) {
        return {};
    }
}

// Builds the entry from the snapshot and the access rules, or gives none when the member may not
// see the node. ReadStoredNode then replaces its size and time.
std::optional<HubFileCatalogService::CatalogEntry> HubFileCatalogService::BuildStoredEntry(
    const HubProjectSnapshot& snapshot, const HubAclEvaluator& evaluator, const HubVirtualNode& node) {
    if (!IsStoredNodeAvailable(node) || !CanExposeStoredNode(snapshot, evaluator, node)) return std::nullopt;
    const bool isFile = node.Kind == HubNodeKind::File;
    CatalogEntry entry;
    if (!isFile) {
        entry.HasChildren = HasVisibleDiskChild(snapshot, evaluator, node);
        // The stored nodes are scanned only if the disk offered no visible child; one visible
        // child of either sort is enough.
        if (!entry.HasChildren) {
            for (const HubVirtualNode& child : NodesOf(snapshot)) {
                if (child.ParentNodeId == node.NodeId && CanExposeStoredNode(snapshot, evaluator, child)) {
                    entry.HasChildren = true;
                    break;
                }
            }
        }
        entry.CanUpload = Allowed(evaluator, node, HubPermission::Upload);
        entry.CanDownload = HasDownloadableStoredContent(snapshot, evaluator, node);
    } else {
        entry.CanDownload = Allowed(evaluator, node, HubPermission::Download);
    }
    entry.Token = GetStoredToken(node.NodeId);
    entry.Name = node.Name.value_or(std::string());
    entry.Kind = isFile ? HubFileEntryKind::File : HubFileEntryKind::Folder;
    entry.Size = isFile ? node.SourceLength : std::nullopt;
    entry.LastWriteTimeUtc = node.SourceLastWriteTimeUtc;
    return entry;
}

// Ready means that the node's read has completed and produced an entry. A node that is still being
// read, whose read failed or that was found unavailable is not ready.
bool HubFileCatalogService::IsReadyStoredNode(const HubVirtualNode& node) const {
    std::lock_guard lock(m_gate);
    const auto found = m_nodeReads.find(node.NodeId);
    if (found == m_nodeReads.end()) return false;
    const auto result = found->second->Task.TryGetResult();
    return result && result->Entry;
}

// Looks at completed reads only, so the answer can turn from false to true as slower reads finish.
bool HubFileCatalogService::HasAnyUploadFolder() const {
    std::lock_guard lock(m_gate);
    return std::any_of(m_nodeReads.begin(), m_nodeReads.end(), [](const auto& read) {
        const auto result = read.second->Task.TryGetResult();
        return result && result->HasUploadFolders;
    });
}

// --- Tokens and paths

std::string HubFileCatalogService::NewToken() {
    // The string gets its full length first, because the token is written straight into its
    // buffer.
    std::string token(HubCatalogTokens::kTokenLength, '0');
    HubCatalogTokens::NewToken(token.data());
    return token;
}

// Keeps the tokens of every node the new evaluator still finds, so clients can go on using them
// across revisions.
void HubFileCatalogService::DropDeadTokensLocked(const HubAclEvaluator& evaluator) {
    m_tokens.DropUnless([&](Guid node) { return evaluator.FindNode(node) != nullptr; });
}

std::string HubFileCatalogService::GetStoredTokenLocked(Guid nodeId) { return m_tokens.Stored(nodeId); }

std::string HubFileCatalogService::GetStoredToken(Guid nodeId) {
    std::lock_guard lock(m_gate);
    return GetStoredTokenLocked(nodeId);
}

// Issues the token with the root that the mount has in the current view. BuildLiveChildEntries
// calls GetLiveTokenLocked itself, because it must use the root it actually read.
std::string HubFileCatalogService::GetLiveToken(Guid mountNodeId, const std::string& relativePath,
                                                const std::string& fullPath) {
    std::lock_guard lock(m_gate);
    return GetLiveTokenLocked(mountNodeId, relativePath, fullPath, GetMountRootLocked(mountNodeId));
}

std::string HubFileCatalogService::GetLiveTokenLocked(Guid mountNodeId, std::string_view relativePath,
                                                      std::string_view fullPath, std::string_view root) {
    return m_tokens.Live(mountNodeId, relativePath, fullPath, root);
}

// Empty when there is no view yet, the node is unknown or it has no source path.
std::string HubFileCatalogService::GetMountRootLocked(Guid mountNodeId) const {
    if (!m_view.Evaluator) return {};
    const HubVirtualNode* mount = m_view.Evaluator->FindNode(mountNodeId);
    return mount && mount->SourcePath ? *mount->SourcePath : std::string();
}

std::string HubFileCatalogService::GetMountRoot(Guid mountNodeId) const {
    std::lock_guard lock(m_gate);
    return GetMountRootLocked(mountNodeId);
}

// Turns a client's token back into a node or a place on disk. A stored token is returned without
// looking at the node, so callers must find and check it themselves. A live token counts only
// while its mount still links to the root it was issued under: issued below /srv/a, it gives none
// once the mount points to /srv/b.
std::optional<HubFileCatalogService::NodeRef> HubFileCatalogService::TryResolve(const std::string& token) const {
    std::lock_guard lock(m_gate);
    std::optional<HubCatalogTokens::Target> found = m_tokens.Find(token);
    if (!found) return std::nullopt;
    if (!found->Live) return StoredNodeRef{found->Node};
    const HubVirtualNode* mount = m_view.Evaluator ? m_view.Evaluator->FindNode(found->Node) : nullptr;
    if (!mount || IsBlank(mount->SourcePath) || IsBlank(found->Root) ||
        batchfs::FullPath(*mount->SourcePath) != batchfs::FullPath(found->Root)) {
        return std::nullopt;
    }
    // The strings are copied while the gate is still held, since the token table may change after
    // that.
    return LiveNodeRef{found->Node, std::string(found->RelativePath), std::move(found->FullPath),
                       std::string(found->Root)};
}

// Gives the full path and the full root, and throws if the path leaves the root or passes through
// a link below it. The root itself is not tested for being a link.
std::pair<std::string, std::string> HubFileCatalogService::ResolveUnderRoot(std::string_view root,
                                                                            std::string_view relativePath) {
    std::string fullRoot = batchfs::FullPath(root);
    if (relativePath.empty()) return {fullRoot, fullRoot};
    // An absolute "relative" path replaces the root, and then fails the containment test below.
    std::string path = relativePath.starts_with('/') ? batchfs::FullPath(relativePath)
                                                     : batchfs::FullPath(batchfs::Join(fullRoot, relativePath));
    // The slash at the end makes the test respect folder borders: /srv/hub2 starts with /srv/hub
    // but not with /srv/hub/. A root of / already ends with one and must not become //.
    const std::string prefix = fullRoot.ends_with('/') ? fullRoot : fullRoot + "/";
    if (path == fullRoot) return {std::move(path), std::move(fullRoot)};
    if (!path.starts_with(prefix)) throw UnauthorizedAccessException("Resolved path escapes the mounted folder.");
    // A link below the root could lead anywhere, even when it points inside.
    if (FindLinkBelow(fullRoot, path)) throw IOException("A live directory is outside its linked folder.");
    return {std::move(path), std::move(fullRoot)};
}

// Tests each component below the root from the top down and returns the first that is a link. For
// root /srv/hub and path /srv/hub/a/b it looks at /srv/hub/a and then at /srv/hub/a/b.
std::optional<std::string> HubFileCatalogService::FindLinkBelow(std::string_view fullRoot, const std::string& path) {
    if (path.size() <= fullRoot.size()) return std::nullopt;
    for (std::size_t end = fullRoot.ends_with('/') ? fullRoot.size() : fullRoot.size() + 1;; ++end) {
        end = path.find('/', end);
        std::string component = path.substr(0, end);
        const batchfs::FileStatus status = batchfs::LinkStatus(component);
        if (status.IsLink) return component;
        // Nothing can exist below a missing component, so the walk ends there, as it does after
        // the last component, where find gives npos.
        if (!status.Exists || end == std::string::npos) return std::nullopt;
    }
}

// Looks at the disk, so it is called from within a folder read and not from the request's
// coroutine.
std::string HubFileCatalogService::ValidateMountRoot(const HubVirtualNode& node) {
    if (IsBlank(node.SourcePath) || !HubStorageDisk::Exists(*node.SourcePath, true)) {
        throw DirectoryNotFoundException("The linked folder was not found.");
    }
    return batchfs::FullPath(*node.SourcePath);
}

// --- Listing

HubFileCatalogResult HubFileCatalogService::Error(const HubFileListRequest& request, std::string code, bool retryable,
                                                  std::string displayText) {
    HubFileError error;
    error.RequestId = request.RequestId;
    error.Code = std::move(code);
    error.Retryable = retryable;
    error.DisplayMessage = std::move(displayText);
    return HubFileCatalogResult{std::nullopt, std::move(error)};
}

boost::asio::awaitable<HubFileCatalogResult> HubFileCatalogService::ListAsync(HubFileListRequest request,
                                                                              CancellationToken token) {
    // The slot is held for the whole request, including the limited waits for storage.
    auto slot = co_await m_semaphore.WaitAsync(token);
    co_return co_await ListCoreAsync(request, token);
}

// Refreshes the snapshot, resolves the parent token, gets the folder's entries and hands them to
// Paginate. The entries come from finished node reads for the root and for folders without a
// source, and from a shared folder read for anything on disk. Expected failures are returned as an
// error result that carries the request's id; cancellation leaves as an exception.
boost::asio::awaitable<HubFileCatalogResult> HubFileCatalogService::ListCoreAsync(const HubFileListRequest& request,
                                                                                  CancellationToken token) {
    const bool rootFirstPage = !request.ParentToken && !request.ContinuationToken;
    const bool found = (co_await RefreshSnapshotAsync(rootFirstPage, token)).first;
    const View view = CurrentView();
    // Both tests are needed: after a failed refresh the view may still hold the last snapshot of a
    // project that is gone.
    if (!found || !view.Snapshot) co_return Error(request, "project_missing", false, std::string(kProjectMissing));
    if (!IsValidSort(request)) co_return Error(request, "invalid_sort", false, std::string(kInvalidSort));
    // A forced first page drops the folder's continuation records, so next-page tokens given out
    // earlier for it stop working. A request that itself continues is excluded, because it would
    // erase the record it is about to use.
    if (request.ForceRefresh && !request.ContinuationToken) {
        std::lock_guard lock(m_gate);
        for (auto it = m_continuations.begin(); it != m_continuations.end();) {
            if (it->second.ParentToken == request.ParentToken) {
                // The iterator moves on before the call, which erases the element it pointed to.
                EraseContinuationLocked(it++);
            } else {
                ++it;
            }
        }
    }

    const HubProjectSnapshot& snapshot = *view.Snapshot;
    const HubAclEvaluator& evaluator = *view.Evaluator;
    // A later page is cut from the list its continuation record holds: nothing is read or sorted again.
    const bool continuing = request.ContinuationToken.has_value();
    // For a later page this stays empty, and Paginate takes the list from the continuation record.
    std::shared_ptr<const EntryList> entries = std::make_shared<const EntryList>();
    std::optional<HubFileCatalogResult> folderError;
    try {
        if (!request.ParentToken) {
            if (!continuing) entries = std::make_shared<const EntryList>(BuildReadyStoredEntries(view, std::nullopt, ""));
        } else {
            const std::optional<NodeRef> resolved = TryResolve(*request.ParentToken);
            const auto unknownFolder = [&] {
                return Error(request, "unknown_token", false, std::string(kUnknownFolder));
            };
            if (!resolved) co_return unknownFolder();
            FolderWork work;
            if (const auto* stored = std::get_if<StoredNodeRef>(&*resolved)) {
                // The checks below also run for later pages, so paging stops with unknown_token
                // once the folder is no longer ready or visible.
                const HubVirtualNode* node = evaluator.FindNode(stored->NodeId);
                const StoredNodeTest ready = [this](const HubVirtualNode& n) { return IsReadyStoredNode(n); };
                if (!node || node->Kind != HubNodeKind::Folder || !IsReadyStoredNode(*node) ||
                    !CanExposeStoredNode(snapshot, evaluator, *node, ready)) {
                    co_return unknownFolder();
                }
                // A folder without a source holds stored nodes only, which are listed from memory
                // without a folder read.
                if (IsBlank(node->SourcePath)) {
                    if (!continuing) {
                        entries = std::make_shared<const EntryList>(BuildReadyStoredEntries(view, node->NodeId, ""));
                    }
                } else if (!continuing) {
                    work = GetFolderWork(request.ParentToken, request.ForceRefresh,
                                         [weak = weak_from_this(), view, folder = *node] {
                                             auto self = weak.lock();
                                             if (!self) throw OperationCanceledException("The catalog is gone.");
                                             return self->BuildLiveEntries(view, folder);
                                         });
                }
            } else {
                const LiveNodeRef live = std::get<LiveNodeRef>(*resolved);
                const HubVirtualNode* mount = evaluator.FindNode(live.MountNodeId);
                // A place inside a mount is reachable only while the mount's own read is good.
                if (!mount || !IsReadyStoredNode(*mount)) co_return unknownFolder();
                // May look at nodes placed on disk: off the worker thread, and bounded like the folder read.
                std::function<bool()> check = [view, live] {
                    try {
                        return CanExposeLive(*view.Snapshot, *view.Evaluator, live.MountNodeId, live.RelativePath,
                                             true);
                    } catch (const HubValidationException&) {
                        return false;  // a path no rule can name
                    }
                };
                const bool shown = co_await CheckVisibleAsync(std::move(check), token);
                if (!shown) co_return unknownFolder();
                if (!continuing) {
                    work = GetFolderWork(request.ParentToken, request.ForceRefresh,
                                         [weak = weak_from_this(), view, live] {
                                             auto self = weak.lock();
                                             if (!self) throw OperationCanceledException("The catalog is gone.");
                                             return self->BuildLiveChildEntries(view, live);
                                         });
                }
            }
            if (work) {
                std::vector<WorkPtr> works{work};
                // Returns normally when the wait runs out, hence the test that follows.
                co_await SettleAsync(std::move(works), snapshot.Project.Revision, token, request.ParentToken);
                if (!work->IsCompleted()) {
                    // The read goes on in the background. A later request with this token joins
                    // it, and StorageReady is raised with the same token if it ends well.
                    co_return Error(request, "folder_loading", true, std::string(kFolderLoading));
                }
                // Rethrown inside the try block, so a storage failure kept from an earlier request
                // also becomes folder_unavailable.
                if (auto failure = work->Failure()) std::rethrow_exception(failure);
                // Shares the cached list and does not copy it. FindOrderLocked compares lists by
                // address, so this sharing is also what lets two requests use one sort order.
                entries = *work->Task.TryGetResult();
            }
        }
    } catch (const IOException&) {
        folderError = Error(request, "folder_unavailable", true, std::string(kFolderUnavailable));
    } catch (const UnauthorizedAccessException&) {
        folderError = Error(request, "folder_unavailable", true, std::string(kFolderUnavailable));
    } catch (const TimeoutException&) {
        // CheckVisibleAsync throws this when an earlier check is still running.
        folderError = Error(request, "folder_unavailable", true, std::string(kFolderUnavailable));
    }
    if (folderError) co_return std::move(*folderError);
    co_return Paginate(request, std::move(entries));
}

// Runs the check on a storage thread and waits for at most m_pendingReadWait. Only one check runs
// at a time: with storage that hangs, each further request would otherwise tie up another thread.
boost::asio::awaitable<bool> HubFileCatalogService::CheckVisibleAsync(std::function<bool()> check,
                                                                      CancellationToken token) {
    Task<bool> run;
    {
        std::lock_guard lock(m_gate);
        if (m_visibilityCheck.IsValid() && !m_visibilityCheck.IsCompleted()) {
            throw TimeoutException("An earlier look at linked storage has not returned.");
        }
        TaskCompletionSource<bool> source("hub visibility check");
        // Kept in the member as well, so that the check still counts as running after this request
        // has stopped waiting for it.
        run = m_visibilityCheck = source.GetTask();
        HubStorageThreads::Shared().Run([check = std::move(check), source]() mutable {
            try {
                source.TrySetResult(check());
            } catch (...) {
                // An exception must not leave the storage thread's function; it is passed to the
                // waiting request.
                source.TrySetException(std::current_exception());
            }
        });
    }
    co_return co_await WaitAsync(std::move(run), m_pendingReadWait, std::move(token));
}

// Lists the stored nodes placed directly in one location, using only reads that have finished. It
// serves the root, folders without a source, and the stored part of a folder on disk.
HubFileCatalogService::EntryList HubFileCatalogService::BuildReadyStoredEntries(const View& view,
                                                                                std::optional<Guid> parentNodeId,
                                                                                const std::string& relativePath) {
    const HubProjectSnapshot& snapshot = *view.Snapshot;
    const HubAclEvaluator& evaluator = *view.Evaluator;
    std::unordered_map<Guid, StoredProjection> projections;
    {
        // The results are copied so that the rules below run without the gate. GetStoredToken
        // takes the gate again further down, so it must be free by then.
        std::lock_guard lock(m_gate);
        for (const auto& [id, work] : m_nodeReads) {
            if (auto result = work->Task.TryGetResult()) projections.emplace(id, std::move(*result));
        }
    }
    const auto projectionOf = [&](const HubVirtualNode& node) -> const StoredProjection* {
        const auto found = projections.find(node.NodeId);
        // The pointer leads into the local map, which does not change after this point.
        return found != projections.end() && found->second.Entry ? &found->second : nullptr;
    };
    const StoredNodeTest available = [&](const HubVirtualNode& node) { return projectionOf(node) != nullptr; };
    const auto shown = [&](const HubVirtualNode& node) {
        return available(node) && CanExposeStoredNode(snapshot, evaluator, node, available);
    };
    // Whether the node holds something to download; depth guards against a parent cycle.
    std::function<bool(const HubVirtualNode&, std::size_t)> downloadable = [&](const HubVirtualNode& node,
                                                                              std::size_t depth) {
        const StoredProjection* projection = projectionOf(node);
        if (!projection) return false;
        // A linked node already has its answer from its read. A folder without a source is asked
        // for its own right first and then for any child that can be downloaded.
        if (!IsBlank(node.SourcePath)) return projection->Entry->CanDownload;
        if (Allowed(evaluator, node, HubPermission::Download)) return true;
        if (depth > NodesOf(snapshot).size()) return false;
        return std::any_of(NodesOf(snapshot).begin(), NodesOf(snapshot).end(), [&](const HubVirtualNode& child) {
            return child.ParentNodeId == node.NodeId && downloadable(child, depth + 1);
        });
    };

    // A location is a parent node together with a path inside it: a node placed in docs of a
    // linked folder is listed there and not at the top of that folder.
    const HubFolderLocation location(parentNodeId, relativePath);
    std::vector<const HubVirtualNode*> children;
    for (const HubVirtualNode& node : NodesOf(snapshot)) {
        if (node.ParentLocation() == location) children.push_back(&node);
    }
    // SortOrder decides first, then the name without regard to case, and the stable sort keeps
    // snapshot order for full ties. For example (2, a), (1, b), (1, A) becomes A, b, a.
    std::stable_sort(children.begin(), children.end(), [](const HubVirtualNode* a, const HubVirtualNode* b) {
        if (a->SortOrder != b->SortOrder) return a->SortOrder < b->SortOrder;
        return CompareOrdinalIgnoreCase(a->Name.value_or(std::string()), b->Name.value_or(std::string())) < 0;
    });

    EntryList entries;
    for (const HubVirtualNode* node : children) {
        if (!shown(*node)) continue;
        if (!IsBlank(node->SourcePath)) {
            entries.push_back(*projectionOf(*node)->Entry);
            continue;
        }
        // Built anew here, because whether such a folder has visible or downloadable children
        // depends on which other reads have finished by now, and not on its own read.
        CatalogEntry entry;
        entry.Token = GetStoredToken(node->NodeId);
        entry.Name = node->Name.value_or(std::string());
        entry.Kind = HubFileEntryKind::Folder;
        entry.HasChildren = std::any_of(NodesOf(snapshot).begin(), NodesOf(snapshot).end(),
                                        [&](const HubVirtualNode& child) {
                                            return child.ParentNodeId == node->NodeId && shown(child);
                                        });
        entry.CanDownload = downloadable(*node, 0);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Treats the top of a linked folder as a live place with an empty relative path, so both kinds of
// folder are listed by the same code.
std::shared_ptr<const HubFileCatalogService::EntryList> HubFileCatalogService::BuildLiveEntries(
    const View& view, const HubVirtualNode& linkedFolder) {
    const LiveNodeRef reference{linkedFolder.NodeId, "", linkedFolder.SourcePath.value_or(std::string()),
                                ValidateMountRoot(linkedFolder)};
    return BuildLiveChildEntries(view, reference);
}

// Reads one directory and merges it with the stored nodes placed there, keeping what the member
// may see. It blocks on storage and therefore runs on the folder read's own thread.
std::shared_ptr<const HubFileCatalogService::EntryList> HubFileCatalogService::BuildLiveChildEntries(
    const View& view, const LiveNodeRef& reference) {
    const HubProjectSnapshot& snapshot = *view.Snapshot;
    const HubAclEvaluator& evaluator = *view.Evaluator;
    const Guid mount = reference.MountNodeId;
    // The path is tested again at the time of the read, since the disk may have changed after the
    // token was issued.
    const std::string folder = ResolveUnderRoot(reference.Root, reference.RelativePath).first;
    const std::vector<HubStorageEntry> disk = WaitOn(m_executor, m_reader->ReadDirectoryAsync(folder));

    const EntryList stored = BuildReadyStoredEntries(view, mount, reference.RelativePath);
    std::unordered_map<std::string, const CatalogEntry*> storedByToken;
    // The map points into `stored`, which is const and lives to the end of the method.
    for (const CatalogEntry& entry : stored) storedByToken.emplace(entry.Token, &entry);

    // The merged items point into the snapshot and the disk entries, which outlive them.
    std::vector<HubVfsChild> merged =
        HubVfsProjection::MergeChildren(NodesOf(snapshot), snapshot.Overrides ? *snapshot.Overrides : kNoOverrides,
                                        HubFolderLocation(mount, reference.RelativePath), &disk);
    auto entries = std::make_shared<EntryList>();
    entries->reserve(merged.size());
    std::vector<std::pair<std::size_t, const HubVfsChild*>> needTokens;  // disk items listed: entry index, item
    needTokens.reserve(merged.size());
    for (HubVfsChild& item : merged) {
        if (item.Node) {
            const auto found = storedByToken.find(GetStoredToken(item.Node->NodeId));
            // No match means that the node is not ready or not visible to the member, so the
            // merged item is left out.
            if (found == storedByToken.end()) continue;
            CatalogEntry entry = *found->second;
            // The name from the merge takes the place of the node's own.
            entry.Name = std::move(item.Name);
            entries->push_back(std::move(entry));
            continue;
        }
        const HubStorageEntry& onDisk = *item.Storage;
        CatalogEntry entry;
        try {
            if (onDisk.IsDirectory) {
                if (!CanExposeLive(snapshot, evaluator, mount, item.RelativePath, true)) continue;
                entry.Kind = HubFileEntryKind::Folder;
                entry.HasChildren = HasVisibleLiveChild(snapshot, evaluator, mount, item.RelativePath, onDisk.FullPath);
                entry.CanUpload = evaluator.EvaluateLiveCore(mount, item.RelativePath, HubPermission::Upload).Allowed;
                entry.CanDownload =
                    HasDownloadableLiveContent(snapshot, evaluator, mount, item.RelativePath, onDisk.FullPath, true);
            } else {
                // A file is shown when Browse or Download reaches it, and offers that same Download.
                entry.CanDownload =
                    evaluator.EvaluateLiveCore(mount, item.RelativePath, HubPermission::Download).Allowed;
                // With Browse but not Download the file is listed with CanDownload false; with
                // neither it is left out.
                if (!entry.CanDownload &&
                    !evaluator.EvaluateLiveCore(mount, item.RelativePath, HubPermission::Browse).Allowed) {
                    continue;
                }
                entry.Kind = HubFileEntryKind::File;
                entry.Size = onDisk.Length;
            }
        } catch (const HubValidationException&) {
            continue;  // a name no rule can name (a control character, a blank name) is not shown
        }
        entry.Name = std::move(item.Name);
        entry.LastWriteTimeUtc = onDisk.LastWriteTimeUtc;
        // Items that were skipped above get no token. The pointer stays good because `merged` no
        // longer changes size, and only the item's name has been moved out.
        needTokens.emplace_back(entries->size(), &item);
        entries->push_back(std::move(entry));
    }

    // Tokens are issued a run at a time under the gate lock, which is never held long. Each carries the root
    // this read listed, not the linked folder's current one: after a re-link the token no longer resolves.
    constexpr std::size_t kTokensPerLock = 512;
    // With 1,200 items the gate is taken three times, for 512, 512 and 176 tokens.
    for (std::size_t start = 0; start < needTokens.size(); start += kTokensPerLock) {
        const std::size_t end = std::min(needTokens.size(), start + kTokensPerLock);
        std::lock_guard lock(m_gate);
        if (start == 0) m_tokens.Reserve(needTokens.size());
        for (std::size_t i = start; i < end; ++i) {
            const auto& [index, item] = needTokens[i];
            (*entries)[index].Token =
                GetLiveTokenLocked(mount, item->RelativePath, item->Storage->FullPath, reference.Root);
        }
    }
    return entries;
}

// Cuts one page out of a list. A first page chooses the order, and a later page takes list, order
// and position from its continuation record. The entries are shared and stay unchanged; sorting
// produces a list of positions only.
HubFileCatalogResult HubFileCatalogService::Paginate(const HubFileListRequest& request,
                                                     std::shared_ptr<const EntryList> entries) {
    const HubFileSortOptions sort = request.Sort();
    std::shared_ptr<const EntryOrder> order;  // null: the entries' own order
    std::size_t offset = 0;
    if (request.ContinuationToken) {
        std::lock_guard lock(m_gate);
        const auto found = m_continuations.find(*request.ContinuationToken);
        // The record must match the folder, the sort and the current revision. A client that
        // changes the sort must therefore start again at the first page.
        if (found == m_continuations.end() || found->second.ParentToken != request.ParentToken ||
            !(found->second.Sort == sort) || found->second.Revision != m_revision) {
            return Error(request, "unknown_token", false, std::string(kUnknownList));
        }
        // Moves the record to the front of the use list; splice keeps the stored iterator valid.
        // The record is not used up, so the same token can fetch its page again until it is
        // evicted or cleared.
        m_continuationUse.splice(m_continuationUse.begin(), m_continuationUse, found->second.Use);
        entries = found->second.Entries;
        order = found->second.Order;
        offset = static_cast<std::size_t>(found->second.Offset);
    } else {
        const auto isFolder = [](const CatalogEntry& e) { return e.Kind == HubFileEntryKind::Folder; };
        bool shared = false;
        {
            std::lock_guard lock(m_gate);
            shared = FindOrderLocked(entries, sort, order);
        }
        // Another first page of this list in this sort shares its order; otherwise the positions are ordered,
        // never the entries copied.
        if (shared) {
        } else if (sort.Key == HubFileSortKey::ProjectOrder &&
                   std::is_partitioned(entries->begin(), entries->end(), isFolder)) {
            // already folders first (a merged folder always is)
        } else {
            auto ordered = std::make_shared<EntryOrder>(entries->size());
            std::iota(ordered->begin(), ordered->end(), std::uint32_t{0});
            const EntryList& list = *entries;
            if (sort.Key == HubFileSortKey::ProjectOrder) {
                // Puts folders first and keeps the project order within each group: file, folder,
                // file, folder gives the positions 1, 3, 0, 2.
                std::stable_partition(ordered->begin(), ordered->end(),
                                      [&](std::uint32_t i) { return isFolder(list[i]); });
            } else {
                std::stable_sort(ordered->begin(), ordered->end(), [&](std::uint32_t i, std::uint32_t j) {
                    const CatalogEntry& a = list[i];
                    const CatalogEntry& b = list[j];
                    const int compared = HubVfsProjection::Compare(
                        sort, HubVfsSortItem{isFolder(a), a.Name, a.Size, a.LastWriteTimeUtc},
                        HubVfsSortItem{isFolder(b), b.Name, b.Size, b.LastWriteTimeUtc});
                    // Entries that compare equal are ordered by token, so their order does not
                    // depend on how the list was built.
                    return compared != 0 ? compared < 0 : a.Token < b.Token;
                });
            }
            order = std::move(ordered);
        }
    }

    const std::size_t size = entries->size();
    // With 250 entries, an offset of 200 and a page size of 100, this gives 250; the page has 50
    // entries and no continuation follows.
    const std::size_t end = std::min(size, offset + kPageSize);
    auto page = std::make_shared<std::vector<HubFileEntry>>();
    // The inner min keeps the unsigned subtraction from wrapping if the offset were beyond the
    // end.
    page->reserve(end - std::min(offset, end));
    for (std::size_t i = offset; i < end; ++i) page->push_back(ToWire((*entries)[order ? (*order)[i] : i]));

    HubFileListResponse response;
    std::int32_t revision = 0;
    {
        std::lock_guard lock(m_gate);
        // Read under the same lock that files the record, so the record carries the revision that
        // a later page is compared with.
        revision = m_revision;
        if (end < size) {
            std::string next = NewToken();
            // List and order are moved into the record, which is why the page had to be filled
            // earlier. The last field is the record's place in the use list, which
            // AddContinuationLocked sets.
            AddContinuationLocked(next, Continuation{request.ParentToken, sort, std::move(entries), std::move(order),
                                                     static_cast<std::int32_t>(end), revision, {}});
            response.ContinuationToken = std::move(next);
        }
    }
    response.SupportsSorting = true;
    response.RequestId = request.RequestId;
    response.Revision = revision;
    response.ParentToken = request.ParentToken;
    response.Entries = std::move(page);
    // Takes the gate itself, so it is called after the block above has released it.
    response.HasUploadFolders = HasAnyUploadFolder();
    return HubFileCatalogResult{std::move(response), std::nullopt};
}

}  // namespace brevantix
