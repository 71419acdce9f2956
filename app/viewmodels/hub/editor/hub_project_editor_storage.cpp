// The editor's probes and listings of linked storage, the periodic retry and the refresh.
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <unordered_map>
#include <utility>

#include "app/viewmodels/hub/editor/hub_project_editor_view_model.hpp"
#include "app/viewmodels/start_if_alive.hpp"
#include "engine/core/async/spawn.hpp"
#include "engine/core/async/when.hpp"
#include "engine/core/errors.hpp"
#include "engine/hub/hub_monitoring_records.hpp"
#include "engine/hub/hub_storage_reader.hpp"
#include "engine/transfer/task_fault_observer.hpp"

namespace brevantix {

namespace {

// Gives CheckStorageAsync something finished to return when there is nothing to check, so its
// callers can await the result without a special case.
Task<void> CompletedTask() {
    TaskCompletionSource<void> done("completed storage check");
    done.TrySetResult();
    return done.GetTask();
}

// Decides how loudly a failed read is reported: Unexpected is logged as an error, the other two at
// debug level.
enum class ReadFailure { Canceled, Unavailable, Unexpected };

// Unreadable storage (I/O, access denied, a read that outlasted its time-out) against anything else.
ReadFailure Classify(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const OperationCanceledException&) {
        return ReadFailure::Canceled;
    } catch (const IOException&) {
        return ReadFailure::Unavailable;
    } catch (const UnauthorizedAccessException&) {
        return ReadFailure::Unavailable;
    } catch (const TimeoutException&) {
        return ReadFailure::Unavailable;
    } catch (...) {
        return ReadFailure::Unexpected;
    }
}

// Kept apart from Classify, which counts a time-out as plain Unavailable; ProbeBatchesAsync has to
// tell a slow share from a refused one.
bool IsTimeout(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TimeoutException&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string Describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return DescribeException(e);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Callers asking for the same path at the same time share one read, each waiting under its own
// time-out. A read that outlasts the time-out stays in the cache while it runs, so later callers
// join it instead of adding another hung read.
template <class T>
boost::asio::awaitable<T> HubProjectEditorViewModel::ReadOnceAsync(ReadCache<T>& cache, std::string path,
                                                                   std::function<boost::asio::awaitable<T>()> read) {
    Task<T>& slot = cache[path];
    // A finished read is not reused: the cache joins overlapping requests and does not keep
    // results, so each later request reads the storage again.
    if (!slot.IsValid() || slot.IsCompleted()) {
        slot = SpawnTask(m_env.Ui, read(), "read linked storage");
        // A read given up after its time-out may fail later, with nobody waiting.
        TaskFaultObserver::Observe(m_env.Timers, slot);
    }
    // A copy, because the slot may be refilled by another call between the end of this read and
    // the moment this coroutine resumes.
    const Task<T> task = slot;
    co_return co_await WaitWithTimeoutAsync(m_env.Time, m_env.Timers, task, m_options.ReadTimeout,
                                            m_dispose.Token());
}

boost::asio::awaitable<std::optional<HubStorageEntry>> HubProjectEditorViewModel::ReadStoragePathAsync(
    std::string path) {
    // A named function: GCC destroys a temporary one of a co_await expression twice.
    HubStorageReader* reader = m_reader;
    // Captures the reader and its own copy of the path but not the editor, since the read may go
    // on after the editor has stopped waiting. The path can therefore be moved below.
    std::function<boost::asio::awaitable<std::optional<HubStorageEntry>>()> read = [reader, path]() {
        return reader->ReadPathAsync(path);
    };
    co_return co_await ReadOnceAsync(m_pathReads, std::move(path), std::move(read));
}

boost::asio::awaitable<std::vector<HubStorageEntry>> HubProjectEditorViewModel::ReadStorageDirectoryAsync(
    std::string path) {
    HubStorageReader* reader = m_reader;
    std::function<boost::asio::awaitable<std::vector<HubStorageEntry>>()> read = [reader, path]() {
        return reader->ReadDirectoryAsync(path);
    };
    co_return co_await ReadOnceAsync(m_directoryReads, std::move(path), std::move(read));
}

// Lists without force, so a folder closed and reopened within the freshness time keeps its rows.
// The task is kept on the row for CheckStorageAsync to hand out while the listing runs.
void HubProjectEditorViewModel::OnNodeExpanded(HubNodeViewModel* row) {
    if (row->IsPlaceholder() || !row->IsRealFolder() || row->IsLoadingChildren()) return;
    row->StorageTask = SpawnTask(m_env.Ui, StartIfAlive(this, LoadChildrenAsync(row, false)), "list linked folder");
}

// Starts a probe and returns its task. While the row is loading its children no probe is started;
// the caller gets the running task and waits for that.
Task<void> HubProjectEditorViewModel::CheckStorageAsync(HubNodeViewModel* row, bool reload) {
    if (m_dispose.IsCancellationRequested() || row == nullptr) return CompletedTask();
    if (row->IsLoadingChildren()) return row->StorageTask.IsValid() ? row->StorageTask : CompletedTask();
    row->StorageTask = SpawnTask(m_env.Ui, StartIfAlive(this, ProbeStorageAsync(row, reload)), "probe linked storage");
    return row->StorageTask;
}

void HubProjectEditorViewModel::MarkBroken(HubNodeViewModel* row) {
    row->FireStorage(HubNodeViewModel::StorageTrigger::Failed);
}

// Reads the row's own path, turns the answer into a storage trigger, and then either lists the
// folder again or puts it back to its unlisted form.
boost::asio::awaitable<void> HubProjectEditorViewModel::ProbeStorageAsync(QPointer<HubNodeViewModel> row,
                                                                          bool reload) {
    using Trigger = HubNodeViewModel::StorageTrigger;
    const CancellationToken token = m_dispose.Token();
    if (token.IsCancellationRequested() || !row) co_return;
    const std::optional<QString> probed = row->SourcePath();
    // Read before Check fires, because that trigger may move the row out of the Loaded state.
    const bool wasLoaded = row->Storage() == HubNodeViewModel::StorageState::Loaded;
    row->FireStorage(Trigger::Check);
    std::optional<HubStorageEntry> entry;
    std::exception_ptr failure;
    // A blank path skips the read, leaves the entry empty and so ends in the Failed branch below.
    if (probed && !probed->trimmed().isEmpty()) {
        try {
            entry = co_await ReadStoragePathAsync(probed->toStdString());
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // From here on `this` is touched only while the editor is not disposed (a destroyed one is).
    if (token.IsCancellationRequested()) co_return;
    if (!row || row->SourcePath() != probed) co_return;  // a newer probe owns the row
    if (failure) {
        const ReadFailure kind = Classify(failure);
        const std::string path = probed->toStdString();
        if (kind == ReadFailure::Unexpected) {
            spdlog::error("[HubEditor] Could not check storage: {}. {}", path, Describe(failure));
        } else {
            spdlog::debug("[HubEditor] Storage unavailable: {}. {}", path, Describe(failure));
        }
        MarkBroken(row);
        co_return;
    }
    // Nothing found, a file in place of a folder and a folder in place of a file all count as
    // failed, without a log line.
    if (!entry || entry->IsDirectory != row->IsFolder()) {
        row->FireStorage(Trigger::Failed);
        co_return;
    }
    std::optional<std::int64_t> length;
    if (!entry->IsDirectory) length = entry->Length;
    row->RefreshMetadata(length, entry->LastWriteTimeUtc);
    SortAround(row);
    row->FireStorage(Trigger::Found);
    if (!row->IsRealFolder()) co_return;
    // An open folder is listed again in either case; a closed one only if it had been loaded and
    // the caller asked for a reload.
    if (row->IsExpanded() || (wasLoaded && reload)) {
        co_await LoadChildrenAsync(row, true);
        if (reload && !token.IsCancellationRequested() && row) {
            std::vector<QPointer<HubNodeViewModel>> children;
            // Gathered after the listing, which may have replaced the rows, and as QPointers
            // because the nested reloads suspend.
            for (int i = 0; i < row->Children().count(); ++i) children.emplace_back(row->Children().At(i));
            co_await ReloadLoadedFoldersAsync(std::move(children));
        }
        co_return;
    }
    HubNodeList& children = row->Children();
    // A closed folder drops its live rows and its placeholder and keeps the other children. The
    // loop runs backwards so that a removal does not shift the indexes still to come.
    for (int i = children.count() - 1; i >= 0; --i) {
        HubNodeViewModel* child = children.At(i);
        if (child->IsLiveChild() || child->IsPlaceholder()) children.RemoveAt(i);
    }
    // The index must forget the removed rows before anything looks them up by id.
    RebuildIndex();
    if (entry->HasChildren) children.Append(HubNodeViewModel::CreatePlaceholder());
}

namespace {

// The most files one read of a batch asks for, and how many batches are read at once.
constexpr std::size_t kProbeBatchSize = 256;
constexpr int kProbeReaders = 4;

}  // namespace

// Three parallel lists: position i names the same file in each. Probed holds the source as the row
// gave it, to tell later whether the row still has it; Paths holds the form the reader takes.
struct HubProjectEditorViewModel::ProbeBatch {
    std::vector<QueuedProbe> Rows;
    std::vector<QString> Probed;
    std::vector<std::string> Paths;
};

// The first probe queued starts a run, and those queued before it begins join it and share its
// task. The run must not begin before this method returns, since it empties the queue and resets
// m_queuedProbesDone.
void HubProjectEditorViewModel::QueueFileProbe(HubNodeViewModel* row) {
    if (!m_queuedProbesDone) {
        m_queuedProbesDone.emplace("probe linked files");
        Spawn(m_env.Ui, StartIfAlive(this, ProbeQueuedFilesAsync()), "probe linked files");
    }
    m_queuedProbes.push_back(QueuedProbe{row->NodeId(), row});
    row->StorageTask = m_queuedProbesDone->GetTask();
}

boost::asio::awaitable<void> HubProjectEditorViewModel::ProbeQueuedFilesAsync() {
    using Trigger = HubNodeViewModel::StorageTrigger;
    // The queue is taken whole and the completion source reset below, so a probe queued from now
    // on starts a run of its own.
    const std::vector<QueuedProbe> probes = std::exchange(m_queuedProbes, {});
    // Completes the shared task on each way out, cancellation and exceptions included; without it
    // whoever awaits a row's StorageTask could wait without end.
    struct Finish {
        TaskCompletionSource<void> Done;
        ~Finish() { Done.TrySetResult(); }
    } finish{m_queuedProbesDone.value_or(TaskCompletionSource<void>())};
    m_queuedProbesDone.reset();
    if (m_dispose.IsCancellationRequested()) co_return;
    // One batch per folder of the sources (split when large), so that a dead mount holds up its own rows only.
    auto batches = std::make_shared<std::vector<ProbeBatch>>();
    std::unordered_map<std::string, std::size_t> open;
    for (const QueuedProbe& probe : probes) {
        HubNodeViewModel* row = FindNode(probe.Id);
        // The row was removed or replaced under the same id after it was queued.
        if (row != probe.Row) continue;
        const QString source = row->SourcePath().value_or(QString());
        if (source.trimmed().isEmpty()) {
            // Fires the same two triggers as a read that finds nothing, though no read is made.
            row->FireStorage(Trigger::Check);
            row->FireStorage(Trigger::Failed);
            continue;
        }
        std::string path = source.toStdString();
        // The path /mnt/a/x.txt has its last slash at position 6 and gives the key /mnt/a/. A path
        // without a slash gives the empty key, so such paths share batches.
        std::string folder = path.substr(0, path.rfind('/') + 1);
        auto [slot, added] = open.try_emplace(std::move(folder), batches->size());
        // With 600 files in one folder the batches hold 256, 256 and 88. The test of added comes
        // first because a new slot names a batch that does not exist until emplace_back runs.
        if (added || (*batches)[slot->second].Paths.size() >= kProbeBatchSize) {
            slot->second = batches->size();
            batches->emplace_back();
        }
        ProbeBatch& batch = (*batches)[slot->second];
        batch.Rows.push_back(probe);
        batch.Probed.push_back(source);
        batch.Paths.push_back(std::move(path));
    }
    if (batches->empty()) co_return;
    // The counter is shared by the readers, so a free reader takes the next batch while another is
    // held up by a dead mount.
    auto next = std::make_shared<std::size_t>(0);
    std::vector<Task<void>> readers;
    // Two batches start two readers, ten start four.
    for (int i = 0; i < kProbeReaders && static_cast<std::size_t>(i) < batches->size(); ++i) {
        readers.push_back(
            SpawnTask(m_env.Ui, StartIfAlive(this, ProbeBatchesAsync(batches, next)), "probe linked files"));
    }
    // Waiting here keeps the completion guard alive until the last batch has been applied.
    co_await WhenAll(std::move(readers));
}

boost::asio::awaitable<void> HubProjectEditorViewModel::ProbeBatchesAsync(
    std::shared_ptr<std::vector<ProbeBatch>> batches, std::shared_ptr<std::size_t> next) {
    using Trigger = HubNodeViewModel::StorageTrigger;
    const CancellationToken token = m_dispose.Token();
    while (!token.IsCancellationRequested() && *next < batches->size()) {
        // No await stands between the test and the increment, so readers taking turns on the UI
        // executor do not take the same batch.
        const ProbeBatch& batch = (*batches)[(*next)++];
        // The rows still shown with the source they were queued with.
        auto current = [&](std::size_t i) {
            HubNodeViewModel* row = FindNode(batch.Rows[i].Id);
            return row == batch.Rows[i].Row && row->SourcePath() == batch.Probed[i] ? row : nullptr;
        };
        // The rows show that they are being checked before the read begins.
        for (std::size_t i = 0; i < batch.Rows.size(); ++i) {
            if (HubNodeViewModel* row = current(i)) row->FireStorage(Trigger::Check);
        }
        std::vector<HubStorageReader::PathRead> reads;
        std::exception_ptr failure;
        try {
            const Task<std::vector<HubStorageReader::PathRead>> read =
                SpawnTask(m_env.Ui, m_reader->ReadPathsAsync(batch.Paths), "read linked files");
            // A read given up after its time-out may fail later, with nobody waiting.
            TaskFaultObserver::Observe(m_env.Timers, read);
            reads = co_await WaitWithTimeoutAsync(m_env.Time, m_env.Timers, read, m_options.ReadTimeout, token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (token.IsCancellationRequested()) co_return;
        // A batch of one is not asked again, since its own time-out is already the answer.
        if (failure && batch.Rows.size() > 1 && IsTimeout(failure)) {
            // A slow share may answer each path in time though not the whole batch: ask for the files one by
            // one, each under its own time-out. A file that does not answer either stands for the rest, so that
            // a dead share costs one more hung read, not one per file.
            reads.assign(batch.Rows.size(), HubStorageReader::PathRead{});
            // If the third of 256 files hangs, the first two keep their own answers and the other
            // 253 take over its time-out: two waits in all, counting the one for the batch.
            std::exception_ptr stalled;
            for (std::size_t i = 0; i < batch.Rows.size(); ++i) {
                if (stalled) {
                    reads[i].Failure = stalled;
                    continue;
                }
                if (!current(i)) continue;
                try {
                    reads[i].Entry = co_await ReadStoragePathAsync(batch.Paths[i]);
                } catch (...) {
                    reads[i].Failure = std::current_exception();
                    if (IsTimeout(reads[i].Failure)) stalled = reads[i].Failure;
                }
                if (token.IsCancellationRequested()) co_return;
            }
            // Cleared so that the loop below takes the answer of each file and not the time-out of
            // the batch.
            failure = nullptr;
        }
        co_await YieldWhenBusyAsync();
        if (token.IsCancellationRequested()) co_return;
        // One row of each list whose rows changed.
        std::unordered_map<QObject*, HubNodeViewModel*> lists;
        // The rows are tested again because the tree may have changed during the reads and the
        // yield; nothing suspends within this loop.
        for (std::size_t i = 0; i < batch.Rows.size(); ++i) {
            HubNodeViewModel* row = current(i);
            if (!row) continue;  // gone, or a newer probe owns the row
            // The batch failure is tested first for a reason: when it is set, the list of reads
            // may be empty and must not be indexed.
            const std::exception_ptr error = failure ? failure : reads[i].Failure;
            if (error) {
                if (Classify(error) == ReadFailure::Unexpected) {
                    spdlog::error("[HubEditor] Could not check storage: {}. {}", batch.Paths[i], Describe(error));
                } else {
                    spdlog::debug("[HubEditor] Storage unavailable: {}. {}", batch.Paths[i], Describe(error));
                }
                MarkBroken(row);
                continue;
            }
            // Relies on the reader giving one answer per path, in the order of batch.Paths.
            const std::optional<HubStorageEntry>& entry = reads[i].Entry;
            if (!entry || entry->IsDirectory != row->IsFolder()) {
                row->FireStorage(Trigger::Failed);
                continue;
            }
            row->RefreshMetadata(entry->IsDirectory ? std::nullopt : std::optional<std::int64_t>(entry->Length),
                                 entry->LastWriteTimeUtc);
            row->FireStorage(Trigger::Found);
            // Keyed by the row's parent, so 200 files of one list lead to one sort instead of 200.
            lists.try_emplace(row->parent(), row);
        }
        // Sizes and dates may have moved rows within their lists; every other list is sorted already.
        for (const auto& [list, row] : lists) SortAround(row);
    }
}

// Limits how long the editor's coroutines together hold one turn of the UI executor: m_turnStart
// is shared, so work done by one counts against the next. It suspends, so callers must test the
// token and their rows again afterwards.
boost::asio::awaitable<void> HubProjectEditorViewModel::YieldWhenBusyAsync() {
    const CancellationToken token = m_dispose.Token();
    // A loop, because others resumed earlier in the new turn may have used up its budget already.
    while (std::chrono::steady_clock::now() - m_turnStart > kApplyBudget) {
        // One reset per turn is enough; the flag keeps several yielding coroutines from each
        // posting their own.
        if (!m_turnResetPosted) {
            // Runs at the start of the next turn, before the work that yields now.
            m_turnResetPosted = true;
            // The handler may run after the editor is gone, hence the QPointer instead of a plain
            // this.
            m_env.Ui.execute([editor = QPointer<HubProjectEditorViewModel>(this)] {
                if (!editor) return;
                editor->m_turnStart = std::chrono::steady_clock::now();
                editor->m_turnResetPosted = false;
            });
        }
        co_await boost::asio::post(m_env.Ui, boost::asio::use_awaitable);
        if (token.IsCancellationRequested()) co_return;
    }
}

// Lists a folder and brings its rows in line with the entries. Force passes over the freshness
// test alone; a row already loading is left to the listing that is running.
boost::asio::awaitable<void> HubProjectEditorViewModel::LoadChildrenAsync(QPointer<HubNodeViewModel> row,
                                                                          bool force) {
    using Trigger = HubNodeViewModel::StorageTrigger;
    const CancellationToken token = m_dispose.Token();
    if (token.IsCancellationRequested() || !row || row->IsPlaceholder() || !row->IsRealFolder() ||
        row->IsLoadingChildren()) {
        co_return;
    }
    // A listing younger than kListingFreshness is taken as current, so opening a folder again soon
    // does not read the storage.
    if (!force && row->Storage() == HubNodeViewModel::StorageState::Loaded && row->ChildrenListedAt &&
        m_env.Time->Now() - *row->ChildrenListedAt < kListingFreshness) {
        co_return;
    }
    // Rows made from a listing in this tree generation stand as they are when the folder lists the same again.
    const bool listedNow =
        row->Storage() == HubNodeViewModel::StorageState::Loaded && row->ListedGeneration == m_treeGeneration;
    // Fires after listedNow is taken, since the Load trigger moves the row on from the Loaded
    // state.
    row->FireStorage(Trigger::Load);
    const std::optional<QString> source = row->SourcePath();
    std::vector<HubStorageEntry> entries;
    std::exception_ptr failure;
    try {
        entries = co_await ReadStorageDirectoryAsync(source.value_or(QString()).toStdString());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && !token.IsCancellationRequested()) co_await YieldWhenBusyAsync();
    if (token.IsCancellationRequested()) co_return;
    // The row is gone or points elsewhere, so the entries belong to a folder it no longer shows.
    if (!row || row->SourcePath() != source) co_return;
    if (failure) {
        const std::string path = source.value_or(QString()).toStdString();
        if (Classify(failure) == ReadFailure::Unexpected) {
            spdlog::error("[HubEditor] Failed to list {}. {}", path, Describe(failure));
            // Only an unexpected failure reaches the banner; storage that is merely unavailable
            // shows on the row alone.
            SetValidationMessage(QStringLiteral("Could not read '") + row->Name() + QStringLiteral("'."));
        } else {
            spdlog::debug("[HubEditor] Storage unavailable: {}. {}", path, Describe(failure));
        }
        MarkBroken(row);
        co_return;
    }
    // The generation is compared a second time because a reload may have replaced the tree while
    // the listing was awaited.
    if (listedNow && row->ListedGeneration == m_treeGeneration) {
        if (const auto cached = m_listings.find(row->FolderLocation());
            cached != m_listings.end() && cached->second == entries) {
            // Nothing changed on disk or in the tree: the rows, their marks and their order are current.
            row->FireStorage(Trigger::Listed);
            // Renewed although no row changed, so that the freshness time counts from this read.
            row->ChildrenListedAt = m_env.Time->Now();
            RecomputeHighlights();
            co_return;
        }
    }
    // Comes before the badges, the preview and the sort, which work on the rows it leaves below
    // the folder.
    ApplyFolderProjection(row, entries);
    m_access->ApplyTransferActivity();
    // Only the rows below the folder changed; the badges elsewhere stay as they are.
    m_access->ApplyAclBadgesTo(CollectNodes(row->Children()));
    m_access->ApplyPreview();
    SortAround(row);
    row->FireStorage(Trigger::Listed);
    row->ChildrenListedAt = m_env.Time->Now();
    // Marks the rows as made in this generation, which lets the next listing take the short way
    // above if the entries are equal.
    row->ListedGeneration = m_treeGeneration;
    RecomputeHighlights();
    DeleteUnplacedRows();
}

// Walks down the loaded folders, with one task per row: neighbours are listed side by side, while
// the rows below a folder wait until its own listing has ended.
boost::asio::awaitable<void> HubProjectEditorViewModel::ReloadLoadedFoldersAsync(
    std::vector<QPointer<HubNodeViewModel>> rows) {
    std::vector<Task<void>> runs;
    for (const QPointer<HubNodeViewModel>& row : rows) {
        runs.push_back(SpawnTask(
            m_env.Ui,
            StartIfAlive(this, [](HubProjectEditorViewModel* self,
                                  QPointer<HubNodeViewModel> row) -> boost::asio::awaitable<void> {
                const CancellationToken token = self->m_dispose.Token();
                if (!row || token.IsCancellationRequested()) co_return;
                // A broken mount or an unloaded closed folder is not listed, but the walk still
                // goes on to the rows below it.
                if (row->IsRealFolder() && !row->IsBrokenMount() &&
                    (row->Storage() == HubNodeViewModel::StorageState::Loaded || row->IsExpanded())) {
                    row->StorageTask = SpawnTask(self->m_env.Ui, StartIfAlive(self, self->LoadChildrenAsync(row, true)),
                                                 "list linked folder");
                    // Copied, since the row may be destroyed or given another task during the
                    // wait.
                    const Task<void> listing = row->StorageTask;
                    co_await listing.WaitAsync();
                }
                if (!row || token.IsCancellationRequested()) co_return;
                // Files have nothing to reload: only folders, and rows with rows below them, go on.
                std::vector<QPointer<HubNodeViewModel>> children;
                for (int i = 0; i < row->Children().count(); ++i) {
                    HubNodeViewModel* child = row->Children().At(i);
                    if (child->IsRealFolder() || child->ChildCount() > 0) children.emplace_back(child);
                }
                // The recursion ends where no row qualifies: an empty list starts no tasks and
                // returns.
                co_await self->ReloadLoadedFoldersAsync(std::move(children));
            }(this, row)),
            "reload linked folder"));
    }
    if (!runs.empty()) co_await WhenAll(std::move(runs));
}

boost::asio::awaitable<void> HubProjectEditorViewModel::RetryUnavailableStorageAsync() {
    const CancellationToken token = m_dispose.Token();
    // Stands back during a rename, a save or an external drag, because a check can sort and
    // replace rows. The skipped rows are looked at again on the next call.
    if (token.IsCancellationRequested() || m_isRenaming || m_isSaving ||
        m_drag.State() == HubBrowserDragState::ExternalLink) {
        co_return;
    }
    std::vector<Task<void>> checks;
    for (HubNodeViewModel* row : CollectNodes(*m_rootNodes)) {
        if (row->IsBrokenMount() || row->IsMissingSource()) checks.push_back(CheckStorageAsync(row, true));
    }
    // The checks run side by side, so a share that hangs delays this wait but not the checks of
    // the other rows.
    if (!checks.empty()) co_await WhenAll(std::move(checks));
    if (!token.IsCancellationRequested()) m_access->NotifyUploadState();
}

// Works in two passes: first the storage of the linked rows, then the overrides. The order matters
// because ReconcileOverrideAsync passes over mounts that are broken or loading, and the first pass
// settles those states.
boost::asio::awaitable<void> HubProjectEditorViewModel::Refresh() {
    const CancellationToken token = m_dispose.Token();
    if (token.IsCancellationRequested() || m_isRenaming || m_isSaving ||
        m_drag.State() == HubBrowserDragState::ExternalLink) {
        co_return;
    }
    std::vector<Task<void>> checks;
    for (HubNodeViewModel* row : CollectNodes(*m_rootNodes)) {
        // Live children are left out because the listing of their folder covers them, and rows
        // with a blank path have nothing to probe.
        if (!row->IsLiveChild() && !row->SourcePathDisplay().trimmed().isEmpty()) {
            checks.push_back(CheckStorageAsync(row, true));
        }
    }
    if (!checks.empty()) co_await WhenAll(std::move(checks));
    if (token.IsCancellationRequested()) co_return;
    std::vector<Task<void>> reconciles;
    // Goes through a copy, as the reconciling tasks remove overrides from m_tree.
    for (const HubMountOverride& mountOverride : std::vector<HubMountOverride>(m_tree.Overrides())) {
        reconciles.push_back(
            SpawnTask(m_env.Ui, StartIfAlive(this, ReconcileOverrideAsync(mountOverride)), "reconcile override"));
    }
    if (!reconciles.empty()) co_await WhenAll(std::move(reconciles));
    if (token.IsCancellationRequested()) co_return;
    m_access->NotifyUploadState();
}

// Drops an override whose target is gone from the storage. Only a read that succeeds and finds
// nothing counts as gone; a failed read leaves the override in place.
boost::asio::awaitable<void> HubProjectEditorViewModel::ReconcileOverrideAsync(HubMountOverride mountOverride) {
    const CancellationToken token = m_dispose.Token();
    if (token.IsCancellationRequested()) co_return;
    HubNodeViewModel* mount = FindNode(mountOverride.MountNodeId);
    // Under a mount that is offline its overrides could look as if their targets were missing, so
    // such a mount is passed over.
    if (!mount || mount->IsLoadingChildren() || mount->IsBrokenMount() || !mount->SourcePath()) co_return;
    std::string path = mount->SourcePath()->toStdString();
    const std::string relative = mountOverride.RelativePath.value_or(std::string());
    // /mnt/a and docs/x.txt give /mnt/a/docs/x.txt; a mount path that already ends in a slash does
    // not get a second one.
    if (!path.ends_with('/')) path += '/';
    path += relative;
    std::optional<HubStorageEntry> entry;
    std::exception_ptr failure;
    try {
        entry = co_await ReadStoragePathAsync(path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (token.IsCancellationRequested()) co_return;
    if (failure) {
        // Rethrown into the task that Refresh awaits; storage that is unavailable is logged and
        // ends here.
        if (Classify(failure) == ReadFailure::Unexpected) std::rethrow_exception(failure);
        spdlog::debug("[HubEditor] Could not check override {}. {}", relative, Describe(failure));
        co_return;
    }
    if (entry) co_return;
    // Looked up again after the wait: an override edited or removed meanwhile no longer equals the
    // one checked and is left alone.
    const std::optional<HubMountOverride> current = m_tree.FindOverride(mountOverride.MountNodeId, relative);
    if (!current || *current != mountOverride) co_return;
    m_tree.RemoveOverride(mountOverride.MountNodeId, relative);
    // The removal is in memory only and reaches the repository with the next save.
    SetIsDirty(true);
    SetValidationMessage(QString());
}

}  // namespace brevantix
