/*
 * Keeps a member's saved hub transfers in step between the rows on the page, the store and other
 * app windows. One transfer at a time holds the slot: TryAcquireAsync takes its lease in the
 * store, a background loop renews it, ResolveBatchAsync may move it to another stored transfer,
 * and ReleaseAsync gives it back. Store and disk work runs on the worker through Shared, while
 * rows are touched by the calling coroutine or posted to the UI. Deleted ids are retired under the
 * write lock, so a late PersistAsync cannot bring them back.
 */
#include "app/viewmodels/hub/member/hub_client_transfer_coordinator.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "app/viewmodels/ui_dispatcher.hpp"
#include "app/viewmodels/worker_await.hpp"
#include "engine/batch/resume_offset_calculator.hpp"
#include "engine/core/async/blocking_pool.hpp"
#include "engine/core/errors.hpp"
#include "engine/core/json/json_reader.hpp"
#include "engine/core/text/white_space.hpp"
#include "engine/receive/storage_resume.hpp"
#include "engine/receive/transfer_runner_identity.hpp"
#include "engine/receive/transfer_storage_checkpoint_store.hpp"

namespace brevantix {

namespace asio = boost::asio;

// Awaitables are named before they are awaited, never temporaries inside the co_await: GCC 12 can destroy such
// temporaries twice.

namespace {

constexpr auto kSide = HubTransferSide::Client;

// Both values are needed to compare staged files with what was announced, so a download lacking
// either keeps its stored count.
bool IsDownloadOnDisk(const HubTransferSessionRecord& record) {
    return record.Direction == HubTransferDirection::Download && !IsBlank(record.Payload.ManifestJson) &&
           !IsBlank(record.Payload.StagingPath);
}

}  // namespace

// What the renewal loop and the work off the UI thread share with the coordinator; outlives it while they run.
struct HubClientTransferCoordinator::Shared {
    asio::any_io_executor Worker;
    IUiDispatcher* Ui;
    std::shared_ptr<Clock> Time;
    std::shared_ptr<HubTransferStore> Store;
    std::shared_ptr<ITransferStorageCheckpointStore> Checkpoints;
    // A copy of the coordinator's own id, so work on the worker can compare and renew leases
    // without touching the coordinator.
    std::string RunnerId;

    bool IsDead(const HubTransferSessionRecord& row) const {
        return row.RunnerInstanceId && TransferRunnerIdentity::IsKnownDead(*row.RunnerInstanceId);
    }
    // A missing lease is not live, and neither is one that ends exactly now, since the comparison
    // is strict.
    bool IsLive(const HubTransferSessionRecord& row) const {
        return row.RunnerLeaseUntilUtc && row.RunnerLeaseUntilUtc->UtcTicks() > Time->UtcNow().UtcTicks();
    }
    // A row without a runner compares unequal, so it does not count as this window's own.
    bool IsOwn(const HubTransferSessionRecord& row) const { return row.RunnerInstanceId == RunnerId; }

    // Bytes of a download on disk: the checkpoint's safe offset, else what the staged files show; the stored count
    // when neither can be judged.
    static std::int64_t Estimate(const HubTransferSessionRecord& row, ITransferStorageCheckpointStore& checkpoints);

    // Releases the lease of a dead runner (as that runner); whether it was dead.
    asio::awaitable<bool> ReleaseIfDeadAsync(const HubTransferSessionRecord& row, const CancellationToken& token) const {
        if (!IsDead(row)) {
            co_return false;
        }
        co_await Store->ReleaseLeaseAsync(row.TransferId, kSide, *row.RunnerInstanceId, token);
        co_return true;
    }

    // Static, with Shared passed by value: the coroutine keeps it alive even if the coordinator is
    // destroyed while a renewal is under way.
    static asio::awaitable<void> RenewalLoopAsync(std::shared_ptr<Shared> self, Guid transferId, QPointer<Row> row,
                                                  CancellationToken token) {
        try {
            for (;;) {
                // Waits first, because TryAcquireAsync starts the loop right after taking the
                // lease. RenewInterval has to stay shorter than LeaseLength, or the lease would
                // lapse between two rounds.
                co_await self->Time->DelayAsync(RenewInterval, token);
                const bool renewed =
                    co_await self->Store->TryAcquireLeaseAsync(transferId, kSide, self->RunnerId, LeaseLength, token);
                if (!renewed) {
                    // Another window took the row over (its lease had run out).
                    if (!token.IsCancellationRequested()) {
                        // The row belongs to the UI thread, so the flag is set there, and the
                        // pointer is tested there because the row may be deleted before the post
                        // runs.
                        self->Ui->Post([row] {
                            if (row) row->SetIsActiveElsewhere(true);
                        });
                    }
                    co_return;
                }
            }
        } catch (const OperationCanceledException&) {
        } catch (const std::exception& e) {
            // An error that arrives after cancellation is part of stopping and is not worth a
            // warning.
            if (!token.IsCancellationRequested()) {
                spdlog::warn("[HubTransfer] Failed to refresh lease for {}. {}", transferId.ToString(),
                             DescribeException(e));
            }
        }
    }
};

HubClientTransferCoordinator::HubClientTransferCoordinator(Options options)
    : m_shared(std::make_shared<Shared>()), m_runnerId(TransferRunnerIdentity::Create()) {
    if (!options.Ui) {
        throw ArgumentException("The coordinator needs the UI dispatcher.");
    }
    m_shared->Worker = options.Worker;
    m_shared->Ui = options.Ui;
    // The store built on the next line gets the same clock, so lease ends are written and judged
    // by one time source.
    m_shared->Time = options.Clock ? options.Clock : Clock::System();
    m_shared->Store = options.Store ? options.Store
                                    : std::make_shared<HubTransferStore>(options.ConnectionString, m_shared->Time);
    m_shared->Checkpoints = std::make_shared<TransferStorageCheckpointStore>(options.ConnectionString);
    m_shared->RunnerId = m_runnerId;
    // Every change of the slot's state is passed on to the coordinator's own listeners.
    m_slot.Transitioned().Add([this](HubSessionTransferState, HubSessionTransferState, HubSessionTransferTrigger) {
        m_slotChanged.Raise();
    });
}

// A destructor cannot wait, so it just asks the loop to stop; Shared lives on until the loop has
// ended. DisposeAsync is what returns the lease.
HubClientTransferCoordinator::~HubClientTransferCoordinator() {
    if (m_renewSource) {
        m_renewSource->Cancel();
    }
}

// Newest first; rows created at the same tick are ordered by descending id, so the order is the
// same on every load.
void HubClientTransferCoordinator::Order(std::vector<Row*>& rows) {
    std::ranges::sort(rows, [](const Row* a, const Row* b) {
        if (a->CreatedAtUtc().UtcTicks() != b->CreatedAtUtc().UtcTicks()) {
            return a->CreatedAtUtc().UtcTicks() > b->CreatedAtUtc().UtcTicks();
        }
        return a->TransferId() > b->TransferId();
    });
}

// Sorts plain pointers first and then moves the owners into that order. An owner already moved out
// is null, so later searches do not match it again.
void HubClientTransferCoordinator::Order(RowList& rows) {
    std::vector<Row*> view;
    for (const auto& row : rows) view.push_back(row.get());
    Order(view);
    RowList ordered;
    for (Row* row : view) {
        auto found = std::ranges::find_if(rows, [row](const auto& owned) { return owned.get() == row; });
        ordered.push_back(std::move(*found));
    }
    rows = std::move(ordered);
}

asio::awaitable<HubClientTransferCoordinator::RowList> HubClientTransferCoordinator::LoadProjectAsync(
    std::string hubReference, CancellationToken token) {
    struct Loaded {
        HubTransferSessionRecord Record;
        bool ActiveElsewhere = false;
    };
    auto shared = m_shared;
    // Shared, the hub and the token are parameters instead of captures, because parameters are
    // kept in the coroutine's own frame while captures live in the lambda object.
    auto load = [](std::shared_ptr<Shared> self, std::string hub,
                   CancellationToken cancel) -> asio::awaitable<std::vector<Loaded>> {
        std::vector<Loaded> loaded;
        auto records = co_await self->Store->LoadProjectAsync(kSide, hub, cancel);
        for (auto& record : records) {
            const bool dead = co_await self->ReleaseIfDeadAsync(record, cancel);
            // A row counts as running elsewhere when its runner is not known dead, its lease has
            // not run out and the runner is not this one. A row whose lease ended a second ago is
            // therefore open to this window.
            const bool elsewhere = !dead && record.RunnerInstanceId && self->IsLive(record) && !self->IsOwn(record);
            loaded.push_back({std::move(record), elsewhere});
        }
        co_return loaded;
    };
    auto loading = OnWorker(shared->Worker, load(shared, std::move(hubReference), token), "load saved hub transfers",
                            token);
    auto loaded = co_await std::move(loading);
    RowList rows;
    for (auto& item : loaded) {
        auto row = std::make_unique<Row>(item.Record, !item.ActiveElsewhere, shared->Time);
        row->SetIsActiveElsewhere(item.ActiveElsewhere);
        rows.push_back(std::move(row));
    }
    // rows and loaded are matched by index here, so this loop has to finish before Order changes
    // the sequence.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row* row = rows[i].get();
        // A row that another window runs is neither written back nor inspected, so its runner's
        // progress is not overwritten.
        if (row->IsActiveElsewhere()) {
            continue;
        }
        // Restoring a row can give it a different lifecycle state than the stored one; just those
        // rows are written back.
        if (Row::ToLifecycle(row->State()) != loaded[i].Record.State) {
            auto writing = OnWorker(shared->Worker, shared->Store->UpsertAsync(row->ToRecord(), token),
                                    "write back a restored hub transfer", token);
            co_await std::move(writing);
        }
        co_await RefreshProgressFromDiskAsync(row, token);
    }
    Order(rows);
    co_return rows;
}

asio::awaitable<void> HubClientTransferCoordinator::RefreshProgressFromDiskAsync(Row* target, CancellationToken token) {
    QPointer<Row> row(target);
    if (!row) {
        co_return;
    }
    // A snapshot for the worker, so the row itself is not read off its thread.
    const HubTransferSessionRecord record = row->ToRecord();
    if (!IsDownloadOnDisk(record)) {
        co_return;
    }
    auto checkpoints = m_shared->Checkpoints;
    auto inspect = [record, checkpoints]() -> std::optional<std::int64_t> {
        try {
            const auto manifest = CoreJsonContext::Default().Deserialize<NetworkManifest>(*record.Payload.ManifestJson);
            if (!manifest) {
                return std::nullopt;
            }
            const auto result = StorageResumeInspector::Inspect(*manifest, *record.Payload.StagingPath, checkpoints.get());
            // Any other status gives no offset, and the row then keeps the count it already shows.
            if (result.Status == ResumeInspectionStatus::Resumable || result.Status == ResumeInspectionStatus::Complete) {
                return result.Offset;
            }
        } catch (const JsonException&) {
            // A manifest that does not read leaves the stored count.
        } catch (const std::exception& e) {
            // Neither does a staging folder that cannot be read: the row still loads.
            spdlog::debug("[HubTransfer] Could not inspect the staging folder of {}. {}", record.TransferId.ToString(),
                          DescribeException(e));
        }
        return std::nullopt;
    };
    auto inspecting = OnWorker(m_shared->Worker, RunBlocking(inspect), "inspect a hub download's staging folder", token);
    const auto offset = co_await std::move(inspecting);
    if (!offset) {
        co_return;
    }
    // The coroutine may continue on either kind of thread after the wait. On the UI thread the
    // progress is applied at once, so a caller awaiting this sees it; otherwise it is posted.
    if (m_shared->Ui->IsUiThread()) {
        if (row) row->ApplyDiskProgress(*offset);
    } else {
        m_shared->Ui->Post([row, bytes = *offset] {
            if (row) row->ApplyDiskProgress(bytes);
        });
    }
}

std::int64_t HubClientTransferCoordinator::EstimateDownloadProgress(const HubTransferSessionRecord& row) const {
    return Shared::Estimate(row, *m_shared->Checkpoints);
}

std::int64_t HubClientTransferCoordinator::Shared::Estimate(const HubTransferSessionRecord& row,
                                                            ITransferStorageCheckpointStore& checkpoints) {
    if (IsBlank(row.Payload.ManifestJson) || IsBlank(row.Payload.StagingPath)) {
        return row.BytesTransferred;
    }
    try {
        // The checkpoint is tried first, as it spares a look through the staged files; it is found
        // by batch id and staging path together.
        if (row.BatchId) {
            if (const auto checkpoint = checkpoints.Load(*row.BatchId, *row.Payload.StagingPath)) {
                auto offset = checkpoint->SafeOffset;
                // Caps the offset at the total when that is known: 1200 of 1000 bytes counts as
                // 1000. A total of 0 sets no cap, and a negative offset becomes 0 on the next
                // line.
                if (row.TotalBytes > 0) offset = std::min(offset, row.TotalBytes);
                return std::max<std::int64_t>(offset, 0);
            }
        }
        const auto manifest = CoreJsonContext::Default().Deserialize<NetworkManifest>(*row.Payload.ManifestJson);
        if (!manifest) {
            return row.BytesTransferred;
        }
        const auto result = ResumeOffsetCalculator::Inspect(*manifest, *row.Payload.StagingPath);
        if (result.Status == ResumeInspectionStatus::Resumable || result.Status == ResumeInspectionStatus::Complete) {
            return result.Offset;
        }
        // The files could be inspected but hold nothing to resume, so the estimate is 0; the
        // stored count is for cases where the inspection itself fails.
        return 0;
    } catch (const JsonException&) {
    } catch (const IOException&) {
    } catch (const UnauthorizedAccessException&) {
    } catch (const std::filesystem::filesystem_error&) {
    }
    return row.BytesTransferred;
}

asio::awaitable<HubResumeTransferMap> HubClientTransferCoordinator::GetDownloadResumeTransfersAsync(
    std::string hubReference, CancellationToken token) {
    // Copied before the work moves to the worker, where the coordinator's members must not be
    // read.
    const std::optional<Guid> active = m_activeId;
    auto shared = m_shared;
    struct Candidate {
        std::string BatchId;
        std::int64_t Bytes = 0;
        std::int64_t Created = 0;
        Guid Id;
    };
    auto find = [](std::shared_ptr<Shared> self, std::string hub, std::optional<Guid> activeId,
                       CancellationToken cancel) -> asio::awaitable<HubResumeTransferMap> {
        std::vector<Candidate> candidates;
        const auto records = co_await self->Store->LoadProjectAsync(kSide, hub, cancel);
        for (const auto& record : records) {
            // Leaves uploads, finished transfers, those not yet bound to a batch and the active
            // one out of the offer. With no active id the last comparison is false, so nothing is
            // dropped by it.
            if (record.Direction != HubTransferDirection::Download || record.IsTerminal() || !record.BatchId ||
                record.TransferId == activeId) {
                continue;
            }
            const bool dead = co_await self->ReleaseIfDeadAsync(record, cancel);
            if (!dead && record.RunnerInstanceId && self->IsLive(record) && !self->IsOwn(record)) {
                continue;  // it runs in another window
            }
            // Reading checkpoints and staged files blocks, so it goes to the blocking pool; the
            // captured Shared keeps the checkpoint store alive meanwhile.
            auto estimating = RunBlocking([self, record] { return Shared::Estimate(record, *self->Checkpoints); });
            const auto bytes = co_await std::move(estimating);
            candidates.push_back({*record.BatchId, std::max<std::int64_t>(bytes, 0), record.CreatedAtUtc.UtcTicks(),
                                  record.TransferId});
        }
        // Most bytes first, then the older transfer, then the smaller id. Downloads with 500 bytes
        // created at ticks 10 and 5 and one with 900 come out as 900, then tick 5, then tick 10.
        std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
            if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
            if (a.Created != b.Created) return a.Created < b.Created;
            return a.Id < b.Id;
        });
        HubResumeTransferMap map;
        // Appending in sorted order keeps the ranking within each batch, so the first id of a list
        // is the one furthest along.
        for (const auto& candidate : candidates) map[candidate.BatchId].push_back(candidate.Id);
        co_return map;
    };
    auto finding =
        OnWorker(shared->Worker, find(shared, std::move(hubReference), active, token), "find resumable hub downloads", token);
    co_return co_await std::move(finding);
}

asio::awaitable<void> HubClientTransferCoordinator::PersistAsync(const Row* row, CancellationToken token) {
    if (!row) {
        co_return;
    }
    // Taken before the first wait, as the row may change or be deleted while this write queues for
    // the lock.
    auto record = row->ToRecord();
    auto shared = m_shared;
    // Writes run one at a time, so a retirement decided meanwhile is seen here.
    auto slot = co_await m_writeLock.WaitAsync(token);
    if (IsRetired(record.TransferId)) {
        co_return;
    }
    auto writing = OnWorker(shared->Worker, shared->Store->UpsertAsync(std::move(record), token), "save a hub transfer",
                            token);
    co_await std::move(writing);
}

// Checks that the row is still stored, takes the lease in the store and then claims the local
// slot. Returns false when the slot is busy, the row is gone or another window holds the lease;
// the row may vanish during any wait, so it is tested again after each.
asio::awaitable<bool> HubClientTransferCoordinator::TryAcquireAsync(Row* target, CancellationToken token) {
    QPointer<Row> row(target);
    if (!row || m_slot.State() != HubSessionTransferState::Idle) {
        co_return false;
    }
    const Guid id = row->TransferId();
    auto shared = m_shared;
    auto reading = OnWorker(shared->Worker, shared->Store->GetAsync(id, kSide, token), "read a saved hub transfer", token);
    const auto stored = co_await std::move(reading);
    if (!row) {
        co_return false;
    }
    if (!stored) {
        // A pending download already bound to a batch must have been saved before, so its absence
        // means removal, and the id is retired. Other rows missing from the store are saved first,
        // so that there is an entry to lease.
        if (row->Direction() == HubTransferDirection::Download && row->BatchId() && row->IsPending()) {
            // The saved transfer was removed in another window.
            Retire(id);
            co_return false;
        }
        co_await PersistAsync(row, token);
    }
    auto leasing = OnWorker(shared->Worker, shared->Store->TryAcquireLeaseAsync(id, kSide, m_runnerId, LeaseLength, token),
                            "lease a hub transfer", token);
    const bool leased = co_await std::move(leasing);
    if (!leased) {
        if (row) row->SetIsActiveElsewhere(true);
        co_return false;
    }
    // The slot may have been taken while the store was being asked. The lease just obtained is
    // then handed back, or it would block other windows until it ran out.
    if (!row || !m_slot.TryFire(HubSessionTransferTrigger::Acquire)) {
        auto releasing = OnWorker(shared->Worker, shared->Store->ReleaseLeaseAsync(id, kSide, m_runnerId, token),
                                  "release a hub transfer lease", token);
        co_await std::move(releasing);
        co_return false;
    }
    m_active = row;
    // Set before StartLeaseLoop, which does nothing without an active id.
    m_activeId = id;
    row->SetIsActiveElsewhere(false);
    StartLeaseLoop(row);
    // Raised again because the slot's transition came before the active row and id were set;
    // listeners now see the complete state.
    m_slotChanged.Raise();
    co_return true;
}

void HubClientTransferCoordinator::StartLeaseLoop(Row* row) {
    if (!row || !m_activeId) {
        return;
    }
    // A cancelled source stays cancelled, so each loop gets a new one. Any earlier loop has to be
    // stopped first, since its source and task are replaced here.
    m_renewSource.emplace();
    m_renewTask = SpawnTask(m_shared->Worker,
                            Shared::RenewalLoopAsync(m_shared, *m_activeId, QPointer<Row>(row), m_renewSource->Token()),
                            "hub transfer lease renewal");
}

asio::awaitable<void> HubClientTransferCoordinator::StopLeaseLoopAsync() {
    // Both are taken out before the wait, so a second call made meanwhile finds nothing left to
    // stop.
    auto source = std::exchange(m_renewSource, std::nullopt);
    auto task = std::exchange(m_renewTask, Task<void>());
    if (source) {
        source->Cancel();
    }
    // Waiting for the end matters as much as cancelling: a renewal still under way could otherwise
    // take the lease again after ReleaseAsync gave it up.
    if (task.IsValid()) {
        try {
            co_await task.WaitAsync();
        } catch (const OperationCanceledException&) {
        }
    }
}

asio::awaitable<void> HubClientTransferCoordinator::ReleaseAsync(Row* row, CancellationToken token) {
    // A row other than the active one is ignored, so a late or repeated release does not disturb
    // the current transfer.
    if (!row || row != m_active.data() || !m_activeId) {
        co_return;
    }
    const Guid id = *m_activeId;
    co_await StopLeaseLoopAsync();
    auto releasing = OnWorker(m_shared->Worker, m_shared->Store->ReleaseLeaseAsync(id, kSide, m_runnerId, token),
                              "release a hub transfer lease", token);
    co_await std::move(releasing);
    // Cleared after the store has answered; if the release throws, the row stays active and the
    // slot stays taken.
    m_active.clear();
    m_activeId.reset();
    // The slot has separate triggers for leaving Busy directly and for finishing a drain that
    // BeginDraining started.
    if (m_slot.State() == HubSessionTransferState::Busy) {
        m_slot.TryFire(HubSessionTransferTrigger::Release);
    } else if (m_slot.State() == HubSessionTransferState::Draining) {
        m_slot.TryFire(HubSessionTransferTrigger::Released);
    }
    m_slotChanged.Raise();
}

void HubClientTransferCoordinator::BeginDraining() {
    if (m_slot.State() == HubSessionTransferState::Busy) {
        m_slot.TryFire(HubSessionTransferTrigger::Drain);
    }
}

// Binds the active transfer to its batch and returns the row to go on with, which may be a new one
// if the store chose another saved transfer. Throws when the row is no longer active or the batch
// is held by another window.
asio::awaitable<HubClientTransferCoordinator::Row*> HubClientTransferCoordinator::ResolveBatchAsync(
    Row* target, std::string batchId, CancellationToken token, std::optional<Guid> preferredTransferId) {
    QPointer<Row> row(target);
    if (!row || row != m_active.data()) {
        throw InvalidOperationException("The Hub transfer is no longer active.");
    }
    // The running loop renews the old id, and binding may change which id is leased, so it stops
    // first.
    co_await StopLeaseLoopAsync();
    // The failure is kept until the loop has been restarted, so the transfer that is still active
    // goes on being renewed before the caller sees the error.
    std::exception_ptr failure;
    auto shared = m_shared;
    try {
        const bool download = row->Direction() == HubTransferDirection::Download;
        const std::string hub = row->HubReference();
        const auto record = row->ToRecord();
        std::vector<HubTransferSessionRecord> before;
        // Binding a download can remove saved transfers. The list from before is compared with the
        // one after it to find them.
        if (download) {
            auto loading = OnWorker(shared->Worker, shared->Store->LoadProjectAsync(kSide, hub, token),
                                    "load saved hub transfers", token);
            before = co_await std::move(loading);
        }
        auto binding = OnWorker(
            shared->Worker,
            shared->Store->BindClientBatchAsync(record, batchId, m_runnerId, LeaseLength, token, preferredTransferId),
            "bind a hub transfer to its batch", token);
        const auto bound = co_await std::move(binding);
        if (!bound) {
            throw InvalidOperationException("This batch is active in another app window.");
        }
        if (!before.empty()) {
            auto reloading = OnWorker(shared->Worker, shared->Store->LoadProjectAsync(kSide, hub, token),
                                      "load saved hub transfers", token);
            const auto after = co_await std::move(reloading);
            for (const auto& earlier : before) {
                if (std::ranges::none_of(after, [&](const auto& r) { return r.TransferId == earlier.TransferId; })) {
                    // Retired so that a save still queued for a removed transfer does not write it
                    // back.
                    Retire(earlier.TransferId);
                }
            }
        }
        // The store continued a different saved transfer, so the active row and id move to it; the
        // caller must use the returned row from here on.
        if (bound->TransferId != record.TransferId) {
            // The new row takes the old one's QObject parent when there is one. Otherwise
            // m_madeRows owns it, which keeps the returned plain pointer valid.
            QObject* parent = row ? row->parent() : nullptr;
            auto made = std::make_unique<Row>(*bound, true, shared->Time, parent);
            m_active = made.get();
            m_activeId = bound->TransferId;
            if (parent) {
                made.release();  // the parent owns it
            } else {
                m_madeRows.push_back(std::move(made));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Starts again for whichever row is active now; if that row has been deleted meanwhile,
    // StartLeaseLoop does nothing.
    StartLeaseLoop(m_active.data());
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return m_active.data();
}

asio::awaitable<void> HubClientTransferCoordinator::DeleteAsync(const Row* row, bool deleteStaging,
                                                                CancellationToken token) {
    if (!row) {
        co_return;
    }
    const Guid id = row->TransferId();
    // Both paths are copied before the first wait, after which the row may be gone.
    const auto staging = row->Payload().StagingPath;
    const auto saveFolder = row->Payload().DestinationPath;
    auto shared = m_shared;
    auto slot = co_await m_writeLock.WaitAsync(token);
    // The lock is held from here to the retirement at the end. A save waiting behind it then finds
    // the id retired and writes nothing.
    if (deleteStaging) {
        auto removing =
            OnWorker(shared->Worker, RunBlocking([staging, saveFolder] { DeleteSafeStaging(staging, saveFolder); }),
                     "delete a hub transfer's staging folder", token);
        co_await std::move(removing);
    }
    auto deleting =
        OnWorker(shared->Worker, shared->Store->DeleteAsync(id, kSide, token), "delete a hub transfer", token);
    co_await std::move(deleting);
    Retire(id);
}

asio::awaitable<std::optional<HubTransferSessionRecord>> HubClientTransferCoordinator::DeletePendingFromOwnerAsync(
    Guid transferId, std::string hubReference, CancellationToken token) {
    auto shared = m_shared;
    auto slot = co_await m_writeLock.WaitAsync(token);
    auto deleting = OnWorker(shared->Worker, shared->Store->DeletePendingFromOwnerAsync(transferId, std::move(hubReference), token),
                             "delete a hub transfer the owner removed", token);
    std::optional<HubTransferSessionRecord> deleted = co_await std::move(deleting);
    // Nothing was deleted, so the id is not retired and the staging folder is left alone.
    if (!deleted) {
        co_return std::nullopt;
    }
    Retire(transferId);
    // The staging folder belongs to a download, and it is removed after the store has confirmed
    // the deletion.
    if (deleted->Direction == HubTransferDirection::Download) {
        const auto staging = deleted->Payload.StagingPath;
        const auto saveFolder = deleted->Payload.DestinationPath;
        auto removeStaging = [staging, saveFolder] { DeleteSafeStaging(staging, saveFolder); };
        auto removing = OnWorker(shared->Worker, RunBlocking(std::move(removeStaging)),
                                 "delete a removed hub transfer's staging folder", token);
        co_await std::move(removing);
    }
    co_return deleted;
}

asio::awaitable<void> HubClientTransferCoordinator::DeleteProjectAsync(std::string hubReference,
                                                                     CancellationToken token) {
    // The ids go out of use with the hub: a write of an attempt that outlives the removal brings none back.
    auto remove = [](std::shared_ptr<Shared> self, std::string hub,
                     CancellationToken cancel) -> asio::awaitable<std::vector<Guid>> {
        // The ids are collected before the deletion, since the store can no longer list them
        // afterwards.
        std::vector<Guid> ids;
        for (const auto& record : co_await self->Store->LoadProjectAsync(kSide, hub, cancel)) {
            ids.push_back(record.TransferId);
        }
        co_await self->Store->DeleteProjectAsync(kSide, std::move(hub), cancel);
        co_return ids;
    };
    // Kept for the check of the active row below, because the parameter is moved into the work.
    const std::string hub = hubReference;
    auto deleting = OnWorker(m_shared->Worker, remove(m_shared, std::move(hubReference), token),
                             "delete a hub's saved transfers", token);
    for (const Guid& id : co_await std::move(deleting)) {
        Retire(id);
    }
    // The active transfer may not be in the store yet and so be missing from the list; it is
    // retired by its row.
    if (const Row* active = m_active.data(); active != nullptr && active->HubReference() == hub) {
        Retire(active->TransferId());
    }
}

void HubClientTransferCoordinator::DeleteSafeStaging(const std::optional<std::string>& stagingPath,
                                                     const std::optional<std::string>& saveFolder) {
    // A folder that cannot be removed is logged and left behind, so the deletion of the saved
    // transfer still goes through.
    try {
        HubTransferStore::DeleteSafeStaging(stagingPath, saveFolder);
    } catch (const std::exception& e) {
        spdlog::debug("[HubTransfer] Could not remove staging folder {}. {}", stagingPath.value_or(""),
                      DescribeException(e));
    }
}

asio::awaitable<void> HubClientTransferCoordinator::DisposeAsync() {
    // With a live row, ReleaseAsync does the whole shutdown: loop, lease and slot.
    if (m_active) {
        co_await ReleaseAsync(m_active.data());
        co_return;
    }
    if (m_activeId) {
        // The row went away while active: the lease still goes back.
        const Guid id = *std::exchange(m_activeId, std::nullopt);
        // The id was cleared before this wait, so a second call does not release the same lease
        // again. The loop ends first, for the same reason as in ReleaseAsync.
        co_await StopLeaseLoopAsync();
        auto releasing = OnWorker(m_shared->Worker, m_shared->Store->ReleaseLeaseAsync(id, kSide, m_runnerId),
                                  "release a hub transfer lease");
        co_await std::move(releasing);
        co_return;
    }
    co_await StopLeaseLoopAsync();
}

}  // namespace brevantix
